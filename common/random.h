// The process's one pseudo-random generator.
//
// Seeded from the system at first use, never from a fixed seed, so that the clones of a run
// draw differently every time. Draws are serialized by a lock, so any thread may use it.
// Tests may reseed it to make a run reproducible.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace cf {

class SharedRandom {
public:
    // A uniform integer in [lo, hi], both ends included.
    std::int64_t uniform_int(std::int64_t lo, std::int64_t hi);

    // Shuffles the sequence in place, every order equally likely.
    template <class T>
    void shuffle(std::vector<T>& items) {
        std::lock_guard lock(mu_);
        // Fisher-Yates from the back, each position drawing from the ones not yet placed.
        for (std::size_t i = items.size(); i > 1; --i) {
            std::uniform_int_distribution<std::size_t> pick(0, i - 1);
            const std::size_t j = pick(engine_);
            if (j != i - 1) std::swap(items[i - 1], items[j]);
        }
    }

    // Replaces the generator's state; for tests only.
    void reseed(std::uint64_t seed);

    SharedRandom();

private:
    std::mutex mu_;
    std::mt19937_64 engine_;
};

SharedRandom& shared_random();

}  // namespace cf
