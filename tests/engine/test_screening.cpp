// The daily screening: formulas of every operation and target type, day shifts, predictions,
// the skipped formulas, the errors, and a randomized comparison against a plain reading of the
// rules on tinypd itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/commfunc.h"
#include "common/jsonio.h"
#include "common/tinypd.h"
#include "engine/screening.h"
#include "support/store.h"
#include "support/tempdir.h"

namespace {

using engine::filter_stocks_by_policy;
using engine::ScreenResult;
using Codes = std::vector<std::string>;

// Parses JSON text through cf::parse_json, for configurations written out literally.
cf::json J(const char* text) { return cf::parse_json(text); }

// A store folder that is the working directory while the object lives.
using Store = testsupport::StoreFolder;

// A formula object from its parts; an empty text leaves the key out.
cf::json formula(const std::string& source, const std::string& op, const std::string& type, const cf::json& target,
                 std::int64_t source_days = 0, std::int64_t target_days = 0) {
    // Zero day shifts and a null target are dropped just like empty texts, so a test can build a
    // formula that lacks any one key.
    cf::json f = cf::json::object();
    if (!source.empty()) f["sourceIndicator"] = source;
    if (source_days != 0) f["sourceDays"] = source_days;
    if (!op.empty()) f["operation"] = op;
    if (!type.empty()) f["targetType"] = type;
    if (!target.is_null()) f["targetValue"] = target;
    if (target_days != 0) f["targetDays"] = target_days;
    return f;
}

// basePred is written only when true, so a false call builds a configuration without that key, and
// an empty vector gives an empty indicators array.
cf::json config_of(std::vector<cf::json> formulas, bool base_pred = false) {
    cf::json c = cf::json::object();
    c["indicators"] = cf::json::array();
    for (auto& f : formulas) c["indicators"].push_back(std::move(f));
    if (base_pred) c["basePred"] = true;
    return c;
}

// Serves both as the dates whose tables the tests write and as the default trade-date list, in
// order; a shift of k days looks k places back in it.
const std::vector<std::string> kDates = {"2024-01-02", "2024-01-03", "2024-01-04"};

class Screening : public ::testing::Test {
protected:
    // As a fixture member the store lives for the whole test, so every screening call below reads
    // the files it holds.
    Store store;

    // Returns the pair from filter_stocks_by_policy: buy codes first, then sale codes taken from
    // the predictions.
    ScreenResult screen(const cf::json& config, const std::string& date = kDates[0],
                        const std::vector<std::string>& dates = kDates) {
        return filter_stocks_by_policy(date, config, dates);
    }
    // Only the buy codes, for tests that do not look at predictions.
    Codes buys(const cf::json& config, const std::string& date = kDates[0],
               const std::vector<std::string>& dates = kDates) {
        return screen(config, date, dates).first;
    }
};

// ---- Formulas ----------------------------------------------------------------------------------

TEST_F(Screening, WithoutFormulasEveryCodeInFileOrder) {
    // When no formula runs, duplicate codes survive: the codes come back exactly as the file lists
    // them.
    store.chars(kDates[0], "code,avg5\n300003,1\n300001,2\n300003,3\n000002,4\n");
    EXPECT_EQ(buys(cf::json::object()), (Codes{"300003", "300001", "300003", "000002"}));
    EXPECT_EQ(buys(J(R"({"indicators": [], "basePred": false})")), (Codes{"300003", "300001", "300003", "000002"}));
}

TEST_F(Screening, EveryOperationAgainstAValueAndAnIndicator) {
    // avg5 is 12, 10 and 8 and close is 13, 9 and 8, so each operation splits the three codes
    // differently, both against 10 and as close against avg5 (13 > 12, 9 < 10, 8 = 8).
    store.chars(kDates[0], "code,avg5,close\n300001,12,13\n300002,10,9\n300003,8,8\n");
    struct Case {
        const char* op;
        Codes against_10;    // avg5 <op> 10
        Codes against_avg5;  // close <op> avg5
    };
    const std::vector<Case> cases = {
        {"equal", {"300002"}, {"300003"}},
        {"greater", {"300001"}, {"300001"}},
        {"less", {"300003"}, {"300002"}},
        {"notEqual", {"300001", "300003"}, {"300001", "300002"}},
        {"notGreater", {"300002", "300003"}, {"300002", "300003"}},
        {"notLess", {"300001", "300002"}, {"300001", "300003"}},
    };
    for (const Case& c : cases) {
        // The target as a number, as a text holding it, and as a text with blanks and an exponent.
        for (const cf::json& target : {cf::json(10), cf::json(10.0), cf::json("10"), cf::json(" 1e1 ")})
            EXPECT_EQ(buys(config_of({formula("avg5", c.op, "value", target)})), c.against_10)
                << c.op << " " << target.dump();
        // An indicator target names a column of the same table, compared code by code.
        EXPECT_EQ(buys(config_of({formula("close", c.op, "indicator", "avg5")})), c.against_avg5) << c.op;
    }
}

TEST_F(Screening, FormulasAreAConjunction) {
    // avg5 > 9 keeps 300001, 300002 and 300004, and close > avg5 keeps 300001 and 300004, so both
    // orders leave the same two codes.
    store.chars(kDates[0], "code,avg5,close\n300001,12,13\n300002,10,9\n300003,8,8\n300004,11,12\n");
    const cf::json a = formula("avg5", "greater", "value", 9);
    const cf::json b = formula("close", "greater", "indicator", "avg5");
    EXPECT_EQ(buys(config_of({a, b})), (Codes{"300001", "300004"}));
    EXPECT_EQ(buys(config_of({b, a})), (Codes{"300001", "300004"}));
    // A value formula filters its table for the later formulas: 300003 is gone before the
    // second test, which would otherwise keep it.
    EXPECT_EQ(buys(config_of({formula("avg5", "greater", "value", 9), formula("close", "notGreater", "value", 100)})),
              (Codes{"300001", "300002", "300004"}));
}

TEST_F(Screening, RepeatedCodesAfterAFormulaAppearOnce) {
    // Two rows share code 300001; the value test keeps all three rows, yet each code is listed
    // once, at its first place.
    store.chars(kDates[0], "code,avg5,close\n300001,12,1\n300002,10,1\n300001,8,20\n");
    EXPECT_EQ(buys(config_of({formula("avg5", "greater", "value", 0)})), (Codes{"300001", "300002"}));
    // Indicator formulas take the last row of a code: 300001 has close 20 against avg5 8.
    EXPECT_EQ(buys(config_of({formula("close", "greater", "indicator", "avg5")})), (Codes{"300001"}));
}

TEST_F(Screening, SkippedFormulasRestrictNothing) {
    // The table exists only on the second date. A shift of one day reaches the first date, which
    // has no table, and a shift of three reaches before the start of the list.
    store.chars(kDates[1], "code,avg5,close\n300001,12,13\n300002,10,9\n");
    const Codes all = {"300001", "300002"};
    const std::vector<cf::json> skipped = {
        formula("nope", "greater", "value", 11),  // not a column
        formula("", "greater", "value", 11),      // no source column
        J(R"({"sourceIndicator": 5, "operation": "greater", "targetType": "value", "targetValue": 11})"),
        formula("avg5", "bigger", "value", 11),                  // unknown operation
        formula("avg5", "", "value", 11),                        // no operation
        formula("avg5", "greater", "column", 11),                // unknown target type
        formula("avg5", "greater", "", 11),                      // no target type
        formula("avg5", "greater", "indicator", "nope"),         // target column missing
        formula("avg5", "greater", "indicator", 3),              // target not a column name
        formula("avg5", "greater", "value", 11, 3),              // before the first trade date
        formula("avg5", "greater", "indicator", "close", 0, 3),  // the same for the target
        formula("avg5", "greater", "value", 11, 1),              // an earlier day without a table
    };
    // A skipped formula leaves the codes as if it were absent, so each one alone yields every
    // code.
    for (const cf::json& f : skipped) EXPECT_EQ(buys(config_of({f}), kDates[1]), all) << f.dump();
}

TEST_F(Screening, EmptyAndTextCells) {
    // 300002 has an empty avg5, which reads as text: equality tests count it as unequal to 12,
    // while order tests against a number throw.
    store.chars(kDates[0], "code,avg5,grade,limit\n300001,12,a,b\n300002,,b,b\n300003,3,c,b\n");
    EXPECT_EQ(buys(config_of({formula("avg5", "equal", "value", 12)})), (Codes{"300001"}));
    EXPECT_EQ(buys(config_of({formula("avg5", "notEqual", "value", 12)})), (Codes{"300002", "300003"}));
    // Each order test reaches the empty cell of 300002 and fails instead of dropping that row.
    for (const char* op : {"greater", "less", "notGreater", "notLess"})
        EXPECT_THROW(buys(config_of({formula("avg5", op, "value", 1)})), std::runtime_error) << op;
    // Two texts compare in code-point order.
    EXPECT_EQ(buys(config_of({formula("grade", "less", "indicator", "limit")})), (Codes{"300001"}));
    EXPECT_EQ(buys(config_of({formula("grade", "notLess", "indicator", "limit")})), (Codes{"300002", "300003"}));
    // A text against a number under an order test fails, in either direction.
    EXPECT_THROW(buys(config_of({formula("grade", "greater", "indicator", "avg5")})), std::runtime_error);
    EXPECT_THROW(buys(config_of({formula("avg5", "greater", "indicator", "grade")})), std::runtime_error);
    // Inequality never fails on mixed kinds: every text differs from every number, so all three
    // codes pass.
    EXPECT_EQ(buys(config_of({formula("grade", "notEqual", "indicator", "avg5")})),
              (Codes{"300001", "300002", "300003"}));
}

TEST_F(Screening, OrderTestErrorsNameTheTest) {
    // The screening's own reader, and tinypd's reading of a file with a GBK column name.
    for (const char* bytes : {"code,avg5,grade\n300001,12,a\n300002,,b\n",
                              "code,avg5,grade,\xc3\xfb\xb3\xc6\n300001,12,a,x\n300002,,b,y\n"}) {
        store.chars(kDates[0], bytes);
        struct Case {
            cf::json formula;
            const char* error;
        };
        // Both file forms must give these messages word for word. Empty text prints as '' and
        // numbers print with one decimal; the source side is named first.
        const std::vector<Case> cases = {
            {formula("avg5", "greater", "value", 1), "cannot compare text '' with number 1.0 under '>'"},
            {formula("avg5", "less", "value", 1), "cannot compare text '' with number 1.0 under '<'"},
            {formula("avg5", "notGreater", "value", 1), "cannot compare text '' with number 1.0 under '<='"},
            {formula("avg5", "notLess", "value", 1), "cannot compare text '' with number 1.0 under '>='"},
            {formula("grade", "greater", "indicator", "avg5"), "cannot compare text 'a' with number 12.0 under '>'"},
            {formula("avg5", "notLess", "indicator", "grade"), "cannot compare number 12.0 with text 'a' under '>='"},
        };
        for (const Case& c : cases) {
            // A formula that throws nothing leaves this marker, which then fails the comparison
            // with a readable value.
            std::string error = "no error";
            try {
                buys(config_of({c.formula}));
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            EXPECT_EQ(error, c.error) << c.formula.dump();
        }
    }
}

TEST_F(Screening, NotANumberPassesOnlyNotEqual) {
    // nan fails every test except notEqual, so it passes notEqual 5 and fails notLess 0; against
    // the text target "inf", 5 is less and nan is not.
    store.chars(kDates[0], "code,avg5\n300001,nan\n300002,5\n");
    EXPECT_EQ(buys(config_of({formula("avg5", "notEqual", "value", 5)})), (Codes{"300001"}));
    EXPECT_EQ(buys(config_of({formula("avg5", "notLess", "value", 0)})), (Codes{"300002"}));
    EXPECT_EQ(buys(config_of({formula("avg5", "less", "value", "inf")})), (Codes{"300002"}));
}

// ---- Day shifts ----------------------------------------------------------------------------------

TEST_F(Screening, ShiftedSourceAndTargetDays) {
    // x on the first date is 1, 5 and 9; the second date lists 300004 in place of 300003.
    store.chars(kDates[0], "code,x,close\n300001,1,5\n300002,5,5\n300003,9,5\n");
    store.chars(kDates[1], "code,x,close\n300001,0,7\n300002,0,7\n300004,0,7\n");
    // Tests x > 4 on the table one trade date back from the screening date.
    const cf::json shifted = config_of({formula("x", "greater", "value", 4, 1)});
    // Skipped on the first trade date of the list, even when an earlier table exists.
    EXPECT_EQ(buys(shifted, kDates[0]), (Codes{"300001", "300002", "300003"}));
    // With a list that starts at the second date, that date is the first trade date, so the
    // shifted formula is skipped and all of today's codes pass.
    EXPECT_EQ(buys(shifted, kDates[1], {kDates[1], kDates[2]}), (Codes{"300001", "300002", "300004"}));
    // On the second date it tests the first date's table; 300004 is missing there and fails.
    EXPECT_EQ(buys(shifted, kDates[1]), (Codes{"300002"}));
    // Today's close against yesterday's x.
    EXPECT_EQ(buys(config_of({formula("close", "greater", "indicator", "x", 0, 1)}), kDates[1]),
              (Codes{"300001", "300002"}));
    // Yesterday's close against yesterday's x; 300003 passes but is not among today's codes.
    EXPECT_EQ(buys(config_of({formula("close", "notGreater", "indicator", "x", 1, 1)}), kDates[1]), (Codes{"300002"}));
}

TEST_F(Screening, ShiftErrors) {
    // Tables exist on the first and third dates only.
    store.chars(kDates[0], "code,x\n300001,1\n");
    store.chars(kDates[2], "code,x\n300001,1\n");
    // A negative shift names a later day, whose table is never read: skipped...
    EXPECT_EQ(buys(config_of({formula("x", "greater", "value", 4, -1)}), kDates[0]), (Codes{"300001"}));
    // ...until it reaches past the end of the list.
    EXPECT_THROW(buys(config_of({formula("x", "greater", "value", 4, -1)}), kDates[2]), std::out_of_range);
    // A shift needs the date in the list; without shifts the list is not consulted.
    EXPECT_THROW(buys(config_of({formula("x", "greater", "value", 4, 1)}), kDates[2], {kDates[0]}),
                 std::invalid_argument);
    // A shifted target needs the date in the list, just as a shifted source does.
    EXPECT_THROW(buys(config_of({formula("x", "greater", "indicator", "x", 0, 1)}), kDates[2], {kDates[0]}),
                 std::invalid_argument);
    // There are no shifts, so an empty list is accepted, and the plain test x < 4 keeps 300001.
    EXPECT_EQ(buys(config_of({formula("x", "less", "value", 4)}), kDates[2], {}), (Codes{"300001"}));
}

// ---- Predictions -------------------------------------------------------------------------------

TEST_F(Screening, SaleCodesFromTheFirstRowOfTheDate) {
    store.chars(kDates[0], "code,x\n300001,1\n");
    store.chars(kDates[1], "code,x\n300001,1\n");
    store.chars(kDates[2], "code,x\n300001,1\n");
    // The first date has two prediction rows, and only the first counts; a sales cell splits on
    // '|' into codes.
    store.preds("date,buys,sales\n" + kDates[0] + ",300001,300002|000001\n" + kDates[0] + ",300001,300009\n" +
                kDates[1] + ",300001,000001\n" + kDates[2] + ",300001,\n");
    EXPECT_EQ(screen(cf::json::object(), kDates[0]).second, (Codes{"300002", "000001"}));
    EXPECT_EQ(screen(cf::json::object(), kDates[1]).second, (Codes{"000001"}));
    // An empty sales cell still gives one code: the empty text.
    EXPECT_EQ(screen(cf::json::object(), kDates[2]).second, (Codes{""}));
    // With no table on that date there are no sale codes either, whatever the predictions hold.
    EXPECT_EQ(screen(cf::json::object(), "2024-01-05", {}).second, Codes{});  // no table that day
    store.preds("date,buys,sales\n");
    EXPECT_EQ(screen(cf::json::object(), kDates[0]).second, Codes{});
    store.remove("stockhis/preds.csv");
    // Without the predictions file there are no sale codes, and the buys are unaffected.
    EXPECT_EQ(screen(cf::json::object(), kDates[0]), (ScreenResult{{"300001"}, {}}));
}

TEST_F(Screening, NoIndicatorTableMeansNoBuysAndNoSales) {
    store.preds("date,buys,sales\n" + kDates[0] + ",300001,300002\n");
    // basePred is set and a prediction row exists, yet the missing table empties both lists.
    EXPECT_EQ(screen(config_of({}, true), kDates[0]), ScreenResult{});
    // Nothing else is looked at: not even a malformed configuration.
    EXPECT_EQ(filter_stocks_by_policy(kDates[0], J(R"({"indicators": 7})"), {}), ScreenResult{});
}

TEST_F(Screening, PredictedBuysRestrictEveryTable) {
    store.chars(kDates[0], "code,x\n300001,1\n300002,\n300003,3\n");
    store.chars(kDates[1], "code,x\n300001,1\n300002,2\n300003,3\n300004,4\n");
    // The second date predicts 300003, 300001 and 300009, the last absent from every table; the
    // third date's buys cell is empty.
    store.preds("date,buys,sales\n" + kDates[1] + ",300003|300001|300009,300002\n" + kDates[2] + ",,300002\n");
    // Only the predicted buys take part, in the table's order.
    EXPECT_EQ(buys(config_of({}, true), kDates[1]), (Codes{"300001", "300003"}));
    EXPECT_EQ(buys(config_of({}, false), kDates[1]), (Codes{"300001", "300002", "300003", "300004"}));
    // An empty buys cell: no buy codes at all; no row for the date: no restriction.
    store.chars(kDates[2], "code,x\n300001,1\n");
    // The empty buys cell predicts no codes, so no row of the table survives.
    EXPECT_EQ(buys(config_of({}, true), kDates[2]), Codes{});
    // The first date has no prediction row and keeps all its codes.
    EXPECT_EQ(buys(config_of({}, true), kDates[0]), (Codes{"300001", "300002", "300003"}));
    // The shifted table is restricted too: its empty cell (300002, not predicted) is never tested.
    const cf::json shifted = config_of({formula("x", "greater", "value", 0, 1)}, true);
    // The first date's table, reached by the shift, is cut to 300001 and 300003 as well, so its
    // empty x for 300002 is never compared with 0.
    EXPECT_EQ(buys(shifted, kDates[1]), (Codes{"300001", "300003"}));
    cf::json unrestricted = shifted;
    unrestricted["basePred"] = false;
    // Without basePred the empty cell of 300002 meets the order test and throws.
    EXPECT_THROW(buys(unrestricted, kDates[1]), std::runtime_error);
}

TEST_F(Screening, PredictionColumnsAreReadOnlyWhenNeeded) {
    store.chars(kDates[0], "code,x\n300001,1\n");
    store.preds("date,sales\n" + kDates[0] + ",300001\n");
    // Without basePred no buys column is needed; the sales are still read from the date's row.
    EXPECT_EQ(screen(config_of({}, false)), (ScreenResult{{"300001"}, {"300001"}}));
    EXPECT_THROW(screen(config_of({}, true)), std::runtime_error);  // no buys column
    store.preds("day,buys,sales\n" + kDates[0] + ",300001,300001\n");
    EXPECT_THROW(screen(config_of({}, false)), std::runtime_error);  // no date column
    store.preds("date,buys\n" + kDates[0] + ",300001\n");
    EXPECT_THROW(screen(config_of({}, false)), std::runtime_error);  // no sales column
    // There is no row for the date, so neither missing column is ever looked up.
    store.preds("date,buys\n2020-01-01,300001\n");
    EXPECT_EQ(screen(config_of({}, true)), (ScreenResult{{"300001"}, {}}));  // no row: nothing read
}

// ---- Malformed configurations ----------------------------------------------------------------

TEST_F(Screening, MalformedConfigurationsFail) {
    store.chars(kDates[0], "code,x\n300001,1\n");
    // Each configuration is wrong in one place: the top level, the indicators list, a formula
    // entry, a day count, or a value target that is missing, not a number, null or a list.
    const std::vector<const char*> bad = {
        R"([])",
        R"({"indicators": "x"})",
        R"({"indicators": {"sourceIndicator": "x"}})",
        R"({"indicators": [1]})",
        R"({"indicators": [{"sourceIndicator": "x", "sourceDays": "1"}]})",
        R"({"indicators": [{"sourceIndicator": "x", "sourceDays": 1.5}]})",
        R"({"indicators": [{"sourceIndicator": "x", "targetDays": null}]})",
        R"({"indicators": [{"sourceIndicator": "x", "operation": "less", "targetType": "value"}]})",
        R"({"indicators": [{"sourceIndicator": "x", "operation": "less", "targetType": "value",
                            "targetValue": "ten"}]})",
        R"({"indicators": [{"sourceIndicator": "x", "operation": "less", "targetType": "value",
                            "targetValue": null}]})",
        R"({"indicators": [{"sourceIndicator": "x", "operation": "less", "targetType": "value",
                            "targetValue": [1]}]})",
    };
    // Any exception type counts; the test checks only that the screening fails.
    for (const char* text : bad) EXPECT_ANY_THROW(buys(J(text))) << text;
    // A value target that is a boolean counts as 0 or 1, as a number would.
    EXPECT_EQ(buys(J(R"({"indicators": [{"sourceIndicator": "x", "operation": "equal", "targetType": "value",
                         "targetValue": true}]})")),
              (Codes{"300001"}));
}

// ---- Files tinypd loads itself ---------------------------------------------------------

TEST_F(Screening, OtherFileFormsGiveTheSameResult) {
    // avg5 > 9 keeps 300001 (12) and 300003 (10) in every file form but one.
    const cf::json config = config_of({formula("avg5", "greater", "value", 9)});
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"LF", "code,avg5\n300001,12\n300002,8\n300003,10\n"},
        {"CR LF, blank lines, no final line end", "code,avg5\r\n\r\n300001,12\r\n300002,8\r\n  \r\n300003,10"},
        {"lone CR", "code,avg5\r300001,12\r300002,8\r300003,10\r"},
        {"blanks around cells", "code,avg5 \n300001 ,12\n 300002, 8\n300003,10 \n"},
        {"a blank inside the header", "code, avg5\n300001,12\n300002,8\n300003,10\n"},
        {"a GBK column name", "code,avg5,\xc3\xfb\xb3\xc6\n300001,12,a\n300002,8,b\n300003,10,c\n"},
        {"a blank header name", "code,,avg5\n300001,x,12\n300002,y,8\n300003,z,10\n"},
        {"a short row", "code,avg5,extra\n300001,12,1\n300002,8\n300003,10,1\n"},
    };
    for (const Case& c : cases) {
        store.chars(kDates[0], c.bytes);
        if (std::string(c.what) == "a blank inside the header") {
            // " avg5" keeps its blank inside the header: the formula names no column.
            EXPECT_EQ(buys(config), (Codes{"300001", "300002", "300003"})) << c.what;
            continue;
        }
        // Line-end style, blank lines, blanks around cells, extra columns and a short row must not
        // change the result.
        EXPECT_EQ(buys(config), (Codes{"300001", "300003"})) << c.what;
    }
}

TEST_F(Screening, BlankLinesAreNoRows) {
    // Also in a table of one column, where a blank line would otherwise read as an empty code.
    store.chars(kDates[0], "code\n300001\n   \n\t\r\n\n300002\n \x0b\x1c");
    // Lines holding only blank characters are dropped, so only the two real codes come back.
    EXPECT_EQ(buys(cf::json::object()), (Codes{"300001", "300002"}));
}

TEST_F(Screening, UnreadableTablesHaveNoRows) {
    const cf::json config = config_of({formula("avg5", "greater", "value", 9)});
    // A row with more cells than the header has names: tinypd prints its failure line
    // and the table has no rows, but its header: the formula applies and leaves nothing.
    store.chars(kDates[0], "code,avg5\n300001,12\n300002,8,1\n");
    // Stdout is captured because tinypd reports this failure by printing, and the screening still
    // returns.
    testing::internal::CaptureStdout();
    const Codes got = buys(config);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, Codes{});
    // The printed text must start with this prefix and be exactly one line.
    EXPECT_EQ(printed.rfind("Exception create tinypd ", 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    // An empty file has no column list: without formulas no buys, with one an error.
    store.chars(kDates[0], "");
    // Without formulas nothing is looked up, so the result is just empty; the formula's column
    // lookup, however, has no list to search and throws.
    EXPECT_EQ(buys(cf::json::object()), Codes{});
    EXPECT_THROW(buys(config), std::runtime_error);
    // A file that does not decode is a table without a column list too.
    store.chars(kDates[0], "code,avg5\n300001,\xff\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(buys(cf::json::object()), Codes{});
    EXPECT_THROW(buys(config), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Exception create tinypd"), std::string::npos);
}

// ---- Randomized comparison ---------------------------------------------------------------------
//
// The screening as its rules read, on tinypd's tables, without any shortcut.

std::string chars_path(const std::string& d) { return "./stockhis/chars/" + d + ".csv"; }

// Loads tinypd tables for the date and for every positive shift that lands inside the list, reads
// the sales and an optional buy restriction from the predictions, then applies each formula in
// turn. Each formula narrows the code list to the codes it keeps, in the first table's order and
// without repeats. A missing table or column, an unknown operation or an unknown target type skips
// the formula; any error escapes to the caller.
ScreenResult reference(const std::string& date, const cf::json& config, const std::vector<std::string>& list) {
    namespace fs = std::filesystem;
    ScreenResult out;
    // With no table for the date both lists stay empty, and the configuration is never read.
    if (!fs::exists(chars_path(date))) return out;
    std::vector<std::pair<std::string, std::unique_ptr<cf::tinypd>>> tables;
    // The date's own table is always first; every later lookup by date goes through find.
    tables.emplace_back(date, std::make_unique<cf::tinypd>(chars_path(date)));
    const auto find = [&](const std::string& d) -> cf::tinypd* {
        for (auto& [k, t] : tables)
            if (k == d) return t.get();
        return nullptr;
    };
    // pos is called only when a shift is nonzero, so a date missing from the list fails only then.
    const auto pos = [&]() -> std::int64_t {
        const auto it = std::find(list.begin(), list.end(), date);
        if (it == list.end()) throw std::runtime_error("date not in the list");
        return it - list.begin();
    };
    const cf::json& inds = config.at("indicators");
    for (const cf::json& f : inds)
        for (const char* key : {"sourceDays", "targetDays"}) {
            const std::int64_t k = f.value(key, std::int64_t{0});
            // Only shifts that land at or after the start of the list load a table. A negative
            // shift names a later date, which is never loaded, so its formula is skipped unless it
            // runs past the end.
            if (k > 0 && pos() - k >= 0) {
                const std::string& d = list[static_cast<std::size_t>(pos() - k)];
                if (find(d) == nullptr && fs::exists(chars_path(d)))
                    tables.emplace_back(d, std::make_unique<cf::tinypd>(chars_path(d)));
            }
        }
    // Reads the three prediction columns as text, so a cell's codes are split on '|' as written.
    const cf::tinypd::Dtype dtype{
        {"date", &cf::tinypd::text}, {"buys", &cf::tinypd::text}, {"sales", &cf::tinypd::text}};
    if (fs::exists("./stockhis/preds.csv")) {
        cf::tinypd p("./stockhis/preds.csv", "gbk", dtype);
        p.pick("date", "==", cf::Value(date));
        // Only the first row for the date counts.
        if (!p.empty()) out.second = cf::split(p.get_value(0, "sales").text(), '|');
    }
    // The buy restriction cuts every loaded table, shifted ones included, to the predicted codes;
    // with no row for the date nothing is cut.
    if (config.value("basePred", false) && fs::exists("./stockhis/preds.csv")) {
        cf::tinypd p("./stockhis/preds.csv", "gbk", dtype);
        p.pick("date", "==", cf::Value(date));
        if (!p.empty()) {
            cf::List codes;
            for (const std::string& c : cf::split(p.get_value(0, "buys").text(), '|')) codes.emplace_back(c);
            for (auto& [k, t] : tables) t->pick("code", "in", cf::Value(codes));
        }
    }
    std::vector<std::string> code_list;
    // The candidate list starts as every code of the date's table, in file order, repeats
    // included.
    for (const cf::Value& v : tables.front().second->get_col("code")) code_list.push_back(v.str());
    // Resolves a shift to a table. Zero gives the date's own table; a place before the list start,
    // or a date without a loaded table, gives null and skips the formula; a place past the end
    // throws.
    const auto shifted = [&](std::int64_t k) -> cf::tinypd* {
        if (k == 0) return tables.front().second.get();
        const std::int64_t q = pos() - k;
        if (q < 0) return nullptr;
        if (q >= static_cast<std::int64_t>(list.size())) throw std::runtime_error("past the end");
        return find(list[static_cast<std::size_t>(q)]);
    };
    // A table whose file could not be read has no column list, and asking it for any column
    // throws.
    const auto has = [](const cf::tinypd& t, const std::string& col) {
        if (!t.columns) throw std::runtime_error("no column list");
        return std::find(t.columns->begin(), t.columns->end(), col) != t.columns->end();
    };
    const std::vector<std::pair<std::string, std::string>> ops = {
        {"equal", "=="}, {"greater", ">"}, {"less", "<"}, {"notEqual", "!="}, {"notGreater", "<="}, {"notLess", ">="}};
    for (const cf::json& f : inds) {
        cf::tinypd* src = shifted(f.value("sourceDays", std::int64_t{0}));
        if (src == nullptr || !has(*src, f.value("sourceIndicator", std::string()))) continue;
        const std::string si = f.value("sourceIndicator", std::string());
        std::string op;
        for (const auto& [name, sym] : ops)
            if (f.value("operation", std::string()) == name) op = sym;
        if (op.empty()) continue;
        std::vector<std::string> valid;
        const std::string type = f.value("targetType", std::string());
        if (type == "value") {
            const cf::json& tv = f.at("targetValue");
            // A text target is stripped and parsed as a number; any other JSON value is read as a
            // double.
            const double target = tv.is_string() ? *cf::parse_number(cf::strip(tv.get<std::string>()))
                                                 : tv.get<double>();
            // pick filters the source table in place, so later formulas reading the same table see
            // only the rows kept here.
            src->pick(si, op, cf::Value(target));
            for (const cf::Value& v : src->get_col("code")) valid.push_back(v.str());
        } else if (type == "indicator") {
            // The target table resolves like the source; a missing target table or column skips
            // the formula.
            cf::tinypd* tgt = shifted(f.value("targetDays", std::int64_t{0}));
            if (tgt == nullptr || !has(*tgt, f.value("targetValue", std::string()))) continue;
            const std::string tv = f.value("targetValue", std::string());
            const auto sc = src->get_col("code"), sv = src->get_col(si);
            const auto tc = tgt->get_col("code"), tvv = tgt->get_col(tv);
            std::vector<std::pair<std::string, cf::Value>> sd, td;
            // put keeps one entry per code and overwrites it with each later row, so the last row
            // of a code is the one compared.
            const auto put = [](auto& dict, const std::string& k, const cf::Value& v) {
                for (auto& e : dict)
                    if (e.first == k) {
                        e.second = v;
                        return;
                    }
                dict.emplace_back(k, v);
            };
            for (std::size_t i = 0; i < sc.size(); ++i) put(sd, sc[i].str(), sv[i]);
            for (std::size_t i = 0; i < tc.size(); ++i) put(td, tc[i].str(), tvv[i]);
            // Each source code meets its own target code, if one exists; a comparison without a
            // result, or a false one, drops the code.
            for (const auto& [code, cell] : sd)
                for (const auto& [tcode, tcell] : td)
                    if (tcode == code) {
                        const auto r = cf::tinypd::compare(cell, op, tcell);
                        if (r && *r) valid.push_back(code);
                    }
        } else {
            continue;
        }
        // Narrows the candidates to the codes this formula kept, in their current order, dropping
        // repeats.
        std::vector<std::string> next;
        for (const std::string& c : code_list)
            if (std::find(valid.begin(), valid.end(), c) != valid.end() &&
                std::find(next.begin(), next.end(), c) == next.end())
                next.push_back(c);
        code_list = std::move(next);
    }
    out.first = std::move(code_list);
    return out;
}

// Picks uniformly from a list that must not be empty.
template <class T>
const T& one_of(std::mt19937& rng, const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
}

// True with probability p.
bool chance(std::mt19937& rng, double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

// Writes a random table: shuffled and possibly trimmed columns, now and then a blank, repeated or
// non-ASCII name, one line-end style, and up to six rows. The rows include stray blank lines,
// short or long rows, odd cells, and an optional final line end.
std::string random_table(std::mt19937& rng) {
    const std::vector<std::string> codes = {"300001", "300002", "300003", "300004", "000005"};
    const std::vector<std::string> numbers = {"1", "2", "3", "2.5", "-1", "0", " 2 ", "1e0", "2_0"};
    const std::vector<std::string> odd = {"", "nan", "inf", "x", "\xd6\xd0"};
    std::vector<std::string> header = {"code", "a", "b", "c"};
    std::shuffle(header.begin(), header.end(), rng);
    while (header.size() > 1 && chance(rng, 0.25)) header.pop_back();
    if (chance(rng, 0.05)) header.insert(header.begin() + 1, "");
    if (chance(rng, 0.05)) header.push_back("a");
    if (chance(rng, 0.05)) header.push_back("\xc1\xbf");
    const std::string eol = one_of(rng, std::vector<std::string>{"\n", "\n", "\n", "\r\n", "\r"});
    std::string text;
    for (std::size_t i = 0; i < header.size(); ++i) text += (i > 0 ? "," : "") + header[i];
    text += eol;
    const int rows = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int r = 0; r < rows; ++r) {
        if (chance(rng, 0.1)) text += " \t" + eol;
        std::size_t cells = header.size();
        // A short row is accepted, while a long one makes tinypd print its failure and read no
        // rows.
        if (chance(rng, 0.04)) cells -= 1;
        if (chance(rng, 0.02)) cells += 1;
        for (std::size_t i = 0; i < cells; ++i) {
            if (i > 0) text += ",";
            const bool is_code = i < header.size() && header[i] == "code";
            text += is_code ? one_of(rng, codes) : (chance(rng, 0.06) ? one_of(rng, odd) : one_of(rng, numbers));
        }
        // Every row but the last ends with a line end; the last gets one seven times in ten.
        if (r + 1 < rows || chance(rng, 0.7)) text += eol;
    }
    return text;
}

// Writes zero to three formulas. They mix existing and missing columns, an unknown operation,
// shifts including −1 and 2, and value, indicator and unknown target types.
cf::json random_config(std::mt19937& rng) {
    const std::vector<std::string> cols = {"a", "b", "c", "code", "z"};
    const std::vector<std::string> ops = {"equal", "greater", "less", "notEqual", "notGreater", "notLess", "other"};
    // Zero makes up three of the seven entries, so most formulas are unshifted.
    const std::vector<std::int64_t> shifts = {0, 0, 0, 1, 1, 2, -1};
    cf::json c = cf::json::object();
    c["indicators"] = cf::json::array();
    const int n = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int i = 0; i < n; ++i) {
        cf::json f = cf::json::object();
        f["sourceIndicator"] = one_of(rng, cols);
        f["operation"] = one_of(rng, ops);
        if (chance(rng, 0.5)) f["sourceDays"] = one_of(rng, shifts);
        // Draws of 0 to 2 give a value target, 3 and 4 an indicator target, and 5 an unknown type.
        const int type = std::uniform_int_distribution<int>(0, 5)(rng);
        if (type <= 2) {
            f["targetType"] = "value";
            f["targetValue"] = chance(rng, 0.5) ? cf::json(std::uniform_int_distribution<int>(-1, 3)(rng))
                                                : cf::json(one_of(rng, std::vector<std::string>{"1", " 2.5", "0"}));
        } else if (type <= 4) {
            f["targetType"] = "indicator";
            f["targetValue"] = one_of(rng, cols);
            if (chance(rng, 0.5)) f["targetDays"] = one_of(rng, shifts);
        } else {
            f["targetType"] = "other";
        }
        c["indicators"].push_back(f);
    }
    c["basePred"] = chance(rng, 0.5);
    return c;
}

TEST(ScreeningRandom, AgreesWithThePlainReading) {
    // A fixed seed makes every round repeat the same way on each run.
    std::mt19937 rng(20240601);
    const std::vector<std::string> dates = {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"};
    int compared = 0, failures = 0;
    // 150 rounds of six screenings each give 900 comparisons in all.
    for (int round = 0; round < 150; ++round) {
        Store store;
        for (const std::string& d : dates)
            if (!chance(rng, 0.15)) store.chars(d, random_table(rng));
        if (!chance(rng, 0.2)) {
            // One predictions file in ten lacks the sales column.
            std::string p = chance(rng, 0.1) ? "date,buys\n" : "date,buys,sales\n";
            const std::vector<std::string> lists = {"", "300001", "300002|300003", "300001|000005|300004", "x"};
            for (int r = 0; r < 5; ++r)
                p += one_of(rng, dates) + "," + one_of(rng, lists) + "," + one_of(rng, lists) + "\n";
            store.preds(p);
        }
        for (int k = 0; k < 6; ++k) {
            const cf::json config = random_config(rng);
            const std::string& date = one_of(rng, dates);
            std::optional<ScreenResult> want, got;
            // Stdout is captured for both sides, so the failure lines tinypd prints must match as
            // well.
            testing::internal::CaptureStdout();
            try {
                want = reference(date, config, dates);
            } catch (const std::exception&) {
            }
            const std::string want_out = testing::internal::GetCapturedStdout();
            testing::internal::CaptureStdout();
            try {
                got = filter_stocks_by_policy(date, config, dates);
            } catch (const std::exception&) {
            }
            const std::string got_out = testing::internal::GetCapturedStdout();
            ++compared;
            if (!want) ++failures;
            // Both must fail or both succeed; the exception types are not compared.
            ASSERT_EQ(want.has_value(), got.has_value()) << "round " << round << " " << config.dump();
            if (want) {
                ASSERT_EQ(*want, *got) << "round " << round << " " << config.dump();
            }
            ASSERT_EQ(want_out, got_out) << "round " << round << " " << config.dump();
        }
    }
    // Both outcomes occur often enough for the comparison to mean something.
    EXPECT_GT(failures, compared / 20);
    // Of the 900 comparisons, failures must number more than 45 and fewer than 450.
    EXPECT_LT(failures, compared / 2);
}

}  // namespace
