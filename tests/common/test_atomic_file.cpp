#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/tempdir.h"

namespace {

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(AtomicFile, ReplacesContentAndKeepsTheFileMode) {
    testsupport::TempDir dir;
    const std::string path = dir.file("secret.json");
    cf::write_file_atomic(path, "one");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    cf::write_file_atomic(path, "two");
    EXPECT_EQ(cf::read_file_bytes(path), "two");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(AtomicFile, MissingFolderFailsAndReadsReportMissingFiles) {
    testsupport::TempDir dir;
    EXPECT_THROW(cf::write_file_atomic(dir.file("no/such/folder.txt"), "x"), std::runtime_error);
    EXPECT_THROW(cf::read_file_bytes(dir.file("missing.txt")), std::runtime_error);
    EXPECT_THROW(cf::read_file_bytes(dir.path()), std::runtime_error);
}

}  // namespace
