// A private X server for programs that open windows where there may be no display: Xvfb on a
// display number it picks itself, and the toolkit's per-user folders in a folder of the
// caller's. Shared by the window tests and the window benchmark; needs nothing but the system.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace xserver {

// Points the toolkit's caches, data, settings and runtime folder (the XDG_* variables) at
// owner-only sub-folders of `root`, created here, and turns off the accessibility bridge: the
// windows of this process then leave nothing in the user's home and need no session bus.
inline void use_private_folders(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    for (const auto& [variable, sub] :
         {std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_DATA_HOME", "data"},
          std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_RUNTIME_DIR", "runtime"}}) {
        const fs::path dir = root / sub;
        std::error_code ec;
        fs::create_directories(dir, ec);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
        ::setenv(variable, dir.c_str(), 1);
    }
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
}

// What start() did: the server's process (-1 when none runs) or why it failed.
struct Started {
    pid_t pid = -1;
    std::string error;  // empty on success
};

// Starts Xvfb and sets DISPLAY to its display. Xvfb picks a free display itself and writes its
// number to a pipe (-displayfd), so programs running side by side never collide. The server is
// told to end when the thread that started it ends; stop() ends it sooner.
inline Started start() {
    Started started;
    int fds[2];
    if (::pipe(fds) != 0) {
        started.error = "cannot create a pipe";
        return started;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        started.error = "cannot fork";
        return started;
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
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    for (char c; ::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
    ::close(fds[0]);
    if (number.empty()) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        started.error = "Xvfb did not start (is it installed?)";
        return started;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    started.pid = pid;
    return started;
}

// Ends the server `pid` started by start() and waits for it; nothing for -1.
inline void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace xserver
