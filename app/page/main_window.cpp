/*
 * Builds the main window: it checks for the page under the program directory, fills in the window
 * options, and routes the page's calls to the API object. It then routes the object's pushes to
 * the window's post_script and starts the icon thread. Last, it returns the window without running
 * it.
 */
#include "app/page/main_window.h"

#include <filesystem>
#include <string>
#include <utility>

#include "common/print_line.h"
#include "platform/icon.h"

namespace app {

namespace {

const char* const kWindowTitle = "Tavrel量化系统演示版";
// Relative to the working directory, which the program sets to its own directory.
const char* const kIconPath = "./html/logo.ico";

}  // namespace

std::unique_ptr<platform::WebViewWindow> open_main_window(Api& api) {
    const std::filesystem::path page = api.dir() / "html" / "index.html";
    if (!std::filesystem::exists(page)) cf::print_line("the front end is missing: put the page at " + page.string());

    platform::WindowOptions options;
    options.title = kWindowTitle;
    options.page_path = page.string();
    options.methods = method_names();
    options.resizable = true;
    options.maximized = true;
    auto window = std::make_unique<platform::WebViewWindow>(
        std::move(options),
        [&api](const std::string& method, const std::string& args) { return api.call_text(method, args); });
    api.page().set_page_post(
        [w = window.get()](std::string script, PushDone done) { w->post_script(std::move(script), std::move(done)); });

    platform::start_icon_thread(window->title(), kIconPath);
    return window;
}

}  // namespace app
