// The member-name rule of the increment counts the digit characters of Unicode 14 (numeric type
// Decimal or Digit): held, for every code point, against the Unicode data the distribution ships.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/update/increment.h"
#include "support/unicode_digits.h"

namespace {

std::string hex(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return buf;
}

TEST(DigitTables, MemberNameDigitsAreTheDigitCharactersOfUnicode14) {
    const testsupport::UnicodeDigits& unicode = testsupport::unicode_digits();
    std::vector<bool> expected(0x110000, false);
    for (const auto& r : unicode.ranges)
        if (r.age <= std::pair{14, 0})
            for (char32_t cp = r.first; cp <= r.last; ++cp) expected[cp] = true;
    int failures = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF && failures < 10; ++cp)
        if (app::is_digit_character(cp) != expected[cp]) {
            ADD_FAILURE() << hex(cp) << ": digit of a member name " << app::is_digit_character(cp) << ", "
                          << expected[cp] << " by the Unicode data (" << unicode.source << ")";
            ++failures;
        }
}

}  // namespace
