// The data update against a data server on the loopback interface: the replies, the download
// progress, the merge of full and incremental archives, hostile archives and the status file.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/update/dataupdate.h"
#include "app_fixture.h"
#include "common/atomic_file.h"
#include "common/atomic_file_faults.h"
#include "common/csv.h"
#include "common/jsonio.h"
#include "common/textcodec.h"
#include "market/stocks.h"
#include "support/store.h"
#include "update_support.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

// Polls `done` every 2 ms for at most 20 s.
bool wait_until(const std::function<bool()>& done) {
    // The deadline is taken once, so a slow `done` eats into the 20 s instead of extending it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check after the deadline, so a condition met during the final sleep still counts.
    return done();
}

// Repeats a..z, e.g. filler(28) is "abcdefghijklmnopqrstuvwxyzab", so a file's content shows both
// its length and the order of its bytes.
std::string filler(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Whether `s` (a reply's message, converted from its json text) begins with `prefix`.
bool starts_with(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

// The status reply of an update that never reached its downloads; tests compare the whole text,
// member order included.
const char* const kZeroStatus =
    R"({"is_downloading": false, "current_file": "", "progress": 0, "total_files": 0, "current_file_index": 0})";

// ---- Request and reply -----------------------------------------------------------------------

TEST_F(UpdateTest, WithoutLoginNothingHappens) {
    // With nobody logged in the update is refused before it makes the scratch folders or sends any
    // request.
    call("logout");
    EXPECT_EQ(text(update()), R"({"success": false, "message": "请先登录"})");
    EXPECT_FALSE(exists("tmp"));
    EXPECT_FALSE(exists("stockhis"));
    EXPECT_TRUE(stub->requests().empty());
}

// With no server setting the update fails as a request failure whose message names the missing
// variable.
TEST_F(UpdateTest, WithoutServerSettingTheRequestFailsWithAReason) {
    ::unsetenv("TAVREL_DATA_SERVER");
    const json r = update();
    EXPECT_EQ(r["success"], false);
    const std::string message = r["message"];
    EXPECT_TRUE(starts_with(message, "数据申请失败: ")) << message;
    EXPECT_NE(message.find("TAVREL_DATA_SERVER"), std::string::npos) << message;
    // The folders are made before the request; the record is untouched.
    EXPECT_TRUE(fs::is_directory(file("tmp")));
    EXPECT_TRUE(fs::is_directory(file("stockhis")));
    EXPECT_EQ(text(status()), kZeroStatus);
}

TEST_F(UpdateTest, InvalidSettingsAreNamed) {
    // Each numeric setting in turn gets a value that is not a number; it is unset again so the
    // next round sees only its own bad setting.
    for (const char* name :
         {"TAVREL_CONNECT_TIMEOUT", "TAVREL_STALL_TIMEOUT", "TAVREL_DOWNLOAD_TIMEOUT", "TAVREL_UNPACK_LIMIT_MB"}) {
        SCOPED_TRACE(name);
        ::setenv(name, "ten", 1);
        const std::string message = update()["message"];
        EXPECT_TRUE(starts_with(message, "数据申请失败: ")) << message;
        EXPECT_NE(message.find(name), std::string::npos) << message;
        ::unsetenv(name);
    }
    ::setenv("TAVREL_DATA_SERVER", "ftp://127.0.0.1", 1);
    // A server setting with a scheme other than http is also a request failure, and no request
    // reaches the stub.
    EXPECT_TRUE(starts_with(update()["message"], "数据申请失败: "));
    EXPECT_TRUE(stub->requests().empty());
}

// Each case replaces the listing reply: the code must be the string "200"; no, null or empty data
// means nothing new; a body that is not JSON or not UTF-8, or an HTTP error, is a request failure;
// JSON of the wrong shape is a general failure.
TEST_F(UpdateTest, RepliesToTheServersAnswers) {
    struct Case {
        const char* what;
        StubResponse response;
        std::string expected;  // the whole reply, or the prefix of the message when `prefix`
        bool prefix = false;
    };
    const auto body = [](const std::string& b) {
        StubResponse r;
        r.body = b;
        return r;
    };
    const auto error = [](int status, const std::string& reason) {
        StubResponse r;
        r.status = status;
        r.reason = reason;
        r.body = "<html>error</html>";
        return r;
    };
    const std::string refused = R"({"success": false, "message": "数据申请失败"})";
    // The reply for "only the first element" shows that the first element of data is not taken as
    // an archive.
    const std::string nothing = R"({"success": true, "message": "没有新数据需要更新"})";
    const std::vector<Case> cases = {
        {"code as a number", body(R"({"code": 200, "data": [[], ["d", "http://127.0.0.1:1/a.zip", "inc"]]})"), refused},
        {"another code", body(R"({"code": "500", "data": []})"), refused},
        {"no code", body(R"({"data": []})"), refused},
        {"no data", body(R"({"code": "200"})"), nothing},
        {"null data", body(R"({"code": "200", "data": null})"), nothing},
        {"empty data", body(R"({"code": "200", "data": []})"), nothing},
        {"only the first element", body(R"({"code": "200", "data": [["x", "y", "z"]]})"), nothing},
        {"HTTP 404", error(404, "Not Found"), R"({"success": false, "message": "数据申请失败: Not Found"})"},
        {"HTTP 500 with its own phrase", error(500, "Broken Here"),
         R"({"success": false, "message": "数据申请失败: Broken Here"})"},
        {"not JSON", body("<html>hello</html>"), "数据申请失败: ", true},
        {"not UTF-8", body("{\"code\": \"2\xff\xfe\"}"), "数据申请失败: ", true},
        {"empty body", body(""), "数据申请失败: ", true},
        {"JSON but not an object", body(R"(["code", "200"])"), "数据更新失败: ", true},
        {"data not a list", body(R"({"code": "200", "data": {"a": 1}})"), "数据更新失败: ", true},
    };
    // A file left in tmp/ shows that none of these replies clears the scratch folder.
    write("tmp/keep.txt", "kept");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stub->serve("/predata.php", c.response);
        const json r = update();
        if (c.prefix) {
            EXPECT_EQ(r["success"], false);
            EXPECT_TRUE(starts_with(r["message"], c.expected)) << text(r);
        } else {
            EXPECT_EQ(text(r), c.expected);
        }
        // None of these reaches the downloads: the scratch folder and the record stay.
        EXPECT_EQ(read("tmp/keep.txt"), "kept");
        EXPECT_EQ(text(status()), kZeroStatus);
        // None of these cases writes data_status.json.
        EXPECT_FALSE(exists("data_status.json"));
    }
}

TEST_F(UpdateTest, AClosedPortIsARequestFailure) {
    ::setenv("TAVREL_DATA_SERVER", ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
    const json r = update();
    EXPECT_EQ(r["success"], false);
    EXPECT_TRUE(starts_with(r["message"], "数据申请失败: ")) << text(r);
    // The message must carry a reason after the prefix, not the prefix alone.
    EXPECT_GT(std::string(r["message"]).size(), std::string("数据申请失败: ").size());
}

// The query carries last_download_date only when it holds a date; a missing file, a missing member
// or a non-date text all send an empty date.
TEST_F(UpdateTest, TheRequestCarriesTheLastDownloadDate) {
    struct Case {
        const char* status_file;  // nullptr: none
        std::string query;
    };
    const std::vector<Case> cases = {
        {nullptr, "/predata.php?act=getinc&date="},
        {R"({"last_download_date": "未下载", "model": "opensale"})", "/predata.php?act=getinc&date="},
        {R"({"model": "opensale"})", "/predata.php?act=getinc&date="},
        {R"({"last_download_date": "2024-01-05"})", "/predata.php?act=getinc&date=2024-01-05"},
    };
    // An empty listing makes each update end with nothing new after exactly one request.
    serve_list(json::array());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // The status file of the previous case is removed so each case starts from its own.
        fs::remove(file("data_status.json"));
        if (c.status_file) write("data_status.json", c.status_file);
        const std::size_t before = stub->requests().size();
        EXPECT_EQ(text(update()), R"({"success": true, "message": "没有新数据需要更新"})");
        ASSERT_EQ(stub->requests().size(), before + 1);
        EXPECT_EQ(stub->requests().back(), c.query);
    }
    // A status file that cannot be read is a general failure before any request.
    for (const char* bad : {"{not json", "[1, 2]", R"({"last_download_date": 20240105})"}) {
        // Not JSON, not an object, and a date given as a number; each fails before any request and
        // leaves the file as it was.
        SCOPED_TRACE(bad);
        write("data_status.json", bad);
        const std::size_t before = stub->requests().size();
        const json r = update();
        EXPECT_TRUE(starts_with(r["message"], "数据更新失败: ")) << text(r);
        EXPECT_EQ(stub->requests().size(), before);
        EXPECT_EQ(read("data_status.json"), bad);
    }
}

// The second entry has four elements; the update fails as a general failure, counts two files,
// keeps the index at 1 and writes no status file.
TEST_F(UpdateTest, AnEntryOfMoreThanThreeElementsFailsAndEndsTheDownloading) {
    serve_list(json::array({archive("2024-01-05", "a.dat", "dat", "aaaa"),
                            json::array({"2024-01-06", stub->url("/files/a.dat"), "dat", "extra"})}));
    const json r = update();
    EXPECT_TRUE(starts_with(r["message"], "数据更新失败: ")) << text(r);
    const json s = status();
    EXPECT_EQ(s["is_downloading"], false);
    EXPECT_EQ(s["total_files"], 2);
    EXPECT_EQ(s["current_file_index"], 1);
    EXPECT_FALSE(exists("data_status.json"));
}

// ---- Downloads and progress ------------------------------------------------------------------

TEST_F(UpdateTest, AShortEntryIsSkippedButCounted) {
    // The stub holds c.dat back before its first byte until "third" is opened, so the status can
    // be read in the middle of the update.
    StubResponse gated;
    gated.gate_before = "third";
    // The two-element entry is skipped but still counted: at c.dat two of three entries are
    // behind, so progress is 2 / 3 × 100 rounded down to 66 and the index is 3.
    serve_list(json::array({archive("2024-01-04", "a.dat", "dat", filler(1000)), json::array({"x", "y"}),
                            archive("2024-01-06", "c.dat", "dat", filler(10), gated)}));
    start_update();
    ASSERT_TRUE(stub->wait_reached("third"));
    EXPECT_EQ(
        text(status()),
        R"({"is_downloading": true, "current_file": "c.dat", "progress": 66, "total_files": 3, "current_file_index": 3})");
    stub->open("third");
    // finish collects the reply of the update started by start_update.
    EXPECT_EQ(text(finish()), R"({"success": true, "message": "数据更新成功"})");
    EXPECT_EQ(
        text(status()),
        R"({"is_downloading": false, "current_file": "c.dat", "progress": 100, "total_files": 3, "current_file_index": 3})");
    // Archives of another type are downloaded, not unpacked; the last date counts.
    EXPECT_EQ(read("tmp/a.dat"), filler(1000));
    EXPECT_EQ(read("tmp/c.dat"), filler(10));
    EXPECT_EQ(cf::read_json_file(file("data_status.json")), json({{"last_download_date", "2024-01-06"}}));
    const auto rows = cf::csv_parse(cf::read_file_bytes(file("localdata/oprators.csv")));
    // Header plus one row: the whole update logs once, with "all" as its parameters.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][1], "update_data");
    EXPECT_EQ(rows[1][2], "更新数据");
    EXPECT_EQ(rows[1][4], "all");
}

// The row of an update names the user it was started for, even after that user logs out while it
// runs.
TEST_F(UpdateTest, TheLogRowNamesTheUserWhoStartedTheUpdateAfterALogout) {
    StubResponse gated;
    gated.gate_before = "hold";
    serve_list(json::array({archive("2024-01-04", "a.dat", "dat", filler(10), gated)}));
    start_update();
    ASSERT_TRUE(stub->wait_reached("hold"));
    // The update was admitted for admin; the logout comes while it downloads.
    EXPECT_EQ(text(call("logout")), R"({"success": true})");
    EXPECT_EQ(text(call("get_current_user")), R"({"success": false})");
    stub->open("hold");
    EXPECT_EQ(text(finish()), R"({"success": true, "message": "数据更新成功"})");
    // This call is admitted after the logout, so its row names "unknown".
    call("log_operation", {"f", "o", "p"});  // admitted with nobody logged in
    const auto rows = cf::csv_parse(cf::read_file_bytes(file("localdata/oprators.csv")));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][0], "admin");
    EXPECT_EQ(rows[1][1], "update_data");
    EXPECT_EQ(rows[2][0], "unknown");
}

// b.dat is held before it starts and again after 500 of its 1000 bytes; at the start progress is 1
// / 3 × 100 = 33, and at the middle (1 + 500 / 1000) / 3 × 100 = 50.
TEST_F(UpdateTest, ProgressFollowsTheBytesOfEachArchive) {
    StubResponse second;
    second.gate_before = "start";
    second.gate_mid = "half";
    second.gate_at = 500;
    serve_list(json::array({archive("2024-01-01", "a.dat", "dat", filler(1000)),
                            archive("2024-01-02", "b.dat", "dat", filler(1000), second),
                            archive("2024-01-03", "c.dat", "dat", filler(1000))}));
    start_update();
    ASSERT_TRUE(stub->wait_reached("start"));
    EXPECT_EQ(
        text(status()),
        R"({"is_downloading": true, "current_file": "b.dat", "progress": 33, "total_files": 3, "current_file_index": 2})");
    stub->open("start");
    ASSERT_TRUE(stub->wait_reached("half"));
    // Polled, since the progress may trail the bytes the stub has sent.
    EXPECT_TRUE(wait_until([&] { return status()["progress"] == 50; })) << text(status());
    EXPECT_EQ(status()["current_file_index"], 2);
    stub->open("half");
    EXPECT_EQ(finish()["success"], true);
    EXPECT_EQ(status()["progress"], 100);
    EXPECT_EQ(status()["is_downloading"], false);
}

// Without a length header the share of an archive already downloaded is unknown, so progress stays
// at 0 through the first archive and moves to 1 / 2 × 100 = 50 only when the second starts.
TEST_F(UpdateTest, WithoutALengthHeaderProgressMovesOnlyBetweenArchives) {
    StubResponse first;
    first.send_length = false;
    first.gate_mid = "mid";
    first.gate_at = 40000;
    StubResponse second;
    second.send_length = false;
    second.gate_before = "second";
    serve_list(json::array({archive("2024-01-01", "a.dat", "dat", filler(50000), first),
                            archive("2024-01-02", "b.dat", "dat", filler(3000), second)}));
    start_update();
    ASSERT_TRUE(stub->wait_reached("mid"));
    // Most of the body has reached the file, and the progress has not moved.
    ASSERT_TRUE(wait_until([&] { return fs::exists(file("tmp/a.dat")) && fs::file_size(file("tmp/a.dat")) >= 32768; }));
    // Checked only after at least 32768 bytes of the first archive are on disk.
    EXPECT_EQ(status()["progress"], 0);
    stub->open("mid");
    ASSERT_TRUE(stub->wait_reached("second"));
    EXPECT_EQ(status()["progress"], 50);
    stub->open("second");
    EXPECT_EQ(finish()["success"], true);
    EXPECT_EQ(read("tmp/a.dat"), filler(50000));
    EXPECT_EQ(status()["progress"], 100);
}

// One hundred one-byte archives, with the thirtieth (i == 29) held before it starts, so 29
// archives are behind it.
TEST_F(UpdateTest, ProgressAtTheStartOfAnArchiveIsRoundedDown) {
    json entries = json::array();
    for (int i = 0; i < 100; ++i) {
        StubResponse r;
        if (i == 29) r.gate_before = "29";
        entries.push_back(archive("2024-01-02", "f" + std::to_string(i) + ".dat", "dat", "x", r));
    }
    serve_list(entries);
    start_update();
    ASSERT_TRUE(stub->wait_reached("29"));
    // (29 / 100) * 100 is just below 29.
    EXPECT_EQ(status()["progress"], 28);
    // The index counts from 1, so the held thirtieth archive reads 30.
    EXPECT_EQ(status()["current_file_index"], 30);
    stub->open("29");
    EXPECT_EQ(finish()["success"], true);
}

// The second entry fails in each case, by the server's answer or by its file name; the reply names
// the last path segment of the URL as it stands, percent escape and query included.
TEST_F(UpdateTest, AFailedDownloadEndsTheUpdate) {
    struct Case {
        const char* what;
        std::string url_path;  // of the second entry, below the server
        StubResponse response;
        std::string file_name;
    };
    StubResponse missing;
    missing.status = 404;
    missing.reason = "Not Found";
    StubResponse short_body;
    short_body.body = filler(1000);
    short_body.cut_after = 400;
    StubResponse bad_length;
    bad_length.body = filler(100);
    bad_length.length_text = "12a";
    StubResponse stalled;
    stalled.body = filler(1000);
    // Headers are sent, then no byte of the body while the connection stays open.
    stalled.cut_after = 0;
    stalled.stall = true;
    const std::vector<Case> cases = {
        {"404", "/files/b.zip", missing, "b.zip"},
        {"body shorter than its length", "/files/b.zip", short_body, "b.zip"},
        {"length header not a number", "/files/b.zip", bad_length, "b.zip"},
        {"stalled transfer", "/files/b.zip", stalled, "b.zip"},
        {"name with a blank", "/files/b%20c.zip", {}, "b%20c.zip"},
        {"name ..", "/files/..", {}, ".."},
        {"no name", "/files/", {}, ""},
        {"name with a query", "/files/b.zip?x=1", {}, "b.zip?x=1"},
    };
    ::setenv("TAVREL_STALL_TIMEOUT", "1", 1);
    write("data_status.json", R"({"last_download_date": "2024-01-01"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StubResponse r = c.response;
        // Cases without a body of their own get ten filler bytes so the stub has something to
        // send.
        if (r.body.empty() && r.status == 200) r.body = filler(10);
        // The stub is keyed by path only, so a query is cut off before registering.
        stub->serve(c.url_path.substr(0, c.url_path.find('?')), r);
        // The first entry always succeeds, so each failure happens at index 2.
        serve_list(json::array({archive("2024-01-02", "a.zip", "inc", "first archive"),
                                json::array({"2024-01-03", stub->url(c.url_path), "inc"})}));
        const json reply = update();
        EXPECT_EQ(text(reply), R"({"success": false, "message": "下载文件失败: )" + c.file_name + R"("})");
        const json s = status();
        EXPECT_EQ(s["is_downloading"], false);
        EXPECT_EQ(s["current_file_index"], 2);
        EXPECT_EQ(s["current_file"], c.file_name);
        // The first archive lies unprocessed in the scratch folder; nothing else moved.
        EXPECT_EQ(read("tmp/a.zip"), "first archive");
        EXPECT_EQ(read("data_status.json"), R"({"last_download_date": "2024-01-01"})");
        // No inc/ folder means no increment was unpacked.
        EXPECT_FALSE(exists("tmp/inc"));
    }
}

// ftp and file URLs, and http to a port nothing listens on, all end as a download failure named
// after the last path segment, with nothing saved.
TEST_F(UpdateTest, OnlyHttpUrlsAreFetched) {
    const std::vector<std::string> urls = {"ftp://127.0.0.1/b.zip", "file:///etc/b.zip",
                                           "http://127.0.0.1:" + std::to_string(closed_port()) + "/b.zip"};
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        serve_list(json::array({json::array({"2024-01-03", url, "inc"})}));
        EXPECT_EQ(text(update()), R"({"success": false, "message": "下载文件失败: b.zip"})");
        EXPECT_EQ(status()["is_downloading"], false);
        EXPECT_FALSE(exists("tmp/b.zip"));
    }
}

// Three URLs whose last segments clash: x.dat twice, and "inc", the name of the unpacking folder.
TEST_F(UpdateTest, EqualFileNamesKeepTheirOwnArchives) {
    for (const auto& [path, body] : {std::pair{"/one/x.dat", "one"}, {"/two/x.dat", "two"}, {"/three/inc", "three"}}) {
        StubResponse r;
        r.body = body;
        stub->serve(path, r);
    }
    serve_list(json::array({json::array({"2024-01-01", stub->url("/one/x.dat"), "dat"}),
                            json::array({"2024-01-02", stub->url("/two/x.dat"), "dat"}),
                            json::array({"2024-01-03", stub->url("/three/inc"), "dat"})}));
    EXPECT_EQ(update()["success"], true);
    EXPECT_EQ(read("tmp/x.dat"), "one");
    // A name already used in tmp/ is saved as 2-<name>.
    EXPECT_EQ(read("tmp/2-x.dat"), "two");
    EXPECT_EQ(read("tmp/2-inc"), "three");  // "inc" is the unpacking folder's name
}

// ---- The status file -------------------------------------------------------------------------

TEST_F(UpdateTest, TheStatusFileKeepsItsOtherMembers) {
    // Only last_download_date changes; the other members keep their values and order, and the file
    // is written with two-space indentation.
    write("data_status.json", R"({"model": "opensale", "last_download_date": "2024-01-01", "extra": [1]})");
    serve_list(json::array({archive("2024-01-02", "a.dat", "dat", "a")}));
    EXPECT_EQ(update()["success"], true);
    EXPECT_EQ(
        read("data_status.json"),
        "{\n  \"model\": \"opensale\",\n  \"last_download_date\": \"2024-01-02\",\n  \"extra\": [\n    1\n  ]\n}");
}

// The last entry's date is empty, so no status file is written, even though the first entry had a
// date.
TEST_F(UpdateTest, AnEmptyLastDateLeavesTheStatusFileAlone) {
    serve_list(json::array({archive("2024-01-02", "a.dat", "dat", "a"), archive("", "b.dat", "dat", "b")}));
    EXPECT_EQ(text(update()), R"({"success": true, "message": "数据更新成功"})");
    EXPECT_FALSE(exists("data_status.json"));
}

// ---- Full and incremental archives -----------------------------------------------------------

// A full archive: three securities, the names, one ex-rights file, plus entries outside the store.
std::string full_archive() {
    // The config and the text file lie outside stockhis/ and must not be written anywhere; the
    // names file is given in GBK.
    return zip_bytes({
        {"stockhis/", "", ZipItem::folder},
        {"stockhis/shday/600000.csv", kDayHeader + "2024-01-02,10,11,9,10.1,1000\r\n2024-01-03,10,11,9,10.2,1000\r\n"},
        {"stockhis/szday/000001.csv", kDayHeader + "2024-01-03,5,6,4,5.5,2000\r\n"},
        {"stockhis/zhishu/sh.000001.csv", kDayHeader + "2024-01-03,300000,310000,290000,305000,9\r\n"},
        {"stockhis/stocknames.csv", gbk("代码,名称,mark\r\n600000,PF,\r\n")},
        {"stockhis/chuquan/base.csv", kCqHeader + cq_row("600000", "2023-06-01")},
        {"cfgs/config.json", R"({"users": {}})"},
        {"readme.txt", "outside the store"},
    });
}

// The increment of 2024-01-04.
std::string increment_0104() {
    // The rows cover each merge rule: a day not after the file's last is dropped, a code with no
    // folder is dropped, a blank line is skipped, a quoted date is accepted, and a code without a
    // file gets a new one; unknown names, INC.CSV, the sub/ folder and entries outside inc/ are
    // ignored.
    return zip_bytes({
        {"inc/inc.csv",
         "code,date,open,high,low,close,volume\r\n"
         "600000,2024-01-04,10,11,9,10.3,1000\r\n"
         "600000,2024-01-03,10,11,9,99,1000\r\n"  // not later than the file's last day
         "000001,2024-01-04,5,6,4,5.6,2000\r\n"
         "sh.000001,2024-01-04,305000,310000,300000,306000,9\r\n"
         "830001,2024-01-04,1,1,1,1,1\r\n"  // no folder for 83
         "\r\n"
         "688001,\"2024-01-04\",20,21,19,20.5,300\r\n"
         "300750,2024-01-04,100,101,99,3.1e10,5\r\n"},
        {"inc/inc_cq.csv", kCqHeader + cq_row("000001", "2024-01-04")},
        {"inc/preds.csv", "date,buys,sales\r\n2024-01-04,600000|000001,\r\n"},
        {"inc/stocknames.csv", gbk("代码,名称,mark\r\n600000,PF,\r\n000001,PA,\r\n")},
        {"inc/2024-01-04.csv", "code,division_1\r\n600000,1.5\r\n"},
        {"inc/notes.txt", "ignored"},
        {"inc/INC.CSV", "ignored"},
        {"inc/sub/", "", ZipItem::folder},
        {"other.txt", "not below inc/"},
    });
}

// The increment of 2024-01-05: one new day, predictions that repeat a row, ex-rights with only
// the header row.
std::string increment_0105() {
    return zip_bytes({
        {"inc/inc.csv", "code,date,open,high,low,close,volume\r\n600000,2024-01-05,10,11,9,10.4,1000\r\n"},
        {"inc/inc_cq.csv", kCqHeader},
        {"inc/preds.csv", "date,buys,sales\r\n2024-01-04,600000|000001,\r\n2024-01-05,000001,600000\r\n"},
    });
}

TEST_F(UpdateTest, AFullAndTwoIncrementalArchivesBringTheStoreUpToDate) {
    // This file is not in the full archive, so its absence afterwards shows the full archive
    // replaced the store rather than adding to it.
    write("stockhis/shday/601111.csv", kDayHeader + "2020-01-02,1,1,1,1,1\r\n");  // replaced away
    const std::string config_before = read("cfgs/config.json");
    serve_list(json::array({archive("2024-01-03", "all.zip", "all", full_archive()),
                            archive("2024-01-04", "inc0104.zip", "inc", increment_0104()),
                            archive("2024-01-05", "inc0105.zip", "inc", increment_0105())}));
    EXPECT_EQ(text(update()), R"({"success": true, "message": "数据更新成功"})");

    // The 2024-01-03 row with close 99 in the first increment is dropped, since the file already
    // ends on that day.
    EXPECT_EQ(read("stockhis/shday/600000.csv"),
              kDayHeader +
                  "2024-01-02,10,11,9,10.1,1000\r\n2024-01-03,10,11,9,10.2,1000\r\n"
                  "2024-01-04,10,11,9,10.3,1000\r\n2024-01-05,10,11,9,10.4,1000\r\n");
    EXPECT_EQ(read("stockhis/szday/000001.csv"),
              kDayHeader + "2024-01-03,5,6,4,5.5,2000\r\n2024-01-04,5,6,4,5.6,2000\r\n");
    EXPECT_EQ(read("stockhis/zhishu/sh.000001.csv"),
              kDayHeader + "2024-01-03,300000,310000,290000,305000,9\r\n2024-01-04,305000,310000,300000,306000,9\r\n");
    // 688001 and 300750 had no files and get new ones under shday/ and szday/.
    EXPECT_EQ(read("stockhis/shday/688001.csv"), kDayHeader + "2024-01-04,20,21,19,20.5,300\r\n");
    EXPECT_EQ(read("stockhis/szday/300750.csv"), kDayHeader + "2024-01-04,100,101,99,3.1e10,5\r\n");
    // chars/inc.csv checks that inc.csv itself is not copied into chars/.
    for (const char* absent :
         {"stockhis/shday/601111.csv", "readme.txt", "other.txt", "tmp/other.txt", "stockhis/chars/inc.csv"})
        EXPECT_FALSE(exists(absent)) << absent;
    EXPECT_FALSE(fs::exists(file("stockhis/shday/830001.csv")));
    EXPECT_EQ(read("cfgs/config.json"), config_before);

    // stocknames.csv is replaced by the increment's copy, byte for byte.
    EXPECT_EQ(read("stockhis/stocknames.csv"), gbk("代码,名称,mark\r\n600000,PF,\r\n000001,PA,\r\n"));
    // inc/<date>.csv files go to stockhis/chars/ under the same name.
    EXPECT_EQ(read("stockhis/chars/2024-01-04.csv"), "code,division_1\r\n600000,1.5\r\n");
    EXPECT_EQ(read("stockhis/chuquan/base.csv"), kCqHeader + cq_row("600000", "2023-06-01"));
    // inc_cq.csv goes to chuquan/cq_<archive date>.csv, leaving base.csv as the full archive left
    // it.
    EXPECT_EQ(read("stockhis/chuquan/cq_2024-01-04.csv"), kCqHeader + cq_row("000001", "2024-01-04"));
    // The 2024-01-04 row repeated by the second increment is not added again.
    EXPECT_EQ(read("stockhis/preds.csv"),
              "date,buys,sales\r\n2024-01-04,600000|000001,\r\n2024-01-05,000001,600000\r\n");
    EXPECT_EQ(cf::read_json_file(file("data_status.json")), json({{"last_download_date", "2024-01-05"}}));
    EXPECT_FALSE(exists("tmp/staging"));

    // The market data model reads the merged store.
    {
        // The market model is read with the program folder as the working directory.
        testsupport::ScopedChdir cd(prog);
        const stocks::stockbase pf("600000");
        ASSERT_EQ(pf.len, 4);
        EXPECT_EQ(pf.gvd("close", -1), 10.4);
        EXPECT_EQ(pf.idxdates().back(), "2024-01-05");
        const stocks::stockbase index("sh.000001");
        ASSERT_EQ(index.len, 2);
        // The index file's close of 306000 is read by the model as 3060.0.
        EXPECT_EQ(index.gvd("close", -1), 3060.0);
        EXPECT_EQ(stocks::stockbase("688001").len, 1);
        const stocks::CqTable cqs = stocks::load_cqs({"600000", "000001"});
        ASSERT_TRUE(cqs.at("000001").has_value());
        EXPECT_EQ(cqs.at("000001")->at("2024-01-04")[stocks::kCqCash], 0.5);
    }

    // The same update again gives the same store.
    const auto store_before = snapshot(file("stockhis"));
    // The same listing again replaces the store with the full archive and replays both increments,
    // and must give byte-identical files.
    EXPECT_EQ(update()["success"], true);
    EXPECT_EQ(snapshot(file("stockhis")), store_before);
}

// The existing files check appending: the day file gains a line end before the new row, the cq
// file of the same date gets the new row after its own, and preds.csv gains only the new date.
TEST_F(UpdateTest, RepeatingAnIncrementAddsNothing) {
    // A store whose day file lacks the line end of its last row.
    write("stockhis/shday/600000.csv", kDayHeader + "2024-01-03,10,11,9,10.2,1000");
    write("stockhis/chuquan/cq_2024-01-04.csv", kCqHeader + cq_row("600001", "2024-01-04"));
    write("stockhis/preds.csv", "date,buys,sales\r\n2024-01-03,600000,\r\n");
    serve_list(json::array({archive("2024-01-04", "inc0104.zip", "inc", increment_0104())}));
    ASSERT_EQ(text(update()), R"({"success": true, "message": "数据更新成功"})");
    EXPECT_EQ(read("stockhis/shday/600000.csv"),
              kDayHeader + "2024-01-03,10,11,9,10.2,1000\r\n2024-01-04,10,11,9,10.3,1000\r\n");
    EXPECT_EQ(read("stockhis/chuquan/cq_2024-01-04.csv"),
              kCqHeader + cq_row("600001", "2024-01-04") + cq_row("000001", "2024-01-04"));
    EXPECT_EQ(read("stockhis/preds.csv"), "date,buys,sales\r\n2024-01-03,600000,\r\n2024-01-04,600000|000001,\r\n");

    // Running the increment again must add nothing to any file.
    const auto after_first = snapshot(file("stockhis"));
    ASSERT_EQ(update()["success"], true);
    EXPECT_EQ(snapshot(file("stockhis")), after_first);
}

// Each case writes one day file and merges a single 2024-01-04 row, which is appended only when
// the date of the last non-blank row is earlier, blank lines after it kept in place.
TEST_F(UpdateTest, ADayRowIsAppendedOnlyAfterTheLastDayOfItsFile) {
    const std::string row = "2024-01-04,10,11,9,10.3,1000\r\n";
    std::string long_before, long_after;
    for (int i = 0; i < 5000; ++i) {  // about 150 KiB: more than one block from the end
        long_before += "2023-01-01,10,11,9,10.1,100000000\r\n";
        long_after += "2030-01-01,10,11,9,10.1,100000000\r\n";
    }
    struct Case {
        const char* what;
        std::string file;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"only the header", kDayHeader, kDayHeader + row},
        {"header without its line end", "date,open,high,low,close,volume", kDayHeader + row},
        {"blank lines at the end", kDayHeader + "2024-01-03,1,1,1,1,1\r\n\r\n \r\n",
         kDayHeader + "2024-01-03,1,1,1,1,1\r\n\r\n \r\n" + row},
        {"the same day", kDayHeader + "2024-01-04,1,1,1,1,1\n", kDayHeader + "2024-01-04,1,1,1,1,1\n"},
        {"a later day", kDayHeader + "2024-02-01,1,1,1,1,1\n", kDayHeader + "2024-02-01,1,1,1,1,1\n"},
        {"long file, earlier days", kDayHeader + long_before, kDayHeader + long_before + row},
        {"long file, later days", kDayHeader + long_after, kDayHeader + long_after},
        {"header and blank lines only", kDayHeader + std::string(100000, '\n'),
         kDayHeader + std::string(100000, '\n') + row},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("stockhis/shday/600000.csv", c.file);
        serve_list(json::array(
            {archive("2024-01-04", "inc.zip", "inc",
                     zip_bytes({{"inc/inc.csv", "code,date,open,high,low,close,volume\r\n600000," + row}}))}));
        // Stops at the first case whose update fails, since the file check would then mislead.
        ASSERT_EQ(update()["success"], true);
        EXPECT_EQ(read("stockhis/shday/600000.csv"), c.expected);
    }
}

// An empty stockhis/ folder is enough for a full archive to fill.
TEST_F(UpdateTest, AFullArchiveIntoAnEmptyStore) {
    fs::create_directories(file("stockhis"));
    serve_list(json::array({archive("2024-01-03", "all.zip", "all", full_archive())}));
    EXPECT_EQ(update()["success"], true);
    EXPECT_TRUE(exists("stockhis/shday/600000.csv"));
}

// Each broken increment downloads fully (progress 100) and then fails while merging, as a general
// failure that keeps the status file's date.
TEST_F(UpdateTest, BrokenIncrementsAreGeneralFailures) {
    struct Case {
        const char* what;
        std::string archive;
    };
    const std::vector<Case> cases = {
        {"not a zip", "this is not a zip archive"},
        {"no inc folder", zip_bytes({{"data/inc.csv", "code,date\r\n"}})},
        {"empty inc.csv", zip_bytes({{"inc/inc.csv", ""}})},
        {"empty inc_cq.csv", zip_bytes({{"inc/inc_cq.csv", ""}})},
        {"inc.csv not UTF-8", zip_bytes({{"inc/inc.csv", "code,date\r\n600000,2024-01-0\xff,1,1,1,1,1\r\n"}})},
        {"unclosed quote", zip_bytes({{"inc/inc.csv", "code,date\r\n600000,\"2024-01-04,1,1,1,1,1\r\n"}})},
    };
    write("data_status.json", R"({"last_download_date": "2024-01-01"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve_list(json::array({archive("2024-01-04", "inc.zip", "inc", c.archive)}));
        const json r = update();
        EXPECT_EQ(r["success"], false);
        EXPECT_TRUE(starts_with(r["message"], "数据更新失败: ")) << text(r);
        EXPECT_EQ(read("data_status.json"), R"({"last_download_date": "2024-01-01"})");
        EXPECT_EQ(status()["is_downloading"], false);
        EXPECT_EQ(status()["progress"], 100);
    }
}

// ---- Hostile archives ------------------------------------------------------------------------

TEST_F(UpdateTest, HostileArchivesChangeNothingOutsideTheStore) {
    // An absolute path inside the test root, so a write through it would be seen by the checks
    // below.
    const std::string abs_target = root.path() + "/abs-evil.txt";
    const std::string day = kDayHeader + "2024-01-02,1,1,1,1,1\r\n";
    struct Case {
        const char* what;
        std::string type;
        std::vector<ZipItem> items;
        const char* limit_mb = nullptr;
    };
    // Paths climbing out by .. or backslashes, absolute and drive-letter paths, link entries, an
    // entry of 3 MiB (3u << 20) against a 1 MiB limit, and a full archive without stockhis/.
    const std::vector<Case> cases = {
        {"dot-dot in a full archive", "all", {{"stockhis/a.csv", day}, {"stockhis/../../../evil1.txt", "x"}}},
        {"dot-dot outside stockhis", "all", {{"stockhis/a.csv", day}, {"../evil2.txt", "x"}}},
        {"absolute path", "all", {{"stockhis/a.csv", day}, {abs_target, "x"}}},
        {"backslashes", "all", {{"stockhis/a.csv", day}, {"stockhis\\..\\..\\..\\evil3.txt", "x"}}},
        {"drive letter", "all", {{"stockhis/a.csv", day}, {"C:/evil4.txt", "x"}}},
        {"link", "all", {{"stockhis/a.csv", day}, {"stockhis/chuquan", "../../cfgs", ZipItem::link}}},
        {"bomb", "all", {{"stockhis/big.bin", std::string(3u << 20, '\0')}}, "1"},
        {"no stockhis folder", "all", {{"data/a.csv", day}, {"cfgs/config.json", "{}"}}},
        {"dot-dot in an increment", "inc", {{"inc/inc.csv", "code,date\r\n"}, {"inc/../../../evil5.txt", "x"}}},
        {"link in an increment", "inc", {{"inc/preds.csv", "/etc/passwd", ZipItem::link}}},
        {"bomb in an increment", "inc", {{"inc/2024-01-04.csv", std::string(3u << 20, 'a')}}, "1"},
    };
    write("stockhis/shday/600000.csv", kDayHeader + "2024-01-02,10,11,9,10.1,1000\r\n");
    write("stockhis/chuquan/base.csv", kCqHeader);
    write("data_status.json", R"({"last_download_date": "2024-01-01"})");
    const auto before = files_outside_tmp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The unpack limit is set only for the two oversized cases and unset right after the
        // update.
        if (c.limit_mb) ::setenv("TAVREL_UNPACK_LIMIT_MB", c.limit_mb, 1);
        serve_list(json::array({archive("2024-01-04", "x.zip", c.type, zip_bytes(c.items))}));
        const json r = update();
        ::unsetenv("TAVREL_UNPACK_LIMIT_MB");
        EXPECT_EQ(r["success"], false);
        EXPECT_TRUE(starts_with(r["message"], "数据更新失败: ")) << text(r);
        EXPECT_EQ(files_outside_tmp(), before);
        EXPECT_FALSE(fs::exists(abs_target));
        // No file named with "evil" may exist anywhere under the root, in tmp/ or out.
        for (const auto& e : fs::recursive_directory_iterator(root.path()))
            EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
    }
}

// A full archive replaces stockhis/ but leaves cfgs/config.json alone, so the accounts in it still
// log in.
TEST_F(UpdateTest, AFullArchiveWritesOnlyItsStore) {
    write("stockhis/shday/601111.csv", kDayHeader);
    const std::string config_before = read("cfgs/config.json");
    serve_list(json::array({archive("2024-01-04", "all.zip", "all", full_archive())}));
    EXPECT_EQ(update()["success"], true);
    EXPECT_EQ(read("cfgs/config.json"), config_before);
    EXPECT_FALSE(exists("readme.txt"));
    EXPECT_FALSE(exists("stockhis/shday/601111.csv"));
    EXPECT_TRUE(exists("stockhis/shday/600000.csv"));
    // The login still works with the untouched users.
    call("logout");
    EXPECT_EQ(call("login", {"admin", "admin-pw"})["success"], true);
}

// ---- Concurrency -----------------------------------------------------------------------------

// The record stays consistent while a slow download runs, and a second update is refused.
TEST_F(UpdateTest, StatusIsConsistentWhileASlowDownloadRuns) {
    const std::vector<std::string> names = {"a.dat", "b.dat", "c.dat"};
    json entries = json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Each archive comes in 512-byte pieces 1 ms apart: 24 KiB is 48 pieces, so each archive
        // takes at least 48 ms and many status reads fall inside it.
        StubResponse slow;
        slow.piece = 512;
        slow.pause_ms = 1;
        if (i == 0) slow.gate_before = "hold";
        entries.push_back(archive("2024-01-0" + std::to_string(i + 1), names[i], "dat", filler(24 * 1024), slow));
    }
    serve_list(entries);
    start_update();
    ASSERT_TRUE(stub->wait_reached("hold"));
    // While the first update is held, a second one is refused at once with the busy message.
    EXPECT_EQ(update(), (json{{"success", false}, {"message", app::kUpdateBusyMessage}}));
    EXPECT_EQ(std::string(app::kUpdateBusyMessage), "数据更新失败: 已有数据更新正在运行，请等它结束后再试");
    stub->open("hold");

    // Reads the status until the update ends, checking each reading against the one before.
    std::int64_t last_progress = 0;
    std::int64_t samples = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const json s = status();
        ++samples;
        const std::int64_t index = s["current_file_index"];
        const std::int64_t progress = s["progress"];
        EXPECT_EQ(s["total_files"], 3);
        EXPECT_GE(progress, last_progress);
        last_progress = progress;
        if (s["is_downloading"] == false) {
            EXPECT_EQ(progress, 100);
            break;
        }
        ASSERT_GE(index, 1);
        ASSERT_LE(index, 3);
        EXPECT_EQ(s["current_file"], names[static_cast<std::size_t>(index - 1)]);
        // Progress stays within the share of the current archive: for index 2 that is between 100
        // / 3 = 33 and 200 / 3 = 66.
        EXPECT_GE(progress, (index - 1) * 100 / 3);
        EXPECT_LE(progress, index * 100 / 3);
        ASSERT_LT(std::chrono::steady_clock::now(), until);
    }
    // More than one sample shows that at least one reading was taken while the update ran.
    EXPECT_GT(samples, 1);
    EXPECT_EQ(text(finish()), R"({"success": true, "message": "数据更新成功"})");
}

// ---- Bounded transfers -----------------------------------------------------------------------

// A transfer that would never end, or would fill the disk, ends in a download failure whose
// printed line names the setting that ended it; the next update works.
TEST_F(UpdateTest, DownloadsWithoutEndFailByTheirLimits) {
    // With a 1 s stall limit and a 1 MiB unpack limit, an endless body and an announced 2 MiB both
    // hit the unpack limit, a dribbling body beats the stall but not a 2 s overall limit, and a
    // silent body stalls.
    struct Case {
        const char* what;
        StubResponse response;
        const char* download_timeout;
        const char* setting;  // named in the printed line
    };
    StubResponse endless;
    endless.send_length = false;
    endless.endless = true;
    StubResponse announced;
    announced.body = filler(1000);
    // 2u << 20 is 2097152, twice the 1 MiB limit, announced while only 1000 bytes are sent.
    announced.length_text = std::to_string(2u << 20);
    announced.cut_after = 1000;
    announced.stall = true;
    StubResponse dribbling;
    dribbling.send_length = false;
    dribbling.dribble_ms = 300;
    StubResponse silent_body;
    silent_body.body = filler(1000);
    silent_body.cut_after = 0;
    silent_body.stall = true;
    const std::vector<Case> cases = {
        {"endless body without a length", endless, "60", "TAVREL_UNPACK_LIMIT_MB"},
        {"length header above the limit", announced, "60", "TAVREL_UNPACK_LIMIT_MB"},
        // A byte every 300 ms never stalls; only the overall limit ends it.
        {"dribbling body", dribbling, "2", "TAVREL_DOWNLOAD_TIMEOUT"},
        {"headers, then nothing", silent_body, "60", "TAVREL_STALL_TIMEOUT"},
    };
    ::setenv("TAVREL_STALL_TIMEOUT", "1", 1);
    ::setenv("TAVREL_UNPACK_LIMIT_MB", "1", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("TAVREL_DOWNLOAD_TIMEOUT", c.download_timeout, 1);
        const json entry = archive("2024-01-03", "b.zip", "inc", c.response.body, c.response);
        serve_list(json::array({entry}));
        // The printed line names the whole URL and the setting, while the reply names only the
        // file.
        testing::internal::CaptureStdout();
        const json reply = update();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(text(reply), R"({"success": false, "message": "下载文件失败: b.zip"})");
        const std::size_t line = out.find("下载文件失败: " + std::string(entry[1]) + ", 错误: ");
        ASSERT_NE(line, std::string::npos) << out;
        EXPECT_NE(out.find(c.setting, line), std::string::npos) << out;
        EXPECT_EQ(status()["is_downloading"], false);
        // Never more on disk than the limit; an announced excess writes nothing at all.
        const std::uintmax_t size = exists("tmp/b.zip") ? fs::file_size(file("tmp/b.zip")) : 0;
        EXPECT_LE(size, std::uintmax_t{1} << 20);
        // An announced length over the limit is refused before the file is created.
        if (!c.response.length_text.empty()) {
            EXPECT_EQ(size, 0u);
        }

        // An update right after shows that the failed one left nothing behind that blocks the
        // next.
        serve_list(json::array({archive("2024-01-04", "c.dat", "dat", "good")}));
        EXPECT_EQ(text(update()), R"({"success": true, "message": "数据更新成功"})");
        EXPECT_EQ(read("tmp/c.dat"), "good");
    }
}

// Archives each under the limit may not pass it together: the download that would is a download
// failure like an archive over the limit, and what the update leaves in tmp/ stays within it.
TEST_F(UpdateTest, TheArchivesOfOneUpdateShareTheLimit) {
    // Four archives of 300 KiB come to 1200 KiB, so the fourth passes the 1 MiB limit after 900
    // KiB are in; four of 256 KiB come to exactly 1024 KiB and pass.
    struct Case {
        const char* what;
        std::size_t size;  // of each of the first four archives; the fifth is empty
        bool send_length;
        bool fails;  // at the fourth archive
    };
    const std::vector<Case> cases = {
        {"announced by their length headers", 300 * 1024, true, true},
        {"found in their bodies", 300 * 1024, false, true},
        {"filling the limit exactly", 256 * 1024, true, false},
        {"filling the limit exactly, without lengths", 256 * 1024, false, false},
    };
    ::setenv("TAVREL_UNPACK_LIMIT_MB", "1", 1);
    write("data_status.json", R"({"last_download_date": "2024-01-01"})");
    const std::vector<std::string> names = {"a.dat", "b.dat", "c.dat", "d.zip", "e.dat"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StubResponse r;
        r.send_length = c.send_length;
        json entries = json::array();
        for (std::size_t i = 0; i < 4; ++i)
            entries.push_back(archive("2024-01-0" + std::to_string(i + 2), names[i], "dat", filler(c.size), r));
        // The empty fifth archive keeps the exact-limit cases at 1024 KiB and shows the update
        // went past the fourth.
        entries.push_back(archive("2024-01-06", names[4], "dat", "", r));  // adds nothing
        serve_list(entries);
        const auto before = files_outside_tmp();
        testing::internal::CaptureStdout();
        const json reply = update();
        const std::string out = testing::internal::GetCapturedStdout();
        // Sums every regular file under tmp/, whatever each case left there.
        std::uintmax_t in_tmp = 0;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(file("tmp")))
            if (e.is_regular_file()) in_tmp += e.file_size();
        EXPECT_LE(in_tmp, std::uintmax_t{1} << 20);
        if (!c.fails) {
            EXPECT_EQ(text(reply), R"({"success": true, "message": "数据更新成功"})");
            EXPECT_TRUE(exists("tmp/e.dat"));
            continue;
        }
        EXPECT_EQ(text(reply), R"({"success": false, "message": "下载文件失败: d.zip"})");
        // entries[3][1] is the fourth archive's URL, which the printed line names in full.
        const std::size_t line = out.find("下载文件失败: " + std::string(entries[3][1]) + ", 错误: ");
        ASSERT_NE(line, std::string::npos) << out;
        EXPECT_NE(out.find("TAVREL_UNPACK_LIMIT_MB", line), std::string::npos) << out;
        const json s = status();
        EXPECT_EQ(s["is_downloading"], false);
        EXPECT_EQ(s["current_file_index"], 4);
        // The third archive stays whole in tmp/: the failure stops only the fourth and what
        // follows.
        EXPECT_EQ(read("tmp/c.dat"), filler(c.size));
        // An announced excess never creates the file.
        if (c.send_length) {
            EXPECT_FALSE(exists("tmp/d.zip"));
        }
        // The update stops at the failed fourth archive, so the fifth is never fetched.
        EXPECT_FALSE(exists("tmp/e.dat"));
        EXPECT_EQ(files_outside_tmp(), before);
    }
}

// A download that meets a full disk fails like any download and leaves no partial file; a write
// that fails otherwise leaves what was written, as a transfer cut short does.
TEST_F(UpdateTest, ADownloadThatMeetsAFullDiskLeavesNoFile) {
    // Out-of-space and out-of-quota failures remove the partial file; any other write error leaves
    // what was written.
    struct Case {
        const char* what;
        bool mid_way;  // else at the first piece
        int err;
        bool partial_kept;
    };
    const std::vector<Case> cases = {
        {"full at the first piece", false, ENOSPC, false},
        {"full mid-way", true, ENOSPC, false},
        {"quota reached mid-way", true, EDQUOT, false},
        {"another write failure mid-way", true, EIO, true},
    };
    write("data_status.json", R"({"last_download_date": "2024-01-01"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StubResponse second;
        if (c.mid_way) {
            // The case's text names its gate; mid-way, the stub pauses after 1000 of the 20000
            // bytes.
            second.gate_mid = c.what;
            second.gate_at = 1000;
        } else {
            second.gate_before = c.what;
        }
        serve_list(json::array({archive("2024-01-02", "a.zip", "inc", "first archive"),
                                archive("2024-01-03", "b.zip", "inc", filler(20000), second)}));
        const auto before = files_outside_tmp();
        testing::internal::CaptureStdout();
        start_update();
        ASSERT_TRUE(stub->wait_reached(c.what));
        if (c.mid_way) {
            // Waits until the first 1000 bytes are on disk, so the injected failure hits a later
            // piece.
            ASSERT_TRUE(wait_until([&] { return exists("tmp/b.zip") && fs::file_size(file("tmp/b.zip")) >= 1000; }));
        }
        // The next write of the writer is the download's next piece.
        cf::testing_fail_write_with(1, c.err);
        stub->open(c.what);
        const json reply = finish();
        // Faults are cleared right after the update ends, so later writes in the test run
        // normally.
        cf::testing_clear_faults();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(text(reply), R"({"success": false, "message": "下载文件失败: b.zip"})");
        EXPECT_NE(out.find("下载文件失败: " + stub->url("/files/b.zip") + ", 错误: cannot write "), std::string::npos)
            << out;
        // The printed line also carries the system's text for the injected error.
        EXPECT_NE(out.find(std::strerror(c.err)), std::string::npos) << out;
        const json s = status();
        EXPECT_EQ(s["is_downloading"], false);
        EXPECT_EQ(s["current_file_index"], 2);
        EXPECT_EQ(read("tmp/a.zip"), "first archive");
        EXPECT_EQ(exists("tmp/b.zip"), c.partial_kept);
        EXPECT_FALSE(exists("tmp/inc"));
        EXPECT_EQ(files_outside_tmp(), before);
    }
}

// The listing request has the same limits; running into one is a request failure.
TEST_F(UpdateTest, AListingWithoutEndIsARequestFailure) {
    // A server that never answers and one that sends headers only both hit the 1 s stall, and a
    // reply that dribbles hits the 2 s overall limit; the message names the setting that ended it.
    struct Case {
        const char* what;
        StubResponse response;
        const char* download_timeout;
        const char* setting;  // named in the message
    };
    StubResponse silent;
    silent.silent = true;
    StubResponse headers_only;
    headers_only.body = R"({"code": "200", "data": []})";
    headers_only.cut_after = 0;
    headers_only.stall = true;
    StubResponse dribbling;
    dribbling.send_length = false;
    // An unfinished JSON body sent a byte at a time never completes within the overall limit.
    dribbling.body = R"({"code": "200", "data": [)";
    dribbling.dribble_ms = 300;
    const std::vector<Case> cases = {
        {"no answer at all", silent, "60", "TAVREL_STALL_TIMEOUT"},
        {"headers, then nothing", headers_only, "60", "TAVREL_STALL_TIMEOUT"},
        {"dribbling reply", dribbling, "2", "TAVREL_DOWNLOAD_TIMEOUT"},
    };
    ::setenv("TAVREL_STALL_TIMEOUT", "1", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("TAVREL_DOWNLOAD_TIMEOUT", c.download_timeout, 1);
        stub->serve("/predata.php", c.response);
        const json r = update();
        EXPECT_EQ(r["success"], false);
        const std::string message = r["message"];
        EXPECT_TRUE(starts_with(message, "数据申请失败: ")) << message;
        EXPECT_NE(message.find(c.setting), std::string::npos) << message;
        // The status stays at its zero state, as no download was started.
        EXPECT_EQ(text(status()), kZeroStatus);

        // An empty listing afterwards shows the next update works.
        serve_list(json::array());
        EXPECT_EQ(text(update()), R"({"success": true, "message": "没有新数据需要更新"})");
    }
}

}  // namespace
}  // namespace apptest
