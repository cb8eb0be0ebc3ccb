// The program's one hash of texts.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace cf {

// Hash of a text, transparent: a std::unordered_map or std::unordered_set keyed by std::string
// with `TextHash` and std::equal_to<> looks up a std::string_view (or a literal) without making a
// string first. Every hashed table of texts in the program uses it.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace cf
