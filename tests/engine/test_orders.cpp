// Buys at a limit price, sales, the stop-loss and the slot lookups of a clone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_fixture.h"

namespace {

using engine::Num;
using enginetest::bar;
using enginetest::Market;
using testsupport::Bar;
using testsupport::Security;

const std::vector<std::string> kDays = {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"};

std::vector<Bar> index_bars() {
    std::vector<Bar> out;
    for (const auto& d : kDays) out.push_back(bar(d, 300000, 299000, 300000));
    return out;
}

void expect_num(const Num& n, bool is_int, double v) {
    EXPECT_EQ(n.is_int(), is_int) << n.text();
    EXPECT_EQ(n.d(), v) << n.text();
}

// One stock 300001 with the given bars beside the index.
struct OneStock {
    explicit OneStock(std::vector<Bar> bars, cf::json cfg = enginetest::example_config())
        : market({Security{"sh.000001", index_bars(), {}}, Security{"300001", std::move(bars), {}}},
                 {{"300001", "测试股", ""}}),
          se(market.run(cfg)), c(se->cls.at(0)) {}
    Market market;
    std::shared_ptr<engine::series> se;
    engine::celue& c;
};

TEST(Buy, LimitPriceDecidesTheFill) {
    struct Case {
        double low;
        bool filled;
    };
    // The limit is 9.8; a buy needs the low at 9.8 - 0.01 (9.790000000000001 in doubles) or below.
    for (const Case& k : {Case{9.79, true}, Case{9.80, false}, Case{9.795, false}, Case{9.0, true}}) {
        OneStock s({bar("2024-01-02", 10.00, k.low, 10.1)});
        EXPECT_EQ(s.c.buy("2024-01-02", "300001"), k.filled) << k.low;
        EXPECT_EQ(s.c.dateopr.size(), k.filled ? 1u : 0u);
    }
}

TEST(Buy, WorkedExample) {
    OneStock s({bar("2024-01-02", 10.00, 9.79, 10.1)});
    ASSERT_TRUE(s.c.buy("2024-01-02", "300001"));
    EXPECT_EQ(s.c.moneypool[0], 197.0599999999995);
    const auto& slot = s.c.stockpool[0];
    EXPECT_EQ(slot.code, "300001");
    EXPECT_EQ(slot.codename, "测试股");
    EXPECT_EQ(slot.buydate, "2024-01-02");
    expect_num(slot.buyprice, false, 9.8);
    expect_num(slot.realprice, false, 9.8);
    expect_num(slot.shares, false, 1000);
    expect_num(slot.zsprice, false, 9.31);
    ASSERT_EQ(s.c.dateopr.size(), 1u);
    const auto& o = s.c.dateopr[0];
    EXPECT_EQ(o.opr, "buy");
    EXPECT_EQ(o.codename, "测试股");
    expect_num(o.price, false, 9.8);
    expect_num(o.shares, false, 1000);
    expect_num(o.money, false, 9802.94);
    expect_num(o.fees, false, 2.94);
    expect_num(s.c.buycount, true, 1);
}

TEST(Buy, SharesAreTheFloorOfTheExactQuotient) {
    // 100 shares cost 980.294 with fees; 16664.998 is just under 17 of them in exact arithmetic.
    OneStock s({bar("2024-01-02", 10.00, 9.0, 10.1)});
    s.c.moneypool[0] = 16664.998;
    ASSERT_TRUE(s.c.buy("2024-01-02", "300001"));
    EXPECT_EQ(s.c.stockpool[0].shares.d(), 1600);
}

TEST(Buy, HalfPercentSpendsHalfTheCash) {
    cf::json cfg = enginetest::example_config();
    cfg["percent"] = 0.5;
    OneStock s({bar("2024-01-02", 10.00, 9.0, 10.1)}, cfg);
    ASSERT_TRUE(s.c.buy("2024-01-02", "300001"));
    EXPECT_EQ(s.c.stockpool[0].shares.d(), 500);
    EXPECT_NEAR(s.c.moneypool[0], 10000 - 4901.47, 1e-9);
}

TEST(Buy, CashShortOfHundredSharesIsRefused) {
    OneStock s({bar("2024-01-02", 10.00, 9.0, 10.1)});
    s.c.moneypool[0] = 900;
    EXPECT_FALSE(s.c.buy("2024-01-02", "300001"));
    EXPECT_TRUE(s.c.dateopr.empty());
    EXPECT_EQ(s.c.moneypool[0], 900);
    EXPECT_FALSE(s.c.stockpool[0].holds());
    EXPECT_EQ(s.c.stockpool[0].code, "");
    expect_num(s.c.buycount, true, 0);
}

TEST(Buy, NoStopLossStoresIntegerZero) {
    cf::json cfg = enginetest::example_config();
    cfg["stopLoss"] = 0;
    OneStock s({bar("2024-01-02", 10.00, 9.0, 10.1), bar("2024-01-03", 5.0, 1.0, 5.0)}, cfg);
    ASSERT_TRUE(s.c.buy("2024-01-02", "300001"));
    expect_num(s.c.stockpool[0].zsprice, true, 0);
    s.c.zhishun("2024-01-03");
    EXPECT_TRUE(s.c.stockpool[0].holds());
}

TEST(Buy, Refusals) {
    // Blacklisted (even when not loaded), not loaded, no bar that day, no free slot.
    cf::json cfg = enginetest::example_config();
    cfg["blacklist"] = {"300001", "309999"};
    {
        OneStock s({bar("2024-01-02", 10.00, 9.0, 10.1)}, cfg);
        EXPECT_FALSE(s.c.buy("2024-01-02", "300001"));
        EXPECT_FALSE(s.c.buy("2024-01-02", "309999"));
    }
    OneStock s({bar("2024-01-02", 10.00, 9.0, 10.1), bar("2024-01-04", 10.00, 9.0, 10.1)});
    EXPECT_FALSE(s.c.buy("2024-01-02", "309999"));
    EXPECT_FALSE(s.c.buy("2024-01-03", "300001"));
    EXPECT_TRUE(s.c.dateopr.empty());
    EXPECT_TRUE(s.c.buy("2024-01-02", "300001"));   // the first row of the day file counts
    EXPECT_FALSE(s.c.buy("2024-01-04", "300001"));  // the only slot carries it
}

TEST(Sale, WorkedExample) {
    OneStock s({bar("2024-01-02", 10.00, 9.0, 10.1), bar("2024-01-03", 10.50, 10.0, 10.6)});
    ASSERT_TRUE(s.c.buy("2024-01-02", "300001"));
    const double cash = s.c.moneypool[0];
    ASSERT_TRUE(s.c.sale("2024-01-03", "300001"));
    EXPECT_EQ(s.c.moneypool[0], cash + 10486.35);
    EXPECT_FALSE(s.c.stockpool[0].holds());
    expect_num(s.c.stockpool[0].shares, true, 0);
    const auto& o = s.c.dateopr.back();
    EXPECT_EQ(o.opr, "sale");
    expect_num(o.price, false, 10.5);
    expect_num(o.shares, false, 1000);
    expect_num(o.money, false, 10486.35);
    expect_num(o.fees, false, 13.65);
    expect_num(s.c.salecount, true, 1);
}

TEST(Sale, Refusals) {
    OneStock s({bar("2024-01-02", 10.00, 9.0, 10.1), bar("2024-01-04", 10.50, 10.0, 10.6)});
    EXPECT_FALSE(s.c.sale("2024-01-02", "300001"));  // not held
    ASSERT_TRUE(s.c.buy("2024-01-02", "300001"));
    EXPECT_FALSE(s.c.sale("2024-01-03", "300001"));  // no bar: the holding stays
    EXPECT_TRUE(s.c.stockpool[0].holds());
    EXPECT_THROW(s.c.sale("2024-01-04", "309999"), std::runtime_error);  // not among the loaded stocks
}

TEST(StopLoss, SellsBelowTheStopPrice) {
    struct Case {
        double open, low;
        std::optional<double> sold_at;
    };
    for (const Case& k : {Case{9.50, 9.30, 9.31 - 0.01}, Case{9.20, 9.10, 9.2}, Case{9.50, 9.31, std::nullopt}}) {
        OneStock s({bar("2024-01-02", 10.00, 9.0, 10.1), bar("2024-01-03", k.open, k.low, 9.4)});
        ASSERT_TRUE(s.c.buy("2024-01-02", "300001"));
        s.c.zhishun("2024-01-03");
        if (!k.sold_at) {
            EXPECT_TRUE(s.c.stockpool[0].holds());
            EXPECT_EQ(s.c.dateopr.size(), 1u);
            continue;
        }
        ASSERT_EQ(s.c.dateopr.size(), 2u);
        EXPECT_EQ(s.c.dateopr[1].opr, "zhishun");
        EXPECT_EQ(s.c.dateopr[1].price.d(), *k.sold_at);
        EXPECT_FALSE(s.c.stockpool[0].holds());
        EXPECT_EQ(s.c.salecount.d(), 1);
    }
}

TEST(StopLoss, DayWithoutBarIsNotChecked) {
    OneStock s({bar("2024-01-02", 10.00, 9.0, 10.1), bar("2024-01-04", 5.0, 4.0, 5.0)});
    ASSERT_TRUE(s.c.buy("2024-01-02", "300001"));
    s.c.zhishun("2024-01-03");
    EXPECT_TRUE(s.c.stockpool[0].holds());
}

TEST(Slots, LookupsPassOverSlotsByCodeAndShares) {
    cf::json cfg = enginetest::example_config();
    cfg["maxHoldStocks"] = 3;
    OneStock s({bar("2024-01-02", 10.00, 9.0, 10.1)}, cfg);
    // Slot 0 carries X with 0 shares, slot 1 holds Y, slot 2 is empty.
    s.c.stockpool[0] = engine::SlotRecord{"X", "", "", Num::real(1), Num::real(1), Num::real(0), Num::real(0)};
    s.c.stockpool[1] = engine::SlotRecord{"Y", "", "", Num::real(1), Num::real(1), Num::real(100), Num::real(0)};
    EXPECT_EQ(s.c.get_nullpool("X"), std::optional<std::size_t>(2));
    EXPECT_EQ(s.c.get_nullpool("Z"), std::optional<std::size_t>(0));
    EXPECT_EQ(s.c.find_pool("X"), std::nullopt);
    EXPECT_EQ(s.c.find_pool("Y"), std::optional<std::size_t>(1));
    EXPECT_EQ(s.c.get_holds(), std::vector<std::string>{"Y"});
}

}  // namespace

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Bars whose open or low is not a price: a buy is refused (a limit of 0 or less, a limit or a
// low that is not finite) and changes nothing, where it once divided by zero or filled at a
// price of nothing.
TEST(Buy, PricesThatAreNotPricesAreRefused) {
    struct Case {
        double open, low;
    };
    for (const Case& k :
         {Case{0, kNaN}, Case{0, -1}, Case{kNaN, 9}, Case{10, kNaN}, Case{10, -kInf}, Case{kInf, 9}, Case{-5, -10}}) {
        SCOPED_TRACE(std::to_string(k.open) + " " + std::to_string(k.low));
        OneStock s({bar("2024-01-02", k.open, k.low, 10)});
        ASSERT_TRUE(std::isnan(k.low) ? std::isnan(s.c.alls->at("300001")->gvd("low", 0))
                                      : s.c.alls->at("300001")->gvd("low", 0) == k.low);
        bool bought = true;
        EXPECT_NO_THROW(bought = s.c.buy("2024-01-02", "300001"));
        EXPECT_FALSE(bought);
        EXPECT_TRUE(s.c.dateopr.empty());
        EXPECT_EQ(s.c.moneypool, std::vector<double>{10000});
        EXPECT_EQ(s.c.buycount.d(), 0);
    }
}

// A sale at an open (or a given price) that is not a finite number above 0 is refused like a day
// without a bar: the holding stays, nothing is recorded.
TEST(Sale, PricesThatAreNotPricesAreRefused) {
    struct Case {
        double open, given;
    };
    for (const Case& k : {Case{0, 0}, Case{kNaN, 0}, Case{-1, 0}, Case{kInf, 0}, Case{10, kNaN}, Case{10, -3}}) {
        SCOPED_TRACE(std::to_string(k.open) + " " + std::to_string(k.given));
        OneStock s({bar("2024-01-02", 10.00, 9.0, 10.1), bar("2024-01-03", k.open, 9.5, 10)});
        ASSERT_TRUE(s.c.buy("2024-01-02", "300001"));
        const std::vector<double> cash = s.c.moneypool;
        EXPECT_FALSE(s.c.sale("2024-01-03", "300001", k.given));
        EXPECT_TRUE(s.c.stockpool[0].holds());
        EXPECT_EQ(s.c.moneypool, cash);
        EXPECT_EQ(s.c.dateopr.size(), 1u);
        EXPECT_EQ(s.c.salecount.d(), 0);
    }
}

// Codes the run trades as sell-only are never bought; a clone holding one values, sells and
// meets the stop-loss on it like on any holding, also when the run's first map lacked it.
TEST(Buy, SellOnlyCodesAreHeldButNeverBought) {
    OneStock s({bar("2024-01-02", 10.00, 9.0, 10.1), bar("2024-01-03", 10.50, 10.0, 10.6),
                bar("2024-01-04", 10.50, 10.0, 10.6)});
    ASSERT_TRUE(s.c.buy("2024-01-02", "300001"));
    const engine::SlotRecord held = s.c.stockpool[0];
    const double cash = s.c.moneypool[0];

    // The run built on a map without the stock cannot value it.
    s.se->use_market(std::make_shared<const engine::StockMap>(), s.market.cqs, {});
    EXPECT_THROW(s.c.cal_asset("2024-01-03"), std::runtime_error);

    s.se->use_market(s.market.alls, s.market.cqs, {"300001"});
    ASSERT_EQ(s.se->sellonly, s.c.sellonly);
    EXPECT_EQ(s.c.cal_asset("2024-01-03").d(), cash + 10.6 * 1000);
    ASSERT_TRUE(s.c.sale("2024-01-03", "300001"));
    EXPECT_FALSE(s.c.buy("2024-01-04", "300001"));
    EXPECT_EQ(s.c.dateopr.size(), 2u);

    // The stop-loss sells it too.
    s.c.stockpool[0] = held;
    s.c.stockpool[0].zsprice = Num::real(10.2);
    s.c.zhishun("2024-01-04");
    EXPECT_FALSE(s.c.stockpool[0].holds());
    EXPECT_EQ(s.c.dateopr.back().opr, "zhishun");
}

}  // namespace
