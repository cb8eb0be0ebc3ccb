// Diagnostic lines on standard output.
#pragma once

#include <string_view>

namespace cf {

// Writes `line` and a line end to standard output as one piece: the whole line is formed first
// and handed to the system in one write, while the stream is locked, so that lines printed by
// several threads at once never mix. Whatever the C stream holds goes out before it. Never fails:
// a line that cannot be written is lost.
void print_line(std::string_view line) noexcept;

}  // namespace cf
