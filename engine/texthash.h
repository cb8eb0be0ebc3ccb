// Hashing and comparing short texts (stock codes, dates) without library calls.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace engine {

// Fast hash of a short text (stock codes are six characters): up to 8 bytes are read as one
// word (two overlapping 4-byte loads from 4 bytes on), longer texts word by word; each word is
// mixed in with the finalizer of a well-known 64-bit hash.
inline std::uint64_t mix64(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

inline std::uint64_t short_hash(std::string_view s) noexcept {
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n >= 4 && n <= 8) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        return mix64((static_cast<std::uint64_t>(a) << 32 | b) ^ (static_cast<std::uint64_t>(n) << 56));
    }
    std::uint64_t h = n;
    if (n < 4) {
        for (std::size_t i = 0; i < n; ++i) h = (h << 8) | static_cast<unsigned char>(p[i]);
        return mix64(h);
    }
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t w = 0;
        const std::size_t k = n - i < 8 ? n - i : 8;
        std::memcpy(&w, p + i, k);
        h = mix64(h ^ w);
    }
    return h;
}

// Equality of two short texts without a library call for the common short case.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The bytes of a code of at most 8 bytes as one word, in memory order.
inline std::uint64_t code_word(std::string_view code) noexcept {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < code.size(); ++i)
        w |= static_cast<std::uint64_t>(static_cast<unsigned char>(code[i])) << (8 * i);
    return w;
}

}  // namespace engine
