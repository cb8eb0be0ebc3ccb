/*
 * Implements the xoshiro256** generator and the process's shared instance of it. reseed fills the
 * four state words from one seed, next advances the state, and below maps next() into [0, n) by
 * keeping the high word of a 128-bit product. SharedRandom puts one generator behind a mutex,
 * seeded from std::random_device when shared_random() is first called.
 */
#include "common/random.h"

#include <random>
#include <stdexcept>

namespace cf {

namespace {

// k must be 1 to 63, since a shift by 64 is undefined; the callers pass 7 and 45.
std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

std::uint64_t system_seed() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

void Xoshiro256ss::reseed(std::uint64_t seed) noexcept {
    // splitmix64 spreads the one seed over the four words of state.
    std::uint64_t x = seed;
    for (std::uint64_t& w : s_) {
        x += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        w = z ^ (z >> 31);
    }
}

std::uint64_t Xoshiro256ss::next() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

std::uint64_t Xoshiro256ss::below(std::uint64_t n) noexcept {
    unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
    auto low = static_cast<std::uint64_t>(m);
    // Only a low word below n can be biased: for n = 3, threshold is 1, so only low == 0 redraws.
    if (low < n) {
        const std::uint64_t threshold = (0 - n) % n;  // 2^64 mod n
        while (low < threshold) {
            m = static_cast<unsigned __int128>(next()) * n;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

SharedRandom::SharedRandom() : gen_(system_seed()) {}

std::int64_t SharedRandom::uniform_int(std::int64_t lo, std::int64_t hi) {
    if (hi < lo) throw std::invalid_argument("uniform_int: empty range");
    std::lock_guard lock(mu_);
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    // The whole int64 range: span + 1 would wrap to 0, so the raw draw is used.
    if (span == UINT64_MAX) return static_cast<std::int64_t>(gen_.next());
    // For lo = -2, hi = 1: span is 3, below(4) gives 0 to 3, and the wrapping sum gives -2 to 1.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + gen_.below(span + 1));
}

void SharedRandom::reseed(std::uint64_t seed) {
    std::lock_guard lock(mu_);
    gen_.reseed(seed);
}

SharedRandom& shared_random() {
    static SharedRandom instance;
    return instance;
}

}  // namespace cf
