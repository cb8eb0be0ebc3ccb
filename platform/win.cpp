/*
 * Emulates a few Win32 window and icon calls on top of GTK 3. Each GTK toplevel window gets a
 * numeric handle the first time it is listed, recorded in a table that only the GUI thread
 * touches; every call that reads or changes a window runs its work there through gui::invoke and
 * waits for it. Icons are read from .ico files, decoded with gdk-pixbuf, scaled to the wanted size
 * and kept under handles of their own in a mutex-guarded table, from which SendMessageW's icon
 * messages attach them to a window. A failing call sets a per-thread error code that GetLastError
 * reports; a successful call leaves it unchanged.
 */
#include "platform/win.h"

#include "platform/gui_thread.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::win {

namespace {

thread_local DWORD t_last_error = 0;

// ---- windows (GUI thread only) ---------------------------------------------------------------

struct WindowRecord {
    GtkWindow* window = nullptr;
    // Icon handles last set through WM_SETICON; the zero handle means none is set.
    HICON big{};
    HICON small{};
};

// Kept for the whole process and never destroyed, so that a detached thread may still call in
// while the process ends.
std::map<std::uintptr_t, WindowRecord>& window_table() {
    static auto* table = new std::map<std::uintptr_t, WindowRecord>;
    return *table;
}
// Only touched on the GUI thread. It steps by 4 per window, so handles are not reused while the
// process lives.
std::uintptr_t g_next_window = 0x10010;

GQuark handle_quark() {
    // Key under which a window's handle is stored on the GObject itself, so listing the same
    // window again yields the same handle.
    static const GQuark quark = g_quark_from_static_string("tavrel-window-handle");
    return quark;
}

// Once GTK destroys the window its record is gone, so later calls with that handle find nothing
// and report an invalid window handle.
void on_window_destroy(GtkWidget*, gpointer data) { window_table().erase(reinterpret_cast<std::uintptr_t>(data)); }

std::uintptr_t handle_of(GtkWindow* window) {
    // A window seen before keeps its stored handle; handles start above zero, so a stored value
    // never reads as "none".
    if (auto stored = reinterpret_cast<std::uintptr_t>(g_object_get_qdata(G_OBJECT(window), handle_quark())))
        return stored;
    const std::uintptr_t id = g_next_window;
    g_next_window += 4;
    g_object_set_qdata(G_OBJECT(window), handle_quark(), reinterpret_cast<gpointer>(id));
    window_table()[id].window = window;
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), reinterpret_cast<gpointer>(id));
    return id;
}

WindowRecord* record_of(HWND hwnd) {
    auto& table = window_table();
    auto it = table.find(static_cast<std::uintptr_t>(hwnd));
    // Null both for a handle never given out and for one whose window has been destroyed.
    return it == table.end() ? nullptr : &it->second;
}

// Runs `fn` on the GUI thread (see gui::invoke); false when there is no GUI at all.
template <class F>
bool on_gui(F&& fn) {
    // Without a GUI the work never runs, so callers keep their defaults: no windows are listed,
    // none is visible, and handles count as unknown.
    if (!gui::initialized()) return false;
    gui::invoke(std::forward<F>(fn));
    return true;
}

// ---- icons (any thread, under the mutex) -----------------------------------------------------

struct IconTable {
    std::mutex mutex;
    std::map<std::uintptr_t, GdkPixbuf*> icons;  // one reference each, kept until the process ends
    // Icons are never removed, so an icon handle stays valid for the rest of the process.
    std::uintptr_t next = 0x20010;
};
IconTable& icon_table() {
    static auto* table = new IconTable;
    return *table;
}

// Takes over the caller's reference to `pixbuf`.
HICON add_icon(GdkPixbuf* pixbuf) {
    auto& table = icon_table();
    std::lock_guard lock(table.mutex);
    const std::uintptr_t id = table.next;
    table.next += 4;
    table.icons[id] = pixbuf;
    return HICON{id};
}

// A new reference to the icon's image, or null.
GdkPixbuf* icon_image(HICON icon) {
    auto& table = icon_table();
    std::lock_guard lock(table.mutex);
    auto it = table.icons.find(static_cast<std::uintptr_t>(icon));
    // The extra reference belongs to the caller, who must drop it.
    return it == table.icons.end() ? nullptr : GDK_PIXBUF(g_object_ref(it->second));
}

bool icon_exists(HICON icon) {
    auto& table = icon_table();
    std::lock_guard lock(table.mutex);
    return table.icons.count(static_cast<std::uintptr_t>(icon)) != 0;
}

// Gives the GTK window the images of its large and small icons (large first).
void apply_icons(const WindowRecord& record) {
    GList* list = nullptr;
    auto add = [&](HICON icon) {
        if (GdkPixbuf* image = icon_image(icon)) list = g_list_append(list, image);
    };
    // A zero handle, or one without an image, is left out, and a small icon that is the same
    // handle as the large one is not added twice.
    if (record.big != HICON{}) add(record.big);
    if (record.small != HICON{} && record.small != record.big) add(record.small);
    // One image goes through gtk_window_set_icon, otherwise the list is set; with no images the
    // list is null, which unsets the window's icons.
    if (list && !list->next)
        gtk_window_set_icon(record.window, GDK_PIXBUF(list->data));
    else
        gtk_window_set_icon_list(record.window, list);
    // Drops the references that icon_image handed out.
    g_list_free_full(list, g_object_unref);
}

// ---- the .ico file --------------------------------------------------------------------------

struct IcoEntry {
    int width;  // as the directory says (0 there means 256)
    int height;
    // Used only to rank the images and to rebuild a one-image file header.
    int bit_count;
    std::size_t offset;
    std::size_t size;
};

// Little-endian; the caller must have checked that both bytes exist.
unsigned read_u16(const std::string& b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t read_u32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(read_u16(b, at)) | (static_cast<std::uint32_t>(read_u16(b, at + 2)) << 16);
}

// The directory of an icon file; nothing when the bytes are not an icon file.
std::optional<std::vector<IcoEntry>> read_directory(const std::string& bytes) {
    // The header needs reserved 0 and type 1 (icon); any other type, such as a cursor file, is
    // refused.
    if (bytes.size() < 6 || read_u16(bytes, 0) != 0 || read_u16(bytes, 2) != 1) return std::nullopt;
    const unsigned count = read_u16(bytes, 4);
    // Header plus 16 bytes per directory entry: 3 entries need 6 + 48 = 54 bytes.
    if (count == 0 || bytes.size() < 6 + 16 * static_cast<std::size_t>(count)) return std::nullopt;
    std::vector<IcoEntry> entries;
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t at = 6 + 16 * static_cast<std::size_t>(i);
        IcoEntry e;
        e.width = static_cast<unsigned char>(bytes[at]) ? static_cast<unsigned char>(bytes[at]) : 256;
        e.height = static_cast<unsigned char>(bytes[at + 1]) ? static_cast<unsigned char>(bytes[at + 1]) : 256;
        e.bit_count = static_cast<int>(read_u16(bytes, at + 6));
        e.size = read_u32(bytes, at + 8);
        e.offset = read_u32(bytes, at + 12);
        // Written as `size > bytes.size() - offset` so the check cannot overflow: in a 1000-byte
        // file, offset 900 with size 200 gives 200 > 100 and the entry is dropped.
        if (e.size == 0 || e.offset > bytes.size() || e.size > bytes.size() - e.offset) continue;
        entries.push_back(e);
    }
    // A file whose every entry was dropped counts as not an icon file.
    if (entries.empty()) return std::nullopt;
    return entries;
}

// Answers a new reference, or null on any failure; the error text is dropped because callers
// simply try the next image.
GdkPixbuf* decode_with(const char* type, const std::string& data) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
    if (!loader) {
        g_clear_error(&error);
        return nullptr;
    }
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()), data.size(), &error);
    g_clear_error(&error);
    const bool closed = gdk_pixbuf_loader_close(loader, &error);  // always closed, even after a failed write
    g_clear_error(&error);
    GdkPixbuf* image = nullptr;
    if (written && closed) {
        image = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns its pixbuf, so the reference must be taken before the loader is
        // released.
        if (image) g_object_ref(image);
    }
    g_object_unref(loader);
    return image;
}

// Decodes one image of the file: a PNG image as PNG, any other (a device-independent bitmap)
// through the toolkit's icon reader, as a file of that one image.
GdkPixbuf* decode_entry(const std::string& bytes, const IcoEntry& e) {
    // read_directory has already checked that this range lies inside the file.
    const std::string data = bytes.substr(e.offset, e.size);
    static const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
    // Data shorter than the signature compares unequal and takes the bitmap path.
    if (data.compare(0, png_signature.size(), png_signature) == 0) return decode_with("png", data);

    // A 22-byte prefix: a 6-byte header for one icon and one 16-byte entry whose data offset of 22
    // points just past itself, so the entry's bytes follow directly.
    std::string single(22, '\0');
    auto put16 = [&](std::size_t at, unsigned v) {
        single[at] = static_cast<char>(v & 0xff);
        single[at + 1] = static_cast<char>((v >> 8) & 0xff);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, v & 0xffff);
        put16(at + 2, v >> 16);
    };
    put16(2, 1);
    put16(4, 1);
    const std::size_t at = 6;
    // Width and height 256 go back to the directory's 0.
    single[at] = static_cast<char>(e.width == 256 ? 0 : e.width);
    single[at + 1] = static_cast<char>(e.height == 256 ? 0 : e.height);
    put16(at + 4, 1);
    put16(at + 6, static_cast<unsigned>(e.bit_count));
    put32(at + 8, static_cast<std::uint32_t>(e.size));
    put32(at + 12, 22);
    return decode_with("ico", single + data);
}

// The images in the order to try them: nearest to the wanted size first (by width and height
// together), then the deeper colour, then the larger. With no wanted size, the largest first.
std::vector<IcoEntry> by_preference(std::vector<IcoEntry> entries, int want_w, int want_h) {
    // A wanted size of 0 on one axis leaves that axis out. Wanting 32x32 from 16x16, 48x48 and
    // 32x32 gives distances 32, 32 and 0: 32x32 first, then at equal depth 48x48 before 16x16 by
    // area. With no wanted size the distance is the negated sum, so the largest comes first.
    auto distance = [&](const IcoEntry& e) {
        if (want_w == 0 && want_h == 0) return -(e.width + e.height);
        return std::abs(e.width - (want_w ? want_w : e.width)) + std::abs(e.height - (want_h ? want_h : e.height));
    };
    // Stable, so images that tie on every rule keep their directory order.
    std::stable_sort(entries.begin(), entries.end(), [&](const IcoEntry& a, const IcoEntry& b) {
        if (distance(a) != distance(b)) return distance(a) < distance(b);
        if (a.bit_count != b.bit_count) return a.bit_count > b.bit_count;
        return a.width * a.height > b.width * b.height;
    });
    return entries;
}

// Reads a whole file; on failure sets the error code and answers nothing.
constexpr std::size_t kMaxIconFile = 64u << 20;

// The size cap is checked twice: from fstat before reading, and while reading, because a file that
// reports size 0 (such as a pipe) is read anyway.
std::optional<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) {
            // A missing folder on the way tells apart from a missing file.
            const auto slash = path.find_last_of('/');
            // A path without a slash has "." as its parent, and "/x" has "/". For a missing
            // "/a/b/c.ico", an existing folder /a/b gives file-not-found and anything else gives
            // path-not-found.
            const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
            struct stat st {};
            t_last_error = (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? kErrorFileNotFound
                                                                                     : kErrorPathNotFound;
        } else if (err == ENOTDIR) {
            t_last_error = kErrorPathNotFound;
        } else if (err == EACCES || err == EPERM || err == EISDIR) {
            t_last_error = kErrorAccessDenied;
        } else if (err == ENAMETOOLONG) {
            t_last_error = kErrorInvalidName;
        } else {
            t_last_error = kErrorReadFault;
        }
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        t_last_error = kErrorReadFault;
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        t_last_error = kErrorAccessDenied;
        return std::nullopt;
    }
    if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > kMaxIconFile) {
        ::close(fd);
        t_last_error = kErrorNotEnoughMemory;
        return std::nullopt;
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried, not failed.
            if (errno == EINTR) continue;
            ::close(fd);
            t_last_error = kErrorReadFault;
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxIconFile) {
            ::close(fd);
            t_last_error = kErrorNotEnoughMemory;
            return std::nullopt;
        }
    }
    ::close(fd);
    return bytes;
}

// `text` must be zero-terminated; invalid UTF-16 such as a lone surrogate answers nothing, which
// LoadImageW reports as an invalid name.
std::optional<std::string> to_utf8(const WCHAR* text) {
    std::size_t length = 0;
    while (text[length] != 0) ++length;
    GError* error = nullptr;
    gchar* utf8 =
        g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text), static_cast<glong>(length), nullptr, nullptr, &error);
    if (!utf8) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string out(utf8);
    g_free(utf8);
    return out;
}

std::u16string to_utf16(const char* text) {
    glong written = 0;
    // Invalid UTF-8 yields an empty string. `written` counts UTF-16 units, so a character outside
    // the basic plane counts as two.
    gunichar2* utf16 = g_utf8_to_utf16(text, -1, nullptr, &written, nullptr);
    if (!utf16) return {};
    std::u16string out(reinterpret_cast<const char16_t*>(utf16), static_cast<std::size_t>(written));
    g_free(utf16);
    return out;
}

// The window's text in UTF-16; nothing for an unknown window (error set).
std::optional<std::u16string> window_text(HWND hwnd) {
    std::optional<std::string> title;
    bool known = false;
    on_gui([&] {
        if (WindowRecord* record = record_of(hwnd)) {
            known = true;
            const gchar* t = gtk_window_get_title(record->window);
            // Copied on the GUI thread because the toolkit's pointer belongs to the window; a
            // missing title becomes empty.
            title = t ? std::string(t) : std::string();
        }
    });
    if (!known) {
        t_last_error = kErrorInvalidWindowHandle;
        return std::nullopt;
    }
    return to_utf16(title->c_str());
}

}  // namespace

// Handles are collected on the GUI thread, then `callback` runs on the calling thread. A window
// closed in between is still passed, and calls on it then report an invalid handle. A callback
// that answers false stops the walk, and the call returns false without setting an error code.
BOOL EnumWindows(WNDENUMPROC callback, LPARAM param) {
    if (!callback) {
        t_last_error = kErrorInvalidParameter;
        return kFalse;
    }
    std::vector<std::uintptr_t> handles;
    on_gui([&] {
        // The toolkit lists its windows oldest first; the walk goes newest first, the way a new
        // window comes up on top of the others.
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* l = g_list_last(toplevels); l; l = l->prev) handles.push_back(handle_of(GTK_WINDOW(l->data)));
        g_list_free(toplevels);
    });
    for (std::uintptr_t h : handles)
        if (!callback(HWND{h}, param)) return kFalse;
    return kTrue;
}

// An unknown handle answers false without setting an error code.
BOOL IsWindowVisible(HWND hwnd) {
    BOOL visible = kFalse;
    on_gui([&] {
        if (WindowRecord* record = record_of(hwnd))
            visible = gtk_widget_get_visible(GTK_WIDGET(record->window)) ? kTrue : kFalse;
    });
    return visible;
}

// Counts UTF-16 units. An unknown window answers 0 with the error set; an empty title also answers
// 0 but leaves the error code as it was.
int GetWindowTextLengthW(HWND hwnd) {
    const auto text = window_text(hwnd);
    return text ? static_cast<int>(text->size()) : 0;
}

int GetWindowTextW(HWND hwnd, WCHAR* buffer, int max_count) {
    if (!buffer || max_count <= 0) {
        t_last_error = kErrorInvalidParameter;
        return 0;
    }
    // Cleared first, so a call that fails afterwards leaves an empty string behind.
    buffer[0] = 0;
    const auto text = window_text(hwnd);
    if (!text) return 0;
    // Room is kept for the terminator: title "Hello" with max_count 4 copies "Hel" and returns 3.
    const std::size_t n = std::min(text->size(), static_cast<std::size_t>(max_count - 1));
    std::copy_n(text->begin(), n, buffer);
    buffer[n] = 0;
    return static_cast<int>(n);
}

HANDLE LoadImageW(HINSTANCE instance, const WCHAR* name, UINT type, int width, int height, UINT flags) {
    // Only an icon loaded from a file, with no instance, is accepted; any other form is an invalid
    // parameter.
    if (instance != HINSTANCE{} || !name || type != IMAGE_ICON || !(flags & LR_LOADFROMFILE) || width < 0 ||
        height < 0) {
        t_last_error = kErrorInvalidParameter;
        return HANDLE{};
    }
    const auto path = to_utf8(name);
    if (!path) {
        t_last_error = kErrorInvalidName;
        return HANDLE{};
    }
    if (path->empty()) {
        t_last_error = kErrorFileNotFound;
        return HANDLE{};
    }
    const auto bytes = read_file(*path);
    // read_file has already set the error code.
    if (!bytes) return HANDLE{};
    const auto entries = read_directory(*bytes);
    if (!entries) {
        t_last_error = kErrorInvalidData;
        return HANDLE{};
    }
    int want_w = width, want_h = height;
    // With LR_DEFAULTSIZE a zero dimension becomes kDefaultIconSize; without it a zero dimension
    // keeps the image's own size.
    if (flags & LR_DEFAULTSIZE) {
        if (want_w == 0) want_w = kDefaultIconSize;
        if (want_h == 0) want_h = kDefaultIconSize;
    }
    GdkPixbuf* image = nullptr;
    for (const IcoEntry& e : by_preference(*entries, want_w, want_h))
        if ((image = decode_entry(*bytes, e))) break;
    if (!image) {
        t_last_error = kErrorInvalidData;
        return HANDLE{};
    }
    // Each axis is scaled on its own, so the aspect can change: wanting 32x0 from a 48x48 image
    // gives 32x48.
    const int out_w = want_w ? want_w : gdk_pixbuf_get_width(image);
    const int out_h = want_h ? want_h : gdk_pixbuf_get_height(image);
    if (out_w != gdk_pixbuf_get_width(image) || out_h != gdk_pixbuf_get_height(image)) {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, out_w, out_h, GDK_INTERP_BILINEAR);
        g_object_unref(image);
        if (!scaled) {
            t_last_error = kErrorNotEnoughMemory;
            return HANDLE{};
        }
        image = scaled;
    }
    // The handle keeps the pixbuf's only reference.
    return add_icon(image);
}

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM w_param, LPARAM l_param) {
    LRESULT result = 0;
    bool known = false;
    // Only WM_SETICON and WM_GETICON with ICON_BIG or ICON_SMALL do anything; for a known window
    // any other message answers 0.
    const bool is_icon_message = (message == WM_SETICON || message == WM_GETICON) &&
                                 (w_param == ICON_BIG || w_param == ICON_SMALL);
    const HICON icon{static_cast<std::uintptr_t>(l_param)};
    // Checked under the icon mutex before the GUI work, which then just reads the answer. Setting
    // the zero handle clears that slot.
    const bool icon_ok = message != WM_SETICON || icon == HICON{} || icon_exists(icon);
    on_gui([&] {
        WindowRecord* record = record_of(hwnd);
        if (!record) return;
        known = true;
        // An unknown icon handle leaves the window unchanged and answers 0.
        if (!is_icon_message || !icon_ok) return;
        HICON& slot = w_param == ICON_BIG ? record->big : record->small;
        // Both messages answer the handle that was in the slot before the call.
        result = static_cast<LRESULT>(static_cast<std::uintptr_t>(slot));
        if (message == WM_SETICON) {
            slot = icon;
            apply_icons(*record);
        }
    });
    // Only an unknown window sets the error code; an unsupported message or icon leaves it
    // unchanged.
    if (!known) t_last_error = kErrorInvalidWindowHandle;
    return result;
}

DWORD GetLastError() { return t_last_error; }

void SetLastError(DWORD code) { t_last_error = code; }

}  // namespace platform::win
