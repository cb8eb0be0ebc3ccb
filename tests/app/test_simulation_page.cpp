// The simulation page's data, read from hand-written engine files: names, units of 10,000,
// net values against the index and their fallback, the file rules and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "common/jsonio.h"
#include "common/textcodec.h"
#include "support/store.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

class SimulationPage : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        testsupport::Store store;
        // The index (times 100) on four days, and two stocks.
        store.securities.push_back({"sh.000001",
                                    {{"2024-01-02", 1, 1, 1, 300000, 1},
                                     {"2024-01-03", 1, 1, 1, 303000, 1},
                                     {"2024-01-04", 1, 1, 1, 297000, 1},
                                     {"2024-01-05", 1, 1, 1, 306000, 1}},
                                    std::nullopt});
        store.securities.push_back(
            {"300001", testsupport::bars_from_closes({"2024-01-02", "2024-01-03", "2024-01-05"}, {10, 10.5, 11}),
             std::nullopt});
        store.securities.push_back(
            {"300002",
             testsupport::bars_from_closes({"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"}, {20, 20, 20, 20}),
             std::nullopt});
        testsupport::write_store(tmp.path(), store);
        cd = std::make_unique<testsupport::ScopedChdir>(tmp.path());
    }

    // Writes a GBK file below localdata/moni.
    void put(const std::string& rel, const std::string& text) {
        tmp.write_bytes("localdata/moni/" + rel, cf::encode(text, cf::Encoding::Gbk));
    }
    json data() {
        const json r = call("get_simulation_data");
        EXPECT_EQ(r["success"], true) << r;
        return r["data"];
    }
    static std::map<std::string, json> by_id(const json& list) {
        std::map<std::string, json> out;
        for (const json& e : list) out[e["id"].get<std::string>()] = e;
        return out;
    }
    static json point(const std::string& date, double strategy, double market) {
        return json{{"date", date}, {"strategyValue", strategy}, {"marketValue", market}};
    }

    std::unique_ptr<testsupport::ScopedChdir> cd;
};

TEST_F(SimulationPage, EmptyOrMissingStore) {
    EXPECT_EQ(cf::dump_json(call("get_simulation_data")), R"({"success": true, "data": []})");
    tmp.make_dir("localdata/moni");
    EXPECT_EQ(cf::dump_json(call("get_simulation_data")), R"({"success": true, "data": []})");
}

TEST_F(SimulationPage, SeriesAndClonesFromTheirFiles) {
    tmp.write_bytes("celue/cfgs/s1.json", R"({"strategyName": "动量", "buyThreshold": 3})");
    tmp.write_bytes("localdata/moni/readme.txt", "not a series");
    put("s1/assets.txt", "2024-01-02,100000\n2024-01-03,101000.5\r\n\n2024-01-06,99000\n2024-01-07,1,2\n");
    put("s1/eval.txt", "0.01,0.02,0.5,0.03,0.04,1.1,0.2,1.5,3,2");
    put("s1/s1_7", "a file, not a clone");
    // Clone 1: every file; an 11-value evaluation line with counts written with a decimal part.
    put("s1/s1_0/assets.txt", "2024-01-02,50000\n2024-01-03,50500\n2024-01-05,51000\n");
    put("s1/s1_0/eval.txt", "0.1,0.2,0.3,0.35,0.4,0.5,0.6,0.7,0.8,12.0,5");
    put("s1/s1_0/moneys.txt", "1000.5\n2000");
    put("s1/s1_0/stocks.txt",
        "300001,甲,2024-01-02,10,9.9,100,9.5\n,,,0,0,0,0\n300002,乙,2024-01-03,20,20,50.0,0\n1,2\n");
    put("s1/s1_0/oprs.txt",
        "2024-01-02,300001,甲,buy,10,100,1000,5\n2024-01-03,300002,乙,buy,20,50.0,1000,5.5\nshort,line\n");
    put("s1/s1_0/prompt.txt", "buy,300003\nsale,300001\nalone\n");
    // Clone 10: its assets stop at a value that is not a number.
    put("s1/s1_9/assets.txt", "2024-01-02,30000\n2024-01-03,abc\n2024-01-04,31000\n");
    // A folder that only contains the mark; its dates are not index days: the synthetic values.
    put("s1/xs1_3/assets.txt", "2024-01-06,1000\n2024-01-07,1100\n");
    put("s1/xs1_3/eval.txt", "0,0.21,0,0,0,0,0,0,0,0");
    // A clone without asset records counts nowhere.
    put("s1/s1_1/moneys.txt", "5000");
    put("s1/s1_1/stocks.txt", "300001,甲,2024-01-02,10,9.9,100,9.5");
    // s2: no assets of its own, one clone; a nine-value evaluation line. s3: nothing.
    put("s2/s2_0/assets.txt", "2024-01-04,2000\n");
    put("s2/s2_0/eval.txt", "1,2,3,4,5,6,7,8,9");
    tmp.make_dir("localdata/moni/s3/s3_0");

    testing::internal::CaptureStdout();
    const json list = data();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("发现11个值的eval文件: " + tmp.file("localdata/moni/s1/s1_0/eval.txt")), std::string::npos)
        << out;
    EXPECT_NE(out.find("发现异常值数量的eval文件: " + tmp.file("localdata/moni/s2/s2_0/eval.txt") + ", 值数量: 9"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("读取分身资产文件失败: "), std::string::npos);

    const auto series = by_id(list);
    ASSERT_EQ(series.size(), 2u);
    ASSERT_EQ(series.count("s1"), 1u);
    const json& s1 = series.at("s1");
    const auto clones = by_id(s1["aliases"]);
    ASSERT_EQ(clones.size(), 3u);

    // Clone 1.
    json c0 = json::object();
    c0["id"] = "s1_0";
    c0["name"] = "动量的分身1";
    c0["startDate"] = "2024-01-02";
    c0["endDate"] = "2024-01-05";
    c0["totalAsset"] = (3000.5 + 2100.0) / 10000;
    c0["availableBalance"] = 3000.5 / 10000;
    c0["positionValue"] = 2100.0 / 10000;
    c0["totalReturn"] = 0.1;
    c0["annualReturn"] = 0.3;
    c0["beta"] = 0.6;
    c0["alpha"] = 0.7;
    c0["maxDrawdown"] = 0.4;
    c0["buyCount"] = 12;
    c0["sellCount"] = 5;
    c0["initialAmount"] = 5.0;
    c0["buyThreshold"] = 3;
    c0["netValueData"] =
        json::array({point("2024-01-02", 1.0, 1.0), point("2024-01-03", 50500.0 / 50000, 303000.0 / 300000),
                     point("2024-01-05", 51000.0 / 50000, 306000.0 / 300000)});
    c0["positions"] = json::array({
        {{"code", "300001"},
         {"name", "甲"},
         {"buyDate", "2024-01-02"},
         {"buyPrice", 10.0},
         {"costPrice", 9.9},
         {"shares", 100},
         {"stopLossPrice", 9.5},
         {"currentPrice", 11.0}},
        {{"code", ""},
         {"name", ""},
         {"buyDate", ""},
         {"buyPrice", 0.0},
         {"costPrice", 0.0},
         {"shares", 0},
         {"stopLossPrice", 0.0},
         {"currentPrice", 0.0}},
        {{"code", "300002"},
         {"name", "乙"},
         {"buyDate", "2024-01-03"},
         {"buyPrice", 20.0},
         {"costPrice", 20.0},
         {"shares", 50},
         {"stopLossPrice", 0.0},
         {"currentPrice", 20.0}},
    });
    c0["trades"] = json::array({
        {{"date", "2024-01-02"},
         {"code", "300001"},
         {"name", "甲"},
         {"type", "buy"},
         {"price", 10.0},
         {"quantity", 100},
         {"amount", 1000.0},
         {"fee", 5.0}},
        {{"date", "2024-01-03"},
         {"code", "300002"},
         {"name", "乙"},
         {"type", "buy"},
         {"price", 20.0},
         {"quantity", 50},
         {"amount", 1000.0},
         {"fee", 5.5}},
    });
    c0["prompts"] = json::array({{{"type", "buy"}, {"code", "300003"}}, {{"type", "sale"}, {"code", "300001"}}});
    EXPECT_EQ(cf::dump_json(clones.at("s1_0")), cf::dump_json(c0));

    // Clone 10: one asset record, no other file.
    const json& c9 = clones.at("s1_9");
    EXPECT_EQ(c9["name"], "动量的分身10");
    EXPECT_EQ(c9["netValueData"], json::array({point("2024-01-02", 1.0, 1.0)}));
    EXPECT_EQ(c9["totalAsset"], 0.0);
    EXPECT_EQ(c9["initialAmount"], 3.0);
    EXPECT_EQ(c9["positions"], json::array());
    EXPECT_EQ(c9["buyCount"], 0);

    // "xs1_3": named by its number; no index values, so the index return spread over the records.
    const json& c3 = clones.at("xs1_3");
    EXPECT_EQ(c3["name"], "动量的分身4");
    const double r = std::pow(1 + 0.21, 1.0 / 2) - 1;
    EXPECT_EQ(c3["netValueData"], json::array({point("2024-01-06", 1.0, std::pow(1 + r, 1.0)),
                                               point("2024-01-07", 1.1, std::pow(1 + r, 2.0))}));
    EXPECT_NEAR(c3["netValueData"][1]["marketValue"].get<double>(), 1.21, 1e-12);

    // The series: its own records and evaluation, the clones' sums.
    EXPECT_EQ(s1["name"], "动量");
    EXPECT_EQ(s1["startDate"], "2024-01-02");
    EXPECT_EQ(s1["endDate"], "2024-01-06");
    EXPECT_EQ(s1["initialAmount"], 10.0);
    EXPECT_EQ(s1["totalReturn"], 0.01);
    EXPECT_EQ(s1["maxDrawdown"], 0.03);
    EXPECT_EQ(s1["beta"], 1.1);
    EXPECT_EQ(s1["buyCount"], 3);
    EXPECT_EQ(s1["sellCount"], 2);
    EXPECT_DOUBLE_EQ(s1["totalAsset"].get<double>(), (3000.5 + 2100.0) / 10000);
    EXPECT_DOUBLE_EQ(s1["availableBalance"].get<double>(), 3000.5 / 10000);
    const double rs = std::pow(1 + 0.02, 1.0 / 3) - 1;
    EXPECT_EQ(s1["netValueData"],
              json::array({point("2024-01-02", 1.0, 1.0), point("2024-01-03", 101000.5 / 100000, 303000.0 / 300000),
                           point("2024-01-06", 0.99, std::pow(1 + rs, 3.0))}));

    // s2: listed through its clone alone.
    const json& s2 = series.at("s2");
    EXPECT_EQ(s2["name"], "策略s2");
    EXPECT_EQ(s2["startDate"], "");
    EXPECT_EQ(s2["endDate"], "");
    EXPECT_EQ(s2["initialAmount"], 0.0);
    EXPECT_EQ(s2["buyThreshold"], 0.0);
    EXPECT_EQ(s2["netValueData"], json::array());
    ASSERT_EQ(s2["aliases"].size(), 1u);
    EXPECT_EQ(s2["aliases"][0]["totalReturn"], 0.0);
    EXPECT_EQ(s2["totalAsset"], 0.0);

    // Two calls on unchanged files give the same reply, and nothing was written.
    const auto before = snapshot(tmp.path());
    EXPECT_EQ(data(), list);
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST_F(SimulationPage, ReadingStopsPerFileButSomeFaultsFailTheCall) {
    // An unreadable configuration keeps the defaults; an undecodable eval line keeps its defaults.
    tmp.write_bytes("celue/cfgs/s1.json", "{bad");
    put("s1/assets.txt", "2024-01-02,100\n");
    tmp.write_bytes("localdata/moni/s1/eval.txt", "0.1,\xff,0,0,0,0,0,0,1,1");
    put("s1/s1_0/assets.txt", "2024-01-02,100\n");
    put("s1/s1_0/eval.txt", "0.1,x,0,0,0,0,0,0,1,1");
    tmp.write_bytes("localdata/moni/s1/s1_0/stocks.txt", "300001,a,2024-01-02,1,1,1,0\n300002,\xff\xff,d,1,1,1,0\n");
    testing::internal::CaptureStdout();
    json list = data();
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char* m :
         {"读取策略配置文件失败: ", "读取策略评估文件失败: ", "读取分身评估文件失败: ", "读取分身持仓文件失败: "})
        EXPECT_NE(out.find(m), std::string::npos) << m;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "策略s1");
    EXPECT_EQ(list[0]["totalReturn"], 0.0);
    EXPECT_EQ(list[0]["aliases"][0]["totalReturn"], 0.0);
    EXPECT_EQ(list[0]["aliases"][0]["positions"].size(), 1u);

    // Whole-call failures: the message is the error's text without the printed prefix.
    struct Case {
        const char* rel;
        const char* text;
    };
    const Case cases[] = {{"s1/s1_a/assets.txt", "2024-01-02,1\n"},  // a clone folder without a number
                          {"s1/s1_0/assets.txt", "2024-01-02,0\n"},  // a first asset of 0
                          {"s1/assets.txt", "2024-01-02,0\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        fs::remove_all(tmp.file("localdata/moni"));
        put("s1/s1_0/assets.txt", "2024-01-02,100\n");
        put("s1/assets.txt", "2024-01-02,100\n");
        put(c.rel, c.text);
        testing::internal::CaptureStdout();
        const json r = call("get_simulation_data");
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r["success"], false);
        const std::string message = r["message"];
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.rfind("获取模拟成交数据失败", 0), std::string::npos);
        EXPECT_NE(printed.find("获取模拟成交数据失败: " + message), std::string::npos) << printed;
    }
}

// The window's path writes the reply's text straight from the records: it must be the text of
// the tree that `call` answers, byte for byte, with the same printed lines, and throw where
// writing the tree's text throws.
TEST_F(SimulationPage, TextPathWritesTheTreesTextByteForByte) {
    // What a call gives: its text or its error, and what it printed.
    struct Outcome {
        std::string text;
        std::string printed;
        bool operator==(const Outcome&) const = default;
    };
    auto outcome = [](const auto& reply) {
        testing::internal::CaptureStdout();
        Outcome o;
        try {
            o.text = reply();
        } catch (const std::invalid_argument& e) {
            o.text = std::string("error: ") + e.what();
        }
        o.printed = testing::internal::GetCapturedStdout();
        return o;
    };
    const auto through_tree = [&] { return cf::dump_json(call("get_simulation_data")); };
    const auto through_text = [&] { return api->call_text("get_simulation_data", "[]"); };

    // Number forms of the writer (integers, exponents, small fractions, signed zero, the values
    // JSON cannot hold), texts with escapes and non-ASCII characters, lines the page passes over.
    const std::vector<std::string> numbers = {"1",       "1.0", "-0.0", "1e16", "1e-5", "0.0001",    "3.14159",
                                              "2.5e300", "nan", "inf",  "-inf", " 7 ",  "123456789", "0.1"};
    const std::vector<std::string> texts = {"甲", "a\"b", "c\\d", "x\ty", "", "名\x01称", "/é/", "\x7f"};
    std::mt19937 gen(20240105);
    auto pick = [&](const std::vector<std::string>& from) { return from[gen() % from.size()]; };
    auto assets = [&](int n) {
        std::string out;
        const char* days[] = {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"};
        for (int k = 0; k < n; ++k) out += std::string(days[k % 5]) + "," + (k == 0 ? "1000.5" : pick(numbers)) + "\n";
        return out;
    };
    auto lines = [&](int n, int fields, bool first_is_code) {
        std::string out;
        for (int k = 0; k < n; ++k) {
            for (int f = 0; f < fields; ++f) {
                if (f > 0) out += ',';
                if (f == 0 && first_is_code)
                    out += gen() % 2 ? "300001" : "300002";
                else
                    out += gen() % 2 ? pick(texts) : pick(numbers);
            }
            out += gen() % 3 == 0 ? "\r\n" : "\n";
        }
        return out;
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(tmp.file("localdata/moni"));
        fs::remove_all(tmp.file("celue/cfgs"));
        tmp.make_dir("localdata/moni");
        tmp.write_bytes("celue/cfgs/s0.json", R"({"strategyName": 5, "buyThreshold": {"a": [1, 2.5, "\u00e9\n"]}})");
        tmp.write_bytes("celue/cfgs/s1.json", R"({"strategyName": "动\"量\\", "buyThreshold": 1e16})");
        for (int s = 0; s < 3; ++s) {
            const std::string id = "s" + std::to_string(s);
            if (s != 2) put(id + "/assets.txt", assets(1 + static_cast<int>(gen() % 5)));
            put(id + "/eval.txt", "0.01,0.02,0.5,0.03,0.04,1.1,0.2,1.5,3,2");
            for (int c = 0; c < 4; ++c) {
                const std::string dir = id + "/" + id + "_" + std::to_string(c) + "/";
                put(dir + "assets.txt", assets(static_cast<int>(gen() % 5)));
                if (gen() % 2) put(dir + "eval.txt", "0.1,0.2,0.3,0.35,0.4,0.5,0.6,0.7,0.8,12.0,5");
                put(dir + "moneys.txt", pick(numbers) + "\n" + pick(numbers));
                // Counts must read as whole numbers: "nan" and "inf" among them end the reading.
                put(dir + "stocks.txt", lines(static_cast<int>(gen() % 4), 6 + static_cast<int>(gen() % 3), true));
                put(dir + "oprs.txt", lines(static_cast<int>(gen() % 4), 7 + static_cast<int>(gen() % 3), false));
                put(dir + "prompt.txt", lines(static_cast<int>(gen() % 4), 1 + static_cast<int>(gen() % 3), false));
            }
        }
        if (round == 1) put("s1/s1_2/assets.txt", "2024-01-02,0\n");      // a failed call
        if (round == 2) put("s0/\xffs0_1/assets.txt", "2024-01-02,5\n");  // an id that is not UTF-8
        if (round == 3) {
            // The same, but a failure later on answers first.
            put("s1/\xffs1_1/assets.txt", "2024-01-02,5\n");
            put("s2/s2_3/assets.txt", "2024-01-02,0\n");
        }
        const Outcome tree = outcome(through_tree);
        const Outcome text = outcome(through_text);
        EXPECT_EQ(text.text, tree.text);
        EXPECT_EQ(text.printed, tree.printed);
        const char* const expected[] = {R"({"success": true, "data": [{"id": )", R"({"success": false, "message": )",
                                        "error: JSON text is not valid UTF-8", R"({"success": false, "message": )"};
        EXPECT_EQ(tree.text.rfind(expected[round], 0), 0u) << tree.text.substr(0, 200);
    }

    // The dispatcher's argument rule holds on the text path too.
    std::string tree_error, text_error;
    try {
        call("get_simulation_data", json::array({1}));
    } catch (const std::invalid_argument& e) {
        tree_error = e.what();
    }
    try {
        api->call_text("get_simulation_data", "[1]");
    } catch (const std::invalid_argument& e) {
        text_error = e.what();
    }
    EXPECT_EQ(text_error, tree_error);
    EXPECT_EQ(text_error, "get_simulation_data() takes 0 arguments, 1 given");
}

}  // namespace
}  // namespace apptest
