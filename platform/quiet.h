// Silences the warning output of the window toolkit and the libraries under it.
#pragma once

namespace platform {

// Drops GLib/GTK/WebKit log messages below the critical level for the whole process and turns
// off the accessibility-bus warning. Call once, first thing in main, before any window exists.
void quiet_library_warnings();

}  // namespace platform
