// The day's candidate codes and their reordering.
//
// Kept apart from the clones so that the shuffle of one word type is the only one here: the
// generator's draw then compiles into the shuffle's loop.
#include <stdexcept>

#include "common/random.h"
#include "common/texthash.h"
#include "engine/celue.h"

namespace engine {

// Each code gets an entry in an open-addressing table that packs the upper 32 bits of its hash
// with its position plus one, so 0 marks an empty entry. The capacity is a power of two, at least
// 16 and at least twice the count: 20 codes give 64 entries. At least half the entries therefore
// stay empty, and every probe ends.
Candidates::Candidates(std::vector<std::string> codes) : codes_(std::move(codes)) {
    // Keeps every position plus one within the 32 low bits of a table entry.
    if (codes_.size() >= UINT32_MAX / 4) throw std::length_error("too many candidate codes");
    const auto n = static_cast<std::uint32_t>(codes_.size());
    first_.resize(n);
    std::size_t cap = 16;
    while (cap < codes_.size() * 2) cap <<= 1;
    table_.assign(cap, 0);
    mask_ = cap - 1;
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint64_t h = cf::TextHash{}(codes_[k]);
        const std::uint64_t tag = (h >> 32) << 32;
        std::size_t i = h & mask_;
        while (table_[i] != 0) {
            const std::uint64_t e = table_[i];
            // A repeated code stops at the entry of its first occurrence rather than adding an
            // entry of its own.
            if ((e >> 32 << 32) == tag && codes_[(e & 0xFFFFFFFFULL) - 1] == codes_[k]) break;
            i = (i + 1) & mask_;
        }
        if (table_[i] == 0) table_[i] = tag | (k + 1);
        // first_ maps each position to the first position that holds the same code.
        first_[k] = static_cast<std::uint32_t>((table_[i] & 0xFFFFFFFFULL) - 1);
        if (first_[k] != k) repeats_ = true;
    }

    // The packed form needs equal-length codes of at most 6 bytes. Each word carries its code,
    // with its position from bit 48 upward; 65536 codes keep that position within 16 bits.
    packed_ = n > 0 && n <= 65536 && codes_[0].size() <= 6;
    for (const std::string& c : codes_)
        if (c.size() != codes_[0].size()) packed_ = false;
    if (packed_) {
        width_ = static_cast<std::uint8_t>(codes_[0].size());
        words_.resize(n);
        for (std::uint32_t k = 0; k < n; ++k) words_[k] = code_word(codes_[k]) | static_cast<std::uint64_t>(k) << 48;
    } else {
        order_.resize(n);
        for (std::uint32_t k = 0; k < n; ++k) order_[k] = k;
        small_.assign(codes_.begin(), codes_.end());
    }
}

// Probes the same sequence as the constructor and returns the first position of the code, or -1
// once an empty entry is reached.
std::int64_t Candidates::find(std::string_view code) const noexcept {
    if (table_.empty()) return -1;
    const std::uint64_t h = cf::TextHash{}(code);
    const std::uint64_t tag = (h >> 32) << 32;
    std::size_t i = h & mask_;
    while (table_[i] != 0) {
        const std::uint64_t e = table_[i];
        if ((e >> 32 << 32) == tag) {
            const std::size_t k = (e & 0xFFFFFFFFULL) - 1;
            if (codes_[k] == code) return static_cast<std::int64_t>(k);
        }
        i = (i + 1) & mask_;
    }
    return -1;
}

std::vector<std::string> Candidates::ordered() const {
    std::vector<std::string> out;
    out.reserve(codes_.size());
    for (std::size_t i = 0; i < codes_.size(); ++i) out.push_back(codes_[index_at(i)]);
    return out;
}

void Candidates::shuffle() {
    // Packed words carry their positions, so shuffling them reorders codes and positions together.
    // Otherwise only the index order is shuffled, and codes_ stays as given.
    if (packed_)
        cf::shared_random().shuffle(words_);
    else
        cf::shared_random().shuffle(order_);
}

}  // namespace engine
