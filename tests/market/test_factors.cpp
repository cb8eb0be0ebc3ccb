// The ex-rights factor chain of a security and the rows of its ex-dates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "market/stocks.h"
#include "market_fixture.h"

namespace {

using markettest::StoreTest;
using stocks::stockbase;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testsupport::bars_from_closes;
using testsupport::CqFile;
using testsupport::CqRow;
using testsupport::Security;
using testsupport::Store;

// Fixture that writes one security and one ex-rights file to the store, then loads both. The table
// pointer and the dates are members, so each test can index the calendar and the table stays alive
// alongside the returned stockbase, which holds the same shared pointer.
class FactorTest : public StoreTest {
protected:
    // A stock with the given closes on consecutive weekdays from 2022-01-03 (a Monday) and the
    // given ex-rights rows; returns it loaded with its table.
    stockbase make(const std::string& code, const std::vector<double>& closes, const std::vector<CqRow>& cq) {
        // Overwritten on every make, so in a case loop dates always belongs to the security built
        // last.
        dates = testsupport::weekdays("2022-01-03", static_cast<int>(closes.size()));
        Store s;
        s.securities = {Security{code, bars_from_closes(dates, closes), std::nullopt}};
        s.chuquan = {CqFile{"cq.csv", cq, std::nullopt}};
        // The files must be written before load_cqs and the stockbase constructor, because both
        // read them from the store.
        write(s);
        table = std::make_shared<const stocks::CqTable>(stocks::load_cqs({code}));
        return stockbase(code, table);
    }
    std::vector<std::string> dates;
    stocks::CqTablePtr table;
};

// Bonus cell 10 is 1.0 per share, so the factor is 1 / (1 + 1.0) = 0.5 from the ex-date row
// onward. The rows before it keep 1.
TEST_F(FactorTest, BonusHalvesTheFactorFromItsExDate) {
    // 10 bonus shares per 10 held on row 5; the close halves that day and stays.
    std::vector<double> closes = {10, 10, 10, 10, 10, 5, 5, 5};
    const stockbase sb = make("300001", closes, {{"300001", "", "10", "", "2022-01-10"}});
    ASSERT_EQ(dates[5], "2022-01-10");
    EXPECT_THAT(*sb.facs, ElementsAre(1, 1, 1, 1, 1, 0.5, 0.5, 0.5));
    // Adjusted growth over the whole span is the close ratio over the factor ratio: (5 / 10) /
    // (0.5 / 1) = 1.0, so the halving is fully explained by the bonus.
    EXPECT_EQ(sb.real_fudu_a_id(0, sb.len - 1), 1.0);
    // cqidxs holds the rows on which an ex-date took effect.
    EXPECT_THAT(sb.cqidxs, ElementsAre(5));
    EXPECT_EQ(sb.facs_id(4), 1.0);
    EXPECT_EQ(sb.facs_id(6), 0.5);
}

// Each per-share part gives its own multiplier, and one record multiplies them together.
TEST_F(FactorTest, PartsOfOneExDateMultiplyTransferBonusCash) {
    struct Case {
        std::string name;
        CqRow row;
        double factor;
    };
    // The ex-date is row 2, and the close on row 1 is 10. That close, not the 9 on row 0, is the
    // base for the cash part.
    const double c = 10;  // previous close
    // Cash 5 per 10 is 0.5 per share, giving 1 - 0.5 / 10 = 0.95. Transfer 3 gives 1 / 1.3 and
    // bonus 2 gives 1 / 1.2. The combined case divides by both and then applies the cash part.
    // Zero and negative cells add nothing.
    const std::vector<Case> cases = {
        {"cash", {"300001", "", "", "5", "2022-01-05"}, 1.0 * (1 - 0.5 / c)},
        {"transfer", {"300001", "3", "", "", "2022-01-05"}, 1.0 / (1 + 0.3)},
        {"bonus", {"300001", "", "2", "", "2022-01-05"}, 1.0 / (1 + 0.2)},
        {"all three", {"300001", "3", "2", "5", "2022-01-05"}, ((1.0 / (1 + 0.3)) / (1 + 0.2)) * (1 - 0.5 / c)},
        {"zero and negative parts are left out", {"300001", "0", "-2", "-5", "2022-01-05"}, 1.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // make rewrites both files and reloads for each case, so the cases do not share a table.
        const stockbase sb = make("300001", {9, 10, 8, 8}, {k.row});
        EXPECT_THAT(*sb.facs, ElementsAre(1.0, 1.0, k.factor, k.factor));
    }
    // Worked value of the combined case: 0.7692 / 1.2 * 0.95 is about 0.609.
    EXPECT_NEAR(((1.0 / 1.3) / 1.2) * 0.95, 0.609, 0.001);
}

// Two ex-dates: the second multiplies the factor already reached instead of starting again from 1.
TEST_F(FactorTest, FactorsAccumulateOverExDates) {
    const stockbase sb = make("300001", {10, 10, 9.5, 9.5, 8, 8},
                              {{"300001", "", "", "5", "2022-01-05"}, {"300001", "2", "", "", "2022-01-07"}});
    // Cash 0.5 per share on row 2 against the previous close 10 gives 0.95.
    const double f1 = 1.0 * (1 - 0.5 / 10);
    const double f2 = 1.0 / (1 + 0.2);
    EXPECT_THAT(*sb.facs, ElementsAre(1.0, 1.0, f1, f1, f1 * f2, f1 * f2));
    EXPECT_THAT(sb.cqidxs, ElementsAre(2, 4));
    // From row 1 to row 4 the closes go 10 to 8, and the factor goes 1 to 0.95 / 1.2, about
    // 0.7917. The ratio is 0.8 / 0.7917, about 1.0105.
    EXPECT_EQ(sb.real_fudu_a_id(1, 4), (8.0 / 10.0) / ((f1 * f2) / 1.0));
}

// None of these three ex-dates can be applied. Row 0 has no previous row, a weekend date matches
// no bar, and a date past the bars matches no row.
TEST_F(FactorTest, ExDatesOnRowZeroOrOffTheCalendarChangeNothing) {
    // 2022-01-03 is row 0; 2022-01-08 is a Saturday; 2023-01-02 lies past the bars.
    const stockbase sb = make("300001", {10, 10, 10, 10, 10, 10},
                              {{"300001", "", "10", "", "2022-01-03"},
                               {"300001", "", "10", "", "2022-01-08"},
                               {"300001", "", "10", "", "2023-01-02"}});
    EXPECT_THAT(*sb.facs, ElementsAre(1, 1, 1, 1, 1, 1));
    EXPECT_TRUE(sb.cqidxs.empty());
}

// The table's only record belongs to another code, so this security gets no factors other than 1,
// and get_cq_index reports false.
TEST_F(FactorTest, NoRecordsMeansFactorsOfOne) {
    stockbase sb = make("300001", {10, 11, 12}, {{"300002", "", "10", "", "2022-01-04"}});
    EXPECT_THAT(*sb.facs, ElementsAre(1, 1, 1));
    EXPECT_EQ(sb.get_cq_index(), false);

    // Built without a table, the stockbase still fills facs with 1 for each row and leaves cqs
    // null.
    const stockbase bare("300001");
    EXPECT_THAT(*bare.facs, ElementsAre(1, 1, 1));
    EXPECT_EQ(bare.cqs, nullptr);
}

// Records are listed newest first. cqidxs follows record order, not row order, and the row-0
// record is skipped.
TEST_F(FactorTest, GetCqIndexListsTradingExDatesInRecordOrder) {
    stockbase sb = make("300001", {10, 10, 10, 10, 10},
                        {{"300001", "", "", "1", "2022-01-06"},
                         {"300001", "", "", "1", "2022-01-04"},
                         {"300001", "", "", "1", "2022-01-03"}});
    EXPECT_THAT(sb.cqidxs, ElementsAre(3, 1));
    // get_cq_index rebuilds cqidxs from the records and overwrites the stored list. In that case
    // it returns no value.
    sb.cqidxs = {9};
    EXPECT_EQ(sb.get_cq_index(), std::nullopt);
    EXPECT_THAT(sb.cqidxs, ElementsAre(3, 1));
}

TEST_F(FactorTest, GrowthBetweenRows) {
    const stockbase sb = make("300001", {10, 11, 12, 6, 6.6}, {{"300001", "", "10", "", "2022-01-06"}});
    // A span of one row, or one whose start is after its end, gives 1.0. The start-after-end check
    // accepts start row 5, which is past the last row 4.
    EXPECT_EQ(sb.real_fudu_a_id(3, 3), 1.0);
    EXPECT_EQ(sb.real_fudu_a_id(5, 2), 1.0);
    EXPECT_EQ(sb.facs_id(-1), 1.0);
    // Row 2 to row 4: (6.6 / 12) / (0.5 / 1) = 1.1.
    EXPECT_EQ(sb.real_fudu_a_id(2, 4), (6.6 / 12.0) / (0.5 / 1.0));

    // real_fudu_id also returns the running growth from the start row, keyed by each date from
    // start to end inclusive. The start date itself maps to 1.0.
    const auto [fudu, growth] = sb.real_fudu_id(2, 4);
    EXPECT_EQ(fudu, sb.real_fudu_a_id(2, 4));
    ASSERT_EQ(growth.size(), 3u);
    EXPECT_EQ(growth.items()[0].first, dates[2]);
    EXPECT_EQ(growth.at(dates[2]), 1.0);
    EXPECT_EQ(growth.at(dates[3]), sb.real_fudu_a_id(2, 3));
    EXPECT_EQ(growth.at(dates[4]), sb.real_fudu_a_id(2, 4));
    // An end row past the last bar throws, unlike the start-after-end case above.
    EXPECT_THROW(sb.real_fudu_id(3, 7), std::runtime_error);
    EXPECT_THROW(sb.real_fudu_a_id(0, 9), std::runtime_error);
}

TEST_F(FactorTest, RealFuduFromAnotherDateReplacesTheChain) {
    stockbase sb = make("300001", {10, 10, 10, 5, 5}, {{"300001", "", "10", "", "2022-01-06"}});
    // From the first date, exfudu is the factor ratio 0.5, and fudu = (5 / 10) / 0.5 = 1.0.
    const stocks::FuduResult all = sb.real_fudu(dates[0]);
    EXPECT_EQ(all.exfudu, 0.5);
    EXPECT_EQ(all.fudu, (5.0 / 10.0) / 0.5);

    // The base row of a later trading day is the row before it.
    const stocks::FuduResult later = sb.real_fudu(dates[3]);
    // fac_minidx is the base row that real_fudu chose, here row 2 for the fourth date.
    EXPECT_EQ(sb.fac_minidx, 2);
    EXPECT_EQ(later.exfudu, 0.5);
    EXPECT_THAT(*later.exs, ElementsAre(1, 1, 1, 0.5, 0.5));
    // After the rebase, the facs column in datas and facs still point to the same vector.
    EXPECT_EQ(sb.datas->at("facs").num_ptr(), sb.facs);
    EXPECT_EQ(sb.facs_id(1), 1.0);
    // From a date after the last one the base is the last row.
    const stocks::FuduResult last = sb.real_fudu("2030-01-01");
    // Past the last date the base is row 4, and with no row after it the growth is 1.0.
    EXPECT_EQ(sb.fac_minidx, 4);
    EXPECT_EQ(last.fudu, 1.0);
}

TEST_F(FactorTest, TheChainUsesRawIndexCloses) {
    // An index built with a table (nothing does so in the system) computes its cash factor on the
    // closes as stored, before the division by 100.
    dates = testsupport::weekdays("2022-01-03", 3);
    Store s;
    s.securities = {Security{"sh.000001", bars_from_closes(dates, {1000, 1000, 990}), std::nullopt}};
    s.chuquan = {CqFile{"cq.csv", {{"sh.000001", "", "", "5", dates[2]}}, std::nullopt}};
    write(s);
    auto t = std::make_shared<const stocks::CqTable>(stocks::load_cqs({"sh.000001"}));
    const stockbase idx("sh.000001", t);
    // The cash factor uses the stored close 1000: 1 - 0.5 / 1000 = 0.9995.
    EXPECT_THAT(*idx.facs, ElementsAre(1.0, 1.0, 1.0 * (1 - 0.5 / 1000)));
    // Reads divide index prices by 100: 990 becomes 9.9.
    EXPECT_EQ(idx.gvd("close", 2), 9.9);
}

}  // namespace
