// Building runs and clones from a configuration, money, the enabled flag, fee coefficients,
// folders and the last simulated date.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "engine_fixture.h"

namespace {

using enginetest::bar;
using enginetest::Market;
using testsupport::Security;

// The market holds one security, sh.000001, with a single bar on 2024-01-02.
struct SeriesTest : ::testing::Test {
    Market market{{Security{"sh.000001", {bar("2024-01-02", 300000, 299000, 300000)}, {}}}};
};

TEST_F(SeriesTest, CloneCountFromRandomRuns) {
    struct Case {
        cf::json runs;
        std::int64_t clones;
    };
    // An absent randomRuns or 0 gives 100 clones; 3 gives 3; -2 gives none; true gives 1.
    for (const Case& k : {Case{nullptr, 100}, Case{0, 100}, Case{3, 3}, Case{-2, 0}, Case{true, 1}}) {
        cf::json cfg = enginetest::example_config();
        if (k.runs.is_null())
            cfg.erase("randomRuns");
        else
            cfg["randomRuns"] = k.runs;
        auto se = market.run(cfg);
        // epochs is randomRuns itself when it is a non-zero integer, otherwise the clone count. So
        // -2 gives epochs -2 but no clones, and true, not an integer, gives 1.
        EXPECT_EQ(se->epochs, k.runs.is_number_integer() && k.runs != 0 ? k.runs.get<std::int64_t>() : k.clones)
            << cfg.dump();
        // The clone count never goes below zero.
        ASSERT_EQ(static_cast<std::int64_t>(se->cls.size()), std::max<std::int64_t>(k.clones, 0));
        if (!se->cls.empty()) {
            // Clone ids and folders are numbered from 0 under the run's name.
            EXPECT_EQ(se->cls.front().id, "t1_0");
            EXPECT_EQ(se->cls.back().id, "t1_" + std::to_string(k.clones - 1));
            EXPECT_EQ(se->cls.back().dir, "./celue/t1/t1_" + std::to_string(k.clones - 1));
        }
    }
    // Integer text and fractional numbers are rejected.
    for (const cf::json& bad : {cf::json("3"), cf::json(2.5)}) {
        cf::json cfg = enginetest::example_config();
        cfg["randomRuns"] = bad;
        EXPECT_THROW(market.run(cfg), std::invalid_argument) << bad.dump();
    }
}

TEST_F(SeriesTest, IdFromConfigurationOrClock) {
    struct Case {
        cf::json id;
        std::string expected;  // "" for a generated id
    };
    for (const Case& k :
         {Case{"abc", "abc"}, Case{12, "12"}, Case{12.5, "12.5"}, Case{"", ""}, Case{0, ""}, Case{nullptr, ""}}) {
        cf::json cfg = enginetest::example_config();
        cfg["id"] = k.id;
        // Taken before the run, so a generated id in seconds is at least this value.
        const auto before = std::chrono::system_clock::now();
        auto se = market.run(cfg);
        if (!k.expected.empty()) {
            EXPECT_EQ(se->id, k.expected);
            // A given id is left unchanged in the configuration.
            EXPECT_EQ((*market.cfg)["id"], k.id);
            continue;
        }
        const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
        const std::int64_t got = std::stoll(se->id);
        EXPECT_GE(got, secs);
        // Allows up to two seconds between the clock reading and the run.
        EXPECT_LE(got, secs + 2);
        EXPECT_EQ(se->id.find_first_not_of("0123456789"), std::string::npos);
        // The generated id is written back into the shared configuration.
        EXPECT_EQ((*market.cfg)["id"], se->id);
        // A second run from the same configuration object keeps the written id.
        engine::series again(market.cfg, market.alls, market.cqs, market.dp, "./celue", false);
        EXPECT_EQ(again.id, se->id);
    }
}

TEST_F(SeriesTest, BuyFactorFromThreshold) {
    struct Case {
        cf::json threshold;
        double factor;
    };
    for (const Case& k :
         {Case{2, 0.98}, Case{3.9, 0.97}, Case{"5", 0.95}, Case{" +5 ", 0.95}, Case{-2, 1.02}, Case{-2.7, 1.02}}) {
        cf::json cfg = enginetest::example_config();
        cfg["buyThreshold"] = k.threshold;
        EXPECT_EQ(market.run(cfg)->cls[0].buy_factor, k.factor) << k.threshold.dump();
    }
    // Fractional text, null, words and arrays are rejected, even though a fractional number is
    // accepted.
    for (const cf::json& bad : {cf::json("2.5"), cf::json(nullptr), cf::json("x"), cf::json::array()}) {
        cf::json cfg = enginetest::example_config();
        cfg["buyThreshold"] = bad;
        EXPECT_THROW(market.run(cfg), std::invalid_argument) << bad.dump();
    }
    cf::json cfg = enginetest::example_config();
    // The threshold is required.
    cfg.erase("buyThreshold");
    EXPECT_THROW(market.run(cfg), std::invalid_argument);
}

TEST_F(SeriesTest, RequiredAndDefaultKeys) {
    for (const char* key : {"maxHoldStocks", "initialFund"}) {
        cf::json cfg = enginetest::example_config();
        cfg.erase(key);
        EXPECT_THROW(market.run(cfg), std::invalid_argument) << key;
    }
    cf::json cfg = enginetest::example_config();
    // A fractional slot count is rejected.
    cfg["maxHoldStocks"] = 2.5;
    EXPECT_THROW(market.run(cfg), std::invalid_argument);

    cfg = enginetest::example_config();
    cfg["maxHoldStocks"] = 3;
    // Without startDate, the series starts on 2022-01-04, and the clone keeps no start date of its
    // own.
    cfg.erase("startDate");
    auto se = market.run(cfg);
    const engine::celue& c = se->cls[0];
    // By default the whole amount is used and there is no blacklist.
    EXPECT_EQ(c.percent, std::optional<double>(1.0));
    EXPECT_TRUE(c.blacklist.empty());
    EXPECT_EQ(c.startdate, std::nullopt);
    EXPECT_EQ(se->startdate, "2022-01-04");
    EXPECT_EQ(c.poolsize, 3);
    // One pool entry per slot, each 10000.
    EXPECT_EQ(c.moneypool, std::vector<double>(3, 10000.0));
    ASSERT_EQ(c.stockpool.size(), 3u);
    for (const auto& s : c.stockpool) {
        EXPECT_EQ(s.code, "");
        // Empty slots: no code, and every number of integer kind.
        EXPECT_TRUE(s.shares.is_int() && s.zsprice.is_int() && s.buyprice.is_int() && s.realprice.is_int());
    }
    EXPECT_TRUE(c.buycount.is_int());
}

TEST_F(SeriesTest, FeeCoefficients) {
    auto se = market.run(enginetest::example_config());
    const engine::celue& c = se->cls[0];
    // These codes pay the transfer fee: buy 1 + 0.0003 + 0.00002; sell 1 − 0.0003 − 0.00002 −
    // 0.001.
    for (const char* code : {"600000", "sh.000001"}) {
        const auto [b, s] = c.get_xs(code);
        // Exact double comparison, so the expected sums follow the same order of operations.
        EXPECT_EQ(b, (1 + 0.0003) + 0.00002) << code;
        EXPECT_EQ(s, ((1 - 0.0003) - 0.00002) - 0.001) << code;
    }
    // These codes pay no transfer fee: only the 0.0003 rate and the sell-side 0.001.
    for (const char* code : {"688001", "000001", "300001"}) {
        const auto [b, s] = c.get_xs(code);
        EXPECT_EQ(b, 1 + 0.0003) << code;
        EXPECT_EQ(s, (1 - 0.0003) - 0.001) << code;
    }
    cf::json cfg = enginetest::example_config();
    cfg.erase("commission");
    cfg.erase("transferFee");
    auto bare = market.run(cfg);  // missing rates fail only when used
    // Without the 0.0003 rate, even a code without transfer fee fails.
    EXPECT_THROW(bare->cls[0].get_xs("300001"), std::runtime_error);
    cfg = enginetest::example_config();
    cfg.erase("transferFee");
    auto no_transfer = market.run(cfg);
    EXPECT_NO_THROW(no_transfer->cls[0].get_xs("300001"));
    // Without transferFee, only codes that pay it fail.
    EXPECT_THROW(no_transfer->cls[0].get_xs("600000"), std::runtime_error);
}

TEST_F(SeriesTest, DividingMoney) {
    struct Case {
        double money;
        int clones, slots;
        double run_unit, clone_unit;
    };
    for (const Case& k : {Case{1000000, 100, 5, 10000.0, 2000.0}, Case{500000, 100, 10, 5000.0, 500.0},
                          Case{1000000, 3, 7, 333333.33, 47619.05}}) {
        cf::json cfg = enginetest::example_config();
        cfg["randomRuns"] = k.clones;
        cfg["maxHoldStocks"] = k.slots;
        auto se = market.run(cfg);
        se->set_initmoney(k.money);
        EXPECT_EQ(se->unitmoney, std::optional<double>(k.run_unit));
        for (const auto& c : se->cls) {
            EXPECT_EQ(c.unitmoney, k.clone_unit);
            // The per-slot pool is unchanged by set_initmoney.
            EXPECT_EQ(c.moneypool, std::vector<double>(static_cast<std::size_t>(k.slots), 10000.0));
        }
    }
    cf::json cfg = enginetest::example_config();
    cfg["maxHoldStocks"] = 0;
    // Zero slots make the division fail with domain_error.
    EXPECT_THROW(market.run(cfg)->set_initmoney(1000), std::domain_error);
}

TEST_F(SeriesTest, EnabledFlagReachesEveryClone) {
    cf::json cfg = enginetest::example_config();
    cfg["randomRuns"] = 3;
    auto se = market.run(cfg);
    // Setting the run's flag also sets every clone's.
    se->set_enabled(false);
    EXPECT_FALSE(se->enabled);
    for (const auto& c : se->cls) EXPECT_FALSE(c.enabled);
}

TEST_F(SeriesTest, Folders) {
    namespace fs = std::filesystem;
    cf::json cfg = enginetest::example_config();
    cfg["randomRuns"] = 2;
    // A back-test run makes nothing; create_basedir makes the run's folder with its parents.
    auto bt = market.run(cfg, "./celue", false);
    EXPECT_FALSE(fs::exists("./celue"));
    // The evaluation file path is set even before the folder exists.
    EXPECT_EQ(bt->evalfile, "./celue/t1/eval.txt");
    bt->create_basedir();
    EXPECT_TRUE(fs::is_directory("./celue/t1"));
    // create_basedir makes no clone folders.
    EXPECT_FALSE(fs::exists("./celue/t1/t1_0"));

    // A simulation run needs its base and makes the run's and clones' folders.
    EXPECT_THROW(market.run(cfg, "./localdata/moni", true), std::runtime_error);
    // An existing clone folder with a file in it, to show it is kept.
    fs::create_directories("./localdata/moni/t1/t1_1");
    std::ofstream("./localdata/moni/t1/t1_1/keep.txt") << "x";
    auto sim = market.run(cfg, "./localdata/moni", true);
    EXPECT_TRUE(fs::is_directory("./localdata/moni/t1/t1_0"));
    EXPECT_TRUE(fs::exists("./localdata/moni/t1/t1_1/keep.txt"));
    // Each clone's stock file lies in its own folder.
    EXPECT_EQ(sim->cls[1].stockfile, "./localdata/moni/t1/t1_1/stocks.txt");

    // Without a base, the first clone has no folder to go in.
    EXPECT_THROW(market.run(cfg, std::nullopt), std::runtime_error);
}

TEST_F(SeriesTest, LastDate) {
    struct Case {
        cf::json start;
        std::string run_last;
    };
    // The last date is the calendar day before the start: 2022-03-01 gives 2022-02-28. An empty
    // start behaves like the default 2022-01-04.
    for (const Case& k : {Case{"", "2022-01-03"}, Case{"2022-03-01", "2022-02-28"}}) {
        cf::json cfg = enginetest::example_config();
        cfg["startDate"] = k.start;
        auto se = market.run(cfg);
        se->get_lastdate();
        EXPECT_EQ(se->lastdate, k.run_last);
        se->cls[0].get_lastdate();
        EXPECT_EQ(se->cls[0].lastdate, k.run_last);
        // Asset dates listed out of order.
        se->assets = {{"2024-01-03", engine::Num::real(1)},
                      {"2024-01-05", engine::Num::real(1)},
                      {"2024-01-04", engine::Num::real(1)}};
        se->get_lastdate();
        // The latest asset date wins, whatever the order the assets were listed in.
        EXPECT_EQ(se->lastdate, "2024-01-05");
    }
}

}  // namespace
