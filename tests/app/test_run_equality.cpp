// The back-test and the simulation spread over every core against the plain form (one worker,
// clones one after another, the average rebuilt from the first clone, a fresh reading of the
// prediction file for every screening, each strategy screened for itself): for the same draws of
// the generator, every reply, push, printed line and file is the same.
//
// The store has many candidates a day (more than a clone reads of an order), repeated codes in
// some indicator tables, strategies that share their formulas and one whose clones hold more
// stocks than the packed comparison takes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/runs/runs.h"
#include "app_fixture.h"
#include "common/commfunc.h"
#include "common/jsonio.h"
#include "common/random.h"
#include "support/store.h"
#include "support/tempdir.h"
#include "tools/store_synth.h"

namespace apptest {
namespace {

json formula(const char* source, const char* op, double target) {
    return json{{"sourceIndicator", source}, {"sourceDays", 0},       {"operation", op},
                {"targetType", "value"},     {"targetValue", target}, {"targetDays", 0}};
}

json config(const std::string& id, const std::vector<std::string>& dates, json indicators, int slots, int clones,
            double commission) {
    return json{{"id", id},
                {"strategyName", "策略" + id},
                {"startDate", dates[3]},
                {"endDate", dates[dates.size() - 4]},
                {"randomRuns", clones},
                {"buyThreshold", 1},
                {"maxHoldStocks", slots},
                {"maxBuyStocks", 4},
                {"initialFund", 200000},
                {"commission", commission},
                {"stampTax", 0.001},
                {"transferFee", 0.00002},
                {"stopLoss", 0.04},
                {"basePred", false},
                {"indicators", std::move(indicators)}};
}

// Everything a run shows: replies, pushes, printed lines, in order, and the files it leaves.
struct Outcome {
    std::vector<std::string> replies;
    std::vector<std::string> pushes;
    std::string printed;
    std::map<std::string, std::string> files;
    std::string page_text;  // the simulation page as the window asks for it (call_text)
};

class RunEquality : public ::testing::TestWithParam<std::uint64_t> {
protected:
    // Generates the store of seed `seed` into `tmp`, with some indicator tables repeating a row.
    static std::vector<std::string> make_store(const testsupport::TempDir& tmp, std::uint64_t seed) {
        storegen::SynthOptions opt;
        opt.seed = seed;
        opt.stocks30 = 150;
        opt.others = 12;
        opt.days = 36;
        opt.start = "2023-05-04";
        const storegen::SynthSummary sum = storegen::generate_store(tmp.path(), opt);
        for (std::size_t d = 0; d < sum.dates.size(); d += 3) {
            const std::string rel = "stockhis/chars/" + sum.dates[d] + ".csv";
            std::string text = tmp.read_bytes(rel);
            const std::size_t first = text.find('\n') + 1;
            const std::size_t second = text.find('\n', first) + 1;
            text += text.substr(first, second - first);
            tmp.write_bytes(rel, text);
        }
        return sum.dates;
    }

    // `failing`: one more published strategy, without maxBuyStocks, fails the simulation on its
    // first day with candidates.
    static Outcome run(bool plain, std::uint64_t seed, bool failing = false) {
        testsupport::TempDir tmp;
        const std::vector<std::string> dates = make_store(tmp, seed);
        static const json users = sample_document();  // one set of password hashes for both runs
        tmp.write_bytes("cfgs/config.json", cf::dump_json(users, 2));
        testsupport::ScopedChdir cd(tmp.path());
        app::Api api(tmp.path(), plain ? app::RunForm::plain : app::RunForm::spread);
        Outcome out;
        std::mutex mu;
        api.page().set_page_push([&](const std::string& s) {
            std::lock_guard lock(mu);
            out.pushes.push_back(s);
            return true;
        });
        auto call = [&](const std::string& method, json args = json::array()) {
            try {
                out.replies.push_back(cf::dump_json(api.call(method, args)));
            } catch (const std::exception& e) {
                out.replies.push_back(std::string("error: ") + e.what());
            }
        };
        testing::internal::CaptureStdout();
        call("login", {"admin", "admin-pw"});

        // A back-test over many candidates a day, its details and its saving.
        const json every = json::array({formula("score", "greater", -1.0)});
        const json some = json::array({formula("score", "greater", 0.3), formula("pe", "less", 80.0)});
        tmp.write_bytes("celue/cfgs/a.json", cf::dump_json(config("a", dates, every, 6, 23, 0.0003), 2));
        cf::shared_random().reseed(seed);
        call("run_backtest", {"a.json"});
        for (int k : {0, 9, 22}) call("get_backtest_details", {k});
        call("save_backtest_strategy", {{{"strategyName", "全部"}}});

        // Three published strategies: two with the same formulas, one without formulas (so its
        // candidates keep the tables' repeated rows) whose clones hold up to 20 stocks.
        tmp.write_bytes("celue/cfgs/b.json", cf::dump_json(config("b", dates, every, 5, 4, 0.0002), 2));
        tmp.write_bytes("celue/cfgs/c.json", cf::dump_json(config("c", dates, json::array(), 20, 6, 0.0003), 2));
        tmp.write_bytes("celue/cfgs/d.json", cf::dump_json(config("d", dates, some, 3, 5, 0.0003), 2));
        json published = json::array();
        for (const auto& [id, clones] : {std::pair{"a", 7}, {"b", 4}, {"c", 6}, {"d", 5}})
            published.push_back(json{{"id", id},
                                     {"strategyName", std::string("策略") + id},
                                     {"publishTime", "2023-01-01 00:00:00"},
                                     {"enabled", true},
                                     {"initialAmount", 20},
                                     {"cloneCount", clones}});
        if (failing) {
            json broken = config("e", dates, some, 4, 3, 0.0003);
            broken.erase("maxBuyStocks");
            tmp.write_bytes("celue/cfgs/e.json", cf::dump_json(broken, 2));
            published.push_back(json{{"id", "e"},
                                     {"strategyName", "策略e"},
                                     {"publishTime", "2023-01-01 00:00:00"},
                                     {"enabled", true},
                                     {"initialAmount", 20},
                                     {"cloneCount", 3}});
        }
        tmp.write_bytes("localdata/publish.json", cf::dump_json(published, 2));

        // Two sittings: up to the 20th day of the index, then to its end.
        const std::string index = tmp.read_bytes("stockhis/zhishu/sh.000001.csv");
        std::size_t cut = 0;
        for (int line = 0; line <= 20; ++line) cut = index.find('\n', cut) + 1;
        tmp.write_bytes("stockhis/zhishu/sh.000001.csv", index.substr(0, cut));
        cf::shared_random().reseed(seed + 1);
        call("run_moni");
        tmp.write_bytes("stockhis/zhishu/sh.000001.csv", index);
        call("run_moni");
        call("get_simulation_data");
        out.page_text = api.call_text("get_simulation_data", "[]");

        out.printed = testing::internal::GetCapturedStdout();
        out.files = snapshot(tmp.path());
        out.files.erase("localdata/oprators.csv");  // its rows carry the time
        return out;
    }
};

TEST_P(RunEquality, SpreadOverCoresGivesWhatThePlainFormGives) {
    const Outcome plain = run(true, GetParam());
    const Outcome fast = run(false, GetParam());
    EXPECT_EQ(fast.replies, plain.replies);
    EXPECT_EQ(fast.pushes, plain.pushes);
    EXPECT_EQ(fast.printed, plain.printed);
    ASSERT_EQ(fast.files.size(), plain.files.size());
    for (const auto& [name, bytes] : plain.files) {
        auto it = fast.files.find(name);
        ASSERT_NE(it, fast.files.end()) << name;
        EXPECT_EQ(it->second, bytes) << name;
    }
    // The run did trade: the back-test and the simulation bought.
    ASSERT_EQ(plain.replies.size(), 9u);
    EXPECT_NE(plain.replies[1].find("回测完成"), std::string::npos) << plain.replies[1];
    EXPECT_NE(plain.replies[6].find("模拟交易完成"), std::string::npos) << plain.replies[6];
    EXPECT_NE(plain.files.at("localdata/moni/c/c_0/oprs.txt").find("buy"), std::string::npos);
    // The page's text, written without the tree, is the tree's text.
    EXPECT_EQ(plain.page_text, plain.replies.back());
    EXPECT_EQ(fast.page_text, fast.replies.back());
}

TEST_P(RunEquality, AnEngineErrorEndsBothFormsAtTheSamePlace) {
    const Outcome plain = run(true, GetParam(), true);
    const Outcome fast = run(false, GetParam(), true);
    EXPECT_EQ(fast.replies, plain.replies);
    EXPECT_EQ(fast.pushes, plain.pushes);
    EXPECT_EQ(fast.printed, plain.printed);
    EXPECT_EQ(fast.files, plain.files);
    ASSERT_EQ(plain.replies.size(), 9u);
    EXPECT_NE(plain.replies[6].find("error: "), std::string::npos) << plain.replies[6];
    EXPECT_NE(plain.replies[6].find("maxBuyStocks"), std::string::npos) << plain.replies[6];
}

INSTANTIATE_TEST_SUITE_P(Seeds, RunEquality, ::testing::Values(3u, 17u, 2024u));

}  // namespace
}  // namespace apptest
