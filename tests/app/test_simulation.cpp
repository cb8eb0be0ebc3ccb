// The day-by-day simulation through the dispatcher: two sittings that continue each other, the
// page data of what they leave, the trading settings that enter a run, the replies and the
// mended cases (no id, series ahead of others, a start before the index, no initial amount).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/commfunc.h"
#include "engine/celue.h"
#include "services_fixture.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

std::string str(const json& j) { return cf::dump_json(j); }

class Simulation : public ServicesTest {
protected:
    std::string moni(const std::string& rel) const { return tmp.file("localdata/moni/" + rel); }
    // The dates of an assets.txt, in file order.
    std::vector<std::string> asset_dates(const std::string& rel) const {
        std::vector<std::string> out;
        for (const auto& rec : cf::load_list(moni(rel), 0)) out.push_back(rec.at(0));
        return out;
    }
    std::vector<std::string> range(std::size_t from, std::size_t to) const {
        return {dates().begin() + static_cast<std::ptrdiff_t>(from), dates().begin() + static_cast<std::ptrdiff_t>(to)};
    }
    std::vector<std::string> texts(const std::vector<Push>& pushes) {
        std::vector<std::string> out;
        for (const Push& p : pushes) {
            EXPECT_EQ(p.function, "displayProgress");
            out.push_back(p.arg.get<std::string>());
        }
        return out;
    }
};

// ---- Back-test, save, publish, enable, simulate twice, page data ----------------------------------------

TEST_F(Simulation, TwoSittingsContinueEachOtherAndThePageShowsThem) {
    put_config("m.json", strategy_config(dates()[2], dates()[12], 2));
    ASSERT_EQ(call("run_backtest", {"m.json"})["success"], true);
    ASSERT_EQ(call("save_backtest_strategy", {{{"strategyName", "回测一"}}})["success"], true);
    const std::string id = api->runs().last_backtest()->series->id;
    ASSERT_EQ(call("publish_strategy", {id})["success"], true);
    ASSERT_EQ(call("enable_strategy", {id, "b1", 10, 5, false, 0})["success"], true) << id;
    take_pushes();

    // First sitting: the index ends on its 20th day.
    index_days(20);
    EXPECT_EQ(str(call("run_moni")), R"({"success": true, "message": "模拟交易完成"})");
    std::vector<std::string> expected = {"正在载入历史模拟数据..."};
    for (const std::string& d : range(2, 20)) expected.push_back("为策略" + id + "执行指标公式： " + d);
    for (const std::string& d : range(2, 20)) expected.push_back("执行模拟买卖： " + d);
    expected.push_back("模拟交易完成，最后交易日期：" + dates()[19]);
    EXPECT_EQ(texts(take_pushes()), expected);
    EXPECT_EQ(asset_dates(id + "/assets.txt"), range(2, 20));
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(asset_dates(id + "/" + id + "_" + std::to_string(n) + "/assets.txt"), range(2, 20));
    EXPECT_FALSE(fs::exists(moni(id + "/" + id + "_5")));
    const auto first_sitting = cf::load_list(moni(id + "/assets.txt"), 0);
    // A new series starts every slot with initialAmount x 10,000 / clones / slots.
    EXPECT_EQ(std::stod(first_sitting[0][1]), 100000.0);

    // Second sitting: the index has grown by ten days.
    index_days(-1);
    EXPECT_EQ(call("run_moni")["success"], true);
    const std::vector<std::string> second = texts(take_pushes());
    ASSERT_EQ(second.size(), 1u + 10 + 10 + 1);
    EXPECT_EQ(second[1], "为策略" + id + "执行指标公式： " + dates()[20]);
    EXPECT_EQ(second.back(), "模拟交易完成，最后交易日期：" + dates().back());
    EXPECT_EQ(asset_dates(id + "/assets.txt"), range(2, 30));
    const auto both = cf::load_list(moni(id + "/assets.txt"), 0);
    for (std::size_t i = 0; i < first_sitting.size(); ++i)  // read back rounded to cents, per clone
        EXPECT_NEAR(std::stod(both[i][1]), std::stod(first_sitting[i][1]), 5 * 0.005 + 1e-6) << i;

    // Third sitting: nothing left to simulate, nothing changed.
    const auto before = snapshot(tmp.file("localdata"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(str(call("run_moni")), R"({"success": false, "message": "已经模拟到最后一个交易日"})");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("已经是最后一个交易日 " + dates().back()), std::string::npos);
    EXPECT_EQ(snapshot(tmp.file("localdata")), before);
    EXPECT_EQ(texts(take_pushes()), std::vector<std::string>{"正在载入历史模拟数据..."});

    // The page data, in units of 10,000.
    const json r = call("get_simulation_data");
    ASSERT_EQ(r["success"], true) << r;
    ASSERT_EQ(r["data"].size(), 1u);
    const json& s = r["data"][0];
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "startDate", "endDate", "totalAsset", "availableBalance",
                                              "positionValue", "totalReturn", "annualReturn", "beta", "alpha",
                                              "maxDrawdown", "buyCount", "sellCount", "initialAmount", "buyThreshold",
                                              "netValueData", "aliases"}));
    EXPECT_EQ(s["id"], id);
    EXPECT_EQ(s["name"], "回测一");
    EXPECT_EQ(s["startDate"], dates()[2]);
    EXPECT_EQ(s["endDate"], dates().back());
    EXPECT_EQ(s["initialAmount"], 10.0);
    EXPECT_EQ(s["buyThreshold"], 2);
    ASSERT_EQ(s["netValueData"].size(), 28u);
    EXPECT_EQ(str(s["netValueData"][0]),
              R"({"date": ")" + dates()[2] + R"(", "strategyValue": 1.0, "marketValue": 1.0})");
    ASSERT_EQ(s["aliases"].size(), 5u);
    double total = 0, balance = 0, position = 0;
    std::set<std::string> names;
    for (const json& c : s["aliases"]) {
        const std::string folder = c["id"];
        names.insert(c["name"].get<std::string>());
        EXPECT_EQ(c["name"], "回测一的分身" + std::to_string(std::stoi(folder.substr(folder.rfind('_') + 1)) + 1));
        EXPECT_EQ(c["initialAmount"], 2.0);
        EXPECT_NEAR(c["totalAsset"].get<double>(),
                    c["availableBalance"].get<double>() + c["positionValue"].get<double>(), 1e-9);
        double cash = 0;
        for (const auto& rec : cf::load_list(moni(id + "/" + folder + "/moneys.txt"), 0)) cash += std::stod(rec[0]);
        EXPECT_DOUBLE_EQ(c["availableBalance"].get<double>(), cash / 10000);
        // Holdings at the last day's closes: the clone's own last asset value when every held
        // stock traded that day.
        bool all_priced = true;
        for (const json& p : c["positions"])
            if (p["shares"].get<std::int64_t>() > 0 && p["currentPrice"] == 0.0) all_priced = false;
        if (all_priced) {
            const auto assets = cf::load_list(moni(id + "/" + folder + "/assets.txt"), 0);
            EXPECT_NEAR(c["totalAsset"].get<double>() * 10000, std::stod(assets.back()[1]), 1e-6);
        }
        EXPECT_EQ(c["positions"].size(), 4u);  // one per slot, empty ones included
        total += c["totalAsset"].get<double>();
        balance += c["availableBalance"].get<double>();
        position += c["positionValue"].get<double>();
    }
    EXPECT_EQ(names.size(), 5u);
    EXPECT_DOUBLE_EQ(s["totalAsset"].get<double>(), total);
    EXPECT_DOUBLE_EQ(s["availableBalance"].get<double>(), balance);
    EXPECT_DOUBLE_EQ(s["positionValue"].get<double>(), position);
    // The series' metrics are those of its evaluation line.
    const std::vector<std::string> eval = cf::split(tmp.read_bytes("localdata/moni/" + id + "/eval.txt"), ',');
    ASSERT_EQ(eval.size(), 10u);
    EXPECT_DOUBLE_EQ(s["totalReturn"].get<double>(), std::stod(eval[0]));
    EXPECT_EQ(s["buyCount"], std::stoll(eval[8]));
    EXPECT_GT(s["buyCount"].get<std::int64_t>(), 0);
}

// ---- Mends -------------------------------------------------------------------------------------------

TEST_F(Simulation, SeriesAheadAreNotSteppedAgainAndEarlyStartsBeginAtTheFirstDay) {
    // "a" has no id of its own and starts on the 11th day; the index first ends on the 20th day.
    json a = strategy_config(dates()[10], dates()[20], 1);
    put_config("a.json", a);
    publish(json::array({record("a", 4, 2)}));
    EXPECT_FALSE(fs::exists(tmp.file("localdata/moni")));
    index_days(20);
    ASSERT_EQ(call("run_moni")["success"], true);
    EXPECT_EQ(asset_dates("a/assets.txt"), range(10, 20));
    std::vector<std::string> series;
    for (const auto& e : fs::directory_iterator(tmp.file("localdata/moni"))) series.push_back(e.path().filename());
    EXPECT_EQ(series, std::vector<std::string>{"a"});  // continued under the record's id
    take_pushes();

    // "b" joins, starting before the index's first day; the index grows to its full length.
    json b = strategy_config("2023-01-02", dates()[20], 1);
    b["id"] = "b";
    put_config("b.json", b);
    publish(json::array({record("a", 4, 2), record("b", 6, 2)}));
    index_days(-1);
    ASSERT_EQ(call("run_moni")["success"], true);
    EXPECT_EQ(asset_dates("a/assets.txt"), range(10, 30));  // no day twice
    EXPECT_EQ(asset_dates("a/a_1/assets.txt"), range(10, 30));
    EXPECT_EQ(asset_dates("b/assets.txt"), range(0, 30));
    const std::vector<std::string> t = texts(take_pushes());
    std::size_t screened_a = 0, screened_b = 0, stepped = 0;
    for (const std::string& s : t) {
        if (s.rfind("为策略a执行指标公式： ", 0) == 0) ++screened_a;
        if (s.rfind("为策略b执行指标公式： ", 0) == 0) ++screened_b;
        if (s.rfind("执行模拟买卖： ", 0) == 0) ++stepped;
    }
    EXPECT_EQ(screened_a, 10u);
    EXPECT_EQ(screened_b, 30u);
    EXPECT_EQ(stepped, 30u);
    EXPECT_EQ(t.back(), "模拟交易完成，最后交易日期：" + dates().back());
}

TEST_F(Simulation, RecordsWithoutInitialAmountFailBeforeAnythingIsWritten) {
    put_config("a.json", strategy_config(dates()[0], dates()[5], 1));
    put_config("c.json", strategy_config(dates()[0], dates()[5], 1));
    const auto before = snapshot(tmp.path());
    for (const json& bad : {json(nullptr), json("10"), json(0), json(-5), json(true)}) {
        SCOPED_TRACE(bad.dump());
        publish(json::array({record("a"), record("c", bad)}));
        const auto published = snapshot(tmp.path());
        const json r = call("run_moni");
        EXPECT_EQ(r["success"], false);
        EXPECT_NE(r["message"].get<std::string>().find("c"), std::string::npos) << r;
        EXPECT_EQ(snapshot(tmp.path()), published);
    }
    EXPECT_FALSE(fs::exists(tmp.file("localdata/moni")));
    EXPECT_TRUE(take_pushes().empty());
    (void)before;
}

TEST_F(Simulation, MissingCloneCountMakesAHundredClones) {
    put_config("a.json", strategy_config(dates()[25], dates()[29], 1));
    publish(json::array({record("a", 100, nullptr)}));
    ASSERT_EQ(call("run_moni")["success"], true);
    std::size_t clones = 0;
    for (const auto& e : fs::directory_iterator(tmp.file("localdata/moni/a"))) clones += e.is_directory();
    EXPECT_EQ(clones, 100u);
    EXPECT_TRUE(fs::exists(moni("a/a_99/assets.txt")));
}

// ---- Holdings the stock list leaves out --------------------------------------------------------------------

TEST_F(Simulation, HoldingsTheStockListLeavesOutAreKeptButNeverBoughtAgain) {
    put_config("a.json", strategy_config(dates()[0], dates()[29], 1));
    publish(json::array({record("a", 10, 3)}));
    index_days(12);
    ASSERT_EQ(call("run_moni")["success"], true);
    std::string code;
    for (int n = 0; n < 3 && code.empty(); ++n)
        for (const auto& rec : cf::load_list(moni("a/a_" + std::to_string(n) + "/stocks.txt"), 0))
            if (std::stod(rec.at(5)) > 0) code = rec.at(0);
    ASSERT_FALSE(code.empty());
    // From now on the stock is the best candidate of every day.
    put_first_in_chars({code}, 12);
    index_days(-1);

    // Its day file is gone and a new process loads the stocks afresh: the run names the series,
    // the stock and the file to restore, and changes nothing.
    const std::string day_file = "stockhis/szday/" + code + ".csv";
    const std::string day_bytes = tmp.read_bytes(day_file);
    fs::remove(tmp.file(day_file));
    api->runs().set_stock_cache(nullptr);
    const auto before = snapshot(tmp.file("localdata"));
    const json refused = call("run_moni");
    EXPECT_EQ(refused["success"], false);
    const std::string message = refused["message"];
    for (const std::string& part : {std::string("策略a"), code, day_file})
        EXPECT_NE(message.find(part), std::string::npos) << message;
    EXPECT_EQ(snapshot(tmp.file("localdata")), before);

    // Restored but marked "ST": its holders value and may sell it; nobody buys it again, and the
    // shared stock cache never holds it.
    tmp.write_bytes(day_file, day_bytes);
    mark_stock(code, "ST");
    api->runs().set_stock_cache(nullptr);
    const json r = call("run_moni");
    ASSERT_EQ(r["success"], true) << r;
    EXPECT_EQ(api->runs().stock_cache()->count(code), 0u);
    const engine::series& se = *api->runs().last_simulation()->front();
    ASSERT_TRUE(se.sellonly);
    EXPECT_TRUE(se.sellonly->contains(code));
    EXPECT_EQ(se.alls->count(code), 1u);
    for (int n = 0; n < 3; ++n) {
        const std::string dir = "a/a_" + std::to_string(n) + "/";
        EXPECT_EQ(asset_dates(dir + "assets.txt"), range(0, 30));
        for (const auto& rec : cf::load_list(moni(dir + "oprs.txt"), 0))
            if (rec.at(1) == code && rec.at(3) == "buy") {
                EXPECT_LT(rec.at(0), dates()[12]) << n;
            }
    }
}

// ---- Records that would share a folder, counts --------------------------------------------------------------

TEST_F(Simulation, RecordsOfOneSeriesIdAreRefusedBeforeAnythingIsMade) {
    auto cfg_with_id = [&](const std::string& name, json id) {
        json c = strategy_config(dates()[0], dates()[5], 1);
        if (!id.is_null()) c["id"] = id;
        put_config(name + ".json", c);
    };
    cfg_with_id("a", "x");
    cfg_with_id("b", "x");
    cfg_with_id("c", nullptr);  // the series takes the record's id
    cfg_with_id("d", "c");
    cfg_with_id("e", 7);
    cfg_with_id("f", "7");
    cfg_with_id("g", "");
    struct Case {
        std::vector<std::string> ids;
        std::string message;
    };
    const Case cases[] = {
        {{"a", "c", "b"}, "策略a和策略b的配置编号相同（x），无法模拟交易，请以新的编号另存其中一个配置"},
        {{"d", "c"}, "策略d和策略c的配置编号相同（c），无法模拟交易，请以新的编号另存其中一个配置"},
        {{"e", "f"}, "策略e和策略f的配置编号相同（7），无法模拟交易，请以新的编号另存其中一个配置"},
        {{"g", "a", "g"}, "策略g和策略g的配置编号相同（g），无法模拟交易，请以新的编号另存其中一个配置"},
    };
    for (const Case& k : cases) {
        json records = json::array();
        for (const std::string& id : k.ids) records.push_back(record(id));
        publish(records);
        EXPECT_EQ(call("run_moni"), (json{{"success", false}, {"message", k.message}}));
        EXPECT_FALSE(fs::exists(tmp.file("localdata/moni")));
        EXPECT_TRUE(take_pushes().empty());
        EXPECT_EQ(api->runs().stock_cache(), nullptr);
    }
}

// A count outside its range, or a record's money (initialAmount × 10,000 yuan) above 10^12 yuan,
// is refused naming the strategy, before anything is loaded or any folder is made.
TEST_F(Simulation, CountsAndAmountsOutsideTheirRangeAreRefusedBeforeAnythingIsLoaded) {
    struct Case {
        const char* member;  // maxHoldStocks of the configuration, or cloneCount or initialAmount of the record
        json value;
        const char* starts = "";    // what the message starts with
        const char* contains = "";  // and a text it holds besides the member and the strategy
    };
    const char* const amount = "策略a的initialAmount";
    const Case cases[] = {
        {"cloneCount", -1},
        {"cloneCount", 10001},
        {"cloneCount", 100000},
        {"cloneCount", 2.5},
        {"cloneCount", "3"},
        {"cloneCount", true},
        {"cloneCount", json::array({1})},
        {"maxHoldStocks", -3},
        {"maxHoldStocks", 1001},
        {"maxHoldStocks", 1e9},
        {"maxHoldStocks", 1000000000},
        {"maxHoldStocks", "4"},
        {"maxHoldStocks", true},
        {"maxHoldStocks", 4.0},
        {"initialAmount", 1e300, amount, "100000000"},
        {"initialAmount", 100000000.5, amount, "100000000"},
        {"initialAmount", 1e9, amount, "100000000"},
        {"initialAmount", std::uint64_t{1} << 63, amount, "100000000"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.member) + " " + k.value.dump());
        json cfg = strategy_config(dates()[25], dates()[29], 1);
        json rec = record("a", 10, 3);
        (std::string(k.member) == "maxHoldStocks" ? cfg : rec)[k.member] = k.value;
        put_config("a.json", cfg);
        publish(json::array({record("b", 10, 1), rec}));
        put_config("b.json", strategy_config(dates()[25], dates()[29], 1));
        const json r = call("run_moni");
        EXPECT_EQ(r["success"], false);
        const std::string message = r.value("message", "");
        EXPECT_NE(message.find(k.member), std::string::npos) << message;
        EXPECT_NE(message.find("策略a"), std::string::npos) << message;
        EXPECT_EQ(message.rfind(k.starts, 0), 0u) << message;
        EXPECT_NE(message.find(k.contains), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(tmp.file("localdata/moni")));
        EXPECT_TRUE(take_pushes().empty());
        EXPECT_EQ(api->runs().stock_cache(), nullptr);
    }
    // The bounds themselves, and a configuration's own randomRuns, which the run replaces; each
    // row starts its series anew. 10^12 yuan in one clone of four slots is 2.5 × 10^11 a slot.
    struct Bound {
        const char* member;
        json value;
        int poolsize;      // of the run's first clone
        double unitmoney;  // its slots' cash
    };
    const Bound bounds[] = {
        {"maxHoldStocks", 1000, 1000, 100.0},
        {"initialAmount", 100000000, 4, 250000000000.0},
    };
    for (const Bound& k : bounds) {
        SCOPED_TRACE(std::string(k.member) + " " + k.value.dump());
        json cfg = strategy_config(dates()[27], dates()[29], -5);
        json rec = record("a", 10, 1);
        (std::string(k.member) == "maxHoldStocks" ? cfg : rec)[k.member] = k.value;
        put_config("a.json", cfg);
        publish(json::array({rec}));
        fs::remove_all(tmp.file("localdata/moni"));
        ASSERT_EQ(call("run_moni")["success"], true);
        const engine::celue& first = api->runs().last_simulation()->front()->cls.at(0);
        EXPECT_EQ(first.poolsize, k.poolsize);
        EXPECT_EQ(first.unitmoney, k.unitmoney);
    }
}

// ---- Replies ---------------------------------------------------------------------------------------------

TEST_F(Simulation, RepliesOfRunsThatStopEarly) {
    // Not logged in: refused before anything.
    call("logout");
    const auto untouched = snapshot(tmp.path());
    EXPECT_EQ(call("run_moni")["success"], false);
    EXPECT_EQ(snapshot(tmp.path()), untouched);
    login_admin();

    // An unreadable published list.
    tmp.write_bytes("localdata/publish.json", "[{");
    EXPECT_EQ(str(call("run_moni")), R"({"success": false, "message": "获取已发布策略失败"})");
    EXPECT_TRUE(take_pushes().empty());

    // An empty list: the first run of the process loads the stocks, then gives up; no folder.
    publish(json::array());
    EXPECT_EQ(str(call("run_moni")), R"({"success": false, "message": "没有策略系列"})");
    const std::vector<std::string> t = texts(take_pushes());
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t.front().rfind("载入股票数据： ", 0), 0u);
    EXPECT_EQ(t.back(), "正在载入历史模拟数据...");
    EXPECT_FALSE(fs::exists(tmp.file("localdata/moni")));

    // A record whose configuration is gone stops the run at that record.
    put_config("a.json", strategy_config(dates()[0], dates()[5], 1));
    publish(json::array({record("a"), record("gone")}));
    EXPECT_EQ(str(call("run_moni")), R"({"success": false, "message": "读取策略配置失败: gone.json"})");
    EXPECT_EQ(texts(take_pushes()), std::vector<std::string>{"正在载入历史模拟数据..."});  // the cache is kept
    EXPECT_FALSE(fs::exists(moni("a/assets.txt")));

    // A configuration id that cannot name a folder.
    json odd = strategy_config(dates()[0], dates()[5], 1);
    odd["id"] = "../x";
    put_config("odd.json", odd);
    publish(json::array({record("odd")}));
    const json r = call("run_moni");
    EXPECT_EQ(r["success"], false);
    EXPECT_NE(r["message"].get<std::string>().find("../x"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp.file("localdata/x")));

    // A blacklist whose records are not all objects cannot be applied.
    put_config("a.json", strategy_config(dates()[0], dates()[5], 1));
    publish(json::array({record("a")}));
    fs::remove_all(tmp.file("localdata/moni"));
    tmp.write_bytes("localdata/blacklist.json", R"([{"code": "300001"}, 1, "x", null])");
    const json bl = call("run_moni");
    EXPECT_EQ(bl["success"], false);
    EXPECT_EQ(
        str(bl),
        R"({"success": false, "message": "获取股票黑名单失败: 黑名单中有不是JSON对象的记录（第2项: 1），无法模拟交易"})");
    EXPECT_FALSE(fs::exists(tmp.file("localdata/moni")));
    fs::remove(tmp.file("localdata/blacklist.json"));

    // A record without id is a failed call.
    publish(json::array({json{{"initialAmount", 1}}}));
    EXPECT_THROW(call("run_moni"), std::runtime_error);
}

// ---- Trading settings --------------------------------------------------------------------------------------

TEST_F(Simulation, PositionStopLossAndBlacklistEnterTheConfiguration) {
    json cfg = strategy_config(dates()[27], dates()[29], 1);
    put_config("a.json", cfg);
    publish(json::array({record("a", 1, 1)}));
    auto setting = [](const char* member, const std::string& sid, double v) {
        return json{
            {"id", sid}, {member, v}, {"strategyId", sid}, {"time", "2023-01-01 00:00:00"}, {"operator", "admin"}};
    };
    struct Case {
        json positions, stops;
        json percent, stop_loss;
    };
    const Case cases[] = {
        {json::array(), json::array(), 1, 0.05},
        {json::array({setting("buyPosition", "0", 50)}), json::array({setting("stopLossPercent", "0", 3)}), 0.5, 0.03},
        {json::array({setting("buyPosition", "a", 80), setting("buyPosition", "0", 50)}),
         json::array({setting("stopLossPercent", "0", 3), setting("stopLossPercent", "a", 7)}), 0.8, 0.07},
    };
    put_json("localdata/blacklist.json", json::array({{{"code", "300002"}, {"name", "x"}}, {{"code", "300001"}}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.positions.dump());
        fs::remove_all(tmp.file("localdata/moni"));
        put_json("localdata/percent.json", c.positions);
        put_json("localdata/zhishun.json", c.stops);
        ASSERT_EQ(call("run_moni")["success"], true);
        ASSERT_TRUE(api->runs().last_simulation());
        ASSERT_EQ(api->runs().last_simulation()->size(), 1u);
        const json& used = *api->runs().last_simulation()->front()->cfg;
        EXPECT_EQ(used["percent"], c.percent);
        EXPECT_EQ(used["stopLoss"], c.stop_loss);
        EXPECT_EQ(used["blacklist"], json::array({"300002", "300001"}));
        EXPECT_EQ(used["randomRuns"], 1);
    }
    // The configuration file itself is left as it was.
    EXPECT_EQ(cf::read_json_file(tmp.file("celue/cfgs/a.json")), cfg);

    // A setting without a number fails the run, naming its file and member in plain words.
    for (const json& value : {json("50"), json(nullptr), json::array()}) {
        SCOPED_TRACE(value.dump());
        json bad = setting("buyPosition", "a", 50);
        if (value.is_array())
            bad.erase("buyPosition");
        else
            bad["buyPosition"] = value;
        put_json("localdata/percent.json", json::array({bad}));
        try {
            call("run_moni");
            ADD_FAILURE() << "ran";
        } catch (const std::exception& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find("localdata/percent.json"), std::string::npos) << m;
            EXPECT_NE(m.find("buyPosition"), std::string::npos) << m;
            EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
        }
    }
}

// Settings that cannot be read are reported as their own page calls report them, and the run
// goes on without them; so does the run that stops at a published list or configuration that
// cannot be read.
TEST_F(Simulation, UnreadableSettingsAreReportedAndLeftOut) {
    put_config("a.json", strategy_config(dates()[27], dates()[29], 1));
    publish(json::array({record("a", 1, 1)}));
    for (const char* file : {"localdata/percent.json", "localdata/zhishun.json", "localdata/blacklist.json"})
        tmp.write_bytes(file, "[{");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(call("run_moni")["success"], true);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* line : {"\n获取仓位配置列表失败: ", "\n获取止损设置列表失败: ", "\n获取股票黑名单失败: "})
        EXPECT_NE(("\n" + out).find(line), std::string::npos) << line << "\n" << out;
    for (const char* line : {"get_position_configs: ", "get_stop_loss_settings: ", "get_stock_blacklist: "})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    const json& used = *api->runs().last_simulation()->front()->cfg;
    EXPECT_EQ(used["percent"], 1);
    EXPECT_EQ(used["stopLoss"], 0.05);  // the configuration's own
    EXPECT_EQ(used["blacklist"], json::array());
    for (const char* file : {"localdata/percent.json", "localdata/zhishun.json", "localdata/blacklist.json"})
        fs::remove(tmp.file(file));

    // The published list and a configuration: printed, and on standard error only the list.
    struct Case {
        const char* file;
        const char* out;
        const char* err;
        const char* reply;
    };
    const Case cases[] = {
        {"localdata/publish.json", "获取已发布策略列表失败: ", "get_published_strategies: ",
         R"({"success": false, "message": "获取已发布策略失败"})"},
        {"celue/cfgs/a.json", "读取策略配置失败: ", nullptr,
         R"({"success": false, "message": "读取策略配置失败: a.json"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        tmp.write_bytes(c.file, "[{");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(str(call("run_moni")), c.reply);
        const std::string o = testing::internal::GetCapturedStdout();
        const std::string e = testing::internal::GetCapturedStderr();
        EXPECT_EQ(o.rfind(c.out, 0), 0u) << o;
        if (c.err)
            EXPECT_EQ(e.rfind(c.err, 0), 0u) << e;
        else
            EXPECT_EQ(e, "");
        publish(json::array({record("a", 1, 1)}));
    }
    take_pushes();
}

TEST_F(Simulation, DisabledStrategiesAreSteppedButBuyNothing) {
    put_config("a.json", strategy_config(dates()[0], dates()[29], 1));
    publish(json::array({record("a", 10, 3, false)}));
    ASSERT_EQ(call("run_moni")["success"], true);
    bool prompted = false;
    for (int n = 0; n < 3; ++n) {
        const std::string dir = "a/a_" + std::to_string(n) + "/";
        EXPECT_EQ(asset_dates(dir + "assets.txt"), range(0, 30));
        for (const auto& rec : cf::load_list(moni(dir + "oprs.txt"), 0)) EXPECT_NE(rec.at(3), "buy");
        prompted = prompted || !cf::load_list(moni(dir + "prompt.txt"), 0).empty();
    }
    EXPECT_TRUE(prompted);  // its next-day buy prompts are still written
}

}  // namespace
}  // namespace apptest
