// The daily step: do_, exec_policy, split_money and the valuation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/random.h"
#include "engine_fixture.h"

namespace {

using engine::Num;
using engine::PromptRecord;
using enginetest::bar;
using enginetest::Market;
using testsupport::Bar;
using testsupport::Security;

std::vector<Bar> index_bars() {
    std::vector<Bar> out;
    for (const char* d : {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"}) out.push_back(bar(d, 3e5, 3e5, 3e5));
    return out;
}

// Stocks A (300001), B (300002), C (300003): on 01-03 A's low stays above its limit, B and C fill.
// D (300004) falls through any stop price on 01-04 and does not trade on 01-03.
struct StepTest : ::testing::Test {
    Market market{
        {Security{"sh.000001", index_bars(), {}},
         Security{"300001", {bar("2024-01-02", 10, 9, 10), bar("2024-01-03", 10, 9.9, 10.2)}, {}},
         Security{"300002",
                  {bar("2024-01-02", 10, 9, 10), bar("2024-01-03", 10, 9.5, 10.4), bar("2024-01-04", 10, 9.5, 10.5)},
                  {}},
         Security{"300003",
                  {bar("2024-01-02", 20, 19, 20), bar("2024-01-03", 20, 19, 21), bar("2024-01-04", 20, 19, 22)},
                  {}},
         Security{"300004", {bar("2024-01-02", 10, 9, 10), bar("2024-01-04", 8, 7, 7.5)}, {}}}};

    engine::celue& clone(int slots, int mxbuy, cf::json extra = cf::json::object()) {
        cf::json cfg = enginetest::example_config();
        cfg["maxHoldStocks"] = slots;
        cfg["maxBuyStocks"] = mxbuy;
        for (auto& [k, v] : extra.items()) cfg[k] = v;
        se = market.run(cfg);
        return se->cls[0];
    }
    static std::vector<std::string> bought(const engine::celue& c) {
        std::vector<std::string> out;
        for (const auto& o : c.dateopr)
            if (o.opr == "buy") out.push_back(o.code);
        return out;
    }
    std::shared_ptr<engine::series> se;
};

TEST_F(StepTest, RefusedBuysLetTheNextPromptTakeItsTurn) {
    const std::vector<PromptRecord> prompts = {{"buy", "300001"}, {"buy", "300002"}, {"buy", "300003"}};
    struct Case {
        int mxbuy;
        std::vector<std::string> bought;
    };
    for (const Case& k : {Case{5, {"300002", "300003"}}, Case{1, {"300002"}}}) {
        engine::celue& c = clone(2, k.mxbuy);
        c.set_prompts(prompts);
        c.do_("2024-01-03");
        EXPECT_EQ(bought(c), k.bought) << k.mxbuy;
        EXPECT_EQ(c.prompts.size(), 3u);  // left in place
        EXPECT_EQ(c.assets.size(), 1u);
    }
}

TEST_F(StepTest, BuyWithoutCashForHundredSharesLetsTheNextPromptBuy) {
    engine::celue& c = clone(2, 1);
    c.moneypool = {1500, 1500};  // 100 shares of C cost about 1960, of B about 980
    c.set_prompts({{"buy", "300003"}, {"buy", "300002"}});
    c.do_("2024-01-03");
    EXPECT_EQ(bought(c), std::vector<std::string>{"300002"});
}

TEST_F(StepTest, DisabledCloneSellsButDoesNotBuy) {
    engine::celue& c = clone(2, 5);
    ASSERT_TRUE(c.buy("2024-01-02", "300002"));
    ASSERT_TRUE(c.buy("2024-01-02", "300004"));
    c.enabled = false;
    c.set_prompts({{"buy", "300003"}, {"sale", "300002"}, {"sale", "300001"}});
    c.do_("2024-01-04");
    // B is sold by its prompt, D by the stop-loss; nothing is bought; a prompt for A changes nothing.
    std::vector<std::string> oprs;
    for (const auto& o : c.dateopr) oprs.push_back(o.opr + ":" + o.code);
    EXPECT_EQ(oprs, (std::vector<std::string>{"buy:300002", "buy:300004", "sale:300002", "zhishun:300004"}));
}

TEST_F(StepTest, StopLossRunsOnDaysWithoutPrompts) {
    engine::celue& c = clone(2, 5);
    ASSERT_TRUE(c.buy("2024-01-02", "300004"));
    c.do_("2024-01-03");  // no bar of D: not checked
    EXPECT_TRUE(c.stockpool[0].holds());
    c.do_("2024-01-04");
    ASSERT_EQ(c.dateopr.size(), 2u);
    EXPECT_EQ(c.dateopr[1].opr, "zhishun");
    EXPECT_EQ(c.dateopr[1].price.d(), 8.0);  // opened below the stop (9.31): sold at the open
    EXPECT_EQ(c.assets.size(), 2u);
    // The proceeds are shared out over the two empty slots at the end of the day.
    EXPECT_EQ(c.moneypool[0], *cf::round_to((c.moneypool[0] + c.moneypool[1]) / 2, 100));
}

TEST_F(StepTest, MalformedPromptOrMissingBuyLimitFails) {
    engine::celue& c = clone(2, 5);
    PromptRecord bad;
    bad.opr = "buy";
    bad.code = "300002";
    bad.nfields = 3;
    bad.extra = {"x"};
    c.set_prompts({bad});
    EXPECT_THROW(c.do_("2024-01-03"), std::runtime_error);

    engine::celue& d = clone(2, 5, {{"maxBuyStocks", nullptr}});
    d.do_("2024-01-03");  // no prompts: nothing needs the limit
    std::vector<std::string> none;
    EXPECT_TRUE(d.exec_policy(none, {}, "2024-01-03", 100).empty());
    std::vector<std::string> some = {"300002"};
    EXPECT_THROW(d.exec_policy(some, {}, "2024-01-03", 100), std::runtime_error);
    d.set_prompts({{"buy", "300002"}});
    EXPECT_THROW(d.do_("2024-01-03"), std::runtime_error);
}

// A clone that cannot pick fails before the draw: the codes it was handed stay as they were, and
// the generator is not drawn (the next pick gets the draws it would have got).
TEST_F(StepTest, FailedPickLeavesTheTextsAndTheGenerator) {
    engine::celue& d = clone(2, 5, {{"maxBuyStocks", nullptr}});
    const std::shared_ptr<engine::series> keep = se;  // d's run, past the next clone()
    const std::vector<std::string> given = {"300003", "300001", "300002", "300001"};
    std::vector<std::string> codes = given;
    cf::shared_random().reseed(7);
    EXPECT_THROW(d.exec_policy(codes, {"300002"}, "2024-01-03", 100), std::runtime_error);
    EXPECT_EQ(codes, given);

    std::vector<std::string> expected = given;
    cf::shared_random().reseed(7);
    cf::shared_random().shuffle(expected);
    engine::celue& c = clone(2, 5);
    cf::shared_random().reseed(7);
    EXPECT_THROW(d.exec_policy(codes, {}, "2024-01-03", 100), std::runtime_error);
    c.exec_policy(codes, {}, "2024-01-03", 100);
    EXPECT_EQ(codes, expected);
}

TEST_F(StepTest, ExecPolicySelection) {
    engine::celue& c = clone(3, 5);
    ASSERT_TRUE(c.buy("2024-01-02", "300002"));

    // No candidates: only sale prompts, the sequence untouched.
    std::vector<std::string> empty;
    auto p = c.exec_policy(empty, {"300002", "300003"}, "2024-01-03", 100);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].opr, "sale");
    EXPECT_EQ(p[0].code, "300002");

    // Repeats give one prompt; a held code gets a sale prompt and no buy prompt.
    std::vector<std::string> codes = {"300001", "300001", "300003", "300002"};
    p = c.exec_policy(codes, {"300002", "300001"}, "2024-01-03", 100);
    std::multiset<std::string> buys;
    for (const auto& r : p)
        if (r.opr == "buy") buys.insert(r.code.str());
    EXPECT_EQ(buys, (std::multiset<std::string>{"300001", "300003"}));
    EXPECT_EQ(p.back().opr, "sale");
    EXPECT_EQ(p.back().code, "300002");
    EXPECT_EQ(p.size(), 3u);
}

TEST_F(StepTest, ExecPolicyLimits) {
    std::vector<std::string> many;
    for (int i = 0; i < 250; ++i) many.push_back("3" + std::to_string(10000 + i));
    engine::celue& c = clone(3, 5);
    EXPECT_EQ(c.exec_policy(many, {}, "2024-01-03", 100).size(), 100u);
    EXPECT_EQ(c.exec_policy(many, {}, "2024-01-03", 0).size(), 3u);  // free slots
    engine::celue& full = clone(1, 5);
    ASSERT_TRUE(full.buy("2024-01-02", "300002"));
    EXPECT_EQ(full.exec_policy(many, {}, "2024-01-03", 0).size(), 1u);  // the limit is tested after a pick
}

TEST_F(StepTest, ClonesShuffleTheSharedListInTurn) {
    cf::json cfg = enginetest::example_config();
    cfg["randomRuns"] = 3;
    cfg["maxHoldStocks"] = 2;
    se = market.run(cfg);
    std::vector<std::string> base;
    for (int i = 0; i < 20; ++i) base.push_back("3" + std::to_string(10000 + i));

    cf::shared_random().reseed(42);
    std::vector<std::vector<std::string>> expected;
    std::vector<std::string> list = base;
    for (int k = 0; k < 3; ++k) {
        cf::shared_random().shuffle(list);
        expected.push_back({list.begin(), list.begin() + 2});
    }
    cf::shared_random().reseed(42);
    std::vector<std::string> shared = base;
    for (int k = 0; k < 3; ++k) {
        auto p = se->cls[static_cast<std::size_t>(k)].exec_policy(shared, {}, "2024-01-03", 0);
        std::vector<std::string> got;
        for (const auto& r : p) got.push_back(r.code.str());
        EXPECT_EQ(got, expected[static_cast<std::size_t>(k)]) << k;
    }
    EXPECT_EQ(shared, list);
}

TEST_F(StepTest, SplitMoney) {
    struct Case {
        std::vector<double> cash;
        std::vector<bool> held;
        std::vector<double> after;
    };
    const double rest = 4000.01 - 1333.34 * 3;
    const Case cases[] = {
        {{5, 1000, 7, 2000, 1000.01}, {true, false, true, false, false}, {5, 1333.34, 7, 1333.34, 1333.34 + rest}},
        {{5, 1000, 7}, {true, false, true}, {5, 1000, 7}},
        {{5, 7}, {true, true}, {5, 7}},
        {{1, 2, 4}, {false, false, false}, {2.33, 2.33, 2.33 + (7 - 2.33 * 3)}},
    };
    for (const Case& k : cases) {
        engine::celue& c = clone(static_cast<int>(k.cash.size()), 5);
        c.moneypool = k.cash;
        for (std::size_t i = 0; i < k.held.size(); ++i)
            if (k.held[i]) c.stockpool[i].shares = Num::real(100);
        EXPECT_TRUE(c.split_money());
        EXPECT_EQ(c.moneypool, k.after);
    }
}

TEST_F(StepTest, ValuationUsesTheLatestCloseOnOrBefore) {
    engine::celue& c = clone(2, 5);
    c.moneypool = {100.5, 200.25};
    c.stockpool[0] = engine::SlotRecord{"300004", "", "", Num::real(10), Num::real(10), Num::real(300), Num::real(0)};
    EXPECT_EQ(c.cal_asset("2024-01-01").d(), 300.75);           // before the first bar: cash only
    EXPECT_EQ(c.cal_asset("2024-01-03").d(), 300.75 + 3000.0);  // no bar: the close of 01-02
    EXPECT_EQ(c.cal_asset("2024-01-04").d(), 300.75 + 7.5 * 300);
    EXPECT_TRUE(c.cal_asset("2024-01-04").is_double());
}

}  // namespace

namespace {

// The candidate lists of a day, as texts and as Candidates, reordered by the same draws, give the
// same prompts and leave the same order, clone after clone.
TEST_F(StepTest, CandidatesMatchTheTextSequence) {
    struct Case {
        std::vector<std::string> codes;
        std::int64_t ncount;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back("30" + std::to_string(1000 + i * 7));
    std::vector<std::string> with_repeats = many;
    with_repeats.insert(with_repeats.end(), {"300002", "301007", "301007", "300003"});
    std::vector<std::string> with_held = many;
    with_held.insert(with_held.begin() + 5, "300003");
    std::vector<std::string> mixed = {"300002", "X", "longer-code-0001", "300003", "300002", "Y"};
    const Case cases[] = {{many, 100},       {many, 0},    {with_held, 100}, {with_repeats, 100},
                          {with_repeats, 3}, {mixed, 100}, {{}, 100}};
    const std::vector<std::string> sales = {"300002", "300004", "309999"};
    for (const Case& k : cases) {
        cf::json cfg = enginetest::example_config();
        cfg["randomRuns"] = 3;
        cfg["maxHoldStocks"] = 4;
        se = market.run(cfg);
        for (auto& c : se->cls) {
            ASSERT_TRUE(c.buy("2024-01-02", "300002"));
            ASSERT_TRUE(c.buy("2024-01-02", "300003"));
        }
        std::vector<std::string> texts = k.codes;
        engine::Candidates cands(k.codes);
        const engine::Candidates sale_cands(sales);
        for (std::size_t n = 0; n < se->cls.size(); ++n) {
            cf::shared_random().reseed(100 + n);
            const auto a = se->cls[n].exec_policy(texts, sales, "2024-01-02", k.ncount);
            cf::shared_random().reseed(100 + n);
            std::vector<PromptRecord> b;
            se->cls[n].exec_policy(cands, sale_cands, "2024-01-02", k.ncount, b);
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(a[i].opr.text(), b[i].opr.text());
                EXPECT_EQ(a[i].code, b[i].code);
            }
            EXPECT_EQ(cands.ordered(), texts);
            for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(cands[i], texts[i]);
        }
        EXPECT_TRUE(sale_cands.contains("300004"));
        EXPECT_FALSE(sale_cands.contains("300005"));
    }
}

}  // namespace

namespace {

// A clone saved with 5 slots and resumed with 2 keeps slots 2 to 4: one of them held and sold,
// one free and filled by a buy, one free throughout. With closes that never move, the valuation
// changes only by the fees of the day's trades.
TEST(LoweredSlotCount, TheCurveMovesOnlyWithPricesAndFees) {
    const std::vector<std::string> days = testsupport::weekdays("2024-01-01", 26);
    std::vector<Bar> flat, cheap, idx;
    for (const std::string& d : days) {
        idx.push_back(bar(d, 3e5, 3e5, 3e5));
        flat.push_back(bar(d, 10, 9.7, 10));    // bought at the limit 9.8, valued at 10
        cheap.push_back(bar(d, 10, 9.7, 9.8));  // valued at the limit price it is bought at
    }
    Market market{{Security{"sh.000001", idx, {}}, Security{"300001", flat, {}}, Security{"300002", flat, {}},
                   Security{"300003", flat, {}}, Security{"300005", cheap, {}}}};
    std::filesystem::create_directories("moni");
    cf::json cfg = enginetest::example_config();
    cfg["maxHoldStocks"] = 5;
    cfg["startDate"] = days.front();

    // A month with 5 slots: A, B and C bought on the second day into slots 0 to 2.
    {
        auto se = market.run(cfg, "./moni", true);
        se->load_status();
        engine::celue& c = se->cls[0];
        c.load_status();
        for (std::size_t d = 0; d < 21; ++d) {
            if (d == 1) c.set_prompts({{"buy", "300001"}, {"buy", "300002"}, {"buy", "300003"}});
            c.do_(days[d]);
            c.set_prompts({});
        }
        ASSERT_EQ(c.get_holds(), (std::vector<std::string>{"300001", "300002", "300003"}));
        se->end();
    }

    // Then 2 slots: C (slot 2) is sold and E bought into slot 3 on the first day; slot 4 stays free.
    cfg["maxHoldStocks"] = 2;
    auto se = market.run(cfg, "./moni", true);
    se->load_status();
    engine::celue& c = se->cls[0];
    c.load_status();
    ASSERT_EQ(c.poolsize, 2);
    ASSERT_EQ(c.moneypool.size(), 5u);
    ASSERT_EQ(c.stockpool.size(), 5u);
    double before = c.cal_asset(days[20]).d();
    c.set_prompts({{"buy", "300005"}, {"sale", "300003"}});
    for (std::size_t d = 21; d < days.size(); ++d) {
        const std::size_t oprs = c.dateopr.size();
        c.do_(days[d]);
        c.set_prompts({});
        double fees = 0;
        for (std::size_t k = oprs; k < c.dateopr.size(); ++k) fees += c.dateopr[k].fees.d();
        EXPECT_NEAR(c.assets.back().asset.d(), before - fees, 1e-6) << days[d];
        before = c.assets.back().asset.d();
    }
    ASSERT_EQ(c.dateopr.size(), 5u);  // three buys, then the buy of E and the sale of C
    EXPECT_EQ(c.dateopr[3].opr + c.dateopr[3].code, "buy300005");
    EXPECT_EQ(c.dateopr[4].opr + c.dateopr[4].code, "sale300003");
    EXPECT_EQ(c.stockpool[3].code, "300005");
    EXPECT_FALSE(c.stockpool[2].holds());
    EXPECT_FALSE(c.stockpool[4].holds());
    EXPECT_GT(c.moneypool[4], 0);
}

}  // namespace
