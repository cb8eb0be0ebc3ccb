// Unpacking archives: which entries are refused, what lands where, and the size limit. The
// archives are built here with libzip, with the attributes a hostile server could set.
#include "app/update/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// One entry to write into a test archive. `folder` makes a directory entry and ignores `data`.
// `opsys` and `attributes` go to libzip as the entry's external attributes, so a test can give an
// entry any type bits a server might send.
struct Entry {
    std::string name;
    std::string data;
    bool folder = false;
    zip_uint8_t opsys = ZIP_OPSYS_UNIX;
    zip_uint32_t attributes = 0;  // libzip's own when 0
};

// The Unix mode goes into the high 16 bits of the external attributes, which is where ZIP readers
// look for it. For example, S_IFLNK | 0777 is shifted left by 16 to mark a symbolic link.
Entry unix_entry(std::string name, unsigned mode) {
    return Entry{std::move(name), "x", false, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16};
}

// DOS attributes are stored as given, in the low bits, with the DOS host system recorded beside
// them.
Entry dos_entry(std::string name, zip_uint32_t attributes) {
    return Entry{std::move(name), "x", false, ZIP_OPSYS_DOS, attributes};
}

// Writes a ZIP archive of `entries`, in order, to `path`.
void write_zip(const std::string& path, const std::vector<Entry>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (z == nullptr) throw std::runtime_error("zip_open failed");
    for (const Entry& e : entries) {
        zip_int64_t index = -1;
        if (e.folder) {
            index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // With a free flag of 0, libzip neither copies nor frees the buffer and reads it only
            // at zip_close. So `entries` must stay alive until the archive is closed, which it
            // does here.
            zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
            // When zip_file_add fails, the source still belongs to the caller, so it is freed
            // here.
            if (index < 0) zip_source_free(src);
        }
        // A failed add gives index -1 and skips the attribute call. An entry with attributes 0
        // keeps libzip's defaults; any other value must also be set without error.
        const bool attributes_set =
            index >= 0 && (e.attributes == 0 || zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0,
                                                                                 e.opsys, e.attributes) == 0);
        if (!attributes_set) {
            // The error text is copied before zip_discard, because discarding frees `z` and its
            // error state with it.
            const std::string text = zip_strerror(z);
            zip_discard(z);
            throw std::runtime_error("cannot add " + e.name + ": " + text);
        }
    }
    // Entries are written only at zip_close. When it fails, `z` is still open, so its message is
    // read first and then it is discarded.
    if (zip_close(z) != 0) {
        const std::string text = zip_strerror(z);
        zip_discard(z);
        throw std::runtime_error("zip_close failed: " + text);
    }
}

// The message of the error unpack_archive throws, or "" when it succeeds.
std::string unpack_error(const std::string& archive, const std::string& target, std::uint64_t limit = 1 << 20) {
    try {
        // Every test unpacks only the folder "inc"; archive entries outside it are skipped. The
        // default limit, 1 << 20, is 1048576 bytes. Only std::runtime_error becomes text here; any
        // other exception fails the test.
        app::unpack_archive(archive, target, "inc", limit);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Every path below `dir`, relative to it, sorted.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    // Folders are listed as well as files, so an empty result means nothing at all was created
    // below `dir`.
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UnpackArchive, ARefusedEntryRefusesTheArchiveBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        Entry entry;
        const char* message;  // a part of the error text
    };
    // The dot-dot case under other/ shows that an entry is checked even though it lies outside inc
    // and would never be unpacked. A stream is a colon inside a later path part, as in
    // a.csv:hidden.
    const std::vector<Case> cases = {
        {"dot-dot", {"inc/../../evil.txt", "x"}, "climbs out of its folder"},
        {"dot-dot with backslashes", {"inc\\..\\..\\evil.txt", "x"}, "climbs out of its folder"},
        {"dot-dot outside the unpacked folder", {"other/../../evil.txt", "x"}, "climbs out of its folder"},
        {"absolute", {"/tmp/evil.txt", "x"}, "has an absolute path"},
        {"absolute with a backslash", {"\\evil.txt", "x"}, "has an absolute path"},
        {"drive letter", {"C:/evil.txt", "x"}, "names a drive or a stream"},
        {"stream", {"inc/a.csv:hidden", "x"}, "names a drive or a stream"},
        {"no file name", {".", "x"}, "has no file name"},
        {"unix link", unix_entry("inc/preds.csv", S_IFLNK | 0777), "is a link"},
        {"unix pipe", unix_entry("inc/pipe", S_IFIFO | 0644), "is not a plain file or folder"},
        {"unix device", unix_entry("inc/dev", S_IFCHR | 0644), "is not a plain file or folder"},
        {"reparse point", dos_entry("inc/preds.csv", 0x400), "is a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const std::string archive = dir.file("x.zip");
        // Each refused entry sits between two plain entries under inc. An unpacker that wrote
        // entries as it went would leave inc/inc.csv behind, so the empty listing shows that the
        // whole archive is checked before anything is written.
        write_zip(archive, {{"inc/inc.csv", "code,date\r\n"}, c.entry, {"inc/preds.csv.bak", "y"}});
        const std::string target = dir.make_dir("out");
        const std::string error = unpack_error(archive, target);
        // The archive is named by its file name, x.zip, not by its full path.
        EXPECT_NE(error.find("archive x.zip refused: entry \""), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_TRUE(listing(target).empty());
        // No evil.txt may appear next to the temporary folder, where a followed dot-dot path would
        // climb.
        EXPECT_FALSE(fs::exists(dir.path() + "/../evil.txt"));
    }
}

TEST(UnpackArchive, UnpacksOnlyItsFolderAtNormalizedPaths) {
    testsupport::TempDir dir;
    const std::string archive = dir.file("x.zip");
    // Paths are normalized before the folder test. "./" and "." parts and doubled slashes drop
    // out, and backslashes count as separators, so "./inc//sub/./a.csv" lands at inc/sub/a.csv.
    // The DOS entry and the Unix S_IFDIR entry become folders, and "inc.csv" at the top is outside
    // inc and is skipped.
    write_zip(archive, {
                           {"inc/inc.csv", "first"},
                           {"./inc//sub/./a.csv", "a"},
                           {"inc\\win\\b.csv", "b"},
                           {"inc/empty/", "", true},
                           dos_entry("inc/dosdir", 0x10),
                           unix_entry("inc/unixdir", S_IFDIR | 0755),
                           {"stockhis/shday/600000.csv", "not unpacked"},
                           {"inc.csv", "not unpacked"},
                           {"inc//inc.csv", "second"},  // the same path again: the later one stays
                       });
    const std::string target = dir.make_dir("out");
    EXPECT_EQ(unpack_error(archive, target), "");
    // Folders created only as parents, inc/sub and inc/win, appear as well.
    EXPECT_EQ(listing(target), (std::vector<std::string>{"inc", "inc/dosdir", "inc/empty", "inc/inc.csv", "inc/sub",
                                                         "inc/sub/a.csv", "inc/unixdir", "inc/win", "inc/win/b.csv"}));
    // "inc//inc.csv" normalizes to inc/inc.csv, so the later entry overwrites the first one.
    EXPECT_EQ(dir.read_bytes("out/inc/inc.csv"), "second");
    EXPECT_EQ(dir.read_bytes("out/inc/sub/a.csv"), "a");
    EXPECT_EQ(dir.read_bytes("out/inc/win/b.csv"), "b");
    EXPECT_TRUE(fs::is_directory(target + "/inc/dosdir"));
    EXPECT_TRUE(fs::is_directory(target + "/inc/unixdir"));
}

TEST(UnpackArchive, TheLimitCountsTheBytesOfItsFolderOnly) {
    testsupport::TempDir dir;
    const std::string archive = dir.file("x.zip");
    write_zip(archive, {{"inc/a.csv", std::string(600, 'a')},
                        {"inc/b.csv", std::string(400, 'b')},
                        {"other/big.bin", std::string(5000, 'c')}});
    // The inc entries hold 600 + 400 = 1000 bytes, so a limit of exactly 1000 passes. The 5000
    // bytes of other/big.bin are not counted.
    EXPECT_EQ(unpack_error(archive, dir.make_dir("exact"), 1000), "");
    EXPECT_EQ(dir.read_bytes("exact/inc/b.csv"), std::string(400, 'b'));

    const std::string over = dir.make_dir("over");
    // With a limit of 999 the inc entries exceed it by one byte. The message gives the limit in
    // whole MiB, and 999 bytes rounds down to 0.
    const std::string error = unpack_error(archive, over, 999);
    EXPECT_NE(error.find("archive x.zip refused: it unpacks to more than 0 MiB (TAVREL_UNPACK_LIMIT_MB)"),
              std::string::npos)
        << error;
    // The size is checked before any file is written.
    EXPECT_TRUE(listing(over).empty());
}

TEST(UnpackArchive, NeverWritesThroughALinkInItsTarget) {
    testsupport::TempDir dir;
    const std::string archive = dir.file("x.zip");
    write_zip(archive, {{"inc/inc.csv", "code,date\r\n"}});
    const std::string outside = dir.make_dir("outside");
    const std::string target = dir.make_dir("out");
    // The target already holds inc as a link to a folder outside it; following that link would put
    // inc.csv into `outside`.
    fs::create_directory_symlink(outside, target + "/inc");
    const std::string error = unpack_error(archive, target);
    EXPECT_NE(error.find("refusing to unpack through the link"), std::string::npos) << error;
    EXPECT_TRUE(listing(outside).empty());
}

TEST(UnpackArchive, AFileThatIsNoArchiveIsNamed) {
    testsupport::TempDir dir;
    const std::string archive = dir.write_bytes("x.zip", "this is not a zip archive");
    const std::string error = unpack_error(archive, dir.make_dir("out"));
    // rfind at position 0 matches only at the start, so the message must begin with this prefix.
    EXPECT_EQ(error.rfind("cannot open the archive x.zip: ", 0), 0u) << error;
}

}  // namespace
