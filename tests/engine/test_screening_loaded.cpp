// The screening with the prediction file read once (shared by many calls and threads) against
// the screening that reads it at every call, on all kinds of prediction files; and the key under
// which configurations screen alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/jsonio.h"
#include "engine/screening.h"
#include "support/store.h"
#include "support/tempdir.h"

namespace {

using engine::filter_stocks_by_policy;
using engine::load_predictions;
using engine::Predictions;
using engine::screening_key;
using engine::ScreenResult;
using Dates = std::vector<std::string>;

cf::json J(const char* text) { return cf::parse_json(text); }

// A store folder that is the working directory while the object lives.
using Store = testsupport::StoreFolder;

// What one call did: its result or the error it threw (type and text), and the lines it printed.
struct Outcome {
    // Empty when the call threw; then error holds what it threw. The test compares the two calls'
    // outcomes field by field.
    std::optional<ScreenResult> result;
    // The dynamic type name from typeid, then ": " and what(). A derived error class with the same
    // message still differs from its base.
    std::string error;
    // Everything the call wrote to standard output, captured through gtest, on success and on
    // failure alike.
    std::string printed;

    // Defaulted equality compares all three members. Two calls agree only when the result, the
    // error type and text, and the printed text all match.
    bool operator==(const Outcome&) const = default;
};

// Renders an Outcome for assertion messages. Each code is followed by a space. For example,
// {{"300001"}, {}} printing nothing gives: buys [300001 ] sales []; printed "".
std::string describe(const Outcome& o) {
    std::string s;
    if (o.result) {
        s += "buys [";
        for (const std::string& c : o.result->first) s += c + " ";
        s += "] sales [";
        for (const std::string& c : o.result->second) s += c + " ";
        s += "]";
    } else {
        s += "error " + o.error;
    }
    return s + "; printed \"" + o.printed + "\"";
}

// Runs call with standard output captured. An exception derived from std::exception becomes the
// error text instead of a result.
template <class Call>
Outcome outcome_of(Call call) {
    Outcome o;
    testing::internal::CaptureStdout();
    try {
        // Assigned only if call returns; a throw leaves result empty.
        o.result = call();
    } catch (const std::exception& e) {
        // typeid on a reference to a polymorphic exception yields its dynamic type, not
        // std::exception.
        o.error = std::string(typeid(e).name()) + ": " + e.what();
    }
    // Reached on both paths, so output printed before a throw is kept as well.
    o.printed = testing::internal::GetCapturedStdout();
    return o;
}

// The three-argument overload, given no Predictions, is the reference the loaded overload must
// match.
Outcome per_call(const std::string& date, const cf::json& config, const Dates& list) {
    return outcome_of([&] { return filter_stocks_by_policy(date, config, list); });
}

// The four-argument overload screens with a Predictions obtained from load_predictions.
Outcome loaded(const std::string& date, const cf::json& config, const Dates& list, const Predictions& preds) {
    return outcome_of([&] { return filter_stocks_by_policy(date, config, list, preds); });
}

// These dates name the store's daily tables, fill the prediction rows and serve as the default
// date list.
const Dates kDates = {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"};

// ---- Generated stores, prediction files and configurations ---------------------------------------

template <class T>
const T& one_of(std::mt19937& rng, const std::vector<T>& v) {
    // v must not be empty: v.size() - 1 would wrap and the index would fall outside. Every caller
    // here passes a non-empty list.
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
}

// uniform_real_distribution(0, 1) draws from [0, 1). So p = 0 is never true and p = 1 is always
// true.
bool chance(std::mt19937& rng, double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

// Codes used both in generated tables and in generated prediction cells, so predictions can name
// codes the tables contain.
const std::vector<std::string> kCodes = {"300001", "300002", "300003", "000004"};

// Builds a daily CSV table with columns code, a and b in shuffled order. It sometimes repeats
// column a, has zero to five rows, and sometimes has a row one cell too long.
std::string random_table(std::mt19937& rng) {
    std::vector<std::string> header = {"code", "a", "b"};
    std::shuffle(header.begin(), header.end(), rng);
    if (chance(rng, 0.05)) header.push_back("a");  // a repeated name: tinypd's load
    std::string text;
    for (std::size_t i = 0; i < header.size(); ++i) text += (i > 0 ? "," : "") + header[i];
    text += "\n";
    // Zero rows gives a header-only table.
    const int rows = std::uniform_int_distribution<int>(0, 5)(rng);
    for (int r = 0; r < rows; ++r) {
        std::size_t cells = header.size() + (chance(rng, 0.03) ? 1 : 0);  // a long row fails the load
        for (std::size_t i = 0; i < cells; ++i) {
            if (i > 0) text += ",";
            // The extra cell of a long row has no header, so it is checked against the bounds
            // before indexing and never gets a code.
            const bool code = i < header.size() && header[i] == "code";
            // Code columns get a code; other cells get a number, an empty cell or the non-numeric
            // "x".
            text += code ? one_of(rng, kCodes)
                         : one_of(rng, std::vector<std::string>{"1", "2", "3", "0", "-1", "", "x"});
        }
        text += "\n";
    }
    return text;
}

// A prediction cell of codes.
std::string random_codes(std::mt19937& rng) {
    // Cells cover empty text, one or several |-separated codes, padded codes, a bare separator, a
    // trailing separator, a non-code word and raw non-ASCII bytes.
    return one_of(rng, std::vector<std::string>{"", "300001", "300002|300003", "300001|000004|300003", " 300001 ", "|",
                                                "300003|", "x", "\xd6\xd0"});
}

// A prediction file of every kind the screening may meet, or nothing (no file).
std::optional<std::string> random_preds(std::mt19937& rng) {
    // One time in ten there is no prediction file at all.
    if (chance(rng, 0.1)) return std::nullopt;
    // The plain header appears three times to weight it. The others reorder columns, drop buys or
    // sales, lack a date column, have a blank or repeated name, pad names, or add a non-ASCII
    // name.
    const std::vector<std::string> headers = {
        "date,buys,sales",          "date,buys,sales",  "date,buys,sales",
        "sales,date,buys",          "date,buys",        "date,sales",
        "day,buys,sales",           "date,,buys,sales", "date,buys,sales,date",
        " date , buys,sales",
        "date,buys,sales,\xc3\xfb",  // a GBK name
    };
    // One line ending is used for the whole file. "\n" is listed twice, so it is twice as likely
    // as CR LF or a lone CR.
    const std::string eol = one_of(rng, std::vector<std::string>{"\n", "\n", "\r\n", "\r"});
    // An empty file with not even a header.
    if (chance(rng, 0.05)) return std::string();
    std::string text = one_of(rng, headers) + eol;
    // At this point text holds only the header and line ending, so this counts header fields. For
    // example, "date,buys" gives 2.
    const std::size_t width = static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
    const int rows = std::uniform_int_distribution<int>(0, 8)(rng);
    for (int r = 0; r < rows; ++r) {
        // A whitespace-only line before a row.
        if (chance(rng, 0.05)) text += "  " + eol;
        std::string date = one_of(rng, kDates);
        if (chance(rng, 0.05)) date = " " + date;
        // A compact date, which equals none of kDates.
        if (chance(rng, 0.03)) date = "20240102";
        std::size_t cells = width;
        if (chance(rng, 0.04)) cells -= 1;  // a short row
        if (chance(rng, 0.03)) cells += 1;  // a long row: the load fails
        // The date in its column, codes elsewhere (a header without a date column puts it first).
        const std::string header = text.substr(0, text.find_first_of("\r\n"));
        // Index of the first header field containing "date" as a substring. " date " matches,
        // "day" does not, and it stays 0 when no field matches. For example, "sales,date,buys"
        // gives 1.
        std::size_t date_at = 0;
        {
            std::size_t pos = 0, at = 0;
            for (;;) {
                const std::size_t comma = header.find(',', pos);
                // On the last field comma is npos, so comma - pos wraps and substr takes the rest
                // of the header. The last field is therefore checked too.
                if (header.substr(pos, comma - pos).find("date") != std::string::npos) {
                    date_at = at;
                    break;
                }
                // Stops after the last field has been checked.
                if (comma == std::string::npos) break;
                pos = comma + 1;
                ++at;
            }
        }
        for (std::size_t i = 0; i < cells; ++i) {
            if (i > 0) text += ",";
            // Only the column found above gets the date; every other cell, including a long row's
            // extra cell, gets random codes.
            text += i == date_at ? date : random_codes(rng);
        }
        // The final row lacks a line ending one time in five, testing an unterminated last line.
        if (r + 1 < rows || chance(rng, 0.8)) text += eol;
    }
    if (chance(rng, 0.04)) text += "\xff";  // does not decode: the load fails
    return text;
}

// Builds a formula object. It may include column z, absent from every generated table, an
// operation or target type named "other", a missing, numeric or text shift, and a numeric or text
// target.
cf::json random_formula(std::mt19937& rng) {
    const std::vector<std::string> cols = {"a", "b", "code", "z"};
    const std::vector<std::string> ops = {"equal", "greater", "less", "notEqual", "notGreater", "notLess", "other"};
    // 0 and 1 are weighted double, and one shift is negative.
    const std::vector<std::int64_t> shifts = {0, 0, 1, 1, 2, -1};
    // A bare number instead of a formula object.
    if (chance(rng, 0.02)) return cf::json(7);  // not a formula object
    cf::json f = cf::json::object();
    f["sourceIndicator"] = one_of(rng, cols);
    f["operation"] = one_of(rng, ops);
    if (chance(rng, 0.4)) f["sourceDays"] = one_of(rng, shifts);
    // A text shift replaces any numeric one drawn just before.
    if (chance(rng, 0.02)) f["sourceDays"] = "1";
    // 0–2 gives a value target (half the draws), 3–4 an indicator target, and 5 an unrecognised
    // target type.
    const int type = std::uniform_int_distribution<int>(0, 5)(rng);
    if (type <= 2) {
        f["targetType"] = "value";
        // A whole number from -1 to 3, or text that is numeric, padded, or not a number.
        f["targetValue"] = chance(rng, 0.5) ? cf::json(std::uniform_int_distribution<int>(-1, 3)(rng))
                                            : cf::json(one_of(rng, std::vector<std::string>{"1", " 2", "ten"}));
    } else if (type <= 4) {
        f["targetType"] = "indicator";
        f["targetValue"] = one_of(rng, cols);
        if (chance(rng, 0.4)) f["targetDays"] = one_of(rng, shifts);
    } else {
        f["targetType"] = "other";
    }
    return f;
}

// Returns a JSON array 3% of the time. Otherwise an object whose indicators member is sometimes a
// string, absent in about 10% of draws, or else a list of zero to three formulas.
cf::json random_config(std::mt19937& rng) {
    if (chance(rng, 0.03)) return J("[]");
    cf::json c = cf::json::object();
    if (chance(rng, 0.03)) {
        c["indicators"] = "a";
    } else if (!chance(rng, 0.1)) {
        c["indicators"] = cf::json::array();
        const int n = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int i = 0; i < n; ++i) c["indicators"].push_back(random_formula(rng));
    }
    // Booleans, numbers, strings and null, with true listed twice. basePred is left out 15% of the
    // time.
    const std::vector<cf::json> base_preds = {true, true, false, 1, 0, "yes", "", nullptr};
    if (!chance(rng, 0.15)) c["basePred"] = one_of(rng, base_preds);
    return c;
}

// The lists are static, so the returned reference outlives the call. The choices are the full
// dates (weighted three times), a list with gaps, and an empty list.
const Dates& random_list(std::mt19937& rng) {
    static const std::vector<Dates> lists = {kDates, kDates, kDates, {kDates[0], kDates[2]}, {}};
    return one_of(rng, lists);
}

// Each date has a table with probability 0.85. When no prediction file is written, a directory
// sometimes takes its path.
void fill_store(std::mt19937& rng, const Store& store) {
    for (const std::string& d : kDates)
        if (!chance(rng, 0.15)) store.chars(d, random_table(rng));
    const std::optional<std::string> preds = random_preds(rng);
    if (preds)
        store.preds(*preds);
    else if (chance(rng, 0.3))
        store.make_dir("stockhis/preds.csv");  // there, but cannot be read
}

// ---- Loaded once against read at every call ------------------------------------------------------

TEST(LoadedPredictions, AgreeWithAReadingAtEveryCall) {
    // A fixed seed makes the reported round and call reproducible.
    std::mt19937 rng(515);
    int errors = 0, printing = 0, calls = 0;
    for (int round = 0; round < 200; ++round) {
        // A fresh store per round; it is the working directory while it lives.
        Store store;
        fill_store(rng, store);
        // Loaded once per round after the store is filled, then shared by the round's eight calls
        // with different configurations, dates and lists.
        const Predictions preds = load_predictions();
        for (int k = 0; k < 8; ++k) {
            const cf::json config = random_config(rng);
            // 2024-01-08 is not in kDates, so no table exists for it.
            const std::string date = chance(rng, 0.1) ? std::string("2024-01-08") : one_of(rng, kDates);
            const Dates& list = random_list(rng);
            // Nothing changes the store between the two calls, so both see the same files.
            const Outcome want = per_call(date, config, list);
            const Outcome got = loaded(date, config, list, preds);
            // ASSERT stops at the first mismatch, and the message gives round and call for replay.
            ASSERT_EQ(want, got) << "round " << round << " call " << k << " " << date << " " << config.dump()
                                 << "\nper call: " << describe(want) << "\nloaded:   " << describe(got);
            ++calls;
            errors += want.result ? 0 : 1;
            printing += want.printed.empty() ? 0 : 1;
        }
    }
    // Errors and printed lines both occur often enough for the comparison to mean something.
    EXPECT_GT(errors, calls / 20);
    EXPECT_GT(printing, calls / 40);
}

// Prediction files one by one, each screened on several dates with and without predicted buys.
TEST(LoadedPredictions, AwkwardPredictionFiles) {
    // what labels the case in failure messages.
    struct Case {
        const char* what;
        std::optional<std::string> bytes;  // no value: no file
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt},
        {"empty", ""},
        {"header only", "date,buys,sales\n"},
        {"plain", "date,buys,sales\n2024-01-02,300001|300002,300003\n2024-01-03,300002,\n"},
        {"a repeated date: the first row counts",
         "date,buys,sales\n2024-01-02,300001,300003\n2024-01-02,300002,300001\n"},
        {"no buys column", "date,sales\n2024-01-02,300003\n"},
        {"no sales column", "date,buys\n2024-01-02,300001\n"},
        {"no date column", "day,buys,sales\n2024-01-02,300001,300003\n"},
        {"no date column and no rows", "day,buys,sales\n"},
        {"a repeated column name", "date,buys,sales,buys\n2024-01-02,300001,300003,300002\n"},
        {"a blank column name", "date,,buys,sales\n2024-01-02,x,300001,300003\n"},
        {"GBK cells", "date,buys,sales\n2024-01-02,300001|\xd6\xd0,\xd6\xd0\n"},
        {"a GBK column name", "date,buys,sales,\xc3\xfb\n2024-01-02,300001,300003,a\n"},
        {"does not decode", "date,buys,sales\n2024-01-02,300001,\xff\n"},
        {"a long row", "date,buys,sales\n2024-01-02,300001,300003,9\n"},
        {"a short row", "date,buys,sales\n2024-01-02,300001\n2024-01-03,300002,300001\n"},
        {"blanks, CR LF and blank lines", " date , buys,sales \r\n\r\n 2024-01-02 , 300001 |300002 ,\r\n  \r\n"},
        {"lone CR", "date,buys,sales\r2024-01-02,300001,300003\r"},
        {"codes with empty parts", "date,buys,sales\n2024-01-02,|300001|,||\n"},
        {"a date written otherwise", "date,buys,sales\n20240102,300001,300003\n"},
    };
    // An empty object, predicted buys only, predicted buys with one formula, and an invalid
    // indicators member.
    const std::vector<cf::json> configs = {
        J(R"({})"), J(R"({"basePred": true})"),
        J(R"({"basePred": true, "indicators": [{"sourceIndicator": "a", "operation": "greater",
              "targetType": "value", "targetValue": 0}]})"),
        J(R"({"basePred": true, "indicators": 3})"),  // fails before the predictions are read
    };
    // The second pass puts a directory at the prediction path. Only the "no file" case runs then,
    // since every other case has bytes.
    for (const bool folder : {false, true}) {
        for (const Case& c : cases) {
            if (folder && c.bytes) continue;
            Store store;
            // Tables exist for the first two dates only, so the third date exercises a day without
            // a table.
            store.chars(kDates[0], "code,a\n300001,1\n300002,2\n300003,3\n");
            store.chars(kDates[1], "code,a\n300002,1\n");
            if (c.bytes) store.preds(*c.bytes);
            if (folder) store.make_dir("stockhis/preds.csv");
            // Loaded after the store is set up and before any call, as in the other tests.
            const Predictions preds = load_predictions();
            for (const std::string& date : {kDates[0], kDates[1], kDates[2]})
                for (const cf::json& config : configs) {
                    const Outcome want = per_call(date, config, kDates);
                    const Outcome got = loaded(date, config, kDates, preds);
                    // EXPECT rather than ASSERT, so every mismatching case is reported.
                    EXPECT_EQ(want, got) << (folder ? "a folder in its place" : c.what) << " " << date << " "
                                         << config.dump() << "\nper call: " << describe(want)
                                         << "\nloaded:   " << describe(got);
                }
        }
    }
}

// A failing file prints its line at every read: twice in a call with predicted buys (the file is
// read again then), as a fresh reading would.
TEST(LoadedPredictions, AFailingFilePrintsAtEveryRead) {
    Store store;
    store.chars(kDates[0], "code,a\n300001,1\n");
    // The trailing byte makes the file fail to load.
    store.preds("date,buys,sales\n2024-01-02,300001,\xff\n");
    const Predictions preds = load_predictions();
    // Counts printed lines by their newline characters.
    const auto lines = [](const Outcome& o) { return std::count(o.printed.begin(), o.printed.end(), '\n'); };
    // Repeating the calls shows the count stays the same, so a failed load is reported again each
    // time rather than once.
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(lines(loaded(kDates[0], J(R"({"basePred": true})"), kDates, preds)), 2) << call;
        EXPECT_EQ(lines(loaded(kDates[0], J(R"({"basePred": false})"), kDates, preds)), 1) << call;
        // kDates[1] has no table, so nothing is read and nothing printed.
        EXPECT_EQ(lines(loaded(kDates[1], J(R"({"basePred": true})"), kDates, preds)), 0) << call;  // no table
    }
}

// The file is read when a call first needs it and never again.
TEST(LoadedPredictions, ReadWhenFirstNeededThenKept) {
    Store store;
    store.chars(kDates[0], "code,a\n300001,1\n300002,2\n");
    const cf::json config = J(R"({"basePred": true})");
    // Loaded before any prediction file exists.
    const Predictions preds = load_predictions();
    // No table that day: nothing is read, so the file written afterwards is the one seen.
    EXPECT_EQ(loaded(kDates[1], config, kDates, preds).result, ScreenResult{});
    store.preds("date,buys,sales\n2024-01-02,300002,300001\n");
    // The row for 2024-01-02 predicts buying 300002 and selling 300001.
    const ScreenResult first{{"300002"}, {"300001"}};
    // The first call that needs predictions reads the file written after loading.
    EXPECT_EQ(loaded(kDates[0], config, kDates, preds).result, first);
    // Changed or gone afterwards: the reading stays, also for copies; a new loading sees the change.
    store.preds("date,buys,sales\n2024-01-02,300001,\n");
    // A copy made after the reading carries the same predictions.
    const Predictions copy = preds;
    EXPECT_EQ(loaded(kDates[0], config, kDates, copy).result, first);
    // A fresh loading sees the new row: its empty sales cell yields one empty code, {""}.
    EXPECT_EQ(loaded(kDates[0], config, kDates, load_predictions()).result, (ScreenResult{{"300001"}, {""}}));
    store.remove("stockhis/preds.csv");
    // Even with the file removed, the kept reading still answers.
    EXPECT_EQ(loaded(kDates[0], config, kDates, preds).result, first);
    // Reading at every call with no file yields both of the table's codes as buys and no sales.
    EXPECT_EQ(per_call(kDates[0], config, kDates).result, (ScreenResult{{"300001", "300002"}, {}}));
}

// Many threads screening with one loading at once: every call as the reading at every call gives
// it, and as many printed lines.
TEST(LoadedPredictions, SharedByThreads) {
    const std::vector<std::pair<const char*, std::string>> files = {
        {"plain", "date,buys,sales\n2024-01-02,300001|300003,300002\n2024-01-03,300002,300001\n"},
        {"fails to load", "date,buys,sales\n2024-01-02,300001,\xff\n"},
        {"GBK", "date,buys,sales\n2024-01-02,300001|\xd6\xd0,\xd6\xd0\n"},
    };
    const std::vector<cf::json> configs = {
        J(R"({"basePred": true})"), J(R"({"basePred": false})"),
        J(R"({"basePred": true, "indicators": [{"sourceIndicator": "a", "sourceDays": 1, "operation": "less",
              "targetType": "value", "targetValue": 3}]})")};
    for (const auto& [what, bytes] : files) {
        Store store;
        for (const std::string& d : kDates) store.chars(d, "code,a\n300001,1\n300002,2\n300003,3\n");
        store.preds(bytes);
        // config points into configs, which outlives jobs.
        struct Job {
            std::string date;
            const cf::json* config;
        };
        std::vector<Job> jobs;
        // 4 dates × 3 configurations gives 12 jobs.
        for (const std::string& d : kDates)
            for (const cf::json& c : configs) jobs.push_back({d, &c});
        std::vector<ScreenResult> want;
        // The expected results and printed text come from running every job once, sequentially,
        // with a reading at every call.
        testing::internal::CaptureStdout();
        for (const Job& j : jobs) want.push_back(filter_stocks_by_policy(j.date, *j.config, kDates));
        const std::string want_printed = testing::internal::GetCapturedStdout();

        // Each thread runs every job five times, so 4 × 5 × 12 = 240 calls share one loading.
        constexpr int kThreads = 4, kPasses = 5;
        const Predictions preds = load_predictions();
        // Each thread appends only to its own vector, so no locking is needed.
        std::vector<std::vector<ScreenResult>> got(kThreads);
        testing::internal::CaptureStdout();
        {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int pass = 0; pass < kPasses; ++pass)
                        for (const Job& j : jobs)
                            got[t].push_back(filter_stocks_by_policy(j.date, *j.config, kDates, preds));
                });
            // Joined before the capture ends, so every thread's output is included.
            for (std::thread& th : threads) th.join();
        }
        const std::string got_printed = testing::internal::GetCapturedStdout();
        for (int t = 0; t < kThreads; ++t)
            for (std::size_t i = 0; i < got[t].size(); ++i)
                ASSERT_EQ(got[t][i], want[i % jobs.size()]) << what << " thread " << t << " call " << i;
        const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
        // Each thread pass prints what the sequential pass printed, so the total is that count
        // times 20.
        EXPECT_EQ(lines(got_printed), lines(want_printed) * kThreads * kPasses) << what;
    }
}

// ---- The key of identical screenings -------------------------------------------------------------

const char* kFormula = R"({"sourceIndicator": "a", "operation": "greater", "targetType": "value",
                           "targetValue": 1})";

// Parses base and then sets or replaces each listed member.
cf::json with(const char* base, const std::vector<std::pair<const char*, cf::json>>& members) {
    cf::json c = J(base);
    for (const auto& [k, v] : members) c[k] = v;
    return c;
}

TEST(ScreeningKey, EqualExactlyWhenTheScreeningReadsTheSame) {
    // One formula with a number target and basePred true; the reference for most cases.
    const cf::json base = with("{}", {{"indicators", cf::json::array({J(kFormula)})}, {"basePred", true}});
    // Same screening as base, written differently: other member order, an extra name, a formula
    // label and an explicit zero sourceDays.
    cf::json reordered = cf::json::object();
    reordered["basePred"] = true;
    reordered["name"] = "other";
    reordered["indicators"] = cf::json::array({J(R"({"targetValue": 1, "targetType": "value", "operation": "greater",
                                                     "sourceIndicator": "a", "label": "x", "sourceDays": 0})")});
    cf::json signed_shift = base;
    // Stored as a signed integer, unlike the parsed shift next.
    signed_shift["indicators"][0]["sourceDays"] = std::int64_t{1};
    cf::json parsed_shift = base;
    parsed_shift["indicators"][0]["sourceDays"] = J("1");  // read as an unsigned number
    struct Case {
        const char* what;
        cf::json a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"other members", base,
         with("{}", {{"name", "x"},
                     {"fee", 0.001},
                     {"startDate", "2024-01-01"},
                     {"basePred", true},
                     {"indicators", cf::json::array({J(kFormula)})}}),
         true},
        {"member order, a formula's own other members, a zero shift written out", base, reordered, true},
        {"a signed and an unsigned shift", signed_shift, parsed_shift, true},
        {"basePred true and another true value", base, with(base.dump().c_str(), {{"basePred", "yes"}}), true},
        {"basePred missing and false", J(R"({"indicators": []})"), J(R"({"indicators": [], "basePred": 0})"), true},
        {"no indicators and an empty list", J(R"({"basePred": null})"), J(R"({"indicators": []})"), true},
        {"any configuration that is not an object", J("[]"), J(R"("x")"), true},
        {"basePred true and false", base, with(base.dump().c_str(), {{"basePred", false}}), false},
        {"another operation", base, with(base.dump().c_str(), {{"indicators", J(R"([{"sourceIndicator": "a",
              "operation": "less", "targetType": "value", "targetValue": 1}])")}}),
         false},
        {"a number and a text target", base, with(base.dump().c_str(), {{"indicators", J(R"([{"sourceIndicator":
              "a", "operation": "greater", "targetType": "value", "targetValue": "1"}])")}}),
         false},
        {"a whole and a fractional number", base, with(base.dump().c_str(), {{"indicators", J(R"([{"sourceIndicator":
              "a", "operation": "greater", "targetType": "value", "targetValue": 1.0}])")}}),
         false},
        {"formula order", J(R"({"indicators": [{"sourceIndicator": "a"}, {"sourceIndicator": "b"}]})"),
         J(R"({"indicators": [{"sourceIndicator": "b"}, {"sourceIndicator": "a"}]})"), false},
        {"a shift", base, signed_shift, false},
        {"a not-a-number and null (dumped alike)",
         with("{}", {{"indicators",
                      cf::json::array({with(kFormula, {{"targetValue", std::numeric_limits<double>::quiet_NaN()}})})}}),
         with("{}", {{"indicators", cf::json::array({with(kFormula, {{"targetValue", nullptr}})})}}), false},
        {"texts differing in a byte that is not UTF-8", with("{}", {{"indicators", "\xff"}}),
         with("{}", {{"indicators", "\xfe"}}), false},
        {"an object and no object", J("{}"), J("[]"), false},
        {"indicators not a list", J(R"({"indicators": {}})"), J(R"({"indicators": []})"), false},
    };
    for (const Case& c : cases) {
        // Only whether two keys are equal is checked, never what a key looks like.
        EXPECT_EQ(screening_key(c.a) == screening_key(c.b), c.same) << c.what;
    }
}

// Configurations sharing a key screen alike, on generated stores.
TEST(ScreeningKey, SharedKeysScreenAlike) {
    // A fixed seed for reproducible stores and configurations.
    std::mt19937 rng(909);
    for (int round = 0; round < 60; ++round) {
        Store store;
        fill_store(rng, store);
        for (int k = 0; k < 4; ++k) {
            const cf::json config = random_config(rng);
            // The same reading in other clothes: other members, member order, equivalent flags.
            cf::json other = config;
            // Non-object configurations are compared with an unchanged copy.
            if (other.is_object()) {
                cf::json dressed = cf::json::object();
                dressed["name"] = "s" + std::to_string(round);
                // Copies every member after adding name, so a configuration's own name member
                // would overwrite it.
                for (auto it = other.begin(); it != other.end(); ++it) dressed[it.key()] = it.value();
                const cf::json* bp = other.contains("basePred") ? &other["basePred"] : nullptr;
                // Missing, false, 0, "" and null count as off and become false; any other value
                // becomes 1. For example, "yes" becomes 1.
                if (bp == nullptr || *bp == false || *bp == 0 || *bp == "" || bp->is_null())
                    dressed["basePred"] = false;
                else
                    dressed["basePred"] = 1;
                if (dressed.contains("indicators") && dressed["indicators"].is_array())
                    for (cf::json& f : dressed["indicators"])
                        if (f.is_object()) {
                            // Each formula object gets an extra member, and an explicit zero shift
                            // when it had none.
                            f["note"] = "x";
                            if (!f.contains("sourceDays")) f["sourceDays"] = 0;
                        }
                other = dressed;
            }
            // Keys must match first; then both configurations must screen to the same outcome.
            ASSERT_EQ(screening_key(config), screening_key(other)) << config.dump() << " " << other.dump();
            const std::string& date = one_of(rng, kDates);
            const Outcome a = per_call(date, config, kDates);
            const Outcome b = per_call(date, other, kDates);
            ASSERT_EQ(a, b) << config.dump() << "\n" << describe(a) << "\n" << describe(b);
        }
    }
}

}  // namespace
