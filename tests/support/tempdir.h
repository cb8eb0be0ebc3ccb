// A temporary folder for one test: created unique under /tmp, removed with everything in it
// when the object goes away.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
public:
    TempDir();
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
