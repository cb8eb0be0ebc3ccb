/*
 * Maps every entry below a folder, by relative path, to its contents, so that two snapshots can be
 * compared as maps.
 */
#include "support/entries.h"

#include <filesystem>

#include "common/atomic_file.h"

namespace testsupport {

namespace fs = std::filesystem;

std::map<std::string, std::string> entries_below(const std::string& dir, Listing listing) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        if (listing == Listing::files) {
            // In files mode, folders and other non-regular entries are dropped; is_regular_file
            // follows links, so a link to a file yields the target's bytes.
            if (e.is_regular_file()) out[rel] = cf::read_file_bytes(e.path().string());
        } else if (e.is_symlink()) {
            out[rel] = "link " + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            out[rel] = "folder";
        } else {
            out[rel] = "file " + cf::read_file_bytes(e.path().string());
        }
    }
    return out;
}

}  // namespace testsupport
