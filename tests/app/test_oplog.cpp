// The operation log: the rows that log_operation writes, their text form, and the query's
// filters, order and pages; the command-line test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "common/atomic_file.h"
#include "common/csv.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

// The header row every new log starts with, ended by CR LF; each later row holds its five cells in
// this order: operator, function name, operation name, time, parameters.
const std::string kHeader = "操作人,函数名,操作名称,操作时间,操作参数\r\n";

using OperationLog = AppTest;

// The fixture starts without a localdata folder, so the first log_operation must create the folder
// and the file and write the header before its row; the call itself answers null.
TEST_F(OperationLog, FirstAppendWritesTheHeaderOnce) {
    EXPECT_FALSE(fs::exists(tmp.file("localdata")));
    EXPECT_TRUE(call("log_operation", {"delete_strategy", "删除策略", {{"strategy_id", "7"}}}).is_null());
    const std::string first = log_bytes();
    ASSERT_EQ(first.rfind(kHeader, 0), 0u) << first;
    const auto rows = log_rows();
    ASSERT_EQ(rows.size(), 2u);
    // No user has logged in yet, so the operator cell holds "unknown".
    EXPECT_EQ(rows[1][0], "unknown");
    EXPECT_EQ(rows[1][1], "delete_strategy");
    EXPECT_EQ(rows[1][2], "删除策略");
    // The time depends on the clock, so only its shape is checked: in "2022-01-04 10:00:00" there
    // are 19 characters, with '-' at index 4 and ':' at index 13.
    EXPECT_EQ(rows[1][3].size(), 19u);
    EXPECT_EQ(rows[1][3][4], '-');
    EXPECT_EQ(rows[1][3][13], ':');
    // The parameters object is written in its text form, with single-quoted names and texts, as
    // operation_params_text renders it below.
    EXPECT_EQ(rows[1][4], "{'strategy_id': '7'}");

    login_admin();
    call("log_operation", {"f", "o", "7"});
    const std::string second = log_bytes();
    // The second append leaves the first bytes untouched and writes no second header: it only adds
    // to the end.
    EXPECT_EQ(second.substr(0, first.size()), first);
    // The next row alone, CR LF at its end, quotes only where needed; the operator is the user.
    const std::string added = second.substr(first.size());
    // Eleven characters reach the first digit of the year in the time cell; the parameter "7"
    // needs no quotes, so the row ends in ",7" and CR LF.
    EXPECT_EQ(added.substr(0, 11), "admin,f,o,2");
    EXPECT_EQ(added.substr(added.size() - 4), ",7\r\n");
}

// Each JSON value maps to a fixed text: true, false and null become True, False and None, a whole
// double keeps ".0", and a text takes single quotes unless it holds a single quote and no double
// quote.
TEST_F(OperationLog, TextFormOfTheParameters) {
    struct Case {
        json params;
        const char* text;
    };
    const Case cases[] = {
        {"7", "7"},
        {"a, b", "a, b"},
        {7, "7"},
        {-12, "-12"},
        {0.5, "0.5"},
        {100.0, "100.0"},
        {1e-05, "1e-05"},
        {1e16, "1e+16"},
        {true, "True"},
        {false, "False"},
        {nullptr, "None"},
        {json::array({1, 2.0, "x", true, nullptr}), "[1, 2.0, 'x', True, None]"},
        {json{{"strategy_id", "7"}, {"n", 1}}, "{'strategy_id': '7', 'n': 1}"},
        {json::array({"it's", "say \"hi\"", "both ' \"", "back\\slash", "tab\tcr\rlf\n", "中文"}),
         R"(["it's", 'say "hi"', 'both \' "', 'back\\slash', 'tab\tcr\rlf\n', '中文'])"},
        {json{{"o'k", json{{"in", json::array({json::object(), json::array()})}}}}, R"({"o'k": {'in': [{}, []]}})"},
        // Whole numbers keep every digit across the 64-bit range, signed and unsigned.
        {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {json(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {json(std::uint64_t{9223372036854775808u}), "9223372036854775808"},
        {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {json{{"n", std::numeric_limits<std::uint64_t>::max()}, {"m", json::array({std::uint64_t{1} << 63})}},
         "{'n': 18446744073709551615, 'm': [9223372036854775808]}"},
    };
    // Each case is checked twice: against the function directly and through the written row, so
    // the CSV quoting of texts with commas, quotes or line ends must give the same text back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(app::operation_params_text(c.params), c.text);
        call("log_operation", json::array({"f", "o", c.params}));
        EXPECT_EQ(log_rows().back()[4], c.text);
    }
    // Whatever the text holds, the query gives it back whole.
    const json r = call("get_operation_logs", {1, 100});
    // One row was appended for each case, and the fixture started with no log, so the total equals
    // the number of cases.
    ASSERT_EQ(r["total"], std::size(cases));
    std::vector<std::string> seen;
    for (const json& e : r["data"]) seen.push_back(e["操作参数"]);
    // The query gives rows newest first, and many of these rows share one second, so only the
    // presence of each text is checked, not its position.
    for (const Case& c : cases) EXPECT_NE(std::find(seen.begin(), seen.end(), c.text), seen.end()) << c.text;
}

// call_text hands over raw JSON text, so the largest unsigned 64-bit value and 2^63 must reach the
// row as whole numbers with every digit.
TEST_F(OperationLog, BigWholeNumbersFromThePageKeepTheirDigits) {
    EXPECT_EQ(
        api->call_text("log_operation", R"(["f", "o", {"id": 18446744073709551615, "k": [9223372036854775808]}])"),
        "null");
    EXPECT_EQ(log_rows().back()[4], "{'id': 18446744073709551615, 'k': [9223372036854775808]}");
}

// The log writer drops each object member whose name is_secret_name accepts, inside nested objects
// and arrays alike; an object whose members are all secret is written as {}.
TEST_F(OperationLog, SecretMembersAreLeftOutAtAnyDepth) {
    struct Case {
        json params;
        const char* logged;
    };
    const Case cases[] = {
        {json{{"username", "bob"}, {"password", "p1"}, {"confirmPwd", "p2"}, {"passwd", "p3"}, {"role", "trader"}},
         "{'username': 'bob', 'role': 'trader'}"},
        {json{{"trader", json{{"code", "1"},
                              {"apiSecret", "s1"},
                              {"accounts", json::array({json{{"id", 1}, {"AccessToken", "t1"}},
                                                        json{{"API_KEY", "k1"}, {"apikey", "k2"}}})}}}},
         "{'trader': {'code': '1', 'accounts': [{'id': 1}, {}]}}"},
        {json{{"Credentials", json{{"user", "u"}}}, {"privateKey", "k3"}, {"keyword", "kw"}}, "{'keyword': 'kw'}"},
        // Only member names count: texts that merely look like names stay.
        {json::array({"password", "token"}), "['password', 'token']"},
        {"password=1", "password=1"},
    };
    // Each case appends a row, and the last row is the one just written, so the cases need no
    // reset between them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(call("log_operation", json::array({"f", "o", c.params})), nullptr);
        EXPECT_EQ(log_rows().back()[4], c.logged);
    }
    // The file is searched byte for byte. "'u'" sits inside the dropped "Credentials" member, so
    // finding it nowhere shows that a dropped member's whole nested value is gone too.
    for (const char* secret : {"p1", "p2", "p3", "s1", "t1", "k1", "k2", "k3", "'u'"})
        EXPECT_EQ(log_bytes().find(secret), std::string::npos) << secret;
    // The general text form shows everything; only the log writer leaves secrets out.
    EXPECT_EQ(app::operation_params_text(json{{"password", "p"}}), "{'password': 'p'}");

    // This table pins down which names count: case is ignored, as "PassWord" and "API_KEY" show,
    // while near names such as "keyword", "apiUrl", "api-key", "pas" and the empty name are kept.
    const std::pair<const char*, bool> names[] = {
        {"password", true},    {"PassWord", true}, {"confirmPwd", true}, {"passwd", true},     {"apiSecret", true},
        {"accessToken", true}, {"apiKey", true},   {"API_KEY", true},    {"credential", true}, {"privateKey", true},
        {"username", false},   {"role", false},    {"api", false},       {"key", false},       {"keyword", false},
        {"apiUrl", false},     {"account", false}, {"", false},          {"pas", false},       {"api-key", false},
    };
    for (const auto& [name, secret] : names) EXPECT_EQ(app::is_secret_name(name), secret) << name;
}

// add_user logs its argument through the same writer, so all three password-like members are
// dropped. Searching for "bob-pw" also covers "bob-pw2" and "bob-pw3", which begin with it.
TEST_F(OperationLog, AddUserLogsNoMemberNamedLikeAPassword) {
    login_admin();
    const json user = {{"username", "bob"},
                       {"password", "bob-pw"},
                       {"confirmPwd", "bob-pw2"},
                       {"passwd", "bob-pw3"},
                       {"role", "trader"}};
    EXPECT_EQ(call("add_user", {user})["success"], true);
    EXPECT_EQ(log_rows().back()[4], "{'username': 'bob', 'role': 'trader'}");
    EXPECT_EQ(log_bytes().find("bob-pw"), std::string::npos);
}

// The append adds CR LF before its row only when the file's last row has no line end of its own.
// CR LF, a lone LF and a lone CR each count as a line end.
TEST_F(OperationLog, ARowAfterACutLastRowStartsALineOfItsOwn) {
    const std::string last = "admin,f,o,2022-01-04 10:00:00,cut";
    struct Case {
        std::string end;    // how the last row of the file ends
        std::string added;  // what the append puts before its row
    };
    const Case cases[] = {{"", "\r\n"}, {"\r\n", ""}, {"\n", ""}, {"\r", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.end));
        const std::string before = kHeader + last + c.end;
        tmp.write_bytes("localdata/oprators.csv", before);
        call("log_operation", {"g", "o2", "p"});
        const std::string after = log_bytes();
        ASSERT_EQ(after.substr(0, before.size()), before);
        // The 8 is the length of "unknown,": nobody is logged in here, so the new row starts with
        // that operator cell right after any line end the append added.
        EXPECT_EQ(after.substr(before.size(), c.added.size() + 8), c.added + "unknown,");
        const auto rows = log_rows();
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[1], (cf::CsvRow{"admin", "f", "o", "2022-01-04 10:00:00", "cut"}));
        EXPECT_EQ(rows[2][1], "g");
        EXPECT_EQ(rows[2][4], "p");
        // The query counts both the cut row and the new one, so no data row was merged into
        // another.
        EXPECT_EQ(call("get_operation_logs")["total"], 2);
    }
}

// A kill during an append's write leaves a prefix of its row; the next start cuts it off, as far
// as the end of the last whole row. A line end inside a quoted cell ends no row.
TEST_F(OperationLog, AtStartATornLastRowIsCutBackToTheLastWholeRow) {
    // The parameter cell of this row holds a CR LF inside quotes, which must not count as the end
    // of the row.
    const std::string whole = kHeader + "admin,f,o,2022-01-04 10:00:00,\"{'a': 'x\r\ny'}\"\r\n";
    struct Case {
        std::string bytes, kept;
    };
    const Case cases[] = {
        {whole, whole},
        {whole + "admin,f,o,2022-01-04 10:00:01,{'a'", whole},
        {whole + "admin,f,o,2022-01-04 10:00:01,\"{'a': 'x\r\ny", whole},  // a line end inside the torn quotes
        {whole + "admin,f,o,2022-01-04 10:00:01,\"{'b': \"\"", whole},     // half of a doubled quote
        {whole + "admin,f,o,2022-01-04 10:00:01,\"p\"", whole},            // closed, but no line end
        {whole + "admin,f,o,", whole},
        {whole + "\r\n", whole + "\r\n"},  // a blank line is a whole row
        {whole + "admin,f,o,2022-01-04 10:00:01,p\r",
         whole + "admin,f,o,2022-01-04 10:00:01,p\r"},  // a lone CR ends a row
        {kHeader + "admin,f", kHeader},
        {"操作人,函数名,操作", ""},  // no whole row, not even the header: the next entry writes it
        {"", ""},
    };
    // start_with starts the program again on the folder, and the start trims any torn last row;
    // each case rewrites the file first, so the cases do not depend on each other.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        tmp.write_bytes("localdata/oprators.csv", c.bytes);
        start_with(sample_document());
        EXPECT_EQ(log_bytes(), c.kept);
        // The next entry is a row of its own, and no earlier one swallows it.
        call("log_operation", {"g", "o2", "p"});
        const auto rows = log_rows();
        ASSERT_GE(rows.size(), 2u);
        // This also holds for the cases where nothing was kept, since the append then writes the
        // header again before its row.
        EXPECT_EQ(rows.front(), (cf::CsvRow{"操作人", "函数名", "操作名称", "操作时间", "操作参数"}));
        EXPECT_EQ(rows.back()[1], "g");
        EXPECT_EQ(rows.back()[4], "p");
        const json q = call("get_operation_logs");
        ASSERT_EQ(q["success"], true) << q;
        EXPECT_EQ(q["data"][0]["函数名"], "g");
    }

    // A log that ends with a line end is left as it is, even where an older row in it never closed
    // its quotes: cutting there would take every later row with it.
    {
        // The second row opens a quote and never closes it, but the file ends with a line end, so
        // the start leaves it as it is.
        const std::string older =
            whole + "admin,f,o,2022-01-04 10:00:01,\"{'a'\r\n" + "admin,f,o,2022-01-04 10:00:02,p\r\n";
        tmp.write_bytes("localdata/oprators.csv", older);
        start_with(sample_document());
        EXPECT_EQ(log_bytes(), older);
    }

    // A symbolic link in the log's place is not followed.
    const std::string torn = whole + "admin,f,o,2022-01-04 10:00:01,\"{'a'";
    // The torn bytes are written outside the program folder and reached only through a link placed
    // where the log belongs; after the start they are unchanged and the link is still there.
    const std::string outside = tmp.write_bytes("outside.csv", torn);
    fs::remove(log_path());
    fs::create_symlink(outside, log_path());
    start_with(sample_document());
    EXPECT_EQ(tmp.read_bytes("outside.csv"), torn);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(log_path())));
}

// The direct session calls nest arrays 100,000 levels deep, once as the parameters and once as the
// function name; neither call writes anything, not even the header, and neither throws.
TEST_F(OperationLog, DirectCallsWithParametersTooDeepLoseOnlyTheirRow) {
    json deep = json::array();
    json* inner = &deep;
    for (int level = 1; level < 100000; ++level) {
        inner->push_back(json::array());
        inner = &inner->back();
    }
    api->session().log_operation("f", "o", deep);
    api->session().log_operation(deep, "o", "p");
    EXPECT_EQ(log_bytes(), "");
    api->session().log_operation("f", "o", "p");
    // A normal call afterwards works, and as the first append it writes the header row plus its
    // own row.
    EXPECT_EQ(log_rows().size(), 2u);
}

TEST_F(OperationLog, AFailingAppendIsSwallowed) {
    // A plain file named localdata stops the log folder from being made, so every append fails.
    tmp.write_bytes("localdata", "a file where the folder should be");
    login_admin();
    EXPECT_TRUE(call("log_operation", {"f", "o", "p"}).is_null());
    // The change still answers success; its row is lost.
    EXPECT_EQ(call_text("add_role", {{{"role", "r"}, {"permissions", {"p"}}}}),
              R"({"success": true, "message": "增加角色成功"})");
    // The role reaches the configuration document even though the row for it was lost.
    EXPECT_TRUE(file_document()["roles"].contains("r"));
}

// A log written by hand: rows of operator, operation name and time.
class LogQuery : public AppTest {
protected:
    // Each row's function name is "fn" plus its index and its parameters are "p" plus the index
    // plus one, because n++ runs first inside the braced list; row 0 gets "fn0" and "p1". The
    // extra text is appended raw after the rows.
    void write_log(const std::vector<std::array<std::string, 3>>& rows, const std::string& extra = "") {
        std::string text = kHeader;
        int n = 0;
        for (const auto& r : rows)
            text += cf::csv_format_row({r[0], "fn" + std::to_string(n++), r[1], r[2], "p" + std::to_string(n)});
        tmp.write_bytes("localdata/oprators.csv", text + extra);
    }
    std::vector<std::string> column(const json& reply, const char* name) {
        std::vector<std::string> out;
        for (const json& e : reply["data"]) out.push_back(e[name]);
        return out;
    }
};

// Without a log file, the page and size are echoed just as they came, even "x" and 2.5; the same
// kinds of value fail once a log exists. The query creates no folder.
TEST_F(LogQuery, NoFileAnswersEmptyWithThePageAsPassed) {
    EXPECT_EQ(call_text("get_operation_logs", {"x", 2.5}),
              R"({"success": true, "data": [], "total": 0, "page": "x", "page_size": 2.5})");
    EXPECT_FALSE(fs::exists(tmp.file("localdata")));
}

// With 25 rows, page 3 of size 10 holds rows 21 to 25 counted newest first, which are 5 January
// back to 1 January. Page 4 is empty, but the total is still 25.
TEST_F(LogQuery, PagesNewestFirstAndStableWithinASecond) {
    std::vector<std::array<std::string, 3>> rows;
    for (int i = 0; i < 25; ++i) {
        char ts[32];
        std::snprintf(ts, sizeof ts, "2022-01-%02d 10:00:00", i + 1);
        rows.push_back({"admin", "op", ts});
    }
    write_log(rows);
    json r = call("get_operation_logs", {3, 10});
    EXPECT_EQ(r["total"], 25);
    EXPECT_EQ(column(r, "操作时间"),
              (std::vector<std::string>{"2022-01-05 10:00:00", "2022-01-04 10:00:00", "2022-01-03 10:00:00",
                                        "2022-01-02 10:00:00", "2022-01-01 10:00:00"}));
    r = call("get_operation_logs", {4, 10});
    EXPECT_EQ(r["total"], 25);
    EXPECT_EQ(r["data"], json::array());
    r = call("get_operation_logs");
    EXPECT_EQ(r["data"].size(), 10u);
    EXPECT_EQ(r["data"][0]["操作时间"], "2022-01-25 10:00:00");
    // Pages below 1 hold nothing.
    EXPECT_EQ(call("get_operation_logs", {0, 10})["data"], json::array());
    EXPECT_EQ(call("get_operation_logs", {1, 0})["data"], json::array());
    EXPECT_EQ(call("get_operation_logs", {-1, 10})["data"], json::array());
    // Even the largest 64-bit page and size give an empty page, not a failure.
    EXPECT_EQ(call("get_operation_logs", {9223372036854775807LL, 9223372036854775807LL})["data"], json::array());

    // Rows that share a time keep their file order within the newest-first order: b before d on
    // the 5th, then a before c on the 4th.
    write_log({{"a", "op", "2022-01-04 09:00:00"},
               {"b", "op", "2022-01-05 09:00:00"},
               {"c", "op", "2022-01-04 09:00:00"},
               {"d", "op", "2022-01-05 09:00:00"}});
    EXPECT_EQ(column(call("get_operation_logs"), "操作人"), (std::vector<std::string>{"b", "d", "a", "c"}));
}

// Each entry's members are named after the header and keep its order. Without arguments the reply
// reports page 1 and page size 10.
TEST_F(LogQuery, EntriesCarryTheHeaderNamesInOrder) {
    write_log({{"admin", "删除策略", "2022-01-04 14:07:09"}});
    EXPECT_EQ(call_text("get_operation_logs"),
              R"({"success": true, "data": [{"操作人": "admin", "函数名": "fn0", "操作名称": "删除策略", )"
              R"("操作时间": "2022-01-04 14:07:09", "操作参数": "p1"}], "total": 1, "page": 1, "page_size": 10})");
}

// The arguments are page, size, operator, operation name, start and end. The operator must match
// in full and with the same case: "adm" and "Admin" do not match "admin", and a filter made only
// of spaces is ignored.
TEST_F(LogQuery, Filters) {
    write_log({{"admin", "删除策略", "2022-01-04 23:59:59"},
               {"admin", "发布策略", "2022-01-05 00:00:00"},
               {" bob ", "删除策略", "2022-01-05 10:00:00"},
               {"Admin", "删除策略", "2022-01-06 08:00:00"}},
              "\r\n\r\n");  // blank lines are no entries
    struct Case {
        json args;
        std::vector<std::string> times;
    };
    const std::vector<Case> cases = {
        {json::array(), {"2022-01-06 08:00:00", "2022-01-05 10:00:00", "2022-01-05 00:00:00", "2022-01-04 23:59:59"}},
        {{1, 10, " admin\xe3\x80\x80"}, {"2022-01-05 00:00:00", "2022-01-04 23:59:59"}},
        {{1, 10, "adm"}, {}},
        {{1, 10, "bob"}, {"2022-01-05 10:00:00"}},
        {{1, 10, "   "}, {"2022-01-06 08:00:00", "2022-01-05 10:00:00", "2022-01-05 00:00:00", "2022-01-04 23:59:59"}},
        {{1, 10, "", " 删除策略 "}, {"2022-01-06 08:00:00", "2022-01-05 10:00:00", "2022-01-04 23:59:59"}},
        {{1, 10, nullptr, nullptr, "2022-01-05"},
         {"2022-01-06 08:00:00", "2022-01-05 10:00:00", "2022-01-05 00:00:00"}},
        {{1, 10, nullptr, nullptr, nullptr, "2022-01-05"}, {"2022-01-04 23:59:59"}},
        {{1, 10, nullptr, nullptr, "2022-01-05", "2022-01-05 23:59:59"},
         {"2022-01-05 10:00:00", "2022-01-05 00:00:00"}},
        {{1, 10, "admin", "发布策略", "2022-01-01", "2022-12-31"}, {"2022-01-05 00:00:00"}},
        {{1, 10, 0, false},
         {"2022-01-06 08:00:00", "2022-01-05 10:00:00", "2022-01-05 00:00:00", "2022-01-04 23:59:59"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const json r = call("get_operation_logs", c.args);
        ASSERT_EQ(r["success"], true) << r.dump();
        EXPECT_EQ(column(r, "操作时间"), c.times);
        EXPECT_EQ(r["total"], c.times.size());
    }
    // Stored texts come back untrimmed.
    EXPECT_EQ(call("get_operation_logs", {1, 10, "bob"})["data"][0]["操作人"], " bob ");
}

// Text after a closing quote is added to the field: "adm"in gives admin and "a,b"c gives a,bc. The
// added row is the newest, so it comes first.
TEST_F(LogQuery, TextAfterAClosingQuoteBelongsToTheField) {
    write_log({{"admin", "op", "2022-01-01 10:00:00"}}, "\"adm\"in,fn,\"o\"p,\"2022-01-0\"2 10:00:00,\"a,b\"c\r\n");
    const json r = call("get_operation_logs", {1, 10, "admin", "op"});
    ASSERT_EQ(r["total"], 2) << r.dump();
    EXPECT_EQ(r["data"][0], (json{{"操作人", "admin"},
                                  {"函数名", "fn"},
                                  {"操作名称", "op"},
                                  {"操作时间", "2022-01-02 10:00:00"},
                                  {"操作参数", "a,bc"}}));
}

// The folder name is not UTF-8, and the log holds a byte that cannot be read, so the query fails.
// Its reply must still parse as JSON with just success and message.
TEST(LogQueryFailure, AMessageWithBytesThatAreNotUtf8StillReachesThePage) {
    testsupport::TempDir tmp;
    const std::string prog = "\xd6\xd0\xce\xc4";  // a GBK folder name
    tmp.write_bytes(prog + "/cfgs/config.json", cf::dump_json(sample_document(), 2));
    tmp.write_bytes(prog + "/localdata/oprators.csv", kHeader + "\xff\r\n");
    app::Api api(tmp.file(prog));
    const json r = cf::parse_json(api.call_text("get_operation_logs", "[]"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r["success"], false);
    const std::string m = r["message"];
    EXPECT_EQ(m.rfind("获取操作日志失败: ", 0), 0u) << m;
    EXPECT_NE(m.find("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"), std::string::npos) << m;
}

TEST_F(LogQuery, FailuresAnswerWithThePrefix) {
    write_log({{"admin", "op", "2022-01-04 10:00:00"}, {"admin", "op", "2022-01-05 10:00:00"}});
    const std::string prefix = "获取操作日志失败: ";
    // Each failure answers with exactly two members: success false, and a message that begins with
    // the prefix and has more text after it.
    auto fails = [&](const json& args) {
        const json r = call("get_operation_logs", args);
        EXPECT_EQ(r.size(), 2u) << r.dump();
        EXPECT_EQ(r["success"], false);
        const std::string m = r.value("message", "");
        EXPECT_EQ(m.rfind(prefix, 0), 0u) << m;
        EXPECT_GT(m.size(), prefix.size());
    };
    // A page given as a text or as 1.0, a size of 10.5, a numeric operator, an array as the
    // operation name and an object as the end all fail.
    fails({"1"});
    fails({1.0});
    fails({1, 10.5});
    fails({1, 10, 5});
    fails({1, 10, nullptr, json::array({"x"})});
    fails({1, 10, nullptr, nullptr, nullptr, json{{"a", 1}}});

    // A row that lacks the time field breaks the ordering.
    write_log({{"admin", "op", "2022-01-04 10:00:00"}}, "short,row\r\n");
    // With two rows, ordering them reads the short row's missing time, so the query fails.
    fails(json::array());
    // A lone short row passes when nothing reads its missing fields; they come back as null.
    write_log({}, "short,row\r\n");
    EXPECT_EQ(call_text("get_operation_logs"),
              R"({"success": true, "data": [{"操作人": "short", "函数名": "row", "操作名称": null, "操作时间": null, )"
              R"("操作参数": null}], "total": 1, "page": 1, "page_size": 10})");
    // Filtering on the operation name reads the missing field, so the lone short row now fails
    // too.
    fails({1, 10, nullptr, "op"});

    tmp.write_bytes("localdata/oprators.csv", kHeader + "\xff\xfe,x\r\n");
    fails(json::array());
    // Bytes that cannot be read and a quote that never closes each make the whole query fail.
    tmp.write_bytes("localdata/oprators.csv", kHeader + "a,\"never closed\r\n");
    fails(json::array());
}

// run_test_mode throws when there is no configuration document. Once the document exists it runs
// the log query, creates no folder, and ends normally even when the query fails.
TEST(TestRun, RunsTheQueryOnceAndNeedsTheDocument) {
    testsupport::TempDir tmp;
    EXPECT_THROW(app::run_test_mode(tmp.path()), std::runtime_error);
    tmp.write_bytes("cfgs/config.json", cf::dump_json(sample_document(), 2));
    EXPECT_NO_THROW(app::run_test_mode(tmp.path()));
    EXPECT_FALSE(tmp.exists("localdata"));  // the query creates nothing
    tmp.write_bytes("localdata/oprators.csv", kHeader + "\xff\r\n");
    EXPECT_NO_THROW(app::run_test_mode(tmp.path()));  // a failing query prints and ends normally
}

}  // namespace
}  // namespace apptest
