// A small window-system layer in the shape of the classic desktop calls the icon thread uses,
// over GTK 3: the process's top-level GTK windows are the "system's" windows, their titles the
// window texts, an .ico file loaded with gdk-pixbuf is an icon, and setting a window's icon sets
// the GTK window's icon list.
//
// Every function may be called from any thread. GTK work is posted to the GUI thread's main loop
// (platform/gui_thread.h) and the caller waits for it, so a caller on another thread needs that
// loop running. Before GTK has been initialized there are no windows.
//
// Handles: a window handle is a number given to a top-level GTK window the first time it is
// enumerated, an icon handle a number given to each loaded icon; neither is ever reused. Icons
// are kept until the process ends.
//
// Error codes that GetLastError reports (set by a failing call of this layer, per thread):
//   2   kErrorFileNotFound        the file does not exist (also: an empty name)
//   3   kErrorPathNotFound        a folder on the way to the file does not exist
//   5   kErrorAccessDenied        the file may not be read, or is a folder
//   8   kErrorNotEnoughMemory     the file is too large to be an icon
//   13  kErrorInvalidData         the file is not an icon, or its image cannot be decoded
//   30  kErrorReadFault           the file could not be read
//   87  kErrorInvalidParameter    an unsupported image type, flag or size; no name
//   123 kErrorInvalidName         the name is not valid UTF-16
//   1400 kErrorInvalidWindowHandle no window has this handle (any more)
#pragma once

#include <cstdint>

namespace platform::win {

using BOOL = int;
using UINT = unsigned int;
using DWORD = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using WCHAR = char16_t;  // UTF-16 code unit

// Opaque handles: pointer-sized numbers, 0 for none.
enum class HWND : std::uintptr_t {};
enum class HANDLE : std::uintptr_t {};
enum class HINSTANCE : std::uintptr_t {};
using HICON = HANDLE;

inline constexpr BOOL kTrue = 1;
inline constexpr BOOL kFalse = 0;

inline constexpr UINT IMAGE_BITMAP = 0;
inline constexpr UINT IMAGE_ICON = 1;
inline constexpr UINT LR_LOADFROMFILE = 0x10;
inline constexpr UINT LR_DEFAULTSIZE = 0x40;
inline constexpr UINT WM_GETICON = 0x7f;
inline constexpr UINT WM_SETICON = 0x80;
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;

// The size of an icon loaded with LR_DEFAULTSIZE and width and height 0.
inline constexpr int kDefaultIconSize = 32;

inline constexpr DWORD kErrorFileNotFound = 2;
inline constexpr DWORD kErrorPathNotFound = 3;
inline constexpr DWORD kErrorAccessDenied = 5;
inline constexpr DWORD kErrorNotEnoughMemory = 8;
inline constexpr DWORD kErrorInvalidData = 13;
inline constexpr DWORD kErrorReadFault = 30;
inline constexpr DWORD kErrorInvalidParameter = 87;
inline constexpr DWORD kErrorInvalidName = 123;
inline constexpr DWORD kErrorInvalidWindowHandle = 1400;

using WNDENUMPROC = BOOL (*)(HWND, LPARAM);

// Calls `callback` for every top-level window of the process, newest first (as a new window
// comes up on top of the others), with the window's handle and `param`, until it answers FALSE. The callback runs on
// the calling thread. Answers TRUE when the walk ended because there were no more windows.
BOOL EnumWindows(WNDENUMPROC callback, LPARAM param);

// Non-zero when the window is shown (its visible flag is set).
BOOL IsWindowVisible(HWND hwnd);

// The length of the window's text in UTF-16 code units; 0 for none or an unknown window.
int GetWindowTextLengthW(HWND hwnd);

// Copies the window's text into `buffer` (at most `max_count` - 1 code units and a terminating
// 0) and answers the number of code units copied; 0 with an empty buffer for none.
int GetWindowTextW(HWND hwnd, WCHAR* buffer, int max_count);

// Loads an image. Supported: IMAGE_ICON with LR_LOADFROMFILE, `name` a 0-terminated file path;
// with LR_DEFAULTSIZE and width and height 0 the icon is loaded at kDefaultIconSize, else at the
// given width and height (0 for the chosen image's own). The image of the .ico file nearest to
// that size is used (BMP and PNG images both); it is scaled to the size. Answers the icon's
// handle, or 0 with GetLastError set.
HANDLE LoadImageW(HINSTANCE instance, const WCHAR* name, UINT type, int width, int height, UINT flags);

// Sends a message to a window. Supported: WM_SETICON (w_param ICON_BIG or ICON_SMALL, l_param an
// icon handle or 0 to remove) answers the previous icon of that kind; WM_GETICON answers the
// current one. Any other message answers 0.
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM w_param, LPARAM l_param);

// The last error code a call of this layer set on the calling thread.
DWORD GetLastError();
void SetLastError(DWORD code);

}  // namespace platform::win
