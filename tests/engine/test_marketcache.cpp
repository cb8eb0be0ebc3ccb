// The run's cache of stocks laid out by trading day: one entry per code, whether the code comes
// from the stock map, from `prepare` or is met only while stepping, also when threads ask at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/marketcache.h"
#include "engine_fixture.h"

namespace {

using engine::detail::MarketCache;
using engine::detail::StockDays;
using enginetest::bar;
using enginetest::Market;
using testsupport::Security;

struct MarketCacheTest : ::testing::Test {
    // The index trades 01-02 .. 01-05; 300002 has no bar on 01-03.
    Market market{
        {Security{"sh.000001",
                  {bar("2024-01-02", 300000, 299000, 300000), bar("2024-01-03", 300000, 299000, 300000),
                   bar("2024-01-04", 300000, 299000, 300000), bar("2024-01-05", 300000, 299000, 300000)},
                  {}},
         Security{"300001",
                  {bar("2024-01-02", 10, 9, 10), bar("2024-01-03", 11, 10, 11), bar("2024-01-04", 12, 11, 12),
                   bar("2024-01-05", 13, 12, 13)},
                  {}},
         Security{"300002",
                  {bar("2024-01-02", 20, 19, 20), bar("2024-01-04", 21, 20, 21), bar("2024-01-05", 22, 21, 22)},
                  {}}}};
};

std::vector<std::string> numbered(const std::string& head, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(head + std::to_string(i));
    return out;
}

TEST_F(MarketCacheTest, EveryCodeHasOneEntryWhereverItComesFrom) {
    MarketCache cache(market.alls, market.dp, market.cqs);
    const StockDays* first = &cache.days("300001");

    // More prepared codes than a first table would hold, one of them a code of the stock map.
    std::vector<std::string> prepared = numbered("P", 200);
    prepared.push_back("300001");
    cache.prepare(std::vector<std::string_view>(prepared.begin(), prepared.end()));
    const std::vector<std::string> later = numbered("L", 200);  // met only now

    struct Case {
        std::string code;
        bool in_map;
    };
    std::vector<Case> cases = {{"300001", true}, {"300002", true}};
    for (const std::string& c : prepared)
        if (c != "300001") cases.push_back({c, false});
    for (const std::string& c : later) cases.push_back({c, false});

    std::set<const StockDays*> seen;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        const StockDays& d = cache.days(k.code);
        EXPECT_EQ(d.code, k.code);
        EXPECT_EQ(d.stock != nullptr, k.in_map);
        EXPECT_EQ(d.laid_out, k.in_map);
        EXPECT_EQ(&cache.days(k.code), &d);
        seen.insert(&d);
    }
    EXPECT_EQ(seen.size(), cases.size());
    EXPECT_EQ(&cache.days("300001"), first);  // preparing a known code leaves its entry alone

    const StockDays& gap = cache.days("300002");
    EXPECT_EQ(gap.row_on, (std::vector<std::int32_t>{0, -1, 1, 2}));
    EXPECT_EQ(gap.pre_row, (std::vector<std::int32_t>{0, 0, 1, 2}));
    EXPECT_EQ(cache.day_of("2024-01-04"), 2);
    EXPECT_EQ(cache.day_of("2024-01-06"), -1);
}

TEST_F(MarketCacheTest, ThreadsAskingAtOnceShareOneEntryPerCode) {
    MarketCache cache(market.alls, market.dp, market.cqs);
    std::vector<std::string> codes = numbered("L", 64);
    codes.push_back("300001");
    codes.push_back("300002");
    constexpr std::size_t kThreads = 8;
    std::vector<std::vector<const StockDays*>> got(kThreads, std::vector<const StockDays*>(codes.size()));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread starts at another place, so that threads meet new codes at once.
            for (std::size_t i = 0; i < codes.size(); ++i) {
                const std::size_t at = (i + t * 7) % codes.size();
                got[t][at] = &cache.days(codes[at]);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (std::size_t t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]) << t;
    for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(got[0][i]->code, codes[i]);
    EXPECT_EQ(got[0][codes.size() - 1]->row_on, (std::vector<std::int32_t>{0, -1, 1, 2}));
}

}  // namespace
