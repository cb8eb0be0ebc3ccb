// The typed mode of the CSV table against the cell table: the same file read both ways must give
// the same column list, rows, failure and printed line, the same cell values (for the columns
// kept as numbers or texts) and the same empty cells (for the columns kept for their shape), and
// the filters a day-file load runs must keep the same rows or fail with the same error.
#include "common/tinypd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "support/tempdir.h"

namespace {

using cf::CellStore;
using cf::tinypd;
using cf::Value;

// Kind and text form: tells 1 from 1.0 and "1" from 1, and a not-a-number equals itself.
std::string exact(const Value& v) { return std::to_string(static_cast<int>(v.kind())) + ":" + cf::to_text(v); }

struct Loaded {
    tinypd table;
    std::string printed;
};

Loaded load(const std::string& path, const std::optional<tinypd::Dtype>& dtype, const tinypd::Layout* layout) {
    testing::internal::CaptureStdout();
    tinypd t = layout == nullptr ? tinypd(path, "gbk", dtype) : tinypd(path, "gbk", dtype, *layout);
    return Loaded{std::move(t), testing::internal::GetCapturedStdout()};
}

// Runs `f` on a table and gives the row ids it leaves, or the error it throws.
template <class F>
std::string filtered(tinypd t, F f) {
    try {
        f(t);
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    std::string out = "len " + std::to_string(t.len) + ":";
    for (const std::int64_t id : t.ids) out += " " + std::to_string(id);
    return out;
}

// Loads `path` both ways and compares everything the typed mode promises.
void compare(const std::string& path, const std::optional<tinypd::Dtype>& dtype, const tinypd::Layout& layout,
             const std::string& label) {
    SCOPED_TRACE(label);
    const Loaded generic = load(path, dtype, nullptr);
    const Loaded typed = load(path, dtype, &layout);
    EXPECT_EQ(typed.printed, generic.printed);
    EXPECT_EQ(typed.table.load_error, generic.table.load_error);
    EXPECT_EQ(typed.table.columns, generic.table.columns);
    EXPECT_EQ(typed.table.len, generic.table.len);
    EXPECT_EQ(typed.table.ids, generic.table.ids);
    EXPECT_TRUE(typed.table.data.empty());
    if (!generic.table.load_error.empty()) return;  // cells of a failed load are not promised

    ASSERT_EQ(typed.table.typed.size(), generic.table.data.size());
    auto g = generic.table.data.begin();
    for (const auto& [name, col] : typed.table.typed) {
        ASSERT_EQ(name, g->first);
        const tinypd::Column& cells = g->second;
        ASSERT_EQ(col.size(), cells.size()) << name;
        const CellStore* want = layout.get(name);
        EXPECT_EQ(col.store, want != nullptr ? *want : CellStore::shape) << name;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const bool empty = cells[i].is_text() && cells[i].text().empty();
            EXPECT_EQ(col.empty_text(i), empty) << name << " cell " << i;
            if (col.store != CellStore::shape) {
                EXPECT_EQ(exact(col.cell(i, name)), exact(cells[i])) << name << " cell " << i;
            }
        }
        if (col.store == CellStore::shape) {
            EXPECT_THROW((void)col.cell(0, name), std::logic_error);
        }
        ++g;
    }

    // The filters of a day-file load, and the reads, on both tables.
    const auto day_filters = [](tinypd& t) {
        t.pick("close", ">", Value(std::int64_t{0}));
        t.drops(std::nullopt, "==", Value(""));
    };
    // An order test needs cell values, which a shape column does not keep.
    const cf::TypedColumn* close = typed.table.typed.get("close");
    if (close == nullptr || close->store != CellStore::shape) {
        EXPECT_EQ(filtered(typed.table, day_filters), filtered(generic.table, day_filters));
    }
    const auto drops_only = [](tinypd& t) { t.drops(std::nullopt, "==", Value("")); };
    EXPECT_EQ(filtered(typed.table, drops_only), filtered(generic.table, drops_only));
    const auto keep_filled = [](tinypd& t) {
        if (t.columns && !t.columns->empty()) t.pick(t.columns->front(), "!=", Value(""));
    };
    EXPECT_EQ(filtered(typed.table, keep_filled), filtered(generic.table, keep_filled));
    for (const auto& [name, col] : typed.table.typed) {
        if (col.store == CellStore::shape) continue;
        std::string a, b;
        try {
            for (const Value& v : typed.table.get_col(name)) a += exact(v) + "|";
        } catch (const std::exception& e) {
            a = e.what();
        }
        try {
            for (const Value& v : generic.table.get_col(name)) b += exact(v) + "|";
        } catch (const std::exception& e) {
            b = e.what();
        }
        EXPECT_EQ(a, b) << name;
    }
}

// The layouts every file is read with: day-file columns as a day-file load keeps them, every
// column as numbers, every column as texts, and nothing named (all shape).
std::vector<std::pair<std::string, tinypd::Layout>> layouts() {
    const tinypd::Layout day{{"date", CellStore::text},  {"open", CellStore::number},  {"high", CellStore::number},
                             {"low", CellStore::number}, {"close", CellStore::number}, {"volume", CellStore::number}};
    tinypd::Layout numbers, texts;
    for (const char* n : {"date", "open", "high", "low", "close", "volume", "股票代码", "amount", "x", " open"}) {
        numbers.set(n, CellStore::number);
        texts.set(n, CellStore::text);
    }
    return {{"day", day}, {"numbers", numbers}, {"texts", texts}, {"shape", tinypd::Layout{}}};
}

// Converters: none (the default rule for date and code too), the day-file one, and a converter
// that gives integers, booleans, none and failures.
std::vector<std::pair<std::string, std::optional<tinypd::Dtype>>> dtypes() {
    tinypd::Dtype day{{"股票代码", &tinypd::text}};
    tinypd::Dtype odd{{"股票代码", &tinypd::text},
                      {"volume",
                       [](std::string_view s) -> Value {
                           if (s == "boom") throw std::runtime_error("volume converter failed on 'boom'");
                           if (s.empty()) return Value();
                           if (s == "T") return Value(true);
                           if (!s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos)
                               return Value(static_cast<std::int64_t>(s.size()));
                           return Value(s);
                       }},
                      {"date", &tinypd::text}};
    return {{"default", std::nullopt}, {"day", day}, {"odd", odd}};
}

void compare_all(const std::string& path, const std::string& label) {
    for (const auto& [dname, dtype] : dtypes())
        for (const auto& [lname, layout] : layouts())
            compare(path, dtype, layout, label + " / " + dname + " / " + lname);
}

struct Case {
    const char* name;
    std::string bytes;
};

const std::string kHead = "date,open,high,low,close,volume\n";

TEST(TinypdTyped, AwkwardFilesReadAsTheCellTableReadsThem) {
    const std::vector<Case> cases = {
        {"plain", kHead + "2022-01-04,10,11,9,10.5,1000\n2022-01-05,10.5,11,10,10.8,1200\n"},
        {"CR LF and lone CR",
         "date,open,high,low,close,volume\r\n2022-01-04,10,11,9,10.5,1000\r2022-01-05,1,2,3,4,5\r\n"},
        {"BOM before the header", "\xef\xbb\xbf" + kHead + "2022-01-04,10,11,9,10.5,1000\n"},
        {"blank and white lines", kHead + "\n   \n2022-01-04,10,11,9,10.5,1000\n\t\n2022-01-05,1,2,3,4,5"},
        {"quotes stay in the cells", kHead + "\"2022-01-04\",\"10\",11,9,\"10,5\",1000\n"},
        {"missing cells", kHead + "2022-01-04,,11,9,10.5,1000\n2022-01-05,10,11,9,,\n,1,2,3,4,5\n"},
        {"short rows", kHead + "2022-01-04,10,11\n2022-01-05,10,11,9,10.5,1000\n2022-01-06\n"},
        {"too many cells", kHead + "2022-01-04,10,11,9,10.5,1000,7\n"},
        {"bad numbers", kHead + "2022-01-04,1.2.3,1e,--1,+.5,0x10\n2022-01-05,1_000,1__0,.,-,1e400\n"},
        {"nan, inf and signs", kHead + "2022-01-04,nan,-inf,INF,-0,+1\n2022-01-05,NaN,Infinity,1e-320,-nan,0\n"},
        {"text in number columns", kHead + "2022-01-04,ten,11,9,10.5,1000\n2022-01-05,10,11,9,close,1000\n"},
        {"number dates", kHead + "20220104,10,11,9,10.5,1000\n2022.0105,1,2,3,4,5\n2022-01-06,1,2,3,4,5\n"},
        {"non-positive close", kHead + "2022-01-04,10,11,9,0,1000\n2022-01-05,1,2,3,-4,5\n2022-01-06,1,2,3,nan,5\n"},
        {"white space around cells", kHead + " 2022-01-04 ,\t10 , 11,9 ,10.5\t,1000 \n"},
        {"GBK text",
         "date,\xb9\xc9\xc6\xb1\xb4\xfa\xc2\xeb,open,high,low,close,volume\n"
         "2022-01-04,\xc6\xbd\xb0\xb2,10,11,9,10.5,1000\n2022-01-05,,1,2,3,4,5\n"},
        {"GBK digits and full-width space", kHead + "2022-01-04,\xa3\xb1\xa3\xb2,11,9,10.5,\xa1\xa1"
                                                    "1000\n"},
        {"undecodable GBK", kHead + "2022-01-04,10,11,9,10.5,\x80\n"},
        {"truncated GBK lead byte", kHead + "2022-01-04,10,11,9,10.5,1000\xb9"},
        {"valid UTF-8 read as GBK", kHead + "2022-01-04,\xe4\xb8\xad,11,9,10.5,1000\n"},
        {"duplicate names",
         "date,close,open,close,high,low,volume\n2022-01-04,1,2,3,4,5,6\n2022-01-05,7,8,9,10,11,12\n"},
        {"blank names", "date,,open, ,high,low,close,volume\n2022-01-04,x,1,y,2,3,4,5\n"},
        {"names with spaces", "date, open,high,low,close,volume\n2022-01-04,1,2,3,4,5\n"},
        {"header only", kHead},
        {"header without line end", "date,open,high,low,close,volume"},
        {"empty file", ""},
        {"only blank names", " , ,\n1,2,3\n"},
        {"only line ends", "\n\n\n"},
        {"extra columns", "date,股票代码,open,high,low,close,volume,amount\n2022-01-04,000001,1,2,3,4,5,\n"},
        {"odd converter cells", kHead + "2022-01-04,1,2,3,4,T\n2022-01-05,1,2,3,4,123\n2022-01-06,1,2,3,4,\n"},
        {"converter failure", kHead + "2022-01-04,1,2,3,4,boom\n"},
        {"long texts", kHead + std::string(40, 'd') + "," + std::string(30, 'x') + ",2,3,4,5\n"},
        {"control bytes", kHead + "2022-01-04\v,1\x1f,2,3,4,5\n\x1c\n"},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        dir.write_bytes("t.csv", c.bytes);
        compare_all(dir.path() + "/t.csv", c.name);
    }
    compare_all(dir.path() + "/missing.csv", "missing file");
    compare_all(dir.path(), "a folder");
}

// Random day-file-like files: header names from a small pool (with duplicates and blanks), rows
// of cells from a pool of awkward cells, every kind of line end.
std::string random_file(std::mt19937_64& rng) {
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    static const char* const names[] = {"date",     "open",   "high", "low", "close", "volume",
                                        "股票代码", "amount", "",     " ",   "x",     " open"};
    static const char* const cells[] = {"2022-01-04",
                                        "2022-01-05",
                                        "20220104",
                                        "10",
                                        "10.5",
                                        "-3",
                                        "0",
                                        "",
                                        " ",
                                        "nan",
                                        "inf",
                                        "1e3",
                                        "1_0",
                                        "abc",
                                        "\"1\"",
                                        "\xb9\xc9",
                                        "\xa3\xb1",
                                        "\x80",
                                        "T",
                                        "boom",
                                        "1.2.3",
                                        "+.5",
                                        "\xef\xbb\xbf"
                                        "1"};
    static const char* const ends[] = {"\n", "\r\n", "\r", "\n\n", " \n"};
    std::string s;
    const std::size_t ncols = 1 + below(8);
    for (std::size_t i = 0; i < ncols; ++i) {
        if (i > 0) s += ',';
        s += i < 6 && below(4) != 0 ? std::string(names[i]) : std::string(names[below(std::size(names))]);
    }
    const std::size_t rows = below(12);
    for (std::size_t r = 0; r < rows; ++r) {
        s += ends[below(std::size(ends))];
        std::size_t n = ncols;
        if (below(6) == 0) n = below(ncols + 2);  // short or long rows now and then
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) s += ',';
            s += cells[below(std::size(cells))];
        }
    }
    if (below(2) == 0) s += ends[below(std::size(ends))];
    return s;
}

TEST(TinypdTyped, RandomFilesReadAsTheCellTableReadsThem) {
    testsupport::TempDir dir;
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        std::mt19937_64 rng(seed);
        for (int k = 0; k < 150; ++k) {
            const std::string bytes = random_file(rng);
            dir.write_bytes("r.csv", bytes);
            compare_all(dir.path() + "/r.csv", "seed " + std::to_string(seed) + " file " + std::to_string(k));
            if (HasFailure()) {
                ADD_FAILURE() << "first differing file:\n" << bytes;
                return;
            }
        }
    }
}

// A converter that reads a table of its own while the outer file is being read: the nested read
// must not disturb the bytes the outer load is still splitting.
TEST(TinypdTyped, NestedReadsKeepTheirOwnBytes) {
    testsupport::TempDir dir;
    dir.write_bytes("inner.csv", "a,b\n1,2\n3,4\n5,6\n");
    dir.write_bytes("outer.csv", kHead + "2022-01-04,1,2,3,4,5\n2022-01-05,6,7,8,9,10\n");
    const std::string inner = dir.path() + "/inner.csv";
    tinypd::Dtype dtype{{"open", [inner](std::string_view s) -> Value {
                             const tinypd t(inner, "gbk");
                             return Value(std::string(s) + "/" + std::to_string(t.len));
                         }}};
    for (const auto& [lname, layout] : layouts()) {
        const Loaded typed = load(dir.path() + "/outer.csv", dtype, &layout);
        const Loaded generic = load(dir.path() + "/outer.csv", dtype, nullptr);
        ASSERT_EQ(typed.table.len, 2) << lname;
        EXPECT_EQ(exact(generic.table.get_value(1, "open")), exact(Value("6/3")));
        if (typed.table.typed.at("open").store != CellStore::shape) {
            EXPECT_EQ(exact(typed.table.get_value(1, "open")), exact(Value("6/3"))) << lname;
        }
        if (typed.table.typed.at("volume").store != CellStore::shape) {
            EXPECT_EQ(exact(typed.table.get_value(1, "volume")), exact(generic.table.get_value(1, "volume"))) << lname;
        }
    }
}

// Files around the sizes where the reading changes buffers (the thread's reused buffer, a
// buffer of the file's own, a second read after the first) read whole, one after another on one
// thread, bigger and smaller in turn.
TEST(TinypdTyped, FilesOfEverySizeReadWhole) {
    testsupport::TempDir dir;
    const std::size_t row = std::string("2022-01-04,1,2,3,4,5\n").size();
    for (const std::size_t bytes :
         {std::size_t{0}, std::size_t{100}, std::size_t{65535}, std::size_t{65537}, std::size_t{4} << 20,
          (std::size_t{4} << 20) + 3 * row, std::size_t{1000}, std::size_t{9} << 20, std::size_t{50}}) {
        SCOPED_TRACE(bytes);
        std::string text = kHead;
        std::int64_t rows = 0;
        while (text.size() + row <= bytes) {
            text += "2022-01-04,1,2,3,4," + std::string(1, static_cast<char>('0' + rows % 10)) + "\n";
            ++rows;
        }
        const std::string path = dir.write_bytes("s.csv", text);
        EXPECT_EQ(cf::read_file_bytes(path), text);
        const tinypd::Layout layout{{"volume", CellStore::number}};
        for (const bool typed_mode : {false, true}) {
            const tinypd t = typed_mode ? tinypd(path, "gbk", std::nullopt, layout) : tinypd(path, "gbk");
            ASSERT_EQ(t.len, rows) << typed_mode;
            if (rows > 0) {
                EXPECT_EQ(exact(t.get_value(-1, "volume")), exact(Value(static_cast<double>((rows - 1) % 10))));
            }
        }
    }
}

}  // namespace
