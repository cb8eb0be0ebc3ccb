/*
 * Tests the text codec against glibc iconv as reference: a single iconv call over a whole buffer
 * is what the segmented GBK codec must match, including where it fails. It also covers encoding
 * names, strict GBK and UTF-8 checks with the byte offset or code point named in each error,
 * replacing bad UTF-8 bytes, single code points, decimal digits checked against the distribution's
 * Unicode data, white space and stripping, and line end conversion. message_of_decode and
 * message_of_encode turn an expected CodecError into its message.
 */
#include "common/textcodec.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/unicode_digits.h"

using cf::CodecError;
using cf::Encoding;

namespace {

// The whole buffer through glibc in one call: the reference the segmented codec must match.
std::optional<std::string> iconv_whole(std::string_view in, const char* to, const char* from) {
    // iconv_open reports an unsupported pair as (iconv_t)-1, which is a broken test setup rather
    // than a result.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
    // Four output bytes per input byte is more than either direction needs, and the extra 16 cover
    // empty input.
    std::string out(in.size() * 4 + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    std::size_t il = in.size();
    char* op = out.data();
    std::size_t ol = out.size();
    // Any invalid or incomplete sequence makes iconv return -1, which becomes nullopt with no
    // partial result.
    const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1)) return std::nullopt;
    // ol holds the room left, so subtracting it leaves just the bytes written.
    out.resize(out.size() - ol);
    return out;
}

// Returns the error message, or an empty string when decoding did not throw.
std::string message_of_decode(std::string_view bytes, Encoding enc) {
    try {
        cf::decode(bytes, enc);
    } catch (const CodecError& e) {
        return e.what();
    }
    return "";
}

std::string message_of_encode(std::string_view text, Encoding enc) {
    try {
        cf::encode(text, enc);
    } catch (const CodecError& e) {
        return e.what();
    }
    return "";
}

// Names are matched without regard to case or surrounding spaces and with several aliases; unknown
// names, empty text and related encodings such as gb18030 throw invalid_argument.
TEST(EncodingName, KnownSpellings) {
    for (const char* name : {"gbk", "GBK", "cp936", "CP936", "ms936", " gbk "})
        EXPECT_EQ(cf::encoding_from_name(name), Encoding::Gbk) << name;
    for (const char* name : {"utf-8", "utf8", "UTF-8", "UTF_8", "u8", "utf"})
        EXPECT_EQ(cf::encoding_from_name(name), Encoding::Utf8) << name;
    for (const char* name : {"", "latin-1", "gb18030", "utf-16", "ascii"})
        EXPECT_THROW(cf::encoding_from_name(name), std::invalid_argument) << name;
}

// ---- GBK ---------------------------------------------------------------------------------------

TEST(Gbk, ChineseNameRoundTrip) {
    const std::string name = "浦发银行";
    // Each of the four characters takes two bytes.
    const std::string bytes = "\xc6\xd6\xb7\xa2\xd2\xf8\xd0\xd0";
    EXPECT_EQ(cf::encode(name, Encoding::Gbk), bytes);
    EXPECT_EQ(cf::decode(bytes, Encoding::Gbk), name);
    // A CSV line mixing ASCII and two-byte characters comes back unchanged.
    const std::string line = "600000,浦发银行,10.5\n";
    EXPECT_EQ(cf::decode(cf::encode(line, Encoding::Gbk), Encoding::Gbk), line);
    EXPECT_EQ(cf::encode("\u3000", Encoding::Gbk), "\xa1\xa1");
}

TEST(Gbk, TrailBytesInTheAsciiRangeStayWithTheirLead) {
    // 0x81 0x40 is U+4E02: its trail byte is '@', which must not be copied as ASCII.
    EXPECT_EQ(cf::decode("\x81\x40"
                         "A",
                         Encoding::Gbk),
              "\u4e02A");
    // Two double-byte characters in a row, each with a trail byte in the ASCII range.
    EXPECT_EQ(cf::decode("x\x81\x41\x81\x42y", Encoding::Gbk), "x\u4e04\u4e05y");
    // 0x80 as a trail byte is valid (0x81 0x80 is U+4E90).
    EXPECT_EQ(cf::decode("\x81\x80", Encoding::Gbk), "\u4e90");
}

// A bad input for either direction and a piece its error message must contain.
struct BadGbk {
    const char* name;
    std::string bytes;
    std::string needle;  // part of the error message
};

// Errors name the offset of the first bad byte: a lone 0x80, a lead at the end, a lead followed by
// a control byte or 0x7F, and 0xFF are all rejected, and an earlier error is reported before a
// later 0x80.
TEST(Gbk, StrictDecoding) {
    const BadGbk cases[] = {
        {"lone 0x80", "\x80", "0x80 at byte offset 0"},
        {"0x80 after ASCII", "ab\x80", "0x80 at byte offset 2"},
        {"0x80 after a character",
         "\xc6\xd6\x80"
         "x",
         "0x80 at byte offset 2"},
        {"truncated lead at the end", "abc\xc6", "truncated"},
        {"truncated lead after a character", "\xc6\xd6\xd0", "byte offset 2"},
        {"lead with a control byte", "a\x81\x0a", "byte offset 1"},
        {"lead with 0x7F", "\x81\x7f", "byte offset 0"},
        {"byte 0xFF", "ab\xff\x41", "byte offset 2"},
        {"earlier error reported before a later 0x80", "\x81\x7f\x80", "byte offset 0"},
    };
    for (const auto& c : cases) {
        const std::string msg = message_of_decode(c.bytes, Encoding::Gbk);
        EXPECT_NE(msg.find(c.needle), std::string::npos) << c.name << ": " << msg;
    }
}

TEST(Gbk, StrictEncoding) {
    const BadGbk cases[] = {
        {"euro sign", "price \u20ac", "U+20AC"},
        {"tag character", "ab\U000E0001", "U+E0001"},
        {"last tag character", "\U000E007F", "U+E007F"},
        {"emoji", "\xe4\xb8\xad\U0001F600", "U+1F600"},
        {"character outside GBK", "x\u0e01", "U+0E01"},
        {"invalid UTF-8 in memory", "a\xff", "0xFF"},
        {"truncated UTF-8 in memory", "a\xe4\xb8", "truncated"},
    };
    for (const auto& c : cases) {
        const std::string msg = message_of_encode(c.bytes, Encoding::Gbk);
        EXPECT_NE(msg.find(c.needle), std::string::npos) << c.name << ": " << msg;
    }
    // The offset of the failing character is named.
    EXPECT_NE(message_of_encode("abc\u4e2d\u20ac", Encoding::Gbk).find("byte offset 6"), std::string::npos);
}

// 126 leads × 256 trails give 32256 cases; each accepted pair must also encode back to the same
// bytes, so decode and encode are inverse on everything iconv accepts.
TEST(Gbk, EveryDoubleByteCodeAgreesWithIconvBetweenAsciiBytes) {
    // Each lead/trail pair framed by ASCII runs: the segmented decoder must give what one
    // iconv call over the whole buffer gives, and fail exactly where that call fails.
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x00; trail <= 0xFF; ++trail) {
            std::string bytes = "ab";
            bytes += static_cast<char>(lead);
            bytes += static_cast<char>(trail);
            bytes += "yz";
            const auto ref = iconv_whole(bytes, "UTF-8", "GBK");
            if (ref) {
                ASSERT_EQ(cf::decode(bytes, Encoding::Gbk), *ref) << std::hex << lead << " " << trail;
                ASSERT_EQ(cf::encode(*ref, Encoding::Gbk), bytes) << std::hex << lead << " " << trail;
            } else {
                ASSERT_THROW(cf::decode(bytes, Encoding::Gbk), CodecError) << std::hex << lead << " " << trail;
            }
        }
    }
}

TEST(Gbk, FastPathEqualsIconvOnMixedInput) {
    // A fixed seed makes the 300 random texts the same on every run.
    std::mt19937 rng(12345);
    const std::vector<std::string> chunks = {
        "a", "0123456789", ",",  "\n",       "\r\n",  "浦发银行",           "中",    "\u3000", "丂", "@",
        "~", "￥",         "，", "平安银行", "x y z", std::string(40, 'q'), "万科Ａ"};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) text += chunks[rng() % chunks.size()];
        const auto ref = iconv_whole(text, "GBK", "UTF-8");
        // Every chunk can be encoded in GBK, so iconv must succeed.
        ASSERT_TRUE(ref.has_value());
        const std::string bytes = cf::encode(text, Encoding::Gbk);
        ASSERT_EQ(bytes, *ref);
        ASSERT_EQ(cf::decode(bytes, Encoding::Gbk), text);
    }
}

TEST(Gbk, RandomBytesAgreeWithIconv) {
    // Random bytes (0x80 left out, where glibc departs from the strict table on purpose):
    // success, result and failure must match one iconv call over the whole buffer.
    std::mt19937 rng(777);
    // The alphabet mixes ASCII, lead-capable bytes and bytes invalid in GBK, so random strings of
    // up to 23 bytes both pass and fail.
    const std::string alphabet = "a,\n\r@~\x7f\x81\x40\xa1\xa3\xc6\xd6\xfe\xff\x30\x41\xb0\xa2";
    int failures = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string bytes;
        const int n = static_cast<int>(rng() % 24);
        for (int k = 0; k < n; ++k) bytes += alphabet[rng() % alphabet.size()];
        const auto ref = iconv_whole(bytes, "UTF-8", "GBK");
        if (ref) {
            ASSERT_EQ(cf::decode(bytes, Encoding::Gbk), *ref);
        } else {
            ++failures;
            ASSERT_THROW(cf::decode(bytes, Encoding::Gbk), CodecError);
        }
    }
    // Of 5000 rounds, more than 100 must fail and more than 100 succeed, so neither branch went
    // unchecked.
    EXPECT_GT(failures, 100);  // both outcomes were exercised
    EXPECT_LT(failures, 4900);
}

TEST(Gbk, LongAsciiTextIsCopied) {
    std::string text;
    // 10000 copies of a 40-byte line, 400000 ASCII bytes, must pass through unchanged both ways.
    for (int k = 0; k < 10000; ++k) text += "2022-01-04,10.5,11.25,9.75,10.0,123456\r\n";
    EXPECT_EQ(cf::decode(text, Encoding::Gbk), text);
    EXPECT_EQ(cf::encode(text, Encoding::Gbk), text);
    // A lone lead byte after the long ASCII run must still be caught, so any quick path over ASCII
    // cannot skip the tail.
    text += "\xc6";  // an error at the very end is still found
    EXPECT_THROW(cf::decode(text, Encoding::Gbk), CodecError);
}

TEST(Gbk, NoByteOrderMarkTreatment) {
    // GBK cannot hold U+FEFF, and UTF-8 keeps it as the first character.
    EXPECT_THROW(cf::encode("\ufeffx", Encoding::Gbk), CodecError);
    // Decoding UTF-8 keeps the byte order mark as an ordinary first character rather than dropping
    // it.
    EXPECT_EQ(cf::decode("\xef\xbb\xbfx", Encoding::Utf8), "\ufeffx");
    EXPECT_EQ(cf::encode("\ufeffx", Encoding::Utf8), "\xef\xbb\xbfx");
}

// ---- UTF-8 ---------------------------------------------------------------------------------------

TEST(Utf8, StrictValidation) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"ascii", "abc", true},
        {"two-byte", "\xc2\xa0", true},
        {"three-byte", "\xe4\xb8\xad", true},
        {"four-byte max", "\xf4\x8f\xbf\xbf", true},
        {"U+FFFF", "\xef\xbf\xbf", true},
        {"embedded NUL", std::string("a\0b", 3), true},
        {"overlong 2", "\xc0\x80", false},
        {"overlong 2 C1", "\xc1\xbf", false},
        {"overlong 3", "\xe0\x80\x80", false},
        {"overlong 3 max", "\xe0\x9f\xbf", false},
        {"overlong 4", "\xf0\x80\x80\x80", false},
        {"overlong 4 max", "\xf0\x8f\xbf\xbf", false},
        {"surrogate low end", "\xed\xa0\x80", false},
        {"surrogate high end", "\xed\xbf\xbf", false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
        {"F5 lead", "\xf5\x80\x80\x80", false},
        {"lone continuation", "a\x80", false},
        {"truncated", "\xe4\xb8", false},
        {"bad continuation", "\xe4\x41\xad", false},
        {"FF", "\xff", false},
    };
    // Valid UTF-8 decodes and encodes to itself; overlong forms, surrogates, values past U+10FFFF,
    // stray or missing continuation bytes and 0xFF throw both ways.
    for (const auto& c : cases) {
        EXPECT_EQ(cf::valid_utf8(c.bytes), c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(cf::decode(c.bytes, Encoding::Utf8), c.bytes) << c.name;
            EXPECT_EQ(cf::encode(c.bytes, Encoding::Utf8), c.bytes) << c.name;
        } else {
            EXPECT_THROW(cf::decode(c.bytes, Encoding::Utf8), CodecError) << c.name;
            EXPECT_THROW(cf::encode(c.bytes, Encoding::Utf8), CodecError) << c.name;
        }
    }
    // The bad byte 0xFF follows three ASCII bytes, so its offset is 3.
    EXPECT_NE(message_of_decode("abc\xff", Encoding::Utf8).find("byte offset 3"), std::string::npos);
}

// Each byte that cannot start or continue a valid sequence becomes one U+FFFD: a cut three-byte
// sequence gives two, an encoded surrogate gives three, and a stray byte after a valid four-byte
// sequence gives one.
TEST(Utf8, SafeFormReplacesEachBadByte) {
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    struct Case {
        std::string bytes;
        std::string safe;
    };
    const Case cases[] = {
        {"abc 中文", "abc 中文"},
        // a GBK file name
        {"\xd6\xd0\xce\xc4.csv", r + r + r + r + ".csv"},
        {"a\xe4\xb8", "a" + r + r},
        {"\xe4\xb8\xad\xff", "中" + r},
        {"\xed\xa0\x80x", r + r + r + "x"},
        {"\xf0\x9f\x98\x80\x80", "\xf0\x9f\x98\x80" + r},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cf::utf8_safe(c.bytes), c.safe);
        EXPECT_TRUE(cf::valid_utf8(cf::utf8_safe(c.bytes)));
    }
}

TEST(Utf8, CodePointsRoundTrip) {
    std::string all;
    // The values sit at both ends of each UTF-8 length, one to four bytes.
    for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) cf::append_utf8(all, cp);
    ASSERT_TRUE(cf::valid_utf8(all));
    std::size_t pos = 0;
    std::vector<char32_t> back;
    while (pos < all.size()) back.push_back(cf::next_code_point(all, pos));
    EXPECT_EQ(back, (std::vector<char32_t>{0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF}));
    // Malformed input never reads past the end and yields U+FFFD per bad byte.
    const std::string bad = "\xe4\xb8";
    pos = 0;
    // A cut sequence yields U+FFFD and moves pos on by one byte only.
    EXPECT_EQ(cf::next_code_point(bad, pos), 0xFFFDu);
    EXPECT_EQ(pos, 1u);
}

// ---- Decimal digits -----------------------------------------------------------------------------

// Every code point has the decimal digit value that the distribution's Unicode data gives it
// (general category Nd), and no other code point is a decimal digit.
TEST(DecimalDigits, EveryCodePointAsTheUnicodeData) {
    const testsupport::UnicodeDigits& unicode = testsupport::unicode_digits();
    // Every code point starts at -1, meaning not a digit; a range with first value 0 gives its
    // fourth code point the value 3.
    std::vector<int> expected(0x110000, -1);
    for (const auto& r : unicode.ranges)
        if (r.decimal)
            for (char32_t cp = r.first; cp <= r.last; ++cp) expected[cp] = r.value + static_cast<int>(cp - r.first);
    int failures = 0;
    // The scan stops after ten failures to keep the output short.
    for (char32_t cp = 0; cp <= 0x10FFFF && failures < 10; ++cp)
        if (cf::decimal_digit_value(cp) != expected[cp] || cf::is_decimal_digit(cp) != (expected[cp] >= 0)) {
            char name[16];
            std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
            ADD_FAILURE() << name << ": decimal digit value " << cf::decimal_digit_value(cp) << ", " << expected[cp]
                          << " by the Unicode data (" << unicode.source << ")";
            ++failures;
        }
}

// ---- White space and strips -------------------------------------------------------------------

TEST(Space, ExactlyTheUnicodeWhiteSpace) {
    // The 29 code points, ascending as the scan below finds them; the scan must find exactly
    // these.
    const std::vector<char32_t> spaces = {0x9,    0xA,    0xB,    0xC,    0xD,    0x1C,   0x1D,   0x1E,
                                          0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                          0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                          0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    std::vector<char32_t> found;
    for (char32_t cp = 0; cp < 0x110000; ++cp)
        if (cf::is_space(cp)) found.push_back(cp);
    EXPECT_EQ(found, spaces);
}

TEST(Space, Strips) {
    struct Case {
        std::string in, both, left, right;
    };
    // Only white space is removed: a byte order mark, a zero-width space, a cut UTF-8 sequence and
    // lone continuation bytes all stay.
    const Case cases[] = {
        {"", "", "", ""},
        {"  a b  ", "a b", "a b  ", "  a b"},
        {"\t\r\n x\r\n", "x", "x\r\n", "\t\r\n x"},
        {"\u3000名称\u3000", "名称", "名称\u3000", "\u3000名称"},
        {"\u00a0\u2028x\u0085", "x", "x\u0085", "\u00a0\u2028x"},
        {"\ufeffx\ufeff", "\ufeffx\ufeff", "\ufeffx\ufeff", "\ufeffx\ufeff"},
        {" \x1c\x1f ", "", "", ""},
        {"\u200b", "\u200b", "\u200b", "\u200b"},              // zero-width space is not white space
        {" \xe3\x80 ", "\xe3\x80", "\xe3\x80 ", " \xe3\x80"},  // a cut sequence is left alone
        {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80", "\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cf::strip(c.in), c.both) << c.in;
        EXPECT_EQ(cf::lstrip(c.in), c.left) << c.in;
        EXPECT_EQ(cf::rstrip(c.in), c.right) << c.in;
    }
}

// ---- Line ends -------------------------------------------------------------------------------

TEST(LineEnds, ReadingAndWriting) {
    struct Case {
        std::string raw, normalized;
    };
    // CR LF and a lone CR each become LF; "a\r\r\nb" is a lone CR and then CR LF, so two LFs.
    const Case cases[] = {
        {"", ""},
        {"a\nb", "a\nb"},
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\rb\r", "a\nb\n"},
        {"a\r\r\nb", "a\n\nb"},
        {"\r\n\r\n", "\n\n"},
        {"a\n\rb", "a\n\nb"},
        {"end\r", "end\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cf::normalize_newlines(c.raw), c.normalized) << c.raw;
        std::string in_place = c.raw;
        cf::normalize_newlines_in_place(in_place);
        EXPECT_EQ(in_place, c.normalized) << c.raw;
    }
    EXPECT_EQ(cf::expand_newlines("a\nb"), "a\r\nb");
    EXPECT_EQ(cf::expand_newlines("\n\n"), "\r\n\r\n");
    // Every LF gains a CR, even one that already follows a CR.
    EXPECT_EQ(cf::expand_newlines("x\r\n"), "x\r\r\n");  // every LF, whatever precedes it
    EXPECT_EQ(cf::expand_newlines("no end"), "no end");
}

}  // namespace
