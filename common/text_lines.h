// The lines of a text as text mode reads them: CR LF, LF and a lone CR each end a line.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace cf {

// The lines of `text`, without their line ends, in order. A last line without a line end is a
// line; a line end at the very end of the text starts no further line, and an empty text has no
// line. When the text is what a failed read got (`read_failed`), the bytes after the last line
// end are no line: reaching them, or the end of the text, throws "cannot read the file".
class TextLines {
public:
    explicit TextLines(std::string_view text, bool read_failed = false) : text_(text), read_failed_(read_failed) {}

    // The next line into `line`; false at the end of the text.
    bool next(std::string_view& line) {
        if (pos_ == text_.size()) {
            if (read_failed_) throw std::runtime_error("cannot read the file");
            return false;
        }
        const std::size_t end = text_.find_first_of("\r\n", pos_);
        if (end == std::string_view::npos) {
            if (read_failed_) throw std::runtime_error("cannot read the file");
            line = text_.substr(pos_);
            pos_ = text_.size();
            return true;
        }
        line = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        if (text_[end] == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        return true;
    }

private:
    std::string_view text_;
    bool read_failed_;
    std::size_t pos_ = 0;
};

// The text up to its first line end (CR or LF), or the whole text when it has none.
inline std::string_view first_line(std::string_view text) { return text.substr(0, text.find_first_of("\r\n")); }

}  // namespace cf
