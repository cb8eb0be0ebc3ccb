// A set of whole-file writes made together: every file is encoded when it is added, all are
// written to temporary files in their own folders, and only when every temporary file is
// complete are they renamed over their targets. A failure before the renames leaves every target
// as it was; a failed rename leaves each target either old or new, never truncated.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine {

class FileBatch {
public:
    FileBatch() = default;
    FileBatch(const FileBatch&) = delete;
    FileBatch& operator=(const FileBatch&) = delete;
    ~FileBatch();

    // Adds (or replaces) the content of `path`: `text` with every LF written as CR LF, in GBK.
    // Throws cf::CodecError when the text cannot be encoded; nothing is written then.
    void add(const std::string& path, std::string_view text);
    // Writes every file added; throws std::runtime_error naming the file that failed.
    void commit();

private:
    struct Pending {
        std::string path;
        std::string bytes;
        std::string temp;  // the temporary file while it exists
    };
    void discard() noexcept;

    std::vector<Pending> files_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace engine
