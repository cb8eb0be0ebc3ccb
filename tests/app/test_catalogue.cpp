// The strategy catalogue: configuration files, the strategy list and results, deletion,
// publishing with its states, and the indicator list.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "app/catalogue/indicator_names.h"
#include "catalogue_fixture.h"
#include "common/textcodec.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

using Catalogue = CatalogueTest;

// ---- Names -------------------------------------------------------------------------------------------

TEST_F(Catalogue, NamesThatAreNotPlainAreRefusedBeforeAnyFileIsTouched) {
    // A strategy that the refused names must not reach through "..".
    put("celue/cfgs/x.json", R"({"strategyName": "x"})");
    // Strategy x has a configuration, an evaluation line and a top-level x.json, so a name using
    // ".." would have real files to reach.
    put("celue/x/eval.txt", "0.1,0,0.1,0.1,0,1,0,0,1,1");
    put("x.json", "{}");
    // The whole temporary folder is compared at the end, so no refused call may create, change or
    // remove any file.
    const auto before = snapshot(tmp.path());

    // The names mix separators, a drive form, dot forms and an empty text. One text has an
    // embedded NUL, built with an explicit length of 3 because the literal alone would stop at the
    // NUL. The non-texts 5 and null must be refused with the same message.
    const json names[] = {"../x", "a/b", "a\\b", "c:x", ".", "..", "", "/abs", std::string("a\0b", 3), 5, nullptr};
    // `name_at` is the name's position among the arguments, and `arity` is how many arguments the
    // method takes.
    struct Op {
        const char* method;
        std::size_t name_at;
        std::size_t arity;
    };
    const Op ops[] = {{"save_strategy_config", 1, 2}, {"get_strategy_config", 0, 1}, {"get_strategy_results", 0, 1},
                      {"delete_strategy", 0, 1},      {"publish_strategy", 0, 1},    {"deprecate_strategy", 0, 1}};
    for (const Op& op : ops) {
        for (const json& name : names) {
            SCOPED_TRACE(std::string(op.method) + " " + name.dump());
            json args = json::array();
            // Every other argument is the object {"k": 1}, so the name is the only thing that can
            // cause the refusal.
            for (std::size_t i = 0; i < op.arity; ++i) args.push_back(i == op.name_at ? name : json{{"k", 1}});
            const json r = call(op.method, args);
            // A refusal reply carries success and message and nothing else.
            ASSERT_EQ(r.size(), 2u);
            EXPECT_EQ(r["success"], false);
            // rfind at position 0 matches only when the message starts with the prefix.
            EXPECT_EQ(r["message"].get<std::string>().rfind("名称不合法: ", 0), 0u) << r["message"];
        }
    }
    EXPECT_EQ(snapshot(tmp.path()), before);
    // Refusals come before any data folder is created.
    EXPECT_FALSE(exists("localdata"));
    // Names with dots are plain unless they are exactly "." or "..". Non-ASCII letters and spaces
    // are allowed.
    EXPECT_TRUE(app::is_plain_name("x.json"));
    EXPECT_TRUE(app::is_plain_name("..."));
    EXPECT_TRUE(app::is_plain_name("策略 1"));
}

// ---- Saving and reading configurations -----------------------------------------------------------

TEST_F(Catalogue, SaveStoresTheValueAsReceivedAndReadsItBack) {
    // The value mixes a float written 1.0, a null inside a nested array and non-ASCII text, to
    // show that each survives the round trip.
    const json config = cf::parse_json(
        R"({"strategyName": "低吸策略", "initAmount": 100000, "stopLoss": 0.05, "percent": 1.0,
            "indicators": [{"sourceIndicator": "avg5", "targetValue": null}], "startDate": "2022-01-04"})");
    EXPECT_EQ(text(call("save_strategy_config", {config, "s1.json"})),
              R"({"success": true, "message": "策略配置保存成功"})");
    // The stored file is indented by two spaces and keeps the keys in the order received.
    // Non-ASCII text is written as UTF-8 rather than as escapes, 1.0 stays as written, and there
    // is no final newline.
    EXPECT_EQ(bytes("celue/cfgs/s1.json"),
              "{\n  \"strategyName\": \"低吸策略\",\n  \"initAmount\": 100000,\n  \"stopLoss\": 0.05,\n"
              "  \"percent\": 1.0,\n  \"indicators\": [\n    {\n      \"sourceIndicator\": \"avg5\",\n"
              "      \"targetValue\": null\n    }\n  ],\n  \"startDate\": \"2022-01-04\"\n}");
    const json r = call("get_strategy_config", {"s1.json"});
    // The reply holds the configuration with its key order unchanged.
    EXPECT_EQ(text(r), text(json{{"success", true}, {"config", config}}));
    // Reading back does not turn 1.0 into an integer.
    EXPECT_TRUE(r["config"]["percent"].is_number_float());

    // The default name, a name without extension, any JSON value, and a second save that replaces.
    EXPECT_EQ(call("save_strategy_config", {json{{"a", 1}}})["success"], true);
    EXPECT_EQ(doc("celue/cfgs/tmp.json"), (json{{"a", 1}}));
    // The name is used as given, so "abc" is stored as abc with no .json added. A value that is
    // not an object is accepted.
    EXPECT_EQ(call("save_strategy_config", {json::array({1, "二"}), "abc"})["success"], true);
    EXPECT_EQ(text(call("get_strategy_config", {"abc"})), R"({"success": true, "config": [1, "二"]})");
    // A second save under the same name replaces the file.
    EXPECT_EQ(call("save_strategy_config", {json{{"b", 2}}, "abc"})["success"], true);
    EXPECT_EQ(text(call("get_strategy_config", {"abc"})), R"({"success": true, "config": {"b": 2}})");
    EXPECT_FALSE(exists("celue/cfgs/abc.json"));

    // Each successful save adds one log entry that holds the saved value, in call order.
    EXPECT_EQ(log_entries(),
              (std::vector<LogEntry>{entry("save_strategy_config", "保存策略配置", config),
                                     entry("save_strategy_config", "保存策略配置", json{{"a", 1}}),
                                     entry("save_strategy_config", "保存策略配置", json::array({1, "二"})),
                                     entry("save_strategy_config", "保存策略配置", json{{"b", 2}})}));
}

TEST_F(Catalogue, ReadFailuresCarryThePrefix) {
    // Three ways to fail are covered: a missing file, JSON that stops mid-object, and GBK bytes
    // that are not UTF-8.
    put("celue/cfgs/broken.json", "{\"a\": ");
    put("celue/cfgs/gbk.json", cf::encode("{\"名\": \"策略\"}", cf::Encoding::Gbk));
    for (const char* name : {"missing.json", "broken.json", "gbk.json"}) {
        SCOPED_TRACE(name);
        const json r = call("get_strategy_config", {name});
        EXPECT_EQ(r["success"], false);
        const std::string m = r["message"];
        EXPECT_EQ(m.rfind("读取策略配置失败: ", 0), 0u) << m;
        // Text must follow the prefix, so the reply says what went wrong.
        EXPECT_GT(m.size(), std::string("读取策略配置失败: ").size());
    }
}

// A document that cannot be read is named in the reply with what is wrong with it, in the
// system's own words: never the JSON parser's texts.
TEST_F(Catalogue, UnreadableDocumentsAreNamedWithWhatIsWrong) {
    const std::string gbk = cf::encode("[{\"id\": \"策略\"}]", cf::Encoding::Gbk);
    struct Case {
        const char* file;
        std::string bytes;
        const char* method;
        json args;
        const char* says;
    };
    // Byte offsets count from zero: in {"a": 1 2}, byte 8 is the 2 that follows the complete value
    // 1. The value 1e999 does not fit a double and is reported as too large.
    const Case cases[] = {
        {"celue/cfgs/gbk.json", gbk, "get_strategy_config", {"gbk.json"}, "is not UTF-8 text"},
        {"celue/cfgs/cut.json", "{\"a\": ", "get_strategy_config", {"cut.json"}, "ends before its value is complete"},
        {"celue/cfgs/big.json", "{\"initialFund\": 1e999}", "get_strategy_config", {"big.json"}, "too large"},
        {"celue/cfgs/list.json", "{\"a\": 1 2}", "get_strategy_list", json::array(), "is not valid JSON at byte 8"},
        {"localdata/publish.json", gbk, "get_published_strategies", json::array(), "is not UTF-8 text"},
        {"localdata/publish.json", "[{", "enable_strategy", {"s", 1, 1, 1, 1, 1}, "ends before"},
        {"localdata/percent.json", gbk, "get_position_configs", json::array(), "is not UTF-8 text"},
        {"localdata/zhishun.json", "[,]", "save_stop_loss_setting", {json::object()}, "near ','"},
        {"localdata/blacklist.json", gbk, "get_stock_blacklist", json::array(), "is not UTF-8 text"},
        {"localdata/brokers.json", "", "get_brokers", json::array(), "is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.file);
        put(c.file, c.bytes);
        const json r = call(c.method, c.args);
        EXPECT_EQ(r["success"], false);
        // value() with a default keeps a reply without a message from throwing, so the checks
        // below fail instead.
        const std::string m = r.value("message", "");
        // The message holds the file's full path followed by a space.
        EXPECT_NE(m.find(tmp.file(c.file) + " "), std::string::npos) << m;
        EXPECT_NE(m.find(c.says), std::string::npos) << m;
        // No text from the JSON library's exceptions reaches the reply.
        EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
        // The list case reads every file in celue/cfgs. A leftover gbk.json or cut.json would fail
        // the list first and be named in its place.
        fs::remove(tmp.file(c.file));
    }
}

// The readers behind the page's queries: the document as stored, or a refusal whose type says
// what went wrong and whose text is the message of the page's reply. The blacklist's two
// failures are told apart by type.
template <class Refusal>
bool is(const app::CatalogueRefusal& e) {
    // A pointer dynamic_cast gives null instead of throwing when the refusal is of another kind.
    return dynamic_cast<const Refusal*>(&e) != nullptr;
}

TEST_F(Catalogue, ReadersGiveTheDocumentOrARefusalOfItsOwnKind) {
    using Reader = std::function<json()>;
    // The readers look at the folder the fixture's Api was built on, so they see the same files as
    // the calls.
    const fs::path dir = api->dir();
    struct Case {
        const char* file;
        const char* bytes;
        Reader read;
        const char* method;
        json args;
        // Points at the instantiation of `is` for the refusal type the reader must throw.
        bool (*is_kind)(const app::CatalogueRefusal&);
    };
    // Some shapes parse but are still refused: {} for the position settings, [1] for the stop-loss
    // settings, and a blacklist with a number among its records. The last one has its own refusal
    // type.
    const Case cases[] = {
        {"celue/cfgs/cut.json",
         "{\"a\": ",
         [&] { return app::read_strategy_config(dir, "cut.json"); },
         "get_strategy_config",
         {"cut.json"},
         &is<app::StrategyConfigUnreadable>},
        {"celue/cfgs/x.json",
         "{}",
         [&] { return app::read_strategy_config(dir, "../x.json"); },
         "get_strategy_config",
         {"../x.json"},
         &is<app::StrategyConfigBadName>},
        {"localdata/publish.json", "[{", [&] { return app::read_published_strategies(dir); },
         "get_published_strategies", json::array(), &is<app::PublishedListUnreadable>},
        {"localdata/percent.json", "{}", [&] { return app::read_settings(dir, app::Setting::position); },
         "get_position_configs", json::array(), &is<app::SettingsUnreadable>},
        {"localdata/zhishun.json", "[1]", [&] { return app::read_settings(dir, app::Setting::stop_loss); },
         "get_stop_loss_settings", json::array(), &is<app::SettingsUnreadable>},
        {"localdata/blacklist.json", "[{", [&] { return app::read_stock_blacklist(dir); }, "get_stock_blacklist",
         json::array(), &is<app::BlacklistUnreadable>},
        {"localdata/blacklist.json", "[{\"code\": \"1\"}, 2]", [&] { return app::read_stock_blacklist(dir); },
         "get_stock_blacklist", json::array(), &is<app::BlacklistRecordNotObject>},
        {"localdata/brokers.json", "", [&] { return app::read_brokers(dir); }, "get_brokers", json::array(),
         &is<app::BrokersUnreadable>},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.file + " " + c.bytes);
        put(c.file, c.bytes);
        const json r = call(c.method, c.args);
        // The call runs first on the same file. Its message must equal the text of the refusal
        // that the reader throws.
        ASSERT_EQ(r["success"], false) << r;
        try {
            // A reader that returns instead of throwing is a failure. An exception of any other
            // type escapes and fails the test.
            c.read();
            ADD_FAILURE() << "read";
        } catch (const app::CatalogueRefusal& e) {
            EXPECT_TRUE(c.is_kind(e)) << e.what();
            EXPECT_EQ(r["message"], e.what());
        }
        // Each file is removed so that the next case, and the checks after the loop, start without
        // it.
        fs::remove(tmp.file(c.file));
    }
    // A blacklist made only of objects is returned as stored.
    put_json("localdata/blacklist.json", json::array({{{"code", "1"}}}));
    EXPECT_EQ(app::read_stock_blacklist(dir), json::array({{{"code", "1"}}}));
    // With publish.json removed, the published list reads as an empty array, not a refusal.
    EXPECT_EQ(app::read_published_strategies(dir), json::array());
}

// Built without the fixture so that the data folder itself has a non-UTF-8 name, which the error
// texts below quote.
TEST(CatalogueReplies, FailuresWhoseTextIsNotUtf8StillReachThePageAsReplies) {
    testsupport::TempDir tmp;
    const std::string prog = "\xd6\xd0\xce\xc4";  // a GBK folder name, which the error texts quote
    tmp.write_bytes(prog + "/cfgs/config.json", cf::dump_json(sample_document(), 2));
    // A folder where each file should be makes reading and writing fail with errors that quote the
    // path.
    tmp.write_bytes(prog + "/celue/cfgs/dir.json/inside", "");  // folders where files should be
    tmp.write_bytes(prog + "/localdata/brokers.json/inside", "");
    app::Api api(tmp.file(prog));
    ASSERT_EQ(cf::parse_json(api.call_text("login", R"(["admin", "admin-pw"])"))["success"], true);
    struct Case {
        const char* method;
        const char* args;
        const char* prefix;
    };
    const Case cases[] = {
        {"get_strategy_config", R"(["dir.json"])", "读取策略配置失败: "},
        {"save_strategy_config", R"([{"a": 1}, "dir.json"])", "保存策略配置失败: "},
        {"get_brokers", "[]", "获取交易通道列表失败: "},
        {"save_broker", R"([{"code": "1"}])", "保存交易通道失败: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Parsing the text reply shows it is valid JSON, even though the quoted path bytes were
        // not UTF-8.
        const json r = cf::parse_json(api.call_text(c.method, c.args));
        ASSERT_EQ(r.size(), 2u) << r.dump();
        EXPECT_EQ(r["success"], false);
        const std::string m = r["message"];
        EXPECT_EQ(m.rfind(c.prefix, 0), 0u) << m;
        // The four bytes of the folder name must appear as four copies of the sequence searched
        // for here, not as raw bytes.
        EXPECT_NE(m.find("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"), std::string::npos) << m;
    }
}

TEST_F(Catalogue, SaveFailsWithItsPrefixWhenTheFileCannotBeWritten) {
    // The folder blocks the file, so the write fails.
    put("celue/cfgs/taken.json/inside", "");  // a folder where the file should go
    const json r = call("save_strategy_config", {json{{"a", 1}}, "taken.json"});
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["message"].get<std::string>().rfind("保存策略配置失败: ", 0), 0u);
    // A failed save writes no log entry.
    EXPECT_EQ(log_bytes(), "");
}

// ---- Strategy list --------------------------------------------------------------------------------

TEST_F(Catalogue, EmptyListWithoutConfigurations) {
    // Both a missing cfgs folder and an empty one give an empty list, not a failure.
    EXPECT_EQ(text(call("get_strategy_list")), R"({"success": true, "data": []})");
    tmp.make_dir("celue/cfgs");
    EXPECT_EQ(text(call("get_strategy_list")), R"({"success": true, "data": []})");
}

TEST_F(Catalogue, ListEntriesWithDefaultsAndEvaluationLinesOfVariousLengths) {
    // The listed id comes from the file name, so the configuration's own "other" id is ignored.
    // The output key order is fixed whatever the order of the input.
    put_json("celue/cfgs/full.json", json{{"endDate", "2023-06-30"},
                                          {"strategyName", "全"},
                                          {"published", true},
                                          {"startDate", "2022-01-04"},
                                          {"id", "other"}});
    // An empty configuration gets the default name, empty dates, published false and metrics of 0.
    put_json("celue/cfgs/bare.json", json::object());
    // Values that are present pass through even when odd: an empty name, a null date and the text
    // "yes".
    put_json("celue/cfgs/odd.json", json{{"strategyName", ""}, {"published", "yes"}, {"startDate", nullptr}});
    put_json("celue/cfgs/three.json", json::object());
    put_json("celue/cfgs/partial.json", json::object());
    put_json("celue/cfgs/counts.json", json::object());
    put_json("celue/cfgs/gbk.json", json::object());
    // The id is cut at the first ".json", so x.json.json is listed as x and reads
    // celue/x/eval.txt.
    put_json("celue/cfgs/x.json.json", json::object());
    // Never listed.
    put_json("celue/cfgs/tmp.json", json::object());
    put("celue/cfgs/notes.txt", "not json");
    // Only names ending in lowercase .json are read. These files would fail the whole list if they
    // were parsed.
    put("celue/cfgs/A.JSON", "not json");
    put("celue/cfgs/abc", "not json");

    // The list takes totalRate from field 0, annualRate from field 2, maxDrawdown from field 3,
    // beta from field 5 and alpha from field 6. Fields 1, 4 and 7 to 9 are not shown.
    put("celue/full/eval.txt", "0.1234,0.05,0.2,0.15,0.2,1.1,-0.02,1.5,12,11");
    // A short line still gives the fields it has. The leading space and the CRLF are ignored, so
    // this gives 0.5 and 0.25.
    put("celue/three/eval.txt", " 0.5,0.1,0.25\r\n");
    // Total and annual rate still come through while alpha, beta and max drawdown stay 0, and the
    // list does not fail.
    put("celue/partial/eval.txt", "0.1,0,0.2,0.3,0,0.9,abc,1,2,3");  // position 6 stops the reading
    // Counts written as 3.0 do not stop the list, though get_strategy_results refuses them.
    put("celue/counts/eval.txt", "0.1,0,0.2,0.3,0,0.9,0.01,1,3.0,2.0");
    // Bytes that are not UTF-8 zero every metric, even the readable first field.
    put("celue/gbk/eval.txt", "0.1,\xff\xff,0.2");
    // Exponent forms are read: 1e-3 gives 0.001 and 2E2 gives 200.0.
    put("celue/x/eval.txt", "1e-3,0,2E2,0,0,0,0,0,0,0");

    const json r = call("get_strategy_list");
    ASSERT_EQ(r["success"], true) << r.dump();
    std::map<std::string, std::string> by_id;
    std::vector<std::string> order;
    for (const json& e : r["data"]) {
        by_id[e["id"]] = text(e);
        order.push_back(e["id"]);
    }
    // That makes eight ids: seven plain names plus x from x.json.json.
    EXPECT_EQ(by_id.size(), 8u);
    EXPECT_EQ(
        by_id["full"],
        R"({"id": "full", "strategyName": "全", "startDate": "2022-01-04", "endDate": "2023-06-30", )"
        R"("totalRate": 0.1234, "annualRate": 0.2, "alpha": -0.02, "beta": 1.1, "maxDrawdown": 0.15, "published": true})");
    // Defaults are written as the integer 0, while parsed values are floats.
    EXPECT_EQ(by_id["bare"],
              R"({"id": "bare", "strategyName": "未命名策略", "startDate": "", "endDate": "", )"
              R"("totalRate": 0, "annualRate": 0, "alpha": 0, "beta": 0, "maxDrawdown": 0, "published": false})");
    EXPECT_EQ(by_id["odd"],
              R"({"id": "odd", "strategyName": "", "startDate": null, "endDate": "", )"
              R"("totalRate": 0, "annualRate": 0, "alpha": 0, "beta": 0, "maxDrawdown": 0, "published": "yes"})");
    const auto metrics = [&](const std::string& id) {
        const json e = cf::parse_json(by_id[id]);
        return text(json::array({e["totalRate"], e["annualRate"], e["alpha"], e["beta"], e["maxDrawdown"]}));
    };
    EXPECT_EQ(metrics("three"), "[0.5, 0.25, 0, 0, 0]");
    EXPECT_EQ(metrics("partial"), "[0.1, 0.2, 0, 0, 0]");
    EXPECT_EQ(metrics("counts"), "[0.1, 0.2, 0.01, 0.9, 0.3]");
    EXPECT_EQ(metrics("gbk"), "[0, 0, 0, 0, 0]");
    // When every field parses, the zero fields come out as 0.0, unlike the default 0.
    EXPECT_EQ(metrics("x"), "[0.001, 200.0, 0.0, 0.0, 0.0]");

    // The listing order is the file system's.
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(tmp.file("celue/cfgs"))) {
        const std::string n = e.path().filename().string();
        // This is the same filter the list applies: longer than ".json", ending in .json, not
        // tmp.json, and cut at the first ".json".
        if (n.size() > 5 && n.ends_with(".json") && n != "tmp.json") listed.push_back(n.substr(0, n.find(".json")));
    }
    EXPECT_EQ(order, listed);
    // Listing writes no log.
    EXPECT_EQ(log_bytes(), "");
}

TEST_F(Catalogue, ListPrintsWhatItReads) {
    put_json("celue/cfgs/p.json", json::object());
    // "x" is not a number, so the reading fails after the fields are printed.
    put("celue/p/eval.txt", "0.1,x");
    testing::internal::CaptureStdout();
    call("get_strategy_list");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("读取回测结果文件: " + tmp.file("celue/p/eval.txt") + "\n"), std::string::npos) << out;
    // The fields are printed as a bracketed list of quoted texts before they are converted.
    EXPECT_NE(out.find("['0.1', 'x']\n"), std::string::npos) << out;
    EXPECT_NE(out.find("读取回测结果文件失败: "), std::string::npos) << out;
}

TEST_F(Catalogue, OneUnreadableConfigurationFailsTheWholeList) {
    // Broken JSON, an array and a bare text each fail the whole list, even with good.json beside
    // them.
    for (const char* content : {"{broken", "[1, 2]", "\"text\""}) {
        SCOPED_TRACE(content);
        put_json("celue/cfgs/good.json", json::object());
        put("celue/cfgs/bad.json", content);
        const json r = call("get_strategy_list");
        EXPECT_EQ(r.size(), 2u);
        EXPECT_EQ(r["success"], false);
        EXPECT_EQ(r["message"].get<std::string>().rfind("获取策略列表失败: ", 0), 0u);
    }
}

// ---- Strategy results ------------------------------------------------------------------------------

TEST_F(Catalogue, ResultsFromTheFirstLineOfTheEvaluationFile) {
    // The results use snake_case keys and add the two counts. Without a usable line, every value
    // is 0.
    const std::string zeros =
        R"({"total_rate": 0, "annual_rate": 0, "alpha": 0, "beta": 0, "max_drawdown": 0, "buy_count": 0, "sale_count": 0})";
    struct Case {
        const char* name;
        std::optional<std::string> line;  // none: no file
        std::string data;                 // "" : failure expected
    };
    // The ten-field case shows the mapping: total_rate is field 0, annual_rate field 2,
    // max_drawdown field 3, beta field 5, alpha field 6, buy_count field 8 and sale_count field 9.
    // Fewer than ten fields gives zeros, while extra fields and later lines are ignored. Fields
    // are trimmed, so " +6 " is 6, and the x fields show that positions 1, 4 and 7 are never
    // parsed.
    const Case cases[] = {
        {"no file", std::nullopt, zeros},
        {"empty", "", zeros},
        {"blank", "  \r\n", zeros},
        {"three fields", "0.5,0.1,0.25", zeros},
        {"nine fields", "1,2,3,4,5,6,7,8,9", zeros},
        {"ten fields", "0.1,0.05,0.2,0.3,0.1,1.2,0.01,1.5,12,11",
         R"({"total_rate": 0.1, "annual_rate": 0.2, "alpha": 0.01, "beta": 1.2, "max_drawdown": 0.3, "buy_count": 12, "sale_count": 11})"},
        {"eleven fields, spaces, second line", " 1 , x , 2 , 3 , x , 4 , 5 , x , +6 , -7 ,extra\r\nnext,line",
         R"({"total_rate": 1.0, "annual_rate": 2.0, "alpha": 5.0, "beta": 4.0, "max_drawdown": 3.0, "buy_count": 6, "sale_count": -7})"},
        {"counts with a point", "0.1,0,0.2,0.3,0,0.9,0.01,1,3.0,2.0", ""},
        {"not a number", "0.1,0,abc,0.3,0,0.9,0.01,1,3,2", ""},
        {"empty count", "0.1,0,0.2,0.3,0,0.9,0.01,1,,2", ""},
        {"not UTF-8", "0.1,0,0.2,0.3,0,0.9,0.01,1,3,2\xff", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the folder keeps one case's file from reaching the next, which the "no file"
        // case needs.
        fs::remove_all(tmp.file("celue/s"));
        if (c.line) put("celue/s/eval.txt", *c.line);
        const json r = call("get_strategy_results", {"s"});
        // Counts must be integers, every used field must parse, and the whole line must be UTF-8,
        // or the call fails.
        if (c.data.empty()) {
            EXPECT_EQ(r.size(), 2u);
            EXPECT_EQ(r["success"], false);
            EXPECT_EQ(r["message"].get<std::string>().rfind("获取策略回测结果失败: ", 0), 0u) << r["message"];
        } else {
            EXPECT_EQ(text(r), R"({"success": true, "data": )" + c.data + "}");
        }
    }
    // Reading results writes no log.
    EXPECT_EQ(log_bytes(), "");
}

// ---- Deleting -------------------------------------------------------------------------------------------

TEST_F(Catalogue, DeleteRemovesTheFileAndTheFolderAndNothingElse) {
    // Strategy 7 has a nested subfolder, a published record and a simulation folder; only its
    // configuration and celue/7 may go.
    put_json("celue/cfgs/7.json", json{{"strategyName", "七"}});
    put("celue/7/eval.txt", "1,2,3");
    put("celue/7/sub/deep.txt", "x");
    put_json("celue/cfgs/8.json", json::object());
    put("celue/8/eval.txt", "1");
    put("localdata/publish.json", R"([{"id": "7"}])");
    put("localdata/moni/7/assets.txt", "2022-01-04,1");

    EXPECT_EQ(text(call("delete_strategy", {"7"})), R"({"success": true, "message": "策略删除成功"})");
    EXPECT_FALSE(exists("celue/cfgs/7.json"));
    EXPECT_FALSE(exists("celue/7"));
    EXPECT_TRUE(exists("celue/cfgs/8.json"));
    EXPECT_TRUE(exists("celue/8/eval.txt"));
    // The published record and the simulation data stay exactly as they were.
    EXPECT_EQ(bytes("localdata/publish.json"), R"([{"id": "7"}])");
    EXPECT_TRUE(exists("localdata/moni/7/assets.txt"));

    // Nothing to delete is still a success with a log row.
    EXPECT_EQ(text(call("delete_strategy", {"nothing"})), R"({"success": true, "message": "策略删除成功"})");
    // Both deletes are logged with the id as given.
    EXPECT_EQ(log_entries(), (std::vector<LogEntry>{entry("delete_strategy", "删除策略", "7"),
                                                    entry("delete_strategy", "删除策略", "nothing")}));
}

TEST_F(Catalogue, DeleteNeverFollowsASymbolicLinkOutOfTheStrategyFolder) {
    testsupport::TempDir outside;
    outside.write_bytes("keep/precious.txt", "keep");
    // A link inside the strategy folder: the link goes, its target stays.
    put("celue/a/eval.txt", "1");
    // A link inside the strategy folder is removed as a link and not followed.
    fs::create_directory_symlink(outside.file("keep"), tmp.file("celue/a/link"));
    EXPECT_EQ(call("delete_strategy", {"a"})["success"], true);
    // symlink_status does not follow links, so this shows the folder is gone rather than only
    // unreachable.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file("celue/a"))));
    EXPECT_EQ(outside.read_bytes("keep/precious.txt"), "keep");

    // The strategy folder itself a link: refused, the link and its target stay.
    put_json("celue/cfgs/b.json", json::object());
    // This time celue/b is itself a link to the outside folder.
    fs::create_directory_symlink(outside.file("keep"), tmp.file("celue/b"));
    const json r = call("delete_strategy", {"b"});
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["message"].get<std::string>().rfind("删除策略失败: ", 0), 0u);
    EXPECT_TRUE(fs::is_symlink(tmp.file("celue/b")));
    EXPECT_EQ(outside.read_bytes("keep/precious.txt"), "keep");
    EXPECT_FALSE(exists("celue/cfgs/b.json"));  // deleted before the failure, and stays deleted

    // The configuration folder is not a strategy folder.
    put_json("celue/cfgs/c.json", json::object());
    // "cfgs" is a plain name but names the configuration folder, so deleting it would take every
    // configuration. It is refused.
    EXPECT_EQ(call("delete_strategy", {"cfgs"})["success"], false);
    EXPECT_TRUE(exists("celue/cfgs/c.json"));
    // Only the successful delete is logged; the failures for b and cfgs are not.
    EXPECT_EQ(log_entries(), (std::vector<LogEntry>{entry("delete_strategy", "删除策略", "a")}));
}

// ---- Publishing ----------------------------------------------------------------------------------------

class Publishing : public CatalogueTest {
protected:
    // The defaults give a named configuration and a full ten-field evaluation line, so
    // `strategy(id)` alone makes a publishable strategy.
    void strategy(const std::string& id, json config = json{{"strategyName", "策略甲"}, {"maxHoldStocks", 5}},
                  const std::string& eval = "0.25,0.1,0.3,0.12,0.2,1.05,0.02,1.3,14,13") {
        put_json("celue/cfgs/" + id + ".json", config);
        put("celue/" + id + "/eval.txt", eval);
    }
    json list() const { return doc("localdata/publish.json"); }
    std::string message(const char* method, json args) { return call(method, std::move(args))["message"]; }
};

TEST_F(Publishing, PublishWritesTheRecordAndSetsTheFlag) {
    strategy("1001");
    EXPECT_EQ(text(call("publish_strategy", {"1001"})), R"({"success": true, "message": "策略发布成功"})");
    // The record holds the id, the configuration's name, the configuration as stored, the results
    // in the get_strategy_results form and a publish time, in that key order.
    const json l = list();
    ASSERT_EQ(l.size(), 1u);
    json rec = l[0];
    EXPECT_TRUE(is_timestamp(rec["publishTime"])) << rec["publishTime"];
    // The time differs on every run, so it is checked as a timestamp and then replaced before the
    // text comparison.
    rec["publishTime"] = "T";
    EXPECT_EQ(text(rec),
              R"({"id": "1001", "strategyName": "策略甲", "config": {"strategyName": "策略甲", "maxHoldStocks": 5}, )"
              R"("backtestResults": {"total_rate": 0.25, "annual_rate": 0.3, "alpha": 0.02, "beta": 1.05, )"
              R"("max_drawdown": 0.12, "buy_count": 14, "sale_count": 13}, "publishTime": "T"})");
    // Publishing appends "published": true to the configuration file.
    EXPECT_EQ(text(doc("celue/cfgs/1001.json")),
              R"({"strategyName": "策略甲", "maxHoldStocks": 5, "published": true})");
    // The log entry wraps the id as strategy_id.
    EXPECT_EQ(log_entries(),
              (std::vector<LogEntry>{entry("publish_strategy", "发布策略", json{{"strategy_id", "1001"}})}));
    // The query returns the list file as stored.
    EXPECT_EQ(text(call("get_published_strategies")), text(json{{"success", true}, {"data", list()}}));
}

TEST_F(Publishing, PublishRefusalsAndFailuresWriteNothing) {
    // A missing configuration is reported first, even when an evaluation file exists.
    EXPECT_EQ(message("publish_strategy", {"none"}), "策略配置文件不存在");
    put("celue/none/eval.txt", "1");
    EXPECT_EQ(message("publish_strategy", {"none"}), "策略配置文件不存在");
    put_json("celue/cfgs/noeval.json", json::object());
    // With a configuration but no evaluation file, the second refusal applies.
    EXPECT_EQ(message("publish_strategy", {"noeval"}), "回测结果文件不存在");
    strategy("flagged", json{{"published", true}, {"strategyName", "f"}});
    // A configuration that already carries the flag is refused.
    EXPECT_EQ(message("publish_strategy", {"flagged"}), "策略已发布，不能再次发布");
    // A count written 3.0, an array configuration and a broken file each fail; none may write
    // anything.
    strategy("count", json::object(), "0.1,0,0.2,0.3,0,0.9,0.01,1,3.0,2");
    strategy("notobject", json::array());
    put("celue/cfgs/broken.json", "{");
    put("celue/broken/eval.txt", "");
    // The snapshot is taken after the setup, so only the publish calls are compared.
    const auto before = snapshot(tmp.path());
    for (const char* id : {"count", "notobject", "broken"}) {
        SCOPED_TRACE(id);
        const json r = call("publish_strategy", {id});
        EXPECT_EQ(r["success"], false);
        EXPECT_EQ(r["message"].get<std::string>().rfind("发布策略失败: ", 0), 0u) << r["message"];
    }
    EXPECT_EQ(snapshot(tmp.path()), before);
    EXPECT_EQ(log_bytes(), "");
    // Neither the refusals above nor these failures create localdata.
    EXPECT_FALSE(exists("localdata"));
}

TEST_F(Publishing, ShortEvaluationLinesAndMissingNames) {
    // An empty evaluation file publishes with zero results, unlike a count that does not parse.
    strategy("a", json{{"x", 1}}, "");
    // Only the first line is read and it has nine fields, so the ten fields on the second line are
    // ignored.
    strategy("b", json{{"strategyName", nullptr}}, "1,2,3,4,5,6,7,8,9\n0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8,9,10");
    ASSERT_EQ(call("publish_strategy", {"a"})["success"], true);
    ASSERT_EQ(call("publish_strategy", {"b"})["success"], true);
    const std::string zeros =
        R"({"total_rate": 0, "annual_rate": 0, "alpha": 0, "beta": 0, "max_drawdown": 0, "buy_count": 0, "sale_count": 0})";
    const json l = list();
    // A configuration without strategyName gets a name built from the id, "策略_" plus a. An
    // explicit null is kept as null.
    EXPECT_EQ(l[0]["strategyName"], "策略_a");
    EXPECT_TRUE(l[1]["strategyName"].is_null());
    EXPECT_EQ(text(l[0]["backtestResults"]), zeros);
    EXPECT_EQ(text(l[1]["backtestResults"]), zeros);
}

TEST_F(Publishing, TheFlagAloneDecidesARepublication) {
    strategy("s");
    ASSERT_EQ(call("publish_strategy", {"s"})["success"], true);
    // The record removed by hand: the flag still refuses.
    put("localdata/publish.json", "[]");
    EXPECT_EQ(message("publish_strategy", {"s"}), "策略已发布，不能再次发布");
    // The configuration saved again without the flag: published afresh, replacing the record.
    ASSERT_EQ(call("publish_strategy", {"other"})["message"], "策略配置文件不存在");
    strategy("other");
    ASSERT_EQ(call("publish_strategy", {"other"})["success"], true);
    // Saving stores the value as received, so the flag is gone and s can be published again.
    ASSERT_EQ(call("save_strategy_config", {json{{"strategyName", "新名"}}, "s.json"})["success"], true);
    ASSERT_EQ(call("publish_strategy", {"s"})["success"], true);
    // Enabling adds trading values that the next publication must drop.
    ASSERT_EQ(call("enable_strategy", {"s", "b", 1, 2, true, 3})["success"], true);
    ASSERT_EQ(call("save_strategy_config", {json{{"strategyName", "再名"}}, "s.json"})["success"], true);
    // The republication replaces s's record in place, after other, with the new name and no
    // trading values.
    ASSERT_EQ(call("publish_strategy", {"s"})["success"], true);
    const json l = list();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["id"], "other");
    EXPECT_EQ(l[1]["strategyName"], "再名");
    EXPECT_FALSE(l[1].contains("enabled"));
    EXPECT_FALSE(l[1].contains("broker"));
}

TEST_F(Publishing, StateMachineOfEnableDisableDeprecate) {
    strategy("p1");
    strategy("p2", json{{"strategyName", "策略乙"}});
    struct Step {
        const char* method;
        json args;
        const char* message;
    };
    // Before publishing, every change is refused as unknown. Disabling a strategy that was never
    // enabled succeeds, and the number 1001 never matches a text id. A second enable while enabled
    // replaces the values, stored as given whatever their types. Deprecating needs a disabled
    // strategy, and after deprecation every change is refused.
    const Step steps[] = {
        {"enable_strategy", {"p1", "券商", 100, 10, true, 5}, "策略不存在"},
        {"disable_strategy", {"p1"}, "策略不存在"},
        {"deprecate_strategy", {"p1"}, "策略不存在"},
        {"publish_strategy", {"p1"}, "策略发布成功"},
        {"publish_strategy", {"p2"}, "策略发布成功"},
        {"publish_strategy", {"p1"}, "策略已发布，不能再次发布"},
        {"disable_strategy", {"p1"}, "策略停用成功"},  // never enabled
        {"enable_strategy", {1001, "x", 1, 1, true, 1}, "策略不存在"},
        {"enable_strategy", {"p1", "券商", 100, 10, true, 5}, "策略启用成功"},
        {"publish_strategy", {"p1"}, "策略已发布，不能再次发布"},
        {"deprecate_strategy", {"p1"}, "策略正在启用中，需要先停用才能弃用"},
        {"enable_strategy", {"p1", "券商二", 50.5, "20", nullptr, {{"m", 1}}}, "策略启用成功"},
        {"disable_strategy", {"p1"}, "策略停用成功"},
        {"deprecate_strategy", {"p1"}, "策略弃用成功"},
        {"enable_strategy", {"p1", "券商", 100, 10, true, 5}, "策略已弃用，不能启用"},
        {"disable_strategy", {"p1"}, "策略已弃用，不能停用"},
        {"deprecate_strategy", {"p1"}, "策略已弃用"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.method) + s.args.dump());
        const json r = call(s.method, s.args);
        // A step must succeed exactly when its message contains "成功", and each reply holds only
        // success and message.
        EXPECT_EQ(text(r), text(json{{"success", std::string(s.message).find("成功") != std::string::npos},
                                     {"message", s.message}}));
    }
    json l = list();
    ASSERT_EQ(l.size(), 2u);
    // The publish time is replaced so the rest of the record can be compared as text.
    l[0]["publishTime"] = "T";
    EXPECT_EQ(text(l[0]),
              R"({"id": "p1", "strategyName": "策略甲", "config": {"strategyName": "策略甲", "maxHoldStocks": 5}, )"
              R"("backtestResults": {"total_rate": 0.25, "annual_rate": 0.3, "alpha": 0.02, "beta": 1.05, )"
              R"("max_drawdown": 0.12, "buy_count": 14, "sale_count": 13}, "publishTime": "T", "enabled": false, )"
              R"("broker": "券商二", "initialAmount": 50.5, "cloneCount": "20", "autoTrade": null, )"
              R"("triggerInterval": {"m": 1}, "deprecated": true})");
    // Deprecating set p1's configuration flag to false, so p1 can be published again; p2 keeps its
    // flag.
    EXPECT_EQ(doc("celue/cfgs/p1.json")["published"], false);
    EXPECT_EQ(doc("celue/cfgs/p2.json")["published"], true);
    EXPECT_FALSE(l[1].contains("enabled"));

    // Published afresh: the record is replaced at its place, without trading values or flags.
    EXPECT_EQ(message("publish_strategy", {"p1"}), "策略发布成功");
    l = list();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["id"], "p1");
    EXPECT_EQ(l[1]["id"], "p2");
    std::vector<std::string> keys;
    // The republished record has only the five publication keys, so enabled, the trading values
    // and deprecated are gone, and it stays first.
    for (const auto& [k, v] : l[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "strategyName", "config", "backtestResults", "publishTime"}));
    EXPECT_TRUE(is_timestamp(l[0]["publishTime"]));

    const std::vector<LogEntry> log = log_entries();
    // Enable parameters are logged under snake_case names in argument order.
    json enable_params = json::object();
    enable_params["strategy_id"] = "p1";
    enable_params["broker"] = "券商";
    enable_params["initial_amount"] = 100;
    enable_params["clone_count"] = 10;
    enable_params["auto_trade"] = true;
    enable_params["trigger_interval"] = 5;
    // Only successes are logged: seven from the steps, then the final publication.
    const std::vector<LogEntry> expected = {
        entry("publish_strategy", "发布策略", json{{"strategy_id", "p1"}}),
        entry("publish_strategy", "发布策略", json{{"strategy_id", "p2"}}),
        entry("disable_strategy", "停用策略", json{{"strategy_id", "p1"}}),
        entry("enable_strategy", "启用策略", enable_params),
        {"enable_strategy", "启用策略",
         "{'strategy_id': 'p1', 'broker': '券商二', 'initial_amount': 50.5, 'clone_count': '20', "
         "'auto_trade': None, 'trigger_interval': {'m': 1}}"},
        entry("disable_strategy", "停用策略", json{{"strategy_id", "p1"}}),
        entry("deprecate_strategy", "弃用策略", json{{"strategy_id", "p1"}}),
        entry("publish_strategy", "发布策略", json{{"strategy_id", "p1"}}),
    };
    EXPECT_EQ(log, expected);
}

TEST_F(Publishing, EnablingKeepsTheKeyOrderOfAnEarlierDisabling) {
    strategy("k");
    ASSERT_EQ(call("publish_strategy", {"k"})["success"], true);
    ASSERT_EQ(call("disable_strategy", {"k"})["success"], true);
    // Disabling before any enable put enabled into the record first, so the trading keys follow
    // it.
    ASSERT_EQ(call("enable_strategy", {"k", "b", 1, 2, false, 3})["success"], true);
    // The second enable overwrites the values in place and keeps their order.
    ASSERT_EQ(call("enable_strategy", {"k", "c", 4, 5, true, 6})["success"], true);
    const json rec = list()[0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : rec.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "strategyName", "config", "backtestResults", "publishTime", "enabled",
                                        "broker", "initialAmount", "cloneCount", "autoTrade", "triggerInterval"}));
    EXPECT_EQ(list()[0]["broker"], "c");
    ASSERT_EQ(call("disable_strategy", {"k"})["success"], true);
    ASSERT_EQ(call("deprecate_strategy", {"k"})["success"], true);
    EXPECT_EQ(list()[0].back(), true);  // deprecated, added last
}

TEST_F(Publishing, WithoutAListFile) {
    // Without a list file the query returns an empty list and creates the localdata folder, but no
    // file.
    EXPECT_EQ(text(call("get_published_strategies")), R"({"success": true, "data": []})");
    EXPECT_TRUE(fs::is_directory(tmp.file("localdata")));
    for (const char* method : {"disable_strategy", "deprecate_strategy"})
        EXPECT_EQ(message(method, {"z"}), "策略不存在");
    EXPECT_EQ(message("enable_strategy", {"z", 1, 1, 1, 1, 1}), "策略不存在");
    // Refused changes do not create the list file.
    EXPECT_FALSE(exists("localdata/publish.json"));
    EXPECT_EQ(log_bytes(), "");
}

TEST_F(Publishing, ABrokenOrOddListFailsWithEachPrefixAndChangesNothing) {
    strategy("s");
    struct Case {
        const char* name;
        std::string list;
        bool query_fails;
    };
    // A list that parses but holds odd records can still be queried; only the changes fail. A
    // record without an id, or one that is not an object, placed before s stops the search before
    // s is reached.
    const Case cases[] = {
        {"not JSON", "[{\"id\": ", true},
        {"not an array", R"({"id": "s"})", false},
        {"a record without id ahead", R"([{"name": "no id"}, {"id": "s"}])", false},
        {"a record that is not an object ahead", R"([3, {"id": "s"}])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("localdata/publish.json", c.list);
        const auto before = snapshot(tmp.path());
        const json q = call("get_published_strategies");
        if (c.query_fails) {
            EXPECT_EQ(q["message"].get<std::string>().rfind("获取已发布策略列表失败: ", 0), 0u);
        } else {
            EXPECT_EQ(text(q), text(json{{"success", true}, {"data", cf::parse_json(c.list)}}));
        }
        const std::pair<const char*, json> changes[] = {
            {"发布策略失败: ", json{"publish_strategy", {"s"}}},
            {"启用策略失败: ", json{"enable_strategy", {"s", 1, 1, 1, 1, 1}}},
            {"停用策略失败: ", json{"disable_strategy", {"s"}}},
            {"弃用策略失败: ", json{"deprecate_strategy", {"s"}}}};
        for (const auto& [prefix, what] : changes) {
            const json r = call(what[0], what[1]);
            EXPECT_EQ(r["success"], false) << what;
            EXPECT_EQ(r["message"].get<std::string>().rfind(prefix, 0), 0u) << r["message"];
        }
        // Each failed change leaves every file as it was.
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
    EXPECT_EQ(log_bytes(), "");
}

TEST_F(Publishing, OnlyTheFirstRecordOfAnIdCountsAndLaterOddRecordsDoNot) {
    // The list holds two records for d, one whose id is the number 7, a bare text, and an object
    // without an id.
    put("localdata/publish.json", R"([{"id": "d", "n": 1}, {"id": 7}, {"id": "d", "n": 2}, "odd", {"no": "id"}])");
    // Only the first d record is enabled and then disabled; the second stays as written.
    ASSERT_EQ(call("enable_strategy", {"d", "b", 1, 2, true, 3})["success"], true);
    ASSERT_EQ(call("disable_strategy", {"d"})["success"], true);
    // The number 7 matches the record whose id is the number 7, which is found before the odd
    // records.
    ASSERT_EQ(call("enable_strategy", {7, "b", 1, 2, true, 3})["success"], true);
    // A text never equals a number: the walk for "7" meets the odd records and fails on them.
    EXPECT_EQ(message("disable_strategy", {"7"}).rfind("停用策略失败: ", 0), 0u);
    const json l = list();
    EXPECT_EQ(l[0]["enabled"], false);
    EXPECT_EQ(l[0]["broker"], "b");
    EXPECT_EQ(l[1]["enabled"], true);
    EXPECT_EQ(text(l[2]), R"({"id": "d", "n": 2})");
    EXPECT_EQ(l[3], "odd");
    // Deprecating a strategy whose configuration was deleted changes only the list.
    ASSERT_EQ(call("deprecate_strategy", {"d"})["success"], true);
    EXPECT_EQ(list()[0]["deprecated"], true);
    EXPECT_FALSE(exists("celue"));
}

// ---- Indicator list ------------------------------------------------------------------------------------

const std::vector<std::string> kFallback = {"open",  "high", "low",        "close",       "volume",     "amount",
                                            "ma5",   "ma10", "ma20",       "macd",        "kdj_k",      "kdj_d",
                                            "kdj_j", "rsi",  "boll_upper", "boll_middle", "boll_lower", "division"};

using Indicators = CatalogueTest;

TEST_F(Indicators, NamesFromTheFirstHeaderOrTheFallback) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // below stockhis/chars
        std::vector<std::string> expected;
        // Whether the call must print a failure to read the header to stdout.
        bool prints_failure;
    };
    // Only names ending in lowercase .csv count. The column named code is dropped wherever it
    // stands, names are not trimmed, and quoted fields may hold commas, doubled quotes and
    // newlines. A header of code alone gives an empty list, not the fallback. The bytes the case
    // calls a signature stay in the first name, so that column is not code and is kept.
    const Case cases[] = {
        {"no folder", {}, kFallback, false},
        {"no csv file", {{"2022-01-04.txt", "code,avg5\n"}, {"x.CSV", "code,a\n"}}, kFallback, false},
        {"three columns", {{"2022-01-04.csv", "code,avg5,close\n300001,1,2\n"}}, {"avg5", "close"}, false},
        {"code alone", {{"d.csv", "code\r\n300001\r\n"}}, {}, false},
        {"empty name kept", {{"d.csv", "code,avg5,,close"}}, {"avg5", "", "close"}, false},
        {"no trimming, code anywhere", {{"d.csv", " a ,code,b\n"}}, {" a ", "b"}, false},
        {"quoted names", {{"d.csv", "\"a,b\",code,\"c\"\"d\",\"e\nf\"\nrow,1,2,3\n"}}, {"a,b", "c\"d", "e\nf"}, false},
        {"signature bytes stay",
         {{"d.csv",
           "\xEF\xBB\xBF"
           "code,avg5\n"}},
         {"\xEF\xBB\xBF"
          "code",
          "avg5"},
         false},
        {"empty file", {{"d.csv", ""}}, kFallback, true},
        {"not UTF-8", {{"d.csv", cf::encode("code,均线\n", cf::Encoding::Gbk)}}, kFallback, true},
        {"blank first line", {{"d.csv", "\ncode,a\n"}}, kFallback, false},
        {"a folder named .csv", {{"d.csv/inner", "x"}}, kFallback, true},
        {"only the header is read", {{"d.csv", "code,avg5\n\xff\xfe,broken\"quote\n"}}, {"avg5"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no stockhis folder.
        fs::remove_all(tmp.file("stockhis"));
        for (const auto& [name, content] : c.files) put("stockhis/chars/" + name, content);
        testing::internal::CaptureStdout();
        const json r = call("get_indicators");
        const std::string out = testing::internal::GetCapturedStdout();
        std::vector<std::string> keys;
        for (const auto& [k, v] : r.items()) keys.push_back(k);
        // The reply's keys come in this order.
        EXPECT_EQ(keys, (std::vector<std::string>{"success", "indicators", "ticknames"}));
        EXPECT_EQ(r["success"], true);
        EXPECT_EQ(r["indicators"].get<std::vector<std::string>>(), c.expected);
        // The 57 display names are returned whatever the header holds.
        EXPECT_EQ(r["ticknames"].size(), 57u);
        EXPECT_EQ(out.find("读取指标文件失败: ") != std::string::npos, c.prints_failure) << out;
    }
}

TEST_F(Indicators, OnlyTheFirstCsvFileInListingOrderIsRead) {
    put("stockhis/chars/2022-01-05.csv", "code,a\n");
    put("stockhis/chars/2022-01-04.csv", "code,b\n");
    put("stockhis/chars/2022-01-06.csv", "code,c\n");
    // The listing order is the file system's, not name order, so the expected name comes from the
    // first entry the iterator gives.
    std::string first;
    for (const auto& e : fs::directory_iterator(tmp.file("stockhis/chars"))) {
        first = e.path().filename().string();
        break;
    }
    const std::map<std::string, std::string> expected = {
        {"2022-01-05.csv", "a"}, {"2022-01-04.csv", "b"}, {"2022-01-06.csv", "c"}};
    // Only that one file's header is read, giving a single name.
    EXPECT_EQ(text(call("get_indicators")["indicators"]), "[\"" + expected.at(first) + "\"]");
}

TEST_F(Indicators, AFolderThatCannotBeListedFailsTheCall) {
    // stockhis/chars is a file, so listing it throws and the call throws instead of replying.
    put("stockhis/chars", "a file, not a folder");
    EXPECT_THROW(call("get_indicators"), std::exception);
}

TEST_F(Indicators, DisplayNames) {
    const json t = call("get_indicators")["ticknames"];
    // ticknames follows app::colnames entry for entry, in the same order.
    ASSERT_EQ(t.size(), app::colnames.size());
    std::size_t i = 0;
    for (const auto& [k, v] : t.items()) {
        EXPECT_EQ(k, app::colnames[i].column);
        EXPECT_EQ(v, app::colnames[i].display);
        ++i;
    }
    EXPECT_EQ(t.begin().key(), "division_1");
    EXPECT_EQ(t["division_1"], "超短期波动");
    EXPECT_EQ(t["division_18"], "创业板超短均线 - 超短期联动");
    EXPECT_EQ(t["division_23"], "创业版短期均线 - 超短期联动");
    EXPECT_EQ(t["division_28"], "创业版短期均线 - 中期联动");
    EXPECT_EQ(t["division_45"], "大盘中期均线 - 中长期联动");
    EXPECT_EQ(t["avg5"], "5日均线");
    EXPECT_EQ(t["close"], "收盘价");
    EXPECT_EQ(t["exchange"], "换手率");
    EXPECT_EQ((--t.end()).key(), "ex30");
    EXPECT_EQ(t["ex30"], "30日均换手率");
    // "open" is in the fallback list but has no display name.
    EXPECT_FALSE(t.contains("open"));
    // Fetching indicators writes no log.
    EXPECT_EQ(log_bytes(), "");
}

}  // namespace
}  // namespace apptest
