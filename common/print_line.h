// Diagnostic lines on standard output.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace cf {

// Writes `line` and a line end to standard output as one piece: the whole line is formed first
// and handed to the system in one write, while the stream is locked, so that lines printed by
// several threads at once never mix. Whatever the C stream holds goes out before it. Never fails:
// a line that cannot be written is lost.
void print_line(std::string_view line) noexcept;

// Writes `text` (whole lines, each with its line end) to standard output as one piece, as
// print_line writes one line.
void print_text(std::string_view text) noexcept;

// While an object of this class lives, the lines print_line is given on its thread are kept in
// the object instead of being written, so that work done on other threads can print its lines
// later, in the order of the work.
class PrintCapture {
public:
    PrintCapture() noexcept;
    ~PrintCapture();
    PrintCapture(const PrintCapture&) = delete;
    PrintCapture& operator=(const PrintCapture&) = delete;
    // The lines kept so far, each with its line end; the object keeps none afterwards.
    std::string take() noexcept { return std::exchange(text_, std::string()); }

private:
    std::string text_;
    std::string* previous_;
};

}  // namespace cf
