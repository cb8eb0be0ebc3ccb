// The evaluation metrics (free function cal_evals and the drawdown) against a small index.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/metrics.h"
#include "market/stocks.h"
#include "support/store.h"
#include "support/tempdir.h"

namespace {

using engine::AssetEntry;
using engine::cal_evals;
using engine::max_drawdown;
using engine::Num;

// The benchmark sh.000001 over `dates` with the given closes (as stored, times 100).
class Index {
public:
    Index(const std::vector<std::string>& dates, const std::vector<double>& stored_closes) {
        testsupport::Store store;
        store.securities = {
            testsupport::Security{"sh.000001", testsupport::bars_from_closes(dates, stored_closes), std::nullopt}};
        testsupport::write_store(tmp.path(), store);
        cd = std::make_unique<testsupport::ScopedChdir>(tmp.path());
        dp = std::make_unique<stocks::stockbase>("sh.000001");
    }

    testsupport::TempDir tmp;
    std::unique_ptr<testsupport::ScopedChdir> cd;
    std::unique_ptr<stocks::stockbase> dp;
};

std::vector<AssetEntry> entries(const std::vector<std::pair<std::string, double>>& values) {
    std::vector<AssetEntry> out;
    for (const auto& [d, v] : values) out.push_back(AssetEntry{d, Num::real(v)});
    return out;
}

// The eight values in their text forms: "0" for the integer zero, "0.0" for a computed zero.
std::string shown(const std::vector<cf::Value>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) s += ",";
        s += cf::to_text(v[i]);
    }
    return s;
}

const std::vector<std::string> kDays = testsupport::weekdays("2024-01-01", 6);  // Mon 1st .. Mon 8th

class Metrics : public ::testing::Test {
protected:
    // Closes 10, 10.2, 10.1, 10.4, 10.3, 10.3.
    Index idx{kDays, {1000, 1020, 1010, 1040, 1030, 1030}};
    const stocks::stockbase& dp() const { return *idx.dp; }
};

TEST_F(Metrics, NoEntriesAndEmptyWindowGiveIntegerZeros) {
    EXPECT_EQ(shown(cal_evals({}, dp())), "0,0,0,0,0,0,0,0");
    EXPECT_EQ(shown(cal_evals({}, dp(), kDays[0])), "0,0,0,0,0,0,0,0");
    // A start date after the last asset date: the window is empty.
    EXPECT_EQ(shown(cal_evals(entries({{kDays[0], 100}, {kDays[1], 110}}), dp(), kDays[3])), "0,0,0,0,0,0,0,0");
}

TEST_F(Metrics, DegenerateWindows) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, double>> assets;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // One day: returns and drawdowns are computed zeros; beta, alpha and Sharpe undefined.
        {"one day", {{kDays[2], 100}}, "0.0,0.0,0.0,0.0,0.0,0,0,0"},
        // Two days: one daily return; no sample covariance, a standard deviation of 0.
        // The annual return is 1.05^126 - 1.
        {"two days", {{kDays[0], 100}, {kDays[1], 105}}, "0.05,0.02,466.5754,0.0,0.0,0,0,0"},
        // Unchanging assets over a moving index: beta 0.0, alpha -0.03; the equal excess returns
        // have a standard deviation of exactly 0, so the Sharpe ratio comes out as 0.
        {"flat assets", {{kDays[0], 100}, {kDays[1], 100}, {kDays[2], 100}}, "0.0,0.01,0.0,0.0,0.0098,0.0,-0.03,0"},
        // A window day without an asset value repeats the previous net value: curve 1, 1, 1.1.
        {"gap", {{kDays[0], 100}, {kDays[2], 110}}, "0.1,0.01,2998.0628,0.0,0.0098,-3.3553,3002.3165,15.8373"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(cal_evals(entries(c.assets), dp())), c.expected) << c.what;
}

TEST_F(Metrics, HandComputedWindowWithSameDivisorBeta) {
    // Index curve 1, 1.02, 1.01, 1.04, 1.03; strategy 1, 1.03, 1.01, 1.06, 1.04.
    const auto assets = entries({{kDays[0], 100}, {kDays[1], 103}, {kDays[2], 101}, {kDays[3], 106}, {kDays[4], 104}});
    const std::vector<cf::Value> v = cal_evals(assets, dp());
    EXPECT_EQ(shown(v), "0.04,0.03,6.2191,0.0194,0.0098,1.7157,0.3453,5.3471");

    // Beta is the least-squares slope of the strategy's daily returns on the index's: the
    // covariance and the variance share their divisor. (A sample covariance over a population
    // variance would give 4/3 of it, 2.2876.)
    const std::vector<double> s = {1.03 / 1 - 1, 1.01 / 1.03 - 1, 1.06 / 1.01 - 1, 1.04 / 1.06 - 1};
    const std::vector<double> closes = dp().col("close");
    std::vector<double> b;
    for (int k = 1; k <= 4; ++k) b.push_back((closes[k] / closes[0]) / (closes[k - 1] / closes[0]) - 1);
    double ms = 0, mb = 0;
    for (int k = 0; k < 4; ++k) {
        ms += s[k] / 4;
        mb += b[k] / 4;
    }
    double sxy = 0, sxx = 0;
    for (int k = 0; k < 4; ++k) {
        sxy += (b[k] - mb) * (s[k] - ms);
        sxx += (b[k] - mb) * (b[k] - mb);
    }
    EXPECT_DOUBLE_EQ(v[5].as_double(), cf::float_4(cf::Value(sxy / sxx)).as_double());
    // Alpha from that beta and the annual returns.
    const double annual = std::pow(1.04, 252.0 / 5) - 1;
    const double index_annual = std::pow(1 + (closes[4] / closes[0] - 1), 252.0 / 5) - 1;
    EXPECT_DOUBLE_EQ(v[6].as_double(),
                     cf::float_4(cf::Value(annual - (0.03 + (sxy / sxx) * (index_annual - 0.03)))).as_double());
}

TEST_F(Metrics, WindowFollowsTheIndexDays) {
    // Entries in any order; a repeated date keeps its later value; a start date before the first
    // asset date puts net values of 1 before it and starts the index curve there.
    const auto shuffled =
        entries({{kDays[4], 104}, {kDays[1], 999}, {kDays[0], 100}, {kDays[1], 103}, {kDays[3], 106}, {kDays[2], 101}});
    EXPECT_EQ(shown(cal_evals(shuffled, dp())), "0.04,0.03,6.2191,0.0194,0.0098,1.7157,0.3453,5.3471");

    const auto later = entries({{kDays[2], 100}, {kDays[3], 110}});
    const std::vector<cf::Value> from_start = cal_evals(later, dp(), kDays[0]);
    EXPECT_EQ(from_start[0], cf::Value(0.1));                 // strategy curve 1, 1, 1, 1.1
    EXPECT_EQ(from_start[1], cf::Value(0.04));                // index from 10 to 10.4
    EXPECT_EQ(cal_evals(later, dp())[1], cf::Value(0.0297));  // index from 10.1 to 10.4

    // An asset date that is not an index day (a Saturday) inside the window is never used.
    const auto weekend = entries({{kDays[0], 100}, {"2024-01-06", 50}, {kDays[5], 120}});
    EXPECT_EQ(cal_evals(weekend, dp())[0], cf::Value(0.2));
    EXPECT_EQ(cal_evals(weekend, dp())[3], cf::Value(0.0));
}

TEST_F(Metrics, FailuresAndZeroValues) {
    // The first or last date, or the start date, must be index days.
    EXPECT_THROW(cal_evals(entries({{"2023-12-29", 100}, {kDays[1], 100}}), dp()), std::out_of_range);
    EXPECT_THROW(cal_evals(entries({{kDays[0], 100}, {"2024-01-06", 100}}), dp()), std::out_of_range);
    EXPECT_THROW(cal_evals(entries({{kDays[1], 100}}), dp(), std::string("2024-01-06")), std::out_of_range);
    // The first value in the window is 0: a division by zero.
    EXPECT_THROW(cal_evals(entries({{kDays[0], 0}, {kDays[1], 100}}), dp()), std::domain_error);
    // A later zero is no failure: its net value is 0, a fall of the whole peak.
    const std::vector<cf::Value> v = cal_evals(entries({{kDays[0], 100}, {kDays[1], 0}, {kDays[2], 50}}), dp());
    EXPECT_EQ(v[0], cf::Value(-0.5));
    EXPECT_EQ(v[3], cf::Value(1.0));
    // Its daily return after the zero is infinite: the Sharpe ratio is undefined.
    EXPECT_EQ(cf::to_text(v[7]), "0");
}

TEST(MetricsIndex, FlatIndexLeavesBetaAndAlphaUndefined) {
    const auto days = testsupport::weekdays("2024-01-01", 4);
    Index idx(days, {1000, 1000, 1000, 1000});
    const auto assets = entries({{days[0], 100}, {days[1], 101}, {days[2], 99}, {days[3], 102}});
    const std::vector<cf::Value> v = cal_evals(assets, *idx.dp);
    EXPECT_EQ(cf::to_text(v[1]), "0.0");
    EXPECT_EQ(cf::to_text(v[4]), "0.0");
    EXPECT_EQ(cf::to_text(v[5]), "0");
    EXPECT_EQ(cf::to_text(v[6]), "0");
    EXPECT_TRUE(v[7].is_double());
}

TEST(MetricsIndex, AnnualReturnOverHalfAYear) {
    // A total return of 0.1 over 126 window days: 1.1 squared, minus 1.
    const auto days = testsupport::weekdays("2024-01-01", 126);
    Index idx(days, std::vector<double>(days.size(), 1000));
    const std::vector<cf::Value> v = cal_evals(entries({{days.front(), 100}, {days.back(), 110}}), *idx.dp);
    EXPECT_EQ(v[0], cf::Value(0.1));
    EXPECT_EQ(v[2], cf::Value(0.21));
}

TEST(MaxDrawdown, TroughOfTheLargestAbsoluteFall) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> curve;
        double expected;
    };
    const std::vector<Case> cases = {
        {{1.0}, 0.0},
        {{1.0, 1.1, 1.2}, 0.0},
        {{1.0, 0.9}, (1.0 - 0.9) / 1.0},
        // The largest absolute fall (2.0 to 1.5), not the largest relative one (1.0 to 0.6).
        {{1.0, 0.6, 2.0, 1.5}, 0.25},
        // Equal falls: the first is the trough (1.0 to 0.5, not 1.0 to 0.5 again later).
        {{1.0, 0.5, 1.0, 0.5}, 0.5},
        // The trough is the day of the largest fall, measured from the highest day before it.
        {{2.0, 1.0, 2.0, 0.5}, 0.75},
        {{1.0, 3.0, 2.5, 2.0, 4.0, 3.2}, (3.0 - 2.0) / 3.0},
        // A not-a-number counts as the largest value, as the array routines treat it.
        {{1.0, nan, 0.5}, nan},
    };
    for (const Case& c : cases) {
        const double got = max_drawdown(c.curve);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got));
        else
            EXPECT_DOUBLE_EQ(got, c.expected) << c.curve.size();
    }
    EXPECT_THROW(max_drawdown({}), std::invalid_argument);
}

TEST_F(Metrics, DrawdownOfTheStrategyCurve) {
    const auto assets = entries({{kDays[0], 100}, {kDays[1], 60}, {kDays[2], 200}, {kDays[3], 150}});
    EXPECT_EQ(cal_evals(assets, dp())[3], cf::Value(0.25));
}

}  // namespace
