// Ex-rights events applied to a clone's holdings.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace {

using engine::Num;
using enginetest::bar;
using enginetest::Market;
using testsupport::Security;

// 300001 closes at 10.00 on 01-02 and trades on 01-03 (an ex-date) and 01-05, not on 01-04.
struct ChuquanTest : ::testing::Test {
    // The index has a bar on all four days, so 01-04 is a trading day on which only 300001 has no
    // bar.
    Market market{{Security{"sh.000001",
                            {bar("2024-01-02", 3e5, 3e5, 3e5), bar("2024-01-03", 3e5, 3e5, 3e5),
                             bar("2024-01-04", 3e5, 3e5, 3e5), bar("2024-01-05", 3e5, 3e5, 3e5)},
                            {}},
                   Security{"300001",
                            {bar("2024-01-02", 10.0, 9.5, 10.0), bar("2024-01-03", 9.0, 8.5, 9.5),
                             bar("2024-01-05", 9.0, 8.5, 11.0)},
                            {}}}};

    // One clone holding `shares` of 300001 with cost price 12.0 and the given stop price.
    engine::celue& holding(double shares, Num zsprice) {
        // Each call builds a new series and assigns it to se, which frees the previous series, so
        // a celue reference from an earlier call must not be used after a later one.
        // example_config gives one clone with one slot.
        se = market.run(enginetest::example_config());
        engine::celue& c = se->cls[0];
        c.stockpool[0] = engine::SlotRecord{"300001",          "name", "2024-01-02", Num::real(12.0), Num::real(12.0),
                                            Num::real(shares), zsprice};
        // The slot's cash starts at 1000 so that cash_added below is exactly what the event adds.
        c.moneypool[0] = 1000;
        return c;
    }
    std::shared_ptr<engine::series> se;
};

TEST_F(ChuquanTest, EventsAsMended) {
    struct Case {
        double cash, stockps, stockzz;
        double cash_added, shares;
        double realprice, zsprice;  // 12.0 and 10.8 scaled by the product of the factors
        std::int64_t added;         // all shares added that day
        bool with_cash;
        double money, fees;
    };
    // Worked numbers, with the 01-02 close at 10.00: cash 0.5 on 1000 shares pays 500, of which
    // 100 is booked as fees and 400 reaches the slot. The price factor is 10/(10+0.5), so 12.0
    // becomes 11.4286 and 10.8 becomes 10.2857. A 0.3 bonus gives 1300 shares and 12/1.3 = 9.2308.
    // With 0.2 more, the factors multiply: 1000*1.3*1.2 = 1560 shares and 12/1.56 = 7.6923. The
    // last case still books a chuquan line that changes nothing.
    const Case cases[] = {
        {0.5, 0, 0, 400.0, 1000, 11.4286, 10.2857, 0, true, 500.0, 100.0},
        {0, 0.3, 0, 0, 1300, 9.2308, 8.3077, 300, false, 0, 0},
        {0, 0.3, 0.2, 0, 1560, 7.6923, 6.9231, 560, false, 0, 0},
        {0.5, 0.3, 0, 400.0, 1300, 8.7912, 7.9121, 300, true, 500.0, 100.0},
        {0, 0, 0, 0, 1000, 12.0, 10.8, 0, false, 0, 0},
    };
    for (const Case& k : cases) {
        // add_cq merges with the records already in the table, so they are cleared first and each
        // case keeps only its own event.
        market.cqs->set("300001", std::nullopt);
        market.add_cq("300001", "2024-01-03", k.cash, k.stockps, k.stockzz);
        engine::celue& c = holding(1000, Num::real(10.8));
        c.chuquan("2024-01-03");
        const auto& s = c.stockpool[0];
        EXPECT_EQ(c.moneypool[0], 1000 + k.cash_added) << k.cash << "," << k.stockps << "," << k.stockzz;
        EXPECT_EQ(s.shares.d(), k.shares);
        EXPECT_TRUE(s.shares.is_double());
        EXPECT_EQ(s.realprice.d(), k.realprice);
        EXPECT_EQ(s.zsprice.d(), k.zsprice);
        EXPECT_EQ(s.buyprice.d(), 12.0);
        EXPECT_EQ(s.buydate, "2024-01-02");
        ASSERT_EQ(c.dateopr.size(), 1u);
        const auto& o = c.dateopr[0];
        EXPECT_EQ(o.opr, "chuquan");
        EXPECT_EQ(o.codename, "name");
        EXPECT_TRUE(o.price.is_int() && o.price.i() == 0);
        EXPECT_TRUE(o.shares.is_int());
        EXPECT_EQ(o.shares.i(), k.added);
        EXPECT_EQ(o.money.is_double(), k.with_cash);
        EXPECT_EQ(o.money.d(), k.money);
        EXPECT_EQ(o.fees.is_double(), k.with_cash);
        EXPECT_EQ(o.fees.d(), k.fees);
    }
}

TEST_F(ChuquanTest, SharesAddedAsTheDecimalProductReads) {
    // 100 * 0.29 is 28.999999999999996 in doubles; a transfer of 2.9 per 10 gives 29 shares.
    market.add_cq("300001", "2024-01-03", 0, 0.29, 0);
    engine::celue& c = holding(100, Num::real(10.8));
    c.chuquan("2024-01-03");
    EXPECT_EQ(c.stockpool[0].shares.d(), 129);
    EXPECT_EQ(c.dateopr[0].shares.i(), 29);
    // The new cost price is kept to four decimals, 12 * 100/129 rounded to the nearest 0.0001.
    EXPECT_EQ(c.stockpool[0].realprice.d(), *cf::round_to(12.0 * (100.0 / 129.0), 10000));
}

TEST_F(ChuquanTest, NoStopPriceStaysZeroAsDouble) {
    market.add_cq("300001", "2024-01-03", 0.5, 0, 0);
    // The stop price held as the integer 0 comes out of the scaling as the double 0.0, not as an
    // integer.
    engine::celue& c = holding(1000, Num::integer(0));
    c.chuquan("2024-01-03");
    EXPECT_TRUE(c.stockpool[0].zsprice.is_double());
    EXPECT_EQ(c.stockpool[0].zsprice.d(), 0.0);
}

TEST_F(ChuquanTest, EventsThatDoNotApply) {
    // An event on another day, on the stock's first row, and a clone without holdings.
    market.add_cq("300001", "2024-01-05", 0.5, 0, 0);
    engine::celue& c = holding(1000, Num::real(10.8));
    c.chuquan("2024-01-03");
    EXPECT_TRUE(c.dateopr.empty());
    // add_cq keeps the 01-05 record and adds 01-02 beside it. The 01-02 event falls on the stock's
    // first row, so it yields no operation and leaves the cash at 1000.
    market.add_cq("300001", "2024-01-02", 0.5, 0, 0);
    c.chuquan("2024-01-02");
    EXPECT_TRUE(c.dateopr.empty());
    EXPECT_EQ(c.moneypool[0], 1000);
    // This builds a fresh series, so c above belongs to the series it replaced and is not touched
    // again. A slot with zero shares ignores even the event dated 01-05.
    engine::celue& empty = holding(0, Num::real(0));
    empty.chuquan("2024-01-05");
    EXPECT_TRUE(empty.dateopr.empty());
}

TEST_F(ChuquanTest, NoBarOnTheExDateUsesTheRowBeforeTheLatestBar) {
    // On 01-04 the latest bar is 01-03; the value base is the close of 01-02 (10.00).
    market.add_cq("300001", "2024-01-04", 0.5, 0, 0);
    engine::celue& c = holding(1000, Num::real(10.8));
    c.chuquan("2024-01-04");
    ASSERT_EQ(c.dateopr.size(), 1u);
    EXPECT_EQ(c.stockpool[0].realprice.d(), 11.4286);
}

TEST_F(ChuquanTest, HeldCodeMustBeLoaded) {
    engine::celue& c = holding(1000, Num::real(10.8));
    c.stockpool[0].code = "309999";
    // 309999 is not among the loaded stocks, so chuquan raises instead of passing over the slot.
    EXPECT_THROW(c.chuquan("2024-01-03"), std::runtime_error);
}

TEST_F(ChuquanTest, SaleOnTheExDateSellsTheAddedShares) {
    market.add_cq("300001", "2024-01-03", 0, 0.3, 0);
    engine::celue& c = holding(1000, Num::real(0.5));
    // do_ applies the ex-rights event before the prompted sale, so dateopr[0] is the chuquan line
    // and the sale covers 1000 * 1.3 = 1300 shares. The stop price 0.5 lies far below the 01-03
    // low of 8.5.
    c.set_prompts({engine::PromptRecord("sale", "300001")});
    c.do_("2024-01-03");
    ASSERT_EQ(c.dateopr.size(), 2u);
    EXPECT_EQ(c.dateopr[1].opr, "sale");
    EXPECT_EQ(c.dateopr[1].shares.d(), 1300);
}

}  // namespace
