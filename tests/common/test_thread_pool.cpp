// The worker pool and its two ways of handing out work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_pool.h"

namespace {

// Fifty items with a window of three. The work function sleeps a different time for each index, so
// items finish out of order. take must still return them in index order, and the hand-out callback
// must see the indices in order and never more than two past the last one taken.
TEST(OrderedTasks, ResultsComeInOrderAndTheHandOutStaysWithinTheWindow) {
    cf::ThreadPool pool(4);
    std::vector<std::size_t> handed;  // written on the caller's thread only
    std::size_t taken = 0;
    std::size_t most_ahead = 0;
    cf::OrderedTasks<std::string> work(
        pool, 50, 3,
        [](std::size_t i) {
            // For example, i = 1 sleeps 119 µs, i = 2 sleeps 238 µs and i = 3 only 57 µs, so item
            // 3 usually finishes before item 2.
            std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 300));
            return std::to_string(i * i);
        },
        [&](std::size_t i) {
            handed.push_back(i);
            most_ahead = std::max(most_ahead, i - taken);
        });
    for (std::size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(work.take(i), std::to_string(i * i));
        // This is updated only after take returns, so hand-outs made during take(i) still measure
        // against i.
        taken = i + 1;
    }
    ASSERT_EQ(handed.size(), 50u);
    for (std::size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i], i);
    EXPECT_LE(most_ahead, 2u);  // item i + 2 at most while item i is awaited
}

// Item 5 throws, and take(5) must rethrow that exception. Leaving the scope must wait for running
// items and drop the ones not yet started.
TEST(OrderedTasks, AnErrorReachesTheCallerAtItsIndexAndLaterWorkIsDropped) {
    cf::ThreadPool pool(2);
    std::atomic<int> ran{0};
    {
        cf::OrderedTasks<int> work(pool, 100, 4, [&](std::size_t i) {
            ++ran;
            if (i == 5) throw std::runtime_error("item 5 failed");
            return static_cast<int>(i);
        });
        for (int i = 0; i < 5; ++i) EXPECT_EQ(work.take(static_cast<std::size_t>(i)), i);
        try {
            work.take(5);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "item 5 failed");
        }
    }  // leaving waits for running work and drops the rest
    // With a window of four past the item taken, the count can't pass ten. Re-reading it after 20
    // ms shows that no item ran after the destructor returned.
    const int after = ran.load();
    EXPECT_LE(after, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran.load(), after);
}

TEST(RunAll, RunsEveryIndexOnceAndRethrowsTheLowestFailure) {
    cf::ThreadPool pool(3);
    std::vector<std::atomic<int>> count(200);
    cf::run_all(pool, count.size(), [&](std::size_t i) { ++count[i]; });
    for (const auto& c : count) EXPECT_EQ(c.load(), 1);

    try {
        // Two indices fail, and the rethrown error must be index 12's, whichever of the two
        // finishes first.
        cf::run_all(pool, 40, [](std::size_t i) {
            if (i == 31 || i == 12) throw std::runtime_error("index " + std::to_string(i));
        });
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "index 12");
    }
    // A count of zero must not call the function at all.
    cf::run_all(pool, 0, [](std::size_t) { ADD_FAILURE(); });
}

TEST(ThreadPool, CallersOnManyThreadsShareOnePool) {
    cf::ThreadPool& pool = cf::shared_pool();
    EXPECT_GE(pool.size(), 1u);
    std::vector<std::thread> callers;
    std::atomic<long> sum{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            // All four threads build their own ordered task set on the same shared pool at the
            // same time.
            cf::OrderedTasks<long> work(pool, 30, 2, [t](std::size_t i) { return static_cast<long>(i) * t; });
            for (std::size_t i = 0; i < 30; ++i) sum += work.take(i);
        });
    for (std::thread& c : callers) c.join();
    // Thread t adds i * t for i from 0 to 29, which is 435 * t, so the four threads together give
    // 435 * 6.
    EXPECT_EQ(sum.load(), 435L * (0 + 1 + 2 + 3));
}

}  // namespace
