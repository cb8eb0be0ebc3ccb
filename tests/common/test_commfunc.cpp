/*
 * Exercises the cf helpers through GoogleTest, covering several areas: whole-file text reading and
 * writing with CR LF output, line-end normalisation, strict named encodings and all-or-nothing
 * saves; record-list and key=value file round trips; rounding of Values to two or four places; and
 * code padding, date stepping, folder helpers, command-line parsing and small numeric and sequence
 * helpers. File tests share the TextFiles fixture, whose TempDir member gives each test its own
 * folder. names_in lists a folder's entries, which proves no stray file is left behind. Rounding
 * tables go through expect_rounding, which checks each result's kind, exact value and text.
 */
#include "common/commfunc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.h"

using cf::Value;
using testsupport::TempDir;

namespace {

using Records = std::vector<std::vector<std::string>>;

// Returns bare entry names, not paths, in directory_iterator order, which is unspecified; callers
// only compare it with an empty or one-name list, so order never matters.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// ---- Whole text files ----------------------------------------------------------------------

class TextFiles : public ::testing::Test {
protected:
    // GoogleTest builds a fresh fixture object for every TEST_F, so each test starts with its own
    // empty TempDir.
    TempDir tmp;
};

// Writing turns each LF into CR LF, as the raw bytes show, and reading turns it back; with
// as_lines each line keeps a single LF and the last line stays bare when the text has no final
// line end.
TEST_F(TextFiles, PutWritesCrLfAndGetNormalizes) {
    const std::string f = tmp.file("t.txt");
    EXPECT_TRUE(cf::file_put_contents(f, "a\nb"));
    EXPECT_EQ(tmp.read_bytes("t.txt"), "a\r\nb");
    EXPECT_EQ(cf::file_get_contents(f), "a\nb");
    EXPECT_EQ(cf::file_get_contents(f, cf::as_lines), (std::vector<std::string>{"a\n", "b"}));
}

TEST_F(TextFiles, LineModeAcceptsEveryLineEnd) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    };
    // Every case overwrites the same file. A lone CR ends a line like LF or CR LF does, so
    // "a\r\r\n" gives "a\n" then an empty "\n": the first CR ends "a" and the following CR LF ends
    // an empty line.
    const Case cases[] = {
        {"empty", "", {}},
        {"CR LF", "a\r\nb\r\n", {"a\n", "b\n"}},
        {"LF", "a\nb\n", {"a\n", "b\n"}},
        {"lone CR", "a\rb\r", {"a\n", "b\n"}},
        {"mixed", "a\r\nb\nc\rd", {"a\n", "b\n", "c\n", "d"}},
        {"no final line end", "only", {"only"}},
        {"blank lines", "\r\n\n\r", {"\n", "\n", "\n"}},
        {"CR CR LF", "a\r\r\n", {"a\n", "\n"}},
    };
    for (const auto& c : cases) {
        const std::string f = tmp.write_bytes("lines.txt", c.bytes);
        EXPECT_EQ(cf::file_get_contents(f, cf::as_lines), c.lines) << c.name;
    }
}

// With no encoding named, one default is used both ways, so text written by default fails a strict
// utf-8 read; encoding names match regardless of case, as "utf-8" and "UTF-8" both work.
TEST_F(TextFiles, EncodingsAreStrictAndNamed) {
    const std::string f = tmp.file("name.txt");
    cf::file_put_contents(f, "600000,浦发银行\n");
    EXPECT_EQ(tmp.read_bytes("name.txt"), "600000,\xc6\xd6\xb7\xa2\xd2\xf8\xd0\xd0\r\n");
    EXPECT_EQ(cf::file_get_contents(f), "600000,浦发银行\n");
    EXPECT_THROW(cf::file_get_contents(f, "utf-8"), cf::CodecError);

    cf::file_put_contents(f, "浦发\n", "utf-8");
    EXPECT_EQ(tmp.read_bytes("name.txt"), "\xe6\xb5\xa6\xe5\x8f\x91\r\n");
    EXPECT_EQ(cf::file_get_contents(f, "UTF-8"), "浦发\n");

    // Reading as utf-8 keeps a leading byte-order mark in the text instead of dropping it.
    tmp.write_bytes("bom.txt", "\xef\xbb\xbfx\n");
    EXPECT_EQ(cf::file_get_contents(tmp.file("bom.txt"), "utf-8"), "\ufeffx\n");  // the mark is kept

    // "ok\n" takes three bytes, so the 0x80 byte after it is reported at byte offset 3 counting
    // from zero, and the message also names the file.
    tmp.write_bytes("bad.txt", "ok\n\x80\n");
    try {
        cf::file_get_contents(tmp.file("bad.txt"));
        FAIL() << "no error";
    } catch (const cf::CodecError& e) {
        EXPECT_NE(std::string(e.what()).find("bad.txt"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("byte offset 3"), std::string::npos) << e.what();
    }
    // An unknown encoding name is an invalid_argument, while a missing file or a folder path is a
    // runtime_error.
    EXPECT_THROW(cf::file_get_contents(f, "latin-9"), std::invalid_argument);
    EXPECT_THROW(cf::file_get_contents(tmp.file("missing.txt")), std::runtime_error);
    EXPECT_THROW(cf::file_get_contents(tmp.path()), std::runtime_error);
}

// Each of the three saves below meets a character the default encoding cannot hold; the byte and
// listing checks show the failure happens before keep.txt is replaced and leaves no extra file.
TEST_F(TextFiles, FailedSaveLeavesTheOldFileWhole) {
    const std::string f = tmp.file("keep.txt");
    cf::file_put_contents(f, "old line\n");
    const std::string before = tmp.read_bytes("keep.txt");

    EXPECT_THROW(cf::file_put_contents(f, "new line with \u20ac\n"), cf::CodecError);
    EXPECT_THROW(cf::save_list({{Value("x"), Value("\U000E0041")}}, "", f), cf::CodecError);
    EXPECT_THROW(cf::save_dict(f, {{"k", Value("\U0001F600")}}), cf::CodecError);

    EXPECT_EQ(tmp.read_bytes("keep.txt"), before);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"keep.txt"});  // no temporary left
    // A missing parent folder is not created, so the save fails.
    EXPECT_THROW(cf::file_put_contents(tmp.file("no/such/folder.txt"), "x"), std::runtime_error);
}

// ---- Record lists ----------------------------------------------------------------------------

TEST_F(TextFiles, SaveListAndLoadListRoundTrip) {
    const std::string f = tmp.file("assets.txt");
    // Fields are comma-joined and records end in CR LF; the double prints in shortest form and the
    // integer prints bare.
    cf::save_list({{Value("2022-01-04"), Value(1000.5)}, {Value("2022-01-05"), Value(1001)}}, "", f);
    EXPECT_EQ(tmp.read_bytes("assets.txt"), "2022-01-04,1000.5\r\n2022-01-05,1001\r\n");
    EXPECT_EQ(cf::load_list(f, 0), (Records{{"2022-01-04", "1000.5"}, {"2022-01-05", "1001"}}));
    // The second argument counts leading lines to skip and defaults to one, the title line;
    // skipping past the end gives no records and a negative count acts as zero.
    EXPECT_EQ(cf::load_list(f), (Records{{"2022-01-05", "1001"}}));
    EXPECT_EQ(cf::load_list(f, 5), Records{});
    EXPECT_EQ(cf::load_list(f, -3), cf::load_list(f, 0));
}

TEST_F(TextFiles, SaveListValueFormsAndTitles) {
    const std::string f = tmp.file("l.txt");
    // Doubles keep ".0" when whole, 0.0001 stays plain while 1e-05 switches to exponent form, true
    // prints as True, and an empty record writes an empty line; float_2 of text yields the integer
    // 0.
    cf::save_list({{Value(0), Value(0.0), Value(-3), Value(0.0001), Value(1e-05), Value(true), Value("浦发")},
                   {},
                   {cf::float_2(Value(-0.001)), cf::float_2(Value("12.5"))}},
                  "   ", f);
    EXPECT_EQ(tmp.read_bytes("l.txt"),
              "0,0.0,-3,0.0001,1e-05,True,\xc6\xd6\xb7\xa2\r\n"
              "\r\n"
              "0.0,0\r\n");

    cf::save_list({{Value(1)}}, " date , money ", f);
    EXPECT_EQ(tmp.read_bytes("l.txt"), " date , money \r\n1\r\n");
    // An empty record list with an empty title leaves a zero-byte file.
    cf::save_list({}, "", f);
    EXPECT_EQ(tmp.read_bytes("l.txt"), "");
}

TEST_F(TextFiles, LoadListStripsLinesOnlyAndSkipsBlankOnes) {
    const std::string f = tmp.write_bytes("in.txt",
                                          "title\r\n"
                                          "\r\n"
                                          " \t \r\n"
                                          "  a , b  \r\n"
                                          ",,,0,0,0,0\n"
                                          "\xa1\xa1x\xa1\xa1\r"  // ideographic spaces in GBK
                                          "last");
    // Whole lines are stripped at both ends, ideographic spaces included, but fields are not, so "
    // a , b  " yields "a " and " b"; lines blank after stripping are dropped.
    EXPECT_EQ(cf::load_list(f), (Records{{"a ", " b"}, {"", "", "", "0", "0", "0", "0"}, {"x"}, {"last"}}));
    EXPECT_EQ(cf::load_list(f, 0).front(), std::vector<std::string>{"title"});
    // A missing file gives an empty list rather than an error, unlike a folder path.
    EXPECT_EQ(cf::load_list(tmp.file("missing.txt")), Records{});
    EXPECT_THROW(cf::load_list(tmp.path()), std::runtime_error);  // a folder exists but cannot be read
}

// ---- Rounding ----------------------------------------------------------------------------------

struct RoundCase {
    Value in;
    std::optional<double> out;  // nullopt: the integer 0
    // Expected to_text of the result, checked in both the double and the integer-zero case.
    const char* text;
};

// Applies fn to each case and labels failures with the input's text. A set out demands a double
// exactly equal to it and, for zero, a positive sign bit; an unset out demands the integer 0, the
// result these tests expect for text, none, non-finite and list inputs.
void expect_rounding(Value (*fn)(const Value&) noexcept, const std::vector<RoundCase>& cases) {
    for (const auto& c : cases) {
        const Value r = fn(c.in);
        const std::string label = cf::to_text(c.in);
        if (c.out) {
            ASSERT_TRUE(r.is_double()) << label;
            EXPECT_EQ(r.raw_double(), *c.out) << label;
            if (*c.out == 0.0) {
                EXPECT_FALSE(std::signbit(r.raw_double())) << label;  // never -0.0
            }
        } else {
            ASSERT_TRUE(r.is_int()) << label;
            EXPECT_EQ(r.raw_int(), 0) << label;
        }
        EXPECT_EQ(cf::to_text(r), c.text) << label;
    }
}

TEST(Rounding, Float2) {
    const double inf = std::numeric_limits<double>::infinity();
    // 0.125, exact in binary, comes out as 0.12 while 2.675 and -2.675 go to 2.68 and -2.68; bools
    // count as numbers, and 9007199254740993 passes through a double, landing on 9007199254740992.
    // A small negative rounds to positive 0.0.
    expect_rounding(cf::float_2, {
                                     {Value(2.675), 2.68, "2.68"},
                                     {Value(0.125), 0.12, "0.12"},
                                     {Value(0.005), 0.0, "0.0"},
                                     {Value(1.005), 1.0, "1.0"},
                                     {Value(-0.001), 0.0, "0.0"},
                                     {Value(-0.0), 0.0, "0.0"},
                                     {Value(12.345), 12.34, "12.34"},
                                     {Value(-2.675), -2.68, "-2.68"},
                                     {Value(5), 5.0, "5.0"},
                                     {Value(true), 1.0, "1.0"},
                                     {Value(false), 0.0, "0.0"},
                                     {Value(9007199254740993LL), 9007199254740992.0, "9007199254740992.0"},
                                     {Value("12.5"), std::nullopt, "0"},
                                     {Value(), std::nullopt, "0"},
                                     {Value(std::nan("")), std::nullopt, "0"},
                                     {Value(inf), std::nullopt, "0"},
                                     {Value(-inf), std::nullopt, "0"},
                                     {Value(cf::List{Value(1)}), std::nullopt, "0"},
                                 });
}

TEST(Rounding, Float4) {
    // Beyond four places 0.00005 drops to 0.0 and 0.00015 becomes 0.0001. 1e305 gives the integer
    // 0, which fits with scaling by 10000 passing the largest double, just as round_to of the
    // largest double by 100 returns nullopt; 1e300 still fits.
    expect_rounding(cf::float_4, {
                                     {Value(1234.5678), 1234.5678, "1234.5678"},
                                     {Value(0.125), 0.125, "0.125"},
                                     {Value(0.00005), 0.0, "0.0"},
                                     {Value(0.00015), 0.0001, "0.0001"},
                                     {Value(1e305), std::nullopt, "0"},
                                     {Value(1e300), 1e300, "1e+300"},
                                 });
    EXPECT_EQ(cf::round_to(2.675, 100.0), 2.68);
    EXPECT_EQ(cf::round_to(std::numeric_limits<double>::max(), 100.0), std::nullopt);
}

// ---- Codes, dates, folders, command line ---------------------------------------------------------

TEST(Codes, Code6) {
    const std::pair<const char*, const char*> cases[] = {
        {"1", "000001"},        {"", "000000"},           {"600000", "600000"},
        {"6000001", "6000001"}, {"600000.0", "600000.0"}, {"平安", "0000平安"},
    };
    // code_6 left-pads text with '0' up to six characters, counting characters rather than bytes
    // ("平安" gets four zeros), and leaves longer text unchanged; non-text Values are rejected.
    for (const auto& [in, out] : cases) EXPECT_EQ(cf::code_6(in), out) << in;
    EXPECT_THROW(cf::code_6(Value(1)), std::invalid_argument);
    EXPECT_THROW(cf::code_6(Value()), std::invalid_argument);
}

TEST(Dates, DateAddAndFindPreDate) {
    // Unpadded month and day are accepted and the result is zero-padded; the step defaults to one
    // day, a slash separator is invalid_argument, and stepping past year 9999 is out_of_range.
    EXPECT_EQ(cf::_date_add("2022-03-01", -1), "2022-02-28");
    EXPECT_EQ(cf::_date_add("2022-1-4", 0), "2022-01-04");
    EXPECT_EQ(cf::_date_add("2021-12-31"), "2022-01-01");
    EXPECT_THROW(cf::_date_add("2022/01/04"), std::invalid_argument);
    EXPECT_THROW(cf::_date_add("9999-12-31", 1), std::out_of_range);

    const std::vector<std::string> cal = {"2022-01-04", "2022-01-05", "2022-01-06"};
    const std::pair<const char*, const char*> cases[] = {
        {"2022-01-05", "2022-01-04"}, {"2022-01-01", "2022-01-04"}, {"2022-01-04", "2022-01-04"},
        {"2022-01-08", "2022-01-06"}, {"2023-01-01", "2022-01-06"}, {"2022-01-06", "2022-01-05"},
    };
    // The cases show the element just before the first one not earlier than the date: the first
    // element itself when it already qualifies, and the last when none does; for 2022-01-06 that
    // is 2022-01-05.
    for (const auto& [date, pre] : cases) EXPECT_EQ(cf::find_pre_date(cal, date), pre) << date;
    // Only the walk decides: in an unordered sequence it stops at the first element >= date.
    EXPECT_EQ(cf::find_pre_date({"2022-01-02", "2022-01-09", "2022-01-03"}, "2022-01-05"), "2022-01-02");
    // An empty calendar has no element to return and throws.
    EXPECT_THROW(cf::find_pre_date({}, "2022-01-05"), std::invalid_argument);
}

TEST(Folders, Mksubdir) {
    TempDir tmp;
    const std::string base = tmp.make_dir("celue");
    // The sub Value's text is joined to base with '/', so the integer 17 becomes "17"; the path is
    // returned whether or not anything was created.
    const std::string dir = cf::mksubdir(Value(base), Value(17));
    EXPECT_EQ(dir, base + "/17");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(cf::mksubdir(Value(base), Value(17)), dir);  // exists already: nothing done
    // With the third argument false the path is only built, not created.
    EXPECT_EQ(cf::mksubdir(Value(base), Value("x"), false), base + "/x");
    EXPECT_FALSE(tmp.exists("celue/x"));
    // The base folder must exist; only the last level is ever made.
    EXPECT_THROW(cf::mksubdir(Value(base + "/missing"), Value("y")), std::runtime_error);
    tmp.write_bytes("celue/file", "");
    EXPECT_EQ(cf::mksubdir(Value(base), Value("file")), base + "/file");  // a file there: nothing done
}

TEST(Folders, ClearDir) {
    TempDir tmp;
    const std::string dir = tmp.file("work");
    // A missing folder is created, and a second call empties it, subfolders included.
    cf::clear_dir(dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    tmp.write_bytes("work/a.txt", "x");
    tmp.write_bytes("work/sub/b.txt", "y");
    cf::clear_dir(dir);
    EXPECT_TRUE(names_in(dir).empty());

    tmp.write_bytes("plain", "data");
    // A plain file is refused without touching its content, and a path whose parent is missing
    // fails too.
    EXPECT_THROW(cf::clear_dir(tmp.file("plain")), std::runtime_error);
    EXPECT_EQ(tmp.read_bytes("plain"), "data");
    EXPECT_THROW(cf::clear_dir(tmp.file("none/sub")), std::runtime_error);

    // A link to a folder is not followed into: the target keeps its files.
    tmp.write_bytes("target/keep.txt", "k");
    std::filesystem::create_directory_symlink(tmp.file("target"), tmp.file("link"));
    // A symlink to a folder is refused rather than followed, so the target's files survive.
    EXPECT_THROW(cf::clear_dir(tmp.file("link")), std::runtime_error);
    EXPECT_EQ(tmp.read_bytes("target/keep.txt"), "k");
}

TEST(CommandLine, GetParams) {
    // Words with '=' split at the first '=' and both sides are trimmed; other words are kept under
    // their 1-based position as an integer key, "foo" under 3 and "3" under 6. A repeated key
    // takes the later value but keeps its first place, giving six items.
    const cf::Params p = cf::_get_params({"act=test", " x = 1 ", "foo", "a=b=c", "=x", "3", "act=again"});
    ASSERT_NE(p.get("act"), nullptr);
    EXPECT_EQ(*p.get("act"), "again");
    EXPECT_EQ(*p.get("x"), "1");
    EXPECT_EQ(*p.get(3), "foo");
    EXPECT_EQ(*p.get("a"), "b=c");
    EXPECT_EQ(*p.get(""), "x");
    EXPECT_EQ(*p.get(6), "3");
    EXPECT_EQ(p.get("3"), nullptr);  // position keys are not text keys
    EXPECT_EQ(p.get("foo"), nullptr);
    EXPECT_EQ(p.size(), 6u);
    EXPECT_EQ(std::get<std::string>(p.items().front().first), "act");  // replaced in place
    EXPECT_TRUE(cf::_get_params({}).empty());
}

TEST(CommandLine, GetParamsReadsThisProcess) {
    // The words of this test program's own command line, read independently.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> words;
    for (std::string w; std::getline(in, w, '\0');) words.push_back(w);
    ASSERT_FALSE(words.empty());
    words.erase(words.begin());
    const cf::Params real = cf::_get_params();
    const cf::Params expected = cf::_get_params(words);
    EXPECT_EQ(real.items(), expected.items());
}

// ---- Further helpers ---------------------------------------------------------------------------

TEST(Helpers, StockDir) {
    // The folder is chosen from the code prefix: "60" and "68" map to shday, "00", "30" and "83"
    // to szday, and "sh" to zhishu.
    EXPECT_EQ(cf::stock_dir("60"), "./stockhis/shday");
    EXPECT_EQ(cf::stock_dir("68"), "./stockhis/shday");
    EXPECT_EQ(cf::stock_dir("00"), "./stockhis/szday");
    EXPECT_EQ(cf::stock_dir("30"), "./stockhis/szday");
    EXPECT_EQ(cf::stock_dir("sh"), "./stockhis/zhishu");
    EXPECT_EQ(cf::stock_dir("83"), "./stockhis/szday");
}

TEST(Helpers, ParseParamAndKeyValue) {
    // After skipping the given number of leading words, each word keeps only the piece between its
    // first and second '=', so "b=2=3" gives "2", with no trimming; a word without '=' throws.
    const cf::TextMap p = cf::parse_param({"skip", "a=1", "b=2=3", " c = d "}, 1);
    EXPECT_EQ(p.items(), (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}, {" c ", " d "}}));
    EXPECT_THROW(cf::parse_param({"a=1", "plain"}), std::invalid_argument);

    // _get_key_value trims key and value, ideographic space included, silently drops words without
    // '=', and lets a later duplicate replace the value in the key's original place.
    const cf::TextMap kv = cf::_get_key_value({" a = 1 ", "b", "a=2", "\u3000c=\u3000"});
    EXPECT_EQ(kv.items(), (std::vector<std::pair<std::string, std::string>>{{"a", "2"}, {"c", ""}}));
}

TEST(Helpers, CalPD) {
    // The cases fit the largest fall from an earlier peak divided by that peak. For {10, 5, 100,
    // 60} the fall of 40 from 100 beats the fall of 5 from 10, so 40/100 = 0.4 wins over 0.5.
    // Rising or single-value input gives 0 and empty input throws.
    EXPECT_DOUBLE_EQ(cf::cal_p_d({1, 2, 1, 3}), 0.5);
    EXPECT_EQ(cf::cal_p_d({1, 2, 3}), 0.0);
    EXPECT_DOUBLE_EQ(cf::cal_p_d({10, 5, 100, 60}), 0.4);  // the largest fall, not the largest fraction
    EXPECT_EQ(cf::cal_p_d({7}), 0.0);
    EXPECT_DOUBLE_EQ(cf::cal_p_d({4, 2, 4, 2}), 0.5);  // first of two equal falls
    EXPECT_THROW(cf::cal_p_d({}), std::invalid_argument);
}

TEST_F(TextFiles, LoadListToDict) {
    const std::string f = tmp.write_bytes("names.csv",
                                          " code,name \r\n"
                                          "000001,\xc6\xbd\xb0\xb2\r\n"
                                          "\r\n"
                                          "600000,\xc6\xd6\xb7\xa2\r\n"
                                          "000001, again \r\n");
    // The first line, once stripped, names the columns and must match the key exactly. Rows are
    // keyed by that column's field, blank lines are skipped, and a later row with the same key
    // replaces the earlier one in its first position.
    const auto m = cf::load_list_to_dict(f, "code");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.items()[0].first, "000001");
    EXPECT_EQ(m.items()[0].second, (std::vector<std::string>{"000001", " again"}));
    EXPECT_EQ(m.at("600000"), (std::vector<std::string>{"600000", "浦发"}));
    EXPECT_EQ(cf::load_list_to_dict(f, "name").at(" again"), (std::vector<std::string>{"000001", " again"}));
    EXPECT_THROW(cf::load_list_to_dict(f, "name "), std::invalid_argument);  // titles are compared whole
    EXPECT_THROW(cf::load_list_to_dict(f, "price"), std::invalid_argument);
    // Unlike load_list, a missing file is an error here, and a row too short to hold the key
    // column is out_of_range.
    EXPECT_THROW(cf::load_list_to_dict(tmp.file("none.csv"), "code"), std::runtime_error);
    const std::string shorter = tmp.write_bytes("short.csv", "a,b\n1,2\n3\n");
    EXPECT_THROW(cf::load_list_to_dict(shorter, "b"), std::out_of_range);
}

TEST(Helpers, ListToStr) {
    // A leading empty element vanishes, while an inner one leaves an empty field; List values
    // print as in save_list.
    EXPECT_EQ(cf::list_to_str(std::vector<std::string>{"", "a", "", "b"}), "a,,b");
    EXPECT_EQ(cf::list_to_str(std::vector<std::string>{"a", "b"}), "a,b");
    EXPECT_EQ(cf::list_to_str(std::vector<std::string>{}), "");
    EXPECT_EQ(cf::list_to_str(cf::List{Value(1), Value(2.5), Value(true), Value(""), Value("x")}), "1,2.5,True,,x");
}

TEST(Helpers, ToFloatAndToInt) {
    const cf::Map d = {{"zero_text", Value("0")}, {"zero", Value(0)},        {"empty", Value("")},
                       {"false", Value(false)},   {"text", Value(" 12.5 ")}, {"int", Value(7)},
                       {"double", Value(-2.75)},  {"bad", Value("abc")},     {"whole", Value("\u3000-42 ")},
                       {"true", Value(true)},     {"under", Value("1_000")}, {"big", Value(1e300)}};
    const Value dflt("default");
    struct Case {
        const char* key;
        // An empty Value in either column means that conversion must throw invalid_argument.
        Value as_float;  // none: throws
        Value as_int;
    };
    const Case cases[] = {
        {"zero_text", Value(0.0), Value(0)},
        {"zero", dflt, dflt},
        {"empty", dflt, dflt},
        {"false", dflt, dflt},
        {"missing", dflt, dflt},
        {"text", Value(12.5), Value()},
        {"int", Value(7.0), Value(7)},
        {"double", Value(-2.75), Value(-2)},
        {"bad", Value(), Value()},
        {"whole", Value(-42.0), Value(-42)},
        {"true", Value(1.0), Value(1)},
        {"under", Value(1000.0), Value(1000)},
        {"big", Value(1e300), Value()},
    };
    for (const auto& c : cases) {
        if (c.as_float.is_none()) {
            EXPECT_THROW(cf::to_float(d, c.key, dflt), std::invalid_argument) << c.key;
        } else {
            const Value got = cf::to_float(d, c.key, dflt);
            // The kind is checked separately because Value equality treats integer 2 and double
            // 2.0 as equal, as find_el_in_list below shows.
            EXPECT_EQ(got.kind(), c.as_float.kind()) << c.key;
            EXPECT_EQ(got, c.as_float) << c.key;
        }
        if (c.as_int.is_none()) {
            EXPECT_THROW(cf::to_int(d, c.key, dflt), std::invalid_argument) << c.key;
        } else {
            const Value got = cf::to_int(d, c.key, dflt);
            EXPECT_EQ(got.kind(), c.as_int.kind()) << c.key;
            EXPECT_EQ(got, c.as_int) << c.key;
        }
    }
}

TEST(Helpers, StrCrc) {
    const char* old = std::getenv("TAVREL_CRC_SECRET");
    // The variable's prior state is saved and restored around the test; a fixed value must give a
    // fixed digest, and without the variable the error must name it.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TAVREL_CRC_SECRET", "k3y", 1);
    EXPECT_EQ(cf::strCrc("600000,浦发银行"), "3b6a18af649b66552697f7fb570daf4f");
    ::unsetenv("TAVREL_CRC_SECRET");
    try {
        cf::strCrc("x");
        ADD_FAILURE() << "no error without the secret";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("TAVREL_CRC_SECRET"), std::string::npos);
    }
    if (saved) ::setenv("TAVREL_CRC_SECRET", saved->c_str(), 1);
}

TEST(Helpers, EqualDivision) {
    using V = std::vector<std::int64_t>;
    // Every case matches ceil(n·(i+1)/k) − 1 for i from 0 to k−1: for 10 and 3 that is
    // ceil(10/3)−1 = 3, then 6 and 9. For −7 it gives −3, −5 and −8; a negative count gives an
    // empty list and a zero count throws.
    EXPECT_EQ(cf::_get_equal_division(10, 3), (V{3, 6, 9}));
    EXPECT_EQ(cf::_get_equal_division(2, 3), (V{0, 1, 1}));
    EXPECT_EQ(cf::_get_equal_division(7, 7), (V{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(cf::_get_equal_division(0, 2), (V{-1, -1}));
    EXPECT_EQ(cf::_get_equal_division(-7, 3), (V{-3, -5, -8}));
    EXPECT_EQ(cf::_get_equal_division(7, -2), V{});
    EXPECT_THROW(cf::_get_equal_division(5, 0), std::invalid_argument);
}

TEST(Helpers, DateDict) {
    const cf::Map idx = {{"2022-01-04", Value(0)}, {"2022-01-05", Value(1)}, {"2022-01-06", Value(2)}};
    // Of three indexed dates only 2022-01-05 survives this range and is renumbered 0, and an equal
    // start and end give nothing.
    const cf::DateDicts d = cf::_get_date_dict("2022-01-01", "2022-01-06", idx);
    ASSERT_EQ(d.date_to_idx.size(), 1u);
    EXPECT_EQ(d.date_to_idx.at("2022-01-05"), 0);
    EXPECT_EQ(d.idx_to_date.at(0), "2022-01-05");
    EXPECT_TRUE(cf::_get_date_dict("2022-01-06", "2022-01-06", idx).date_to_idx.empty());

    const std::map<std::string, int> rows = {{"2021-12-31", 5}, {"2022-01-04", 6}, {"2022-01-05", 7}};
    // With this range all three row dates survive, numbered 0 to 2 in key order.
    const cf::DateDicts e = cf::_get_date_dict("2021-12-30", "2022-01-09", rows);
    EXPECT_EQ(e.idx_to_date.items(), (std::vector<std::pair<std::int64_t, std::string>>{
                                         {0, "2021-12-31"}, {1, "2022-01-04"}, {2, "2022-01-05"}}));
    EXPECT_THROW(cf::_get_date_dict("2022/01/01", "2022-01-06", idx), std::invalid_argument);
    // The out-of-range start surfaces before the malformed end "a" is ever reported.
    EXPECT_THROW(cf::_get_date_dict("9999-12-30", "a", idx), std::out_of_range);
}

TEST(Helpers, SequenceHelpers) {
    const std::vector<int> arr = {1, 3, 5};
    // The result is the index of the first element not less than the value, capped at the last
    // index, so 9 gives 2 and 0 gives 0; an empty sequence throws.
    EXPECT_EQ(cf::_array_pos(arr, 3), 1);
    EXPECT_EQ(cf::_array_pos(arr, 4), 2);
    EXPECT_EQ(cf::_array_pos(arr, 9), 2);
    EXPECT_EQ(cf::_array_pos(arr, 0), 0);
    EXPECT_EQ(cf::_array_pos(std::vector<std::string>{"2022-01-04", "2022-01-06"}, std::string("2022-01-05")), 1);
    EXPECT_THROW(cf::_array_pos(std::vector<int>{}, 1), std::invalid_argument);

    const std::vector<std::string> lst = {"a", "b", "a"};
    // The first match's index is returned, or −1 when the value is absent.
    EXPECT_EQ(cf::find_el_in_list(lst, "a"), 0);
    EXPECT_EQ(cf::find_el_in_list(lst, "c"), -1);
    EXPECT_EQ(cf::find_el_in_list(cf::List{Value(1), Value(2.0)}, Value(2)), 1);

    // A zero or negative count gives an empty list.
    EXPECT_EQ(cf::null_list(3, Value(0.0)), (cf::List{Value(0.0), Value(0.0), Value(0.0)}));
    EXPECT_TRUE(cf::null_list(0, Value(1)).empty());
    EXPECT_TRUE(cf::null_list(-2, Value(1)).empty());
}

TEST_F(TextFiles, SaveDictAndLoadDict) {
    const std::string f = tmp.file("d.txt");
    // Values use the same text forms as save_list, one key=value per CR LF line.
    cf::save_dict(f, {{"x", Value(1)}, {"name", Value("浦发")}, {"r", Value(2.5)}, {"ok", Value(true)}});
    EXPECT_EQ(tmp.read_bytes("d.txt"), "x=1\r\nname=\xc6\xd6\xb7\xa2\r\nr=2.5\r\nok=True\r\n");
    // load_dict does not restore types; every value comes back as text.
    const cf::Map back = cf::load_dict(f);
    EXPECT_EQ(back, (cf::Map{{"x", Value("1")}, {"name", Value("浦发")}, {"r", Value("2.5")}, {"ok", Value("True")}}));

    // Lines split at the first '=' with no trimming of the parts, so "  w = v  " gives "w " and "
    // v". A line without '=' becomes a key set to true; the blank line becomes the key "". A later
    // x replaces the earlier one.
    tmp.write_bytes("e.txt", "x=1\ny\n\nz=a=b\n  w = v  \r\nx=2\n");
    EXPECT_EQ(
        cf::load_dict(tmp.file("e.txt")),
        (cf::Map{{"x", Value("2")}, {"y", Value(true)}, {"", Value(true)}, {"z", Value("a=b")}, {"w ", Value(" v")}}));
    EXPECT_TRUE(cf::load_dict(tmp.file("none.txt")).empty());
    tmp.write_bytes("bad.txt", "k=\x80\n");
    EXPECT_THROW(cf::load_dict(tmp.file("bad.txt")), cf::CodecError);
}

TEST_F(TextFiles, IsEmptyFile) {
    // The cases treat files shorter than eight bytes as empty: seven bytes count as empty, eight
    // do not. A missing file throws.
    EXPECT_TRUE(cf::is_empty_file(tmp.write_bytes("seven", "1234567")));
    EXPECT_FALSE(cf::is_empty_file(tmp.write_bytes("eight", "12345678")));
    EXPECT_TRUE(cf::is_empty_file(tmp.write_bytes("zero", "")));
    EXPECT_THROW(cf::is_empty_file(tmp.file("none")), std::runtime_error);
}

TEST(Helpers, AddADay) {
    const std::pair<const char*, const char*> cases[] = {
        {"2022-01-04", "2022-01-05"}, {"2024-02-28", "2024-02-29"}, {"2021-12-31", "2022-01-01"},
        {"2022-1-4", "2022-01-05"},   {"0001-01-01", "0001-01-02"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cf::add_a_day(in), out) << in;
    // The format parses the input and formats the result; time fields are carried over unchanged.
    EXPECT_EQ(cf::add_a_day("20221231", "%Y%m%d"), "20230101");
    // A format with no date part returns the text unchanged.
    EXPECT_EQ(cf::add_a_day("10:30", "%H:%M"), "10:30");
    EXPECT_EQ(cf::add_a_day("2022-01-04 23:59:59", "%Y-%m-%d %H:%M:%S"), "2022-01-05 23:59:59");
    EXPECT_THROW(cf::add_a_day("9999-12-31"), std::out_of_range);
    EXPECT_THROW(cf::add_a_day("2022/01/04"), std::invalid_argument);
    // Text that does not fully match the format is invalid_argument, including input shorter than
    // the format.
    EXPECT_THROW(cf::add_a_day("2022-01-04", "%Y-%m-%d %H"), std::invalid_argument);
}

TEST(Helpers, Costtime) {
    // Epoch seconds are taken before construction so the constructor's timestamp can be bounded;
    // the 60-second limit leaves room for slow runs.
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    cf::Costtime t;
    EXPECT_GE(t.ot, before);
    EXPECT_LT(t.ot - before, 60.0);
    t.ot = 0;
    // start() resets ot to the current time, and cost() leaves it unchanged whether or not a
    // message is given.
    t.start();
    EXPECT_GE(t.ot, before);
    const double ot = t.ot;
    t.cost("msg");
    t.cost();
    EXPECT_EQ(t.ot, ot);
}

TEST(HelpersDeathTest, ExEndsWithStatusZero) {
    // The threadsafe style runs the death test in a freshly started copy of the test program; _ex
    // must exit with status 0 regardless of its message.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(cf::_ex(Value("bye")), ::testing::ExitedWithCode(0), "");
}

}  // namespace
