/*
 * Serves the page's catalogue operations on files below the program folder: strategy
 * configurations in celue/cfgs, back-test results in celue/<id>/eval.txt, and the published list,
 * settings, blacklist and broker list as JSON documents in localdata. Each file family has one
 * process-wide mutex that is held across a whole read-modify-write. Publishing and deprecating
 * touch both the published list and a configuration, so they take both locks at once with
 * scoped_lock. Changes run inside guarded, rewrite the whole file and only then log through the
 * Workspace. Readers throw CatalogueRefusal subclasses, which answered turns into the page's
 * reply, so the read_* functions can also be called directly.
 */
#include "app/catalogue/catalogue.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/catalogue/indicator_names.h"
#include "app/reply.h"
#include "common/atomic_file.h"
#include "common/commfunc.h"
#include "common/csv.h"
#include "common/print_line.h"
#include "common/text_lines.h"
#include "common/textcodec.h"
#include "common/tinypd.h"
#include "common/value.h"
#include "engine/enginefiles.h"

namespace app {

using cf::print_line;

namespace fs = std::filesystem;

namespace {

// One lock per file family (one API object per process; several objects in one process, as in
// the tests, simply share them).
std::mutex g_strategy_files;
// Guards localdata/publish.json. read_settings takes it while already holding a settings family's
// lock, to read the strategy names.
std::mutex g_published;
// Guards localdata/percent.json, the position family.
std::mutex g_percent;
// Guards localdata/zhishun.json, the stop-loss family.
std::mutex g_zhishun;
// Guards localdata/blacklist.json.
std::mutex g_blacklist;
// Guards localdata/brokers.json.
std::mutex g_brokers;

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out += part;
    return out;
}

// A JSON value as a message shows it.
std::string shown(const json& v) {
    // A text is wrapped in quotes without escaping. Any other value is dumped as JSON, and a dump
    // that throws shows as "?", so a message can still be built for an unprintable value.
    if (v.is_string()) return "\"" + v.get<std::string>() + "\"";
    try {
        return cf::dump_json(v);
    } catch (const std::exception&) {
        return "?";
    }
}

// The bracketed text restates the rules that is_plain_name checks.
std::string bad_name_message(const json& name) {
    return "名称不合法: " + shown(name) + "（名称不能为空，不能含有 / \\ :，也不能是 . 或 ..）";
}

json bad_name(const json& name) { return reply(false, bad_name_message(name)); }

// Runs a reader's `body`; any error it throws becomes the refusal `Refusal`, whose reply says
// `prefix` and the error (a refusal of its own passes on as it is).
template <class Refusal, class Body>
auto refusing(std::string_view prefix, const char* where, ErrorEcho echo, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const CatalogueRefusal&) {
        // A refusal thrown by a nested reader keeps its own prefix and echo instead of being
        // wrapped a second time.
        throw;
    } catch (const std::exception& e) {
        throw Refusal(prefix, e.what(), where, echo);
    } catch (...) {
        throw Refusal(prefix, "unknown error", where, echo);
    }
}

// The page's reply of a reader: what `read` answers, or the reply of its refusal.
template <class Read>
json answered(Read&& read) {
    // Only refusals become replies. Any other exception from `read` reaches the caller.
    try {
        return std::forward<Read>(read)();
    } catch (const CatalogueRefusal& refusal) {
        return refusal.report();
    }
}

// ---- Values ------------------------------------------------------------------------------------------

using cf::truthy;

// A flag counts as set when its key is present with the value true.
bool flag_set(const json& obj, const char* key) {
    auto it = obj.find(key);
    // Only a JSON boolean true counts: the text "true" or the number 1 leaves the flag unset.
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The member `key` of an object, or null when it is missing.
json member_or_null(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? json(nullptr) : *it;
}

// The member `key` of a value, or `fallback` when the value is an object without it.
json member_or(const json& obj, const char* key, const json& fallback) {
    auto it = obj.find(key);
    return it == obj.end() ? fallback : *it;
}

std::string remove_all_of(const std::string& s, std::string_view what) {
    std::string out;
    std::size_t pos = 0;
    // Copies the text between matches and skips each match. For example, "a.jsonb.json" with
    // ".json" gives "ab", and "x.json.json" gives "x".
    for (std::size_t hit; (hit = s.find(what, pos)) != std::string::npos; pos = hit + what.size())
        out.append(s, pos, hit - pos);
    out.append(s, pos, std::string::npos);
    return out;
}

// ---- Files -------------------------------------------------------------------------------------------

fs::path config_path(const fs::path& dir, const std::string& name) { return dir / "celue" / "cfgs" / name; }
fs::path eval_path(const Workspace& ws, const std::string& id) { return ws.dir() / "celue" / id / "eval.txt"; }
fs::path localdata(const fs::path& dir) { return dir / "localdata"; }
fs::path publish_path(const fs::path& dir) { return localdata(dir) / "publish.json"; }

json read_json(const fs::path& p) { return cf::read_json_file(p.string()); }
void write_json(const fs::path& p, const json& j) { cf::write_json_file(p.string(), j); }

// The JSON value of `p`, or `absent` when there is no such file.
json read_json_or(const fs::path& p, json absent) { return fs::exists(p) ? read_json(p) : std::move(absent); }

// A list document (a missing file is an empty list); `what` names it in errors.
json read_list(const fs::path& p, const char* what) {
    json list = read_json_or(p, json::array());
    // A document holding any other JSON value, an object for instance, is an error rather than an
    // empty list.
    if (!list.is_array()) throw std::runtime_error(std::string(what) + " " + p.string() + " is not a JSON array");
    return list;
}

const json& object_record(const json& record, std::size_t index, const char* what) {
    if (!record.is_object())
        throw std::runtime_error("element " + std::to_string(index) + " of " + what + " is not a JSON object");
    return record;
}

// A configuration read from its file; changing it needs an object.
json read_config_object(const fs::path& p) {
    json cfg = read_json(p);
    if (!cfg.is_object()) throw std::runtime_error(p.string() + " does not hold a JSON object");
    return cfg;
}

// The first line of a UTF-8 text file, without its line end, stripped of white space.
std::string first_line_utf8(const fs::path& p) {
    const std::string bytes = cf::read_file_bytes(p.string());
    // The whole file must be valid UTF-8, not only its first line.
    if (!cf::valid_utf8(bytes)) throw std::runtime_error(p.string() + " is not UTF-8 text");
    return std::string(cf::strip(cf::first_line(bytes)));
}

// ---- Evaluation lines ---------------------------------------------------------------------------------

// The seven back-test results of a stripped evaluation line (engine::EvalReading::results): all
// the integer 0 when the line is empty or has fewer than ten fields; a field that does not parse
// throws (no partial values).
json results_record(const std::string& text) {
    const engine::EvalLine line(text, engine::EvalReading::results);
    if (!line.holds())
        return json{{"total_rate", 0},   {"annual_rate", 0}, {"alpha", 0},     {"beta", 0},
                    {"max_drawdown", 0}, {"buy_count", 0},   {"sale_count", 0}};
    using engine::EvalField;
    // Read in the order written: the first value that does not parse is the one named.
    return json{{"total_rate", line.value(EvalField::total_rate)}, {"annual_rate", line.value(EvalField::annual_rate)},
                {"alpha", line.value(EvalField::alpha)},           {"beta", line.value(EvalField::beta)},
                {"max_drawdown", line.value(EvalField::p_d)},      {"buy_count", line.count(EvalField::buycount)},
                {"sale_count", line.count(EvalField::salecount)}};
}

// ---- Published list ----------------------------------------------------------------------------------

// Position of the first record of `id`; a record met before it that is not an object or has no
// `id` is an error.
std::optional<std::size_t> find_published(const json& list, const json& id) {
    // Only the records up to the match are checked. When an id occurs more than once, the first
    // record wins.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const json& rec = object_record(list[i], i, "the published list");
        auto it = rec.find("id");
        if (it == rec.end())
            throw std::runtime_error("element " + std::to_string(i) + " of the published list has no \"id\"");
        // JSON equality, so the id 5 and the id "5" are different.
        if (*it == id) return i;
    }
    return std::nullopt;
}

// The frame shared by enabling, disabling and deprecating: read the list, find the first record
// of the id, let `check` refuse (a message) or `change` alter it, write the list. Returns the
// refusal reply, or nothing when the list was written.
template <class Check, class Change>
std::optional<json> change_published(const Workspace& ws, const json& id, Check&& check, Change&& change) {
    // The folder is made even when the list is then not written, because of a refusal or a missing
    // id.
    fs::create_directories(localdata(ws.dir()));
    json list = read_list(publish_path(ws.dir()), "the published list");
    const std::optional<std::size_t> at = find_published(list, id);
    if (at) {
        // `check` returns nullptr to let the change go ahead; any other text becomes the message
        // of the refusal reply.
        if (const char* refusal = check(list[*at])) return reply(false, refusal);
    } else {
        return reply(false, "策略不存在");
    }
    // Runs only after the record was found and `check` allowed it, so `at` is set here.
    change(list[*at]);
    // The whole list is written back, including records after the changed one that were never
    // checked.
    write_json(publish_path(ws.dir()), list);
    return std::nullopt;
}

// ---- Settings families -----------------------------------------------------------------------------

// The position and the stop-loss records: one file each, the same operations, told apart by the
// value member, the defaults and the names in their messages and log rows.
struct SettingsFamily {
    // `noun` names the records in messages and log rows, `stem` in the operations' names
    // (save_<stem>, get_<stem>s, delete_<stem>).
    SettingsFamily(const char* file, std::mutex& mutex, const char* value_member, json value_default,
                   json strategy_default, std::string_view noun, std::string_view stem, const char* save_ok,
                   const char* delete_ok)
        : file(file), mutex(&mutex), value_member(value_member), value_default(std::move(value_default)),
          strategy_default(std::move(strategy_default)), save_ok(save_ok),
          save_prefix(joined({"保存", noun, "失败: "})), save_function(joined({"save_", stem})),
          save_operation(joined({"保存", noun})), list_prefix(joined({"获取", noun, "列表失败: "})),
          list_function(joined({"get_", stem, "s"})), delete_ok(delete_ok),
          delete_prefix(joined({"删除", noun, "失败: "})), delete_function(joined({"delete_", stem})),
          delete_operation(joined({"删除", noun})) {}

    // File name below localdata.
    const char* file;
    // One of g_percent or g_zhishun. It is shared by the save, list and delete operations of the
    // family.
    std::mutex* mutex;
    // "buyPosition" for positions, "stopLossPercent" for stop loss.
    const char* value_member;
    // Stored when the request has no value member: 100 for positions, 0 for stop loss.
    json value_default;
    // The strategyId stored when the request has none: "" for positions, "0" for stop loss.
    json strategy_default;
    const char* save_ok;
    // For example "保存仓位配置失败: " for positions.
    std::string save_prefix;
    // For example "save_position_config". It is the function name of the log row and of guarded.
    std::string save_function;
    std::string save_operation;
    std::string list_prefix;
    // For example "get_stop_loss_settings".
    std::string list_function;
    const char* delete_ok;
    std::string delete_prefix;
    // For example "delete_stop_loss_setting".
    std::string delete_function;
    std::string delete_operation;
};

const SettingsFamily& family_of(Setting family) {
    static const SettingsFamily position("percent.json", g_percent, "buyPosition", json(100), json(""), "仓位配置",
                                         "position_config", "配置保存成功", "配置删除成功");
    static const SettingsFamily stop_loss("zhishun.json", g_zhishun, "stopLossPercent", json(0), json("0"), "止损设置",
                                          "stop_loss_setting", "止损设置保存成功", "止损设置删除成功");
    // Built once, on first use. Any value other than Setting::position selects the stop-loss
    // family.
    return family == Setting::position ? position : stop_loss;
}

}  // namespace

json save_setting(const Workspace& ws, Setting family, const json& request) {
    const SettingsFamily& fam = family_of(family);
    return guarded(fam.save_prefix, fam.save_function.c_str(), [&] {
        // Thrown inside guarded, so a request that is not an object gets a failure reply instead
        // of an exception.
        if (!request.is_object()) throw std::runtime_error("the setting to save is not a JSON object");
        std::lock_guard lock(*fam.mutex);
        const fs::path dir = localdata(ws.dir());
        if (!fs::exists(dir)) fs::create_directories(dir);
        const fs::path file = dir / fam.file;
        json list = read_list(file, "the settings file");

        // A member that is present is taken as it is, even when it is null. Only a missing member
        // falls back to the family default.
        const json value = member_or(request, fam.value_member, fam.value_default);
        const json strategy_id = member_or(request, "strategyId", fam.strategy_default);
        json record = json::object();
        // id always equals strategyId, so delete_setting, which matches on id, removes the record
        // of a strategy.
        record["id"] = strategy_id;
        record[fam.value_member] = value;
        record["strategyId"] = strategy_id;
        record["time"] = now_timestamp();
        // The operator recorded here comes from the request, or "trader_01" when the request has
        // none; it is not the operator of the log row.
        record["operator"] = member_or(request, "operator", "trader_01");

        // The record of the same strategy is replaced; else the new one goes at the end.
        std::size_t at = 0;
        // Records are matched by strategyId using JSON equality. Example: saving
        // {"strategyId":"s1","buyPosition":50} and then {"strategyId":"s1","buyPosition":30}
        // leaves one record with 30. A record before the match that is not an object makes the
        // save fail.
        while (at < list.size() &&
               !(member_or_null(object_record(list[at], at, "the settings file"), "strategyId") == strategy_id))
            ++at;
        if (at < list.size())
            list[at] = std::move(record);
        else
            list.push_back(std::move(record));
        // The log row follows the write, so a failed write logs nothing. The row carries the
        // request as sent, minus any member whose name marks a secret.
        write_json(file, list);
        ws.log_operation(fam.save_function, fam.save_operation, request);
        return reply(true, fam.save_ok);
    });
}

// The records of a family, each with the name of its published strategy.
json read_settings(const fs::path& dir, Setting family) {
    const SettingsFamily& fam = family_of(family);
    return refusing<SettingsUnreadable>(fam.list_prefix, fam.list_function.c_str(), ErrorEcho::also_stderr, [&] {
        // Lock order here is the family lock first, then g_published.
        std::lock_guard lock(*fam.mutex);
        json list = read_list(localdata(dir) / fam.file, "the settings file");

        // Published strategy id -> name; a later record of the same id wins.
        std::vector<std::pair<json, json>> names;
        {
            std::lock_guard published(g_published);
            // The published list is read on every call. A missing file gives no names, so every
            // record reads as "不绑定策略".
            const json pub = read_list(publish_path(dir), "the published list");
            for (std::size_t i = 0; i < pub.size(); ++i) {
                const json& rec = object_record(pub[i], i, "the published list");
                names.emplace_back(member_or_null(rec, "id"), member_or_null(rec, "strategyName"));
            }
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            json& rec = list[i];
            object_record(rec, i, "the settings file");
            json name = "不绑定策略";
            const json strategy_id = member_or_null(rec, "strategyId");
            // A strategy id that cf::truthy rejects is not looked up and keeps "不绑定策略".
            if (truthy(strategy_id)) {
                // Searching from the back makes the last published record of an id win. A
                // published record without strategyName gives null as the name.
                for (auto it = names.rbegin(); it != names.rend(); ++it) {
                    if (it->first == strategy_id) {
                        name = it->second;
                        break;
                    }
                }
            }
            // Overwrites any stored strategyName. This happens only in the reply; the file is not
            // rewritten.
            rec["strategyName"] = std::move(name);
        }
        return list;
    });
}

json delete_setting(const Workspace& ws, Setting family, const json& id) {
    const SettingsFamily& fam = family_of(family);
    return guarded(fam.delete_prefix, fam.delete_function.c_str(), [&] {
        std::lock_guard lock(*fam.mutex);
        const fs::path file = localdata(ws.dir()) / fam.file;
        // Records are dropped by their id member, with JSON equality. An id that matches nothing
        // still rewrites the file, writes a log row and answers success.
        const json list = read_list(file, "the settings file");
        json kept = json::array();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (member_or_null(object_record(list[i], i, "the settings file"), "id") != id) kept.push_back(list[i]);
        write_json(file, kept);  // no folder is made: without localdata this fails
        // The log row's parameter is the id alone.
        ws.log_operation(fam.delete_function, fam.delete_operation, id);
        return reply(true, fam.delete_ok);
    });
}

json get_settings(const Workspace& ws, Setting family) {
    return answered([&] { return reply_data(read_settings(ws.dir(), family)); });
}

namespace {

// ---- Indicator list ------------------------------------------------------------------------------------

const char* const kFallbackIndicators[] = {"open",  "high", "low",        "close",       "volume",     "amount",
                                           "ma5",   "ma10", "ma20",       "macd",        "kdj_k",      "kdj_d",
                                           "kdj_j", "rsi",  "boll_upper", "boll_middle", "boll_lower", "division"};

// The bytes of the first CSV record of a file (without its line end): reads only as far as
// needed. A line end inside a quoted field belongs to the record.
std::string first_record_bytes(const fs::path& p) {
    // Binary mode keeps CR and LF bytes as they are on every platform.
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + p.string());
    std::string bytes;
    bool quoted = false, field_start = true, any = false;
    char buf[1 << 16];
    // `scan` survives across reads, so each byte is examined once even though later chunks are
    // appended to `bytes`.
    std::size_t scan = 0;
    while (true) {
        in.read(buf, sizeof buf);
        const std::streamsize got = in.gcount();
        if (got <= 0) {
            if (in.bad()) throw std::runtime_error("cannot read " + p.string());
            break;
        }
        any = true;
        bytes.append(buf, static_cast<std::size_t>(got));
        for (; scan < bytes.size(); ++scan) {
            const char c = bytes[scan];
            if (quoted) {
                if (c == '"') {
                    // When a quote is the last byte read so far, the loop stops on it and
                    // re-examines it once the next chunk arrives. At the end of the file it is
                    // then taken as closing the field.
                    if (scan + 1 == bytes.size()) break;  // a doubled quote may follow: read on
                    if (bytes[scan + 1] == '"')
                        ++scan;
                    else
                        quoted = false;
                }
                continue;
            }
            // The first CR or LF outside quotes ends the record. Example: `a,"b` LF `c",d` CR LF
            // `1` returns `a,"b` LF `c",d`.
            if (c == '\r' || c == '\n') {
                bytes.resize(scan);
                return bytes;
            }
            // A quote opens a quoted field only as a field's first byte; a quote in the middle of
            // a field is an ordinary byte.
            if (c == '"' && field_start) quoted = true;
            // A field starts at the beginning of the record and after each comma.
            field_start = c == ',';
        }
        // A short read sets eof, so a file without any line end returns its whole contents.
        if (in.eof()) break;
    }
    // A file with no bytes at all is an error, unlike a file whose first byte is a line end, which
    // gives an empty record.
    if (!any) throw std::runtime_error(p.string() + " is empty");
    return bytes;
}

// The fields of the header row of an indicator table, decoded as UTF-8, as written.
std::vector<std::string> header_fields(const fs::path& p) {
    const std::string record = first_record_bytes(p);
    if (!cf::valid_utf8(record)) throw std::runtime_error(p.string() + ": the header row is not UTF-8 text");
    // An empty header gives no fields, which makes get_indicators fall back to its built-in list.
    if (record.empty()) return {};
    std::vector<cf::CsvRow> rows = cf::csv_parse(record);
    return rows.empty() ? std::vector<std::string>{} : std::move(rows.front());
}

// ---- Blacklist ---------------------------------------------------------------------------------------

// The stock's name from `stockhis/stocknames.csv`, or "未知股票".
std::string stock_name(const Workspace& ws, const json& stock_code) {
    const fs::path names = ws.dir() / "stockhis" / "stocknames.csv";
    if (!fs::exists(names)) return "未知股票";
    try {
        // The names file is read as GBK, with both columns as text.
        cf::tinypd table(names.string(), "gbk",
                         cf::tinypd::Dtype{{"代码", cf::tinypd::text}, {"名称", cf::tinypd::text}});
        // The code is compared with "==" after cf::to_value. If several rows match, the first
        // one's name is taken.
        table.pick("代码", "==", cf::to_value(stock_code));
        const cf::tinypd::Row found = table.get_col("名称");
        // Thrown so that a missing code is printed like any read error before the fallback name is
        // returned.
        if (found.empty()) throw std::runtime_error("no stock with the code " + shown(stock_code));
        return cf::to_text(found.front());
    } catch (const std::exception& e) {
        print_line(std::string("读取股票名称文件失败: ") + e.what());
        return "未知股票";
    }
}

// ---- Brokers -------------------------------------------------------------------------------------------

const json& broker_code(const json& record, const char* what) {
    // `what` names the record in the error message, for example "broker record 3".
    if (!record.is_object()) throw std::runtime_error(std::string(what) + " is not a JSON object");
    auto it = record.find("code");
    if (it == record.end()) throw std::runtime_error(std::string(what) + " has no \"code\"");
    return *it;
}

// The broker list, after making the folder `localdata` when it is missing.
json read_broker_records(const Workspace& ws) {
    const fs::path dir = localdata(ws.dir());
    // The folder is made before the list is read. A missing brokers.json then reads as an empty
    // list.
    if (!fs::exists(dir)) fs::create_directories(dir);
    return read_list(dir / "brokers.json", "the broker list");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

bool is_plain_name(const json& name) noexcept {
    if (!name.is_string()) return false;
    const std::string_view s = name.get_ref<const std::string&>();
    if (s.empty() || s == "." || s == "..") return false;
    // The view spans four bytes so that the NUL byte is searched for as well. Example: "a:b" and
    // "" are refused, while "..." and "a b" pass.
    return s.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

CatalogueRefusal::CatalogueRefusal(std::string_view prefix, std::string_view error, const char* where,
                                   std::optional<ErrorEcho> echo)
    : std::runtime_error(joined({prefix, error})), prefix_(prefix), error_(error), where_(where), echo_(echo) {}

json CatalogueRefusal::report() const {
    // With no echo, the reply's message is what() alone. The bad-name refusal has an empty prefix,
    // so the page sees the bad-name message unchanged.
    if (!echo_) return reply(false, what());
    return failure(prefix_, error_, where_, *echo_);
}

// Lets other code hold the same lock as the configuration and evaluation operations here.
std::mutex& strategy_files_mutex() { return g_strategy_files; }

// ---- Strategy configurations and list --------------------------------------------------------------

json save_strategy_config(const Workspace& ws, const json& config, const json& config_file) {
    // A bad name is refused before the lock is taken and writes no log row.
    if (!is_plain_name(config_file)) return bad_name(config_file);
    const std::string name = config_file.get<std::string>();
    std::lock_guard lock(g_strategy_files);
    // A folder that cannot be made is not answered with a reply: the call fails.
    const fs::path dir = ws.dir() / "celue" / "cfgs";
    if (!fs::exists(dir)) fs::create_directories(dir);
    return guarded("保存策略配置失败: ", "save_strategy_config", ErrorEcho::stdout_only, [&] {
        // The name is used as given, with no ".json" added, and the configuration may be any JSON
        // value. get_strategy_list lists only names ending in ".json".
        write_json(config_path(ws.dir(), name), config);
        // The log row carries the whole configuration, minus members whose names mark a secret.
        ws.log_operation("save_strategy_config", "保存策略配置", config);
        return reply(true, "策略配置保存成功");
    });
}

json read_strategy_config(const fs::path& dir, const json& config_file) {
    if (!is_plain_name(config_file))
        throw StrategyConfigBadName("", bad_name_message(config_file), "get_strategy_config", std::nullopt);
    return refusing<StrategyConfigUnreadable>("读取策略配置失败: ", "get_strategy_config", ErrorEcho::stdout_only, [&] {
        std::lock_guard lock(g_strategy_files);
        return read_json(config_path(dir, config_file.get<std::string>()));
    });
}

json get_strategy_config(const Workspace& ws, const json& config_file) {
    // The configuration goes in a "config" member, not in the "data" member that reply_data uses.
    return answered([&] { return json{{"success", true}, {"config", read_strategy_config(ws.dir(), config_file)}}; });
}

json get_strategy_list(const Workspace& ws) {
    return guarded("获取策略列表失败: ", "get_strategy_list", [&] {
        json data = json::array();
        const fs::path dir = ws.dir() / "celue" / "cfgs";
        std::lock_guard lock(g_strategy_files);
        // A missing folder is a success with an empty list.
        if (!fs::exists(dir)) return reply_data(std::move(data));
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            // tmp.json is never listed as a strategy.
            if (!name.ends_with(".json") || name == "tmp.json") continue;
            // Every ".json" in the name is removed, so "a.json.json" lists as "a".
            const std::string id = remove_all_of(name, ".json");
            const json config = read_json(entry.path());
            // One configuration that is not an object makes the whole list fail.
            if (!config.is_object()) throw std::runtime_error(entry.path().string() + " does not hold a JSON object");

            // total return, annual return, alpha, beta, maximum drawdown
            json metrics[5] = {0, 0, 0, 0, 0};
            const fs::path eval = eval_path(ws, id);
            print_line("读取回测结果文件: " + eval.string());
            if (fs::exists(eval)) {
                try {
                    // Errors in the evaluation file are printed and do not fail the list. Metrics
                    // read before a failing field keep their values, and the rest stay 0.
                    const engine::EvalLine line(cf::file_get_contents(eval.string()), engine::EvalReading::results);
                    print_line(operation_params_text(json(line.fields())));
                    using engine::EvalField;
                    static constexpr std::size_t kPositions[5] = {EvalField::total_rate, EvalField::annual_rate,
                                                                  EvalField::alpha, EvalField::beta, EvalField::p_d};
                    for (std::size_t k = 0; k < 5; ++k) metrics[k] = line.value(kPositions[k]);
                } catch (const std::exception& e) {
                    print_line(std::string("读取回测结果文件失败: ") + e.what());
                }
            }
            json item = json::object();
            item["id"] = id;
            // Missing members get defaults; members that are present, even null, are copied as
            // they are.
            item["strategyName"] = member_or(config, "strategyName", "未命名策略");
            item["startDate"] = member_or(config, "startDate", "");
            item["endDate"] = member_or(config, "endDate", "");
            item["totalRate"] = metrics[0];
            item["annualRate"] = metrics[1];
            item["alpha"] = metrics[2];
            item["beta"] = metrics[3];
            item["maxDrawdown"] = metrics[4];
            item["published"] = member_or(config, "published", false);
            // Items follow the order of fs::directory_iterator, which the standard leaves
            // unspecified.
            data.push_back(std::move(item));
        }
        return reply_data(std::move(data));
    });
}

json get_strategy_results(const Workspace& ws, const json& strategy_id) {
    if (!is_plain_name(strategy_id)) return bad_name(strategy_id);
    return guarded("获取策略回测结果失败: ", "get_strategy_results", [&] {
        std::lock_guard lock(g_strategy_files);
        const fs::path eval = eval_path(ws, strategy_id.get<std::string>());
        json results = results_record("");
        // A missing evaluation file gives the all-zero record. Only the file's first line is read.
        if (fs::exists(eval)) results = results_record(first_line_utf8(eval));
        return reply_data(std::move(results));
    });
}

json delete_strategy(const Workspace& ws, const json& strategy_id) {
    if (!is_plain_name(strategy_id)) return bad_name(strategy_id);
    return guarded("删除策略失败: ", "delete_strategy", [&] {
        const std::string id = strategy_id.get<std::string>();
        // celue/cfgs is the folder of all configurations, not the folder of a strategy.
        if (id == "cfgs") throw std::runtime_error("\"cfgs\" names the configuration folder, not a strategy");
        std::lock_guard lock(g_strategy_files);
        const fs::path config = config_path(ws.dir(), id + ".json");
        // A missing configuration is not an error: deleting an unknown strategy still succeeds and
        // writes a log row.
        if (fs::exists(config)) fs::remove(config);
        // The strategy's folder is removed only when it is a real folder; a symbolic link there
        // is never followed.
        const fs::path folder = ws.dir() / "celue" / id;
        // symlink_status does not follow a link, so the link itself is tested.
        const fs::file_status st = fs::symlink_status(folder);
        if (fs::is_symlink(st))
            throw std::runtime_error(folder.string() + " is a symbolic link; it is not followed and not removed");
        // A regular file at the folder's path is left in place. The published list is not touched.
        if (fs::is_directory(st)) fs::remove_all(folder);
        ws.log_operation("delete_strategy", "删除策略", strategy_id);
        return reply(true, "策略删除成功");
    });
}

// ---- Publishing -------------------------------------------------------------------------------------

json publish_strategy(const Workspace& ws, const json& strategy_id) {
    if (!is_plain_name(strategy_id)) return bad_name(strategy_id);
    return guarded("发布策略失败: ", "publish_strategy", [&] {
        const std::string id = strategy_id.get<std::string>();
        // Takes the same pair of locks as deprecate_strategy. scoped_lock acquires them without
        // deadlocking, whatever order the two calls run in.
        std::scoped_lock lock(g_published, g_strategy_files);
        const fs::path cfg_file = config_path(ws.dir(), id + ".json");
        const fs::path eval = eval_path(ws, id);
        // The configuration is checked first, so when both files are missing the reply names the
        // configuration.
        if (!fs::exists(cfg_file)) return reply(false, "策略配置文件不存在");
        if (!fs::exists(eval)) return reply(false, "回测结果文件不存在");
        json config = read_config_object(cfg_file);
        if (flag_set(config, "published")) return reply(false, "策略已发布，不能再次发布");

        json record = json::object();
        record["id"] = strategy_id;
        // A missing strategyName becomes "策略_" followed by the id, for example "策略_s1".
        record["strategyName"] = member_or(config, "strategyName", "策略_" + id);
        record["config"] = config;
        // An evaluation file that is not UTF-8 fails the publish before anything is written.
        record["backtestResults"] = results_record(first_line_utf8(eval));
        record["publishTime"] = now_timestamp();

        fs::create_directories(localdata(ws.dir()));
        json list = read_list(publish_path(ws.dir()), "the published list");
        // Republishing, for example after deprecate_strategy cleared the flag, replaces the old
        // record with this new one. The new record lacks enabled, deprecated, broker and the other
        // enable settings.
        if (const auto at = find_published(list, strategy_id))
            list[*at] = std::move(record);
        else
            list.push_back(std::move(record));
        // The list is written before the configuration's flag. A failure writing the configuration
        // leaves the new record in the list and the flag unset.
        write_json(publish_path(ws.dir()), list);

        config["published"] = true;
        write_json(cfg_file, config);
        ws.log_operation("publish_strategy", "发布策略", json{{"strategy_id", strategy_id}});
        return reply(true, "策略发布成功");
    });
}

json read_published_strategies(const fs::path& dir) {
    return refusing<PublishedListUnreadable>("获取已发布策略列表失败: ", "get_published_strategies",
                                             ErrorEcho::also_stderr, [&] {
                                                 std::lock_guard lock(g_published);
                                                 // Even a read makes the localdata folder. The
                                                 // document is returned whatever JSON type it holds.
                                                 fs::create_directories(localdata(dir));
                                                 return read_json_or(publish_path(dir), json::array());
                                             });
}

json get_published_strategies(const Workspace& ws) {
    return answered([&] { return reply_data(read_published_strategies(ws.dir())); });
}

json enable_strategy(const Workspace& ws, const json& strategy_id, const json& broker, const json& initial_amount,
                     const json& clone_count, const json& auto_trade, const json& trigger_interval) {
    return guarded("启用策略失败: ", "enable_strategy", [&] {
        // No name check here: the id is only compared with the ids in the list. The enable
        // parameters are stored exactly as given.
        std::lock_guard lock(g_published);
        auto refused = change_published(
            ws, strategy_id,
            [](const json& rec) -> const char* {
                return flag_set(rec, "deprecated") ? "策略已弃用，不能启用" : nullptr;
            },
            [&](json& rec) {
                rec["enabled"] = true;
                rec["broker"] = broker;
                rec["initialAmount"] = initial_amount;
                rec["cloneCount"] = clone_count;
                rec["autoTrade"] = auto_trade;
                rec["triggerInterval"] = trigger_interval;
            });
        // A refusal, or an id that is not in the list, answers without writing a log row.
        if (refused) return *refused;
        const json params{{"strategy_id", strategy_id},       {"broker", broker},
                          {"initial_amount", initial_amount}, {"clone_count", clone_count},
                          {"auto_trade", auto_trade},         {"trigger_interval", trigger_interval}};
        ws.log_operation("enable_strategy", "启用策略", params);
        return reply(true, "策略启用成功");
    });
}

json disable_strategy(const Workspace& ws, const json& strategy_id) {
    return guarded("停用策略失败: ", "disable_strategy", [&] {
        std::lock_guard lock(g_published);
        auto refused = change_published(
            ws, strategy_id,
            [](const json& rec) -> const char* {
                return flag_set(rec, "deprecated") ? "策略已弃用，不能停用" : nullptr;
            },
            [](json& rec) { rec["enabled"] = false; });
        if (refused) return *refused;
        ws.log_operation("disable_strategy", "停用策略", json{{"strategy_id", strategy_id}});
        return reply(true, "策略停用成功");
    });
}

json deprecate_strategy(const Workspace& ws, const json& strategy_id) {
    if (!is_plain_name(strategy_id)) return bad_name(strategy_id);
    return guarded("弃用策略失败: ", "deprecate_strategy", [&] {
        // Both locks are needed because the configuration's published flag changes as well.
        std::scoped_lock lock(g_published, g_strategy_files);
        auto refused = change_published(
            ws, strategy_id,
            [](const json& rec) -> const char* {
                // Deprecation is checked before enabled, so a record with both flags set reads
                // "策略已弃用".
                if (flag_set(rec, "deprecated")) return "策略已弃用";
                if (flag_set(rec, "enabled")) return "策略正在启用中，需要先停用才能弃用";
                return nullptr;
            },
            [](json& rec) {
                rec["deprecated"] = true;
                rec["enabled"] = false;
            });
        if (refused) return *refused;
        const fs::path cfg_file = config_path(ws.dir(), strategy_id.get<std::string>() + ".json");
        // A missing configuration is skipped; the list change stands.
        if (fs::exists(cfg_file)) {
            json config = read_config_object(cfg_file);
            config["published"] = false;
            write_json(cfg_file, config);
        }
        ws.log_operation("deprecate_strategy", "弃用策略", json{{"strategy_id", strategy_id}});
        return reply(true, "策略弃用成功");
    });
}

// ---- Indicator list ------------------------------------------------------------------------------------

json get_indicators(const Workspace& ws) {
    // Not wrapped in guarded: only header read errors are caught, and they fall back to the
    // built-in list.
    std::vector<std::string> names;
    const fs::path dir = ws.dir() / "stockhis" / "chars";
    if (fs::exists(dir)) {
        // A folder that cannot be listed is not answered with a reply: the call fails.
        std::optional<fs::path> first;
        // The first ".csv" file in directory order is used, and that order is unspecified.
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            if (entry.path().filename().string().ends_with(".csv")) {
                first = entry.path();
                break;
            }
        }
        if (first) {
            try {
                names = header_fields(*first);
            } catch (const std::exception& e) {
                print_line(std::string("读取指标文件失败: ") + e.what());
                names.clear();
            }
        }
    }
    json indicators = json::array();
    if (names.empty()) {
        for (const char* n : kFallbackIndicators) indicators.push_back(n);
    } else {
        for (std::string& n : names)
            if (n != "code") indicators.push_back(std::move(n));
    }
    json out = json::object();
    out["success"] = true;
    out["indicators"] = std::move(indicators);
    out["ticknames"] = ticknames();
    return out;
}

// ---- Stock blacklist -----------------------------------------------------------------------------

json read_stock_blacklist(const fs::path& dir) {
    static constexpr std::string_view prefix = "获取股票黑名单失败: ";
    static constexpr const char* where = "get_stock_blacklist";
    // The lock is taken outside refusing and is held through the record check below.
    std::lock_guard lock(g_blacklist);
    json list = refusing<BlacklistUnreadable>(prefix, where, ErrorEcho::also_stderr, [&] {
        return read_json_or(localdata(dir) / "blacklist.json", json::array());
    });
    // A document that is not an array is returned as it is. In an array, the first record that is
    // not an object fails the call. Example: [{"code":"1"},5] gives "第2项: 5".
    if (list.is_array())
        for (std::size_t i = 0; i < list.size(); ++i)
            if (!list[i].is_object())
                throw BlacklistRecordNotObject(
                    prefix, "黑名单中有不是JSON对象的记录（第" + std::to_string(i + 1) + "项: " + shown(list[i]) + "）",
                    where, ErrorEcho::also_stderr);
    return list;
}

json get_stock_blacklist(const Workspace& ws) {
    return answered([&] { return reply_data(read_stock_blacklist(ws.dir())); });
}

json add_stock_blacklist(const Workspace& ws, const json& stock_code) {
    return guarded("添加股票到黑名单失败: ", "add_stock_blacklist", [&] {
        std::lock_guard lock(g_blacklist);
        const fs::path dir = localdata(ws.dir());
        if (!fs::exists(dir)) fs::create_directories(dir);
        const fs::path file = dir / "blacklist.json";
        json list = read_list(file, "the blacklist");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const json& rec = object_record(list[i], i, "the blacklist");
            auto it = rec.find("code");
            // Duplicates are found by JSON equality of code, so "600000" and 600000 are different
            // entries.
            if (it != rec.end() && *it == stock_code) return reply(false, "该股票已在黑名单中");
        }
        json record = json::object();
        record["code"] = stock_code;
        // The names file is read while the blacklist lock is held. Its failure only gives the name
        // "未知股票".
        record["name"] = stock_name(ws, stock_code);
        list.push_back(std::move(record));
        write_json(file, list);
        ws.log_operation("add_stock_blacklist", "添加股票到黑名单", stock_code);
        return reply(true, "股票添加到黑名单成功");
    });
}

json remove_stock_blacklist(const Workspace& ws, const json& stock_code) {
    return guarded("从黑名单中移除股票失败: ", "remove_stock_blacklist", [&] {
        std::lock_guard lock(g_blacklist);
        const fs::path file = localdata(ws.dir()) / "blacklist.json";
        const json list = read_list(file, "the blacklist");
        json kept = json::array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const json& rec = object_record(list[i], i, "the blacklist");
            auto it = rec.find("code");
            // Records without a code are kept. The file is rewritten even when nothing was
            // removed, and no log row is written.
            if (it == rec.end() || *it != stock_code) kept.push_back(rec);
        }
        write_json(file, kept);  // no folder is made: without localdata this fails
        return reply(true, "股票从黑名单中移除成功");
    });
}

// ---- Brokers ---------------------------------------------------------------------------------------

json read_brokers(const fs::path& dir) {
    return refusing<BrokersUnreadable>("获取交易通道列表失败: ", "get_brokers", ErrorEcho::also_stderr, [&] {
        std::lock_guard lock(g_brokers);
        const fs::path folder = localdata(dir);
        if (!fs::exists(folder)) fs::create_directories(folder);
        // Any JSON value in the file is returned; it is not checked to be an array.
        return read_json_or(folder / "brokers.json", json::array());
    });
}

json get_brokers(const Workspace& ws) {
    return answered([&] { return reply_data(read_brokers(ws.dir())); });
}

json save_broker(const Workspace& ws, const json& trader) {
    return guarded("保存交易通道失败: ", "save_broker", [&] {
        std::lock_guard lock(g_brokers);
        json list = read_broker_records(ws);
        bool replaced = false;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const json& stored = broker_code(list[i], ("broker record " + std::to_string(i)).c_str());
            // The trader's code is read on each pass through the loop. With an empty list, a
            // trader without code is appended without any error.
            if (stored == broker_code(trader, "the broker to save")) {
                // The stored record is replaced whole by the trader as sent, not merged with it.
                list[i] = trader;
                replaced = true;
                break;
            }
        }
        if (!replaced) list.push_back(trader);
        write_json(localdata(ws.dir()) / "brokers.json", list);
        ws.log_operation("save_broker", "保存交易通道", trader);
        return reply(true, "交易通道保存成功");
    });
}

json delete_broker(const Workspace& ws, const json& code) {
    return guarded("删除交易通道失败: ", "delete_broker", [&] {
        std::lock_guard lock(g_brokers);
        const json list = read_broker_records(ws);
        json kept = json::array();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (broker_code(list[i], ("broker record " + std::to_string(i)).c_str()) != code) kept.push_back(list[i]);
        write_json(localdata(ws.dir()) / "brokers.json", kept);
        ws.log_operation("delete_broker", "删除交易通道", code);
        return reply(true, "交易通道删除成功");
    });
}

}  // namespace app
