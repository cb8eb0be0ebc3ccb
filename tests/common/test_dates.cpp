/*
 * Tests the date helpers, which number days so that 1970-01-01 is day 0 and limit them to
 * kFirstDay (0001-01-01) through kLastDay (9999-12-31). A plain leap-year rule and a day-by-day
 * walk serve as the reference for the conversions both ways and for the text forms. Further cases
 * pin down strict date parsing, add_days with its range errors, and parse_datetime and
 * format_datetime with their directives.
 */
#include "common/dates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

using cf::CivilDate;
using cf::DateTime;

namespace {

// The Gregorian rule: 1900 is not a leap year, since it divides by 100 but not by 400, while 2000
// is one.
bool naive_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int naive_month_length(int y, int m) {
    if (m == 2) return naive_leap(y) ? 29 : 28;
    return (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
}

// A four-digit year, two dashes and two two-digit parts need 10 characters plus the terminator, so
// 16 bytes is enough for years up to 9999.
std::string naive_text(int y, int m, int d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return buf;
}

TEST(Dates, WholeRangeAgainstACountingReference) {
    // Walk every day of the years 1 to 9999 by counting; day numbers must be consecutive and
    // both conversions and the text forms must agree with the walk.
    std::int64_t expected = cf::kFirstDay;
    for (int y = 1; y <= 9999; ++y) {
        for (int m = 1; m <= 12; ++m) {
            const int len = naive_month_length(y, m);
            ASSERT_EQ(cf::days_in_month(y, m), len) << y << "-" << m;
            for (int d = 1; d <= len; ++d, ++expected) {
                ASSERT_EQ(cf::days_from_civil(y, m, d), expected) << y << "-" << m << "-" << d;
                ASSERT_EQ(cf::civil_from_days(expected), (CivilDate{y, m, d})) << expected;
                const std::string text = naive_text(y, m, d);
                ASSERT_EQ(cf::format_date(expected), text);
                ASSERT_EQ(cf::parse_date(text), expected) << text;
            }
        }
    }
    // After the walk, expected is one past the last day visited, so subtracting one must give
    // kLastDay.
    EXPECT_EQ(expected - 1, cf::kLastDay);
    EXPECT_EQ(cf::days_from_civil(1970, 1, 1), 0);
    // 9999 years of 365 days is 3649635, and the leap days add 2499 - 99 + 24 = 2424, giving
    // 3652059 days in all.
    EXPECT_EQ(cf::kLastDay - cf::kFirstDay + 1, 3652059);
}

TEST(Dates, LeapYears) {
    EXPECT_FALSE(cf::parse_date("1900-02-29").has_value());
    EXPECT_TRUE(cf::parse_date("2000-02-29").has_value());
    EXPECT_TRUE(cf::parse_date("2024-02-29").has_value());
    EXPECT_FALSE(cf::parse_date("2023-02-29").has_value());
    // Adding a day must follow the same leap rule as parsing: 1900-02-28 goes on to March 1, and
    // 2000-02-28 goes on to February 29.
    EXPECT_EQ(cf::add_days("1900-02-28", 1), "1900-03-01");
    EXPECT_EQ(cf::add_days("2000-02-28", 1), "2000-02-29");
    EXPECT_EQ(cf::add_days("2024-03-01", -1), "2024-02-29");
}

TEST(Dates, StrictParse) {
    struct Case {
        const char* text;
        std::optional<CivilDate> date;
    };
    // The year must be exactly four ASCII digits from 0001 up, while the month and the day take
    // one or two digits; padding, signs, blanks, other separators and trailing text are all
    // refused.
    const Case cases[] = {
        {"2022-01-04", CivilDate{2022, 1, 4}},
        {"2022-1-4", CivilDate{2022, 1, 4}},
        {"2022-01-4", CivilDate{2022, 1, 4}},
        {"2022-12-31", CivilDate{2022, 12, 31}},
        {"0001-01-01", CivilDate{1, 1, 1}},
        {"9999-12-31", CivilDate{9999, 12, 31}},
        {"0000-01-01", std::nullopt},
        {"2022/01/04", std::nullopt},
        {"22-01-04", std::nullopt},
        {"02022-01-04", std::nullopt},
        {"2022-001-04", std::nullopt},
        {"2022-01-004", std::nullopt},
        {"2022-00-04", std::nullopt},
        {"2022-13-04", std::nullopt},
        {"2022-01-00", std::nullopt},
        {"2022-02-30", std::nullopt},
        {"2022-04-31", std::nullopt},
        {" 2022-01-04", std::nullopt},
        {"2022-01-04 ", std::nullopt},
        {"2022-01- 4", std::nullopt},
        {"2022-+1-04", std::nullopt},
        {"2022-01-04T", std::nullopt},
        {"２０２２-01-04", std::nullopt},  // full-width digits are not taken
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = cf::parse_date(c.text);
        if (c.date) {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(cf::civil_from_days(*got), *c.date) << c.text;
        } else {
            EXPECT_FALSE(got.has_value()) << c.text;
            // Every text that parse_date refuses must also make parse_date_or_throw throw
            // invalid_argument.
            EXPECT_THROW(cf::parse_date_or_throw(c.text), std::invalid_argument) << c.text;
        }
    }
}

TEST(Dates, AddDays) {
    struct Case {
        const char* date;
        std::int64_t n;
        const char* result;
    };
    const Case cases[] = {
        {"2022-03-01", -1, "2022-02-28"},  {"2022-1-4", 0, "2022-01-04"},         {"2024-02-28", 1, "2024-02-29"},
        {"2021-12-31", 1, "2022-01-01"},   {"0001-01-02", -1, "0001-01-01"},      {"9999-12-30", 1, "9999-12-31"},
        {"2022-01-04", 365, "2023-01-04"}, {"0001-01-01", 3652058, "9999-12-31"},
    };
    for (const auto& c : cases) EXPECT_EQ(cf::add_days(c.date, c.n), c.result) << c.date << " " << c.n;
    // Results outside the range throw out_of_range, and INT64_MAX and INT64_MIN must be refused
    // rather than wrap around to a day inside it.
    EXPECT_THROW(cf::add_days("9999-12-31", 1), std::out_of_range);
    EXPECT_THROW(cf::add_days("0001-01-01", -1), std::out_of_range);
    EXPECT_THROW(cf::add_days("2022-01-04", INT64_MAX), std::out_of_range);
    EXPECT_THROW(cf::add_days("2022-01-04", INT64_MIN), std::out_of_range);
    EXPECT_THROW(cf::add_days("2022/01/04", 1), std::invalid_argument);
    // format_date refuses day numbers past kLastDay, so a wrong sum cannot print an impossible
    // date.
    EXPECT_THROW(cf::format_date(cf::kLastDay + 1), std::out_of_range);
}

TEST(DateTimeFormat, ParseWithDirectives) {
    struct Case {
        const char* text;
        const char* format;
        DateTime dt;
    };
    // Fields missing from the format default to 1900-01-01 00:00:00; %m tries two digits first and
    // falls back to one if they make no month, so "2022131" reads month 13, rejects it, and takes
    // month 1 and day 31.
    const Case cases[] = {
        {"2022-01-04", "%Y-%m-%d", {2022, 1, 4, 0, 0, 0}},
        {"2022-1-4", "%Y-%m-%d", {2022, 1, 4, 0, 0, 0}},
        {"20220104", "%Y%m%d", {2022, 1, 4, 0, 0, 0}},
        {"2022111", "%Y%m%d", {2022, 11, 1, 0, 0, 0}},  // two digits of month tried first
        {"2022131", "%Y%m%d", {2022, 1, 31, 0, 0, 0}},  // 13 is no month: one digit, then 31
        {"10:5", "%H:%M", {1900, 1, 1, 10, 5, 0}},
        {"2022-01-04 09:30:59", "%Y-%m-%d %H:%M:%S", {2022, 1, 4, 9, 30, 59}},
        {"2022  01", "%Y %m", {2022, 1, 1, 0, 0, 0}},  // a blank matches a run of blanks
        {"2022\t01", "%Y  %m", {2022, 1, 1, 0, 0, 0}},
        {"10%", "%m%%", {1900, 10, 1, 0, 0, 0}},
        {"", "", {1900, 1, 1, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(cf::parse_datetime(c.text, c.format), c.dt) << c.text << " " << c.format;

    // Parsing must use up the whole text and the whole format; a directive that is unknown, cut
    // off or repeated throws invalid_argument, like a date that does not exist.
    const std::pair<const char*, const char*> bad[] = {
        {"2022-01-04 ", "%Y-%m-%d"},  // unconverted data
        {"2022-01-04", "%Y-%m-%d "},  // the blank needs at least one
        {"2022-02-29", "%Y-%m-%d"},   // no such day
        {"02-29", "%m-%d"},           // 1900 is not a leap year
        {"0000-01-01", "%Y-%m-%d"},   // year 0
        {"12:00:60", "%H:%M:%S"},     // no leap seconds
        {"24", "%H"},
        {"123", "%d"},                 // the first match leaves a 3 behind
        {"2022-01-04", "%Y-%m-%d%q"},  // unsupported directive
        {"2022-01-04", "%Y-%m-%"},     // stray %
        {"2022-2022", "%Y-%Y"},        // repeated directive
        {"x", "%Y"},
    };
    for (const auto& [text, format] : bad)
        EXPECT_THROW(cf::parse_datetime(text, format), std::invalid_argument) << text << " " << format;
}

TEST(DateTimeFormat, Format) {
    // Year 7 is printed as 0007 and the other fields with two digits each; %% prints one %, and %j
    // or a trailing % throws.
    const DateTime dt{7, 3, 5, 4, 2, 9};
    EXPECT_EQ(cf::format_datetime(dt, "%Y-%m-%d %H:%M:%S"), "0007-03-05 04:02:09");
    EXPECT_EQ(cf::format_datetime(dt, "%d/%m %% x"), "05/03 % x");
    EXPECT_THROW(cf::format_datetime(dt, "%j"), std::invalid_argument);
    EXPECT_THROW(cf::format_datetime(dt, "abc%"), std::invalid_argument);
}

}  // namespace
