/*
 * Finds a visible top-level window by its exact title and gives it an icon loaded from a file,
 * polling from a background thread until the window shows up. The title is converted from UTF-8 to
 * UTF-16 once and compared with the text each window reports. The enumeration callback gets a
 * Search through its LPARAM and collects every match in walk order. Each step writes one line to
 * the given stream.
 */
#include "platform/icon.h"

#include <glib.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace {

// The pause before the first search and between later searches.
constexpr auto kPollInterval = std::chrono::milliseconds(500);

// Invalid UTF-16 yields an empty string instead of an error, so such a window text prints as
// empty.
std::string to_utf8(const std::u16string& text) {
    gchar* utf8 = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data()), static_cast<glong>(text.size()),
                                  nullptr, nullptr, nullptr);
    if (!utf8) return {};
    std::string out(utf8);
    g_free(utf8);
    return out;
}

// Invalid UTF-8 yields an empty target. That target never matches, because windows without text
// are skipped before the comparison.
std::u16string to_utf16(const std::string& text) {
    glong written = 0;
    gunichar2* utf16 = g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr, &written, nullptr);
    if (!utf16) return {};
    std::u16string out(reinterpret_cast<const char16_t*>(utf16), static_cast<std::size_t>(written));
    g_free(utf16);
    return out;
}

// What the enumeration callback needs, handed over through its application value.
struct Search {
    std::string target;          // as given, for printing
    std::u16string target_wide;  // for the comparison
    std::ostream* out;
    std::vector<win::HWND> matches;
};

// Always returns kTrue, so the walk visits every window even after a match; the caller takes the
// first entry of `matches`.
win::BOOL visit_window(win::HWND hwnd, win::LPARAM param) {
    auto& search = *reinterpret_cast<Search*>(param);
    if (!win::IsWindowVisible(hwnd)) return win::kTrue;
    const int length = win::GetWindowTextLengthW(hwnd);
    if (length <= 0) return win::kTrue;
    // One extra slot for the terminator GetWindowTextW writes. The resize then cuts to the copied
    // count and clamps a failed copy (zero or less) to empty.
    std::u16string buffer(static_cast<std::size_t>(length) + 1, u'\0');
    const int copied = win::GetWindowTextW(hwnd, buffer.data(), length + 1);
    buffer.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
    *search.out << (to_utf8(buffer) + ' ' + search.target + '\n') << std::flush;
    if (buffer == search.target_wide) search.matches.push_back(hwnd);
    return win::kTrue;
}

}  // namespace

std::optional<win::HWND> get_hwnd_by_title(const std::string& target_title, std::ostream& out) {
    Search search{target_title, to_utf16(target_title), &out, {}};
    win::EnumWindows(visit_window, reinterpret_cast<win::LPARAM>(&search));
    if (search.matches.empty()) return std::nullopt;
    return search.matches.front();
}

void set_window_icon(win::HWND hwnd, const std::string& icon_path, std::ostream& out) {
    const std::u16string path = to_utf16(icon_path);
    const win::HANDLE icon = win::LoadImageW(win::HINSTANCE{}, path.c_str(), win::IMAGE_ICON, 0, 0,
                                             win::LR_LOADFROMFILE | win::LR_DEFAULTSIZE);
    if (icon == win::HANDLE{}) {
        const win::DWORD error = win::GetLastError();
        out << ("LoadImageW failed, error code: " + std::to_string(error) + '\n') << std::flush;
        return;
    }
    // The handle passes through uintptr_t so that the pointer-sized value fits in LPARAM.
    const auto value = static_cast<win::LPARAM>(static_cast<std::uintptr_t>(icon));
    win::SendMessageW(hwnd, win::WM_SETICON, win::ICON_BIG, value);
    win::SendMessageW(hwnd, win::WM_SETICON, win::ICON_SMALL, value);
    out << "Icon set successfully!\n" << std::flush;
}

void set_icon_by_title(const std::string& window_title, const std::string& icon_path, std::ostream& out) {
    std::this_thread::sleep_for(kPollInterval);
    std::optional<win::HWND> hwnd = get_hwnd_by_title(window_title, out);
    // No limit: if the window never appears, this thread keeps polling for as long as the process
    // lives.
    while (!hwnd) {
        std::this_thread::sleep_for(kPollInterval);
        hwnd = get_hwnd_by_title(window_title, out);
    }
    out << ("Found HWND: " + std::to_string(static_cast<std::uintptr_t>(*hwnd)) + '\n') << std::flush;
    set_window_icon(*hwnd, icon_path, out);
}

// The lambda owns the moved strings, so the detached thread reads nothing from its caller's frame.
void start_icon_thread(std::string window_title, std::string icon_path) {
    std::thread([title = std::move(window_title), path = std::move(icon_path)] {
        set_icon_by_title(title, path);
    }).detach();
}

}  // namespace platform
