#include "common/random.h"

namespace cf {

namespace {
std::uint64_t system_seed() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}
}  // namespace

SharedRandom::SharedRandom() : engine_(system_seed()) {}

std::int64_t SharedRandom::uniform_int(std::int64_t lo, std::int64_t hi) {
    std::lock_guard lock(mu_);
    std::uniform_int_distribution<std::int64_t> dist(lo, hi);
    return dist(engine_);
}

void SharedRandom::reseed(std::uint64_t seed) {
    std::lock_guard lock(mu_);
    engine_.seed(seed);
}

SharedRandom& shared_random() {
    static SharedRandom instance;
    return instance;
}

}  // namespace cf
