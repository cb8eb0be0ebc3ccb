/*
 * Reads and writes dates and times. parse_date checks the strict year-month-day text by hand and
 * turns it into a day number through the header's calendar arithmetic; format_date and add_days go
 * the other way, after range checks on the day number. parse_datetime is a small strptime:
 * tokenize turns the format into literal, white-space and directive tokens, and Matcher tries them
 * against the text with backtracking, filling a DateTime. Range checks on that DateTime run only
 * after a full match. format_datetime writes each directive zero-padded without tokenizing.
 */
#include "common/dates.h"

#include <stdexcept>
#include <vector>

#include "common/textcodec.h"

namespace cf {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The digits of v go into buf backwards, then zeros pad to width after any minus sign; v = 7 with
// width 2 gives 07, v = -5 with width 4 gives -0005, and v = 12345 with width 4 stays 12345.
void append_padded(std::string& out, int v, int width) {
    char buf[16];
    int n = 0;
    unsigned u = static_cast<unsigned>(v < 0 ? -v : v);
    do {
        buf[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) out += '-';
    for (int k = n; k < width; ++k) out += '0';
    while (n > 0) out += buf[--n];
}

// Reads digits [pos, pos + len) of `s` as a number, or -1 when they are not all ASCII digits.
int digits_at(std::string_view s, std::size_t pos, std::size_t len) noexcept {
    if (pos + len > s.size()) return -1;
    int v = 0;
    for (std::size_t k = pos; k < pos + len; ++k) {
        if (!is_digit(s[k])) return -1;
        v = v * 10 + (s[k] - '0');
    }
    return v;
}

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// ---- the small strptime --------------------------------------------------------------------

struct Token {
    enum Kind { Literal, Space, Directive } kind;
    std::string_view text;  // Literal: bytes to match
    char directive = 0;     // Directive: one of Y m d H M S
};

std::vector<Token> tokenize(std::string_view format) {
    std::vector<Token> tokens;
    // seen is indexed by the directive character, so a directive used twice is refused rather than
    // letting the later value overwrite the earlier one.
    bool seen[128] = {};
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c == '%') {
            if (i + 1 >= format.size())
                throw std::invalid_argument("stray % at the end of the format " + in_quotes(format));
            const char d = format[i + 1];
            if (d == '%') {
                // %% becomes a literal holding the single % character of the format.
                tokens.push_back({Token::Literal, format.substr(i, 1)});
            } else if (d == 'Y' || d == 'm' || d == 'd' || d == 'H' || d == 'M' || d == 'S') {
                if (seen[static_cast<unsigned char>(d)])
                    throw std::invalid_argument(std::string("the directive %") + d + " occurs twice in the format " +
                                                in_quotes(format));
                seen[static_cast<unsigned char>(d)] = true;
                tokens.push_back({Token::Directive, {}, d});
            } else {
                throw std::invalid_argument(std::string("unsupported directive %") + d + " in the format " +
                                            in_quotes(format));
            }
            i += 2;
            continue;
        }
        std::size_t j = i;
        // Other characters are read one code point at a time, with j moved past it, so white space
        // made of several bytes is still recognised as space.
        const char32_t cp = next_code_point(format, j);
        if (is_space(cp)) {
            // A run of white space in the format matches one or more white-space characters.
            while (j < format.size()) {
                std::size_t k = j;
                if (!is_space(next_code_point(format, k))) break;
                j = k;
            }
            tokens.push_back({Token::Space, {}});
        } else {
            tokens.push_back({Token::Literal, format.substr(i, j - i)});
        }
        i = j;
    }
    return tokens;
}

// Two-digit candidates a directive accepts (in the order they are tried; one-digit forms are
// tried after the two-digit one), as the value ranges of each form.
bool two_digits_ok(char d, int v) noexcept {
    switch (d) {
        case 'm': return v >= 1 && v <= 12;
        case 'd': return v >= 1 && v <= 31;
        case 'H': return v <= 23;
        case 'M': return v <= 59;
        case 'S': return v <= 61;  // 60 and 61 are taken here and refused afterwards
        default: return false;
    }
}

// Any single digit is accepted, except that month and day refuse 0.
bool one_digit_ok(char d, int v) noexcept { return (d == 'm' || d == 'd') ? v >= 1 : true; }

// Each directive occurs once in the tokens and is set again on every attempt. So when match
// succeeds, dt holds the values of the successful path, whatever earlier failed branches wrote.
struct Matcher {
    std::string_view text;
    const std::vector<Token>& tokens;
    DateTime dt;
    std::size_t end = 0;

    void set(char d, int v) {
        switch (d) {
            case 'Y': dt.year = v; break;
            case 'm': dt.month = v; break;
            case 'd': dt.day = v; break;
            case 'H': dt.hour = v; break;
            case 'M': dt.minute = v; break;
            case 'S': dt.second = v; break;
        }
    }

    // First match in the order a backtracking pattern would find it; the text need not be
    // used up (the caller checks that).
    bool match(std::size_t t, std::size_t pos) {
        // All tokens have matched, and end records how far the text was used. parse_datetime then
        // requires end to equal the text size.
        if (t == tokens.size()) {
            end = pos;
            return true;
        }
        const Token& tok = tokens[t];
        switch (tok.kind) {
            case Token::Literal:
                if (text.substr(pos, tok.text.size()) != tok.text) return false;
                return match(t + 1, pos + tok.text.size());
            case Token::Space: {
                // Every end of a run of one or more white-space code points is collected, and the
                // longest is tried first. The run is greedy but gives characters back when the
                // rest fails. With no space at pos, ends is empty and the token fails.
                std::vector<std::size_t> ends;
                std::size_t p = pos;
                while (p < text.size()) {
                    std::size_t q = p;
                    if (!is_space(next_code_point(text, q))) break;
                    p = q;
                    ends.push_back(p);
                }
                for (auto it = ends.rbegin(); it != ends.rend(); ++it)
                    if (match(t + 1, *it)) return true;
                return false;
            }
            case Token::Directive: {
                // %Y takes exactly four digits, with no shorter fallback.
                if (tok.directive == 'Y') {
                    const int v = digits_at(text, pos, 4);
                    if (v < 0) return false;
                    set('Y', v);
                    return match(t + 1, pos + 4);
                }
                // Two digits are tried first, and one digit only if the rest then fails. With %m%d
                // on 112, month 11 and day 2 match. On 135, month 13 is refused, so month 1 is
                // taken; day 35 is then refused and day 3 taken, leaving 5 unconverted.
                const int two = digits_at(text, pos, 2);
                if (two >= 0 && two_digits_ok(tok.directive, two)) {
                    set(tok.directive, two);
                    if (match(t + 1, pos + 2)) return true;
                }
                const int one = digits_at(text, pos, 1);
                if (one >= 0 && one_digit_ok(tok.directive, one)) {
                    set(tok.directive, one);
                    if (match(t + 1, pos + 1)) return true;
                }
                return false;
            }
        }
        return false;
    }
};

}  // namespace

std::optional<std::int64_t> parse_date(std::string_view text) noexcept {
    // YYYY-M[M]-D[D]: exactly four digits of year; one or two digits each for month and day.
    if (text.size() < 8 || text.size() > 10) return std::nullopt;
    const int y = digits_at(text, 0, 4);
    // y < 1 rejects both the year 0000 and the -1 that digits_at gives for non-digits.
    if (y < 1 || text[4] != '-') return std::nullopt;
    std::size_t pos = 5;
    auto one_or_two = [&](int& out) {
        if (pos >= text.size() || !is_digit(text[pos])) return false;
        out = text[pos] - '0';
        ++pos;
        if (pos < text.size() && is_digit(text[pos])) {
            out = out * 10 + (text[pos] - '0');
            ++pos;
        }
        return true;
    };
    int m = 0, d = 0;
    if (!one_or_two(m) || pos >= text.size() || text[pos] != '-') return std::nullopt;
    ++pos;
    if (!one_or_two(d) || pos != text.size()) return std::nullopt;
    // The month is checked before days_in_month, which indexes its table with m - 1.
    if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
    return days_from_civil(y, m, d);
}

std::int64_t parse_date_or_throw(std::string_view text) {
    if (auto d = parse_date(text)) return *d;
    throw std::invalid_argument("time data " + in_quotes(text) + " does not match format '%Y-%m-%d'");
}

std::string format_date(std::int64_t day) {
    // The bounds are the day numbers of 0001-01-01 and 9999-12-31, so every accepted day is
    // written as exactly ten characters.
    if (day < kFirstDay || day > kLastDay)
        throw std::out_of_range("date out of range: day number " + std::to_string(day) +
                                " is outside the years 1 to 9999");
    const CivilDate c = civil_from_days(day);
    std::string out;
    out.reserve(10);
    append_padded(out, c.year, 4);
    out += '-';
    append_padded(out, c.month, 2);
    out += '-';
    append_padded(out, c.day, 2);
    return out;
}

std::string add_days(std::string_view date, std::int64_t n) {
    const std::int64_t day = parse_date_or_throw(date);
    // Both bounds checked before adding, so that no n can overflow.
    if (n > kLastDay - day || n < kFirstDay - day)
        throw std::out_of_range("date out of range: " + in_quotes(date) + " plus " + std::to_string(n) +
                                " days is outside the years 1 to 9999");
    return format_date(day + n);
}

DateTime parse_datetime(std::string_view text, std::string_view format) {
    const std::vector<Token> tokens = tokenize(format);
    Matcher m{text, tokens, DateTime{}};
    if (!m.match(0, 0))
        throw std::invalid_argument("time data " + in_quotes(text) + " does not match format " + in_quotes(format));
    // A match may stop before the text ends. For example, 2024-01-015 with %Y-%m-%d matches day 01
    // and leaves 5, which the error names.
    if (m.end != text.size()) throw std::invalid_argument("unconverted data remains: " + in_quotes(text.substr(m.end)));
    const DateTime& dt = m.dt;
    // The year range is checked only here, since %Y accepts any four digits, 0000 included.
    if (dt.year < 1 || dt.year > 9999)
        throw std::invalid_argument("year " + std::to_string(dt.year) + " is out of range in " + in_quotes(text));
    // Matching already keeps month in 1..12 and day in 1..31, or leaves their default of 1, so
    // this only catches days such as 31 April or 29 February in a common year.
    if (dt.day > days_in_month(dt.year, dt.month))
        throw std::invalid_argument("day is out of range for month in " + in_quotes(text));
    if (dt.second > 59) throw std::invalid_argument("second must be in 0..59 in " + in_quotes(text));
    return dt;
}

// The format is walked byte by byte without tokenizing, so repeated directives and white space are
// copied as they stand, and the values are not range checked.
std::string format_datetime(const DateTime& dt, std::string_view format) {
    std::string out;
    out.reserve(format.size() + 8);
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 >= format.size())
            throw std::invalid_argument("stray % at the end of the format " + in_quotes(format));
        const char d = format[++i];
        switch (d) {
            case 'Y': append_padded(out, dt.year, 4); break;
            case 'm': append_padded(out, dt.month, 2); break;
            case 'd': append_padded(out, dt.day, 2); break;
            case 'H': append_padded(out, dt.hour, 2); break;
            case 'M': append_padded(out, dt.minute, 2); break;
            case 'S': append_padded(out, dt.second, 2); break;
            case '%': out += '%'; break;
            default:
                throw std::invalid_argument(std::string("unsupported directive %") + d + " in the format " +
                                            in_quotes(format));
        }
    }
    return out;
}

}  // namespace cf
