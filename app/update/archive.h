// Unpacking the data server's ZIP archives into a folder, never outside it.
//
// Every entry of an archive is checked before anything is written, whichever part of the archive
// is unpacked; one bad entry refuses the archive whole. An entry is refused when its name
//   - is empty, or names no file ("." alone);
//   - is absolute ("/..." or "\...": a backslash counts as "/");
//   - holds ":" (a drive letter or a stream);
//   - has a ".." component;
// and when the archive marks it as a link (a Unix link, or a DOS/NTFS reparse point) or as a
// Unix special file (a device, a pipe, a socket). Empty and "." components are dropped.
//
// While unpacking, an entry whose path below the target would run through an existing link is
// refused, and so is an archive whose entries declare, or turn out while unpacking to hold, more
// bytes than the limit. Each file appears whole or not at all (written under a temporary name
// and renamed into place); a later entry of an equal path replaces an earlier one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace app {

// Unpacks the entries of `archive` whose first path component is `top` into `target` (keeping
// their paths, so `top/x` lands in `target/top/x`); the other entries are checked but not
// unpacked. Throws std::runtime_error, naming the archive, when it cannot be read, when an entry
// is refused (see above), or when it unpacks to more than `limit` bytes, a text that names the
// setting TAVREL_UNPACK_LIMIT_MB.
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& target, const std::string& top,
                    std::uint64_t limit);

}  // namespace app
