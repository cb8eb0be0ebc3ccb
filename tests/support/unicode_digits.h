// The digit characters of the Unicode data that the distribution ships (package unicode-data),
// kept in tests/support/unicode_digits.txt by make_unicode_digits.py beside it: an account of
// which code points are digits that owes nothing to the program's own tables.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct UnicodeDigitRange {
    bool decimal = false;  // general category Nd; otherwise a digit of numeric type Digit
    char32_t first = 0;
    char32_t last = 0;
    int value = 0;              // the digit value of `first`; one more for each following code point
    std::pair<int, int> age{};  // (major, minor) of the Unicode version that added the range
};

struct UnicodeDigits {
    std::string source;  // the package and the files the ranges came from
    std::vector<UnicodeDigitRange> ranges;
};

// The ranges of the file, read once; throws std::runtime_error when it is missing or malformed.
const UnicodeDigits& unicode_digits();

}  // namespace testsupport
