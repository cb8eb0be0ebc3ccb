// The lock of a program folder: one holder at a time, in this process or another; the lock goes
// with its holder however that ends, and its file stays.
#include "common/folder_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

std::string busy_message(const fs::path& dir) { return "程序目录 " + dir.string() + " 已被另一个程序使用"; }

// Expects `dir` to be held by someone else: FolderBusy naming the folder.
void expect_busy(const fs::path& dir) {
    try {
        cf::FolderLock again(dir);
        ADD_FAILURE() << "a second lock on " << dir << " was taken";
    } catch (const cf::FolderBusy& e) {
        EXPECT_EQ(std::string(e.what()), busy_message(dir));
        EXPECT_EQ(e.folder(), dir);
    }
}

TEST(FolderLock, OneHolderAtATimeAndTheFileStays) {
    testsupport::TempDir tmp;
    const fs::path dir = tmp.path();
    const fs::path file = dir / cf::kFolderLockName;
    std::optional<cf::FolderLock> first(std::in_place, dir);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    // A second open of the file in the same process is a second holder too.
    expect_busy(dir);
    expect_busy(dir);
    first.reset();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    {
        const cf::FolderLock second(dir);
        expect_busy(dir);
    }
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    // Another folder is another lock.
    const cf::FolderLock here(dir);
    const cf::FolderLock there(tmp.make_dir("sub"));
}

TEST(FolderLock, ALockFileThatIsNoRegularFileIsAnErrorNotABusyFolder) {
    testsupport::TempDir tmp;
    const std::string target = tmp.file("elsewhere");
    struct Case {
        const char* what;
        void (*make)(const std::string& lock, const std::string& target);
    };
    const Case cases[] = {
        {"symbolic link", [](const std::string& lock, const std::string& t) { fs::create_symlink(t, lock); }},
        {"folder", [](const std::string& lock, const std::string&) { fs::create_directory(lock); }},
        {"FIFO", [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
    };
    for (const Case& c : cases) {
        const std::string dir = tmp.make_dir(c.what);
        const std::string lock = dir + "/" + cf::kFolderLockName;
        c.make(lock, target);
        try {
            cf::FolderLock l(dir);
            ADD_FAILURE() << c.what << ": locked";
        } catch (const cf::FolderBusy& e) {
            ADD_FAILURE() << c.what << ": " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(lock), std::string::npos) << c.what << ": " << e.what();
        }
        EXPECT_FALSE(fs::exists(target)) << c.what;  // the link was not followed
    }
}

TEST(FolderLock, AHolderKilledOutrightLeavesTheFolderFree) {
    testsupport::TempDir tmp;
    const fs::path dir = tmp.path();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The holder: takes the lock, says so, and waits to be killed.
        ::close(ready[0]);
        char state = 'n';
        try {
            const cf::FolderLock lock(dir);
            state = 'y';
            (void)!::write(ready[1], &state, 1);
            for (;;) ::pause();
        } catch (...) {
        }
        (void)!::write(ready[1], &state, 1);
        ::_exit(1);
    }
    ::close(ready[1]);
    char state = 0;
    const ssize_t n = ::read(ready[0], &state, 1);
    ::close(ready[0]);
    const bool held = n == 1 && state == 'y';
    if (held) expect_busy(dir);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(held) << "the child could not take the lock";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const cf::FolderLock after(dir);
    EXPECT_TRUE(fs::exists(dir / cf::kFolderLockName));
}

}  // namespace
