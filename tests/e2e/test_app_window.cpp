// The whole program's page bridge under a private X server: a page logs in through the real
// API object, makes overlapping calls, receives a script pushed by the program and reports back
// through the operation log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "../app/app_fixture.h"
#include "../platform/gui_env.h"
#include "app/page/api.h"
#include "app/page/main_window.h"
#include "common/csv.h"
#include "common/jsonio.h"
#include "e2e_support.h"
#include "platform/icon.h"
#include "platform/webview.h"

namespace {

using app::json;
using namespace std::chrono_literals;

using e2e::logged;
using e2e::source_page;

class AppWindow : public guitest::GuiTest {};

TEST_F(AppWindow, PageLogsInCallsConcurrentlyAndReceivesPushes) {
    guitest::Watchdog watchdog(std::chrono::seconds(60), "application window test");
    testsupport::TempDir dir;
    dir.write_bytes("cfgs/config.json", cf::dump_json(apptest::sample_document(), 2));
    dir.write_bytes("html/index.html", source_page("app.html"));
    app::Api api(dir.path());

    const auto main_window = app::open_main_window(api);
    platform::WebViewWindow& window = *main_window;

    // A worker plays the part of a long operation: once the page is ready it pushes a script,
    // then waits for the report and closes the window.
    std::optional<std::string> report;
    bool push_delivered = false;
    std::thread worker([&] {
        const auto deadline = std::chrono::steady_clock::now() + 45s;
        while (!logged(api, "ready") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        push_delivered = api.page().push_script(
            "window.pushedValue = {text: '推送', n: 2}; if (window.onPushed) window.onPushed(window.pushedValue);");
        while (!(report = logged(api, "report")) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        window.close();
    });
    window.run();
    worker.join();

    EXPECT_TRUE(push_delivered);
    ASSERT_TRUE(report.has_value());
    const json r = cf::parse_json(*report);
    ASSERT_FALSE(r.contains("fatal")) << *report;
    // Before the login the changing operation is refused by the login rule.
    EXPECT_EQ(r["refused"]["ok"], true);
    EXPECT_EQ(r["refused"]["value"]["success"], false);
    EXPECT_EQ(cf::dump_json(r["login"]["value"]),
              R"({"success": true, "user": "admin", "role": "admin", "role_name": "管理员", )"
              R"("permissions": ["user_admin", "strategy_admin"]})");
    const json& all = r["all"];
    EXPECT_EQ(all[0]["value"]["user"], "admin");
    EXPECT_EQ(all[1]["value"]["total"], 2);
    // get_roles overlaps add_role: it sees the roles before or after the addition, never a mix.
    const json& roles = all[2]["value"];
    ASSERT_TRUE(roles["total"] == 2 || roles["total"] == 3) << roles.dump();
    EXPECT_EQ(roles["total"], roles["data"].size());
    EXPECT_EQ(cf::dump_json(all[3]["value"]), R"({"success": true, "message": "增加角色成功"})");
    EXPECT_EQ(cf::dump_json(all[4]["value"]), R"({"success": true, "permissions": ["user_admin", "strategy_admin"]})");
    EXPECT_EQ(all[5]["ok"], false);  // one argument too many fails the call
    EXPECT_FALSE(all[5]["message"].get<std::string>().empty());
    EXPECT_EQ(all[6]["ok"], true);  // a method without a body answers null
    EXPECT_TRUE(all[6]["value"].is_null());
    EXPECT_EQ(cf::dump_json(r["push"]), R"({"text": "推送", "n": 2})");
    EXPECT_EQ(r["methods"], 70);
    // The role added from the page reached the document on disk.
    EXPECT_TRUE(cf::read_json_file(dir.file("cfgs/config.json"))["roles"].contains("观察员"));
}

// Without the page the start-up still opens the program's window, on an empty page, and says
// where the page belongs.
TEST_F(AppWindow, WithoutThePageTheWindowOpensAndSaysWhereThePageBelongs) {
    guitest::Watchdog watchdog(std::chrono::seconds(60), "start-up without a page");
    testsupport::TempDir dir;
    dir.write_bytes("cfgs/config.json", cf::dump_json(apptest::sample_document(), 2));
    app::Api api(dir.path());

    guitest::StdoutCapture out;
    const auto window = app::open_main_window(api);
    const std::string title = window->title();
    // The window is shown once the loop runs (the window layer finds it by the program's title),
    // and its empty page runs scripts.
    bool shown = false, scripted = false;
    std::thread watcher([&] {
        std::ostringstream listed;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!(shown = platform::get_hwnd_by_title(title, listed).has_value()) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        scripted = window->run_script("document.title");
        window->close();
    });
    window->run();
    watcher.join();
    const std::string printed = out.stop();

    EXPECT_EQ(title, "Tavrel量化系统演示版");
    EXPECT_TRUE(shown);
    EXPECT_TRUE(scripted);
    EXPECT_NE(printed.find("the front end is missing: put the page at " + dir.path() + "/html/index.html\n"),
              std::string::npos)
        << printed;
}

}  // namespace
