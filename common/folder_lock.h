// One program per program folder. A FolderLock holds an exclusive lock on the hidden file
// `kFolderLockName` in a folder for as long as the object lives; a second FolderLock on the same
// folder, in this process or in another, is refused at once (it never waits).
//
// The lock is the system's advisory lock on an open file (flock): it belongs to the open file
// description, so it goes with the process however that ends (kill -9 included) and never goes
// stale. The lock file is created when missing and never removed; it is opened without following
// a symbolic link and must be a regular file. The descriptor is closed on exec, so a program that
// the holder starts does not keep the lock.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "common/fd.h"

namespace cf {

// The name of the lock file in the program folder.
inline constexpr const char* kFolderLockName = ".tavrel.lock";

// The folder is locked by another holder. The message names the folder, in the form the program
// prints: "程序目录 <folder> 已被另一个程序使用".
class FolderBusy : public std::runtime_error {
public:
    explicit FolderBusy(const std::filesystem::path& folder);
    const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    std::filesystem::path folder_;
};

class FolderLock {
public:
    // Locks `folder` (an existing directory). Throws FolderBusy when another holder has it, and
    // std::runtime_error naming the lock file when the file cannot be opened or locked otherwise.
    explicit FolderLock(const std::filesystem::path& folder);
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    Fd fd_;  // the lock goes with the last descriptor of the open file
};

}  // namespace cf
