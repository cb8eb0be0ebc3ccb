// A back-test and a simulation driven from a real page: progress arrives through the page
// functions the program calls, and every reply reaches the page whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "../app/app_fixture.h"
#include "../app/services_fixture.h"
#include "../platform/gui_env.h"
#include "app/page/api.h"
#include "app/page/main_window.h"
#include "common/jsonio.h"
#include "e2e_support.h"
#include "platform/webview.h"
#include "support/store.h"
#include "tools/store_synth.h"

namespace {

using app::json;
using namespace std::chrono_literals;

using e2e::logged;
using e2e::source_page;

// A program folder in `dir`: the users document, a synthetic store, the page `page` and the
// strategy configuration it back-tests (window.testConfig, between two days of the store).
struct StoreShape {
    std::uint64_t seed;
    int stocks30, others, days;
};
struct DayRange {
    std::size_t first, last;
};
void program_folder(testsupport::TempDir& dir, StoreShape shape, DayRange range, const std::string& page) {
    dir.write_bytes("cfgs/config.json", cf::dump_json(apptest::sample_document(), 2));
    storegen::SynthOptions opt;
    opt.seed = shape.seed;
    opt.stocks30 = shape.stocks30;
    opt.others = shape.others;
    opt.days = shape.days;
    opt.start = "2023-03-01";
    const storegen::SynthSummary store = storegen::generate_store(dir.path(), opt);
    const json config = apptest::strategy_config(store.dates[range.first], store.dates[range.last], 2);
    dir.write_bytes("html/index.html", source_page(page));
    dir.write_bytes("html/config.js", "window.testConfig = " + cf::dump_json(config) + ";\n");
}

class ServicesWindow : public guitest::GuiTest {};

TEST_F(ServicesWindow, BacktestSaveEnableSimulateFromThePage) {
    guitest::Watchdog watchdog(std::chrono::seconds(90), "services window test");
    testsupport::TempDir dir;
    program_folder(dir, {5, 12, 3, 25}, {2, 15}, "services.html");
    testsupport::ScopedChdir cd(dir.path());
    app::Api api(dir.path());

    const auto main_window = app::open_main_window(api);
    platform::WebViewWindow& window = *main_window;

    const std::optional<std::string> report = e2e::run_until_report(api, window, 75s);

    ASSERT_TRUE(report.has_value());
    const json r = cf::parse_json(*report);
    ASSERT_FALSE(r.contains("fatal")) << *report;
    EXPECT_EQ(r["login"]["success"], true);
    EXPECT_EQ(r["save"]["success"], true) << r["save"].dump();
    EXPECT_EQ(cf::dump_json(r["backtest"]), R"({"success": true, "message": "回测完成"})");

    // Progress first (kind 1, texts), then one metrics object per clone (kind 2), in order.
    const json& pushes = r["backtestPushes"];
    ASSERT_FALSE(pushes.empty());
    int metrics = 0;
    bool metrics_started = false;
    for (const json& p : pushes) {
        EXPECT_EQ(p["f"], "refreshDisplay");
        if (p["kind"] == 2) {
            metrics_started = true;
            ++metrics;
            EXPECT_TRUE(p["payload"].is_object()) << p.dump();
        } else {
            EXPECT_EQ(p["kind"], 1);
            EXPECT_TRUE(p["payload"].is_string());
            EXPECT_FALSE(metrics_started) << "progress after the clones' metrics: " << p.dump();
        }
    }
    EXPECT_EQ(metrics, 2);

    EXPECT_EQ(r["details"]["success"], true) << r["details"].dump();
    EXPECT_EQ(cf::dump_json(r["saved"]), R"({"success": true, "message": "策略保存成功"})");
    EXPECT_TRUE(r["id"].is_string());
    EXPECT_EQ(r["publish"]["success"], true) << r["publish"].dump();
    EXPECT_EQ(r["enable"]["success"], true) << r["enable"].dump();
    EXPECT_EQ(cf::dump_json(r["moni"]), R"({"success": true, "message": "模拟交易完成"})");
    bool progress = false;
    for (const json& p : r["moniPushes"])
        if (p["f"] == "displayProgress" && p["text"].is_string()) progress = true;
    EXPECT_TRUE(progress);
    EXPECT_EQ(r["page"]["success"], true) << r["page"].dump().substr(0, 400);
    // The simulated series lies where the page data found it.
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("localdata/moni/" + r["id"].get<std::string>())));
}

// The page's progress function is broken; the back-test still runs to its end, each push counts
// as delivered, and the page's error is printed as one line per push.
struct BrokenCallbacks {
    const char* name;
    const char* script;  // callbacks.js: what the page defines as refreshDisplay
    const char* error;   // what the printed page error holds
    bool called;         // the page's function ran
};

void PrintTo(const BrokenCallbacks& c, std::ostream* os) { *os << c.name; }

class BrokenPushPage : public guitest::GuiTest, public ::testing::WithParamInterface<BrokenCallbacks> {};

TEST_P(BrokenPushPage, BacktestRunsToItsEndAndPrintsThePageErrors) {
    const BrokenCallbacks& c = GetParam();
    guitest::Watchdog watchdog(std::chrono::seconds(90), "broken push page test");
    testsupport::TempDir dir;
    program_folder(dir, {7, 6, 2, 15}, {2, 10}, "backtest_pushes.html");
    dir.write_bytes("html/callbacks.js", c.script);
    testsupport::ScopedChdir cd(dir.path());
    app::Api api(dir.path());

    const auto main_window = app::open_main_window(api);
    platform::WebViewWindow& window = *main_window;

    guitest::StdoutCapture out;
    const std::optional<std::string> report = e2e::run_until_report(api, window, 75s);
    const std::string printed = out.stop();

    ASSERT_TRUE(report.has_value());
    const json r = cf::parse_json(*report);
    ASSERT_FALSE(r.contains("fatal")) << *report;
    EXPECT_EQ(cf::dump_json(r["backtest"]), R"({"success": true, "message": "回测完成"})");

    // One page error per push: the stocks loaded, the dates screened, one metrics push per clone.
    std::size_t errors = 0, at = 0;
    const std::string line_head = "page script error in refreshDisplay: ";
    while ((at = printed.find(line_head, at)) != std::string::npos) {
        const std::size_t end = printed.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "an unfinished line";
        EXPECT_EQ(at == 0 ? '\n' : printed[at - 1], '\n') << "the error does not begin its own line";
        EXPECT_NE(printed.substr(at, end - at).find(c.error), std::string::npos) << printed.substr(at, end - at);
        ++errors;
        at = end;
    }
    const std::size_t dates = 9, clones = 2;
    EXPECT_GE(errors, dates + clones) << printed;
    EXPECT_EQ(printed.find("could not be reached"), std::string::npos) << printed;
    EXPECT_EQ(r["calls"].get<std::size_t>() > 0, c.called) << r.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Pages, BrokenPushPage,
    ::testing::Values(BrokenCallbacks{"Throws",
                                      "window.refreshCalls = 0;\n"
                                      "window.refreshDisplay = function () {\n"
                                      "  window.refreshCalls++;\n"
                                      "  throw new Error('进度显示出错');\n"
                                      "};\n",
                                      "Error: 进度显示出错", true},
                      BrokenCallbacks{"Missing", "// This page has no refreshDisplay.\n", "ReferenceError", false}),
    [](const ::testing::TestParamInfo<BrokenCallbacks>& info) { return std::string(info.param.name); });

}  // namespace
