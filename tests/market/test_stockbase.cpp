// One security's day data: where day files are found, which rows survive the load, the column
// map and reads, the calendar lookups, the unloaded state and the load failures.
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
using testsupport::raw_security;
using testsupport::Security;
using testsupport::Store;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kHeader = "date,open,high,low,close,volume\n";

// Trading dates 2022-01-04 (Tue) .. 2022-01-07 (Fri), then 2022-01-10 (Mon), 2022-01-11.
const std::vector<std::string> kDates = {"2022-01-04", "2022-01-05", "2022-01-06",
                                         "2022-01-07", "2022-01-10", "2022-01-11"};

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
        {"600000", true, "./stockhis/shday", 10},   {"688001", true, "./stockhis/shday", 11},
        {"300001", true, "./stockhis/szday", 12},   {"000001", true, "./stockhis/szday", 13},
        {"sh.000001", true, "./stockhis/zhishu", 14}, {"300002", false, "./stockhis/szday", 0},
        {"300099", false, "./stockhis/szday", 0},   {"120001", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const stockbase sb(c.code);
        EXPECT_EQ(sb.loaded(), c.loaded);
        EXPECT_EQ(sb.dir.value_or(""), c.dir);
        if (c.loaded) {
            EXPECT_EQ(sb.len, 1);
            EXPECT_EQ(sb.gvd("close", 0), c.close);
        } else {
            EXPECT_EQ(sb.len, 0);
            EXPECT_FALSE(sb.datas.has_value());
            EXPECT_EQ(sb.facs, nullptr);
        }
    }
}

// ---- Rows that survive ------------------------------------------------------------------------------

TEST_F(StoreTest, StockRowsWithoutPositiveCloseAreDropped) {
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
    EXPECT_EQ(sb.row_of("2022-01-07"), 1);
    EXPECT_EQ(sb.row_of("2022-01-05"), std::nullopt);
    EXPECT_EQ(sb.gvd("close", 1), 10.8);
}

TEST_F(StoreTest, EmptyCloseFailsAStockButIsDroppedFromAnIndex) {
    const std::string text = kHeader + "2022-01-04,100,100,100,500,7\n2022-01-05,100,100,100,,7\n2022-01-06,1,1,1,600,7\n";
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

TEST_F(StoreTest, RowWithAnEmptyCellInAnyColumnIsDropped) {
    Store s;
    s.securities = {raw_security("600000", "date,open,high,low,close,volume,amount\n"
                                           "2022-01-04,1,2,0.5,1.5,100,9\n"
                                           "2022-01-05,1,2,0.5,1.5,100,\n"
                                           "2022-01-06,1,2,0.5,1.5,,9\n"
                                           "2022-01-07,1,2,0.5,1.5,100,x\n")};
    write(s);
    const stockbase sb("600000");
    EXPECT_THAT(sb.dates(), ElementsAre("2022-01-04", "2022-01-07"));
    EXPECT_FALSE(sb.datas->contains("amount"));
}

TEST_F(StoreTest, ColumnsAreFoundByNameInAnyOrder) {
    Store s;
    s.securities = {raw_security("300001", "volume, close ,date,low,high,open\r\n"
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
    EXPECT_EQ(sb.fac_minidx, 0);
    EXPECT_EQ(sb.datas->at("facs").num_ptr(), sb.facs);
    EXPECT_EQ(&sb.dates(), &sb.idxdates());
}

TEST_F(StoreTest, GvByRowByDateAndByKeyList) {
    Store s;
    s.securities = {stock("300001", {10, 11, 12})};
    write(s);
    const stockbase sb("300001");

    EXPECT_EQ(sb.gv("close", "2022-01-04", 1), sb.gv("close", cf::Value(std::int64_t{0}), 0));
    EXPECT_TRUE(sb.gv("close", std::int64_t{0}).is_double());
    EXPECT_EQ(sb.gv("date", std::int64_t{2}).text(), "2022-01-06");

    const cf::Value pair = sb.gv(cf::Value(cf::List{"open", "close"}), cf::Value(std::int64_t{0}), 2);
    ASSERT_TRUE(pair.is_list());
    EXPECT_EQ(pair.as_list().size(), 2u);
    EXPECT_EQ(pair.as_list()[0].as_double(), 10.0);
    EXPECT_EQ(pair.as_list()[1].as_double(), 10.0);

    for (std::int64_t type : {3, -1, 7}) EXPECT_TRUE(sb.gv("close", cf::Value(std::int64_t{0}), type).is_none());

    // A negative row counts from the end.
    EXPECT_EQ(sb.gvd("close", -1), 12.0);
    EXPECT_EQ(sb.gvd("close", -3), 10.0);
    EXPECT_THROW(sb.gvd("close", -4), std::runtime_error);
    EXPECT_THROW(sb.gvd("close", 3), std::runtime_error);
    EXPECT_THROW(sb.gv("nokey", std::int64_t{0}), std::runtime_error);
    EXPECT_THROW(sb.gv("close", "2022-01-08", 1), std::runtime_error);  // not a trading day
    EXPECT_THROW(sb.gv("close", cf::Value(std::int64_t{0}), 0, true), std::runtime_error);  // no virtual map

    EXPECT_EQ(sb.gvs("close")->nums().size(), 3u);
    EXPECT_EQ(sb.gvs("money"), nullptr);
    const std::vector<cf::Value> set = sb.gv_set({"date", "low"}, 1);
    EXPECT_EQ(set[0].text(), "2022-01-05");
    EXPECT_EQ(set[1].as_double(), 11 - 0.1);
}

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
    EXPECT_EQ(sb.money, 400.0);  // no money column: the volume
}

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
    sb.add_atech("avg0");
    EXPECT_EQ(sb.datas->at("avg0").num_ptr(), sb.datas->at("mid").num_ptr());
    EXPECT_THROW(sb.add_atech("avgprice"), std::runtime_error);
    stockbase none("300999");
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
        {"2022-01-08", R{{"2022-01-07", 3}}},  // Saturday -> Friday
        {"2022-01-09", R{{"2022-01-07", 3}}},  // Sunday -> Friday
        {"2022-01-04", R{{"2022-01-04", 0}}},  // the first trading date itself
        {"2022-01-03", std::nullopt},           // before the first trading date
        {"2021-12-31", std::nullopt},
        {"2022-01-18", R{{"2022-01-11", 5}}},  // a week after the last
        {"2030-06-30", R{{"2022-01-11", 5}}},
        {"2022-01-10", R{{"2022-01-10", 4}}},
        {"2022-1-9", R{{"2022-01-07", 3}}},    // one-digit month and day are read as well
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
    EXPECT_THAT(sb.get_trade_dates("2022-01-01", "2022-01-05"), ElementsAre("2022-01-04", "2022-01-05"));
    EXPECT_TRUE(sb.get_trade_dates("2022-01-06", "2022-01-04").empty());
    EXPECT_THAT(sb.get_trade_dates("2022-01-05", "2022-01-05"), ElementsAre("2022-01-05"));
    EXPECT_THAT(sb.get_trade_dates("", "9999"), ElementsAre("2022-01-04", "2022-01-05", "2022-01-06"));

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
    const std::vector<Case> cases = {
        {"header only", kHeader},
        {"empty file", ""},
        {"missing volume column", "date,open,high,low,close\n2022-01-04,1,1,1,1\n"},
        {"text in open", kHeader + "2022-01-04,abc,1,1,1,1\n"},
        {"text close", kHeader + "2022-01-04,1,1,1,abc,1\n"},
        {"more cells than names", kHeader + "2022-01-04,1,1,1,1,1\n2022-01-05,1,1,1,1,1,1\n"},
        {"fewer cells than names", kHeader + "2022-01-04,1,1,1,1,1\n2022-01-05,1,1,1,1\n2022-01-06,1,1,1,1,1\n"},
        {"blank first line", "\n" + kHeader + "2022-01-04,1,1,1,1,1\n"},
        {"date that reads as a number", kHeader + "20220104,1,1,1,1,1\n"},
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
