// Invariants of many clones trading over a generated store: valuation, cash and shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "common/jsonio.h"
#include "common/random.h"
#include "random_market.h"

namespace {

using engine::Num;

double cash_of(const engine::celue& c) {
    double s = 0;
    for (double m : c.moneypool) s += m;
    return s;
}

// The close of the latest bar on or before `date`, found in the date column directly.
std::optional<double> close_on_or_before(const stocks::stockbase& s, const std::string& date) {
    const auto& dates = s.dates();
    auto it = std::upper_bound(dates.begin(), dates.end(), date);
    if (it == dates.begin()) return std::nullopt;
    return s.gvd("close", (it - dates.begin()) - 1);
}

TEST(Invariants, RandomStore) {
    enginetest::RandomMarket m(11);
    cf::json cfg = {
        {"id", "inv"},       {"randomRuns", 4},  {"commission", 0.00025}, {"stampTax", 0.001}, {"transferFee", 0.00002},
        {"buyThreshold", 1}, {"stopLoss", 0.04}, {"maxHoldStocks", 4},    {"maxBuyStocks", 2}, {"initialFund", 30000}};
    auto se = std::make_shared<engine::series>(std::make_shared<cf::json>(cfg), m.alls, m.cqs, m.dp, "./celue", false);
    auto screens = m.screens(5, 12, 6);
    cf::shared_random().reseed(3);

    std::int64_t buys = 0, sales = 0, stops = 0, events = 0, added = 0;
    for (engine::celue& c : se->cls) {
        std::map<std::string, double> held;  // code -> shares, replayed from the operations
        for (std::size_t d = 0; d < m.dates.size(); ++d) {
            const std::string& date = m.dates[d];
            const double before = cash_of(c);
            const std::size_t first_op = c.dateopr.size();
            c.do_(date);

            // Cash moves only by the operations of the day.
            double delta = 0;
            for (std::size_t k = first_op; k < c.dateopr.size(); ++k) {
                const engine::OperationRecord& o = c.dateopr[k];
                ASSERT_EQ(o.date, date);
                if (o.opr == "buy") {
                    delta -= o.money.d();
                    ASSERT_GT(o.shares.d(), 0);
                    ASSERT_EQ(std::fmod(o.shares.d(), 100.0), 0.0);
                    ASSERT_EQ(held.count(o.code), 0u);
                    held[o.code] = o.shares.d();
                    ++buys;
                } else if (o.opr == "sale" || o.opr == "zhishun") {
                    delta += o.money.d();
                    ASSERT_EQ(held.at(o.code), o.shares.d());
                    held.erase(o.code);
                    ++(o.opr == "sale" ? sales : stops);
                } else {
                    ASSERT_EQ(o.opr, "chuquan");
                    delta += cf::round_to(0.8 * o.money.d(), 100).value();
                    held.at(o.code) += static_cast<double>(o.shares.i());
                    added += o.shares.i();
                    ++events;
                }
            }
            ASSERT_NEAR(cash_of(c), before + delta, 1e-6) << c.id << " " << date;

            // The day's entry is the cash plus the holdings at their latest close.
            double value = cash_of(c);
            std::map<std::string, double> in_slots;
            for (const engine::SlotRecord& s : c.stockpool) {
                if (!s.holds()) continue;
                in_slots[s.code] = s.shares.d();
                const stocks::stockbase& sb = *m.alls->at(s.code);
                if (auto close = close_on_or_before(sb, date)) value += *close * s.shares.d();
                // No holding stays below its stop price on a day it traded.
                if (auto row = sb.row_of(date); row && s.zsprice.d() != 0) {
                    ASSERT_GE(sb.gvd("low", *row), s.zsprice.d()) << s.code << " " << date;
                }
            }
            ASSERT_EQ(c.assets.back().date, date);
            ASSERT_NEAR(c.assets.back().asset.d(), value, 1e-6 * value) << c.id << " " << date;
            ASSERT_EQ(in_slots, held);

            auto& [buycodes, salecodes] = screens[d];
            c.set_prompts(c.exec_policy(buycodes, salecodes, date, 100));
        }
    }
    // The scenario trades enough to mean something.
    EXPECT_GT(buys, 50);
    EXPECT_GT(sales, 10);
    EXPECT_GT(stops, 5);
    EXPECT_GT(events, 0);
    EXPECT_GT(added, 0);
}

}  // namespace
