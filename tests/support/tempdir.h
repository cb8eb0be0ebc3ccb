// A temporary folder for one test: created unique under /tmp (or another parent folder), removed
// with everything in it when the object goes away.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
public:
    TempDir();
    // A folder under `parent` instead of /tmp.
    explicit TempDir(const std::string& parent);
    // A folder on the memory file system where there is one (/dev/shm), else under /tmp: for
    // tests that leave many thousands of files, which a disk mounted with discard deletes slowly.
    static TempDir in_memory();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder itself, without a trailing "/".
    const std::string& path() const noexcept { return path_; }
    // path() + "/" + name (name may hold sub-folders).
    std::string file(std::string_view name) const;

    // Writes `bytes` exactly to the file `name` inside the folder (creating its sub-folders);
    // returns the full path.
    std::string write_bytes(std::string_view name, std::string_view bytes) const;
    // The exact bytes of the file `name` inside the folder; throws when it cannot be read.
    std::string read_bytes(std::string_view name) const;
    bool exists(std::string_view name) const;
    // Creates the sub-folder `name` (and its parents); returns the full path.
    std::string make_dir(std::string_view name) const;

private:
    std::string path_;
};

}  // namespace testsupport
