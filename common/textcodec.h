// Text codecs and Unicode helpers. Texts in memory are UTF-8; files are GBK or UTF-8.
//
// Decoding and encoding are strict: an undecodable byte sequence or an unencodable
// character throws `CodecError`. No byte-order mark is ever added or removed.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace cf {

struct CodecError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Encoding { Gbk, Utf8 };

// Accepts the usual spellings ("gbk", "GBK", "cp936", "utf-8", "utf8", "UTF_8", ...);
// throws std::invalid_argument for an unknown encoding name.
Encoding encoding_from_name(std::string_view name);

// Bytes in `enc` to UTF-8 text, and back. Both throw CodecError on bad input.
std::string decode(std::string_view bytes, Encoding enc);
std::string encode(std::string_view utf8, Encoding enc);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view s) noexcept;

// `s` with every byte sequence that is not well-formed UTF-8 replaced by U+FFFD (one per byte),
// so that any text, an error message naming a file for instance, can go into a JSON reply.
std::string utf8_safe(std::string_view s);

// Reads one code point at `pos` of well-formed UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept;
void append_utf8(std::string& out, char32_t cp);

// ASCII digits only ("0" to "9"), for codes and numbers in file names and settings.
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// A non-empty text of ASCII digits only.
constexpr bool all_ascii_digits(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_ascii_digit(c)) return false;
    return true;
}

// `s` with the ASCII letters A-Z in lower case; every other byte unchanged (for URL schemes,
// header names and file names compared without case).
std::string ascii_lower(std::string_view s);

// The value 0-9 of a Unicode decimal digit (general category Nd, as of Unicode 15: the ASCII
// digits, the full-width digits and the decimal digits of every script), or -1 for any other
// code point. The one table of decimal digits in the program.
int decimal_digit_value(char32_t cp) noexcept;
inline bool is_decimal_digit(char32_t cp) noexcept { return decimal_digit_value(cp) >= 0; }

// Unicode white space as the strips of this system see it: the blanks, tab, LF, VT, FF, CR,
// U+001C-U+001F, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000. The byte-order mark U+FEFF is not white space.
bool is_space(char32_t cp) noexcept;
std::string_view strip(std::string_view s) noexcept;
std::string_view lstrip(std::string_view s) noexcept;
std::string_view rstrip(std::string_view s) noexcept;
// `strip` for the cells of the tables, with a shortcut for the usual cell that starts and ends
// with a visible ASCII character.
inline std::string_view strip_cell(std::string_view s) noexcept {
    if (!s.empty()) {
        const auto a = static_cast<unsigned char>(s.front());
        const auto b = static_cast<unsigned char>(s.back());
        if (a > 0x20 && a < 0x80 && b > 0x20 && b < 0x80) return s;
    }
    return strip(s);
}

// Line ends as text files are read: CR LF, LF and a lone CR each become one LF.
std::string normalize_newlines(std::string_view s);
// The same, in place (the text only shrinks); no copy when it holds no CR.
void normalize_newlines_in_place(std::string& s) noexcept;
// Line ends as text files are written: every LF becomes CR LF (other characters unchanged).
std::string expand_newlines(std::string_view s);

}  // namespace cf
