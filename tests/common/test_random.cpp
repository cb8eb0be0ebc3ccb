/*
 * Checks the shared random source: shuffle yields permutations with all orders about equally
 * likely, a seed reproduces the sequence, uniform_int keeps to its inclusive bounds and rejects a
 * reversed range, and the process-wide instance can be drawn from by several threads at once.
 */
#include "common/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <thread>

namespace {

TEST(SharedRandom, ShuffleIsAPermutationAndUniform) {
    cf::SharedRandom rng;
    rng.reseed(7);
    // Every order of three items appears about equally often.
    std::array<int, 6> seen{};
    const int draws = 60000;
    for (int i = 0; i < draws; ++i) {
        std::vector<int> v{0, 1, 2};
        rng.shuffle(v);
        // v[0] picks one pair of codes and the order of the rest picks within it: {2,0,1} gives 4,
        // {2,1,0} gives 5, so the six orders map to 0 to 5.
        const int code = v[0] * 2 + (v[1] > v[2] ? 1 : 0);  // distinct per permutation
        ++seen[static_cast<std::size_t>(code)];
    }
    // Each order is expected 10000 times, with 1000 either way allowed.
    for (int n : seen) EXPECT_NEAR(n, draws / 6, draws / 60);
    std::vector<int> big(1000);
    std::iota(big.begin(), big.end(), 0);
    rng.shuffle(big);
    std::vector<int> sorted = big;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(sorted[i], i);
}

TEST(SharedRandom, ReseedReproducesAndThreadsMayShare) {
    // A reversed range throws; equal bounds return that single value.
    EXPECT_THROW(cf::shared_random().uniform_int(2, 1), std::invalid_argument);
    EXPECT_EQ(cf::shared_random().uniform_int(5, 5), 5);
    cf::SharedRandom a, b;
    a.reseed(42);
    b.reseed(42);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.uniform_int(0, 1000), b.uniform_int(0, 1000));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) {
                const auto v = cf::shared_random().uniform_int(1, 6);
                ASSERT_GE(v, 1);
                ASSERT_LE(v, 6);
            }
        });
    for (auto& t : threads) t.join();
}

}  // namespace
