// The update status, the download status, the close-price query and the index curve.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/runs/simulation_page.h"
#include "app/update/dataupdate.h"
#include "app_fixture.h"
#include "common/atomic_file.h"

namespace apptest {
namespace {

// ---- get_data_update_status ------------------------------------------------------------------

using UpdateStatus = AppTest;

TEST_F(UpdateStatus, CreatesTheFileWhenMissing) {
    EXPECT_EQ(call_text("get_data_update_status"), R"({"success": true, "last_download_date": "未下载"})");
    EXPECT_EQ(tmp.read_bytes("data_status.json"),
              "{\n  \"last_download_date\": \"未下载\",\n  \"model\": \"opensale\"\n}");
}

TEST_F(UpdateStatus, ReadsAndCompletesAnExistingFile) {
    struct Case {
        std::string file;
        std::string reply_date;  // JSON text of the reply's value
        std::string file_after;  // empty: unchanged
    };
    const std::vector<Case> cases = {
        // Only a date: the reply carries it, the file gains "model" after it.
        {R"({"last_download_date": "2024-01-05"})", R"("2024-01-05")",
         "{\n  \"last_download_date\": \"2024-01-05\",\n  \"model\": \"opensale\"\n}"},
        // Already complete (in a form that a rewrite would change): left alone.
        {R"({"model": "x", "last_download_date": "2024-01-05"})", R"("2024-01-05")", ""},
        // Without a date: "未下载", and the file is completed all the same.
        {R"({"other": 1})", R"("未下载")", "{\n  \"other\": 1,\n  \"model\": \"opensale\"\n}"},
        // A value that is not a text is handed on as it is.
        {R"({"last_download_date": 20240105, "model": "opensale"})", "20240105", ""},
        // Unreadable content: "未下载" and the file stays.
        {"{not json", R"("未下载")", ""},
        {R"(["last_download_date"])", R"("未下载")", ""},
        {"", R"("未下载")", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        tmp.write_bytes("data_status.json", c.file);
        EXPECT_EQ(call_text("get_data_update_status"),
                  R"({"success": true, "last_download_date": )" + c.reply_date + "}");
        EXPECT_EQ(tmp.read_bytes("data_status.json"), c.file_after.empty() ? c.file : c.file_after);
    }
}

TEST_F(UpdateStatus, AFolderInPlaceOfTheFileIsUnreadable) {
    tmp.make_dir("data_status.json/inner");
    EXPECT_EQ(call_text("get_data_update_status"), R"({"success": true, "last_download_date": "未下载"})");
    EXPECT_TRUE(tmp.exists("data_status.json/inner"));
}

// ---- get_download_status ---------------------------------------------------------------------

TEST_F(AppTest, DownloadStatusBeforeAnyUpdate) {
    app::reset_download_status();
    EXPECT_EQ(call_text("get_download_status"),
              R"({"success": true, "status": {"is_downloading": false, "current_file": "", "progress": 0, )"
              R"("total_files": 0, "current_file_index": 0}})");
}

// ---- get_stock_close_price -------------------------------------------------------------------

class ClosePrice : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        const std::string header = "date,open,high,low,close,volume\r\n";
        tmp.write_bytes("stockhis/shday/600000.csv", header +
                                                         "2024-01-02,10,11,9,10.5,100\r\n"
                                                         "2024-01-03,10,11,9,10.6,100\r\n"
                                                         "2024-01-03,10,11,9,99,100\r\n"  // the first one counts
                                                         "\r\n"
                                                         "2024-01-04,10,11,9\r\n"  // four fields: skipped
                                                         "2024-01-04,1,1,1, 10.7 ,1\r\n");
        tmp.write_bytes("stockhis/shday/688001.csv", header + "2024-01-02,1,1,1,20.25,1\n");
        tmp.write_bytes("stockhis/szday/300001.txt", "2024-01-02,1,1,1,5.5,1\n2024-01-03,1,1,1,5.6,1\n");
        tmp.write_bytes("stockhis/szday/300001.csv", header + "2024-01-04,1,1,1,9.9,1\n");
        tmp.write_bytes("stockhis/szday/000001.csv", header + "2024-01-02\r2024-01-03,1,1,1,7.5,1\r");
        tmp.write_bytes("stockhis/szday/000002.csv", header + "2024-01-02,1,1,1,abc,1\n");
        tmp.write_bytes("stockhis/szday/000003.csv", "");
        tmp.write_bytes("stockhis/szday/000004.csv", header + "2024-01-02,1,1,1,3.5,1\n2024-01-03,\xff\xff,1\n");
        tmp.write_bytes("stockhis/szday/000005.csv", "\x81\x30" + header);  // an undecodable header
        tmp.write_bytes("stockhis/zhishu/sh.000001.csv", header + "2024-01-02,1,1,1,300000,1\n");
    }
    double price(const json& code, const json& date) {
        const json r = call("get_stock_close_price", {code, date});
        EXPECT_TRUE(r.is_number_float()) << r.dump();
        return r.get<double>();
    }
};

TEST_F(ClosePrice, AnswersTheCloseOfTheFirstMatchingRow) {
    struct Case {
        json code;
        json date;
        double expected;
    };
    const std::vector<Case> cases = {
        {"600000", "2024-01-02", 10.5},
        // two rows of the date: the first
        {"600000", "2024-01-03", 10.6},
        // a four-field row is skipped, a later one answers
        {"600000", "2024-01-04", 10.7},
        // no row
        {"600000", "2024-01-05", 0.0},
        // the date is used as passed
        {"600000", " 2024-01-02", 0.0},
        {"600000", "2024-1-2", 0.0},
        // a date that is not a text matches nothing
        {"600000", 20240102, 0.0},
        // 68 lives in shday
        {"688001", "2024-01-02", 20.25},
        // .txt before .csv
        {"300001", "2024-01-03", 5.6},
        // ... and the .csv is never read
        {"300001", "2024-01-04", 0.0},
        // the .txt's first row is taken for its header
        {"300001", "2024-01-02", 0.0},
        // lone CR line ends
        {"000001", "2024-01-03", 7.5},
        // a close that is not a number
        {"000002", "2024-01-02", 0.0},
        // an empty file
        {"000003", "2024-01-02", 0.0},
        // bad bytes after the match are never read
        {"000004", "2024-01-02", 3.5},
        // ... but they fail a search that reaches them
        {"000004", "2024-01-03", 0.0},
        // an undecodable header
        {"000005", "2024-01-02", 0.0},
        // no file
        {"601234", "2024-01-02", 0.0},
        // index codes have no folder here
        {"sh.000001", "2024-01-02", 0.0},
        // a code whose first two digits name no folder
        {"830001", "2024-01-02", 0.0},
        // not six digits
        {"60000", "2024-01-02", 0.0},
        {"6000000", "2024-01-02", 0.0},
        {"60/../", "2024-01-02", 0.0},
        {"00../x", "2024-01-02", 0.0},
        {" 600000", "2024-01-02", 0.0},
        // a code that is not a text
        {600000, "2024-01-02", 0.0},
        {nullptr, "2024-01-02", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.dump() + " " + c.date.dump());
        EXPECT_EQ(price(c.code, c.date), c.expected);
    }
}

TEST_F(ClosePrice, IsAPlainFunctionForOtherServices) {
    EXPECT_EQ(app::get_stock_close_price(api->dir(), "600000", "2024-01-02"), 10.5);
    EXPECT_EQ(app::get_stock_close_price(api->dir(), std::string("688001"), std::string("2024-01-02")), 20.25);
}

// ---- get_market_data -------------------------------------------------------------------------

class MarketData : public AppTest {
protected:
    void index_file(const std::string& rows) {
        tmp.write_bytes("stockhis/zhishu/sh.000001.csv", "date,open,high,low,close,volume\r\n" + rows);
    }
    std::string curve(const json& start, const json& end) { return call_text("get_market_data", {start, end}); }
};

TEST_F(MarketData, TheIndexCurveOverARange) {
    index_file(
        "2024-01-02,1,1,1,300000,1\r\n"
        "2024-01-03,1,1,1,330000,1\r\n"
        "2024-01-04,1,1,1,270000,1\r\n"
        "2024-01-05,1,1,1,300000,1\r\n");
    struct Case {
        json start;
        json end;
        std::string expected;
    };
    const std::string empty = R"({"dates": [], "close_prices": [], "net_values": []})";
    const std::vector<Case> cases = {
        {"2024-01-03", "2024-01-04",
         R"({"dates": ["2024-01-03", "2024-01-04"], "close_prices": [330000.0, 270000.0], )"
         R"("net_values": [1.0, 0.8181818181818182]})"},
        {"", "2024-01-02", R"({"dates": ["2024-01-02"], "close_prices": [300000.0], "net_values": [1.0]})"},
        {"2024-01-05", "2024-12-31", R"({"dates": ["2024-01-05"], "close_prices": [300000.0], "net_values": [1.0]})"},
        {"2024-01-02", "", empty},
        {"2024-01-04", "2024-01-03", empty},
        {"2025-01-01", "2025-12-31", empty},
        {20240102, "2024-01-05", "{}"},  // a bound that cannot be compared with text
        {"2024-01-02", nullptr, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start.dump() + " " + c.end.dump());
        EXPECT_EQ(curve(c.start, c.end), c.expected);
    }
    const json whole = app::get_market_data(api->dir(), "", "9999");
    ASSERT_EQ(whole["net_values"].size(), 4u);
    EXPECT_EQ(whole["net_values"][3], 1.0);
    EXPECT_EQ(whole["close_prices"][1], 330000.0);
}

TEST_F(MarketData, FailuresAnswerAnEmptyObject) {
    EXPECT_EQ(curve("2024-01-01", "2024-12-31"), "{}");  // no index file
    struct Case {
        const char* what;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"first close 0", "date,close\r\n2024-01-02,0\r\n2024-01-03,5\r\n"},
        {"a close that is not a number", "date,close\r\n2024-01-02,5\r\n2024-01-03,abc\r\n"},
        {"no close column", "date,open\r\n2024-01-02,5\r\n"},
        {"no date column", "day,close\r\n2024-01-02,5\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tmp.write_bytes("stockhis/zhishu/sh.000001.csv", c.file);
        EXPECT_EQ(curve("2024-01-01", "2024-12-31"), "{}");
    }
    // A zero close later in the range is no failure.
    tmp.write_bytes("stockhis/zhishu/sh.000001.csv", "date,close\r\n2024-01-02,5\r\n2024-01-03,0\r\n");
    EXPECT_EQ(curve("2024-01-01", "2024-12-31"),
              R"({"dates": ["2024-01-02", "2024-01-03"], "close_prices": [5.0, 0.0], "net_values": [1.0, 0.0]})");
}

}  // namespace
}  // namespace apptest
