#include "common/print_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace cf {

namespace {
thread_local std::string* t_capture = nullptr;  // the PrintCapture of this thread, if any
}  // namespace

PrintCapture::PrintCapture() noexcept : previous_(t_capture) { t_capture = &text_; }

PrintCapture::~PrintCapture() { t_capture = previous_; }

void print_line(std::string_view line) noexcept {
    std::string text;
    try {
        if (t_capture) {
            t_capture->append(line);
            t_capture->push_back('\n');
            return;
        }
        text.reserve(line.size() + 1);
        text.append(line);
        text.push_back('\n');
    } catch (...) {
        return;
    }
    print_text(text);
}

void print_text(std::string_view text) noexcept {
    if (text.empty()) return;
    // The stream's lock also keeps out the C and C++ stream writers of this process (std::cout
    // writes through the C stream), and its buffer is emptied first so that the order holds.
    flockfile(stdout);
    std::fflush(stdout);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    funlockfile(stdout);
}

}  // namespace cf
