// The main window's icon, given from a background thread: find the window by its exact title
// among the visible top-level windows, load the icon file and set it as the window's large and
// small icon. Every step prints its line to `out` (standard output by default).
#pragma once

#include "platform/win.h"

#include <iostream>
#include <optional>
#include <string>

namespace platform {

// The first visible top-level window (in the order EnumWindows walks them) whose text equals
// `target_title` exactly; nothing when there is none. Prints one line "<text> <target_title>"
// for every visible top-level window that has a text.
std::optional<win::HWND> get_hwnd_by_title(const std::string& target_title, std::ostream& out = std::cout);

// Loads the icon file `icon_path` at the default icon size and sets it as the window's large
// icon, then as its small icon; prints "Icon set successfully!", or
// "LoadImageW failed, error code: <n>" when the file cannot be loaded (the window keeps its icon).
void set_window_icon(win::HWND hwnd, const std::string& icon_path, std::ostream& out = std::cout);

// The icon thread's work: waits 0.5 s, then searches for the window every 0.5 s until it is
// found (without limit), prints "Found HWND: <handle in decimal>" and sets its icon.
void set_icon_by_title(const std::string& window_title, const std::string& icon_path, std::ostream& out = std::cout);

// Starts set_icon_by_title(window_title, icon_path) on a detached thread that holds nothing but
// its own copies of the two texts: it never keeps the process from ending.
void start_icon_thread(std::string window_title, std::string icon_path);

}  // namespace platform
