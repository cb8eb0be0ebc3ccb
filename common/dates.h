// Calendar dates as day counts over the proleptic Gregorian years 1 to 9999.
//
// A day number counts days from 1970-01-01 (day 0); 0001-01-01 is kFirstDay and 9999-12-31
// kLastDay. Trade dates travel as "%Y-%m-%d" texts; `parse_date` reads them strictly and
// `format_date` writes them with a four-digit year and two-digit month and day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cf {

struct CivilDate {
    int year;
    int month;  // 1-12
    int day;    // 1-31
    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

constexpr bool is_leap_year(int y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int days_in_month(int y, int m) noexcept {
    constexpr int len[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && is_leap_year(y)) ? 29 : len[m - 1];
}

// Day number of a civil date (any year, month 1-12, day 1-31; no range check).
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) noexcept {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;                                    // [0, 399]
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
    return era * 146097 + doe - 719468;
}

// Civil date of a day number (inverse of days_from_civil).
constexpr CivilDate civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    return CivilDate{static_cast<int>(y), m, d};
}

inline constexpr std::int64_t kFirstDay = days_from_civil(1, 1, 1);
inline constexpr std::int64_t kLastDay = days_from_civil(9999, 12, 31);

// Strict "%Y-%m-%d": exactly four ASCII digits of year (1-9999), "-", a month of one or two
// digits, "-", a day of one or two digits that exists in that month; nothing before or after.
std::optional<std::int64_t> parse_date(std::string_view text) noexcept;
// As parse_date, throwing std::invalid_argument with the text and the format in the message.
std::int64_t parse_date_or_throw(std::string_view text);

// "YYYY-MM-DD"; throws std::out_of_range for a day outside the years 1 to 9999.
std::string format_date(std::int64_t day);

// `date` (read as parse_date does) plus `n` days, written by format_date. Throws
// std::invalid_argument for a text that does not parse, std::out_of_range outside 1..9999.
std::string add_days(std::string_view date, std::int64_t n);

// A moment of a day, for the small strptime/strftime below. Fields that a format does not
// set keep these defaults (1900-01-01 00:00:00).
struct DateTime {
    int year = 1900;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Reads `text` by `format`, which may use the directives %Y (four digits), %m and %d (one or
// two digits), %H, %M, %S (one or two digits) and %%; any run of white space in the format
// matches one or more white-space characters; other characters match themselves. The whole
// text must be consumed and the date must exist. Throws std::invalid_argument otherwise, and
// for any other directive.
DateTime parse_datetime(std::string_view text, std::string_view format);

// Writes `dt` by `format` with the same directives (%Y as four digits, the others as two).
// Throws std::invalid_argument for any other directive or a lone "%" at the end.
std::string format_datetime(const DateTime& dt, std::string_view format);

}  // namespace cf
