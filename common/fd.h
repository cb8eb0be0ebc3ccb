// An open file descriptor that closes itself, and the error for a call on a path that failed.
#pragma once

#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace cf {

// An open descriptor, closed when the object goes away. It moves and is never copied; a
// descriptor below 0 (a failed open) holds nothing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// "<what> <path>: <the text of err>", the error of a system call on `path` that failed with the
// errno `err`.
inline std::runtime_error io_error(const std::string& what, const std::string& path, int err) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

}  // namespace cf
