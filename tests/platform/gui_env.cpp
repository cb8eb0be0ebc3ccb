/*
 * Starts one private X server per test program on first use, records its scratch folder, and stops
 * both at exit; ensure_gui then initializes GTK and turns either failure into a test failure.
 * StdoutCapture points file descriptor 1 at a temporary file until stop(), and the Watchdog's
 * thread ends the process unless the Watchdog's destructor comes first.
 */
#include "gui_env.h"

#include "platform/gui_thread.h"
#include "support/xserver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace guitest {

namespace {

struct XServer {
    pid_t pid = -1;
    std::string scratch;
    std::string error;
};

// Declared first because server() registers it with atexit, while stop_server in turn calls
// server().
void stop_server();

XServer& server() {
    // Made once and never deleted, so stop_server can still reach it during exit; if mkdtemp
    // fails, it holds only the error and no exit handler is registered.
    static XServer* s = [] {
        auto* x = new XServer;
        char tmpl[] = "/tmp/tavrel-gui-XXXXXX";
        if (!mkdtemp(tmpl)) {
            x->error = "cannot create a temporary folder";
            return x;
        }
        x->scratch = tmpl;
        xserver::use_private_folders(x->scratch);
        const xserver::Started started = xserver::start();
        x->pid = started.pid;
        x->error = started.error;
        std::atexit(stop_server);
        return x;
    }();
    return *s;
}

void stop_server() {
    XServer& x = server();
    xserver::stop(x.pid);
    x.pid = -1;
    std::error_code ec;
    if (!x.scratch.empty()) std::filesystem::remove_all(x.scratch, ec);
}

}  // namespace

void ensure_gui() {
    XServer& x = server();
    // On failure, ASSERT returns from this void function, so GTK is never initialized without a
    // server.
    ASSERT_TRUE(x.error.empty()) << x.error;
    try {
        platform::gui::init();
    } catch (const std::exception& e) {
        FAIL() << "GTK: " << e.what();
    }
}

const std::string& scratch_dir() { return server().scratch; }

StdoutCapture::StdoutCapture() {
    char tmpl[] = "/tmp/tavrel-stdout-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("cannot create a file for standard output");
    path_ = tmpl;
    std::fflush(stdout);
    saved_ = ::dup(1);
    if (saved_ < 0 || ::dup2(fd, 1) < 0) {
        ::close(fd);
        throw std::runtime_error("cannot redirect standard output");
    }
    ::close(fd);
}

StdoutCapture::~StdoutCapture() { stop(); }

std::string StdoutCapture::stop() {
    // A second stop(), or the destructor after stop(), finds saved_ at -1 and returns an empty
    // string.
    if (saved_ < 0) return {};
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
    std::string text;
    if (FILE* in = std::fopen(path_.c_str(), "rb")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
        std::fclose(in);
    }
    std::remove(path_.c_str());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return text;
}

Watchdog::Watchdog(std::chrono::seconds limit, std::string what) {
    thread_ = std::thread([this, limit, what = std::move(what)] {
        std::unique_lock lock(mutex_);
        // wait_for returns false only when the limit passed with stop_ still false; a spurious
        // wakeup just waits again.
        if (!cv_.wait_for(lock, limit, [&] { return stop_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish within %lld s\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            ::_exit(3);
        }
    });
}

Watchdog::~Watchdog() {
    {
        // Set under the mutex so the thread cannot test stop_ and then miss the notify.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

}  // namespace guitest

// Font configuration and the script engine keep caches for the whole process that they never
// free; these libraries are built without frame pointers, so their reports show no caller of
// ours. Leave them out of the leak report of sanitized builds.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n";
}
