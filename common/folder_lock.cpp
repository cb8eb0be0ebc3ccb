/*
 * Takes an exclusive lock on the folder's lock file in the constructor. It opens the file,
 * creating it when missing, without following a link or blocking, and checks that it is a regular
 * file. It then tries flock without waiting, and each system call is repeated when a signal
 * interrupts it.
 */
#include "common/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

namespace cf {

FolderBusy::FolderBusy(const std::filesystem::path& folder)
    : std::runtime_error("程序目录 " + folder.string() + " 已被另一个程序使用"), folder_(folder) {}

FolderLock::FolderLock(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / kFolderLockName;
    // O_NONBLOCK: a FIFO put in the file's place must not hold up the start.
    Fd fd;
    do {
        fd = Fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644));
    } while (!fd && errno == EINTR);
    if (!fd) {
        const int err = errno;
        if (err == ELOOP) throw std::runtime_error("the lock file " + file.string() + " is a symbolic link");
        throw io_error("cannot open the lock file", file.string(), err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("the lock file " + file.string() + " is not a regular file");
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        // EWOULDBLOCK means another open file description holds the lock; any other error is
        // reported as an I/O failure.
        if (err == EWOULDBLOCK) throw FolderBusy(folder);
        throw io_error("cannot lock", file.string(), err);
    }
    fd_ = std::move(fd);
}

}  // namespace cf
