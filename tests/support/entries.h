// What lies below a folder, for comparing a folder before and after.
#pragma once

#include <map>
#include <string>

namespace testsupport {

enum class Listing {
    files,                   // each regular file (a link to a file counts as that file) -> its bytes
    with_links_and_folders,  // each entry -> "file <bytes>", "link <target>" or "folder"
};

// Everything below `dir` as `listing` says, by path relative to `dir`, hidden entries included. A
// link to a folder is not followed.
std::map<std::string, std::string> entries_below(const std::string& dir, Listing listing = Listing::files);

}  // namespace testsupport
