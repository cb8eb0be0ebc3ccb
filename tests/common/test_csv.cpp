/*
 * Tests csv_format_row and csv_parse against fixed texts and against each other. Formatting ends
 * each row with CRLF and quotes a field only where the cases need it; parsing takes CRLF, LF or a
 * lone CR as a line end, joins text after a closing quote to the field, and throws CsvError for a
 * quote left open. Fixed and random round trips check that formatted rows parse back unchanged.
 */
#include "common/csv.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using cf::CsvRow;

TEST(CsvFormat, QuotesOnlyWhereNeeded) {
    struct Case {
        CsvRow row;
        std::string text;
    };
    // A row whose only field is empty is written as "" so it does not read back as a blank line,
    // while empty fields beside others stay bare and an empty row is just CRLF.
    const Case cases[] = {
        {{"a", "b", "c"}, "a,b,c\r\n"},
        {{"x,y", "plain"}, "\"x,y\",plain\r\n"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
        {{"line\nbreak", "cr\rhere", "crlf\r\nend"}, "\"line\nbreak\",\"cr\rhere\",\"crlf\r\nend\"\r\n"},
        {{"", "", ""}, ",,\r\n"},
        {{""}, "\"\"\r\n"},
        {{}, "\r\n"},
        {{" lead", "trail ", "中文"}, " lead,trail ,中文\r\n"},
        {{"{'a': 1, 'b': 2}"}, "\"{'a': 1, 'b': 2}\"\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(cf::csv_format_row(c.row), c.text);
}

TEST(CsvParse, RoundTripsAwkwardFields) {
    const std::vector<CsvRow> rows = {
        {"操作人", "函数名"}, {"x,y", "\"q\""}, {"multi\r\nline", "lf\nonly"}, {""}, {"", ""}, {"end"},
    };
    std::string text;
    for (const CsvRow& r : rows) text += cf::csv_format_row(r);
    // The row {""} must come back as one empty field, and {"", ""} as two, not as blank rows.
    EXPECT_EQ(cf::csv_parse(text), rows);
}

TEST(CsvParse, LineEndsBlankLinesAndLastLine) {
    struct Case {
        std::string text;
        std::vector<CsvRow> rows;
    };
    // The last line needs no line end and a final line end adds no row, but a blank line between
    // rows is an empty row: "a\r\n\r\nb\r\n" gives {a}, {}, {b}.
    const Case cases[] = {
        {"", {}},
        {"a,b", {{"a", "b"}}},
        {"a,b\n", {{"a", "b"}}},
        {"a\r\nb\nc\rd", {{"a"}, {"b"}, {"c"}, {"d"}}},
        {"a\r\n\r\nb\r\n", {{"a"}, {}, {"b"}}},
        {"a,\r\n", {{"a", ""}}},
        {",", {{"", ""}}},
        {"\"\"", {{""}}},
        {"ab\"c,d", {{"ab\"c", "d"}}},  // a quote inside an unquoted field is an ordinary character
        {"\"a\"\"b\",\"\"", {{"a\"b", ""}}},
    };
    for (const Case& c : cases) EXPECT_EQ(cf::csv_parse(c.text), c.rows) << c.text;
}

TEST(CsvParse, StrictAboutQuotes) {
    try {
        cf::csv_parse("h\r\nok,\"open\r\nstill open");
        FAIL() << "no error";
    } catch (const cf::CsvError& e) {
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
    EXPECT_THROW(cf::csv_parse("\""), cf::CsvError);
    try {
        cf::csv_parse("a\nb\n\"x\ny");
        FAIL() << "no error";
    } catch (const cf::CsvError& e) {
        EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
    }
}

TEST(CsvParse, TextAfterAClosingQuoteJoinsTheField) {
    struct Case {
        std::string text;
        std::vector<CsvRow> rows;
    };
    const Case cases[] = {
        {"\"x\"y", {{"xy"}}},
        {"\"x\"y,z", {{"xy", "z"}}},
        {"a,\"x\"y\r\nb", {{"a", "xy"}, {"b"}}},
        {"\"a\"b\"c", {{"ab\"c"}}},  // after the closing quote a quote is an ordinary character
        {"\"x\" ,y", {{"x ", "y"}}},
        {"\"a,b\"c\nd", {{"a,bc"}, {"d"}}},
        {"\"q\"\"\"tail", {{"q\"tail"}}},  // a doubled quote inside, then text after the close
        {"\"line\nbreak\"end", {{"line\nbreakend"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(cf::csv_parse(c.text), c.rows) << c.text;
}

TEST(CsvParse, RandomRowsRoundTrip) {
    // Fields drawn from the characters that matter to the format, and rows of any width.
    std::mt19937 gen(20240501);
    const std::string alphabet = "a,\"\r\n 中";
    for (int round = 0; round < 2000; ++round) {
        // Zero to three rows of one to four fields, each field built from zero to four pieces; the
        // fixed seed makes every run draw the same rows.
        std::vector<CsvRow> rows(gen() % 4);
        std::string text;
        for (CsvRow& row : rows) {
            row.resize(1 + gen() % 4);
            for (std::string& f : row)
                for (unsigned k = gen() % 5; k > 0; --k) {
                    const std::size_t at = gen() % 7;
                    // Index 6 takes the rest of the alphabet, so the multibyte 中 is always added
                    // whole and is never split into separate bytes.
                    f += at == 6 ? alphabet.substr(6) : alphabet.substr(at, 1);
                }
            text += cf::csv_format_row(row);
        }
        // ASSERT ends the loop at the first failing round instead of reporting up to 2000 of them.
        ASSERT_EQ(cf::csv_parse(text), rows) << text;
    }
}

}  // namespace
