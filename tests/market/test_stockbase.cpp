// One security's day data: where day files are found, which rows survive the load, the column
// map and reads, the calendar lookups, the unloaded state and the load failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "market/stocks.h"
#include "market_fixture.h"

namespace {

using markettest::StoreTest;
using stocks::stockbase;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::bars_from_closes;
using testsupport::raw_security;
using testsupport::Security;
using testsupport::Store;

// Day-file header. Columns are found by name, so the order of the names does not matter.
const std::string kHeader = "date,open,high,low,close,volume\n";

// Trading dates 2022-01-04 (Tue) .. 2022-01-07 (Fri), then 2022-01-10 (Mon), 2022-01-11.
const std::vector<std::string> kDates = {"2022-01-04", "2022-01-05", "2022-01-06",
                                         "2022-01-07", "2022-01-10", "2022-01-11"};

// Takes the first closes.size() trading dates of kDates. bars_from_closes builds the other columns
// from each close.
Security stock(const std::string& code, const std::vector<double>& closes) {
    std::vector<std::string> d(kDates.begin(), kDates.begin() + static_cast<std::ptrdiff_t>(closes.size()));
    return Security{code, bars_from_closes(d, closes), std::nullopt};
}

// ---- Where day files are found ------------------------------------------------------------------

TEST_F(StoreTest, DayFileFolderFollowsTheCodePrefix) {
    Store s;
    s.securities = {stock("600000", {10}), stock("688001", {11}), stock("300001", {12}), stock("000001", {13}),
                    stock("sh.000001", {1400})};
    write(s);
    // A stock file put into a folder its prefix does not name is not found.
    write_raw("stockhis/shday/300002.csv", kHeader + "2022-01-04,1,1,1,1,1\n");
    write_raw("stockhis/szday/120001.csv", kHeader + "2022-01-04,1,1,1,1,1\n");

    struct Case {
        std::string code;
        bool loaded;
        std::string dir;
        double close;
    };
    const std::vector<Case> cases = {
        {"600000", true, "./stockhis/shday", 10},
        {"688001", true, "./stockhis/shday", 11},
        {"300001", true, "./stockhis/szday", 12},
        {"000001", true, "./stockhis/szday", 13},
        {"sh.000001", true, "./stockhis/zhishu", 14},
        {"300002", false, "./stockhis/szday", 0},
        {"300099", false, "./stockhis/szday", 0},
        {"120001", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const stockbase sb(c.code);
        EXPECT_EQ(sb.loaded(), c.loaded);
        // dir keeps the folder chosen for the code even when no file was found there, so 300002
        // reports szday although its file lies in shday.
        EXPECT_EQ(sb.dir.value_or(""), c.dir);
        if (c.loaded) {
            EXPECT_EQ(sb.len, 1);
            EXPECT_EQ(sb.gvd("close", 0), c.close);
        } else {
            // An unloaded object has len 0, no column map and a null facs.
            EXPECT_EQ(sb.len, 0);
            EXPECT_FALSE(sb.datas.has_value());
            EXPECT_EQ(sb.facs, nullptr);
        }
    }
}

// The folders and title maps are the object's own settings: a changed folder is where the day
// file of a code of its market is looked for.
TEST_F(StoreTest, DirTitleTakesTheObjectsFoldersAndTitleMaps) {
    // 999999 gets no folder, so the object stays unloaded while its folder and title fields can
    // still be set.
    stockbase sb("999999");  // no folder for the code: nothing loaded
    sb.shdir = "./a";
    sb.szdir = "./b";
    sb.dpdir = "./c";
    // _title_map pairs the two comma lists position by position.
    sb.stocktitle_map = stockbase::_title_map("d,o", "date,open");
    sb.dapantitle_map = stockbase::_title_map("d,c", "date,close");
    struct Case {
        std::string code;
        std::optional<std::string> dir;
        bool index;
    };
    // Index codes choose the index folder and title map. The other prefixes choose the stock
    // folder and stock map. A code with no matching rule, including a one-character or empty code,
    // gets neither.
    const std::vector<Case> cases = {
        {"600000", "./a", false},        {"688001", "./a", false},   {"000001", "./b", false},
        {"300001", "./b", false},        {"sh.000001", "./c", true}, {"sz399001", "./c", true},
        {"830001", std::nullopt, false}, {"6", std::nullopt, false}, {"", std::nullopt, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        const auto [dir, titles] = sb._dir_title(k.code);
        EXPECT_EQ(dir, k.dir);
        // The folder and the title map are either both present or both absent.
        ASSERT_EQ(titles.has_value(), k.dir.has_value());
        if (titles) {
            EXPECT_EQ(titles->items(), (k.index ? sb.dapantitle_map : sb.stocktitle_map).items());
        }
    }
}

// ---- Rows that survive ------------------------------------------------------------------------------

TEST_F(StoreTest, StockRowsWithoutPositiveCloseAreDropped) {
    // A close of 0, -1 or nan drops the row. Only the rows on the first and fourth dates remain.
    Store s;
    s.securities = {raw_security("300001", kHeader + "2022-01-04,1,1,1,10.5,100\n"
                                                     "2022-01-05,1,1,1,0,100\n"
                                                     "2022-01-06,1,1,1,-1,100\n"
                                                     "2022-01-07,1,1,1,10.8,100\n"
                                                     "2022-01-10,1,1,1,nan,100\n")};
    write(s);
    const stockbase sb("300001");
    ASSERT_EQ(sb.len, 2);
    EXPECT_THAT(sb.idxdates(), ElementsAre("2022-01-04", "2022-01-07"));
    EXPECT_EQ(sb.dateidxs().size(), 2u);
    // row_of counts positions among the rows that were kept, not lines of the file.
    EXPECT_EQ(sb.row_of("2022-01-07"), 1);
    EXPECT_EQ(sb.row_of("2022-01-05"), std::nullopt);
    EXPECT_EQ(sb.gvd("close", 1), 10.8);
}

// An empty close cell aborts a stock but only drops the row from an index.
TEST_F(StoreTest, EmptyCloseFailsAStockButIsDroppedFromAnIndex) {
    const std::string text =
        kHeader + "2022-01-04,100,100,100,500,7\n2022-01-05,100,100,100,,7\n2022-01-06,1,1,1,600,7\n";
    Store s;
    s.securities = {raw_security("300001", text), raw_security("sh.000001", text)};
    write(s);
    EXPECT_THROW(stockbase("300001"), std::runtime_error);

    const stockbase idx("sh.000001");
    ASSERT_EQ(idx.len, 2);
    EXPECT_THAT(idx.dates(), ElementsAre("2022-01-04", "2022-01-06"));
    // Index prices are divided by 100; the volume is not.
    EXPECT_EQ(idx.gvd("close", 0), 5.0);
    EXPECT_EQ(idx.gvd("open", 0), 1.0);
    EXPECT_EQ(idx.gvd("close", 1), 6.0);
    EXPECT_EQ(idx.gvd("volume", 0), 7.0);
    // Indicators see the divided prices.
    EXPECT_EQ(idx.gvd("mid", 0), (5.0 + 1.0) / 2);
}

// An empty cell in any column drops its row. A non-number amount cell keeps its row, but no amount
// column reaches datas.
TEST_F(StoreTest, RowWithAnEmptyCellInAnyColumnIsDropped) {
    Store s;
    s.securities = {raw_security("600000",
                                 "date,open,high,low,close,volume,amount\n"
                                 "2022-01-04,1,2,0.5,1.5,100,9\n"
                                 "2022-01-05,1,2,0.5,1.5,100,\n"
                                 "2022-01-06,1,2,0.5,1.5,,9\n"
                                 "2022-01-07,1,2,0.5,1.5,100,x\n")};
    write(s);
    const stockbase sb("600000");
    EXPECT_THAT(sb.dates(), ElementsAre("2022-01-04", "2022-01-07"));
    EXPECT_FALSE(sb.datas->contains("amount"));
}

// A header name is not trimmed, but number cells with blanks, CRLF line ends, a blank line and a
// last line with no newline all read.
TEST_F(StoreTest, ColumnsAreFoundByNameInAnyOrder) {
    Store s;
    s.securities = {raw_security("300001",
                                 "volume, close ,date,low,high,open\r\n"
                                 "5,  2.5 ,2022-01-04,1,3,2\r\n\r\n"
                                 "6,2.6,2022-01-05,1.1,3.1,2.1")};
    write(s);
    // The header keeps " close " with its blanks: that name is not "close", so the load fails.
    EXPECT_THROW(stockbase("300001"), std::runtime_error);

    write_raw("stockhis/szday/300002.csv",
              "volume,close,date,low,high,open\r\n5,  2.5 ,2022-01-04,1,3,2\r\n\r\n6,2.6,2022-01-05,1.1,3.1,2.1");
    const stockbase sb("300002");
    ASSERT_EQ(sb.len, 2);
    EXPECT_EQ(sb.gvd("close", 0), 2.5);
    EXPECT_EQ(sb.gvd("open", 1), 2.1);
    EXPECT_EQ(sb.gvd("volume", 1), 6.0);
}

// Both rows of the repeated date are kept. The date lookup points to the later one, row 2.
TEST_F(StoreTest, RepeatedDateMapsToItsLastRow) {
    Store s;
    s.securities = {raw_security("300001", kHeader + "2022-01-04,1,1,1,1,1\n2022-01-05,1,1,1,2,1\n"
                                                     "2022-01-05,1,1,1,3,1\n2022-01-07,1,1,1,4,1\n")};
    write(s);
    const stockbase sb("300001");
    EXPECT_EQ(sb.len, 4);
    EXPECT_EQ(sb.row_of("2022-01-05"), 2);
    EXPECT_EQ(sb.idxdates()[1], "2022-01-05");
    // The calendar walk still works without the ascending-calendar shortcut.
    EXPECT_EQ(sb.get_pre_trade("2022-01-06"), std::make_pair(std::string("2022-01-05"), std::int64_t{2}));
    EXPECT_EQ(sb.get_pre_trade("2022-01-09"), std::make_pair(std::string("2022-01-07"), std::int64_t{3}));
}

// ---- Column map and reads -----------------------------------------------------------------------------

TEST_F(StoreTest, ColumnMapHoldsBarsFactorsAndDefaultIndicatorsInOrder) {
    Store s;
    s.securities = {stock("300001", {10, 11, 12})};
    write(s);
    const stockbase sb("300001");
    std::vector<std::string> keys;
    for (const auto& e : *sb.datas) keys.push_back(e.first);
    EXPECT_THAT(keys, ElementsAre("date", "open", "high", "low", "close", "volume", "facs", "mid", "zhenfu", "h", "l",
                                  "shangy", "xiay", "shiti", "exchange", "zdfudu"));
    EXPECT_THAT(sb.defaulttech, ElementsAre("mid", "zhenfu", "hl", "shangy", "xiay", "shiti", "exchange", "zdfudu"));
    for (const auto& e : *sb.datas) EXPECT_EQ(e.second.size(), 3u) << e.first;
    EXPECT_TRUE(sb.datas->at("date").is_text());
    // With no ex-rights table the factor base row is 0.
    EXPECT_EQ(sb.fac_minidx, 0);
    EXPECT_EQ(sb.datas->at("facs").num_ptr(), sb.facs);
    // dates() and idxdates() return the same vector.
    EXPECT_EQ(&sb.dates(), &sb.idxdates());
}

TEST_F(StoreTest, GvByRowByDateAndByKeyList) {
    Store s;
    s.securities = {stock("300001", {10, 11, 12})};
    write(s);
    const stockbase sb("300001");

    // The last argument picks how the second one is read: 1 looks up a date, 0 takes a row.
    EXPECT_EQ(sb.gv("close", "2022-01-04", 1), sb.gv("close", cf::Value(std::int64_t{0}), 0));
    EXPECT_TRUE(sb.gv("close", std::int64_t{0}).is_double());
    EXPECT_EQ(sb.gv("date", std::int64_t{2}).text(), "2022-01-06");

    // With a list of keys, the result is a list of one value per key.
    const cf::Value pair = sb.gv(cf::Value(cf::List{"open", "close"}), cf::Value(std::int64_t{0}), 2);
    ASSERT_TRUE(pair.is_list());
    EXPECT_EQ(pair.as_list().size(), 2u);
    EXPECT_EQ(pair.as_list()[0].as_double(), 10.0);
    EXPECT_EQ(pair.as_list()[1].as_double(), 10.0);

    // Any other selector returns none instead of throwing.
    for (std::int64_t type : {3, -1, 7}) EXPECT_TRUE(sb.gv("close", cf::Value(std::int64_t{0}), type).is_none());

    // A negative row counts from the end.
    EXPECT_EQ(sb.gvd("close", -1), 12.0);
    EXPECT_EQ(sb.gvd("close", -3), 10.0);
    EXPECT_THROW(sb.gvd("close", -4), std::runtime_error);
    EXPECT_THROW(sb.gvd("close", 3), std::runtime_error);
    EXPECT_THROW(sb.gv("nokey", std::int64_t{0}), std::runtime_error);
    EXPECT_THROW(sb.gv("close", "2022-01-08", 1), std::runtime_error);                      // not a trading day
    EXPECT_THROW(sb.gv("close", cf::Value(std::int64_t{0}), 0, true), std::runtime_error);  // no virtual map

    EXPECT_EQ(sb.gvs("close")->nums().size(), 3u);
    // gvs returns null for an absent column instead of throwing.
    EXPECT_EQ(sb.gvs("money"), nullptr);
    const std::vector<cf::Value> set = sb.gv_set({"date", "low"}, 1);
    EXPECT_EQ(set[0].text(), "2022-01-05");
    // bars_from_closes sets low to close - 0.1.
    EXPECT_EQ(set[1].as_double(), 11 - 0.1);
}

// setid copies one row's prices into the object's own fields and records the row in curid.
TEST_F(StoreTest, SetidCopiesOneRow) {
    Store s;
    s.securities = {raw_security("300001", kHeader + "2022-01-04,1,4,0.5,2,300\n2022-01-05,2,5,1.5,3,400\n")};
    write(s);
    stockbase sb("300001");
    sb.setid(1);
    EXPECT_EQ(sb.curid, 1);
    EXPECT_EQ(sb.date, "2022-01-05");
    EXPECT_EQ(sb.open, 2.0);
    EXPECT_EQ(sb.high, 5.0);
    EXPECT_EQ(sb.low, 1.5);
    EXPECT_EQ(sb.close, 3.0);
    EXPECT_EQ(sb.volume, 400.0);
    // With no money column, money takes the volume.
    EXPECT_EQ(sb.money, 400.0);  // no money column: the volume
}

// codename comes from the names map when one is passed. A name stored as a number becomes its text
// form, and a code with no name gets an empty text.
TEST_F(StoreTest, NamesGiveTheCodename) {
    Store s;
    s.securities = {stock("300001", {10}), stock("300002", {10}), stock("300003", {10})};
    write(s);
    stocks::StockNames names;
    names.set("300001", cf::Value("甲乙科技"));
    names.set("300002", cf::Value(600.0));
    EXPECT_EQ(stockbase("300001", nullptr, "", false, &names).codename, "甲乙科技");
    EXPECT_EQ(stockbase("300002", nullptr, "", false, &names).codename, "600.0");
    EXPECT_EQ(stockbase("300003", nullptr, "", false, &names).codename, "");
    EXPECT_EQ(stockbase("300001").codename, "");
    // The name is taken even when the security has no day file.
    EXPECT_EQ(stockbase("300777", nullptr, "", false, &names).codename, "");
}

// The tech list replaces the defaults, and only the listed indicators get columns.
TEST_F(StoreTest, TechArgumentChoosesTheIndicators) {
    Store s;
    s.securities = {stock("300001", {10, 11})};
    write(s);
    const stockbase sb("300001", nullptr, "mid,exchange");
    EXPECT_THAT(sb.defaulttech, ElementsAre("mid", "exchange"));
    EXPECT_TRUE(sb.datas->contains("mid"));
    EXPECT_TRUE(sb.datas->contains("exchange"));
    EXPECT_FALSE(sb.datas->contains("zhenfu"));

    // An empty name between two commas has no indicator function.
    EXPECT_THROW(stockbase("300001", nullptr, "mid,,hl"), std::runtime_error);
    EXPECT_THROW(stockbase("300001", nullptr, "boll"), std::runtime_error);
    // shangy needs hl first.
    EXPECT_THROW(stockbase("300001", nullptr, "shangy,hl"), std::runtime_error);
}

TEST_F(StoreTest, AddAtechStoresAnIndicator) {
    Store s;
    s.securities = {stock("300001", {10, 11})};
    write(s);
    stockbase sb("300001", nullptr, "mid");
    // avg0 is stored as the same column as mid rather than a separate vector.
    sb.add_atech("avg0");
    EXPECT_EQ(sb.datas->at("avg0").num_ptr(), sb.datas->at("mid").num_ptr());
    EXPECT_THROW(sb.add_atech("avgprice"), std::runtime_error);
    stockbase none("300999");
    // An unloaded object has no column map to add to.
    EXPECT_THROW(none.add_atech("mid"), std::runtime_error);
}

// ---- Calendar -------------------------------------------------------------------------------------------

TEST_F(StoreTest, GetPreTrade) {
    Store s;
    s.securities = {stock("300001", {1, 2, 3, 4, 5, 6})};
    write(s);
    const stockbase sb("300001");
    using R = std::optional<std::pair<std::string, std::int64_t>>;
    struct Case {
        std::string date;
        R expect;
    };
    const std::vector<Case> cases = {
        // Saturday -> Friday
        {"2022-01-08", R{{"2022-01-07", 3}}},
        // Sunday -> Friday
        {"2022-01-09", R{{"2022-01-07", 3}}},
        // the first trading date itself
        {"2022-01-04", R{{"2022-01-04", 0}}},
        // before the first trading date
        {"2022-01-03", std::nullopt},
        {"2021-12-31", std::nullopt},
        // a week after the last, and long after it
        {"2022-01-18", R{{"2022-01-11", 5}}},
        {"2030-06-30", R{{"2022-01-11", 5}}},
        // a trading date itself
        {"2022-01-10", R{{"2022-01-10", 4}}},
        // one-digit month and day are read as well
        {"2022-1-9", R{{"2022-01-07", 3}}},
    };
    for (const Case& c : cases) EXPECT_EQ(sb.get_pre_trade(c.date), c.expect) << c.date;
    // A text after the first date that is not a date fails once it must be stepped back.
    EXPECT_THROW(sb.get_pre_trade("2022-02-30"), std::invalid_argument);
    EXPECT_THROW(sb.get_pre_trade("x"), std::invalid_argument);
}

TEST_F(StoreTest, GetTradeDatesAndGetIdx) {
    Store s;
    s.securities = {stock("300001", {1, 2, 3})};
    write(s);
    const stockbase sb("300001");
    // Both ends of the range are inclusive and compared as text, so an empty start and 9999 cover
    // every date.
    EXPECT_THAT(sb.get_trade_dates("2022-01-01", "2022-01-05"), ElementsAre("2022-01-04", "2022-01-05"));
    EXPECT_TRUE(sb.get_trade_dates("2022-01-06", "2022-01-04").empty());
    EXPECT_THAT(sb.get_trade_dates("2022-01-05", "2022-01-05"), ElementsAre("2022-01-05"));
    EXPECT_THAT(sb.get_trade_dates("", "9999"), ElementsAre("2022-01-04", "2022-01-05", "2022-01-06"));

    // get_idx gives the first row whose date text is not below the argument, or the last row when
    // none is. 2022-01-05x sorts after 2022-01-05, so it gives row 2.
    EXPECT_EQ(sb.get_idx("2022-01-01"), 0);
    EXPECT_EQ(sb.get_idx("2022-01-05"), 1);
    EXPECT_EQ(sb.get_idx("2022-01-05x"), 2);
    EXPECT_EQ(sb.get_idx("2022-02-01"), 2);
}

// ---- Unloaded state and failures ---------------------------------------------------------------------------

TEST_F(StoreTest, UnloadedObjectReadsFailButGetPreTradeGivesNoValue) {
    Store s;
    write(s);
    stockbase sb("300001");
    EXPECT_FALSE(sb.loaded());
    EXPECT_EQ(sb.len, 0);
    EXPECT_EQ(sb.fac_minidx, -1);
    EXPECT_EQ(sb.get_pre_trade("2022-01-04"), std::nullopt);
    EXPECT_THROW(sb.get_trade_dates("2022-01-01", "2022-12-31"), std::runtime_error);
    EXPECT_THROW(sb.get_idx("2022-01-04"), std::runtime_error);
    EXPECT_THROW(sb.gv("close", std::int64_t{0}), std::runtime_error);
    EXPECT_THROW(sb.gvd("close", 0), std::runtime_error);
    EXPECT_THROW(sb.gvreal("close", cf::Value(std::int64_t{0})), std::runtime_error);
    EXPECT_THROW(sb.gvs("close"), std::runtime_error);
    EXPECT_THROW(sb.gv_set({"close"}, 0), std::runtime_error);
    EXPECT_THROW(sb.setid(0), std::runtime_error);
    EXPECT_THROW(sb.dateidxs(), std::runtime_error);
    EXPECT_THROW(sb.idxdates(), std::runtime_error);
    EXPECT_THROW(sb.row_of("2022-01-04"), std::runtime_error);
    // The error message names the code.
    try {
        sb.row_of("2022-01-04");
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("300001"));
    }
}

TEST_F(StoreTest, BadDayFilesFailTheConstruction) {
    struct Case {
        std::string name;
        std::string text;
    };
    // Each case must throw: files with no rows, an absent column, text where a number is needed,
    // ragged rows, a blank first line, bytes that are not GBK, and all rows dropped.
    const std::vector<Case> cases = {
        {"header only", kHeader},
        {"empty file", ""},
        {"missing volume column", "date,open,high,low,close\n2022-01-04,1,1,1,1\n"},
        {"text in open", kHeader + "2022-01-04,abc,1,1,1,1\n"},
        {"text close", kHeader + "2022-01-04,1,1,1,abc,1\n"},
        {"more cells than names", kHeader + "2022-01-04,1,1,1,1,1\n2022-01-05,1,1,1,1,1,1\n"},
        {"fewer cells than names", kHeader + "2022-01-04,1,1,1,1,1\n2022-01-05,1,1,1,1\n2022-01-06,1,1,1,1,1\n"},
        {"blank first line", "\n" + kHeader + "2022-01-04,1,1,1,1,1\n"},
        {"not GBK", kHeader + "2022-01-04,1,1,1,1,1\n\x80\n"},
        {"all rows dropped", kHeader + "2022-01-04,1,1,1,0,1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_raw("stockhis/szday/300001.csv", c.text);
        testing::internal::CaptureStdout();
        EXPECT_THROW(stockbase("300001"), std::runtime_error);
        testing::internal::GetCapturedStdout();
    }
    // A folder where the day file should be.
    tmp.make_dir("stockhis/szday/300002.csv");
    testing::internal::CaptureStdout();
    EXPECT_THROW(stockbase("300002"), std::runtime_error);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Exception create tinypd"));
}

// ---- Date cells that read as numbers ---------------------------------------------------------------------

// The day file of kDates with closes 1..6 (open = close, volume 1000 + row), the date cell of row
// `numeric_row` written as eight digits without dashes, which reads as a number.
std::string day_file_with_number_date(std::size_t numeric_row) {
    // Row i gets close i + 1 and volume 1000 + i. Only the numeric_row date loses its dashes.
    std::string text = kHeader;
    for (std::size_t i = 0; i < kDates.size(); ++i) {
        std::string day = kDates[i];
        if (i == numeric_row) day.erase(std::remove(day.begin(), day.end(), '-'), day.end());
        const std::string c = std::to_string(i + 1);
        text += day + "," + c + "," + c + "," + c + "," + c + "," + std::to_string(1000 + i) + "\n";
    }
    return text;
}

// The latest date text on or before `day` by the plain walk: step back one calendar day at a time
// from `day` until a date text of the file is met, never below the first date text.
std::optional<std::pair<std::string, std::int64_t>> walk_back(const std::vector<std::string>& texts,
                                                              const std::vector<std::int64_t>& rows,
                                                              const std::string& day) {
    // Reference for get_pre_trade: nothing before the first date text. Otherwise it steps back one
    // day at a time, with a linear scan for a match each day.
    if (texts.empty() || day < texts.front()) return std::nullopt;
    for (std::string w = day; !(w < texts.front()); w = cf::_date_add(w, -1)) {
        for (std::size_t k = 0; k < texts.size(); ++k)
            if (texts[k] == w) return std::make_pair(w, rows[k]);
    }
    return std::nullopt;
}

TEST_F(StoreTest, StockWithANumberDateCellLoadsAndNoDateFindsThatRow) {
    struct Case {
        std::string name;
        std::size_t row;           // the row whose date cell is a number
        std::string trading_date;  // that row's date, which is then no trading day of the stock
        std::optional<std::pair<std::string, std::int64_t>> pre;  // get_pre_trade(trading_date)
        std::int64_t idx;                                         // get_idx(trading_date)
    };
    using P = std::pair<std::string, std::int64_t>;
    // Removing one date text shifts the lookups. With row 0 numeric, the first date text is the
    // second date, so a lookup on the first date gives no value, and get_idx gives row 1.
    const std::vector<Case> cases = {
        {"first row", 0, "2022-01-04", std::nullopt, 1},  // the first date text is 2022-01-05
        {"middle row", 2, "2022-01-06", P{"2022-01-05", 1}, 3},
        {"last row", 5, "2022-01-11", P{"2022-01-10", 4}, 5},  // no date text >= it: len - 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_raw("stockhis/szday/300001.csv", day_file_with_number_date(c.row));
        // An ex-rights event on a date text after the number row, and one written as digits on
        // the number row's own date: only the first enters the factor chain.
        const std::string number_text =
            kDates[c.row].substr(0, 4) + kDates[c.row].substr(5, 2) + kDates[c.row].substr(8, 2);
        // The next trading date, or the same date when the number row is last.
        const std::string later = c.row + 1 < kDates.size() ? kDates[c.row + 1] : kDates[c.row];
        Store st;
        st.chuquan = {testsupport::CqFile{
            "a.csv", {{"300001", "", "10", "", later}, {"300001", "", "10", "", number_text}}, std::nullopt}};
        write(st);
        auto cqs = std::make_shared<const stocks::CqTable>(stocks::load_cqs({"300001"}));
        const stockbase sb("300001", cqs);

        // Loaded, every row in its place.
        ASSERT_TRUE(sb.loaded());
        ASSERT_EQ(sb.len, 6);
        EXPECT_EQ(sb.fac_minidx, 0);
        for (std::int64_t r = 0; r < sb.len; ++r) {
            EXPECT_EQ(sb.gvd("close", r), static_cast<double>(r + 1)) << r;
            EXPECT_EQ(sb.gvd("volume", r), static_cast<double>(1000 + r)) << r;
            // date_is_text is false only on the number row.
            EXPECT_EQ(sb.date_is_text(r), static_cast<std::size_t>(r) != c.row) << r;
        }
        const auto nrow = static_cast<std::int64_t>(c.row);
        const double number = std::stod(number_text);
        // Row reads give the cell as it was read: the number.
        const cf::Value cell = sb.gv("date", nrow);
        ASSERT_TRUE(cell.is_double());
        EXPECT_EQ(cell.as_double(), number);
        EXPECT_EQ(sb.gv(cf::Value("date"), cf::Value(nrow)).as_double(), number);
        const cf::Value pair = sb.gv(cf::Value(cf::List{cf::Value("date"), cf::Value("close")}), cf::Value(nrow), 2);
        EXPECT_EQ(pair.as_list()[0].as_double(), number);
        EXPECT_EQ(sb.gv_set({"date", "close"}, nrow)[1].as_double(), static_cast<double>(nrow + 1));
        EXPECT_EQ(sb.gvs("date")->cell(c.row).as_double(), number);
        EXPECT_TRUE(sb.gv("date", (nrow + 1) % sb.len).is_text());
        // idxdates and dates keep the row, in the number's text form.
        EXPECT_EQ(sb.idxdates()[c.row], cf::to_text(cf::Value(number)));
        EXPECT_EQ(&sb.dates(), &sb.idxdates());
        stockbase copy = sb;
        copy.setid(nrow);
        EXPECT_EQ(copy.date, cf::to_text(cf::Value(number)));
        EXPECT_EQ(copy.close, static_cast<double>(nrow + 1));

        // No date lookup finds the row: not its date, not the digits, not the number's text form.
        EXPECT_EQ(sb.dateidxs().size(), 5u);
        for (const auto& e : sb.dateidxs()) EXPECT_NE(e.second, nrow) << e.first;
        for (const std::string& key : {c.trading_date, number_text, cf::to_text(cf::Value(number))}) {
            EXPECT_EQ(sb.row_of(key), std::nullopt) << key;
            EXPECT_THROW(sb.gv(cf::Value("close"), cf::Value(key), 1), std::runtime_error) << key;
        }
        EXPECT_THROW(sb.gv(cf::Value("close"), cf::Value(number), 1), std::runtime_error);
        for (std::size_t i = 0; i < kDates.size(); ++i) {
            if (i == c.row) continue;
            EXPECT_EQ(sb.gv(cf::Value("close"), cf::Value(kDates[i]), 1).as_double(), double(i + 1));
        }

        // The calendar passes over the row.
        std::vector<std::string> texts;
        std::vector<std::int64_t> rows;
        for (std::size_t i = 0; i < kDates.size(); ++i) {
            if (i == c.row) continue;
            texts.push_back(kDates[i]);
            rows.push_back(static_cast<std::int64_t>(i));
        }
        EXPECT_EQ(sb.get_pre_trade(c.trading_date), c.pre);
        // Every day in the range must give the same answer as the reference walk over the
        // remaining date texts.
        for (std::string day = "2021-12-30"; day <= "2022-01-25"; day = cf::_date_add(day, 1))
            EXPECT_EQ(sb.get_pre_trade(day), walk_back(texts, rows, day)) << day;
        EXPECT_EQ(sb.get_trade_dates("2022-01-01", "2022-12-31"), texts);
        // The number's text form sorts inside this range, yet it is left out because it is not a
        // date text.
        EXPECT_EQ(sb.get_trade_dates("2", "3"), texts);  // the number's text form lies in that range
        EXPECT_EQ(sb.get_idx(c.trading_date), c.idx);

        // The factor chain: the later event halves the factor from its row; the digits never match.
        std::vector<double> facs(6, 1.0);
        if (c.row + 1 < kDates.size())
            for (std::size_t i = c.row + 1; i < facs.size(); ++i) facs[i] = 0.5;
        EXPECT_EQ(*sb.facs, facs);
        if (c.row + 1 < kDates.size())
            EXPECT_THAT(sb.cqidxs, ElementsAre(nrow + 1));
        else
            EXPECT_TRUE(sb.cqidxs.empty());
    }
}

// When every date cell is a number, rows and values load, but no date lookup finds anything.
TEST_F(StoreTest, StockWhoseDateCellsAreAllNumbersHasNoTradingDay) {
    write_raw("stockhis/szday/300001.csv", kHeader + "20220104,1,1,1,1,1\n20220105,2,2,2,2,2\n");
    const stockbase sb("300001");
    ASSERT_EQ(sb.len, 2);
    EXPECT_EQ(sb.gvd("close", 1), 2.0);
    EXPECT_TRUE(sb.dateidxs().empty());
    EXPECT_EQ(sb.get_pre_trade("2022-01-05"), std::nullopt);
    EXPECT_EQ(sb.get_pre_trade("9999-12-31"), std::nullopt);
    EXPECT_TRUE(sb.get_trade_dates("", "9").empty());
    // With no date text, get_idx gives the last row, len - 1 = 1.
    EXPECT_EQ(sb.get_idx("2022-01-04"), 1);
    EXPECT_THAT(*sb.facs, ElementsAre(1.0, 1.0));
}

// Row 0 is a number and the second date repeats.
TEST_F(StoreTest, NumberDateCellBeforeARepeatedDateWalksFromTheFirstDateText) {
    // A repeated date rules out the binary search: the day-by-day walk runs, bounded by the first
    // date text (row 1), not by the number in row 0.
    write_raw("stockhis/szday/300001.csv",
              kHeader + "20220104,1,1,1,1,1\n2022-01-05,2,2,2,2,2\n2022-01-05,3,3,3,3,3\n2022-01-07,4,4,4,4,4\n");
    const stockbase sb("300001");
    ASSERT_EQ(sb.len, 4);
    using P = std::pair<std::string, std::int64_t>;
    // The walk stops at the first date text, so an earlier date gives no value.
    EXPECT_EQ(sb.get_pre_trade("2022-01-04"), std::nullopt);
    EXPECT_EQ(sb.get_pre_trade("2022-01-05"), (P{"2022-01-05", 2}));
    EXPECT_EQ(sb.get_pre_trade("2022-01-06"), (P{"2022-01-05", 2}));
    EXPECT_EQ(sb.get_pre_trade("2022-01-09"), (P{"2022-01-07", 3}));
    EXPECT_THAT(sb.get_trade_dates("2022-01-01", "2022-01-31"), ElementsAre("2022-01-05", "2022-01-05", "2022-01-07"));
    EXPECT_EQ(sb.get_idx("2022-01-01"), 1);
    EXPECT_EQ(sb.fac_minidx, 0);
}

// An index does not accept a numeric date cell. The error names the file and the one-based data
// row.
TEST_F(StoreTest, IndexWithANumberDateCellFailsNamingFileAndRow) {
    for (const std::size_t row : {std::size_t{0}, std::size_t{2}, std::size_t{5}}) {
        SCOPED_TRACE(row);
        write_raw("stockhis/zhishu/sh.000001.csv", day_file_with_number_date(row));
        try {
            const stockbase sb("sh.000001");
            ADD_FAILURE() << "the index loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("./stockhis/zhishu/sh.000001.csv"));
            EXPECT_THAT(e.what(), HasSubstr("row " + std::to_string(row + 1) + " "));
        }
    }
    // A blank line does not count as a row.
    std::string text = day_file_with_number_date(3);
    // A blank line inserted after the header does not shift the count, so zero-based row 3 is
    // still reported as row 4.
    text.insert(kHeader.size(), "\n");
    write_raw("stockhis/zhishu/sh.000001.csv", text);
    try {
        const stockbase sb("sh.000001");
        ADD_FAILURE() << "the index loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("row 4 "));
    }
}

// A bonus on row 2 halves the factor there. The adjusted object divides prices by the factor: 5 /
// 0.5 = 10, and high (5 + 0.1) / 0.5 = 10.2.
TEST_F(StoreTest, FuquanDividesStockPricesByTheirFactor) {
    Store s;
    s.securities = {stock("300001", {10, 10, 5, 5})};
    s.chuquan = {testsupport::CqFile{"a.csv", {{"300001", "", "10", "", "2022-01-06"}}, std::nullopt}};
    write(s);
    auto cqs = std::make_shared<const stocks::CqTable>(stocks::load_cqs({"300001"}));
    const stockbase plain("300001", cqs);
    const stockbase adjusted("300001", cqs, "", true);
    EXPECT_EQ(plain.gvd("close", 3), 5.0);
    EXPECT_EQ(adjusted.gvd("close", 3), 10.0);
    EXPECT_EQ(adjusted.gvd("open", 2), 10.0);
    EXPECT_EQ(adjusted.gvd("high", 2), (5 + 0.1) / 0.5);
    EXPECT_EQ(adjusted.gvd("close", 1), 10.0);
    EXPECT_EQ(adjusted.gvd("volume", 3), 1000000.0);
    // gvreal divides by the factor on the fly.
    EXPECT_EQ(plain.gvreal("close", cf::Value(std::int64_t{3})).as_double(), 10.0);
    EXPECT_EQ(plain.gvreal("close", cf::Value("2022-01-05"), 1).as_double(), 10.0);
    EXPECT_THROW(plain.gvreal("date", cf::Value(std::int64_t{3})), std::runtime_error);
}

}  // namespace
