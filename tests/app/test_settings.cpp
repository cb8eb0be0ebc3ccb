// The trading settings: position and stop-loss records, the stock blacklist and the brokers;
// and the login rule of every changing operation of the catalogue.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "catalogue_fixture.h"
#include "common/textcodec.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

// ---- Position and stop-loss records -------------------------------------------------------------

struct Family {
    // Path of the family's records file under the test folder; the fixture's doc and bytes read
    // it.
    const char* file;
    // Dispatcher functions that save, list and delete a record of this family.
    const char* save;
    const char* list;
    const char* remove;
    // Member that holds the setting's value. The instantiation below also uses it as the suffix of
    // each test name.
    const char* value;
    // Value stored when a save request has no such member: 100 for positions, 0 for stop-loss.
    json value_default;
    // Stored as both id and strategyId when the request has no strategyId: an empty text for
    // positions, "0" for stop-loss.
    json strategy_default;
    // Exact message of a successful save reply. The next member is the same for a delete.
    const char* save_ok;
    const char* delete_ok;
    // Start of a failed reply's message; the reason that follows is not checked.
    const char* save_prefix;
    const char* list_prefix;
    const char* delete_prefix;
    // Operation names written in the log rows of a save and a delete.
    const char* save_operation;
    const char* delete_operation;
};

// The two families share one behaviour, so every TEST_P below runs once for each entry.
const Family kFamilies[] = {
    {"localdata/percent.json", "save_position_config", "get_position_configs", "delete_position_config", "buyPosition",
     100, "", "配置保存成功", "配置删除成功",
     "保存仓位配置失败: ", "获取仓位配置列表失败: ", "删除仓位配置失败: ", "保存仓位配置", "删除仓位配置"},
    {"localdata/zhishun.json", "save_stop_loss_setting", "get_stop_loss_settings", "delete_stop_loss_setting",
     "stopLossPercent", 0, "0", "止损设置保存成功", "止损设置删除成功",
     "保存止损设置失败: ", "获取止损设置列表失败: ", "删除止损设置失败: ", "保存止损设置", "删除止损设置"},
};

// Lets gtest print the parameter as its file path in failure output instead of the raw bytes of
// the struct.
void PrintTo(const Family& f, std::ostream* os) { *os << f.file; }

// Joins the catalogue fixture's files, calls and log helpers with the family under test.
class Settings : public CatalogueTest, public ::testing::WithParamInterface<Family> {
protected:
    const Family& f() const { return GetParam(); }
    json records() const { return doc(f().file); }
    // A record as text with its time stamp checked and replaced by "T".
    static std::string stamped(json rec) {
        EXPECT_TRUE(is_timestamp(rec["time"])) << rec;
        // The stamp changes with the clock. Replacing it after the check lets a whole record be
        // compared as text, key order included.
        rec["time"] = "T";
        return text(rec);
    }
    // The request is the call's only argument.
    json save(const json& request) { return call(f().save, {request}); }
    // A message that is missing or not a string gives false instead of throwing. rfind at position
    // 0 finds only a match at the very start.
    static bool starts_with(const json& message, const std::string& prefix) {
        return message.is_string() && message.get<std::string>().rfind(prefix, 0) == 0;
    }
};

// The folder must be absent at first, so the successful save also shows that the save creates
// localdata.
TEST_P(Settings, SaveWithDefaultsCreatesTheFolderAndReplacesByStrategy) {
    ASSERT_FALSE(exists("localdata"));
    EXPECT_EQ(text(save(json::object())), text(json{{"success", true}, {"message", f().save_ok}}));
    json l = records();
    ASSERT_EQ(l.size(), 1u);
    // Built member by member so the text comparison also checks the stored order: id, value,
    // strategyId, time, operator.
    json expected = json::object();
    expected["id"] = f().strategy_default;
    expected[f().value] = f().value_default;
    expected["strategyId"] = f().strategy_default;
    expected["time"] = "T";
    expected["operator"] = "trader_01";
    EXPECT_EQ(stamped(l[0]), text(expected));

    // A second empty request replaces that record.
    EXPECT_EQ(save(json::object())["success"], true);
    // Both empty requests get the same default strategyId, so the second replaces the first
    // instead of adding a record.
    EXPECT_EQ(records().size(), 1u);

    // Values as sent, an id and time of the request ignored, texts and numbers kept apart.
    json a = json{{"strategyId", "12"}, {"operator", "张三"}, {"id", "ignored"}, {"time", "never"}, {"x", 1}};
    a[f().value] = 50;
    json b = json{{"strategyId", 12}, {"operator", nullptr}};
    b[f().value] = nullptr;
    json c = json{{"strategyId", "12"}, {"operator", "李四"}};
    c[f().value] = 30.5;
    for (const json& r : {a, b, c}) EXPECT_EQ(save(r)["success"], true);
    l = records();
    // Three records: the default one, "12" holding c's values in a's slot, and the number 12.
    ASSERT_EQ(l.size(), 3u);
    json e1 = json::object();
    e1["id"] = "12";
    e1[f().value] = 30.5;
    e1["strategyId"] = "12";
    e1["time"] = "T";
    e1["operator"] = "李四";
    json e2 = json::object();
    e2["id"] = 12;
    e2[f().value] = nullptr;
    e2["strategyId"] = 12;
    e2["time"] = "T";
    e2["operator"] = nullptr;
    // The id copies the strategyId, so it is a text in e1 and a number in e2. A null value and a
    // null operator are stored as sent.
    EXPECT_EQ(stamped(l[1]), text(e1));
    EXPECT_EQ(stamped(l[2]), text(e2));
    // The file is indented by 2 and ends without a line end.
    const std::string raw = bytes(f().file);
    // "[", then "{" indented by two, then the first member indented by two more.
    EXPECT_EQ(raw.substr(0, 8), "[\n  {\n  ");
    EXPECT_EQ(raw.back(), ']');

    // One row per save, each carrying the request exactly as it was sent.
    std::vector<LogEntry> expected_log;
    for (const json& r : {json::object(), json::object(), a, b, c})
        expected_log.push_back(entry(f().save, f().save_operation, r));
    EXPECT_EQ(log_entries(), expected_log);
}

TEST_P(Settings, ListJoinsTheNamesOfPublishedStrategies) {
    // Without a file: an empty list, and nothing is created.
    EXPECT_EQ(text(call(f().list)), R"({"success": true, "data": []})");
    EXPECT_FALSE(exists("localdata"));

    // "12" is published twice and the later name wins. The deprecated entry is still used for
    // naming. The id 5 is a number, and "nn" has no name.
    put("localdata/publish.json",
        R"([{"id": "12", "strategyName": "旧名"}, {"id": "dep", "strategyName": "已弃用", "deprecated": true},
            {"id": "12", "strategyName": "新名"}, {"id": 5, "strategyName": "数字"}, {"id": "nn"}])");
    // Traced against the published list: "12" gets 新名 and "dep" gets 已弃用. The text "5" does not
    // match the number 5. The number 5 gets 数字, replacing stale. "nn" gets null because its
    // published entry has no name. "0", "", null, a missing strategyId and "unknown" all get
    // 不绑定策略.
    const std::string stored =
        R"([{"id": "12", "x": 1, "strategyId": "12"}, {"id": "a", "strategyId": "dep"}, {"id": "0", "strategyId": "0"},)"
        R"( {"id": "", "strategyId": ""}, {"id": null, "strategyId": null}, {"id": "n"}, {"id": "5", "strategyId": "5"},)"
        R"( {"id": 5, "strategyId": 5, "strategyName": "stale"}, {"strategyId": "nn"}, {"strategyId": "unknown"}])";
    put(f().file, stored);
    const json r = call(f().list);
    ASSERT_EQ(r["success"], true) << r;
    std::vector<json> names;
    for (const json& rec : r["data"]) names.push_back(rec["strategyName"]);
    EXPECT_EQ(json(names), cf::parse_json(R"(["新名", "已弃用", "不绑定策略", "不绑定策略", "不绑定策略", "不绑定策略",
                                             "不绑定策略", "数字", null, "不绑定策略"])"));
    // A record without a name gets strategyName appended after its own members.
    EXPECT_EQ(text(r["data"][0]), R"({"id": "12", "x": 1, "strategyId": "12", "strategyName": "新名"})");
    // A name already in the record is replaced in its place, not appended.
    EXPECT_EQ(text(r["data"][7]), R"({"id": 5, "strategyId": 5, "strategyName": "数字"})");
    EXPECT_EQ(bytes(f().file), stored);  // never written

    // A published strategy with the id "0" names the record for all strategies.
    put("localdata/publish.json", R"([{"id": "0", "strategyName": "零"}])");
    // Record 2 has the strategyId "0". Once "0" is published, that record takes the published name
    // instead of 不绑定策略.
    EXPECT_EQ(call(f().list)["data"][2]["strategyName"], "零");
    // Listing writes no log row.
    EXPECT_EQ(log_bytes(), "");
}

TEST_P(Settings, DeleteDropsEveryRecordOfTheIdAndAlwaysWrites) {
    // Without localdata the file cannot be written: a failure, and nothing is created.
    const json r0 = call(f().remove, {"x"});
    EXPECT_EQ(r0["success"], false);
    EXPECT_TRUE(starts_with(r0["message"], f().delete_prefix)) << r0;
    EXPECT_FALSE(exists("localdata"));

    // Without a file in an existing folder: the file comes to hold an empty array.
    tmp.make_dir("localdata");
    // A missing file is treated as an empty list, and the result is written as a compact "[]".
    EXPECT_EQ(text(call(f().remove, {"x"})), text(json{{"success", true}, {"message", f().delete_ok}}));
    EXPECT_EQ(bytes(f().file), "[]");

    // Two records of one id (edited by hand): a save replaces the first, a delete drops both.
    json twins = json::array();
    for (int i = 0; i < 2; ++i) {
        json rec = json::object();
        rec["id"] = "7";
        rec[f().value] = i;
        rec["strategyId"] = "7";
        twins.push_back(rec);
    }
    twins.push_back(json{{"id", 7}, {"strategyId", 7}});
    twins.push_back(json{{"strategyId", "none"}});
    put_json(f().file, twins);
    json req = json{{"strategyId", "7"}};
    req[f().value] = 9;
    // The save replaces only the first "7" record (0 becomes 9); the second keeps 1.
    ASSERT_EQ(save(req)["success"], true);
    json l = records();
    EXPECT_EQ(l[0][f().value], 9);
    EXPECT_EQ(l[1][f().value], 1);
    // The delete drops both text "7" records but keeps the number 7, leaving it and the record
    // without id.
    EXPECT_EQ(call(f().remove, {"7"})["success"], true);
    l = records();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["id"], 7);
    // A record without id counts as having null.
    EXPECT_EQ(call(f().remove, {nullptr})["success"], true);
    // The record with no id is dropped, so one record remains.
    EXPECT_EQ(records().size(), 1u);
    // An id that no record has: success, the same records written again, and a log row.
    const std::string before = bytes(f().file);
    EXPECT_EQ(call(f().remove, {"nobody"})["success"], true);
    // The file is written even though no record matched, and its bytes come out the same.
    EXPECT_EQ(bytes(f().file), before);
    // Five rows in call order. The first call, which failed for lack of the folder, left none; the
    // "x" row comes from the delete after the folder was made.
    EXPECT_EQ(log_entries(),
              (std::vector<LogEntry>{
                  entry(f().remove, f().delete_operation, "x"), entry(f().save, f().save_operation, req),
                  entry(f().remove, f().delete_operation, "7"), entry(f().remove, f().delete_operation, nullptr),
                  entry(f().remove, f().delete_operation, "nobody")}));
}

TEST_P(Settings, FailuresCarryThePrefixAndChangeNothing) {
    // A request that is not an object.
    for (const json& bad : {json("text"), json::array(), json(nullptr)}) {
        const json r = save(bad);
        // A failed reply has only success and message.
        EXPECT_EQ(r.size(), 2u);
        EXPECT_TRUE(starts_with(r["message"], f().save_prefix)) << r;
    }
    struct Case {
        const char* name;
        std::string file;
        std::string publish;
    };
    const Case cases[] = {
        {"broken settings file", "[{", "[]"},
        {"settings file not an array", R"({"id": "1"})", "[]"},
        {"settings record not an object", R"([1])", "[]"},
        {"broken published list", "[]", "{"},
        {"published record not an object", "[]", R"(["x"])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(f().file, c.file);
        put("localdata/publish.json", c.publish);
        // The first three cases break the settings file; the last two break only the published
        // list.
        const bool settings_bad = c.file != "[]";
        // Snapshots the whole test folder, so a changed file or a new log row would both show up.
        const auto before = snapshot(tmp.path());
        const json s = save(json{{"strategyId", "1"}});
        const json l = call(f().list);
        const json d = call(f().remove, {"1"});
        // Listing reads both files, so it fails in all five cases.
        EXPECT_EQ(l.size(), 2u);
        EXPECT_TRUE(starts_with(l["message"], f().list_prefix)) << l;
        if (settings_bad) {
            EXPECT_TRUE(starts_with(s["message"], f().save_prefix)) << s;
            EXPECT_TRUE(starts_with(d["message"], f().delete_prefix)) << d;
            EXPECT_EQ(snapshot(tmp.path()), before);
        } else {
            // Saving and deleting do not read the published list.
            EXPECT_EQ(s["success"], true);
            EXPECT_EQ(d["success"], true);
        }
    }
}

// The test names end in buyPosition and stopLossPercent, which gtest accepts because they hold
// only letters.
INSTANTIATE_TEST_SUITE_P(Families, Settings, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.value); });

// ---- Stock blacklist ------------------------------------------------------------------------------------

class Blacklist : public CatalogueTest {
protected:
    // The stock list is stored GBK-encoded, so UTF-8 text is encoded before it is written.
    void names(const std::string& utf8) { put("stockhis/stocknames.csv", cf::encode(utf8, cf::Encoding::Gbk)); }
    // The code is the call's only argument and may be any JSON value.
    json add(const json& code) { return call("add_stock_blacklist", {code}); }
};

TEST_F(Blacklist, AddLooksTheNameUpAndRefusesACodeTwice) {
    // Without a file the blacklist lists as empty.
    EXPECT_EQ(text(call("get_stock_blacklist")), R"({"success": true, "data": []})");
    // Lines end in CRLF, 特锐德 is padded with blanks, and 300002 carries the mark ST.
    names("代码,名称,mark\r\n300001, 特锐德 ,\r\n300002,神州泰岳,ST\r\n600000,浦发银行,\r\n");
    struct Case {
        json code;
        const char* name;
        // Whether the lookup prints its failure line: only the codes not found in the list cause
        // it.
        bool prints;
    };
    const Case cases[] = {
        // the name as listed, trimmed; the mark plays no part
        {"300001", "特锐德", false},
        {"300002", "神州泰岳", false},
        // not in the list
        {"000001", "未知股票", true},
        // stored as sent, not trimmed
        {" 600000", "未知股票", true},
        // not filled up with zeros
        {"60000", "未知股票", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.dump());
        testing::internal::CaptureStdout();
        const json r = add(c.code);
        const std::string out = testing::internal::GetCapturedStdout();
        // The reply is the same whether the name was found or not.
        EXPECT_EQ(text(r), R"({"success": true, "message": "股票添加到黑名单成功"})");
        EXPECT_EQ(out.find("读取股票名称文件失败: ") != std::string::npos, c.prints) << out;
    }
    const std::string expected = R"([{"code": "300001", "name": "特锐德"}, {"code": "300002", "name": "神州泰岳"}, )"
                                 R"({"code": "000001", "name": "未知股票"}, {"code": " 600000", "name": "未知股票"}, )"
                                 R"({"code": "60000", "name": "未知股票"}])";
    // Records keep the order of addition and the code exactly as it was sent.
    EXPECT_EQ(text(doc("localdata/blacklist.json")), expected);
    EXPECT_EQ(text(call("get_stock_blacklist")), R"({"success": true, "data": )" + expected + "}");

    // A second addition of a code is refused, writes nothing and logs nothing.
    const auto before = snapshot(tmp.path());
    // A second addition of 300001 is refused.
    EXPECT_EQ(text(add("300001")), R"({"success": false, "message": "该股票已在黑名单中"})");
    EXPECT_EQ(snapshot(tmp.path()), before);
    std::vector<LogEntry> log;
    // One row for each of the five successful additions, and none for the refusal.
    for (const Case& c : cases) log.push_back(entry("add_stock_blacklist", "添加股票到黑名单", c.code));
    EXPECT_EQ(log_entries(), log);
}

TEST_F(Blacklist, NameLookupWithoutOrWithABadStockList) {
    // Without the stock list: "未知股票", nothing printed, and the folder localdata is made.
    testing::internal::CaptureStdout();
    // With no stock list the name falls back to 未知股票, but nothing is printed. This differs from a
    // listed file that lacks the code.
    EXPECT_EQ(add("300001")["success"], true);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("读取股票名称文件失败"), std::string::npos);
    // A stock list that is not GBK, or lacks the name column.
    put("stockhis/stocknames.csv", "代码,名称\n300002,\xff\xff\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(add("300002")["success"], true);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("读取股票名称文件失败: "), std::string::npos);
    // The header has 简称 where 名称 is expected, so the name column is missing.
    names("代码,简称\n300003,某某\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(add("300003")["success"], true);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("读取股票名称文件失败: "), std::string::npos);
    // All three additions fell back to 未知股票.
    for (const json& rec : doc("localdata/blacklist.json")) EXPECT_EQ(rec["name"], "未知股票");
}

TEST_F(Blacklist, RemoveKeepsOtherCodesAndLogsNothing) {
    // Without localdata the file cannot be written.
    const json r0 = call("remove_stock_blacklist", {"1"});
    EXPECT_EQ(r0["success"], false);
    EXPECT_EQ(r0["message"].get<std::string>().rfind("从黑名单中移除股票失败: ", 0), 0u);
    EXPECT_FALSE(exists("localdata"));
    tmp.make_dir("localdata");
    EXPECT_EQ(text(call("remove_stock_blacklist", {"1"})), R"({"success": true, "message": "股票从黑名单中移除成功"})");
    // After the folder exists, a removal on a missing file writes an empty array.
    EXPECT_EQ(bytes("localdata/blacklist.json"), "[]");

    put("localdata/blacklist.json",
        R"([{"code": "1", "name": "a"}, {"name": "no code"}, {"code": "2"}, {"code": "1", "name": "b"}, {"code": 1}])");
    // A record without code is never removed; every record of the code goes.
    EXPECT_EQ(call("remove_stock_blacklist", {"1"})["success"], true);
    // Both text "1" records go. The number 1 stays, because text and numbers do not match.
    EXPECT_EQ(text(doc("localdata/blacklist.json")), R"([{"name": "no code"}, {"code": "2"}, {"code": 1}])");
    const std::string before = bytes("localdata/blacklist.json");
    EXPECT_EQ(call("remove_stock_blacklist", {"9"})["success"], true);
    // Removing an absent code rewrites the same bytes.
    EXPECT_EQ(bytes("localdata/blacklist.json"), before);
    // No removal logs a row, not even a successful one.
    EXPECT_EQ(log_bytes(), "");
}

TEST_F(Blacklist, ABrokenFileFailsEveryOperation) {
    // Invalid JSON, and an array that holds a record that is not an object.
    for (const char* content : {"[{", R"([{"code": "1"}, "x"])"}) {
        SCOPED_TRACE(content);
        put("localdata/blacklist.json", content);
        const auto before = snapshot(tmp.path());
        const json a = add("2");
        const json r = call("remove_stock_blacklist", {"2"});
        EXPECT_EQ(a["message"].get<std::string>().rfind("添加股票到黑名单失败: ", 0), 0u) << a;
        EXPECT_EQ(r["message"].get<std::string>().rfind("从黑名单中移除股票失败: ", 0), 0u) << r;
        // A failed add or remove changes no file and writes no log row.
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
    // Reading fails alike on a file that is not JSON and on records that are not objects.
    for (const char* content : {"[{", R"([1, "x", null])", R"([{"code": "1"}, "x"])"}) {
        SCOPED_TRACE(content);
        put("localdata/blacklist.json", content);
        const json g = call("get_stock_blacklist");
        EXPECT_EQ(g.size(), 2u);
        EXPECT_EQ(g["success"], false);
        EXPECT_EQ(g["message"].get<std::string>().rfind("获取股票黑名单失败: ", 0), 0u);
    }
}

// ---- Brokers -------------------------------------------------------------------------------------------

using Brokers = CatalogueTest;

TEST_F(Brokers, SaveAppendsOrReplacesWholeAndDeleteDropsEveryRecordOfTheCode) {
    // Listing creates the localdata folder but not brokers.json.
    EXPECT_EQ(text(call("get_brokers")), R"({"success": true, "data": []})");
    EXPECT_TRUE(fs::is_directory(tmp.file("localdata")));
    EXPECT_FALSE(exists("localdata/brokers.json"));

    // b2's code is the number 1, distinct from the text "1". b3 has the text code "1" with its
    // keys in another order, so it replaces b1 whole in b1's slot, and b1's account is lost.
    const json b1 = json{{"code", "1"}, {"name", "华泰"}, {"account", "a1"}};
    const json b2 = json{{"code", 1}, {"name", "数字"}};
    const json b3 = json{{"name", "新华泰"}, {"code", "1"}};
    const json ok_save = json{{"success", true}, {"message", "交易通道保存成功"}};
    EXPECT_EQ(text(call("save_broker", {b1})), text(ok_save));
    EXPECT_EQ(call("save_broker", {b2})["success"], true);
    EXPECT_EQ(call("save_broker", {b3})["success"], true);
    EXPECT_EQ(doc("localdata/brokers.json"), json::array({b3, b2}));
    // The stored record keeps b3's key order as it was sent.
    EXPECT_EQ(text(doc("localdata/brokers.json")[0]), R"({"name": "新华泰", "code": "1"})");

    // Two records of one code, written by hand.
    put_json("localdata/brokers.json", json::array({b1, b2, json{{"code", "1"}, {"n", 2}}}));
    // Only the first text "1" record is replaced; the hand-written second one stays.
    EXPECT_EQ(call("save_broker", {b3})["success"], true);
    EXPECT_EQ(doc("localdata/brokers.json"), json::array({b3, b2, json{{"code", "1"}, {"n", 2}}}));
    EXPECT_EQ(text(call("delete_broker", {"1"})), R"({"success": true, "message": "交易通道删除成功"})");
    // Every text "1" record is dropped; the number 1 stays.
    EXPECT_EQ(doc("localdata/brokers.json"), json::array({b2}));
    const std::string before = bytes("localdata/brokers.json");
    EXPECT_EQ(call("delete_broker", {"404"})["success"], true);
    // A delete of an unknown code succeeds and rewrites identical bytes.
    EXPECT_EQ(bytes("localdata/brokers.json"), before);

    // The repeated save of b3 and the delete of an unknown code each get a row.
    EXPECT_EQ(log_entries(),
              (std::vector<LogEntry>{entry("save_broker", "保存交易通道", b1), entry("save_broker", "保存交易通道", b2),
                                     entry("save_broker", "保存交易通道", b3), entry("save_broker", "保存交易通道", b3),
                                     entry("delete_broker", "删除交易通道", "1"),
                                     entry("delete_broker", "删除交易通道", "404")}));
}

TEST_F(Brokers, SecretsAreStoredAndListedButNeverLogged) {
    // An older row that holds a secret stays as it was written.
    const std::string old_log =
        "操作人,函数名,操作名称,操作时间,操作参数\r\n"
        "admin,save_broker,保存交易通道,2022-01-04 10:00:00,\"{'code': '0', 'password': 'old'}\"\r\n";
    // An earlier log with a header row, written with CRLF line ends.
    put("localdata/oprators.csv", old_log);
    // Secrets are placed at the top level and inside a nested object.
    const json b = json{{"code", "1"},
                        {"name", "华泰"},
                        {"password", "pw-1"},
                        {"apiSecret", "secret-1"},
                        {"extra", json{{"tradePwd", "pw-2"}, {"host", "h"}}}};
    EXPECT_EQ(call("save_broker", {b})["success"], true);
    // The stored and listed record is the request unchanged, secrets included.
    EXPECT_EQ(call("get_brokers")["data"], json::array({b}));
    const std::string log = bytes("localdata/oprators.csv");
    // The earlier rows stay byte for byte, and the new row is appended after them.
    EXPECT_EQ(log.substr(0, old_log.size()), old_log);
    // The logged parameter is single-quoted text. password and apiSecret are gone, and so is
    // tradePwd inside extra, while host stays.
    EXPECT_EQ(log_entries().back(),
              (LogEntry{"save_broker", "保存交易通道", "{'code': '1', 'name': '华泰', 'extra': {'host': 'h'}}"}));
    for (const char* secret : {"pw-1", "pw-2", "secret-1"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(Brokers, DeleteWithoutAFileLeavesAnEmptyList) {
    // On a missing file, the delete succeeds and writes an empty array.
    EXPECT_EQ(call("delete_broker", {"x"})["success"], true);
    EXPECT_EQ(bytes("localdata/brokers.json"), "[]");
}

TEST_F(Brokers, RecordsWithoutCodeAndBrokenFiles) {
    // A broker without code goes in while the list is empty, and fails once there is a record.
    EXPECT_EQ(call("save_broker", {json{{"name", "no code"}}})["success"], true);
    // Once the stored record lacks a code, saving another code fails, and so does the delete
    // below.
    const json r = call("save_broker", {json{{"code", "2"}}});
    EXPECT_EQ(r["message"].get<std::string>().rfind("保存交易通道失败: ", 0), 0u) << r;
    EXPECT_EQ(call("delete_broker", {"2"})["message"].get<std::string>().rfind("删除交易通道失败: ", 0), 0u);

    // The file is cut off in the middle of the JSON.
    put("localdata/brokers.json", "[{\"code\": ");
    const auto before = snapshot(tmp.path());
    // Each entry pairs the expected message start with the function name and its arguments.
    const std::pair<const char*, json> calls[] = {{"获取交易通道列表失败: ", json{"get_brokers", json::array()}},
                                                  {"保存交易通道失败: ", json{"save_broker", {{{"code", "1"}}}}},
                                                  {"删除交易通道失败: ", json{"delete_broker", {"1"}}}};
    for (const auto& [prefix, what] : calls) {
        const json reply = call(what[0], what[1]);
        EXPECT_EQ(reply.size(), 2u);
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["message"].get<std::string>().rfind(prefix, 0), 0u) << reply;
    }
    // No call on the broken file changed a file or wrote a log row.
    EXPECT_EQ(snapshot(tmp.path()), before);
    // The only row is from the save at the start; no failed call wrote one.
    EXPECT_EQ(log_entries().size(), 1u);
}

// ---- Login rule --------------------------------------------------------------------------------------

TEST_F(CatalogueTest, ChangesNeedALogin) {
    // A strategy with its config, its evaluation line and its published entry, so each changing
    // call has a target.
    put_json("celue/cfgs/s.json", json{{"strategyName", "s"}});
    put("celue/s/eval.txt", "0.1,0,0.1,0.1,0,1,0,0,1,1");
    put("localdata/publish.json", R"([{"id": "s"}])");
    put("stockhis/stocknames.csv", "x");
    // Logs out before the snapshot, so every call below is made without a login.
    call("logout");
    const auto before = snapshot(tmp.path());
    // One request body serves all the saving calls.
    const json c = json{{"code", "1"}, {"strategyId", "s"}};
    const json replies[] = {
        call("save_strategy_config", {c, "s.json"}),
        call("delete_strategy", {"s"}),
        call("publish_strategy", {"s"}),
        call("enable_strategy", {"s", 1, 1, 1, 1, 1}),
        call("disable_strategy", {"s"}),
        call("deprecate_strategy", {"s"}),
        call("save_position_config", {c}),
        call("delete_position_config", {"s"}),
        call("save_stop_loss_setting", {c}),
        call("delete_stop_loss_setting", {"s"}),
        call("add_stock_blacklist", {"1"}),
        call("remove_stock_blacklist", {"1"}),
        call("save_broker", {c}),
        call("delete_broker", {"1"}),
    };
    // Each changing call gets the same exact refusal.
    for (const json& r : replies) EXPECT_EQ(text(r), R"({"success": false, "message": "请先登录"})");
    // No file changed, the log included.
    EXPECT_EQ(snapshot(tmp.path()), before);
    // The queries need none.
    for (const char* q : {"get_strategy_list", "get_published_strategies", "get_position_configs",
                          "get_stop_loss_settings", "get_stock_blacklist", "get_brokers", "get_indicators"})
        EXPECT_EQ(call(q)["success"], true) << q;
    // The queries that take arguments also succeed without a login.
    EXPECT_EQ(call("get_strategy_config", {"s.json"})["success"], true);
    EXPECT_EQ(call("get_strategy_results", {"s"})["success"], true);
}

}  // namespace
}  // namespace apptest
