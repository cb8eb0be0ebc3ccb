// The GUI thread: the one thread that initializes GTK and runs its main loop, and the way other
// threads hand it work.
//
// GTK and WebKitGTK may only be used from the thread that initialized them. Work from any other
// thread is posted to the default main context with an idle source and runs when the main loop
// next turns; a caller that needs the outcome waits for it on its own thread. The GUI thread
// itself never waits for another thread.
#pragma once

#include <functional>

namespace platform::gui {

// Initializes GTK on the calling thread, which becomes the GUI thread; later calls on the same
// thread do nothing. Throws std::runtime_error when no display can be opened, or when called
// from another thread than the first caller's.
void init();

// True once init() has succeeded.
bool initialized() noexcept;

// True on the GUI thread.
bool is_gui_thread() noexcept;

// Runs `fn` on the GUI thread and returns when it has run: directly when called there, else
// posted to the main loop while the caller waits (so the loop must be running, or about to run).
// An exception that leaves `fn` is thrown again on the caller's side. Throws std::logic_error
// when GTK was never initialized.
void invoke(std::function<void()> fn);

// Posts `fn` to the GUI thread without waiting (also from the GUI thread itself: it then runs
// at the next turn of the loop). An exception that leaves `fn` is dropped.
void post(std::function<void()> fn);

}  // namespace platform::gui
