#include "common/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace cf {

namespace {

std::string failure(const std::string& what, const std::filesystem::path& file, int err) {
    return what + " " + file.string() + ": " + std::strerror(err);
}

}  // namespace

FolderBusy::FolderBusy(const std::filesystem::path& folder)
    : std::runtime_error("程序目录 " + folder.string() + " 已被另一个程序使用"), folder_(folder) {}

FolderLock::FolderLock(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / kFolderLockName;
    // O_NONBLOCK: a FIFO put in the file's place must not hold up the start.
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) throw std::runtime_error("the lock file " + file.string() + " is a symbolic link");
        throw std::runtime_error(failure("cannot open the lock file", file, err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("the lock file " + file.string() + " is not a regular file");
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) throw FolderBusy(folder);
        throw std::runtime_error(failure("cannot lock", file, err));
    }
    fd_ = fd;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the last descriptor of the open file
}

}  // namespace cf
