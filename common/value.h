// A small dynamically typed value: none, boolean, integer, double, text, list and map.
//
// Records, table cells and configuration values all travel as `Value`. A value keeps
// whether it is an integer or a double, since the two have different text forms
// ("0" versus "0.0"). The type is 16 bytes: numbers and texts of up to 14 bytes live
// inline; longer texts, lists and maps live in an immutable, reference-counted block,
// so copies are cheap and safe to share between threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace cf {

class Value;
using List = std::vector<Value>;
// Insertion-ordered map: the order in which entries were made is the order they are shown.
using Map = std::vector<std::pair<std::string, Value>>;

enum class Kind : std::uint8_t { None, Bool, Int, Double, Text, List, Map };

class Value {
public:
    Value() noexcept { set_tag(Tag::None); }
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept {
        set_tag(Tag::Bool);
        raw_[0] = b ? 1 : 0;
    }
    template <class I,
              std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int> = 0>
    Value(I i) noexcept {
        set_tag(Tag::Int);
        std::int64_t v = static_cast<std::int64_t>(i);
        std::memcpy(raw_, &v, 8);
    }
    Value(double d) noexcept {
        set_tag(Tag::Double);
        std::memcpy(raw_, &d, 8);
    }
    Value(float) = delete;  // say which precision you mean
    Value(std::string_view s) { init_text(s); }
    Value(const char* s) { init_text(std::string_view(s)); }
    Value(const std::string& s) { init_text(s); }
    Value(List items);
    Value(Map entries);

    Value(const Value& o) noexcept;
    Value(Value&& o) noexcept;
    Value& operator=(const Value& o) noexcept;
    Value& operator=(Value&& o) noexcept;
    ~Value() { release(); }

    Kind kind() const noexcept;
    bool is_none() const noexcept { return tag() == Tag::None; }
    bool is_bool() const noexcept { return tag() == Tag::Bool; }
    bool is_int() const noexcept { return tag() == Tag::Int; }
    bool is_double() const noexcept { return tag() == Tag::Double; }
    // A number in the arithmetic sense: integer, double or boolean (a boolean counts as 0 or 1).
    bool is_number() const noexcept { return is_int() || is_double() || is_bool(); }
    bool is_text() const noexcept { return tag() == Tag::SmallText || tag() == Tag::HeapText; }
    bool is_list() const noexcept { return tag() == Tag::List; }
    bool is_map() const noexcept { return tag() == Tag::Map; }

    // Accessors throw std::runtime_error when the value is of another kind.
    bool as_bool() const;
    std::int64_t as_int() const;  // integers and booleans
    double as_double() const;     // doubles, integers and booleans
    std::string_view text() const;
    std::string str() const { return std::string(text()); }
    const List& as_list() const;
    const Map& as_map() const;

    // Unchecked reads for hot paths that already know the kind.
    double raw_double() const noexcept {
        double d;
        std::memcpy(&d, raw_, 8);
        return d;
    }
    std::int64_t raw_int() const noexcept {
        std::int64_t i;
        std::memcpy(&i, raw_, 8);
        return i;
    }

    // Truth as a condition sees it: none, false, 0, 0.0, empty text, empty list or map are false.
    bool truthy() const noexcept;

    // Map lookup: the entry under `key`, or nullptr (also when the value is not a map).
    const Value* find(std::string_view key) const noexcept;

    // Equality as the system compares values: numbers by numeric value whatever their kind
    // (1 == 1.0 == true, a not-a-number equals nothing), texts byte by byte, lists element by
    // element, maps entry by entry; values of different families are unequal.
    friend bool operator==(const Value& a, const Value& b) noexcept;
    friend bool operator!=(const Value& a, const Value& b) noexcept { return !(a == b); }

    static constexpr std::size_t kInlineText = 14;

private:
    enum class Tag : std::uint8_t { None, Bool, Int, Double, SmallText, HeapText, List, Map };
    struct Block;
    Tag tag() const noexcept { return static_cast<Tag>(raw_[15]); }
    void set_tag(Tag t) noexcept { raw_[15] = static_cast<unsigned char>(t); }
    bool heap() const noexcept { return tag() == Tag::HeapText || tag() == Tag::List || tag() == Tag::Map; }
    Block* block() const noexcept {
        Block* p;
        std::memcpy(&p, raw_, sizeof p);  // NOLINT(bugprone-sizeof-expression): the pointer itself is copied
        return p;
    }
    void set_block(Block* p, Tag t) noexcept {
        std::memcpy(raw_, &p, sizeof p);  // NOLINT(bugprone-sizeof-expression): the pointer itself is copied
        set_tag(t);
    }
    void init_text(std::string_view s);
    void release() noexcept;
    // as_int and text without the check of the kind, for a value known to be of it.
    std::int64_t known_int() const noexcept;
    std::string_view known_text() const noexcept;

    alignas(8) unsigned char raw_[16];
};

static_assert(sizeof(Value) == 16);

// Default text form: integers as digits, doubles by `format_double`, booleans "True"/"False",
// none "None", texts as they are; lists and maps in bracketed literal form.
std::string to_text(const Value& v);
void append_text(std::string& out, const Value& v);
// A text as it stands inside a list or map of that form: in single quotes, or in double quotes
// when it holds a single quote and no double quote; backslash and the chosen quote escaped, and
// line feed, carriage return and tab written \n, \r and \t.
void append_quoted_text(std::string& out, std::string_view s);

// Shortest round-trip decimal form of a double, always with a decimal point or an exponent:
// fixed notation for decimal exponents -4 to 15, else d[.ddd]e±XX; "inf", "-inf", "nan", "-0.0".
std::string format_double(double d);
void append_double(std::string& out, double d);

// The text-to-number rule for a text that has already been stripped of white space:
// optional sign, then inf/infinity/nan in any case, or a decimal significand with an optional
// exponent; single underscores between digits; any Unicode decimal digit by its value;
// overflow gives an infinity and underflow a zero of the sign. Anything else is not a number.
std::optional<double> parse_number(std::string_view text);

// The common number form [sign] digits [. digits], read without the general parser when the
// result is exact by construction: at most 19 digits whose integer value m is at most 2^53 and at
// most 22 digits after the point, so that m and 10^k are exact doubles and the one correctly
// rounded division m / 10^k is the double nearest to the decimal value. False for anything else,
// which `parse_number` then decides.
bool parse_simple_decimal(std::string_view text, double& out) noexcept;

// Whole-number rule for a stripped text: optional sign, digits (Unicode decimal digits and
// single underscores between digits allowed). No decimal point. Fails beyond 64 bits.
std::optional<std::int64_t> parse_integer(std::string_view text);

}  // namespace cf
