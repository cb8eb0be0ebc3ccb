// The CSV table: loading rules, failure handling, positions of the read operations, compare
// and the filters.
#include "common/tinypd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace {

using cf::tinypd;
using cf::Value;
using Names = std::vector<std::string>;

// A cell as the tests spell it: texts quoted, numbers in their text form ("10.5", "inf", "nan").
std::string show(const Value& v) {
    if (v.is_text()) return "'" + v.str() + "'";
    if (v.is_none()) return "none";
    return cf::to_text(v);
}
// Applies the single-cell form to each cell in order, so whole rows and columns compare as lists
// of strings.
std::vector<std::string> show(const std::vector<Value>& cells) {
    std::vector<std::string> out;
    for (const Value& v : cells) out.push_back(show(v));
    return out;
}

// A loaded table together with everything printed while it was built.
struct Loaded {
    tinypd table;
    std::string printed;
};

// The tests expect construction never to throw on a bad file but to print one failure line. So
// stdout is captured around the constructor and returned beside the table. By default the file is
// read as GBK with the built-in converters.
Loaded load(const std::string& path, std::string_view enc = "gbk", std::optional<tinypd::Dtype> dtype = std::nullopt) {
    testing::internal::CaptureStdout();
    tinypd t(path, enc, std::move(dtype));
    std::string out = testing::internal::GetCapturedStdout();
    return Loaded{std::move(t), std::move(out)};
}

// A failure is exactly one line: the fixed prefix, at least one character of message, and a single
// newline at the very end.
void expect_failure_line(const std::string& printed) {
    const std::string prefix = "Exception create tinypd ";
    ASSERT_GE(printed.size(), prefix.size() + 2) << printed;
    EXPECT_EQ(printed.substr(0, prefix.size()), prefix);
    EXPECT_EQ(printed.back(), '\n');
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line only: " << printed;
}

// ---------------------------------------------------------------------------------------------
// Loading

struct LoadCase {
    const char* name;
    std::string bytes;
    const char* encoding;
    std::optional<Names> columns;                                         // expected `columns`
    std::vector<std::pair<std::string, std::vector<std::string>>> cells;  // expected `data`
    // Expected len, which is 0 after a failed load even when cells were stored.
    std::int64_t len;
    // True when the load must print its failure line.
    bool fails;
};

// Lets gtest print a case by its name instead of its fields.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// The expectations pin down these rules. len follows the cell count of the first data column, so
// header a,b,a over two rows gives 4. On failure, columns is the raw split header with blanks
// included, while the cells already read stay and len is 0. On success, columns lists only names
// that got a column, in first-seen order. An empty file prints nothing and leaves columns unset.
std::vector<LoadCase> load_cases() {
    // Byte sequences used by the UTF-8 cases. The cases named after them check whether each one is
    // stripped as white space or kept.
    const std::string u3000 = "\xe3\x80\x80", nbsp = "\xc2\xa0", bom = "\xef\xbb\xbf";
    return {
        {"blank_header_name_skips_its_cells",
         "date,open,,close\n2022-01-04, 10.5 ,x,11\n",
         "gbk",
         Names{"date", "open", "close"},
         {{"date", {"'2022-01-04'"}}, {"open", {"10.5"}}, {"close", {"11.0"}}},
         1,
         false},
        {"code_stays_text_elsewhere_a_number",
         "code,other\n000001,000001\n",
         "gbk",
         Names{"code", "other"},
         {{"code", {"'000001'"}}, {"other", {"1.0"}}},
         1,
         false},
        {"number_forms",
         "a,b\n1_000,\n1e500,12%\n-inf, +.5\nNaN,0x10\n1 000,1e\n-1E-400,e5\n",
         "gbk",
         Names{"a", "b"},
         {{"a", {"1000.0", "inf", "-inf", "nan", "'1 000'", "-0.0"}},
          {"b", {"''", "'12%'", "0.5", "'0x10'", "'1e'", "'e5'"}}},
         6,
         false},
        {"full_width_digits_in_gbk", "a\n\xa3\xb1\xa3\xb2\n", "gbk", Names{"a"}, {{"a", {"12.0"}}}, 1, false},
        {"blank_lines_after_header_skipped",
         "a\n\n1\n  \t \n2\n\n\n",
         "gbk",
         Names{"a"},
         {{"a", {"1.0", "2.0"}}},
         2,
         false},
        {"blank_first_line_fails", "\na,b\n1,2\n", "gbk", Names{""}, {}, 0, true},
        {"blank_first_line_alone_fails", "\n\n", "gbk", Names{}, {}, 0, true},
        {"last_row_without_line_end",
         "a,b\n1,2\n3,4",
         "gbk",
         Names{"a", "b"},
         {{"a", {"1.0", "3.0"}}, {"b", {"2.0", "4.0"}}},
         2,
         false},
        {"crlf_like_lf",
         "a,b\r\n1,2\r\n\r\n3,4\r\n",
         "gbk",
         Names{"a", "b"},
         {{"a", {"1.0", "3.0"}}, {"b", {"2.0", "4.0"}}},
         2,
         false},
        {"lone_cr_ends_lines",
         "a,b\r1,2\r3,4",
         "gbk",
         Names{"a", "b"},
         {{"a", {"1.0", "3.0"}}, {"b", {"2.0", "4.0"}}},
         2,
         false},
        {"mixed_line_ends", "a\r\n1\n2\r3\r\n", "gbk", Names{"a"}, {{"a", {"1.0", "2.0", "3.0"}}}, 3, false},
        {"too_many_cells_fail_and_keep_header",
         "a,b\n1,2\n3,4,5\n",
         "gbk",
         Names{"a", "b"},
         {{"a", {"1.0", "3.0"}}, {"b", {"2.0", "4.0"}}},
         0,
         true},
        {"extra_cell_under_blank_name_counts", "a,\n1,2,3\n", "gbk", Names{"a", ""}, {{"a", {"1.0"}}}, 0, true},
        {"short_row_leaves_column_short",
         "a,b\n1,2\n3\n4,5\n",
         "gbk",
         Names{"a", "b"},
         {{"a", {"1.0", "3.0", "4.0"}}, {"b", {"2.0", "5.0"}}},
         3,
         false},
        {"repeated_first_name_doubles_rows",
         "a,b,a\n1,2,3\n4,5,6\n",
         "gbk",
         Names{"a", "b"},
         {{"a", {"1.0", "3.0", "4.0", "6.0"}}, {"b", {"2.0", "5.0"}}},
         4,
         false},
        {"repeated_later_name",
         "b,a,a\n1,2,3\n",
         "gbk",
         Names{"b", "a"},
         {{"b", {"1.0"}}, {"a", {"2.0", "3.0"}}},
         1,
         false},
        {"header_only", "x,y\n", "gbk", Names{"x", "y"}, {{"x", {}}, {"y", {}}}, 0, false},
        {"header_names_keep_inner_blanks",
         "  date , open \n x , 1 \n",
         "gbk",
         Names{"date ", " open"},
         {{"date ", {"'x'"}}, {" open", {"1.0"}}},
         1,
         false},
        {"quotes_are_ordinary",
         "x,y\n\"1,2\"\n",
         "gbk",
         Names{"x", "y"},
         {{"x", {"'\"1'"}}, {"y", {"'2\"'"}}},
         1,
         false},
        {"unicode_white_space_stripped",
         "a,b\n" + u3000 + "12" + nbsp + ",\xe2\x80\xa8x\x1f\n",
         "utf-8",
         Names{"a", "b"},
         {{"a", {"12.0"}}, {"b", {"'x'"}}},
         1,
         false},
        {"bom_is_not_white_space",
         bom + "date,a\n2022,\xef\xbb\xbf"
               "1\n",
         "utf-8",
         Names{bom + "date", "a"},
         {{bom + "date", {"2022.0"}}, {"a", {"'" + bom + "1'"}}},
         1,
         false},
        {"gbk_header_and_text",
         "\xb4\xfa\xc2\xeb,\xc3\xfb\xb3\xc6\n000001,\xc6\xbd\xb0\xb2\xd2\xf8\xd0\xd0\n",
         "gbk",
         Names{"代码", "名称"},
         {{"代码", {"1.0"}}, {"名称", {"'平安银行'"}}},
         1,
         false},
        {"gbk_bytes_read_as_utf8_fail", "\xb4\xfa\xc2\xeb\n1\n", "utf-8", std::nullopt, {}, 0, true},
        {"byte_0x80_is_not_gbk", "a\n\x80\n", "gbk", std::nullopt, {}, 0, true},
        {"truncated_gbk_character_fails", "a\n\xb4", "gbk", std::nullopt, {}, 0, true},
        {"unknown_encoding_fails", "a\n1\n", "no-such-codec", std::nullopt, {}, 0, true},
        {"empty_file_has_no_column_list", "", "gbk", std::nullopt, {}, 0, false},
    };
}

// Each LoadCase runs as its own test.
class TinypdLoadCases : public testing::TestWithParam<LoadCase> {};

TEST_P(TinypdLoadCases, FieldsAfterLoad) {
    const LoadCase& c = GetParam();
    testsupport::TempDir dir;
    // The bytes go to disk unchanged, so line ends and invalid sequences reach the loader exactly
    // as written.
    const std::string path = dir.write_bytes("t.csv", c.bytes);
    Loaded r = load(path, c.encoding);
    const tinypd& t = r.table;

    // A successful load prints nothing at all.
    if (c.fails)
        expect_failure_line(r.printed);
    else
        EXPECT_EQ(r.printed, "");
    EXPECT_EQ(t.file, path);
    EXPECT_EQ(t.columns, c.columns);
    EXPECT_EQ(t.len, c.len);
    // Right after a load, ids holds the row numbers 0 to len - 1 in order.
    ASSERT_EQ(static_cast<std::int64_t>(t.ids.size()), c.len);
    for (std::int64_t i = 0; i < c.len; ++i) EXPECT_EQ(t.ids[static_cast<std::size_t>(i)], i);

    // data is walked in its own order, which must match the order in which names first appear in
    // the header.
    ASSERT_EQ(t.data.size(), c.cells.size());
    auto it = t.data.begin();
    for (const auto& [name, cells] : c.cells) {
        EXPECT_EQ(it->first, name);
        EXPECT_EQ(show(it->second), cells) << "column " << name;
        ++it;
    }
}

// The last argument names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(Table, TinypdLoadCases, testing::ValuesIn(load_cases()),
                         [](const testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

TEST(TinypdLoad, ConvertersReplaceTheDefaultWhole) {
    testsupport::TempDir dir;
    const std::string path = dir.write_bytes("t.csv", "date,code,x\n20220104,000001,000002\n");

    Loaded d = load(path);
    EXPECT_EQ(show(d.table.get_row(0)), (std::vector<std::string>{"'20220104'", "'000001'", "2.0"}));
    // The default converter set holds exactly the date and code columns, and both keep their cells
    // as text.
    ASSERT_EQ(d.table.dtype.size(), 2u);
    EXPECT_TRUE(d.table.dtype.contains("date"));
    EXPECT_TRUE(d.table.dtype.contains("code"));

    // A dtype naming only x replaces the default set instead of joining it. date and code become
    // numbers again, with 000001 reading as 1.0, and only x stays text.
    Loaded g = load(path, "gbk", tinypd::Dtype{{"x", tinypd::text}});
    EXPECT_EQ(show(g.table.get_row(0)), (std::vector<std::string>{"20220104.0", "1.0", "'000002'"}));

    // The converter sees the stripped cell and its result is stored as it is.
    Loaded h =
        load(path, "gbk",
             tinypd::Dtype{{"x", [](std::string_view s) { return Value(static_cast<std::int64_t>(s.size())); }}});
    const Value v = h.table.get_value(0, "x");
    EXPECT_TRUE(v.is_int());
    // The stripped cell 000002 has six characters, and the converter's integer is stored as an
    // integer, not a double.
    EXPECT_EQ(v.as_int(), 6);
}

TEST(TinypdLoad, GbkNamesWithTextConverters) {
    testsupport::TempDir dir;
    const std::string path =
        dir.write_bytes("stocknames.csv",
                        "\xb4\xfa\xc2\xeb,\xc3\xfb\xb3\xc6\n000001,\xc6\xbd\xb0\xb2\xd2\xf8\xd0\xd0\n"
                        "000002,\xcd\xf2\xbf\xc6\xa3\xc1\n");
    // Both columns stay text, so the pick compares text with text and the second column keeps only
    // the matching row.
    Loaded r = load(path, "gbk", tinypd::Dtype{{"代码", tinypd::text}, {"名称", tinypd::text}});
    EXPECT_EQ(r.printed, "");
    r.table.pick("代码", "==", "000002");
    EXPECT_EQ(show(r.table.get_col("名称")), (std::vector<std::string>{"'万科Ａ'"}));
}

TEST(TinypdLoad, FailingConverterFailsTheLoadAndKeepsEarlierCells) {
    testsupport::TempDir dir;
    const std::string path = dir.write_bytes("t.csv", "a,b\n1,ok\n2,bad\n");
    auto conv = [](std::string_view s) -> Value {
        if (s == "bad") throw std::invalid_argument("cannot convert 'bad'");
        return Value(s);
    };
    // The converter runs on column b only. Row 2's a cell is stored before its b cell throws, so a
    // ends with two cells and b with one.
    Loaded r = load(path, "gbk", tinypd::Dtype{{"b", conv}});
    // The printed message is the exception's what() after the fixed prefix.
    EXPECT_EQ(r.printed, "Exception create tinypd cannot convert 'bad'\n");
    EXPECT_EQ(r.table.columns, (Names{"a", "b"}));
    EXPECT_EQ(show(r.table.data.at("a")), (std::vector<std::string>{"1.0", "2.0"}));
    EXPECT_EQ(show(r.table.data.at("b")), (std::vector<std::string>{"'ok'"}));
    // ids stay empty after a failed load, so the table reports empty even though cells were kept.
    EXPECT_TRUE(r.table.ids.empty());
    EXPECT_TRUE(r.table.empty());
}

TEST(TinypdLoad, MissingFileAndFolderPrintAndLeaveNoColumnList) {
    testsupport::TempDir dir;
    // A missing file and a path naming a folder both fail. The line must contain the path, and
    // columns stays unset.
    for (const std::string& path : {dir.file("missing.csv"), dir.path()}) {
        Loaded r = load(path);
        expect_failure_line(r.printed);
        EXPECT_NE(r.printed.find(path), std::string::npos) << r.printed;
        EXPECT_FALSE(r.table.columns.has_value());
        EXPECT_TRUE(r.table.data.empty());
        EXPECT_EQ(r.table.len, 0);
        EXPECT_TRUE(r.table.empty());
    }
}

TEST(TinypdLoad, CrLfFileLoadsLikeLfFile) {
    testsupport::TempDir dir;
    const std::string lf = "date,open,close\n2022-01-04,1.5,2\n2022-01-05,3,x\n";
    std::string crlf;
    // Each newline becomes a carriage return plus newline; every other byte is copied as it is.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Loaded a = load(dir.write_bytes("lf.csv", lf));
    Loaded b = load(dir.write_bytes("crlf.csv", crlf));
    EXPECT_EQ(a.table.columns, b.table.columns);
    EXPECT_EQ(a.table.get_data().size(), 2u);
    for (std::int64_t i = 0; i < 2; ++i) EXPECT_EQ(show(a.table.get_row(i)), show(b.table.get_row(i)));
}

// ---------------------------------------------------------------------------------------------
// A table without a column list

TEST(TinypdNoColumns, OperationsThatNeedColumnsFailOthersFindNoRows) {
    testsupport::TempDir dir;
    Loaded r = load(dir.file("missing.csv"));
    tinypd& t = r.table;
    // Operations that must list every column throw when there is no column list.
    EXPECT_THROW(t.get_data(), std::runtime_error);
    EXPECT_THROW(t.get_data(0, 0), std::runtime_error);  // even when no row follows
    EXPECT_THROW(t.get_row(0), std::runtime_error);
    EXPECT_THROW(t.drops(std::nullopt, "==", ""), std::runtime_error);
    EXPECT_THROW(t.dropcol("a"), std::runtime_error);

    // With explicit names or a single column there are no rows to read, so these return nothing,
    // even for unknown names. pick and drop also leave len at 0.
    EXPECT_TRUE(t.get_data(0, -1, Names{"a"}).empty());
    EXPECT_TRUE(t.get_row(0, Names{"a"}).empty());
    EXPECT_TRUE(t.get_col("a").empty());
    EXPECT_TRUE(t.get_value(0, "a").is_none());
    EXPECT_TRUE(t.get_ids({}).empty());
    t.pick("date", ">=", "2022-01-04");
    t.drop("date", "==", "x");
    EXPECT_TRUE(t.filter_ids({}, "a", "==", 1).empty());
    EXPECT_EQ(t.len, 0);
}

// ---------------------------------------------------------------------------------------------
// Positions of the read operations

class TinypdRead : public testing::Test {
protected:
    // Four rows with v from 1 to 4. Row 1 has an empty name cell, which loads as empty text. date
    // is a default text column, so the dates stay strings.
    void SetUp() override {
        path_ = dir_.write_bytes("day.csv",
                                 "date,v,name\n"
                                 "2022-01-03,1,a\n"
                                 "2022-01-04,2,\n"
                                 "2022-01-05,3,c\n"
                                 "2022-01-06,4,d\n");
        Loaded r = load(path_);
        ASSERT_EQ(r.printed, "");
        // The table is built inside SetUp, so it lives in an optional and is moved in.
        t_.emplace(std::move(r.table));
    }
    tinypd& t() { return *t_; }
    // The defaults, start 0 and end -1, give the whole column.
    std::vector<std::string> col(std::string_view name, std::int64_t s = 0, std::int64_t e = -1) {
        return show(t().get_col(name, s, e));
    }

    testsupport::TempDir dir_;
    std::string path_;
    std::optional<tinypd> t_;
};

using S = std::vector<std::string>;

TEST_F(TinypdRead, GetColRange) {
    // The end is one past the last position, and a negative end becomes len + 1 + end. With four
    // rows, -1 gives [0, 4), -2 gives [0, 3) and -5 gives [0, 0).
    EXPECT_EQ(col("v"), (S{"1.0", "2.0", "3.0", "4.0"}));
    EXPECT_EQ(col("v", 0, -2), (S{"1.0", "2.0", "3.0"}));
    EXPECT_EQ(col("v", 0, 4), (S{"1.0", "2.0", "3.0", "4.0"}));
    EXPECT_EQ(col("v", 1, 3), (S{"2.0", "3.0"}));
    EXPECT_EQ(col("v", 3, 1), S{});
    EXPECT_EQ(col("v", 0, -5), S{});
    // startid is not adjusted: negative positions count from the end of the current rows.
    EXPECT_EQ(col("v", -2, 1), (S{"3.0", "4.0", "1.0"}));
    // Positions 4 and -5 lie outside the four rows. Here that throws instead of giving an empty
    // result.
    EXPECT_THROW(t().get_col("v", 0, 5), std::runtime_error);
    EXPECT_THROW(t().get_col("v", -5, 1), std::runtime_error);
    EXPECT_THROW(t().get_col("nope"), std::runtime_error);
}

TEST_F(TinypdRead, GetRowAndGetValuePositions) {
    // Outside the rows get_row returns an empty list instead of throwing, and a name list may
    // repeat a name.
    EXPECT_EQ(show(t().get_row(-1)), (S{"'2022-01-06'", "4.0", "'d'"}));
    EXPECT_EQ(show(t().get_row(0, Names{"name", "v", "name"})), (S{"'a'", "1.0", "'a'"}));
    EXPECT_TRUE(t().get_row(t().len).empty());
    EXPECT_TRUE(t().get_row(-5).empty());
    EXPECT_EQ(show(t().get_row(-4)), (S{"'2022-01-03'", "1.0", "'a'"}));
    // An unknown name throws only when the row exists; at row 9 no name is looked up.
    EXPECT_THROW(t().get_row(0, Names{"v", "nope"}), std::runtime_error);
    EXPECT_TRUE(t().get_row(9, Names{"nope"}).empty());

    EXPECT_EQ(show(t().get_value(-1, "v")), "4.0");
    EXPECT_EQ(show(t().get_value(1, "name")), "''");
    // Positions outside the rows give none from get_value.
    EXPECT_TRUE(t().get_value(t().len, "v").is_none());
    EXPECT_TRUE(t().get_value(-5, "v").is_none());
    EXPECT_THROW(t().get_value(0, "nope"), std::runtime_error);
}

TEST_F(TinypdRead, GetDataAndGetIds) {
    const auto all = t().get_data();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(show(all[3]), (S{"'2022-01-06'", "4.0", "'d'"}));

    const auto tail = t().get_data(2, 6, Names{"v"});  // positions past the end give empty rows
    ASSERT_EQ(tail.size(), 4u);
    EXPECT_EQ(show(tail[0]), S{"3.0"});
    EXPECT_EQ(show(tail[1]), S{"4.0"});
    EXPECT_TRUE(tail[2].empty());
    EXPECT_TRUE(tail[3].empty());

    // get_ids takes positions and treats each one like get_row: -1 is the last row, and 7 is past
    // the end.
    const auto some = t().get_ids({-1, 0, 7}, Names{"date"});
    ASSERT_EQ(some.size(), 3u);
    EXPECT_EQ(show(some[0]), S{"'2022-01-06'"});
    EXPECT_EQ(show(some[1]), S{"'2022-01-03'"});
    EXPECT_TRUE(some[2].empty());
}

TEST_F(TinypdRead, PickMakesPositionsFollowTheKeptRows) {
    // Dates are text, so >= compares them as strings. For this fixed-width form that follows date
    // order.
    t().pick("date", ">=", "2022-01-04");
    EXPECT_EQ(t().len, 3);
    // ids keep the file row numbers of the kept rows, while positions restart at 0 over them.
    EXPECT_EQ(t().ids, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(show(t().get_value(0, "date")), "'2022-01-04'");
    EXPECT_EQ(col("v"), (S{"2.0", "3.0", "4.0"}));
    // Three rows remain, so position 3 is past the end.
    EXPECT_TRUE(t().get_row(3).empty());
    t().pick("date", "<=", "2022-01-05");
    EXPECT_EQ(col("date"), (S{"'2022-01-04'", "'2022-01-05'"}));
    EXPECT_EQ(t().len, 2);
}

TEST_F(TinypdRead, DropDropsPickAndUnknownOperators) {
    // Rows whose v is 3 or 4 go, and the int 2 compares against the stored doubles.
    t().drop("v", ">", 2);
    EXPECT_EQ(t().ids, (std::vector<std::int64_t>{0, 1}));
    t().drop("v", "~", 2);  // unknown operator: no cell passes, every row stays
    EXPECT_EQ(t().len, 2);
    t().pick("v", "~", 2);  // ... and under pick every row goes
    EXPECT_EQ(t().len, 0);
    EXPECT_TRUE(t().empty());
}

TEST_F(TinypdRead, DropsWithoutNamesRemovesRowsWithAnEmptyCell) {
    // With no names, every listed column is checked, and a row goes when any checked cell matches.
    // Only row 1, whose name cell is empty, goes.
    t().drops(std::nullopt, "==", "");
    EXPECT_EQ(t().ids, (std::vector<std::int64_t>{0, 2, 3}));
    // A row goes when either v or name is in the list. Row 0 goes through v = 1, since the int 1
    // matches the stored 1.0. Row 3 goes through name d.
    t().drops(Names{"v", "name"}, "in", cf::List{Value(1), Value("d")});
    EXPECT_EQ(t().ids, (std::vector<std::int64_t>{2}));
    EXPECT_EQ(t().len, 1);
}

TEST_F(TinypdRead, FailingFiltersLeaveTheTableAsItWas) {
    // Each filter below throws, and none of them may change ids or len.
    const auto before = t().ids;
    EXPECT_THROW(t().pick("date", ">", 0), std::runtime_error);  // text against a number
    EXPECT_THROW(t().drop("nope", "==", 1), std::runtime_error);
    EXPECT_THROW(t().drops(Names{"v", "nope"}, ">", 2), std::runtime_error);
    // in needs a list or a text on its right side; a number there throws.
    EXPECT_THROW(t().pick("v", "in", 5), std::runtime_error);
    EXPECT_EQ(t().ids, before);
    EXPECT_EQ(t().len, 4);
}

TEST_F(TinypdRead, FilterIdsTakesRowIdsAndLeavesTheTable) {
    // This leaves ids {1, 2, 3}.
    t().pick("v", ">", 1);
    // filter_ids works on row numbers, not positions, and ignores what pick kept. Row 0 still
    // passes v < 4 although pick removed it, and row 3 with v = 4 fails.
    EXPECT_EQ(t().filter_ids({0, 1, 3}, "v", "<", 4), (std::vector<std::int64_t>{0, 1}));
    // The given order is kept. With a text on the right, in means the cell occurs inside that
    // text.
    EXPECT_EQ(t().filter_ids({3, 2}, "name", "in", "cd"), (std::vector<std::int64_t>{3, 2}));
    // Row 4 doesn't exist, so the call throws.
    EXPECT_THROW(t().filter_ids({0, 4}, "v", "==", 1), std::runtime_error);
    EXPECT_EQ(t().len, 3);
}

TEST_F(TinypdRead, DropcolShortensOnlyTheColumnList) {
    // Only the column list shrinks. data keeps v, so get_col still reads it while get_row no
    // longer shows it.
    t().dropcol("v");
    EXPECT_EQ(t().columns, (Names{"date", "name"}));
    EXPECT_EQ(show(t().get_row(0)), (S{"'2022-01-03'", "'a'"}));
    EXPECT_EQ(col("v"), (S{"1.0", "2.0", "3.0", "4.0"}));
    // A name that is no longer in the column list throws and leaves the list as it is.
    EXPECT_THROW(t().dropcol("v"), std::runtime_error);
    EXPECT_EQ(t().columns, (Names{"date", "name"}));
}

TEST(TinypdShort, ShortColumnFailsOnceARowIdPassesItsEnd) {
    testsupport::TempDir dir;
    // The second data row has only an a cell, so a has three cells and b has two. len, taken from
    // a, is 3.
    Loaded r = load(dir.write_bytes("t.csv", "a,b\n1,2\n3\n4,5\n"));
    tinypd& t = r.table;
    EXPECT_EQ(show(t.get_col("b", 0, 2)), (S{"2.0", "5.0"}));  // no longer lined up with the rows
    // Row id 2 lies past b's two cells. Reading all of b throws, and so does a filter on b or the
    // full row 2.
    EXPECT_THROW(t.get_col("b"), std::runtime_error);
    EXPECT_THROW(t.pick("b", "==", 2), std::runtime_error);
    EXPECT_EQ(t.len, 3);
    EXPECT_THROW(t.get_row(2), std::runtime_error);
    // Keeping rows 0 and 1 brings every remaining id within b's length.
    t.pick("a", "<", 4);
    EXPECT_EQ(show(t.get_col("b")), (S{"2.0", "5.0"}));
}

TEST(TinypdNan, NoPickWithEqualityKeepsANaN) {
    testsupport::TempDir dir;
    Loaded r = load(dir.write_bytes("t.csv", "a\nnan\n1\n-NaN\n"));
    tinypd& t = r.table;
    // NaN equals nothing, itself included, so every row goes; -NaN also loads as NaN.
    t.pick("a", "==", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(t.len, 0);
    Loaded s = load(dir.write_bytes("u.csv", "a\nnan\n1\n-NaN\n"));
    // NaN != 1 holds, so both NaN rows stay and only row 1 goes.
    s.table.pick("a", "!=", 1);
    EXPECT_EQ(s.table.ids, (std::vector<std::int64_t>{0, 2}));
}

// ---------------------------------------------------------------------------------------------
// compare

struct CompareCase {
    Value v1;
    const char* op;
    Value v2;
    int expected;  // 0 false, 1 true, -1 no value, 2 throws
};

TEST(TinypdCompare, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // compare returns true or false, an empty optional for an unknown operator, and throws for
    // orderings it can't make, such as text against a number or none against a number. Equality
    // across text and number is allowed and false. Texts order byte by byte, so in UTF-8 every
    // multi-byte character sorts after ASCII. With text on the right, in tests for a substring;
    // with a list, for an equal member, so NaN is never found.
    const std::vector<CompareCase> cases = {
        {"abc", "==", 1, 0},
        {"abc", "!=", 1, 1},
        {"abc", ">", 1, 2},
        {1.0, "<=", "abc", 2},
        {"abc", "~", 1, -1},
        {"abc", "=", "abc", -1},
        {"abc", "", "abc", -1},
        {1, "==", 1.0, 1},
        {1.0, "==", true, 1},
        {2.5, ">=", 2, 1},
        {2.5, "<", 2, 0},
        {-inf, "<", -1e308, 1},
        {inf, ">", 9007199254740993LL, 1},
        {9007199254740992.0, "<", 9007199254740993LL, 1},  // integers compare by exact value
        {nan, "==", nan, 0},
        {nan, "!=", nan, 1},
        {nan, "<", 1, 0},
        {nan, ">=", nan, 0},
        {1, "<=", nan, 0},
        {"a", "<", "b", 1},
        {"ab", ">", "a", 1},
        {"a", "<", "ab", 1},
        {"2022-01-04", ">=", "2022-01-04", 1},
        {"中", ">", "z", 1},
        {"\xef\xbd\x9a", ">", "\xe4\xb8\xad", 1},  // U+FF5A after U+4E2D
        {"b", "in", "abc", 1},
        {"", "in", "abc", 1},
        {"d", "not in", "abc", 1},
        {1, "in", "abc", 2},
        {1, "not in", "abc", 2},
        {1, "in", cf::List{1.0, "x"}, 1},
        {"x", "not in", cf::List{1.0, "x"}, 0},
        {nan, "in", cf::List{nan}, 0},
        {"x", "in", 5, 2},
        {"x", "in", Value(), 2},
        {Value(), "==", Value(), 1},
        {Value(), "<", 1, 2},
        {cf::List{1, 2}, "<", cf::List{1, 3}, 1},
        {cf::List{1, 2}, ">", cf::List{1}, 1},
    };
    for (const auto& c : cases) {
        // Each case is traced with its values and operator, so a failure names it.
        SCOPED_TRACE(show(c.v1) + " " + c.op + " " + show(c.v2));
        // Expected 2 means compare must throw.
        if (c.expected == 2) {
            EXPECT_THROW(tinypd::compare(c.v1, c.op, c.v2), std::runtime_error);
            continue;
        }
        const std::optional<bool> r = tinypd::compare(c.v1, c.op, c.v2);
        // Expected -1 means an empty result, which covers operators compare doesn't know, such as
        // = and the empty string.
        if (c.expected == -1) {
            EXPECT_FALSE(r.has_value());
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, c.expected == 1);
        }
    }
}

}  // namespace
