// Strict GBK and UTF-8 codecs, Unicode white space and decimal digits, line-end helpers.
//
// GBK goes through glibc's iconv, with two corrections towards the strict GBK table:
// the single byte 0x80 is refused when decoding (glibc reads it as U+20AC), and U+20AC and
// the tag characters U+E0000-U+E007F are refused when encoding (glibc writes 0x80 for the
// former and silently drops the latter). Runs of ASCII bytes never reach iconv: they are
// copied, so an all-ASCII file converts at memory speed.
#include "common/textcodec.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace cf {

namespace {

inline unsigned char byte_at(std::string_view s, std::size_t i) noexcept { return static_cast<unsigned char>(s[i]); }

// Index of the first byte >= 0x80 at or after `i`, or s.size().
std::size_t skip_ascii(std::string_view s, std::size_t i) noexcept {
    const std::size_t n = s.size();
    const char* p = s.data();
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < n && byte_at(s, i) < 0x80) ++i;
    return i;
}

// Length of the well-formed UTF-8 sequence that starts at `i` (which holds a byte >= 0x80),
// and its code point; 0 when the bytes there are not a well-formed sequence.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) noexcept {
    const std::size_t n = s.size();
    const unsigned char b0 = byte_at(s, i);
    std::size_t len;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;  // continuation byte, overlong lead C0/C1, or F5-FF
    }
    if (n - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte_at(s, i + k);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (true) {
        i = skip_ascii(s, i);
        if (i >= n) return std::string_view::npos;
        char32_t cp;
        const std::size_t len = utf8_sequence(s, i, cp);
        if (len == 0) return i;
        i += len;
    }
}

std::string hex_byte(unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

std::string code_point_name(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return buf;
}

[[noreturn]] void throw_bad_utf8(std::string_view s, std::size_t at, const char* what) {
    const std::size_t n = s.size();
    const unsigned char b = byte_at(s, at);
    std::string msg = std::string(what) + ": ";
    // Tell a sequence cut short by the end of the input from a plainly wrong byte.
    std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    bool truncated = need > 0 && b >= 0xC2 && b <= 0xF4 && n - at < need;
    if (truncated) {
        for (std::size_t k = at + 1; k < n; ++k)
            if ((byte_at(s, k) & 0xC0) != 0x80) truncated = false;
    }
    if (truncated)
        msg += "truncated UTF-8 sequence at the end of the input (byte offset " + std::to_string(at) + ")";
    else
        msg += "invalid UTF-8 byte " + hex_byte(b) + " at byte offset " + std::to_string(at);
    throw CodecError(msg);
}

// One iconv descriptor per direction and thread (iconv_t is not thread-safe).
class Converter {
public:
    Converter(const char* to, const char* from) : to_(to), from_(from) {}
    ~Converter() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    iconv_t get() {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) {
            cd_ = iconv_open(to_, from_);
            if (cd_ == reinterpret_cast<iconv_t>(-1))
                throw CodecError(std::string("cannot open the converter from ") + from_ + " to " + to_ + ": " +
                                 std::strerror(errno));
        }
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        return cd_;
    }

private:
    const char* to_;
    const char* from_;
    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

Converter& gbk_decoder() {
    thread_local Converter c("UTF-8", "GBK");
    return c;
}

Converter& gbk_encoder() {
    thread_local Converter c("GBK", "UTF-8");
    return c;
}

// Converts bytes [begin, end) of `in` with `cd`, appending to `out`. On failure returns the
// errno and sets `fail_at` to the offset (in `in`) of the input that could not be converted.
int run_iconv(iconv_t cd, std::string_view in, std::size_t begin, std::size_t end, std::size_t out_factor,
              std::string& out, std::size_t& fail_at) {
    const std::size_t old = out.size();
    const std::size_t room = (end - begin) * out_factor + 8;
    out.resize(old + room);
    char* ip = const_cast<char*>(in.data()) + begin;
    std::size_t il = end - begin;
    char* op = out.data() + old;
    std::size_t ol = room;
    const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
    const int err = r == static_cast<std::size_t>(-1) ? errno : 0;
    out.resize(old + (room - ol));
    if (err == 0 && il != 0) {
        fail_at = static_cast<std::size_t>(ip - in.data());
        return E2BIG;  // cannot happen with the room given; reported rather than ignored
    }
    fail_at = static_cast<std::size_t>(ip - in.data());
    return err;
}

std::string decode_gbk(std::string_view bytes) {
    std::string out;
    out.reserve(2 * bytes.size() + 16);  // room for every segment without a reallocation
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    while (i < n) {
        const std::size_t j = skip_ascii(bytes, i);
        out.append(bytes.data() + i, j - i);
        i = j;
        if (i >= n) break;
        // A run of double-byte characters: lead byte >= 0x81, then any trail byte (iconv checks it).
        std::size_t k = i;
        bool stray_80 = false;  // glibc would read a lone 0x80 as U+20AC; strict GBK has no such byte
        while (k < n && byte_at(bytes, k) >= 0x80) {
            if (byte_at(bytes, k) == 0x80) {
                stray_80 = true;
                break;
            }
            k = (k + 2 <= n) ? k + 2 : n;
        }
        if (cd == reinterpret_cast<iconv_t>(-1)) cd = gbk_decoder().get();
        std::size_t fail_at = 0;
        const int err = k > i ? run_iconv(cd, bytes, i, k, 2, out, fail_at) : 0;
        if (err == EINVAL)
            throw CodecError("cannot decode GBK: truncated double-byte character at the end of the input (byte " +
                             hex_byte(byte_at(bytes, fail_at)) + " at byte offset " + std::to_string(fail_at) + ")");
        if (err != 0) {
            std::string msg = "cannot decode GBK: invalid byte sequence " + hex_byte(byte_at(bytes, fail_at));
            if (fail_at + 1 < n) msg += " " + hex_byte(byte_at(bytes, fail_at + 1));
            msg += " at byte offset " + std::to_string(fail_at);
            throw CodecError(msg);
        }
        if (stray_80) throw CodecError("cannot decode GBK: invalid byte 0x80 at byte offset " + std::to_string(k));
        i = k;
    }
    return out;
}

std::string encode_gbk(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);  // GBK never needs more bytes than UTF-8
    const std::size_t n = text.size();
    std::size_t i = 0;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    auto unencodable = [&](std::size_t at, char32_t cp) {
        std::string ch;
        append_utf8(ch, cp);
        return CodecError("cannot encode character " + code_point_name(cp) + " '" + ch + "' at byte offset " +
                          std::to_string(at) + " in GBK");
    };
    while (i < n) {
        const std::size_t j = skip_ascii(text, i);
        out.append(text.data() + i, j - i);
        i = j;
        if (i >= n) break;
        // A run of non-ASCII characters, checked as UTF-8 and against the two places where glibc
        // departs from the strict table; whatever comes before a refused character is converted
        // first, so that the error names the first offending character.
        std::size_t k = i;
        char32_t refused = 0;
        bool bad_utf8 = false;
        while (k < n && byte_at(text, k) >= 0x80) {
            char32_t cp;
            const std::size_t len = utf8_sequence(text, k, cp);
            if (len == 0) {
                bad_utf8 = true;
                break;
            }
            if (cp == 0x20AC || (cp >= 0xE0000 && cp <= 0xE007F)) {
                refused = cp;
                break;
            }
            k += len;
        }
        if (cd == reinterpret_cast<iconv_t>(-1)) cd = gbk_encoder().get();
        std::size_t fail_at = 0;
        const int err = k > i ? run_iconv(cd, text, i, k, 1, out, fail_at) : 0;
        if (err != 0) {
            char32_t cp = 0;
            if (fail_at < n && utf8_sequence(text, fail_at, cp) != 0) throw unencodable(fail_at, cp);
            throw CodecError("cannot encode GBK at byte offset " + std::to_string(fail_at) + ": " + std::strerror(err));
        }
        if (bad_utf8) throw_bad_utf8(text, k, "cannot encode GBK");
        if (refused != 0) throw unencodable(k, refused);
        i = k;
    }
    return out;
}

std::string checked_utf8(std::string_view s, const char* what) {
    const std::size_t bad = first_invalid_utf8(s);
    if (bad != std::string_view::npos) throw_bad_utf8(s, bad, what);
    return std::string(s);
}

bool ascii_space(unsigned char b) noexcept { return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20); }

}  // namespace

Encoding encoding_from_name(std::string_view name) {
    std::string key;
    for (char c : strip(name)) {
        if (c == '-' || c == '_' || c == ' ') continue;
        key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (key == "gbk" || key == "cp936" || key == "ms936" || key == "936") return Encoding::Gbk;
    if (key == "utf8" || key == "u8" || key == "utf" || key == "cp65001") return Encoding::Utf8;
    throw std::invalid_argument("unknown encoding: '" + std::string(name) + "'");
}

std::string decode(std::string_view bytes, Encoding enc) {
    if (enc == Encoding::Gbk) return decode_gbk(bytes);
    return checked_utf8(bytes, "cannot decode UTF-8");
}

std::string encode(std::string_view utf8, Encoding enc) {
    if (enc == Encoding::Gbk) return encode_gbk(utf8);
    return checked_utf8(utf8, "cannot encode UTF-8");
}

bool valid_utf8(std::string_view s) noexcept { return first_invalid_utf8(s) == std::string_view::npos; }

std::string utf8_safe(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 1;
        if (b >= 0xC2 && b <= 0xDF)
            len = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            len = 3;
        else if (b >= 0xF0 && b <= 0xF4)
            len = 4;
        if (i + len <= s.size() && valid_utf8(s.substr(i, len))) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept {
    if (pos >= s.size()) return 0;
    const unsigned char b = byte_at(s, pos);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    char32_t cp;
    const std::size_t len = utf8_sequence(s, pos, cp);
    if (len == 0) {  // not well-formed: step over one byte
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

// The code points of digit zero of every script with decimal digits, ascending; each run of ten
// consecutive code points from there holds the digits 0 to 9 (the mathematical digits at
// U+1D7CE-U+1D7FF are five such runs).
constexpr char32_t kDigitZeros[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,   0xCE6,
    0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,
    0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,
    0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0,
    0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

}  // namespace

int decimal_digit_value(char32_t cp) noexcept {
    const char32_t* it = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), cp);
    if (it == std::begin(kDigitZeros)) return -1;
    const char32_t zero = *(it - 1);
    return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

bool is_space(char32_t cp) noexcept {
    if (cp < 0x80) return ascii_space(static_cast<unsigned char>(cp));
    switch (cp) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view lstrip(std::string_view s) noexcept {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char b = byte_at(s, i);
        if (b < 0x80) {
            if (!ascii_space(b)) break;
            ++i;
            continue;
        }
        char32_t cp;
        const std::size_t len = utf8_sequence(s, i, cp);
        if (len == 0 || !is_space(cp)) break;
        i += len;
    }
    return s.substr(i);
}

std::string_view rstrip(std::string_view s) noexcept {
    std::size_t end = s.size();
    while (end > 0) {
        const unsigned char b = byte_at(s, end - 1);
        if (b < 0x80) {
            if (!ascii_space(b)) break;
            --end;
            continue;
        }
        // Step back to the lead byte of the last sequence (at most three continuation bytes).
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (byte_at(s, start) & 0xC0) == 0x80) --start;
        char32_t cp;
        const std::size_t len = utf8_sequence(s, start, cp);
        if (len == 0 || start + len != end || !is_space(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view strip(std::string_view s) noexcept { return rstrip(lstrip(s)); }

std::string normalize_newlines(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    const void* first = n ? std::memchr(p, '\r', n) : nullptr;
    if (!first) return std::string(s);
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const void* cr = std::memchr(p + i, '\r', n - i);
        if (!cr) {
            out.append(p + i, n - i);
            break;
        }
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(cr) - p);
        out.append(p + i, at - i);
        out += '\n';
        i = at + 1;
        if (i < n && p[i] == '\n') ++i;
    }
    return out;
}

void normalize_newlines_in_place(std::string& s) noexcept {
    char* p = s.data();
    const std::size_t n = s.size();
    const void* first = n ? std::memchr(p, '\r', n) : nullptr;
    if (!first) return;
    std::size_t r = static_cast<std::size_t>(static_cast<const char*>(first) - p);  // read index
    std::size_t w = r;                                                              // write index
    while (r < n) {
        // p[r] is a CR here.
        p[w++] = '\n';
        ++r;
        if (r < n && p[r] == '\n') ++r;
        const void* cr = r < n ? std::memchr(p + r, '\r', n - r) : nullptr;
        const std::size_t stop = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - p) : n;
        std::memmove(p + w, p + r, stop - r);
        w += stop - r;
        r = stop;
    }
    s.resize(w);
}

std::string expand_newlines(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::string out;
    out.reserve(n + n / 32 + 16);
    std::size_t i = 0;
    while (i < n) {
        const void* lf = std::memchr(p + i, '\n', n - i);
        if (!lf) {
            out.append(p + i, n - i);
            break;
        }
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
        out.append(p + i, at - i);
        out += "\r\n";
        i = at + 1;
    }
    return out;
}

}  // namespace cf
