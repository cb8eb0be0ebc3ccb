/*
 * Parses the digit-range table kept beside this source file into one UnicodeDigits on the first
 * call of unicode_digits(), and returns that same object afterwards. Every line that is not blank
 * and not a comment must give kind, first and last code point in hex, the digit value and a
 * major.minor age. A bad line, an inverted span or a span past 0x10FFFF throws with the file and
 * line. So does a file with no source line or no ranges.
 */
#include "support/unicode_digits.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

UnicodeDigits read_file() {
    // __FILE__ is this source's compile-time path, so the table is found only while the source
    // tree is still there.
    const auto path = std::filesystem::path(__FILE__).parent_path() / "unicode_digits.txt";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    UnicodeDigits out;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // The source line is itself a comment line, so it is captured here before the skip below.
        // The offset 10 is the length of "# Source: ", and a later source line replaces an earlier
        // one.
        if (line.rfind("# Source: ", 0) == 0) {
            out.source = line.substr(10);
            if (!out.source.empty() && out.source.back() == ';') out.source.pop_back();
        }
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string kind, first, last, age;
        UnicodeDigitRange r;
        char dot = 0;
        if (!(fields >> kind >> first >> last >> r.value >> age) || (kind != "decimal" && kind != "digit"))
            throw std::runtime_error(path.string() + ":" + std::to_string(number) + ": not a digit range: " + line);
        std::istringstream age_fields(age);
        // "6.1" yields major 6 and minor 1; "6" alone fails because no dot follows.
        if (!(age_fields >> r.age.first >> dot >> r.age.second) || dot != '.')
            throw std::runtime_error(path.string() + ":" + std::to_string(number) + ": not a version: " + age);
        r.decimal = kind == "decimal";
        // Base 16: the text "FF10" becomes 0xFF10.
        r.first = static_cast<char32_t>(std::stoul(first, nullptr, 16));
        r.last = static_cast<char32_t>(std::stoul(last, nullptr, 16));
        if (r.last < r.first || r.last > 0x10FFFF)
            throw std::runtime_error(path.string() + ":" + std::to_string(number) + ": not a range: " + line);
        out.ranges.push_back(r);
    }
    if (out.source.empty() || out.ranges.empty())
        throw std::runtime_error(path.string() + " names no source or holds no range");
    return out;
}

}  // namespace

const UnicodeDigits& unicode_digits() {
    // A function-local static is initialized once even across threads; if read_file throws, the
    // next call tries again.
    static const UnicodeDigits digits = read_file();
    return digits;
}

}  // namespace testsupport
