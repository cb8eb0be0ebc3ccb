// How a security's columns come to be: the day file read into typed columns must give the same
// security, errors and printed lines as the cell table read the plain way (a reference loader
// below, written from the load rules), and the indicator columns, computed on their first read,
// must read the same through every access and from many threads at once, and fail at load as
// a computation at load would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "market/stocks.h"
#include "market_fixture.h"

namespace {

using markettest::StoreTest;
using stocks::stockbase;
using ::testing::HasSubstr;

// The six columns a day file must have, in the order the reference walks them; most cases append
// their rows after it.
const std::string kHeader = "date,open,high,low,close,volume\n";

// Bit-exact text of a double (a not-a-number equals itself).
std::string bits(double d) {
    // Copying the eight bytes into an integer compares exact bit patterns, so 0.0 and -0.0 also
    // read as different values.
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    return std::to_string(u);
}

// What the columns of a day file are by the load rules, read through the plain cell table: the
// date texts, the rows of date cells that are numbers, the number columns; or the error.
struct Reference {
    // Empty when the reference load succeeds; otherwise the exact message the security's own load
    // must give.
    std::string error;
    std::vector<std::string> dates;
    // Positions among the kept rows (not original row ids) whose date cell read as a number.
    std::vector<std::size_t> number_dates;
    // One entry per number column, in the order open, high, low, close, volume; the date column is
    // never stored here.
    std::vector<std::pair<std::string, std::vector<double>>> nums;
    // What the table's constructor printed, which the security's load must print unchanged.
    std::string printed;
};

// The cell table is read as GBK with the 股票代码 column forced to text, and only its construction is
// captured. Stocks then keep only rows whose close is above zero, and rows holding an empty cell
// are dropped (the "missing cells drop rows" case relies on this). The surviving row ids index
// into the original columns.
Reference reference(const std::string& path, bool is_index) {
    Reference r;
    testing::internal::CaptureStdout();
    cf::tinypd t(path, "gbk", cf::tinypd::Dtype{{"股票代码", &cf::tinypd::text}});
    r.printed = testing::internal::GetCapturedStdout();
    try {
        if (!is_index) t.pick("close", ">", cf::Value(std::int64_t{0}));
        t.drops(std::nullopt, "==", cf::Value(""));
        // Taken after both filters, so it counts the rows that will load, not the rows in the
        // file.
        const std::size_t rows = t.ids.size();
        for (const char* col : {"date", "open", "high", "low", "close", "volume"}) {
            // With no rows left the walk stops at once, so a file with a missing column but no
            // rows reports "no row left" rather than the missing column.
            if (rows == 0) break;
            const cf::tinypd::Column* cells = t.data.get(col);
            // Columns are checked in the fixed order, so the first absent one in that order is the
            // one named.
            if (cells == nullptr) throw std::runtime_error("day file " + path + " has no column '" + col + "'");
            std::vector<double> nums;
            for (std::size_t i = 0; i < rows; ++i) {
                const std::int64_t id = t.ids[i];
                // A row cut short leaves its later columns shorter than the id list, which is
                // reported here instead of being read out of range.
                if (static_cast<std::size_t>(id) >= cells->size())
                    throw std::runtime_error("day file " + path + ": column '" + col + "' is shorter than the others");
                // Looked up by the original row id, because the filters above leave gaps between
                // ids.
                const cf::Value& v = (*cells)[static_cast<std::size_t>(id)];
                if (std::strcmp(col, "date") == 0) {
                    if (v.is_text()) {
                        r.dates.push_back(v.str());
                        continue;
                    }
                    // An index accepts only text dates: for the "number date" case its first data
                    // row has id 0, so the message names data row 1.
                    if (is_index)
                        throw std::runtime_error("day file " + path + ": the date cell of data row " +
                                                 std::to_string(id + 1) + " reads as the number " + cf::to_text(v) +
                                                 ", not as a date text");
                    // A stock keeps a number date, stores its printed text as the date and records
                    // position i so the date_is_text check can expect false there.
                    r.number_dates.push_back(i);
                    r.dates.push_back(cf::to_text(v));
                } else {
                    // The row reported here is i + 1, the position among kept rows, unlike the
                    // date error, which counts original rows.
                    if (!v.is_number())
                        throw std::runtime_error("day file " + path + ": column '" + col + "' holds the text '" +
                                                 cf::to_text(v) + "' in row " + std::to_string(i + 1));
                    nums.push_back(v.as_double());
                }
            }
            if (std::strcmp(col, "date") != 0) r.nums.emplace_back(col, std::move(nums));
        }
        // Thrown only after the walk, so an empty table ("header only", "empty", "no row left")
        // ends here.
        if (rows == 0) throw std::runtime_error("day file " + path + " has no row left to load");
    } catch (const std::exception& e) {
        // Any failure becomes the expected message instead of leaving the function.
        r.error = e.what();
    }
    return r;
}

// Loads `code` from its day file and compares it with the reference.
void check_day_file(const std::string& code, const std::string& label) {
    SCOPED_TRACE(label);
    // A code starting with "sh" is read as an index; rfind from position 0 is a prefix test.
    const bool is_index = code.rfind("sh", 0) == 0;
    const std::string path = (is_index ? "./stockhis/zhishu/" : "./stockhis/szday/") + code + ".csv";
    // Built before the load so both read the same bytes.
    const Reference want = reference(path, is_index);
    std::string error;
    testing::internal::CaptureStdout();
    std::optional<stockbase> sb;
    try {
        sb.emplace(code);
    } catch (const std::exception& e) {
        error = e.what();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, want.printed);
    // When the reference fails, the load must fail with the identical text, and nothing more is
    // checked.
    if (!want.error.empty()) {
        EXPECT_EQ(error, want.error);
        return;
    }
    // The steps after the columns (factor chain, indicators) are the same either way; a failure
    // there is no failure of the columns.
    if (!sb) {
        // The reference succeeded, so a failed load is accepted only if its message is not one of
        // the day-file errors.
        EXPECT_THAT(error, ::testing::Not(HasSubstr("day file"))) << error;
        return;
    }
    ASSERT_EQ(sb->dates(), want.dates);
    for (std::size_t i = 0; i < want.dates.size(); ++i) {
        const bool number = std::find(want.number_dates.begin(), want.number_dates.end(), i) != want.number_dates.end();
        EXPECT_EQ(sb->date_is_text(static_cast<std::int64_t>(i)), !number) << i;
    }
    for (const auto& [key, nums] : want.nums) {
        // Index prices load divided by 100: an index close of 10.5 in the file is expected as
        // 0.105, while volume is left as read.
        double scale = is_index && key != "volume" ? 100 : 1;
        const stocks::NumCol& got = sb->col(key);
        ASSERT_EQ(got.size(), nums.size()) << key;
        // Bit comparison lets "nan" cells match, where == on doubles would fail.
        for (std::size_t i = 0; i < nums.size(); ++i) EXPECT_EQ(bits(got[i]), bits(nums[i] / scale)) << key << " " << i;
    }
}

struct DayCase {
    const char* name;
    std::string bytes;
};

// Each case is written to both the stock path and the index path, overwriting the previous case's
// file, since the two kinds filter and check dates differently.
TEST_F(StoreTest, DayFilesLoadAsThePlainTableReadsThem) {
    const std::vector<DayCase> cases = {
        {"plain", kHeader + "2022-01-04,10,11,9,10.5,1000\n2022-01-05,10.5,11,10,10.8,1200\n"},
        {"CR LF", "date,open,high,low,close,volume\r\n2022-01-04,10,11,9,10.5,1000\r\n2022-01-05,1,2,3,4,5\r\n"},
        {"BOM", "\xef\xbb\xbf" + kHeader + "2022-01-04,10,11,9,10.5,1000\n"},
        {"blank lines", kHeader + "\n \n2022-01-04,10,11,9,10.5,1000\n\n2022-01-05,1,2,3,4,5"},
        {"quotes", kHeader + "\"2022-01-04\",10,11,9,10.5,1000\n2022-01-05,\"1\",2,3,4,5\n"},
        {"missing cells drop rows",
         kHeader + "2022-01-04,,11,9,10.5,1000\n2022-01-05,1,2,3,4,5\n2022-01-06,1,2,3,4,\n"},
        {"short row", kHeader + "2022-01-04,10,11\n2022-01-05,10,11,9,10.5,1000\n"},
        {"short last row", kHeader + "2022-01-04,10,11,9,10.5,1000\n2022-01-05,10,11\n"},
        {"too many cells", kHeader + "2022-01-04,10,11,9,10.5,1000,1\n"},
        {"bad number", kHeader + "2022-01-04,1.2.3,11,9,10.5,1000\n"},
        {"text close", kHeader + "2022-01-04,10,11,9,ten,1000\n"},
        {"text volume", kHeader + "2022-01-04,10,11,9,10,many\n"},
        {"number date", kHeader + "20220104,10,11,9,10.5,1000\n2022-01-05,1,2,3,4,5\n"},
        {"closes not above zero", kHeader + "2022-01-04,10,11,9,0,1000\n2022-01-05,1,2,3,-4,5\n2022-01-06,1,2,3,4,5\n"},
        {"no row left", kHeader + "2022-01-04,10,11,9,0,1000\n"},
        {"header only", kHeader},
        {"empty", ""},
        {"GBK name column",
         "date,\xb9\xc9\xc6\xb1\xb4\xfa\xc2\xeb,open,high,low,close,volume\n"
         "2022-01-04,300001,10,11,9,10.5,1000\n2022-01-05,,1,2,3,4,5\n"},
        {"undecodable byte", kHeader + "2022-01-04,10,11,9,10.5,1000\x80\n"},
        {"missing column", "date,open,high,low,close\n2022-01-04,10,11,9,10.5\n"},
        {"duplicate close",
         "date,close,open,high,low,close,volume\n2022-01-04,1,2,3,4,5,6\n2022-01-05,7,8,9,10,11,12\n"},
        {"extra column with blanks",
         "date,open,high,low,close,volume,amount\n2022-01-04,1,2,3,4,5,\n2022-01-05,1,2,3,4,5,6\n"},
        {"nan and inf", kHeader + "2022-01-04,nan,inf,1,2,3\n2022-01-05,1,2,3,nan,5\n"},
    };
    for (const DayCase& c : cases) {
        for (const std::string code : {"300001", "sh.000001"}) {
            const std::string file = code == "300001" ? "stockhis/szday/300001.csv" : "stockhis/zhishu/sh.000001.csv";
            write_raw(file, c.bytes);
            check_day_file(code, std::string(c.name) + " / " + code);
        }
    }
    // No day file at all: nothing loads and nothing is printed.
    testing::internal::CaptureStdout();
    // A code with no day file must construct without throwing, print nothing and report itself as
    // not loaded.
    const stockbase none("300099");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(none.loaded());
}

TEST_F(StoreTest, RandomDayFilesLoadAsThePlainTableReadsThem) {
    // Cell pool of good values mixed with empty, blank, zero, negative, non-numeric, number-date,
    // undecodable and quoted cells.
    static const char* const cells[] = {"2022-01-04", "2022-01-05", "2022-01-06", "20220107", "10",   "10.5",
                                        "0",          "-1",         "",           " ",        "nan",  "1e3",
                                        "abc",        "1_0",        "\xb9\xc9",   "\x80",     "\"1\""};
    static const char* const names[] = {"date", "open", "high", "low", "close", "volume", "amount", "", "股票代码"};
    static const char* const ends[] = {"\n", "\r\n", "\r", "\n\n"};
    // Fixed seeds make every generated file the same on each run.
    for (const std::uint64_t seed : {11u, 12u}) {
        std::mt19937_64 rng(seed);
        auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        for (int k = 0; k < 120; ++k) {
            std::string s;
            // Mostly the day-file columns in order, now and then another name in a place.
            const std::size_t ncols = 5 + below(3);
            for (std::size_t i = 0; i < ncols; ++i) {
                if (i > 0) s += ',';
                // In the first six places the expected name is used 7 times in 8; otherwise any
                // name from the list, which can duplicate or drop a column.
                s += i < 6 && below(8) != 0 ? names[i] : names[below(std::size(names))];
            }
            // Zero to seven rows; zero yields a header-only file.
            const std::size_t rows = below(8);
            for (std::size_t r = 0; r < rows; ++r) {
                // Each row is preceded by a random line end, so files never end with one, and
                // "\n\n" adds blank lines.
                s += ends[below(std::size(ends))];
                // One row in ten has from 0 to ncols + 1 cells, giving short and overlong rows.
                std::size_t n = below(10) == 0 ? below(ncols + 2) : ncols;
                for (std::size_t i = 0; i < n; ++i) {
                    if (i > 0) s += ',';
                    // Mostly good cells, so that many files load.
                    if (below(3) != 0)
                        s += i == 0 ? std::string("2022-01-0") + static_cast<char>('4' + r % 6)
                                    : std::to_string(1 + below(20));
                    else
                        s += cells[below(std::size(cells))];
                }
            }
            // Every third file is an index file.
            const std::string code = k % 3 == 0 ? "sh.000001" : "300001";
            const std::string file = code == "300001" ? "stockhis/szday/300001.csv" : "stockhis/zhishu/sh.000001.csv";
            write_raw(file, s);
            check_day_file(code, "seed " + std::to_string(seed) + " file " + std::to_string(k));
            // The first mismatching file is printed and the test stops, so one difference does not
            // flood the output.
            if (HasFailure()) {
                ADD_FAILURE() << "first differing file:\n" << s;
                return;
            }
        }
    }
}

// ---- Indicators computed on first read ------------------------------------------------------------

const std::string kDays = kHeader +
                          "2022-01-04,10,11,9,10.5,1000\n2022-01-05,10.5,11.5,10,10,1200\n"
                          "2022-01-06,10,10.2,9.5,10.2,900\n2022-01-07,10.2,10.2,10.2,10.2,0\n";

// The indicator columns as a computation at load gives them, from the bar columns of `sb`.
stocks::Datas eager(const stockbase& sb, const std::vector<std::string>& techs) {
    // Applies each indicator in list order to a table holding the six bar columns, so a later
    // indicator sees the columns an earlier one added, as "avg0" needs "mid".
    stocks::Datas d;
    for (const char* key : {"date", "open", "high", "low", "close", "volume"}) d.set(key, sb.datas->at(key));
    for (const std::string& t : techs) {
        stocks::TechResult r = stocks::get_tech(d, t);
        // A repeated indicator name sets its columns again over the earlier ones.
        for (std::size_t i = 0; i < r.names.size(); ++i) d.set(r.names[i], stocks::Column(std::move(r.columns[i])));
    }
    return d;
}

TEST_F(StoreTest, IndicatorColumnsReadTheSameThroughEveryAccess) {
    write_raw("stockhis/szday/300001.csv", kDays);
    write_raw("stockhis/zhishu/sh.000001.csv", kDays);
    for (const std::string& code : {std::string("300001"), std::string("sh.000001")}) {
        for (const std::string& techs :
             {std::string(""), std::string("hl,mid,avg0,shangy,xiay,shiti,exchange,zdfudu,shizhi"),
              std::string("mid,avg0,mid,exchange,exchange")}) {
            SCOPED_TRACE(code + " [" + techs + "]");
            // Each access first on a fresh security, so that every one of them computes a column.
            const stockbase probe(code, nullptr, techs);
            const stocks::Datas want = eager(probe, probe.defaulttech);
            std::vector<std::string> keys;
            for (const auto& e : want) keys.push_back(e.first);
            // The factor column is checked as well, against the security's own facs.
            keys.push_back("facs");
            // A fresh security per access path, so each of the six paths is the one that triggers
            // the first computation of a column.
            for (int access = 0; access < 6; ++access) {
                const stockbase sb(code, nullptr, techs);
                // The stored columns are exactly the eager ones plus facs.
                ASSERT_EQ(sb.datas->size(), want.size() + 1);
                for (const std::string& key : keys) {
                    if (key == "date") continue;
                    const stocks::NumCol& expect = key == "facs" ? *sb.facs : want.at(key).nums();
                    ASSERT_EQ(sb.datas->at(key).size(), expect.size()) << key;
                    for (std::size_t i = 0; i < expect.size(); ++i) {
                        const auto row = static_cast<std::int64_t>(i);
                        double got = 0;
                        switch (access) {
                            case 0: got = sb.gvd(key, row); break;
                            case 1: got = sb.gv(cf::Value(key), cf::Value(row)).as_double(); break;
                            case 2: got = sb.col(key)[i]; break;
                            case 3: got = sb.gvs(key)->nums()[i]; break;
                            case 4: got = sb.datas->at(key).cell(i).as_double(); break;
                            default: got = sb.gv_set({key}, row)[0].as_double(); break;
                        }
                        EXPECT_EQ(bits(got), bits(expect[i])) << key << " row " << i << " access " << access;
                    }
                }
            }
        }
    }
    // Columns that are one another stay one array, as a computation at load stores them.
    const stockbase sb("300001", nullptr, "mid,avg0,exchange,shizhi");
    // Indicators that equal another column share its array, checked here by address.
    EXPECT_EQ(sb.datas->at("avg0").num_ptr(), sb.datas->at("mid").num_ptr());
    EXPECT_EQ(sb.datas->at("shizhi").num_ptr(), sb.datas->at("volume").num_ptr());
}

TEST_F(StoreTest, IndicatorFailuresStayLoadFailures) {
    write_raw("stockhis/szday/300001.csv", kDays);
    struct Case {
        std::string techs;
        std::string error;  // empty: the load succeeds
    };
    const std::vector<Case> cases = {
        {"avgprice", "indicator avgprice needs the column 'money'"},
        {"shangy,hl", "indicator shangy needs the column 'h'"},
        {"hl,xiay,shiti", ""},
        {"avg0", "indicator avg0 needs the column 'mid'"},
        {"mid,,hl", "no indicator function tech_"},
        {"boll", "no indicator function tech_boll"},
        {"shizhi", ""},
        {"mid,avgprice", "indicator avgprice needs the column 'money'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.techs);
        std::string error;
        testing::internal::CaptureStdout();
        try {
            // Indicator errors must surface from the constructor with the message a computation at
            // load gives, and print nothing.
            const stockbase sb("300001", nullptr, c.techs);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(StoreTest, IndicatorColumnsComputeOnceForManyReaders) {
    write_raw("stockhis/szday/300001.csv", kDays);
    // One const security shared by all threads, so any first-read computation happens under
    // concurrent readers.
    const auto sb = std::make_shared<const stockbase>("300001");
    const stocks::Datas want = eager(*sb, sb->defaulttech);
    constexpr int kThreads = 8;
    std::vector<std::thread> pool;
    std::vector<const stocks::NumCol*> arrays(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            // Every thread reads every column at once, each from another row.
            for (const auto& e : want)
                if (e.first != "date") (void)sb->gvd(e.first, t % 4);
            // Every thread records the address of the same column; equal addresses show all
            // readers got a single stored array.
            arrays[static_cast<std::size_t>(t)] = &sb->col("zhenfu");
        });
    }
    for (std::thread& th : pool) th.join();
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(arrays[static_cast<std::size_t>(t)], arrays[0]);
    // After the threads finish, every column is compared bit for bit with the eager computation.
    for (std::size_t r = 0; r < 4; ++r) {
        for (const auto& e : want) {
            if (e.first == "date") continue;
            EXPECT_EQ(bits(sb->gvd(e.first, static_cast<std::int64_t>(r))), bits(e.second.nums()[r])) << e.first;
        }
    }
}

}  // namespace
