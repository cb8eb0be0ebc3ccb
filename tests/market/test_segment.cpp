// Segment figures and price limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "market/stocks.h"
#include "market_fixture.h"

namespace {

using markettest::StoreTest;
using stocks::stockbase;
using testsupport::bars_from_closes;
using testsupport::Security;
using testsupport::Store;

// Fixture for a stock with no ex-rights table. The optional tech list chooses which indicator
// columns are built.
class SegmentTest : public StoreTest {
protected:
    stockbase make(const std::string& code, const std::vector<double>& closes, std::string_view tech = "") {
        dates = testsupport::weekdays("2022-01-03", static_cast<int>(closes.size()));
        Store s;
        s.securities = {Security{code, bars_from_closes(dates, closes), std::nullopt}};
        write(s);
        // An empty tech string builds the default indicators, which provide the zhenfu and
        // exchange columns used by seg_info.
        return stockbase(code, nullptr, tech);
    }
    std::vector<std::string> dates;
};

// dates[1] and dates[3] map to rows 0 and 2, so closes 10, 12 and 11 are covered. seg_zhenfu = max
// / min = 12 / 10. pos = (last - min) / (max - min) = 0.5.
TEST_F(SegmentTest, SegmentRunsFromTheDayBeforeStartToTheDayBeforeEnd) {
    const stockbase sb = make("300001", {10, 12, 11, 20});
    const stocks::SegInfo s = sb.seg_info(dates[1], dates[3]);
    EXPECT_EQ(s.seg_zhenfu, 12.0 / 10.0);
    EXPECT_EQ(s.pos, (11.0 - 10.0) / (12.0 - 10.0));
    const std::vector<double>& zf = sb.col("zhenfu");
    // Averages are summed from 0 in row order and divided by the row count 3, so the expected
    // values repeat that exact sum.
    EXPECT_EQ(s.avg_zhenfu, (((0 + zf[0]) + zf[1]) + zf[2]) / 3);
    const std::vector<double>& ex = sb.col("exchange");
    EXPECT_EQ(s.avg_huanshou, (((0 + ex[0]) + ex[1]) + ex[2]) / 3);

    // The first trading date as start gives row 0 as well.
    const stocks::SegInfo t = sb.seg_info(dates[0], dates[3]);
    EXPECT_EQ(t.seg_zhenfu, s.seg_zhenfu);
}

TEST_F(SegmentTest, DegenerateSegments) {
    const stockbase sb = make("300001", {10, 12, 11, 20});
    // One row: all closes equal, pos is not a number.
    EXPECT_TRUE(std::isnan(sb.seg_info(dates[1], dates[1]).pos));
    EXPECT_EQ(sb.seg_info(dates[1], dates[1]).seg_zhenfu, 1.0);
    // Start after end: no row, a division by zero.
    EXPECT_THROW(sb.seg_info(dates[3], dates[1]), std::runtime_error);

    // With only mid built, the zhenfu and exchange columns that seg_info reads do not exist.
    const stockbase bare = make("300001", {10, 12, 11, 20}, "mid");
    EXPECT_THROW(bare.seg_info(dates[1], dates[3]), std::runtime_error);
}

TEST_F(SegmentTest, PriceLimits) {
    struct Case {
        std::string code;
        double close;
        std::optional<bool> zt;
        std::optional<bool> dt;
    };
    // The previous close is 10. Codes 300 and 688 reach the upper limit at 12 and the lower at 8.
    // Codes 600 and 000 reach the upper limit at 11, with a close above it still counting. For
    // 600, 9 gives true and 8 gives false, while closes between the limits give no value.
    const std::vector<Case> cases = {
        {"300001", 12.00, true, std::nullopt},         {"300001", 11.99, std::nullopt, std::nullopt},
        {"688001", 12.00, true, std::nullopt},         {"300001", 8.00, std::nullopt, true},
        {"600000", 11.00, true, std::nullopt},         {"600000", 11.99, true, std::nullopt},
        {"600000", 10.98, std::nullopt, std::nullopt}, {"600000", 9.00, std::nullopt, true},
        {"600000", 8.00, std::nullopt, false},         {"600000", 9.01, std::nullopt, std::nullopt},
        {"600000", 9.50, std::nullopt, std::nullopt},  {"000001", 10.99, std::nullopt, std::nullopt},
        {"000001", 11.00, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + " " + std::to_string(c.close));
        const stockbase sb = make(c.code, {10, c.close});
        EXPECT_EQ(sb.iszt(1), c.zt);
        EXPECT_EQ(sb.isdt(1), c.dt);
        // Row 0 has no previous close, so both checks give false. Row 2 is past the bars and
        // throws.
        EXPECT_EQ(sb.iszt(0), false);
        EXPECT_EQ(sb.isdt(0), false);
        EXPECT_THROW(sb.iszt(2), std::runtime_error);
    }
}

}  // namespace
