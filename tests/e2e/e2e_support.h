// What the window tests of the whole program share: their pages and the way a page reports back
// (a row of the operation log written through the API object).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/api.h"
#include "platform/webview.h"

namespace e2e {

// A page of tests/e2e/pages.
inline std::string source_page(const std::string& name) {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "pages" / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The parameters of the newest operation-log row written by function `fn`, if any.
inline std::optional<std::string> logged(app::Api& api, const std::string& fn) {
    const app::json r = api.call("get_operation_logs", app::json::array({1, 100}));
    for (const app::json& row : r["data"])
        if (row["函数名"] == fn) return row["操作参数"].get<std::string>();
    return std::nullopt;
}

// The main window as the start-up builds it: the program's title, the page `page`, every
// method of the API object offered to it, and the object's pushes going to the page.
inline std::unique_ptr<platform::WebViewWindow> open_main_window(app::Api& api, const std::string& page) {
    platform::WindowOptions options;
    options.title = "Tavrel量化系统演示版";
    options.page_path = page;
    options.methods = app::method_names();
    auto window = std::make_unique<platform::WebViewWindow>(
        options, [&api](const std::string& m, const std::string& a) { return api.call_text(m, a); });
    api.set_page_post([w = window.get()](std::string script, app::PushDone done) {
        w->post_script(std::move(script), std::move(done));
    });
    return window;
}

// Runs the window until its page has logged its "report" row (or `limit` has passed), then closes
// it; the report's parameters, if any came.
inline std::optional<std::string> run_until_report(app::Api& api, platform::WebViewWindow& window,
                                                   std::chrono::seconds limit) {
    std::optional<std::string> report;
    std::thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!(report = logged(api, "report")) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        window.close();
    });
    window.run();
    watcher.join();
    return report;
}

}  // namespace e2e
