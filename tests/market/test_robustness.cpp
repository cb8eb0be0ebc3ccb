// Damaged store files give an error or a usable object, never a crash (run under the
// sanitizers to make that check sharp).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "market/stocks.h"
#include "market_fixture.h"

namespace {

using markettest::StoreTest;

// Applies one to four random edits: replace a character, insert one, or erase up to three. New
// characters come from a pool of separators, digits, number-like letters and bytes outside ASCII.
// Editing stops early if the text becomes empty.
std::string mutate(std::string s, std::mt19937& rng) {
    static const std::string pool = ",,,\n\n\r -.0123456789eEnaif\x80\xff\xa1\xa1";
    std::uniform_int_distribution<int> edits(1, 4);
    const int n = edits(rng);
    for (int k = 0; k < n && !s.empty(); ++k) {
        // Building the position range needs a non-empty string, which the loop condition
        // guarantees.
        std::uniform_int_distribution<std::size_t> at(0, s.size() - 1);
        std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
        switch (rng() % 3) {
            case 0: s[at(rng)] = pool[pick(rng)]; break;
            case 1: s.insert(at(rng), 1, pool[pick(rng)]); break;
            // If the erase count reaches past the end, std::string::erase only removes up to the
            // end.
            default: s.erase(at(rng), 1 + rng() % 3); break;
        }
    }
    return s;
}

// Stock and index files alternate, so both load paths, including the index price division, see
// damaged input.
TEST_F(StoreTest, DamagedDayFilesNeverCrash) {
    const std::string good =
        "date,open,high,low,close,volume\n2022-01-04,10,11,9,10.5,1000\n2022-01-05,10.5,11,10,10.8,1200\n"
        "2022-01-07,10.8,12,10.1,11.9,900\n2022-01-10,11.9,12,11,11.2,800\n";
    // A fixed seed makes every run produce the same 400 damaged files.
    std::mt19937 rng(20240611);
    int loaded = 0, failed = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string text = mutate(good, rng);
        const std::string code = i % 2 == 0 ? "300001" : "sh.000001";
        write_raw(i % 2 == 0 ? "stockhis/szday/300001.csv" : "stockhis/zhishu/sh.000001.csv", text);
        testing::internal::CaptureStdout();
        try {
            const stocks::stockbase sb(code);
            ++loaded;
            // Reads on whatever loaded.
            (void)sb.get_pre_trade("2022-01-09");
            (void)sb.get_trade_dates("2022-01-01", "2022-12-31");
            (void)sb.get_idx("2022-01-06");
            // Reads every loaded row across text, price, indicator and factor columns.
            for (std::int64_t r = 0; r < sb.len; ++r) (void)sb.gv_set({"date", "close", "zdfudu", "facs"}, r);
            // seg_info, iszt and isdt need a row before the one they look at, so they run only
            // with at least two rows.
            if (sb.len > 1) {
                (void)sb.seg_info(sb.dates().front(), sb.dates().back());
                (void)sb.iszt(1);
                (void)sb.isdt(1);
            }
        } catch (const std::exception&) {
            ++failed;
        }
        testing::internal::GetCapturedStdout();
    }
    // Requiring both outcomes checks that the mutations are neither all harmless nor all fatal.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(failed, 0);
}

// Header with 17 columns. Transfer, bonus and cash sit in columns 3 to 5 and the ex-date in column
// 15.
TEST_F(StoreTest, DamagedExRightsFilesNeverCrash) {
    const std::string header = "代码,c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11,c12,c13,c14,c15,c16\n";
    const std::string good =
        header + "300001,a,b,3,2,1.5,,,,,,,,,,2022-01-05,x\n300002,a,b,,,0.8,,,,,,,,,,2022-01-06,\n";
    // The day file stays fixed, so only the ex-rights parsing and the factor chain built from it
    // see damage.
    write_raw("stockhis/szday/300001.csv",
              "date,open,high,low,close,volume\n2022-01-04,10,11,9,10,1\n2022-01-05,8,8,8,8,1\n2022-01-06,8,8,8,8,1\n");
    std::mt19937 rng(7);
    int ok = 0;
    for (int i = 0; i < 300; ++i) {
        write_raw("stockhis/chuquan/a.csv", mutate(good, rng));
        testing::internal::CaptureStdout();
        try {
            auto t = std::make_shared<const stocks::CqTable>(stocks::load_cqs({"300001", "300002"}));
            const stocks::stockbase sb("300001", t);
            (void)sb.real_fudu_a_id(0, sb.len - 1);
            ++ok;
        } catch (const std::exception&) {
        }
        testing::internal::GetCapturedStdout();
    }
    // At least one damaged table must still load and give a factor chain.
    EXPECT_GT(ok, 0);
}

}  // namespace
