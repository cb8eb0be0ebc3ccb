/*
 * Implements Num's reading from a value and its text form, and SmallText's heap storage. A text
 * over 22 bytes keeps its pointer in bytes 0–7 and its length in bytes 8–15, with byte 23 set as
 * the heap flag.
 */
#include "engine/records.h"

#include <ostream>
#include <stdexcept>

namespace engine {

Num Num::from_value(const cf::Value& v) {
    if (v.is_double()) return real(v.raw_double());
    // A boolean is read as an integer, so it is written as digits rather than as a double.
    if (v.is_int() || v.is_bool()) return integer(v.as_int());
    throw std::runtime_error("not a number: " + cf::to_text(v));
}

void Num::append_text(std::string& out) const {
    if (int_) {
        out += std::to_string(i_);
    } else {
        cf::append_double(out, d_);
    }
}

void SmallText::init(std::string_view s) {
    if (s.size() <= kInline) {
        std::memcpy(raw_, s.data(), s.size());
        set_inline_len(s.size());
        return;
    }
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    const std::size_t n = s.size();
    std::memcpy(raw_, &p, sizeof p);
    std::memcpy(raw_ + 8, &n, sizeof n);
    raw_[kHeap] = 1;
}

void SmallText::release() noexcept {
    if (!heap()) return;
    char* p;
    std::memcpy(&p, raw_, sizeof p);
    delete[] p;
    // Resetting to the empty inline state clears the heap flag, so a second release frees nothing.
    set_inline_len(0);
}

std::ostream& operator<<(std::ostream& os, const SmallText& t) { return os << t.view(); }

}  // namespace engine
