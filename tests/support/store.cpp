/*
 * Test helpers that set up a stock store in a temporary folder and make it the current directory
 * while a StoreFolder lives, plus builders for weekday dates, price bars and raw securities.
 */
#include "support/store.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/dates.h"

namespace testsupport {

void write_store(const std::string& root, const Store& store) { storegen::write_store(root, store); }

// Saves the old directory before changing so the destructor can return to it; a failed change
// throws with the system's error text.
ScopedChdir::ScopedChdir(const std::string& dir) : previous_(std::filesystem::current_path().string()) {
    if (::chdir(dir.c_str()) != 0) throw std::runtime_error("cannot change into " + dir + ": " + std::strerror(errno));
}

ScopedChdir::~ScopedChdir() {
    if (::chdir(previous_.c_str()) != 0) {
        // Nothing sensible to do in a destructor; the next test starts in the temporary folder.
    }
}

StoreFolder::StoreFolder() : cd_(tmp_.path()) { tmp_.make_dir("stockhis/chars"); }

void StoreFolder::chars(const std::string& date, std::string_view bytes) const {
    tmp_.write_bytes("stockhis/chars/" + date + ".csv", bytes);
}

void StoreFolder::preds(std::string_view bytes) const { tmp_.write_bytes("stockhis/preds.csv", bytes); }

void StoreFolder::make_dir(std::string_view name) const { tmp_.make_dir(name); }

// Removes the entry and everything under it; a missing name is not an error.
void StoreFolder::remove(std::string_view name) const { std::filesystem::remove_all(tmp_.file(name)); }

std::vector<std::string> weekdays(std::string_view start, int n) {
    std::vector<std::string> out;
    std::int64_t d = cf::parse_date_or_throw(start);
    // Only weekdays count, so n = 3 from a Friday gives Friday, Monday, Tuesday, and n <= 0 gives
    // an empty list.
    while (static_cast<int>(out.size()) < n) {
        // Adding 7 keeps negative day numbers in range, and the offset of 4 makes day 0 a
        // Thursday; d = 2 gives 6, a Saturday, which is skipped.
        const std::int64_t weekday = ((d % 7) + 7 + 4) % 7;  // 0 Sunday .. 6 Saturday
        if (weekday != 0 && weekday != 6) out.push_back(cf::format_date(d));
        ++d;
    }
    return out;
}

std::vector<Bar> bars_from_closes(const std::vector<std::string>& dates, const std::vector<double>& closes) {
    if (dates.size() != closes.size()) throw std::invalid_argument("bars_from_closes: lengths differ");
    std::vector<Bar> bars;
    // After the date come the close, the close plus 0.1, the close minus 0.1, the close again, and
    // 1000000; close 10 gives 10, 10.1, 9.9, 10.
    for (std::size_t i = 0; i < dates.size(); ++i)
        bars.push_back(Bar{dates[i], closes[i], closes[i] + 0.1, closes[i] - 0.1, closes[i], 1000000});
    return bars;
}

Security raw_security(std::string code, std::string text) {
    Security s;
    s.code = std::move(code);
    s.raw = std::move(text);
    return s;
}

}  // namespace testsupport
