// The main window: a web view that shows one local page and offers the page one API object.
//
// Our own layer over WebKitGTK and GTK 3. The page's script reaches the program through
// `window.tavrel.api.<method>(...args)`, which returns a Promise that resolves with the
// method's JSON result or rejects with an Error carrying the failure's message. Every call runs
// on a thread of its own, apart from the GTK main loop, so calls overlap.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Answers one page call: `method` by name, `args_json` a JSON array of the arguments. Returns
// the result as JSON text ("null" for nothing); throws std::exception to fail the call.
using Dispatcher = std::function<std::string(const std::string& method, const std::string& args_json)>;

struct WindowOptions {
    std::string title;
    std::string page_path;             // absolute path of the local HTML page
    std::vector<std::string> methods;  // the method names offered to the page, in order
    bool resizable = true;
    bool maximized = true;
};

class WebViewWindow {
public:
    // Initializes GTK on first use (main thread only) and creates the window; it is shown when
    // `run` enters the event loop.
    WebViewWindow(WindowOptions options, Dispatcher dispatcher);
    ~WebViewWindow();
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    // Runs `script` in the page. Safe from any thread: the work is posted to the main loop and
    // the calling thread waits for the outcome (never call it from the main thread while it
    // must wait). Returns false when the script could not be delivered (no window, page gone,
    // loop ended, script error).
    bool run_script(const std::string& script);

    // The window's title as the toolkit reports it.
    std::string title() const;

    // Runs the event loop on the main thread until the window is closed.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
