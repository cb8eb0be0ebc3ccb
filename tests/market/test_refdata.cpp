// The stock list, the names and the ex-rights table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/random.h"
#include "common/textcodec.h"
#include "market/stocks.h"
#include "market_fixture.h"

namespace {

using markettest::StoreTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::CqFile;
using testsupport::CqRow;
using testsupport::NameRow;
using testsupport::Store;

// ---- Stock list ------------------------------------------------------------------------------------

TEST_F(StoreTest, LoadCodesLeavesOutMarkedCodesAndOtherPrefixes) {
    // Marks are compared for exact equality. The whole-word suspension and delisting marks drop a
    // row, while a longer mark that merely contains one is kept. Duplicate codes are kept as
    // separate rows.
    Store s;
    s.names = std::vector<NameRow>{{"300001", "甲", "ST"},       {"300002", "乙", ""},   {"300003", "丙", "退市"},
                                   {"300004", "丁", "*ST"},      {"000001", "戊", ""},   {"300005", "己", "ST "},
                                   {"300006", "庚", "退市整理"}, {"000001", "戊二", ""}, {"600000", "辛", "1"}};
    write(s);
    // "ST " is stripped to "ST" by tinypd; "1" reads as a number and never equals a mark.
    EXPECT_THAT(stocks::load_codes("30"), ElementsAre("300002", "300004", "300006"));
    // No prefix and an empty prefix both mean no filter, and the file order is kept, including the
    // repeated 000001.
    EXPECT_THAT(stocks::load_codes(), ElementsAre("300002", "300004", "000001", "300006", "000001", "600000"));
    EXPECT_THAT(stocks::load_codes(""), ElementsAre("300002", "300004", "000001", "300006", "000001", "600000"));
    EXPECT_THAT(stocks::load_codes("00"), ElementsAre("000001", "000001"));
    // A prefix of another length matches no code.
    EXPECT_TRUE(stocks::load_codes("300").empty());
    EXPECT_TRUE(stocks::load_codes("3").empty());
}

// Each row that passes the mark and prefix filters draws uniform_int(1, 300) from the shared
// generator, and the row is kept if the draw is at most r.
TEST_F(StoreTest, LoadCodesDrawsOncePerRowThatReachesTheDraw) {
    std::vector<NameRow> rows;
    // Rows with i % 3 == 0 get prefix 00, and rows with i % 7 == 0 are marked. That leaves 40 rows
    // with prefix 30, of which 6 are marked (i = 7, 14, 28, 35, 49, 56), so 34 rows reach the
    // draw.
    for (int i = 0; i < 60; ++i) {
        char code[8];
        std::snprintf(code, sizeof code, "%s%04d", i % 3 == 0 ? "00" : "30", i);
        rows.push_back(NameRow{code, "n", i % 7 == 0 ? "ST" : ""});
    }
    Store s;
    s.names = rows;
    write(s);

    // Reseeding before both the call and the reference loop gives them the same draw sequence.
    cf::shared_random().reseed(42);
    const std::vector<std::string> got = stocks::load_codes("30", 150);

    cf::shared_random().reseed(42);
    std::vector<std::string> expect;
    for (const NameRow& r : rows) {
        // The filters come before the draw, so filtered rows use up no draws. The reference loop
        // has to keep that order to match.
        if (r.mark == "ST" || r.code.compare(0, 2, "30") != 0) continue;
        if (cf::shared_random().uniform_int(1, 300) <= 150) expect.push_back(r.code);
    }
    EXPECT_EQ(got, expect);
    EXPECT_FALSE(got.empty());
    // With r = 150 out of 300, some of the 34 rows are expected to be dropped.
    EXPECT_LT(got.size(), 34u);

    // With r = 300 every row is kept, but one draw is still made per row that reached the draw.
    cf::shared_random().reseed(7);
    EXPECT_EQ(stocks::load_codes("30").size(), 34u);
    // One value drawn right after the call shows where the generator stands.
    const std::int64_t after = cf::shared_random().uniform_int(1, 1000000);
    cf::shared_random().reseed(7);
    // Replaying exactly 34 draws after the same seed must land the generator in the same place as
    // the default call did.
    for (int i = 0; i < 34; ++i) cf::shared_random().uniform_int(1, 300);
    EXPECT_EQ(cf::shared_random().uniform_int(1, 1000000), after);
}

// Codes keep their leading zeros as text, while the name column is read cell by cell.
TEST_F(StoreTest, CodesStayTexts) {
    Store s;
    s.names = std::vector<NameRow>{{"000001", "平安", ""}, {"000002", "123", ""}};
    write(s);
    EXPECT_THAT(stocks::load_codes(), ElementsAre("000001", "000002"));
    const stocks::StockNames names = stocks::load_stockname();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.at("000001").text(), "平安");
    // A name that reads as a number becomes a number.
    EXPECT_TRUE(names.at("000002").is_double());
    EXPECT_EQ(names.at("000002").as_double(), 123.0);
}

// Names are keyed by code. A later row replaces the value but keeps the first row's position, and
// the mark plays no part.
TEST_F(StoreTest, LaterNameRowReplacesTheName) {
    Store s;
    s.names = std::vector<NameRow>{{"300001", "旧名", ""}, {"300002", "乙", ""}, {"300001", "新名", "ST"}};
    write(s);
    const stocks::StockNames names = stocks::load_stockname();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.at("300001").text(), "新名");
    EXPECT_EQ(names.items()[0].first, "300001");
}

// With no stock list, each loader prints a failure line and returns an empty result instead of
// throwing.
TEST_F(StoreTest, MissingStockListGivesNothing) {
    Store s;
    write(s);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(stocks::load_codes("30").empty());
    EXPECT_TRUE(stocks::load_stockname().empty());
    const std::string out = testing::internal::GetCapturedStdout();
    // One failure line for each loader.
    std::size_t lines = 0;
    // Occurrences are counted by searching again one character past each hit.
    for (std::size_t p = out.find("Exception create tinypd"); p != std::string::npos;
         p = out.find("Exception create tinypd", p + 1))
        ++lines;
    EXPECT_EQ(lines, 2u);

    // An empty file prints nothing.
    write_raw("stockhis/stocknames.csv", "");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(stocks::load_codes("30").empty());
    EXPECT_TRUE(stocks::load_stockname().empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Each loader needs its own columns: load_codes needs code and mark, load_stockname needs code and
// name. Each fails only when its own column is absent.
TEST_F(StoreTest, StockListWithoutANeededColumnFails) {
    Store s;
    // The header holds only the code and name columns, encoded as GBK like the real list.
    s.names_raw = cf::encode("代码,名称\n300001,甲\n", cf::Encoding::Gbk);
    write(s);
    EXPECT_THROW(stocks::load_codes("30"), std::runtime_error);
    EXPECT_EQ(stocks::load_stockname().size(), 1u);

    write_raw("stockhis/stocknames.csv", cf::encode("代码,mark\n300001,\n", cf::Encoding::Gbk));
    EXPECT_EQ(stocks::load_codes("30").size(), 1u);
    EXPECT_THROW(stocks::load_stockname(), std::runtime_error);
}

// ---- Ex-rights table ------------------------------------------------------------------------------------

TEST_F(StoreTest, ExRightsRecordsArePerShare) {
    Store s;
    s.chuquan = {CqFile{"a.csv",
                        {{"300001", "3", "2", "1.5", "2022-06-15"},
                         {"300001", "", "", "2.35", "2022-07-01"},
                         {"300001", "x", "1e1", "1.005", "2022-08-01"},
                         {"3002", "10", "", "", "2022-06-15"}},
                        std::nullopt}};
    write(s);
    // The table has one entry per requested code, in request order. A code with no record holds an
    // empty optional.
    const stocks::CqTable t = stocks::load_cqs({"300001", "003002", "300009"});
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t.items()[0].first, "300001");
    EXPECT_EQ(t.items()[1].first, "003002");
    EXPECT_EQ(t.items()[2].first, "300009");

    // Within a code, records are keyed by ex-date.
    const stocks::CqRecords& r = *t.at("300001");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r.at("2022-06-15"), (stocks::CqRecord{1.5 / 10, 3.0 / 10, 2.0 / 10}));
    EXPECT_EQ(r.at("2022-06-15")[0], 0.15);
    // The division by 10 is not rounded again; cells that are no numbers count as 0.
    EXPECT_EQ(r.at("2022-07-01"), (stocks::CqRecord{2.35 / 10, 0.0, 0.0}));
    // float_2 first: 1.005 * 100 is just below 100.5.
    EXPECT_EQ(r.at("2022-08-01"), (stocks::CqRecord{1.0 / 10, 0.0, 10.0 / 10}));
    // A four-digit code is padded to six.
    EXPECT_EQ(t.at("003002")->at("2022-06-15"), (stocks::CqRecord{0.0, 1.0, 0.0}));
    EXPECT_FALSE(t.at("300009").has_value());

    // An empty request gives an empty table.
    EXPECT_TRUE(stocks::load_cqs({}).empty());
}

// Files are read in name order, and a later record for the same code and date replaces an earlier
// one.
TEST_F(StoreTest, LaterRecordWinsByFileNameThenRowOrder) {
    Store s;
    // Written in an order unlike the name order; the name order decides.
    s.chuquan = {CqFile{"b.csv", {{"300001", "", "", "3", "2022-06-15"}}, std::nullopt},
                 CqFile{"a.csv",
                        {{"300001", "", "", "1", "2022-06-15"},
                         {"300001", "", "", "1", "2022-05-10"},
                         {"300001", "", "", "2", "2022-05-10"}},
                        std::nullopt}};
    write(s);
    const stocks::CqTable t = stocks::load_cqs({"300001"});
    const stocks::CqRecords& r = *t.at("300001");
    // b.csv is read after a.csv, so its 3 (0.3 per share) wins. Within a.csv, the later row's 2
    // gives 0.2.
    EXPECT_EQ(r.at("2022-06-15")[0], 0.3);
    EXPECT_EQ(r.at("2022-05-10")[0], 0.2);
    // Record order: first seen first.
    EXPECT_EQ(r.items()[0].first, "2022-06-15");
    EXPECT_EQ(r.items()[1].first, "2022-05-10");
}

// In these raw files, column 5 holds the cash value and column 15 the ex-date, counting the code
// column as 0.
TEST_F(StoreTest, ExRightsCellsThatReadAsNumbersNeverMatch) {
    const std::string header = "代码,c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11,c12,c13,c14,c15\n";
    Store s;
    // The first file starts with the UTF-8 byte-order mark, and the second writes its ex-date as
    // eight digits.
    s.chuquan = {CqFile{"bom.csv", {}, "\xEF\xBB\xBF" + header + "600000,,,,,5,,,,,,,,,,2022-06-15\n"},
                 CqFile{"date.csv", {}, header + "600001,,,,,5,,,,,,,,,,20220615\n"}};
    write(s);
    const stocks::CqTable t = stocks::load_cqs({"600000", "600001"});
    // The byte-order mark hides 代码: the code reads as the number 600000.0.
    EXPECT_FALSE(t.at("600000").has_value());
    const stocks::CqTable t2 = stocks::load_cqs({"600000.0", "600001"});
    // Requesting the code in its number form finds that record.
    EXPECT_TRUE(t2.at("600000.0").has_value());
    // An eight-digit ex-date is a number and never equals a trading day.
    ASSERT_TRUE(t2.at("600001").has_value());
    EXPECT_FALSE(t2.at("600001")->contains("2022-06-15"));
    EXPECT_TRUE(t2.at("600001")->contains("20220615.0"));
}

// Without the ex-rights folder, load_cqs throws.
TEST_F(StoreTest, BadExRightsFolders) {
    const std::string header = "代码,c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11,c12,c13,c14,c15\n";
    {
        Store s;
        s.chuquan_folder = false;
        write(s);
        EXPECT_THROW(stocks::load_cqs({"300001"}), std::runtime_error);
    }
    struct Case {
        std::string name;
        std::string bytes;
        bool fails;
    };
    // The two failing cases are an empty file and bytes that are not UTF-8. A short header can
    // also fail, but only once a data row is present. A row with an extra cell and a header-only
    // file load without giving this code a record.
    const std::vector<Case> cases = {
        {"empty entry", "", true},
        {"not UTF-8", header + "30000\xFF,,,,,5,,,,,,,,,,2022-06-15\n", true},
        {"fifteen columns with a row", "代码,c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11,c12,c13,c14\n300001,,,,,5,,,,,,,,,\n",
         true},
        {"fifteen columns without rows", "代码,c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11,c12,c13,c14\n", false},
        {"row with too many cells", header + "300001,,,,,5,,,,,,,,,,2022-06-15,extra\n", false},
        {"header only", header, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        s.chuquan = {CqFile{"x.csv", {}, c.bytes}};
        write(s);
        // Captured output is thrown away. Only the throw or the result is checked.
        testing::internal::CaptureStdout();
        if (c.fails) {
            EXPECT_THROW(stocks::load_cqs({"300001"}), std::runtime_error);
        } else {
            const stocks::CqTable t = stocks::load_cqs({"300001"});
            EXPECT_FALSE(t.at("300001").has_value());
        }
        testing::internal::GetCapturedStdout();
    }
    // A sub-folder among the entries.
    write_raw("stockhis/chuquan/x.csv", header);
    tmp.make_dir("stockhis/chuquan/sub");
    testing::internal::CaptureStdout();
    EXPECT_THROW(stocks::load_cqs({"300001"}), std::runtime_error);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Exception create tinypd"));
}

}  // namespace
