// What the window tests need around them: a private X server (Xvfb, started on first use and
// stopped when the program ends), caches and settings of the toolkit in a temporary folder, GTK
// initialized on the main thread, and a watchdog that ends a hung test program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace guitest {

// Starts the X server and sets the environment (DISPLAY, NO_AT_BRIDGE, XDG_* folders) once per
// program, then initializes GTK on the calling thread. Fails the test when that is impossible.
void ensure_gui();

// The temporary folder of this program's run (removed at exit).
const std::string& scratch_dir();

// Ends the whole program with a message when it is not destroyed within `limit`: a page that
// never answers must not hang the test run.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit, std::string what);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// Catches what the process writes to standard output (file descriptor 1, so also what the
// toolkit's threads print) between construction and stop(); stop() hands back the text and
// passes it on to the real standard output, so the test log still shows it.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string stop();

private:
    int saved_ = -1;
    std::string path_;
};

// Base of the tests that open windows. Under ThreadSanitizer they are skipped: GLib, GTK and the
// web engine are not instrumented, and their own locking shows up as endless false reports.
class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the window toolkit cannot be checked under ThreadSanitizer";
#else
        ensure_gui();
#endif
    }
};

}  // namespace guitest
