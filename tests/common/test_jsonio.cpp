/*
 * Tests the JSON layer: dump_json output with or without indentation, conversion between json and
 * Value, js_string_literal escaping, a nesting limit of 256 levels, and reading and writing files.
 * The writer keeps keys in source order, keeps 2.0 a float, and writes NaN and infinities as null.
 * Parse and file errors are worded by this layer itself: they name the file or the text and give
 * byte and line positions.
 */
#include "common/jsonio.h"
#include "common/textcodec.h"
#include "support/deepjson.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace {

using cf::json;

// The sample mixes what the writer must render exactly: an int next to a float with no fraction,
// exponent forms, negative zero, the largest 64-bit unsigned number, and text holding non-ASCII, a
// newline, quotes, a control byte and DEL.
json sample() {
    return cf::parse_json(R"({"success": true, "b": [1, 2.0, 1e16, 0.0001, 1e-05, null, "中文\n\"q\"\u0001)"
                          "\x7f"
                          R"("], "z": {}, "e": [], "n": {"x": -0.0, "big": 18446744073709551615}})");
}

TEST(JsonWriter, IndentedDocument) {
    EXPECT_EQ(cf::dump_json(sample(), 2),
              "{\n  \"success\": true,\n  \"b\": [\n    1,\n    2.0,\n    1e+16,\n    0.0001,\n    1e-05,\n"
              "    null,\n    \"中文\\n\\\"q\\\"\\u0001\x7f\"\n  ],\n  \"z\": {},\n  \"e\": [],\n  \"n\": {\n"
              "    \"x\": -0.0,\n    \"big\": 18446744073709551615\n  }\n}");
}

TEST(JsonWriter, OneLineReply) {
    // With no indent the document fits on one line, with a space after each comma and colon.
    EXPECT_EQ(cf::dump_json(sample()),
              "{\"success\": true, \"b\": [1, 2.0, 1e+16, 0.0001, 1e-05, null, \"中文\\n\\\"q\\\"\\u0001\x7f\"], "
              "\"z\": {}, \"e\": [], \"n\": {\"x\": -0.0, \"big\": 18446744073709551615}}");
    const double inf = std::numeric_limits<double>::infinity();
    // NaN and both infinities have no JSON form, so each becomes null.
    EXPECT_EQ(cf::dump_json(json::array({std::nan(""), inf, -inf})), "[null, null, null]");
}

// A lone 0xff byte is not UTF-8, so the writer throws instead of writing it.
TEST(JsonWriter, RefusesBrokenUtf8) { EXPECT_THROW(cf::dump_json(json(std::string("\xff"))), std::invalid_argument); }

TEST(JsonValue, ConversionKeepsKindsAndOrder) {
    const json j = cf::parse_json(R"({"z": 1, "a": 1.0, "m": [true, null, "x"], "o": {"k": 0}})");
    // to_value must keep "z" ahead of "a" as in the source and keep 1 an int and 1.0 a double;
    // converting back and dumping must then give the input text unchanged.
    const cf::Value v = cf::to_value(j);
    ASSERT_TRUE(v.is_map());
    const cf::Map& m = v.as_map();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].first, "z");
    EXPECT_TRUE(m[0].second.is_int());
    EXPECT_TRUE(m[1].second.is_double());
    EXPECT_EQ(cf::to_text(m[2].second), "[True, None, 'x']");
    EXPECT_EQ(cf::dump_json(cf::to_json(v)), R"({"z": 1, "a": 1.0, "m": [true, null, "x"], "o": {"k": 0}})");
}

TEST(JsStringLiteral, EscapesWhatCouldEndOrBreakTheLiteral) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"载入股票数据： 300001  - 1/2", "\"载入股票数据： 300001  - 1/2\""},
        {"", "\"\""},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("x\x01y\x1f", 4), R"("x\u0001y\u001f")"},
        {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"'); alert(1); ('", R"("'); alert(1); ('")"},
        {"</script>", "\"</script>\""},
        {std::string("a\xff", 2), R"("a\ufffd")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cf::js_string_literal(c.in), c.out);
        // Only valid UTF-8 can round trip, because the invalid byte is replaced rather than kept.
        if (cf::valid_utf8(c.in)) {
            EXPECT_EQ(cf::parse_json(cf::js_string_literal(c.in)).get<std::string>(), c.in);
        }
    }
}

using testsupport::deep_value;
using testsupport::nested_arrays;

TEST(JsonDepth, TextsNestedPastTheLimitFailWithAClearMessage) {
    struct Case {
        std::string text;
        bool accepted;
    };
    std::string objects;
    // 257 objects nested one inside another, to show that objects count towards the same limit as
    // arrays.
    for (int i = 0; i < 257; ++i) objects += "{\"k\": ";
    objects += "1" + std::string(257, '}');
    // Brackets and braces inside texts, including after an escaped quote, must not count as
    // nesting.
    const std::string brackets_in_texts = "[\"" + std::string(1000, '[') + "\", \"\\\"[[[[\", {\"{{{{\": \"}}\"}]";
    // The limit is 256 levels: an outer array, one object and 254 inner arrays add up to 256 and
    // pass, while the same with 255 inner arrays is 257 and is refused.
    const Case cases[] = {
        {nested_arrays(256), true},
        {nested_arrays(257), false},
        {"[" + nested_arrays(255) + ", {\"a\": " + nested_arrays(254) + "}]", true},  // the object is level 2
        {"[{\"a\": " + nested_arrays(255) + "}]", false},
        {objects, false},
        {brackets_in_texts, true},         // brackets inside texts, after escaped quotes, do not count
        {nested_arrays(40000), false},     // as deep as a page can send: refused, not a crash
        {std::string(40000, '['), false},  // unbalanced too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        if (c.accepted) {
            EXPECT_NO_THROW(cf::parse_json(c.text));
            continue;
        }
        try {
            cf::parse_json(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("nested deeper than 256 levels"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(cf::parse_json(brackets_in_texts)[0], std::string(1000, '['));
}

TEST(JsonDepth, ValuesAreMeasuredWithoutRecursion) {
    // The default limit is 256; a scalar has no depth and an empty array has depth 1, so it is
    // deeper than 0 but not than 1.
    EXPECT_FALSE(cf::json_deeper_than(json(5)));
    EXPECT_FALSE(cf::json_deeper_than(json::array(), 1));
    EXPECT_TRUE(cf::json_deeper_than(json::array(), 0));
    EXPECT_FALSE(cf::json_deeper_than(deep_value(256)));
    EXPECT_TRUE(cf::json_deeper_than(deep_value(257)));
    // A deep branch after shallow ones, inside an object.
    json mixed = json{{"a", 1}, {"b", json::array({1, 2})}, {"c", deep_value(5)}};
    // The object is level 1 and deep_value(5) under "c" adds five more, for a depth of 6: deeper
    // than 5 but not than 6.
    EXPECT_FALSE(cf::json_deeper_than(mixed, 6));
    EXPECT_TRUE(cf::json_deeper_than(mixed, 5));
    // A value 100000 levels deep must be measured without running out of stack.
    EXPECT_TRUE(cf::json_deeper_than(deep_value(100000)));
}

TEST(JsonFile, WriteReplacesWholeAndBadTextThrows) {
    const testsupport::TempDir dir;
    const std::string path = dir.file("doc.json");
    cf::write_json_file(path, json{{"a", 1}});
    EXPECT_EQ(cf::read_json_file(path), (json{{"a", 1}}));
    // A document that cannot be written leaves the old file whole and no temporary file behind.
    EXPECT_THROW(cf::write_json_file(path, json{{"a", std::string("\xc3")}}), std::invalid_argument);
    EXPECT_EQ(cf::read_json_file(path), (json{{"a", 1}}));
    // Only doc.json may remain in the folder, with no temporary file left behind by the failed
    // write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    std::ofstream(path) << "{broken";
    EXPECT_THROW(cf::read_json_file(path), std::runtime_error);
    EXPECT_THROW(cf::read_json_file(dir.file("missing.json")), std::runtime_error);
}

// What is wrong with a document is said in our words, naming the file; none of the parser's
// own texts (which name its internals) gets through.
TEST(JsonFile, BadContentIsToldInPlainWordsNamingTheFile) {
    const testsupport::TempDir dir;
    struct Case {
        std::string bytes;
        std::string says;
    };
    const Case cases[] = {
        {cf::encode("{\"名称\": \"策略\"}", cf::Encoding::Gbk),
         "is not UTF-8 text (invalid UTF-8 byte 0xC3 at byte offset 2)"},
        {"[\"\xe4\xb8\"]", "is not UTF-8 text"},
        {"{\"a\": 1,\n \"b\": x}", "is not valid JSON at byte 15 (line 2), near 'x'"},
        {"{\"a\": [1, 2}", "is not valid JSON at byte 11 (line 1), near '}'"},
        {"{\"a\": \"\x01\"}", "is not valid JSON at byte 7 (line 1), near byte 0x01"},
        {"{\"a\": ", "ends before its value is complete"},
        {" \r\n", "is empty"},
        {"[1e400]", "holds a number too large for a double"},
        {"{} {}", "is not valid JSON at byte 3 (line 1), near '{'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const std::string path = dir.file("doc.json");
        std::ofstream(path, std::ios::binary) << c.bytes;
        try {
            cf::read_json_file(path);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string m = e.what();
            // The message must start with the file's path and must not carry the underlying
            // parser's own exception names.
            EXPECT_EQ(m.rfind(path + " ", 0), 0u) << m;
            EXPECT_NE(m.find(c.says), std::string::npos) << m;
            EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
        }
        try {
            cf::parse_json(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string m = e.what();
            // Parsing a text gives the same description, prefixed with "bad JSON: the text " in
            // place of a path.
            EXPECT_EQ(m.rfind("bad JSON: the text ", 0), 0u) << m;
            EXPECT_NE(m.find(c.says), std::string::npos) << m;
            EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
        }
    }
}

}  // namespace
