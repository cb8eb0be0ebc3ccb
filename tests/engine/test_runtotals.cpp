// A run's sums over its clones and the metrics methods of runs and clones.
#include <gtest/gtest.h>

#include "engine/metrics.h"
#include "engine_fixture.h"

namespace {

using engine::AssetEntry;
using engine::Num;
using enginetest::bar;
using enginetest::Market;
using testsupport::Security;

// Wraps a date and a real-typed Num into one clone asset entry, the form that cal_asset sums per
// date.
AssetEntry entry(const char* d, double v) { return AssetEntry{d, Num::real(v)}; }

struct RunTotals : ::testing::Test {
    // One security whose three bars fall on the same dates as the asset entries the tests write;
    // market.dp is passed to the free cal_evals in the metrics test.
    Market market{{Security{
        "sh.000001",
        {bar("2024-01-02", 3e5, 3e5, 3e5), bar("2024-01-03", 3.3e5, 3e5, 3.3e5), bar("2024-01-04", 3.0e5, 3e5, 3.0e5)},
        {}}}};
    // Each test indexes se->cls up to clones minus one, so the randomRuns count set here must
    // cover every clone a test writes.
    std::shared_ptr<engine::series> run(int clones) {
        cf::json cfg = enginetest::example_config();
        cfg["randomRuns"] = clones;
        return market.run(cfg);
    }
};

// Dates come out in the order first met, clone by clone: clone 0 gives the second and third dates,
// and clone 1 adds the first; the second date sums 10 + 1.5 = 11.5.
TEST_F(RunTotals, SumsPerDateInFirstMetOrder) {
    auto se = run(2);
    se->cls[0].assets = {entry("2024-01-03", 10), entry("2024-01-04", 20)};
    se->cls[1].assets = {entry("2024-01-02", 5), entry("2024-01-03", 1.5)};
    se->cal_asset();
    ASSERT_EQ(se->assets.size(), 3u);
    EXPECT_EQ(se->assets[0].date, "2024-01-03");
    EXPECT_EQ(se->assets[0].asset.d(), 11.5);
    EXPECT_EQ(se->assets[1].date, "2024-01-04");
    EXPECT_EQ(se->assets[1].asset.d(), 20);
    EXPECT_EQ(se->assets[2].date, "2024-01-02");
    EXPECT_EQ(se->assets[2].asset.d(), 5);
}

TEST_F(RunTotals, AverageCountsRoundHalfToEven) {
    struct Case {
        std::vector<int> buys;
        std::int64_t epoch;
        std::int64_t average;
    };
    // A .5 average goes to the even neighbour: 7 / 2 = 3.5 gives 4, and 5 / 2 = 2.5 gives 2. With
    // epoch 3 the expected 4 fits the first three clones only: (2 + 3 + 7) / 3 = 4.
    for (const Case& k : {Case{{3, 4}, 0, 4}, Case{{2, 3}, -1, 2}, Case{{2, 3, 7, 100}, 3, 4}, Case{{0, 5}, 0, 2}}) {
        auto se = run(static_cast<int>(k.buys.size()));
        for (std::size_t i = 0; i < k.buys.size(); ++i) se->cls[i].buycount = Num::integer(k.buys[i]);
        // Even when one clone holds its count as a real, the run's averaged salecount must come
        // out as an integer.
        se->cls[0].salecount = Num::real(3.0);  // read back from a file
        se->cal_asset(k.epoch);
        EXPECT_TRUE(se->buycount->is_int());
        EXPECT_EQ(se->buycount->i(), k.average);
        EXPECT_TRUE(se->salecount->is_int());
    }
}

TEST_F(RunTotals, TooManyClonesFailsAfterSumming) {
    auto se = run(2);
    se->assets = {entry("2024-01-02", 1)};
    se->cls[0].buycount = Num::integer(3);
    se->cls[1].buycount = Num::integer(4);
    // Epoch 3 asks for a third clone that does not exist; buycount then holds the plain sum 3 + 4
    // = 7 rather than an average.
    EXPECT_THROW(se->cal_asset(3), std::out_of_range);
    EXPECT_EQ(se->buycount->i(), 7);
    ASSERT_EQ(se->assets.size(), 1u);  // unchanged
}

TEST_F(RunTotals, MetricsMethodsStoreTheEightValues) {
    auto se = run(2);
    se->cls[0].assets = {entry("2024-01-02", 100), entry("2024-01-03", 110), entry("2024-01-04", 99)};
    se->cls[1].assets = se->cls[0].assets;
    // The clone's method returns the eight values and also stores them, in this order, in the
    // fields checked below.
    const auto v = se->cls[0].cal_evals();
    EXPECT_EQ(v, engine::cal_evals(se->cls[0].assets, *market.dp));
    const std::optional<Num>* fields[] = {&se->cls[0].total_rate, &se->cls[0].dp_rate, &se->cls[0].annual_rate,
                                          &se->cls[0].p_d,        &se->cls[0].dp_p_d,  &se->cls[0].beta,
                                          &se->cls[0].alpha,      &se->cls[0].sharp};
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ((*fields[k])->value(), v[k]) << k;
    // The last value over the first: 99 / 100 − 1 = −0.01.
    EXPECT_EQ(se->cls[0].total_rate->d(), -0.01);
    EXPECT_EQ(se->cls[0].p_d->d(), 0.1);

    // Two identical clones sum to a curve of twice the values, so every rate of the run equals the
    // clone's.
    se->cal_asset();
    const auto r = se->cal_evals();
    EXPECT_EQ(r, v);  // twice the same curve
    EXPECT_EQ(se->total_rate->d(), -0.01);

    // A failing evaluation keeps the values held before.
    se->cls[0].assets.push_back(entry("2023-12-29", 1));
    EXPECT_THROW(se->cls[0].cal_evals(), std::exception);
    EXPECT_EQ(se->cls[0].total_rate->d(), -0.01);
}

}  // namespace
