// The main window of the workbench: the one place where the API object meets the window layer.
// It is kept out of appcore (its own library, appwindow), so that the services build and test
// without the toolkit.
#pragma once

#include <memory>

#include "app/page/api.h"
#include "platform/webview.h"

namespace app {

// Opens the main window on the calling thread (which becomes the GUI thread): titled
// "Tavrel量化系统演示版", resizable and maximized, showing html/index.html below the program's
// directory `api.dir()` and offering the page every method of the method table. The page's calls
// go to `api.call_text`; the object's pushes are handed to the window's post_script. Says where
// the page belongs when it is missing (the window then shows an empty page), and starts the
// icon thread, which gives the window ./html/logo.ico.
//
// The window is returned not yet running: the caller runs it. The object keeps pushing to the
// window it was given, so `api` must not push once the window is gone (end the process after
// `run`, as the program does).
std::unique_ptr<platform::WebViewWindow> open_main_window(Api& api);

}  // namespace app
