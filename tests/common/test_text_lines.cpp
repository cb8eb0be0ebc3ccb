// The lines of a text: CR LF, LF and a lone CR each end a line; the bytes a failed read got.
#include "common/text_lines.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Every line of `text` as the reader hands it on, then "<end>" or "<throws: message>".
std::vector<std::string> lines_of(std::string_view text, bool read_failed) {
    std::vector<std::string> out;
    cf::TextLines lines(text, read_failed);
    try {
        for (std::string_view line; lines.next(line);) out.emplace_back(line);
        out.emplace_back("<end>");
    } catch (const std::runtime_error& e) {
        out.push_back(std::string("<throws: ") + e.what() + ">");
    }
    return out;
}

struct LinesCase {
    std::string_view text;
    bool read_failed;
    std::vector<std::string> expected;
};

TEST(TextLines, EachLineEndEndsOneLine) {
    const std::string fail = "<throws: cannot read the file>";
    const LinesCase cases[] = {
        {"", false, {"<end>"}},
        {"a", false, {"a", "<end>"}},
        {"a\r\nb\r\n", false, {"a", "b", "<end>"}},
        {"a\nb", false, {"a", "b", "<end>"}},
        {"a\rb\r", false, {"a", "b", "<end>"}},
        {"a\r\nb\rc\nd", false, {"a", "b", "c", "d", "<end>"}},
        {"a\r\rb", false, {"a", "", "b", "<end>"}},
        {"a\n\rb", false, {"a", "", "b", "<end>"}},  // LF then CR: two line ends
        {"a\r\n\r\n", false, {"a", "", "<end>"}},
        {"\r\n", false, {"", "<end>"}},
        {"\n\nx", false, {"", "", "x", "<end>"}},
        {" a ,b\t\r\n", false, {" a ,b\t", "<end>"}},  // the line as it stands
        // A failed read: only the lines ended before the failure are lines.
        {"", true, {fail}},
        {"a", true, {fail}},
        {"a\nb", true, {"a", fail}},
        {"a\r\nb\r\n", true, {"a", "b", fail}},
        {"a\r", true, {"a", fail}},
    };
    for (const LinesCase& c : cases)
        EXPECT_EQ(lines_of(c.text, c.read_failed), c.expected)
            << "'" << c.text << "'" << (c.read_failed ? " (read failed)" : "");
}

TEST(TextLines, StaysAtTheEnd) {
    cf::TextLines lines("a\n");
    std::string_view line;
    ASSERT_TRUE(lines.next(line));
    EXPECT_EQ(line, "a");
    EXPECT_FALSE(lines.next(line));
    EXPECT_FALSE(lines.next(line));
}

TEST(TextLines, FirstLineEndsAtTheFirstLineEnd) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"abc", "abc"}, {"a b\r\nc", "a b"}, {"a\rb\nc", "a"}, {"a\nb\r\nc", "a"}, {"\nb", ""}, {"\r\n", ""},
    };
    for (const auto& [text, first] : cases) EXPECT_EQ(cf::first_line(text), first) << "'" << text << "'";
}

}  // namespace
