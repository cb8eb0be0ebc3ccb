// The back-test through the dispatcher: its pushes and reply, the details of a clone, saving it
// as a strategy, the refusals, the stock cache and the escaping of push texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/runs/runs.h"
#include "common/commfunc.h"
#include "engine/celue.h"
#include "market/stocks.h"
#include "services_fixture.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

using Backtest = ServicesTest;

std::string str(const json& j) { return cf::dump_json(j); }

// ---- A back-test from start to end -------------------------------------------------------------------

TEST_F(Backtest, PushesInOrderRepliesAndKeepsTheRunForDetailsAndSaving) {
    const std::string start = dates()[3], end = dates().back();
    put_config("m.json", strategy_config(start, end, 3));
    const std::vector<std::string> codes = stocks::load_codes("30");
    ASSERT_GE(codes.size(), 10u);

    EXPECT_EQ(str(call("run_backtest", {"m.json"})), R"({"success": true, "message": "回测完成"})");
    const std::vector<std::string> scripts = take_scripts();
    std::vector<Push> pushes;
    for (const std::string& s : scripts) pushes.push_back(parse_push(s));

    // Loading: one push per stock in stock-list order, then one per date, then one per clone.
    const std::vector<std::string> bt_dates(dates().begin() + 3, dates().end());
    ASSERT_EQ(pushes.size(), codes.size() + bt_dates.size() + 3);
    const std::string n = std::to_string(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(scripts[i],
                  "refreshDisplay(1,\"载入股票数据： " + codes[i] + "  - " + std::to_string(i + 1) + "/" + n + "\")");
    }
    for (std::size_t i = 0; i < bt_dates.size(); ++i) {
        EXPECT_EQ(scripts[codes.size() + i], "refreshDisplay(1,\"获得并解析 " + bt_dates[i] + " 模型输出数据 - " +
                                                 std::to_string(i + 1) + "/" + std::to_string(bt_dates.size()) + "\")");
    }
    std::vector<json> metrics;
    for (std::size_t k = 0; k < 3; ++k) {
        const Push& p = pushes[codes.size() + bt_dates.size() + k];
        EXPECT_EQ(p.function, "refreshDisplay");
        EXPECT_EQ(p.kind, 2);
        const json& m = p.arg;
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m.begin().key(), "epoch");
        ASSERT_EQ(m["epoch"].size(), 8u);
        ASSERT_EQ(m["average"].size(), 7u);
        EXPECT_EQ(m["epoch"][0], k + 1);
        EXPECT_TRUE(m["epoch"][6].is_number_integer() && m["average"][5].is_number_integer()) << m;
        metrics.push_back(m);
    }
    // The JSON text has a blank after each comma and colon.
    EXPECT_EQ(scripts.back().rfind("refreshDisplay(2,{\"epoch\": [3, ", 0), 0u) << scripts.back();
    // The first average covers clone 1 alone.
    for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(metrics[0]["average"][j], metrics[0]["epoch"][j + 1]);
    EXPECT_GT(metrics[2]["average"][5].get<std::int64_t>(), 0) << "the clones bought nothing: the test shows little";

    // A second back-test in the same process loads no stock.
    EXPECT_EQ(call("run_backtest", {"m.json"})["success"], true);
    const std::vector<Push> again = take_pushes();
    ASSERT_EQ(again.size(), bt_dates.size() + 3);
    EXPECT_EQ(again.front().arg, "获得并解析 " + bt_dates[0] + " 模型输出数据 - 1/" + std::to_string(bt_dates.size()));
    const json last_average = again.back().arg["average"];

    // Details of a clone: members in order, the curves over the back-test's dates.
    const json d = call("get_backtest_details", {1});
    ASSERT_EQ(d["success"], true) << d;
    const json& data = d["data"];
    std::vector<std::string> keys;
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"dates", "strategyNetValues", "marketNetValues", "trades", "assets",
                                              "positions", "availableBalance"}));
    EXPECT_EQ(data["dates"], json(bt_dates));
    EXPECT_EQ(data["strategyNetValues"][0], 1.0);
    EXPECT_EQ(data["marketNetValues"][0], 1.0);
    ASSERT_EQ(data["assets"].size(), bt_dates.size());
    for (const json& t : data["trades"]) EXPECT_EQ(t.size(), 7u);
    // The back-test ends on the store's last day, so the cash plus the positions at their
    // cached last closes is the last asset value.
    double worth = data["availableBalance"].get<double>();
    for (const json& p : data["positions"]) {
        ASSERT_EQ(p.size(), 7u);
        EXPECT_GT(p[4].get<double>(), 0);
        EXPECT_DOUBLE_EQ(p[6].get<double>(), p[5].get<double>() * p[4].get<double>());
        worth += p[6].get<double>();
    }
    EXPECT_NEAR(worth, data["assets"].back()[1].get<double>(), 1e-6);
    EXPECT_EQ(call("get_backtest_details", {-1}), call("get_backtest_details", {2}));

    // Saving writes the evaluation line of all clones and the configuration under the run's id.
    EXPECT_EQ(str(call("save_backtest_strategy", {{{"strategyName", "回测一"}}})),
              R"({"success": true, "message": "策略保存成功"})");
    std::string id;
    for (const auto& e : fs::directory_iterator(tmp.file("celue")))
        if (e.is_directory() && e.path().filename() != "cfgs") id = e.path().filename().string();
    ASSERT_FALSE(id.empty());
    const json saved = cf::read_json_file(tmp.file("celue/cfgs/" + id + ".json"));
    json expected = strategy_config(start, end, 3);
    expected["id"] = id;
    expected["strategyName"] = "回测一";
    EXPECT_EQ(str(saved), str(expected));  // key order kept, id appended
    const std::vector<std::string> eval = cf::split(tmp.read_bytes("celue/" + id + "/eval.txt"), ',');
    ASSERT_EQ(eval.size(), 10u);
    // total, annual, alpha, beta, drawdown, buys, sells of the last push against the line.
    const std::size_t at[7] = {0, 2, 6, 5, 3, 8, 9};
    for (std::size_t j = 0; j < 7; ++j)
        EXPECT_DOUBLE_EQ(std::stod(eval[at[j]]), last_average[j].get<double>()) << "value " << at[j];
    // The strategy list reads it back (beside the configuration m.json itself).
    const json list = call("get_strategy_list");
    ASSERT_EQ(list["data"].size(), 2u) << list;
    for (const json& item : list["data"]) {
        if (item["id"] == id) {
            EXPECT_EQ(item["totalRate"], last_average[0]);
        }
    }
    const auto rows = log_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][1], "save_backtest_strategy");
    EXPECT_EQ(rows[1][2], "保存回测策略");

    // Saving again under another name replaces both files, same id.
    EXPECT_EQ(call("save_backtest_strategy", {{{"strategyName", "回测二"}}})["success"], true);
    EXPECT_EQ(cf::read_json_file(tmp.file("celue/cfgs/" + id + ".json"))["strategyName"], "回测二");
}

TEST_F(Backtest, DetailsAndSaveRefusals) {
    // Before any back-test.
    EXPECT_EQ(str(call("get_backtest_details", {0})), R"({"success": false, "message": "回测数据不存在"})");
    EXPECT_EQ(str(call("save_backtest_strategy", {{{"strategyName", ""}}})),
              R"({"success": false, "message": "回测数据不存在"})");

    put_config("m.json", strategy_config(dates()[0], dates()[6], 2));
    ASSERT_EQ(call("run_backtest", {"m.json"})["success"], true);
    const auto before = snapshot(tmp.path());

    struct Case {
        json index;
        std::string message_start;
    };
    const Case cases[] = {{2, "回测数据不存在"},
                          {2.5, "回测数据不存在"},
                          {-3, "获取回测详情失败: "},
                          {"a", "获取回测详情失败: "},
                          {0.5, "获取回测详情失败: "},
                          {nullptr, "获取回测详情失败: "},
                          {std::string("\xc4\xe3"), "获取回测详情失败: "},
                          {json::array({std::string("\xc4")}), "获取回测详情失败: "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index.dump(-1, ' ', false, json::error_handler_t::replace));
        const json r = call("get_backtest_details", {c.index});
        EXPECT_EQ(r["success"], false);
        const std::string m = r["message"];
        EXPECT_EQ(m.rfind(c.message_start, 0), 0u) << m;
        EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
    }
    EXPECT_EQ(call("get_backtest_details", {-2})["success"], true);

    // Saving: an empty or missing name, a request that is not an object, no login.
    EXPECT_EQ(str(call("save_backtest_strategy", {{{"strategyName", ""}}})),
              R"({"success": false, "message": "策略名称不能为空"})");
    EXPECT_EQ(str(call("save_backtest_strategy", {json::object()})),
              R"({"success": false, "message": "策略名称不能为空"})");
    EXPECT_EQ(call("save_backtest_strategy", {"x"})["message"].get<std::string>().rfind("保存策略失败: ", 0), 0u);
    EXPECT_EQ(snapshot(tmp.path()), before);
    call("logout");
    EXPECT_EQ(call("save_backtest_strategy", {{{"strategyName", "x"}}})["success"], false);
    EXPECT_EQ(snapshot(tmp.path()), before);

    // A run whose id cannot name a file is not saved.
    login_admin();
    json odd = strategy_config(dates()[0], dates()[6], 1);
    odd["id"] = "../escape";
    put_config("odd.json", odd);
    ASSERT_EQ(call("run_backtest", {"odd.json"})["success"], true);
    const auto with_odd = snapshot(tmp.path());
    const json r = call("save_backtest_strategy", {{{"strategyName", "x"}}});
    EXPECT_EQ(r["success"], false);
    EXPECT_NE(r["message"].get<std::string>().find("../escape"), std::string::npos) << r;
    EXPECT_EQ(snapshot(tmp.path()), with_odd);
    EXPECT_FALSE(fs::exists(tmp.file("escape")));
}

TEST_F(Backtest, RangeWithoutTradingDaysRunsEveryCloneOnNothing) {
    put_config("m.json", strategy_config(dates()[5], dates()[2], 2));
    EXPECT_EQ(call("run_backtest", {"m.json"})["success"], true);
    std::vector<Push> pushes = take_pushes();
    std::vector<Push> metrics;
    for (const Push& p : pushes) {
        if (p.kind == 2) {
            metrics.push_back(p);
        } else {
            EXPECT_EQ(p.arg.get<std::string>().rfind("载入股票数据： ", 0), 0u) << p.arg;  // no screening push
        }
    }
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(str(metrics[1].arg), R"({"epoch": [2, 0, 0, 0, 0, 0, 0, 0], "average": [0, 0, 0, 0, 0, 0, 0]})");
    EXPECT_EQ(str(call("get_backtest_details", {0})), R"({"success": false, "message": "资产数据不存在"})");
}

TEST_F(Backtest, OneCloneAveragesItself) {
    put_config("m.json", strategy_config(dates()[0], dates().back(), 1));
    ASSERT_EQ(call("run_backtest", {"m.json"})["success"], true);
    const std::vector<Push> pushes = take_pushes();
    const json& m = pushes.back().arg;
    for (std::size_t j = 0; j < 7; ++j) EXPECT_EQ(m["average"][j], m["epoch"][j + 1]);
}

TEST_F(Backtest, FailuresAndRefusals) {
    // A configuration that cannot be read: a reply without the reason, nothing pushed.
    EXPECT_EQ(str(call("run_backtest", {"none.json"})), R"({"success": false, "message": "读取策略配置失败"})");
    EXPECT_EQ(str(call("run_backtest", {"../m.json"})), R"({"success": false, "message": "读取策略配置失败"})");
    EXPECT_TRUE(take_scripts().empty());

    // Failed calls: no dates in the configuration, no page to push to (the cache stays unset).
    json no_end = strategy_config(dates()[0], dates()[3], 1);
    no_end.erase("endDate");
    put_config("noend.json", no_end);
    EXPECT_THROW(call("run_backtest", {"noend.json"}), std::exception);
    put_config("m.json", strategy_config(dates()[0], dates()[3], 1));
    api->page().set_page_push(nullptr);
    EXPECT_THROW(call("run_backtest", {"m.json"}), std::runtime_error);
    EXPECT_EQ(api->runs().stock_cache(), nullptr);
    EXPECT_EQ(api->runs().last_backtest(), nullptr);
    record_pushes();

    // Another run holds the engine: refused at once, nothing read.
    {
        const auto busy = api->runs().try_start_run();
        EXPECT_EQ(call("run_backtest", {"m.json"}), (json{{"success", false}, {"message", app::kRunBusyMessage}}));
        EXPECT_EQ(call("run_moni"), (json{{"success", false}, {"message", app::kRunBusyMessage}}));
    }
    EXPECT_TRUE(take_scripts().empty());

    // Without the index the call fails after the configuration was read; the last run stays.
    EXPECT_EQ(call("run_backtest", {"m.json"})["success"], true);
    const auto kept = api->runs().last_backtest();
    fs::remove(tmp.file("stockhis/zhishu/sh.000001.csv"));
    EXPECT_THROW(call("run_backtest", {"m.json"}), std::runtime_error);
    EXPECT_EQ(api->runs().last_backtest(), kept);
}

// A count outside its range, or a slot's cash that is not a number above 0 and at most 10^12 yuan,
// is refused naming the member.
TEST_F(Backtest, CountsAndSlotCashOutsideTheirRangeAreRefusedBeforeAnythingIsLoaded) {
    struct Case {
        const char* member;
        json value;
        const char* starts = "";    // what the message starts with
        const char* contains = "";  // and a text it holds besides the member
    };
    const char* const cash = "策略配置项initialFund";
    const Case cases[] = {
        {"randomRuns", -1},
        {"randomRuns", 10001},
        {"randomRuns", 100000},
        {"randomRuns", 2.5},
        {"randomRuns", "3"},
        {"randomRuns", true},
        {"maxHoldStocks", -2},
        {"maxHoldStocks", 1001},
        {"maxHoldStocks", 1e9},
        {"maxHoldStocks", 1000000000},
        {"maxHoldStocks", "4"},
        {"maxHoldStocks", 4.0},
        {"initialFund", 1e300, cash, "1000000000000"},
        {"initialFund", 1000000000000.5, cash, "1000000000000"},
        {"initialFund", 1e13, cash, "1000000000000"},
        {"initialFund", 0, cash, "1000000000000"},
        {"initialFund", -5, cash, "1000000000000"},
        {"initialFund", false, cash, "1000000000000"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.member) + " " + k.value.dump());
        json cfg = strategy_config(dates()[0], dates()[3], 1);
        cfg[k.member] = k.value;
        put_config("m.json", cfg);
        const json r = call("run_backtest", {"m.json"});
        EXPECT_EQ(r["success"], false);
        const std::string m = r.value("message", "");
        EXPECT_NE(m.find(k.member), std::string::npos) << r;
        EXPECT_EQ(m.rfind(k.starts, 0), 0u) << m;
        EXPECT_NE(m.find(k.contains), std::string::npos) << m;
        EXPECT_TRUE(take_scripts().empty());
        EXPECT_EQ(api->runs().stock_cache(), nullptr);
        EXPECT_EQ(api->runs().last_backtest(), nullptr);
    }
    // The bounds themselves.
    struct Bound {
        const char* member;
        json value;
        int poolsize;  // of the run's first clone
    };
    const Bound bounds[] = {
        {"maxHoldStocks", 1000, 1000},
        {"initialFund", 1000000000000, 4},
    };
    for (const Bound& k : bounds) {
        SCOPED_TRACE(std::string(k.member) + " " + k.value.dump());
        json cfg = strategy_config(dates()[0], dates()[3], 1);
        cfg[k.member] = k.value;
        put_config("m.json", cfg);
        ASSERT_EQ(call("run_backtest", {"m.json"})["success"], true);
        EXPECT_EQ(api->runs().last_backtest()->series->cls.at(0).poolsize, k.poolsize);
    }
}

// A stock that the stock list leaves out after an earlier run loaded it stays in the cache but
// is not bought, though it is every day's best candidate.
TEST_F(Backtest, CachedStocksTheListNowLeavesOutAreNotBought) {
    const std::vector<std::string> codes = stocks::load_codes("30");
    ASSERT_GE(codes.size(), 2u);
    const std::string code = codes[0];
    put_first_in_chars({code});
    json cfg = strategy_config(dates()[0], dates().back(), 3);
    put_config("m.json", cfg);
    auto buys_of = [&] {
        std::size_t n = 0;
        for (const engine::celue& c : api->runs().last_backtest()->series->cls)
            for (const engine::OperationRecord& o : c.dateopr) n += o.opr == "buy" && o.code == code;
        return n;
    };
    ASSERT_EQ(call("run_backtest", {"m.json"})["success"], true);
    EXPECT_GT(buys_of(), 0u);
    mark_stock(code, "退市");
    ASSERT_EQ(call("run_backtest", {"m.json"})["success"], true);
    EXPECT_EQ(api->runs().stock_cache()->count(code), 1u);
    EXPECT_EQ(buys_of(), 0u);
}

// ---- Stocks that do not load ---------------------------------------------------------------------

TEST_F(Backtest, StocksThatDoNotLoadStayOutOfTheCacheAndCannotFailTheRun) {
    const std::vector<std::string> codes = stocks::load_codes("30");
    ASSERT_GE(codes.size(), 4u);
    // One stock without a day file, one with an unreadable one, one with a header only; every
    // day's indicator table puts them first with the best score.
    const std::string gone = codes[0], broken = codes[1], empty = codes[2];
    fs::remove(tmp.file("stockhis/szday/" + gone + ".csv"));
    tmp.write_bytes("stockhis/szday/" + broken + ".csv",
                    "date,open,high,low,close,volume\n2023-03-01,\xff\xfe,1,1,1,1\n");
    tmp.write_bytes("stockhis/szday/" + empty + ".csv", "date,open,high,low,close,volume\n");
    for (const std::string& day : dates()) {
        const std::string file = "stockhis/chars/" + day + ".csv";
        std::string text = tmp.read_bytes(file);
        const std::size_t eol = text.find('\n');
        const std::string header = text.substr(0, eol);
        const std::size_t ncols = cf::split(header, ',').size();
        std::string rows;
        for (const std::string& c : {gone, broken, empty}) {
            rows += c;
            for (std::size_t k = 1; k < ncols; ++k) rows += ",0.9";
            rows += "\n";
        }
        tmp.write_bytes(file, header + "\n" + rows + text.substr(eol + 1));
    }
    json cfg = strategy_config(dates()[0], dates().back(), 4);
    cfg["maxBuyStocks"] = 4;
    put_config("m.json", cfg);

    testing::internal::CaptureStdout();
    const json r = call("run_backtest", {"m.json"});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r["success"], true) << r;
    for (const std::string& c : {gone, broken, empty}) {
        EXPECT_NE(out.find("加载股票数据失败：" + c + "，错误："), std::string::npos) << c;
        EXPECT_EQ(api->runs().stock_cache()->count(c), 0u) << c;
    }
    // The loading pushes count the loaded stocks only; n stays the length of the list.
    std::vector<std::string> loading;
    for (const Push& p : take_pushes())
        if (p.kind == 1 && p.arg.get<std::string>().rfind("载入股票数据", 0) == 0) loading.push_back(p.arg);
    ASSERT_EQ(loading.size(), codes.size() - 3);
    EXPECT_EQ(loading.back(), "载入股票数据： " + codes.back() + "  - " + std::to_string(codes.size() - 3) + "/" +
                                  std::to_string(codes.size()));
    EXPECT_EQ(api->runs().stock_cache()->size(), codes.size() - 3);
}

TEST_F(Backtest, CodesFromTheStockListCannotChangeTheScript) {
    // A stock whose code carries a quote and a parenthesis: the push keeps it inside the literal.
    const std::string code = "30\");x(\"";
    std::string names = cf::decode(tmp.read_bytes("stockhis/stocknames.csv"), cf::Encoding::Gbk);
    names += code + ",怪名,\n";
    tmp.write_bytes("stockhis/stocknames.csv", cf::encode(names, cf::Encoding::Gbk));
    tmp.write_bytes("stockhis/szday/" + code + ".csv",
                    "date,open,high,low,close,volume\n" + dates()[0] + ",1,1,1,1,1\n");
    put_config("m.json", strategy_config(dates()[0], dates()[1], 1));
    ASSERT_EQ(call("run_backtest", {"m.json"})["success"], true);
    const std::vector<std::string> scripts = take_scripts();
    bool seen = false;
    for (const std::string& s : scripts) {
        const Push p = parse_push(s);  // each script is one call with one literal
        if (p.kind == 1 && p.arg.get<std::string>().find(code) != std::string::npos) {
            seen = true;
            EXPECT_NE(s.find(R"(30\");x(\")"), std::string::npos) << s;
        }
    }
    EXPECT_TRUE(seen);
}

// ---- A back-test beside readers --------------------------------------------------------------------

TEST_F(Backtest, DetailsAndSavingDuringABacktestSeeWholeClones) {
    put_config("m.json", strategy_config(dates()[0], dates().back(), 6));
    ASSERT_EQ(call("run_backtest", {"m.json"})["success"], true);  // the cache and a first run

    std::atomic<bool> done{false};
    std::thread runner([&] {
        for (int i = 0; i < 2; ++i) EXPECT_EQ(api->call("run_backtest", json::array({"m.json"}))["success"], true);
        done = true;
    });
    int answered = 0;
    while (!done) {
        const json d = api->call("get_backtest_details", json::array({0}));
        if (d["success"] == true) {
            const json& data = d["data"];
            EXPECT_EQ(data["dates"].size(), dates().size());  // a clone either whole or not yet run
            ++answered;
        } else {
            EXPECT_EQ(d["message"], "资产数据不存在") << d;
        }
        const json s = api->call("save_backtest_strategy", json::array({{{"strategyName", "并发"}}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (s["success"] != true) {
            EXPECT_EQ(s["message"].get<std::string>().rfind("保存策略失败: ", 0), 0u) << s;
        }
    }
    runner.join();
    EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace apptest
