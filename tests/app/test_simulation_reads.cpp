// The simulation page's reads of the store: a reader that reads each day file and the index file
// once answers every lookup as the single queries do, with the same printed lines, and the page
// built on it is the page built on fresh reads for every lookup.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/runs/runs.h"
#include "app/runs/simulation_page.h"
#include "app_fixture.h"
#include "common/jsonio.h"
#include "support/store.h"
#include "tools/store_synth.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

// Every well-formed day and index file starts with this header; the reads take a file's first line
// as the header, so a data row placed first is never matched, as the 300001.txt case shows.
const std::string kHeader = "date,open,high,low,close,volume\r\n";

// Each test runs inside the temporary folder, so the store's relative paths (stockhis/...,
// localdata/moni/...) resolve against the files the test writes there.
class SimulationReads : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Changes into tmp only after the base setup has run.
        cd = std::make_unique<testsupport::ScopedChdir>(tmp.path());
    }

    // A lookup's answer and what it printed.
    template <class F>
    static std::pair<json, std::string> printed(F&& lookup) {
        // Capture starts before the lookup runs and ends after it returns, so each line the lookup
        // prints lands in the returned text and nothing printed by the test itself does.
        testing::internal::CaptureStdout();
        json got = lookup();
        return {std::move(got), testing::internal::GetCapturedStdout()};
    }

    // Held by pointer so the folder change is made in SetUp rather than when the fixture is built.
    std::unique_ptr<testsupport::ScopedChdir> cd;
};

// ---- Closes ------------------------------------------------------------------------------------

TEST_F(SimulationReads, ClosesAsTheSingleQueryGivesThem) {
    // The rows show how a day is found: the first row of a date decides (2024-01-04 gives 0 with
    // its error although 10.7 follows), reading stops at a match (the "bad" row after 10.8 is
    // never seen), a short row is passed over silently, and padded fields are trimmed (10.9, with
    // an extra column ignored).
    tmp.write_bytes("stockhis/shday/600000.csv", kHeader +
                                                     "2024-01-02,1,1,1,abc,1\r\n"  // a bad close of another day
                                                     "2024-01-03,1,1,1,10.6,1\r\n"
                                                     "2024-01-04,1,1,1,x,1\r\n"  // the first row of the day
                                                     "2024-01-04,1,1,1,10.7,1\r\n"
                                                     "2024-01-05,1,1,1,10.8,1\r\n"
                                                     "2024-01-05,1,1,1,bad,1\r\n"  // after the match
                                                     "2024-01-06,1,1\r\n"          // too few fields
                                                     " 2024-01-07 ,1,1,1, 10.9 ,1,extra\r\n");
    // Lines up to an undecodable one answer; past it every search fails.
    tmp.write_bytes("stockhis/szday/000004.csv", kHeader +
                                                     "2024-01-02,1,1,1,3.5,1\n2024-01-03,\xff\xff,1\n"
                                                     "2024-01-04,1,1,1,3.7,1\n");
    // Both .txt and .csv exist: the .txt is read first, its lines end in bare \r, and its first
    // line counts as the header, so only 2024-01-03 answers, with 5.6 rather than the .csv's 9.9.
    tmp.write_bytes("stockhis/szday/300001.txt", "2024-01-02,1,1,1,5.5,1\r2024-01-03,1,1,1,5.6,1\r");
    tmp.write_bytes("stockhis/szday/300001.csv", kHeader + "2024-01-03,1,1,1,9.9,1\n");
    tmp.write_bytes("stockhis/szday/000003.csv", "");
    tmp.write_bytes("stockhis/szday/000005.csv", "\x81\x30" + kHeader + "2024-01-02,1,1,1,1,1\n");
    // With a folder where 300001-style lookup expects the .txt, the read fails with "cannot read
    // the file" instead of falling through to the .csv beside it.
    tmp.make_dir("stockhis/shday/688001.txt");  // a folder in place of the file
    tmp.write_bytes("stockhis/shday/688001.csv", kHeader + "2024-01-02,1,1,1,2,1\n");

    const std::string fail = "获取股票收盘价失败: ";
    // The offset is counted within the failing line: "2024-01-03," is 11 bytes, so the first 0xFF
    // sits at 11. Any search that reaches this line prints it, while 2024-01-02 before it still
    // answers 3.5.
    const std::string bad_line = fail + "cannot decode GBK: invalid byte sequence 0xFF 0xFF at byte offset 11\n";
    struct Case {
        json code;
        json date;
        double expected;
        std::string printed;
    };
    // Codes and dates are JSON so non-text values reach the reads: a number as date answers 0
    // silently, a number or null as code prints "not a text". Repeated cases check that a failure
    // prints again and that a good answer survives an earlier failure.
    const std::vector<Case> cases = {
        {"600000", "2024-01-03", 10.6, ""},
        {"600000", "2024-01-02", 0.0, fail + "the close \"abc\" is not a number\n"},
        {"600000", "2024-01-04", 0.0, fail + "the close \"x\" is not a number\n"},
        {"600000", "2024-01-05", 10.8, ""},
        {"600000", "2024-01-06", 0.0, ""},
        {"600000", "2024-01-07", 10.9, ""},
        {"600000", "2024-01-04", 0.0, fail + "the close \"x\" is not a number\n"},  // again: printed again
        {"600000", "2024-01-08", 0.0, ""},
        {"600000", 20240103, 0.0, ""},
        {"000004", "2024-01-02", 3.5, ""},
        {"000004", "2024-01-04", 0.0, bad_line},
        {"000004", "2024-01-09", 0.0, bad_line},
        {"000004", nullptr, 0.0, bad_line},
        {"000004", "2024-01-02", 3.5, ""},
        {"300001", "2024-01-03", 5.6, ""},  // .txt before .csv
        {"300001", "2024-01-02", 0.0, ""},  // the first line is the header
        {"000003", "2024-01-02", 0.0, fail + "000003.csv is empty\n"},
        {"000003", "2024-01-02", 0.0, fail + "000003.csv is empty\n"},
        {"000005", "2024-01-02", 0.0, fail + "cannot decode GBK: invalid byte sequence 0x81 0x30 at byte offset 0\n"},
        {"688001", "2024-01-02", 0.0, fail + "cannot read the file\n"},
        {"601234", "2024-01-02", 0.0, ""},  // no file
        {"830001", "2024-01-02", 0.0, ""},  // no folder for the code
        {"60000", "2024-01-02", 0.0, ""},
        {600000, "2024-01-03", 0.0, fail + "the stock code is not a text: 600000\n"},
        {nullptr, "2024-01-03", 0.0, fail + "the stock code is not a text: null\n"},
    };
    // Built once before the loop, so each case hits whatever this reader kept from earlier ones;
    // once builds a new reader per lookup and single is the plain query, and all three must give
    // the same value and printed text.
    app::StoreReads reused(api->dir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.dump() + " " + c.date.dump());
        const auto once = printed([&] { return json(app::StoreReads(api->dir(), false).close_price(c.code, c.date)); });
        const auto single = printed([&] { return json(app::get_stock_close_price(api->dir(), c.code, c.date)); });
        const auto kept = printed([&] { return json(reused.close_price(c.code, c.date)); });
        for (const auto& got : {once, single, kept}) {
            EXPECT_EQ(got.first, json(c.expected));
            EXPECT_EQ(got.second, c.printed);
        }
    }

    // Read once: the reused reader's answers outlive the files.
    fs::remove_all(tmp.file("stockhis"));
    // With the files gone, the reused reader still answers 10.9 and still prints the empty-file
    // failure while the plain query finds nothing, so the reader keeps both contents and read
    // failures from its first reading.
    EXPECT_EQ(printed([&] { return json(reused.close_price("600000", "2024-01-07")); }).first, json(10.9));
    EXPECT_EQ(printed([&] { return json(reused.close_price("000003", "2024-01-02")); }).second,
              fail + "000003.csv is empty\n");
    EXPECT_EQ(app::get_stock_close_price(api->dir(), "600000", "2024-01-07"), 0.0);
}

// ---- Index curves ------------------------------------------------------------------------------

TEST_F(SimulationReads, IndexCurvesAsTheSingleQueryGivesThem) {
    // The path the missing-file line must name.
    const std::string file = tmp.file("stockhis/zhishu/sh.000001.csv");
    struct Range {
        json start;
        json end;
    };
    // Ranges repeat, one starts with a number, one ends before it starts and some hold no index
    // day, so the kept reader must answer repeats and odd ranges as the plain query does.
    const std::vector<Range> ranges = {
        {"2024-01-02", "2024-01-03"}, {"2024-01-03", "2024-01-05"}, {"2024-01-02", "2024-01-09"},
        {"2024-01-06", "2024-01-09"}, {"2024-01-05", "2024-01-05"}, {"2024-01-08", "2024-01-09"},
        {"2024-01-02", "2024-01-03"}, {20240102, "2024-01-05"},     {"2024-01-04", "2024-01-02"},
        {"2024-01-02", "2024-01-09"}, {"2024-01-08", "2024-01-09"}, {20240102, "2024-01-05"},
    };
    struct Case {
        const char* what;
        std::string text;  // the index file; none when empty
    };
    const std::vector<Case> cases = {
        {"no file", ""},
        {"a bad close and a first close of 0, each inside some ranges only",
         kHeader + "2024-01-02,1,1,1,300000,1\r\n2024-01-03,1,1,1,330000,1\r\n2024-01-04,1,1,1,abc,1\r\n"
                   "2024-01-05,1,1,1,270000,1\r\n2024-01-08,1,1,1,0,1\r\n2024-01-09,1,1,1,310000,1\r\n"},
        {"an undecodable file", "\x81\x30" + kHeader + "2024-01-02,1,1,1,300000,1\r\n"},
        {"no close column", "date,open\r\n2024-01-02,5\r\n"},
    };
    // Each case clears the store and builds a new reader, so nothing read in one case carries into
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tmp.file("stockhis"));
        if (!c.text.empty()) tmp.write_bytes("stockhis/zhishu/sh.000001.csv", c.text);
        app::StoreReads reused(api->dir());
        for (const Range& r : ranges) {
            SCOPED_TRACE(r.start.dump() + " " + r.end.dump());
            const auto single = printed([&] { return app::get_market_data(api->dir(), r.start, r.end); });
            const auto kept = printed([&] { return reused.market_data(r.start, r.end); });
            // Compared as dumped text so number forms must match byte for byte, not only as
            // values.
            EXPECT_EQ(cf::dump_json(kept.first), cf::dump_json(single.first));
            EXPECT_EQ(kept.second, single.second);
            if (c.text.empty()) {
                // Printed on every call, the kept reader's too, since its printed text must equal
                // the plain query's.
                EXPECT_EQ(single.second, "大盘数据文件不存在: " + file + "\n");
            }
        }
    }
    // The failures stay per range: a range clear of the bad rows has its curve.
    tmp.write_bytes("stockhis/zhishu/sh.000001.csv", cases[1].text);
    app::StoreReads reused(api->dir());
    // Worked ranges on case two: 01-02 to 01-09 includes "abc" on 01-04 and gives {}; 01-08 to
    // 01-09 starts at the close of 0 and gives {}; 01-09 alone gives net 1.0; 01-02 to 01-03 gives
    // 330000 / 300000 = 1.1.
    EXPECT_EQ(cf::dump_json(reused.market_data("2024-01-02", "2024-01-09")), "{}");
    EXPECT_EQ(cf::dump_json(reused.market_data("2024-01-08", "2024-01-09")), "{}");
    EXPECT_EQ(cf::dump_json(reused.market_data("2024-01-09", "2024-01-09")),
              R"({"dates": ["2024-01-09"], "close_prices": [310000.0], "net_values": [1.0]})");
    EXPECT_EQ(cf::dump_json(reused.market_data("2024-01-02", "2024-01-03")),
              R"({"dates": ["2024-01-02", "2024-01-03"], "close_prices": [300000.0, 330000.0], )"
              R"("net_values": [1.0, 1.1]})");
    // Read once.
    fs::remove_all(tmp.file("stockhis"));
    // Still answered after the files are removed, so the index file was read once.
    EXPECT_EQ(cf::dump_json(reused.market_data("2024-01-09", "2024-01-09")),
              R"({"dates": ["2024-01-09"], "close_prices": [310000.0], "net_values": [1.0]})");
}

// ---- Whole pages on random stores --------------------------------------------------------------

// A store of a few day files in every form the reads meet, an index with gaps and bad rows, and
// series of clones holding those stocks, all drawn from `seed`.
class RandomStore {
public:
    // Every choice below is drawn from rng_, so a seed fixes the whole store.
    RandomStore(const testsupport::TempDir& tmp, std::uint64_t seed) : tmp_(tmp), rng_(seed) {}

    void write() {
        // dates_ must be filled first: the index, day files and asset dates all draw from it;
        // zero-padding keeps 2024-01-02 to 2024-01-20 in text order.
        for (int d = 2; d <= 20; ++d) dates_.push_back("2024-01-" + std::string(d < 10 ? "0" : "") + std::to_string(d));
        write_index();
        for (const std::string& code : codes_) write_day_file(code);
        const int series = 1 + rng_.below(4);
        for (int s = 0; s < series; ++s) write_series("s" + std::to_string(s));
    }

private:
    bool chance(double p) { return rng_.uniform() < p; }
    const std::string& pick(const std::vector<std::string>& v) {
        return v[static_cast<std::size_t>(rng_.below(static_cast<int>(v.size())))];
    }
    std::string eol() {
        static const char* const kEnds[] = {"\n", "\r\n", "\r"};
        return kEnds[rng_.below(3)];
    }
    // A price such as "17.5" or "2999.42"; the fraction is not padded.
    std::string price() { return std::to_string(1 + rng_.below(3000)) + "." + std::to_string(rng_.below(100)); }

    void write_index() {
        const double shape = rng_.uniform();
        if (shape < 0.1) return;  // no index file
        std::string text = kHeader;
        // Between 0.1 and 0.15 the file starts with bytes the GBK decoding rejects; below 0.1
        // there is no file at all.
        if (shape < 0.15) text = "\x81\x30" + text;
        for (const std::string& d : dates_) {
            if (chance(0.15)) continue;
            std::string close = std::to_string(250000 + rng_.below(100000));
            if (chance(0.05)) close = "abc";
            // Drawn after "abc", so a 0 can replace it.
            if (chance(0.05)) close = "0";
            text += d + ",1,1,1," + close + ",1" + eol();
        }
        tmp_.write_bytes("stockhis/zhishu/sh.000001.csv", text);
    }

    void write_day_file(const std::string& code) {
        // Codes starting with 6 (600001, 688001, 601999) go to shday, every other code, 830001
        // included, to szday.
        const std::string folder = code.rfind("6", 0) == 0 ? "stockhis/shday/" : "stockhis/szday/";
        const double shape = rng_.uniform();
        if (shape < 0.1) return;  // no file
        if (shape < 0.15) {
            tmp_.write_bytes(folder + code + ".csv", "");
            return;
        }
        std::string text = shape < 0.2 ? "\x81\x30" + kHeader : kHeader;
        for (const std::string& d : dates_) {
            if (chance(0.2)) continue;
            const double kind = rng_.uniform();
            if (kind < 0.05)
                text += d + ",1,1,1,bad,1" + eol();
            else if (kind < 0.1)
                text += d + ",1,1" + eol();
            else if (kind < 0.12)
                text += eol();
            else if (kind < 0.14)
                text += d + ",\xff\xff,1" + eol();  // undecodable
            else
                text += " " + d + " ,1,1,1, " + price() + " ,1" + eol();
            // A second row for the same day, after the first, checks that only the first row of a
            // date decides.
            if (chance(0.1)) text += d + ",1,1,1," + (chance(0.5) ? price() : std::string("x")) + ",1" + eol();
        }
        // Below 0.4 only a .csv; from 0.4 to 0.7 a .txt plus a one-row .csv that the .txt-first
        // lookup passes over; above 0.7 only a .txt.
        const double ext = rng_.uniform();
        if (ext < 0.4) {
            tmp_.write_bytes(folder + code + ".csv", text);
        } else {
            tmp_.write_bytes(folder + code + ".txt", text);
            if (ext < 0.7) tmp_.write_bytes(folder + code + ".csv", kHeader + pick(dates_) + ",1,1,1,1,1\n");
        }
    }

    // Dates from a random first one on, in order, some passed over; sometimes a day the index
    // and the day files never have.
    std::vector<std::string> asset_dates() {
        std::vector<std::string> out;
        const int first = rng_.below(static_cast<int>(dates_.size()));
        for (std::size_t i = static_cast<std::size_t>(first); i < dates_.size(); ++i)
            if (out.empty() || chance(0.6)) out.push_back(dates_[i]);
        // A date no index or day file holds.
        if (chance(0.1)) out.push_back("2024-02-30");
        return out;
    }
    std::string assets_text() {
        std::string text;
        for (const std::string& d : asset_dates()) text += d + "," + std::to_string(1000 + rng_.below(100000)) + "\n";
        return text;
    }

    void write_series(const std::string& id) {
        const std::string dir = "localdata/moni/" + id + "/";
        // A series may lack its own assets or evaluation, as s2 does in the page tests.
        if (chance(0.6)) tmp_.write_bytes(dir + "assets.txt", assets_text());
        if (chance(0.5)) tmp_.write_bytes(dir + "eval.txt", "0.1,0.05,0.2,0.1,0.2,1,0.1,1.5,3,2\n");
        const int clones = rng_.below(7);
        for (int k = 0; k < clones; ++k) {
            const std::string cdir = dir + id + "_" + std::to_string(k) + "/";
            if (chance(0.8)) tmp_.write_bytes(cdir + "assets.txt", assets_text());
            if (chance(0.5)) tmp_.write_bytes(cdir + "eval.txt", "0.1,0.02,0.2,0.1,0.2,1,0.1,1.5,3,2\n");
            if (chance(0.8)) tmp_.write_bytes(cdir + "moneys.txt", std::to_string(rng_.below(50000)) + "\n");
            std::string stocks;
            const int held = rng_.below(6);
            for (int h = 0; h < held; ++h) {
                const int shares = chance(0.2) ? 0 : 100 * (1 + rng_.below(10));
                stocks += pick(codes_) + ",n,2024-01-02,10,10," + std::to_string(shares) + ",9\n";
            }
            // Makes the clone folder even when no file was drawn for it.
            tmp_.make_dir(cdir);
            if (!stocks.empty()) tmp_.write_bytes(cdir + "stocks.txt", stocks);
        }
    }

    const testsupport::TempDir& tmp_;
    storegen::SynthRng rng_;
    std::vector<std::string> dates_;
    const std::vector<std::string> codes_ = {"300001", "300002", "300003", "000001", "000002",
                                             "600001", "600002", "688001", "601999", "830001"};
};

// Forty seeds, each on a cleared store: the page from get_simulation_data must equal, byte for
// byte and in printed lines, the page built on a reader made with false for each page.
TEST_F(SimulationReads, PagesEqualThePageOfFreshReads) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        fs::remove_all(tmp.file("stockhis"));
        fs::remove_all(tmp.file("localdata/moni"));
        RandomStore(tmp, seed).write();
        const auto fresh = printed([&] {
            app::StoreReads reads(api->dir(), false);
            return app::simulation_data(api->run_context(), reads);
        });
        const auto page = printed([&] { return app::get_simulation_data(api->run_context()); });
        // Assets are drawn as 1000 plus a draw, never 0, so the whole-call failure on a first
        // asset of 0 cannot arise and every seed must succeed.
        ASSERT_EQ(fresh.first["success"], true) << fresh.first;
        EXPECT_EQ(cf::dump_json(page.first), cf::dump_json(fresh.first));
        EXPECT_EQ(page.second, fresh.second);
    }
}

}  // namespace
}  // namespace apptest
