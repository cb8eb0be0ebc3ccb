// The window-system layer over GTK and the icon thread's functions built on it.
#include "gui_env.h"

#include "platform/gui_thread.h"
#include "platform/icon.h"
#include "platform/win.h"
#include "support/tempdir.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace platform::win;
using namespace std::chrono_literals;

// Shared by the search tests; it mixes ASCII and non-ASCII text, so titles go through the UTF-8
// and UTF-16 conversions below.
const std::string kTitle = "Tavrel量化系统演示版";

// ---- icon files made here -----------------------------------------------------------------

struct Rgb {
    unsigned char r, g, b;
};
constexpr Rgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0};

// Little-endian helpers: le16(0x1234) gives the byte 0x34 then 0x12, and le32 is its low half
// followed by its high half.
std::string le16(unsigned v) { return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

// One image of an icon file: ico_file copies width, height and bit_count into its directory entry
// and data into the body.
struct Image {
    int width, height;
    std::string data;  // the bytes stored in the file for this image
    int bit_count;
};

// An uncompressed 32-bit bitmap image, upper half `top`, lower half `bottom`.
Image bmp_image(int size, Rgb top, Rgb bottom) {
    // Four bytes per pixel, stored blue, green, red, alpha: a 32x32 image has 4096 bytes of
    // colour.
    const std::uint32_t pixels = static_cast<std::uint32_t>(size * size * 4);
    // Each mask row holds one bit per pixel, padded to a multiple of 4 bytes: size 16 gives
    // (16+31)/32*4 = 4 bytes, as does 32, while 48 gives 8.
    const std::uint32_t mask_row = static_cast<std::uint32_t>((size + 31) / 32 * 4);
    // The height field is twice the size because an icon bitmap counts the colour image and its
    // mask stacked; the image size field is the colour bytes plus size mask rows.
    std::string d = le32(40) + le32(static_cast<std::uint32_t>(size)) + le32(static_cast<std::uint32_t>(2 * size)) +
                    le16(1) + le16(32) + le32(0) + le32(pixels + mask_row * static_cast<std::uint32_t>(size)) +
                    le32(0) + le32(0) + le32(0) + le32(0);
    for (int row = 0; row < size; ++row) {  // bottom row first
        // With rows stored bottom up, the first size/2 rows written are the lower half, so they
        // take `bottom`; for size 32 that is rows 0 to 15.
        const Rgb c = row < size / 2 ? bottom : top;
        for (int x = 0; x < size; ++x)
            d += std::string{static_cast<char>(c.b), static_cast<char>(c.g), static_cast<char>(c.r),
                             static_cast<char>(0xff)};
    }
    d += std::string(mask_row * static_cast<std::uint32_t>(size), '\0');
    return {size, size, d, 32};
}

// A PNG image, upper half `top`, lower half `bottom`.
Image png_image(int size, Rgb top, Rgb bottom) {
    // An RGBA pixbuf with 8 bits per channel; rows may be padded, so pixels are addressed through
    // the rowstride rather than size*4.
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    const int stride = gdk_pixbuf_get_rowstride(p);
    guchar* px = gdk_pixbuf_get_pixels(p);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // Unlike bmp_image, rows here run top down, so y below size/2 is the upper half.
            const Rgb c = y < size / 2 ? top : bottom;
            guchar* q = px + y * stride + x * 4;
            q[0] = c.r, q[1] = c.g, q[2] = c.b, q[3] = 0xff;
        }
    gchar* buf = nullptr;
    gsize len = 0;
    // The encoded PNG bytes become the image data as they are; the icon directory then only
    // records their length.
    gdk_pixbuf_save_to_buffer(p, &buf, &len, "png", nullptr, nullptr);
    std::string d(buf, len);
    g_free(buf);
    g_object_unref(p);
    return {size, size, d, 32};
}

std::string ico_file(const std::vector<Image>& images) {
    // Icon file header: a reserved 0, type 1 and the image count, 6 bytes ahead of one 16-byte
    // directory entry per image.
    std::string head = le16(0) + le16(1) + le16(static_cast<unsigned>(images.size()));
    std::string body;
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (const Image& im : images) {
        // A width or height of 256 does not fit the byte, so it is written as 0, which readers
        // take as 256.
        head += std::string{static_cast<char>(im.width >= 256 ? 0 : im.width),
                            static_cast<char>(im.height >= 256 ? 0 : im.height), 0, 0};
        head += le16(1) + le16(static_cast<unsigned>(im.bit_count)) + le32(static_cast<std::uint32_t>(im.data.size())) +
                le32(offset);
        // Each offset is the previous one plus the previous image's length, matching the order in
        // which body collects the data.
        offset += static_cast<std::uint32_t>(im.data.size());
        body += im.data;
    }
    return head + body;
}

std::u16string wide(const std::string& s) {
    glong n = 0;
    gunichar2* w = g_utf8_to_utf16(s.c_str(), -1, nullptr, &n, nullptr);
    std::u16string out(reinterpret_cast<char16_t*>(w), static_cast<std::size_t>(n));
    g_free(w);
    return out;
}

// Loads the icon file at the default icon size, which the load test checks against
// kDefaultIconSize.
HANDLE load_icon(const std::string& path) {
    const std::u16string name = wide(path);
    return LoadImageW(HINSTANCE{}, name.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
}

// ---- windows ------------------------------------------------------------------------------

// Top-level GTK windows made for one test, destroyed with it.
class WindowSet {
public:
    GtkWindow* add(const std::string& title, bool shown) {
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (!title.empty()) gtk_window_set_title(GTK_WINDOW(w), title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(w), 120, 80);
        if (shown) gtk_widget_show(w);
        windows_.push_back(w);
        return GTK_WINDOW(w);
    }
    ~WindowSet() {
        for (GtkWidget* w : windows_) gtk_widget_destroy(w);
    }

private:
    std::vector<GtkWidget*> windows_;
};

// Collects every handle the walk reports, passing the vector through the LPARAM; the callback
// always returns kTrue, so the walk never stops early.
std::vector<HWND> all_windows() {
    std::vector<HWND> out;
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
            return kTrue;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

// The length excludes the terminator, so one more slot is made; the buffer is then cut to the
// count GetWindowTextW actually copied.
std::string text_of(HWND h) {
    std::u16string buf(static_cast<std::size_t>(GetWindowTextLengthW(h)) + 1, u'\0');
    buf.resize(static_cast<std::size_t>(GetWindowTextW(h, buf.data(), static_cast<int>(buf.size()))));
    gchar* s = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(buf.data()), static_cast<glong>(buf.size()), nullptr,
                               nullptr, nullptr);
    std::string out(s);
    g_free(s);
    return out;
}

// First window in walk order whose text matches exactly, visible or not; a null HWND when none
// does.
HWND handle_titled(const std::string& title) {
    for (HWND h : all_windows())
        if (text_of(h) == title) return h;
    return HWND{};
}

// The colour at (x, y) of the image the window shows as its first icon.
Rgb icon_pixel(GtkWindow* w, int x, int y, int* size) {
    // Only the first pixbuf of the list is read; an empty list reports size 0 and a zero colour.
    GList* icons = gtk_window_get_icon_list(w);
    if (!icons) {
        *size = 0;
        return {};
    }
    GdkPixbuf* p = GDK_PIXBUF(icons->data);
    *size = gdk_pixbuf_get_width(p);
    // Offset of pixel (x, y): y rows of rowstride bytes plus x pixels of n_channels bytes each, so
    // it works for RGB and RGBA pixbufs alike.
    const guchar* q = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
    const Rgb c{q[0], q[1], q[2]};
    g_list_free(icons);
    return c;
}

// Channels may differ by up to 7 to allow for scaling and decoding: (250, 3, 0) still counts as
// red.
bool same(Rgb a, Rgb b) { return std::abs(a.r - b.r) < 8 && std::abs(a.g - b.g) < 8 && std::abs(a.b - b.b) < 8; }

// Runs the main loop while `work` runs on another thread; the loop ends when it returns.
void with_loop_from_worker(const std::function<void()>& work) {
    // Ends the program if the worker or the loop hangs for a minute.
    guitest::Watchdog watchdog(60s, "a worker of the window layer");
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread worker([&] {
        work();
        // The quit goes through platform::gui::post only after work has returned, so
        // g_main_loop_run below keeps running for the whole of work.
        platform::gui::post([loop] { g_main_loop_quit(loop); });
    });
    g_main_loop_run(loop);
    worker.join();
    g_main_loop_unref(loop);
}

class IconTest : public guitest::GuiTest {
protected:
    testsupport::TempDir dir;
};

// ---- tests ---------------------------------------------------------------------------------

TEST_F(IconTest, WindowsAreEnumeratedWithTheirTextsAndVisibility) {
    WindowSet set;
    set.add("可见 window", true);
    set.add("hidden window", false);
    set.add("", true);
    const auto handles = all_windows();
    ASSERT_GE(handles.size(), 3u);
    EXPECT_EQ(all_windows(), handles) << "a window keeps its handle";

    const HWND shown = handle_titled("可见 window");
    const HWND hidden = handle_titled("hidden window");
    ASSERT_NE(shown, HWND{});
    ASSERT_NE(hidden, HWND{});
    EXPECT_NE(IsWindowVisible(shown), 0);
    EXPECT_EQ(IsWindowVisible(hidden), 0);
    // Two CJK characters, a space and six letters: 9 UTF-16 code units.
    EXPECT_EQ(GetWindowTextLengthW(shown), 9);  // UTF-16 code units

    // A buffer too small gets the start of the text and the terminating 0.
    char16_t buf[4] = {u'x', u'x', u'x', u'x'};
    // With room for 4 units, the call copies 3 and the terminator and returns 3.
    EXPECT_EQ(GetWindowTextW(shown, buf, 4), 3);
    EXPECT_EQ(std::u16string(buf), u"可见 ");

    // The walk stops when the callback says so.
    int calls = 0;
    // The callback counts its calls and returns kFalse on the second, so EnumWindows itself
    // answers kFalse after exactly two calls.
    EXPECT_EQ(EnumWindows([](HWND, LPARAM p) -> BOOL { return ++*reinterpret_cast<int*>(p) < 2 ? kTrue : kFalse; },
                          reinterpret_cast<LPARAM>(&calls)),
              kFalse);
    EXPECT_EQ(calls, 2);
}

TEST_F(IconTest, UnknownAndDestroyedWindowsAnswerNothing) {
    HWND gone{};
    {
        WindowSet set;
        set.add("short-lived", true);
        gone = handle_titled("short-lived");
        ASSERT_NE(gone, HWND{});
    }
    // A destroyed handle, the null handle and an arbitrary number must all behave alike.
    for (HWND h : {gone, HWND{}, HWND{12345}}) {
        SetLastError(0);
        EXPECT_EQ(IsWindowVisible(h), 0);
        EXPECT_EQ(GetWindowTextLengthW(h), 0);
        // The length query must set the invalid-handle code; SetLastError(0) above keeps a stale
        // value from passing for it.
        EXPECT_EQ(GetLastError(), kErrorInvalidWindowHandle);
        char16_t buf[8] = {u'x'};
        EXPECT_EQ(GetWindowTextW(h, buf, 8), 0);
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(SendMessageW(h, WM_SETICON, ICON_BIG, 0), 0);
    }
    // No current window may carry the destroyed window's handle.
    for (HWND h : all_windows()) EXPECT_NE(h, gone) << "handles are not reused";
}

TEST_F(IconTest, SearchMatchesTheExactTitleOfAVisibleWindowOnly) {
    WindowSet set;
    set.add(kTitle + " - 副本", true);      // contains the title
    set.add("tavrel量化系统演示版", true);  // differs in case
    set.add(kTitle, false);                 // exact, but hidden
    set.add("", true);                      // no text

    std::ostringstream out;
    // Every near miss fails, so nothing is found, but the search still writes one line per visible
    // titled window.
    EXPECT_FALSE(platform::get_hwnd_by_title(kTitle, out).has_value());
    // One line per visible titled window, its text, a blank and the target.
    EXPECT_NE(out.str().find(kTitle + " - 副本 " + kTitle + "\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("tavrel量化系统演示版 " + kTitle + "\n"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find(kTitle + " " + kTitle + "\n"), std::string::npos) << out.str();

    // Two visible windows with exactly the title: the first in the walk's order wins, and the
    // walk goes newest first.
    set.add(kTitle, true);
    // Two visible exact matches, the second newer; `exact` follows the walk's own order to compare
    // with the search's choice.
    GtkWindow* newer = set.add(kTitle, true);
    std::vector<HWND> exact;
    for (HWND h : all_windows())
        if (IsWindowVisible(h) && text_of(h) == kTitle) exact.push_back(h);
    ASSERT_EQ(exact.size(), 2u);
    std::ostringstream again;
    const auto found = platform::get_hwnd_by_title(kTitle, again);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, exact.front());
    gtk_window_set_title(newer, "newer");
    // Renaming the newer window renames the found handle, so the walk returned the newest window
    // first.
    EXPECT_EQ(text_of(*found), "newer");
}

TEST_F(IconTest, IconFilesLoadOrFailWithTheirErrorCode) {
    const std::string ok32 = dir.write_bytes("bmp32.ico", ico_file({bmp_image(32, kRed, kBlue)}));
    const std::string ok16 = dir.write_bytes("bmp16.ico", ico_file({bmp_image(16, kRed, kBlue)}));
    const std::string png256 = dir.write_bytes("png256.ico", ico_file({png_image(256, kRed, kBlue)}));
    // Of four images only the 32x32 one is red over blue, so choosing any image but the one
    // nearest the default size fails the colour checks.
    const std::string mixed =
        dir.write_bytes("mixed.ico", ico_file({bmp_image(16, kGreen, kGreen), png_image(48, kGreen, kGreen),
                                               bmp_image(32, kRed, kBlue), png_image(256, kGreen, kGreen)}));
    Image broken_png = png_image(64, kRed, kBlue);
    // Cut to 40 bytes, the PNG data cannot decode, while the directory records the shorter length
    // consistently.
    broken_png.data.resize(40);
    const std::string bad_png = dir.write_bytes("badpng.ico", ico_file({broken_png}));
    std::string beyond = ico_file({bmp_image(32, kRed, kBlue)});
    beyond.resize(beyond.size() - 100);
    const std::string truncated = dir.write_bytes("truncated.ico", beyond);
    const std::string garbage = dir.write_bytes("garbage.ico", "not an icon at all, only text");
    const std::string empty = dir.write_bytes("empty.ico", "");
    const std::string bmp_file = dir.write_bytes("plain.bmp", "BM" + std::string(60, '\0'));
    const std::string folder = dir.make_dir("folder.ico");

    struct Case {
        std::string name;
        std::string path;
        DWORD error;  // 0: loads, top red and bottom blue at 32x32
    };
    const std::vector<Case> cases = {
        {"32x32 bitmap", ok32, 0},
        {"16x16 bitmap, scaled up", ok16, 0},
        {"256x256 PNG image", png256, 0},
        {"the image nearest the default size", mixed, 0},
        {"missing file", dir.file("missing.ico"), kErrorFileNotFound},
        {"missing folder", dir.file("nowhere/logo.ico"), kErrorPathNotFound},
        {"a file used as a folder", dir.file("bmp32.ico/logo.ico"), kErrorPathNotFound},
        {"a folder", folder, kErrorAccessDenied},
        {"not an icon", garbage, kErrorInvalidData},
        {"empty", empty, kErrorInvalidData},
        {"a bitmap file", bmp_file, kErrorInvalidData},
        {"image beyond the end", truncated, kErrorInvalidData},
        {"broken PNG image", bad_png, kErrorInvalidData},
        {"empty name", "", kErrorFileNotFound},
    };
    WindowSet set;
    GtkWindow* w = set.add("icon target", false);
    const HWND target = handle_titled("icon target");
    ASSERT_NE(target, HWND{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        const HANDLE icon = load_icon(c.path);
        if (c.error != 0) {
            EXPECT_EQ(icon, HANDLE{});
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(icon, HANDLE{});
        // The icon goes to a hidden window, and the colours are read back from the GTK window's
        // icon list.
        SendMessageW(target, WM_SETICON, ICON_BIG, static_cast<LPARAM>(icon));
        int size = 0;
        // (2, 2) lies in the upper half and (2, 29) in the lower at 32 pixels; a 16-pixel source
        // scaled up must keep its halves there too.
        EXPECT_TRUE(same(icon_pixel(w, 2, 2, &size), kRed));
        EXPECT_TRUE(same(icon_pixel(w, 2, 29, &size), kBlue));
        EXPECT_EQ(size, kDefaultIconSize);
    }
}

TEST_F(IconTest, LoadImageRefusesWhatItDoesNotSupport) {
    const std::string path = dir.write_bytes("a.ico", ico_file({bmp_image(32, kRed, kBlue)}));
    const std::u16string name = wide(path);
    struct Case {
        const char* what;
        HINSTANCE instance;
        const char16_t* name;
        UINT type;
        int w, h;
        UINT flags;
        DWORD error;
    };
    // Each case changes one argument of an otherwise valid call; all must return null and leave
    // the given last error.
    const Case cases[] = {
        {"bitmap type", HINSTANCE{}, name.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE, kErrorInvalidParameter},
        {"no file flag", HINSTANCE{}, name.c_str(), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE, kErrorInvalidParameter},
        {"a module", HINSTANCE{1}, name.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE, kErrorInvalidParameter},
        {"no name", HINSTANCE{}, nullptr, IMAGE_ICON, 0, 0, LR_LOADFROMFILE, kErrorInvalidParameter},
        {"negative size", HINSTANCE{}, name.c_str(), IMAGE_ICON, -1, 0, LR_LOADFROMFILE, kErrorInvalidParameter},
        {"lone surrogate", HINSTANCE{}, u"\xd800.ico", IMAGE_ICON, 0, 0, LR_LOADFROMFILE, kErrorInvalidName},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadImageW(c.instance, c.name, c.type, c.w, c.h, c.flags), HANDLE{}) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // Without the default-size flag, width and height 0 keep the image's own size; a given size wins.
    WindowSet set;
    GtkWindow* w = set.add("sized", false);
    const HWND target = handle_titled("sized");
    // Width and height are given equal: 0 without LR_DEFAULTSIZE keeps the file's 32, 48 scales to
    // 48, and 16 with LR_DEFAULTSIZE still gives 16 because a given size wins.
    for (auto [width, flags, expect] : {std::tuple{0, LR_LOADFROMFILE, 32}, std::tuple{48, LR_LOADFROMFILE, 48},
                                        std::tuple{16, LR_LOADFROMFILE | LR_DEFAULTSIZE, 16}}) {
        const HANDLE icon = LoadImageW(HINSTANCE{}, name.c_str(), IMAGE_ICON, width, width, flags);
        ASSERT_NE(icon, HANDLE{});
        SendMessageW(target, WM_SETICON, ICON_BIG, static_cast<LPARAM>(icon));
        int size = 0;
        icon_pixel(w, 0, 0, &size);
        EXPECT_EQ(size, expect);
    }
}

// A failed load on another thread sets that thread's last error only; this thread's stays 0.
TEST_F(IconTest, LastErrorBelongsToTheThread) {
    SetLastError(0);
    std::thread([] {
        const std::u16string name = u"/nonexistent-folder-x/logo.ico";
        EXPECT_EQ(LoadImageW(HINSTANCE{}, name.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE), HANDLE{});
        EXPECT_EQ(GetLastError(), kErrorPathNotFound);
    }).join();
    EXPECT_EQ(GetLastError(), 0u);
}

TEST_F(IconTest, SetWindowIconSetsTheSameIconLargeThenSmall) {
    WindowSet set;
    GtkWindow* w = set.add("icon window", true);
    const HWND hwnd = handle_titled("icon window");
    ASSERT_NE(hwnd, HWND{});
    const std::string path = dir.write_bytes("logo.ico", ico_file({png_image(256, kRed, kBlue)}));

    std::ostringstream out;
    platform::set_window_icon(hwnd, path, out);
    EXPECT_EQ(out.str(), "Icon set successfully!\n");
    const LRESULT big = SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0);
    EXPECT_NE(big, 0);
    EXPECT_EQ(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0), big);
    int size = 0;
    EXPECT_TRUE(same(icon_pixel(w, 4, 4, &size), kRed));
    EXPECT_EQ(size, kDefaultIconSize);

    // A second icon replaces the first; WM_SETICON answers the one it replaced.
    const HANDLE other = load_icon(dir.write_bytes("other.ico", ico_file({bmp_image(32, kBlue, kBlue)})));
    // WM_SETICON with ICON_BIG must return the previous big icon, here the one set_window_icon
    // installed.
    EXPECT_EQ(SendMessageW(hwnd, WM_SETICON, ICON_BIG, static_cast<LPARAM>(other)), big);
    EXPECT_TRUE(same(icon_pixel(w, 4, 4, &size), kBlue));

    // A file that cannot be loaded leaves the window's icon alone.
    std::ostringstream failed;
    platform::set_window_icon(hwnd, dir.file("absent.ico"), failed);
    EXPECT_EQ(failed.str(), "LoadImageW failed, error code: 2\n");
    EXPECT_EQ(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0), static_cast<LRESULT>(other));
    EXPECT_TRUE(same(icon_pixel(w, 4, 4, &size), kBlue));
}

TEST_F(IconTest, FunctionsWorkFromAnotherThreadThroughTheMainLoop) {
    WindowSet set;
    // A decoy whose title merely contains the target's: the search must list it and still pick the
    // exact match.
    set.add("decoy " + kTitle, true);
    GtkWindow* w = set.add(kTitle, true);
    const std::string path = dir.write_bytes("logo.ico", ico_file({bmp_image(32, kGreen, kGreen)}));
    std::ostringstream out;
    std::atomic<bool> ran{false};
    // set_icon_by_title runs on a worker thread while this thread runs the main loop.
    with_loop_from_worker([&] {
        platform::set_icon_by_title(kTitle, path, out);
        ran = true;
    });
    ASSERT_TRUE(ran);
    const std::string text = out.str();
    const auto found = text.find("Found HWND: ");
    ASSERT_NE(found, std::string::npos) << text;
    // The text after "Found HWND: " (12 characters) up to the line's end is the handle printed as
    // a number.
    const std::string number = text.substr(found + 12, text.find('\n', found) - found - 12);
    EXPECT_EQ(number, std::to_string(static_cast<std::uintptr_t>(handle_titled(kTitle))));
    EXPECT_NE(text.find("decoy " + kTitle + " " + kTitle + "\n"), std::string::npos) << text;
    EXPECT_LT(text.find(kTitle + " " + kTitle + "\n"), found);
    EXPECT_TRUE(text.ends_with("\nIcon set successfully!\n")) << text;
    int size = 0;
    EXPECT_TRUE(same(icon_pixel(w, 1, 1, &size), kGreen));
}

TEST_F(IconTest, TheSearchGoesOnUntilTheWindowIsShown) {
    WindowSet set;
    GtkWindow* w = set.add(kTitle, false);
    const std::string path = dir.file("absent.ico");
    std::ostringstream out;
    // Show the window only after two searches have missed it.
    g_timeout_add(
        1300,
        [](gpointer data) -> gboolean {
            gtk_widget_show(GTK_WIDGET(data));
            return G_SOURCE_REMOVE;
        },
        w);
    const auto start = std::chrono::steady_clock::now();
    with_loop_from_worker([&] { platform::set_icon_by_title(kTitle, path, out); });
    // The search can only succeed once the window is shown, so the whole call takes at least the
    // 1300 ms of the timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1300ms);
    const std::string text = out.str();
    EXPECT_NE(text.find("Found HWND: "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nLoadImageW failed, error code: 2\n")) << text;
}

}  // namespace
