// The process's one pseudo-random generator.
//
// Seeded from the system at first use, never from a fixed seed, so that the clones of a run
// draw differently every time. Draws are serialized by a lock, so any thread may use it.
// Tests may reseed it to make a run reproducible.
//
// The engine is xoshiro256** (fast, 256 bits of state, passes the usual statistical batteries)
// and bounded draws use Lemire's multiply-and-reject method, which is exactly uniform.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace cf {

class SharedRandom {
public:
    SharedRandom();

    // A uniform integer in [lo, hi], both ends included; throws std::invalid_argument when hi < lo.
    std::int64_t uniform_int(std::int64_t lo, std::int64_t hi);

    // Shuffles the sequence in place, every order equally likely.
    template <class T>
    void shuffle(std::vector<T>& items) {
        std::lock_guard lock(mu_);
        // Fisher-Yates from the back, each position drawing from the ones not yet placed.
        for (std::size_t i = items.size(); i > 1; --i) {
            const std::size_t j = static_cast<std::size_t>(below(i));
            if (j != i - 1) std::swap(items[i - 1], items[j]);
        }
    }

    // Replaces the generator's state; for tests only.
    void reseed(std::uint64_t seed);

private:
    std::uint64_t next() noexcept;
    // A uniform integer in [0, n), n > 0. Caller holds the lock.
    std::uint64_t below(std::uint64_t n) noexcept;
    void seed_from(std::uint64_t seed) noexcept;

    std::mutex mu_;
    std::uint64_t s_[4];
};

SharedRandom& shared_random();

}  // namespace cf
