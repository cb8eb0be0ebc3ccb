/*
 * Tests the cf value layer: `format_double` and `append_double`, which write doubles as text;
 * `parse_number` and `parse_integer`, which read text back; and `Value`, with its kinds, text
 * forms, copying and moving of texts, equality and truth. The case tables compare results by bit
 * pattern, so 0.0 and -0.0 count as different answers. The random test feeds `append_double`
 * output back through `parse_number`, which checks both functions against each other.
 */
#include "common/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

using cf::Kind;
using cf::Value;

namespace {

// One expected rendering: the double and the exact text `format_double` must produce for it.
struct FormatCase {
    double value;
    const char* text;
};

// Going by the cases, plain notation covers magnitudes from 0.0001 up to just under 1e16, and
// whole numbers there keep a trailing ".0". Anything outside that range uses an exponent with at
// least two digits, such as 1e-05. Both signs of NaN print as "nan".
TEST(FormatDouble, ShortestFormWithPointOrExponent) {
    const double inf = std::numeric_limits<double>::infinity();
    const FormatCase cases[] = {
        {0.1 + 0.2, "0.30000000000000004"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {5e-324, "5e-324"},
        {1.7976931348623157e+308, "1.7976931348623157e+308"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1e15, "1000000000000000.0"},
        {0.00012345, "0.00012345"},
        {1.5e16, "1.5e+16"},
        {3.0, "3.0"},
        {-0.0567, "-0.0567"},
        {100.0, "100.0"},
        {1234567.0, "1234567.0"},
        {2.5e-7, "2.5e-07"},
        {-1e22, "-1e+22"},
        {123.456, "123.456"},
        {1.0 / 3.0, "0.3333333333333333"},
        {9007199254740992.0, "9007199254740992.0"},
        {9223372036854775808.0, "9.223372036854776e+18"},
        {1e100, "1e+100"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {-0.0001, "-0.0001"},
        {-1e-05, "-1e-05"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {inf, "inf"},
        {-inf, "-inf"},
        {std::nan(""), "nan"},
        {-std::nan(""), "nan"},
    };
    // Streaming `c.text` into the assertion names the failing case.
    for (const auto& c : cases) EXPECT_EQ(cf::format_double(c.value), c.text) << c.text;
}

TEST(FormatDouble, RoundTripsRandomDoubles) {
    // A fixed seed makes any failing double reproducible.
    std::mt19937_64 rng(20221004);
    std::string text;
    for (int i = 0; i < 2'000'000; ++i) {
        // Half raw bit patterns (every exponent), half values of the size prices and money have.
        double d = (i & 1) ? std::bit_cast<double>(rng())
                           : std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80));
        // Random bit patterns can be infinity or NaN; only finite values take part in the round
        // trip.
        if (!std::isfinite(d)) continue;
        text.clear();
        cf::append_double(text, d);
        const auto back = cf::parse_number(text);
        ASSERT_TRUE(back.has_value()) << text;
        // Comparing bits rather than values makes -0.0 reading back as 0.0 a failure.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(d)) << text;
        // Shortest: the fewest significant digits that read back, found independently with
        // printf's %.*e over every precision (checked on a sample, it is slow).
        if (i % 10 != 0) continue;
        // `shortest` is the smallest count of significant digits, from 1 to 17, whose `%.*e` text
        // reads back to `d`. Seventeen digits always suffice for a double.
        int shortest = 1;
        for (; shortest <= 17; ++shortest) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.*e", shortest - 1, d);
            if (std::strtod(buf, nullptr) == d) break;
        }
        std::size_t ours = 0;
        std::string_view mant(text);
        // Cut off the exponent so its digits are not counted as significant.
        if (mant.find('e') != std::string_view::npos) mant = mant.substr(0, mant.find('e'));
        std::string digits;
        for (char c : mant)
            if (c >= '0' && c <= '9') digits.push_back(c);
        // Strip leading zeros, so "0.0001" keeps only "1". For an all-zero string
        // `find_first_not_of` returns npos, and `min` clamps it to the size so the whole string is
        // erased.
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        // Trailing zeros were dropped above too, so "100.0" counts as a single digit.
        ours = digits.size();
        ASSERT_LE(ours, static_cast<std::size_t>(shortest)) << text;
    }
}

// When `number` is false the text must be rejected and `value` is ignored.
struct ParseCase {
    const char* text;
    bool number;
    double value;
};

// Underscores are allowed only singly and between two digits, in the exponent as well. Overflow
// gives a signed infinity and underflow a signed zero. The two 2.47e-324 cases sit just either
// side of the point where rounding reaches the smallest subnormal. Full-width and Arabic-Indic
// digits count as digits.
TEST(ParseNumber, TextToNumberRule) {
    const double inf = std::numeric_limits<double>::infinity();
    const ParseCase cases[] = {
        {"12", true, 12.0},
        {"12.", true, 12.0},
        {".5", true, 0.5},
        {"12.50", true, 12.5},
        {"1_000", true, 1000.0},
        {"2_0e1_0", true, 200000000000.0},
        {"1e500", true, inf},
        {"-1e500", true, -inf},
        {"1e-400", true, 0.0},
        {"-1e-400", true, -0.0},
        {"-inf", true, -inf},
        {"+Infinity", true, inf},
        {"iNF", true, inf},
        {"", false, 0},
        {"0x10", false, 0},
        {"1 000", false, 0},
        {"12%", false, 0},
        {"1e", false, 0},
        {"e5", false, 0},
        {".", false, 0},
        {"1__0", false, 0},
        {"_1", false, 0},
        {"1_", false, 0},
        {"1_.5", false, 0},
        {"1._5", false, 0},
        {"1e_5", false, 0},
        {"1_e5", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-1", false, 0},
        {"１２", true, 12.0},
        {"١٢٣", true, 123.0},
        {"1.5e+3", true, 1500.0},
        {"1E-3", true, 0.001},
        {"-0", true, -0.0},
        {"+.5e1", true, 5.0},
        {"5.", true, 5.0},
        {"00012", true, 12.0},
        {"1.2.3", false, 0},
        {"inf5", false, 0},
        {"nana", false, 0},
        {"0.1e400000000000", true, inf},
        {"4.9e-324", true, 5e-324},
        {"2.4703282292062328e-324", true, 5e-324},
        {"2.4703282292062327e-324", true, 0.0},
        {"1.7976931348623158e308", true, 1.7976931348623157e+308},
        {"1.7976931348623159e308", true, inf},
        {"1e-4_0", true, 1e-40},
        {"١_٢", true, 12.0},
        {"１.５", true, 1.5},
        {"12a", false, 0},
        {"２０２２-01-04", false, 0},
        {"\xff", false, 0},
        {"0.000000000000000000000000000000000000000000001e45", true, 1.0},
        {"100000000000000000000000000000000000000000000000e-47", true, 1.0},
    };
    for (const auto& c : cases) {
        const auto got = cf::parse_number(c.text);
        ASSERT_EQ(got.has_value(), c.number) << c.text;
        if (!c.number) continue;
        // Bit comparison is what separates "-0" and "-1e-400" from plain zero.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(c.value)) << c.text;
    }
    // NaN is checked apart because no NaN equals any value, and any sign or letter case must be
    // accepted.
    for (const char* nan_text : {"NaN", "nan", "-nan", "+NAN"}) {
        const auto got = cf::parse_number(nan_text);
        ASSERT_TRUE(got.has_value()) << nan_text;
        EXPECT_TRUE(std::isnan(*got)) << nan_text;
    }
}

// The int64 range is accepted exactly; one past either end, a decimal point or an exponent is
// rejected.
TEST(ParseInteger, WholeNumbersOnly) {
    EXPECT_EQ(cf::parse_integer("42"), 42);
    EXPECT_EQ(cf::parse_integer("-1_000"), -1000);
    EXPECT_EQ(cf::parse_integer("+７"), 7);
    EXPECT_EQ(cf::parse_integer("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(cf::parse_integer("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    for (const char* bad : {"", "1.0", "1e3", "9223372036854775808", "-9223372036854775809", "1_", "x", "-"})
        EXPECT_FALSE(cf::parse_integer(bad).has_value()) << bad;
}

// Doubles keep ".0" even when whole, so they stay distinguishable from Int. List texts are
// double-quoted here, where the text holds a single quote, while map keys and texts are
// single-quoted, in insertion order.
TEST(Value, KeepsItsKindAndTextForm) {
    EXPECT_EQ(cf::to_text(Value(0)), "0");
    EXPECT_EQ(cf::to_text(Value(0.0)), "0.0");
    EXPECT_EQ(cf::to_text(Value(-3)), "-3");
    EXPECT_EQ(cf::to_text(Value(true)), "True");
    EXPECT_EQ(cf::to_text(Value(false)), "False");
    EXPECT_EQ(cf::to_text(Value()), "None");
    EXPECT_EQ(cf::to_text(Value("平安银行")), "平安银行");
    EXPECT_EQ(cf::to_text(Value(cf::List{1, 2.5, "a'b", Value()})), "[1, 2.5, \"a'b\", None]");
    EXPECT_EQ(cf::to_text(Value(cf::Map{{"k", 1}, {"j", "x"}})), "{'k': 1, 'j': 'x'}");
    EXPECT_EQ(Value(7).kind(), Kind::Int);
    EXPECT_EQ(Value(7.0).kind(), Kind::Double);
}

// Lengths run from empty through 14 and 15 to 100, covering both the inline and the shared texts
// the test names.
TEST(Value, InlineAndSharedTextsCopyAndMove) {
    const std::string long_text(100, 'x');
    for (const std::string& s :
         {std::string(), std::string("2022-01-04"), std::string(14, 'y'), std::string(15, 'z'), long_text}) {
        Value a(s);
        Value b = a;
        Value c = std::move(a);
        // A moved-from Value is left None.
        EXPECT_TRUE(a.is_none());
        EXPECT_EQ(b.text(), s);
        EXPECT_EQ(c.text(), s);
        b = c;
        c = Value(1);
        EXPECT_EQ(b.text(), s);
        b = b;  // self-assignment keeps the value
        EXPECT_EQ(b.text(), s);
    }
}

// Numbers compare across Bool, Int and Double, but text never equals a number. 2^53+1 against 2^53
// shows an Int is not rounded to double before comparing. Zero, empty text and None are false,
// while "0" and NaN are true.
TEST(Value, EqualityAndTruth) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(true), Value(1));
    EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_NE(Value(9007199254740993LL), Value(9007199254740992.0));
    EXPECT_EQ(Value(cf::List{1, "a"}), Value(cf::List{1.0, "a"}));
    EXPECT_EQ(Value(), Value());
    EXPECT_FALSE(Value(0).truthy());
    EXPECT_FALSE(Value(0.0).truthy());
    EXPECT_FALSE(Value("").truthy());
    EXPECT_FALSE(Value().truthy());
    EXPECT_TRUE(Value("0").truthy());
    EXPECT_TRUE(Value(std::nan("")).truthy());
    // `as_double` does not parse text; it throws.
    EXPECT_THROW(Value("x").as_double(), std::runtime_error);
    EXPECT_EQ(Value(cf::Map{{"a", 2}}).find("a")->as_int(), 2);
    // `find` answers nullptr for a missing key.
    EXPECT_EQ(Value(cf::Map{{"a", 2}}).find("b"), nullptr);
}

}  // namespace
