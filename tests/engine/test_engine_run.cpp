// Runs driven as the back-test and the simulation drive them, over a generated store, in a
// scenario where the shuffle cannot matter (at most one candidate a day).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/commfunc.h"
#include "common/jsonio.h"
#include "random_market.h"

namespace {

namespace fs = std::filesystem;
using engine::Num;

using Screens = std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>;

// One candidate on most days, none on every fifth; a few sale codes.
Screens single_candidate_screens(const enginetest::RandomMarket& m) {
    // Seed 9 fixes the draw: one buy code and eight sale codes for each date.
    Screens s = m.screens(9, 1, 8);
    // The loop starts at index 0, so the first simulated date has no buy candidate.
    for (std::size_t d = 0; d < s.size(); d += 5) s[d].first.clear();
    return s;
}

cf::json config(const std::string& start) {
    // randomRuns 3 gives three clones, which these tests expect to trade the same way.
    return {{"id", "sim"},          {"randomRuns", 3},        {"commission", 0.00025},
            {"stampTax", 0.001},    {"transferFee", 0.00002}, {"buyThreshold", 1},
            {"stopLoss", 0.04},     {"maxHoldStocks", 3},     {"maxBuyStocks", 2},
            {"initialFund", 30000}, {"startDate", start}};
}

TEST(EngineRun, BackTestSequence) {
    enginetest::RandomMarket m(21, 30, 120);
    Screens screens = single_candidate_screens(m);
    auto cfg = std::make_shared<cf::json>(config(m.dates.front()));
    // With the id removed, building the series writes an id back into the shared config, and the
    // next check compares it with se.id.
    cfg->erase("id");
    engine::series se(cfg, m.alls, m.cqs, m.dp, "./celue", false);
    EXPECT_EQ((*cfg)["id"], se.id);
    // With clmakedir false, building the series makes no base folder.
    EXPECT_FALSE(fs::exists("./celue"));
    for (std::size_t k = 0; k < se.cls.size(); ++k) {
        engine::celue& c = se.cls[k];
        for (std::size_t d = 0; d < m.dates.size(); ++d) {
            // do_ for a date carries out the prompts set after the previous date, so each day's
            // screening is acted on the next day.
            c.do_(m.dates[d]);
            c.set_prompts(c.exec_policy(screens[d].first, screens[d].second, m.dates[d], 100));
        }
        c.cal_evals();
        // After each clone, cal_asset receives k+1, the number of clones finished so far.
        se.cal_asset(static_cast<std::int64_t>(k) + 1);
        se.cal_evals();
    }
    const engine::celue& c0 = se.cls[0];
    ASSERT_GT(c0.buycount.i(), 5);
    for (const engine::celue& c : se.cls) {
        ASSERT_EQ(c.dateopr.size(), c0.dateopr.size());
        for (std::size_t i = 0; i < c.assets.size(); ++i) ASSERT_EQ(c.assets[i].asset.d(), c0.assets[i].asset.d());
        EXPECT_EQ(c.total_rate->d(), c0.total_rate->d());
    }
    ASSERT_EQ(se.assets.size(), c0.assets.size());
    // There are three identical clones, so the run's asset on each day is three times a clone's.
    for (std::size_t i = 0; i < se.assets.size(); ++i) ASSERT_EQ(se.assets[i].asset.d(), 3 * c0.assets[i].asset.d());
    EXPECT_EQ(se.buycount->i(), c0.buycount.i());
    EXPECT_EQ(se.total_rate->d(), c0.total_rate->d());
    EXPECT_EQ(se.alpha->value(), c0.alpha->value());

    // The base folder is made only here, and save_evals writes just eval.txt into it, so the
    // folder ends up holding one entry.
    se.create_basedir();
    se.save_evals();
    const std::string line = cf::file_get_contents("./celue/" + se.id + "/eval.txt");
    const auto parts = cf::split(line, ',');
    // The line holds ten comma-separated values, with the buy count at index 8.
    ASSERT_EQ(parts.size(), 10u);
    EXPECT_EQ(parts[8], std::to_string(c0.buycount.i()));
    EXPECT_EQ(std::distance(fs::directory_iterator("./celue/" + se.id), fs::directory_iterator{}), 1);
}

// One simulation sitting over the trading days after the runs' last simulated day, up to `last`.
void sitting(const enginetest::RandomMarket& m, Screens& screens, const std::string& base, const std::string& last) {
    // The series and every clone load their saved state, and the metrics are recomputed, before
    // any new day. This lets a later sitting resume from the files an earlier one saved.
    auto cfg = std::make_shared<cf::json>(config(m.dates.front()));
    engine::series se(cfg, m.alls, m.cqs, m.dp, base);
    se.set_enabled(true);
    se.set_initmoney(300000);
    se.load_status();
    se.get_lastdate();
    for (engine::celue& c : se.cls) {
        c.load_status();
        c.get_lastdate();
    }
    se.cal_asset();
    se.cal_evals();
    bool stepped = false;
    for (std::size_t d = 0; d < m.dates.size(); ++d) {
        const std::string& date = m.dates[d];
        // Dates up to the loaded last date were simulated by an earlier sitting, and dates after
        // last are left to the next one.
        if (date <= *se.lastdate || date > last) continue;
        stepped = true;
        for (engine::celue& c : se.cls) {
            c.do_(date);
            c.set_prompts(c.exec_policy(screens[d].first, screens[d].second, date, 100));
        }
        for (engine::celue& c : se.cls) c.cal_evals();
        se.cal_asset();
        se.cal_evals();
    }
    // end() runs only when at least one date was simulated in this sitting.
    if (stepped) se.end();
}

// The state of a run as the next sitting loads it.
engine::series loaded(const enginetest::RandomMarket& m, const std::string& base) {
    // Unlike sitting(), this does not call get_lastdate; callers that need lastdate call it
    // themselves.
    engine::series se(std::make_shared<cf::json>(config(m.dates.front())), m.alls, m.cqs, m.dp, base);
    se.set_initmoney(300000);
    se.load_status();
    for (engine::celue& c : se.cls) c.load_status();
    return se;
}

// Comparing through d() ignores whether a Num is held as an integer or a double. A count loaded
// from a file is a double where a freshly computed one is an integer.
void expect_same(const Num& a, const Num& b, const std::string& what) { EXPECT_EQ(a.d(), b.d()) << what; }

TEST(EngineRun, SimulationInTwoSittingsEqualsOne) {
    enginetest::RandomMarket m(31, 30, 100);
    Screens screens = single_candidate_screens(m);
    fs::create_directories("./localdata/one");
    fs::create_directories("./localdata/two");
    // The first half covers dates 0 through 55, hence the 56 asset entries checked below.
    const std::string mid = m.dates[55];
    // "one" simulates every date in a single sitting, while "two" stops at mid and resumes in a
    // second sitting. Both must end in the same state.
    sitting(m, screens, "./localdata/one", m.dates.back());
    sitting(m, screens, "./localdata/two", mid);
    {
        // This loaded series lives only inside the braces, before the next sitting writes to the
        // same folder.
        engine::series half = loaded(m, "./localdata/two");
        half.get_lastdate();
        EXPECT_EQ(half.lastdate, mid);
        EXPECT_EQ(half.cls[0].assets.size(), 56u);
    }
    sitting(m, screens, "./localdata/two", m.dates.back());

    engine::series a = loaded(m, "./localdata/one");
    engine::series b = loaded(m, "./localdata/two");
    // There is one run asset entry for each trading day.
    ASSERT_EQ(a.assets.size(), m.dates.size());
    ASSERT_EQ(a.assets.size(), b.assets.size());
    for (std::size_t i = 0; i < a.assets.size(); ++i) {
        EXPECT_EQ(a.assets[i].date, b.assets[i].date);
        expect_same(a.assets[i].asset, b.assets[i].asset, "run asset " + a.assets[i].date);
    }
    expect_same(*a.buycount, *b.buycount, "run buys");
    expect_same(*a.total_rate, *b.total_rate, "run total");
    expect_same(*a.sharp, *b.sharp, "run sharp");
    for (std::size_t k = 0; k < a.cls.size(); ++k) {
        const engine::celue& x = a.cls[k];
        const engine::celue& y = b.cls[k];
        ASSERT_EQ(x.dateopr.size(), y.dateopr.size());
        for (std::size_t i = 0; i < x.dateopr.size(); ++i) {
            const auto& o = x.dateopr[i];
            const auto& p = y.dateopr[i];
            EXPECT_EQ(o.date + o.code + o.codename + o.opr, p.date + p.code + p.codename + p.opr);
            for (auto [u, v] :
                 {std::pair{o.price, p.price}, {o.shares, p.shares}, {o.money, p.money}, {o.fees, p.fees}})
                expect_same(u, v, "operation " + o.date + " " + o.code);
        }
        EXPECT_EQ(x.moneypool, y.moneypool);
        ASSERT_EQ(x.stockpool.size(), y.stockpool.size());
        for (std::size_t i = 0; i < x.stockpool.size(); ++i) {
            EXPECT_EQ(x.stockpool[i].code, y.stockpool[i].code);
            expect_same(x.stockpool[i].shares, y.stockpool[i].shares, "shares");
            expect_same(x.stockpool[i].zsprice, y.stockpool[i].zsprice, "stop price");
        }
        ASSERT_EQ(x.prompts.size(), y.prompts.size());
        for (std::size_t i = 0; i < x.prompts.size(); ++i) EXPECT_EQ(x.prompts[i].code, y.prompts[i].code);
        ASSERT_EQ(x.assets.size(), y.assets.size());
        for (std::size_t i = 0; i < x.assets.size(); ++i) expect_same(x.assets[i].asset, y.assets[i].asset, "asset");
        expect_same(x.buycount, y.buycount, "buys");
        expect_same(x.salecount, y.salecount, "sales");
        expect_same(*x.p_d, *y.p_d, "drawdown");
        EXPECT_TRUE(y.buycount.is_double());  // counts continue from the loaded line
    }
    EXPECT_GT(a.cls[0].buycount.d(), 5);
}

}  // namespace
