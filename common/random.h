// Pseudo-random numbers: the generator itself, and the process's one shared instance of it.
//
// The generator is xoshiro256** seeded through splitmix64 (fast, 256 bits of state, the same
// numbers on every machine for a seed); bounded draws use Lemire's multiply-and-reject method,
// which is exactly uniform.
//
// The shared instance is seeded from the system at first use, never from a fixed seed, so that
// the clones of a run draw differently every time. Its draws are serialized by a lock, so any
// thread may use it. Tests may reseed it to make a run reproducible.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace cf {

class Xoshiro256ss {
public:
    explicit Xoshiro256ss(std::uint64_t seed) noexcept { reseed(seed); }

    void reseed(std::uint64_t seed) noexcept;
    std::uint64_t next() noexcept;
    // A uniform integer in [0, n), n > 0.
    std::uint64_t below(std::uint64_t n) noexcept;

private:
    std::array<std::uint64_t, 4> s_{};
};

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
            const std::size_t j = static_cast<std::size_t>(gen_.below(i));
            if (j != i - 1) std::swap(items[i - 1], items[j]);
        }
    }

    // Replaces the generator's state; for tests only.
    void reseed(std::uint64_t seed);

private:
    std::mutex mu_;
    Xoshiro256ss gen_;
};

SharedRandom& shared_random();

}  // namespace cf
