/*
 * Implements Value, a tagged raw buffer that holds none, booleans, integers, doubles and short
 * texts in place, while longer texts, lists and maps live in one reference-counted heap Block
 * shared by every copy. Copies and moves work on the whole raw buffer; only the block count needs
 * extra care, and release is the one place a block is freed. The file also gives the text forms of
 * values (Python-like literals for nested texts, shortest round-trip doubles) and turns texts into
 * numbers. parse_number tries a fast decimal path before a full grammar check that also accepts
 * Unicode decimal digits and digit-separating underscores.
 */
#include "common/value.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "common/textcodec.h"

namespace cf {

// ---------------------------------------------------------------------------------------------
// Storage

// One heap block per long text, list or map. Immutable once built; shared by reference count.
struct Value::Block {
    // Starts at 1 for the Value that creates the block; each copy adds one and each release takes
    // one, and the last release deletes the block.
    std::atomic<std::uint32_t> refs{1};
    // Only the member that matches the owning Value's tag is filled; the other two stay empty.
    std::string text;
    List list;
    Map map;
};

void Value::init_text(std::string_view s) {
    // Texts of up to kInlineText bytes stay inside raw_. Zeroing the buffer first leaves the
    // unused bytes defined, since copies and moves memcpy the whole buffer.
    if (s.size() <= kInlineText) {
        std::memset(raw_, 0, sizeof raw_);
        if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
        // known_text and truthy read the inline length back from byte 14.
        raw_[14] = static_cast<unsigned char>(s.size());
        set_tag(Tag::SmallText);
    } else {
        // A longer text gets its own block with a count of 1, owned by this value.
        auto* b = new Block;
        b->text.assign(s);
        set_block(b, Tag::HeapText);
    }
}

Value::Value(List items) {
    auto* b = new Block;
    b->list = std::move(items);
    set_block(b, Tag::List);
}

Value::Value(Map entries) {
    auto* b = new Block;
    b->map = std::move(entries);
    set_block(b, Tag::Map);
}

// A copy shares the block rather than duplicating it: the bytes, including the block pointer, are
// copied and then the count is raised.
Value::Value(const Value& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    if (heap()) block()->refs.fetch_add(1, std::memory_order_relaxed);
}

Value::Value(Value&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    // Retagging the source as None means a later release of it sees no heap block, so the moved
    // block's count is not dropped twice.
    o.set_tag(Tag::None);
}

Value& Value::operator=(const Value& o) noexcept {
    if (this != &o) {
        // The count of o's block is raised before this value drops its own, so when both share one
        // block the count never passes through zero in between.
        if (o.heap()) o.block()->refs.fetch_add(1, std::memory_order_relaxed);
        release();
        std::memcpy(raw_, o.raw_, sizeof raw_);
    }
    return *this;
}

Value& Value::operator=(Value&& o) noexcept {
    if (this != &o) {
        release();
        std::memcpy(raw_, o.raw_, sizeof raw_);
        o.set_tag(Tag::None);
    }
    return *this;
}

void Value::release() noexcept {
    if (heap()) {
        Block* b = block();
        // fetch_sub returns the count before the decrement; 1 means this value was the last
        // holder, so the block and its text, list or map are freed.
        if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
    }
    // Retagged in every case, so a released value holds nothing and a second release does nothing.
    set_tag(Tag::None);
}

// ---------------------------------------------------------------------------------------------
// Access

Kind Value::kind() const noexcept {
    switch (tag()) {
        case Tag::None: return Kind::None;
        case Tag::Bool: return Kind::Bool;
        case Tag::Int: return Kind::Int;
        case Tag::Double: return Kind::Double;
        case Tag::SmallText:
        case Tag::HeapText: return Kind::Text;
        case Tag::List: return Kind::List;
        case Tag::Map: return Kind::Map;
    }
    // Reached only for a tag outside the switch; such a value reads as none.
    return Kind::None;
}

namespace {
[[noreturn]] void wrong_kind(const char* wanted, const Value& v) {
    static const char* names[] = {"none", "boolean", "integer", "double", "text", "list", "map"};
    // The names array is indexed by the numeric value of Kind. A text passed to as_int, for
    // example, throws "value is text, not an integer".
    throw std::runtime_error(std::string("value is ") + names[static_cast<int>(v.kind())] + ", not " + wanted);
}
}  // namespace

bool Value::as_bool() const {
    if (!is_bool()) wrong_kind("a boolean", *this);
    // A boolean keeps its state in the first raw byte.
    return raw_[0] != 0;
}

// Does no kind check: the caller must already know the value is an integer or a boolean, which
// reads as 0 or 1.
std::int64_t Value::known_int() const noexcept { return is_bool() ? (raw_[0] != 0 ? 1 : 0) : raw_int(); }

std::int64_t Value::as_int() const {
    // Booleans pass as 0 or 1, but a double is rejected even when it is whole.
    if (!is_int() && !is_bool()) wrong_kind("an integer", *this);
    return known_int();
}

double Value::as_double() const {
    if (is_double()) return raw_double();
    if (is_int()) return static_cast<double>(raw_int());
    // Integers and booleans widen to double; none, texts, lists and maps fall through to the
    // throw.
    if (is_bool()) return raw_[0] != 0 ? 1.0 : 0.0;
    wrong_kind("a number", *this);
}

std::string_view Value::known_text() const noexcept {
    // The view of an inline text points into this value's own buffer, so it stays valid only while
    // this value is unchanged and alive.
    if (tag() == Tag::SmallText) return {reinterpret_cast<const char*>(raw_), raw_[14]};
    return block()->text;
}

std::string_view Value::text() const {
    if (!is_text()) wrong_kind("a text", *this);
    return known_text();
}

const List& Value::as_list() const {
    if (!is_list()) wrong_kind("a list", *this);
    return block()->list;
}

const Map& Value::as_map() const {
    if (!is_map()) wrong_kind("a map", *this);
    return block()->map;
}

bool Value::truthy() const noexcept {
    switch (tag()) {
        case Tag::None: return false;
        case Tag::Bool: return raw_[0] != 0;
        case Tag::Int: return raw_int() != 0;
        case Tag::Double: return raw_double() != 0.0;  // a not-a-number is true
        // An inline text is truthy when its length byte is non-zero.
        case Tag::SmallText: return raw_[14] != 0;
        case Tag::HeapText: return !block()->text.empty();
        case Tag::List: return !block()->list.empty();
        case Tag::Map: return !block()->map.empty();
    }
    return false;
}

const Value* Value::find(std::string_view key) const noexcept {
    if (!is_map()) return nullptr;
    // Linear search in entry order; the first entry with the key wins.
    for (const auto& [k, v] : block()->map)
        if (k == key) return &v;
    return nullptr;
}

bool operator==(const Value& a, const Value& b) noexcept {
    if (a.is_number() && b.is_number()) {
        if (a.is_double() || b.is_double()) {
            // An integer against a double compares by exact value, not after rounding the integer.
            if (a.is_double() && b.is_double()) return a.raw_double() == b.raw_double();
            const double d = a.is_double() ? a.raw_double() : b.raw_double();
            const std::int64_t i = a.is_double() ? b.known_int() : a.known_int();
            // NaN fails both comparisons, and doubles outside [-2^63, 2^63) cannot equal any
            // 64-bit integer; the cast below would be undefined for them.
            if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
            if (d != std::trunc(d)) return false;
            // Comparing exactly matters near 2^53: the integer 9007199254740993 against the double
            // 9007199254740992.0 gives false here, though converting the integer to double would
            // round it to equal.
            return static_cast<std::int64_t>(d) == i;
        }
        // Booleans take part as 0 and 1, so True == 1 holds.
        return a.known_int() == b.known_int();
    }
    if (a.is_text() && b.is_text()) return a.known_text() == b.known_text();
    // Values of different kinds (1 against "1", none against 0) fall through to false.
    if (a.is_none() && b.is_none()) return true;
    if (a.is_list() && b.is_list()) return a.block()->list == b.block()->list;
    if (a.is_map() && b.is_map()) {
        const Map& x = a.block()->map;
        const Map& y = b.block()->map;
        // Maps match regardless of entry order: each key of a is looked up in b, and equal sizes
        // rule out extra keys in b.
        if (x.size() != y.size()) return false;
        for (const auto& [k, v] : x) {
            const Value* w = b.find(k);
            if (w == nullptr || !(*w == v)) return false;
        }
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Text forms

void append_double(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "nan";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    // Zero keeps its sign, so -0.0 prints as "-0.0".
    if (d == 0.0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits and the decimal exponent, from the scientific form d.ddde±XX.
    char buf[64];
    // Scientific form without a precision gives the shortest digits that read back to the same
    // double, e.g. 1234.5 gives "1.2345e+03", hence digits "12345" and exp10 3.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const std::size_t epos = sci.find('e');
    std::string digits;
    digits.reserve(20);
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    // The '+' of the exponent is skipped because from_chars does not accept a leading plus.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);

    if (negative) out.push_back('-');
    // Exponents below -4 or from 16 up use e-notation with at least two exponent digits: 1.5e-5
    // gives "1.5e-05" and 1e16 gives "1e+16".
    if (exp10 < -4 || exp10 >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back('e');
        out.push_back(exp10 < 0 ? '-' : '+');
        const int mag = exp10 < 0 ? -exp10 : exp10;
        if (mag < 10) out.push_back('0');
        out += std::to_string(mag);
    } else if (exp10 < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp10 - 1), '0');
        out += digits;
    } else {
        // 1234.5 has int_len 4 and five digits, giving "1234.5"; 1200.0 has digits "12", padded
        // with zeros to "1200" and given ".0".
        const std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, int_len);
            out.push_back('.');
            out.append(digits, int_len, std::string::npos);
        }
    }
}

std::string format_double(double d) {
    std::string s;
    append_double(s, d);
    return s;
}

namespace {
void append_quoted(std::string& out, std::string_view s) {
    // Literal form of a text inside a list or map: single quotes unless the text holds one and no
    // double quote; backslash and the chosen quote escaped.
    const char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
    out.push_back(q);
    for (char c : s) {
        // Backslashes and the chosen quote get a backslash: it's prints as "it's", and a text with
        // both kinds of quote keeps single quotes with \' inside.
        if (c == '\\' || c == q) out.push_back('\\');
        // Newline, carriage return and tab are written as two-character escapes, so a literal
        // never spans lines.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '\r') {
            out += "\\r";
            continue;
        }
        if (c == '\t') {
            out += "\\t";
            continue;
        }
        out.push_back(c);
    }
    out.push_back(q);
}

void append_literal(std::string& out, const Value& v) {
    // Only nested texts are quoted: a list of "a" and 1 prints as ['a', 1], while a top-level text
    // is appended as is.
    if (v.is_text())
        append_quoted(out, v.text());
    else
        append_text(out, v);
}
}  // namespace

void append_text(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Kind::None: out += "None"; break;
        case Kind::Bool: out += v.as_bool() ? "True" : "False"; break;
        case Kind::Int: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.raw_int());
            out.append(buf, r.ptr);
            break;
        }
        case Kind::Double: append_double(out, v.raw_double()); break;
        case Kind::Text: out += v.text(); break;
        case Kind::List: {
            out.push_back('[');
            bool first = true;
            for (const Value& e : v.as_list()) {
                if (!first) out += ", ";
                first = false;
                append_literal(out, e);
            }
            out.push_back(']');
            break;
        }
        case Kind::Map: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : v.as_map()) {
                if (!first) out += ", ";
                first = false;
                // Map keys are always written as quoted texts.
                append_quoted(out, k);
                out += ": ";
                append_literal(out, e);
            }
            out.push_back('}');
            break;
        }
    }
}

void append_quoted_text(std::string& out, std::string_view s) { append_quoted(out, s); }

std::string to_text(const Value& v) {
    std::string s;
    append_text(s, v);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Text to number

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point or -1 for a malformed sequence.
long decode_one(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. Bytes below 0xC2 (continuation bytes and the
    // overlong leads C0 and C1) and above 0xF4 are malformed; ASCII is handled by the caller.
    int len = b0 < 0xC2 ? 0 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : b0 < 0xF5 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return -1;
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    long cp = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, surrogates and code points past 0x10FFFF.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return -1;
    i += len;
    return cp;
}

// Maps a text to plain ASCII: Unicode decimal digits become '0'-'9'; any other non-ASCII
// character makes the text unusable as a number. Returns false in that case.
bool to_ascii_digits(std::string_view s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const long cp = decode_one(s, i);
        if (cp < 0) return false;
        // A negative result, e.g. for any non-digit letter, rejects the whole text.
        const int d = decimal_digit_value(static_cast<char32_t>(cp));
        if (d < 0) return false;
        out.push_back(static_cast<char>('0' + d));
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        // Only a is folded to lower case, so b must be given in lower case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Removes underscores that stand between two digits into `out`; false when any underscore
// stands elsewhere.
bool drop_underscores(std::string_view s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            // "1_000" gives "1000"; "_1", "1_", "1__0" and "1_.5" are rejected.
            if (i == 0 || i + 1 >= s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return false;
            continue;
        }
        out.push_back(s[i]);
    }
    return true;
}

// Checks the decimal grammar of an unsigned ASCII text: digits with at most one point and at
// least one digit, then an optional exponent. On success reports where the digits lie so that an
// out-of-range result can be told apart as overflow or underflow.
struct Shape {
    bool ok = false;
    bool all_zero = true;
    long long magnitude = 0;  // decimal exponent of the leading non-zero digit, roughly
};

Shape check_decimal(std::string_view s) {
    Shape sh;
    std::size_t i = 0;
    long long int_digits = 0, first_nonzero = -1, pos = 0;  // pos counts significand digits
    bool point = false, any = false;
    long long point_at = -1;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (is_digit(c)) {
            any = true;
            // first_nonzero counts significand digits only, ignoring the point.
            if (c != '0' && first_nonzero < 0) first_nonzero = pos;
            ++pos;
            if (!point) ++int_digits;
        } else if (c == '.' && !point) {
            point = true;
            point_at = pos;
        } else {
            break;
        }
    }
    (void)point_at;
    // A text without any digit, such as ".", fails.
    if (!any) return sh;
    long long exp = 0;
    if (i < s.size()) {
        if (s[i] != 'e' && s[i] != 'E') return sh;
        ++i;
        bool neg = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
        if (i >= s.size()) return sh;
        for (; i < s.size(); ++i) {
            if (!is_digit(s[i])) return sh;
            // The exponent stops growing once it reaches 1e8, far past the double range, so long
            // exponent texts cannot overflow it.
            if (exp < 100000000) exp = exp * 10 + (s[i] - '0');
        }
        if (neg) exp = -exp;
    }
    sh.ok = true;
    if (first_nonzero >= 0) {
        sh.all_zero = false;
        // E.g. "0.00123e2": int_digits 1, first_nonzero 3, so the magnitude is 1-3-1+2 = -1,
        // matching 1.23e-1.
        sh.magnitude = int_digits - first_nonzero - 1 + exp;
    }
    return sh;
}

std::optional<double> parse_ascii(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    const char c0 = s[0];
    // After the sign, only inf, infinity and nan are accepted case-insensitively, so "-Inf" gives
    // negative infinity.
    if (!is_digit(c0) && c0 != '.') {
        double v;
        if (iequals(s, "inf") || iequals(s, "infinity"))
            v = std::numeric_limits<double>::infinity();
        else if (iequals(s, "nan"))
            v = std::numeric_limits<double>::quiet_NaN();
        else
            return std::nullopt;
        return negative ? -v : v;
    }
    const Shape sh = check_decimal(s);
    // The grammar check also yields the digit shape that the out-of-range case below needs.
    if (!sh.ok) return std::nullopt;
    double v = 0.0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars reports out of range for both "1e400" and "1e-400"; the magnitude picks
        // infinity for the first and 0.0 for the second.
        v = (!sh.all_zero && sh.magnitude > 0) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

}  // namespace

bool parse_simple_decimal(std::string_view s, double& out) noexcept {
    // Powers of ten up to 1e22 are exact doubles.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = s.data();
    const char* const end = p + s.size();
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    std::uint64_t m = 0;
    int digits = 0;
    int frac = 0;
    // Characters below '0' wrap to large unsigned values, so one comparison tests for a digit.
    while (p < end && static_cast<unsigned>(*p - '0') < 10u) {
        m = m * 10 + static_cast<unsigned>(*p - '0');
        ++digits;
        ++p;
    }
    if (p < end && *p == '.') {
        ++p;
        while (p < end && static_cast<unsigned>(*p - '0') < 10u) {
            m = m * 10 + static_cast<unsigned>(*p - '0');
            ++digits;
            ++frac;
            ++p;
        }
    }
    // At most 19 digits cannot overflow 64 bits, m up to 2^53 is an exact double, and frac up to
    // 22 keeps the power exact. One division of two exact doubles is then correctly rounded:
    // "12.5" gives 125 / 10. Exponents, names and longer inputs go to the full parser; "1." and
    // ".5" are accepted here.
    if (p != end || digits == 0 || digits > 19 || m > (std::uint64_t{1} << 53) || frac > 22) return false;
    double v = static_cast<double>(m);
    if (frac > 0) v = v / kPow10[frac];
    out = negative ? -v : v;
    return true;
}

std::optional<double> parse_number(std::string_view text) {
    double fast;
    if (parse_simple_decimal(text, fast)) return fast;
    bool plain = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '_') {
            plain = false;
            break;
        }
    }
    // ASCII text without underscores needs no normalising and goes straight to the full grammar.
    if (plain) return parse_ascii(text);
    std::string ascii, clean;
    if (!to_ascii_digits(text, ascii)) return std::nullopt;
    // Underscores are checked after digit mapping, so non-ASCII digits count as digits around an
    // underscore.
    if (!drop_underscores(ascii, clean)) return std::nullopt;
    return parse_ascii(clean);
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
    std::string ascii, clean;
    if (!to_ascii_digits(text, ascii)) return std::nullopt;
    if (!drop_underscores(ascii, clean)) return std::nullopt;
    std::string_view s = clean;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Only an optional sign and digits are accepted: "1.0" and "1e3" give no value.
    if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
    // Accumulate as a negative number so that the most negative 64-bit value fits.
    std::int64_t acc = 0;
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    for (char c : s) {
        const int d = c - '0';
        // Checked before multiplying: lo / 10 is -922337203685477580 and -(lo % 10) is 8, so at
        // that step a digit above 8 would pass the lowest 64-bit value.
        if (acc < lo / 10 || (acc == lo / 10 && d > -(lo % 10))) return std::nullopt;
        acc = acc * 10 - d;
    }
    if (!negative) {
        // "9223372036854775808" reaches lo exactly, but its positive does not fit in 64 bits.
        if (acc == lo) return std::nullopt;
        return -acc;
    }
    return acc;
}

}  // namespace cf
