// What the window tests of the whole program share: their pages and the way a page reports back
// (a row of the operation log written through the API object). The window itself is the one the
// program's start-up opens (app/page/main_window.h), on the page html/index.html of the test's folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/page/api.h"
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
