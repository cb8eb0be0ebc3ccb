// Unpacking the data server's ZIP archives (app/update/archive.h) with libzip: every entry is checked
// before a byte is written.
#include "app/update/archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/atomic_file.h"
#include "common/commfunc.h"
#include "common/textcodec.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Uses zip_discard rather than zip_close, so the read-only archive is released without writing
// anything back to it.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// One checked entry: its index reopens it for reading, its parts build its destination, and its
// size is the size the archive declares (0 when libzip reports none).
struct ZipEntry {
    zip_uint64_t index = 0;
    std::vector<std::string> parts;  // the path's components, without empty and "." ones
    bool is_dir = false;
    zip_uint64_t size = 0;
};

// Opens read-only with a consistency check; a failure code is turned into libzip's message text
// and thrown together with the archive's file name.
ZipPtr open_zip(const fs::path& archive) {
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (z == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, err);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("cannot open the archive " + archive.filename().string() + ": " + text);
    }
    return ZipPtr(z);
}

// Every entry of the archive, checked: an archive with an entry that could land outside its
// folder (absolute name, drive letter, ".." part) or that is a link or a special file is
// refused whole.
std::vector<ZipEntry> checked_entries(zip_t* z, const std::string& archive_name) {
    // A negative count means libzip could not list the archive.
    const zip_int64_t count = zip_get_num_entries(z, 0);
    if (count < 0) throw std::runtime_error("cannot list the archive " + archive_name);
    std::vector<ZipEntry> entries;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(z, index, ZIP_FL_ENC_GUESS);
        if (raw == nullptr)
            throw std::runtime_error("archive " + archive_name + ": cannot read the name of entry " +
                                     std::to_string(i));
        std::string name(raw);
        const auto refuse = [&](const std::string& why) {
            std::string message = "archive " + archive_name + " refused: entry \"" + cf::utf8_safe(name) + "\" ";
            message += why;
            throw std::runtime_error(message);
        };
        // Backslashes become "/" before any check, so "\x" is refused as absolute and "..\x"
        // becomes "../x", whose ".." part is refused.
        std::replace(name.begin(), name.end(), '\\', '/');
        if (name.empty()) refuse("has an empty name");
        if (name.front() == '/') refuse("has an absolute path");
        if (name.find(':') != std::string::npos) refuse("names a drive or a stream (\":\")");
        ZipEntry e;
        e.index = index;
        // Taken before empty parts are dropped: "dir/" splits into "dir" and "", so parts is
        // {"dir"} and is_dir is true. A name such as "./" has no parts, passes as a folder, and is
        // later skipped by unpack_archive.
        e.is_dir = name.back() == '/';
        for (const std::string& part : cf::split(name, '/')) {
            if (part.empty() || part == ".") continue;
            if (part == "..") refuse("climbs out of its folder (\"..\")");
            e.parts.push_back(part);
        }
        if (e.parts.empty() && !e.is_dir) refuse("has no file name");

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // When the attributes cannot be read, the entry is judged by its name alone.
        if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) == 0) {
            if (opsys == ZIP_OPSYS_UNIX) {
                // For Unix archives, the file mode sits in the upper 16 bits; a type of 0 (no mode
                // recorded) passes as a plain entry.
                const unsigned type = (attributes >> 16) & S_IFMT;
                if (type == S_IFLNK) refuse("is a link");
                if (type != 0 && type != S_IFREG && type != S_IFDIR) refuse("is not a plain file or folder");
                if (type == S_IFDIR) e.is_dir = true;
            } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
                if (attributes & 0x400u) refuse("is a link");  // reparse point
                if (attributes & 0x10u) e.is_dir = true;       // folder
            }
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, index, 0, &st) != 0)
            throw std::runtime_error("archive " + archive_name + ": cannot read entry \"" + cf::utf8_safe(name) + "\"");
        // An entry without a declared size counts 0 toward the pre-check; the byte count while
        // writing still applies the limit.
        e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        entries.push_back(std::move(e));
    }
    return entries;
}

// Refuses a path below `target` that runs through an existing link.
void check_no_link_between(const fs::path& target, const std::vector<std::string>& parts) {
    // Checks every prefix in turn (target/a, target/a/b, and so on), including the final path.
    // symlink_status does not follow links, and a path that does not exist yet fails with an error
    // code and passes.
    fs::path p = target;
    for (const std::string& part : parts) {
        p /= part;
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(p, ec);
        if (!ec && fs::is_symlink(st)) throw std::runtime_error("refusing to unpack through the link " + p.string());
    }
}

}  // namespace

void unpack_archive(const fs::path& archive, const fs::path& target, const std::string& top, std::uint64_t limit) {
    const std::string archive_name = archive.filename().string();
    ZipPtr z = open_zip(archive);
    // Every entry is checked before anything is written, including entries outside `top`.
    const std::vector<ZipEntry> entries = checked_entries(z.get(), archive_name);

    // Only files under `top` count. For example, two entries of 3000 MiB each exceed the default
    // 4096 MiB and are refused without any write.
    std::uint64_t declared = 0;
    for (const ZipEntry& e : entries)
        if (!e.parts.empty() && e.parts.front() == top && !e.is_dir) declared += e.size;
    const auto too_big = [&] {
        return std::runtime_error("archive " + archive_name + " refused: it unpacks to more than " +
                                  std::to_string(limit >> 20) + " MiB (TAVREL_UNPACK_LIMIT_MB)");
    };
    if (declared > limit) throw too_big();

    // Counted across all entries, so the limit bounds the archive's whole output, not each file.
    std::uint64_t written = 0;
    std::vector<char> buffer(1 << 16);
    for (const ZipEntry& e : entries) {
        if (e.parts.empty() || e.parts.front() != top) continue;
        // Run just before each entry is written, so folders and links that earlier entries created
        // or that already exist are seen.
        check_no_link_between(target, e.parts);
        fs::path dest = target;
        for (const std::string& part : e.parts) dest /= part;
        if (e.is_dir) {
            fs::create_directories(dest);
            continue;
        }
        fs::create_directories(dest.parent_path());
        // zip_fclose is run on every throw that follows.
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen_index(z.get(), e.index, 0), zip_fclose);
        if (!in)
            throw std::runtime_error("archive " + archive_name + ": cannot open entry " + dest.filename().string() +
                                     ": " + zip_strerror(z.get()));
        // Each entry appears whole or not at all.
        cf::StreamedFile out(dest.string());
        for (;;) {
            const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
            if (n < 0)
                throw std::runtime_error("archive " + archive_name + ": cannot unpack " + dest.filename().string() +
                                         ": " + zip_file_strerror(in.get()));
            if (n == 0) break;
            written += static_cast<std::uint64_t>(n);
            // Checked before the write, so the piece that would pass the limit never reaches the
            // file.
            if (written > limit) throw too_big();
            out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        // Reached only after zip_fread returns 0, meaning the whole entry has been read.
        out.finish();
    }
}

}  // namespace app
