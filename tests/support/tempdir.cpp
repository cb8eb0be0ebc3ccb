/*
 * Creates a uniquely named folder with mkdtemp under a parent folder, gives paths and byte-exact
 * reads and writes inside it, and on destruction removes the whole tree. Every path comes from
 * file(), which joins path_ and a relative name with "/", so write_bytes, read_bytes, exists and
 * make_dir all work relative to the folder.
 */
#include "support/tempdir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() : TempDir("/tmp") {}

TempDir::TempDir(const std::string& parent) {
    // mkdtemp replaces the six trailing X characters in place, so the template must be a writable
    // buffer that ends in exactly those characters.
    std::string tmpl = parent + "/tavrel-test-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error(std::string("cannot create a temporary folder: ") + std::strerror(errno));
    path_ = tmpl;
}

TempDir TempDir::in_memory() {
    std::error_code ec;
    return TempDir(fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp");
}

TempDir::~TempDir() {
    // The error_code overloads keep the destructor from throwing; a failure only stops the cleanup
    // early.
    std::error_code ec;
    // Tests may leave read-only folders behind; give the owner back write access first.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so the is_symlink check keeps a link to a folder outside the
        // tree from having its target's permissions changed.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The iterator never yields the root itself, so its permissions are widened separately before
    // remove_all.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write_bytes(std::string_view name, std::string_view bytes) const {
    const std::string p = file(name);
    // For a plain name, the parent path is the folder itself, which already exists.
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // This is checked after close() so that a failed final flush also throws.
    if (!out) throw std::runtime_error("cannot write " + p);
    return p;
}

std::string TempDir::read_bytes(std::string_view name) const {
    const std::string p = file(name);
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempDir::exists(std::string_view name) const {
    std::error_code ec;
    // symlink_status makes a dangling link count as existing.
    return fs::exists(fs::symlink_status(file(name), ec));
}

std::string TempDir::make_dir(std::string_view name) const {
    const std::string p = file(name);
    fs::create_directories(p);
    return p;
}

}  // namespace testsupport
