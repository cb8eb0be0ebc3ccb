#include "gui_env.h"

#include "platform/gui_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace guitest {

namespace {

struct XServer {
    pid_t pid = -1;
    std::string display;
    std::string scratch;
    std::string error;
};

void stop_server();

XServer& server() {
    static XServer* s = [] {
        auto* x = new XServer;
        char tmpl[] = "/tmp/tavrel-gui-XXXXXX";
        if (!mkdtemp(tmpl)) {
            x->error = "cannot create a temporary folder";
            return x;
        }
        x->scratch = tmpl;
        for (const char* sub : {"cache", "data", "config", "runtime"}) {
            const std::string dir = x->scratch + "/" + sub;
            ::mkdir(dir.c_str(), 0700);
        }
        ::setenv("XDG_CACHE_HOME", (x->scratch + "/cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (x->scratch + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (x->scratch + "/config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (x->scratch + "/runtime").c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GTK_A11Y", "none", 1);

        // Xvfb picks a free display itself and writes its number to the pipe (-displayfd), so
        // test programs running side by side never collide.
        int fds[2];
        if (::pipe(fds) != 0) {
            x->error = "cannot create a pipe";
            return x;
        }
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            x->error = "cannot fork";
            return x;
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::close(fds[0]);
            const int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        x->pid = pid;
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        for (;;) {
            if (::poll(&p, 1, 20000) <= 0) break;
            char c;
            const ssize_t n = ::read(fds[0], &c, 1);
            if (n <= 0 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            x->error = "Xvfb did not start (is it installed?)";
            return x;
        }
        x->display = ":" + number;
        ::setenv("DISPLAY", x->display.c_str(), 1);
        std::atexit(stop_server);
        return x;
    }();
    return *s;
}

void stop_server() {
    XServer& x = server();
    if (x.pid > 0) {
        ::kill(x.pid, SIGTERM);
        int status = 0;
        ::waitpid(x.pid, &status, 0);
        x.pid = -1;
    }
    std::error_code ec;
    if (!x.scratch.empty()) std::filesystem::remove_all(x.scratch, ec);
}

}  // namespace

void ensure_gui() {
    XServer& x = server();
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

