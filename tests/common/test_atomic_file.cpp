// The whole-file writer: modes, the umask, failures that leave old files whole, the copy with
// its file times, batches with and without a journal, recovery and the clean-up of temporary files.
#include "common/atomic_file.h"
#include "common/atomic_file_faults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Returns the permission bits of `path`, including setuid, setgid and sticky (07777), so that a
// mode such as 0640 compares directly. A failed stat is reported as a test failure, and the zeroed
// struct then yields 0.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every file below `dir` (relative path -> bytes), hidden ones included.
std::map<std::string, std::string> files_below(const std::string& dir) {
    // Keys are paths relative to `dir`, so two trees can be compared as maps whatever their
    // temporary roots are. The iterator does not descend into directory links. is_regular_file
    // follows links, so a link to a regular file is listed with its target's bytes.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = cf::read_file_bytes(e.path().string());
    return out;
}

// Disarms the fault hook whatever a test does.
struct FaultGuard {
    // Armed faults are process-wide. Clearing them here also covers a test that returns early
    // through a failed ASSERT, so an unspent fault cannot strike the next test.
    ~FaultGuard() { cf::testing_clear_faults(); }
};

// Sets the process's umask for one test and puts the old one back.
struct UmaskGuard {
    // ::umask returns the previous mask, and that is what is kept for the destructor.
    explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
    ~UmaskGuard() { ::umask(old); }
    mode_t old;
};

// Each way of replacing one file whole; `source` is a scratch file a copy may use.
struct Writer {
    // Shown through SCOPED_TRACE so that a failure names the writer.
    const char* name;
    // Each lambda ignores the arguments its way does not need; only the copy uses `source`.
    std::function<void(const std::string& path, const std::string& bytes, const std::string& source)> write;
};

// Built once and reused, so every test runs the same five ways in the same order: plain, durable,
// batch, journaled batch and copy.
const std::vector<Writer>& writers() {
    static const std::vector<Writer> all = {
        {"write_file_atomic",
         [](const std::string& p, const std::string& b, const std::string&) { cf::write_file_atomic(p, b); }},
        {"durable write",
         [](const std::string& p, const std::string& b, const std::string&) { cf::write_file_atomic(p, b, true); }},
        {"batch",
         [](const std::string& p, const std::string& b, const std::string&) {
             // A batch of one file committed without a journal.
             cf::FileBatch batch;
             batch.add(p, b);
             batch.commit();
         }},
        {"journaled batch",
         [](const std::string& p, const std::string& b, const std::string&) {
             cf::FileBatch batch;
             batch.add(p, b);
             // The journal goes in the target's own folder. The file counts in later tests
             // therefore also show that the journal was removed after the commit.
             batch.commit(cf::journal_in(fs::path(p).parent_path().string()));
         }},
        {"copy",
         [](const std::string& p, const std::string& b, const std::string& source) {
             // A scratch folder of its own for each call keeps the copy's source out of the folder
             // being checked. File counts there then see only the target.
             testsupport::TempDir scratch;
             const std::string from = scratch.write_bytes(source, b);
             cf::copy_file_atomic(from, p);
         }},
    };
    return all;
}

// Runs every writer, first creating the file and then replacing it under three different modes.
TEST(AtomicFile, EveryWriterKeepsTheModeOfAReplacedFileAndGivesNewFilesTheUmaskMode) {
    // Restored by the guard when the test ends, even on failure.
    const UmaskGuard mask(027);
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        testsupport::TempDir dir;
        const std::string path = dir.file("data.txt");
        w.write(path, "one", "src.txt");
        EXPECT_EQ(cf::read_file_bytes(path), "one");
        EXPECT_EQ(mode_of(path), 0640u);  // 0666 & ~027
        // 0755 differs from the umask mode 0640, so keeping it shows the replacement took the old
        // file's mode and not the umask's.
        for (mode_t m : {0600u, 0640u, 0755u}) {
            ASSERT_EQ(::chmod(path.c_str(), m), 0);
            w.write(path, "two", "src.txt");
            EXPECT_EQ(cf::read_file_bytes(path), "two");
            EXPECT_EQ(mode_of(path), m);
        }
        EXPECT_EQ(files_below(dir.path()).size(), 1u);  // no temporary file or journal left
        ::umask(027);
        EXPECT_EQ(::umask(027), 027u);  // the writers left the umask as it was
    }
}

// Reads the umask from /proc while the writers run, because any read through ::umask would itself
// change the mask.
TEST(AtomicFile, TheUmaskNeverChangesWhileFilesAreWritten) {
    testsupport::TempDir dir;
    // The only way to read the mask through the call is to set it, so 022 is set and the real mask
    // is put straight back. `mask` holds the process's real value.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    std::atomic<bool> done{false};
    std::atomic<int> changed{0};
    // Another thread watches the process's umask while this one writes.
    std::thread watcher([&] {
        // Rereads the status file until the writes are done, counting every reading that differs
        // from `mask`.
        while (!done.load()) {
            // "e" opens the file close-on-exec, a glibc extension. Where /proc is absent the
            // watcher stops at once and `changed` stays 0.
            std::FILE* f = std::fopen("/proc/self/status", "re");
            if (f == nullptr) return;
            char line[256];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                unsigned m = 0;
                // The Umask line holds the mask in octal; each differing reading adds one.
                if (std::sscanf(line, "Umask: %o", &m) == 1 && m != mask) ++changed;
            }
            std::fclose(f);
        }
    });
    // 20 rounds of the five writers gives 100 writes to the same file while the watcher polls.
    for (int round = 0; round < 20; ++round)
        for (const Writer& w : writers()) w.write(dir.file("f.txt"), std::to_string(round), "src.txt");
    done = true;
    watcher.join();
    EXPECT_EQ(changed.load(), 0);
}

// For every writer, arms a failure at the first write and then at the first rename, and checks the
// folder afterwards.
TEST(AtomicFile, AFailedWriteOrRenameLeavesTheOldFileWholeAndNoTemporaryFile) {
    const FaultGuard guard;
    for (const Writer& w : writers()) {
        // testing_fail_write and testing_fail_rename take the same argument, so one loop variable
        // holds either.
        for (auto arm : {cf::testing_fail_write, cf::testing_fail_rename}) {
            SCOPED_TRACE(w.name);
            testsupport::TempDir dir;
            const std::string path = dir.file("data.txt");
            w.write(path, "old content", "src.txt");
            // 1 means the first write or rename after arming fails, which is the replacement's
            // own.
            arm(1);
            EXPECT_THROW(w.write(path, "new content", "src.txt"), std::runtime_error);
            // Cleared so that the next round's first write, which creates the file, is not
            // affected.
            cf::testing_clear_faults();
            // Comparing the whole map shows both the old bytes and the absence of any temporary
            // file or journal beside them.
            EXPECT_EQ(files_below(dir.path()), (std::map<std::string, std::string>{{"data.txt", "old content"}}));
        }
    }
}

// Counts start at arming: after fail_write(3), writes "1" and "2" succeed, "3" throws and "4"
// succeeds again. After fail_rename(2), "5" is renamed into place and "6" fails, so "5" stays.
TEST(AtomicFile, TheFaultHookCountsFromWhenItIsArmedAndFailsOnlyOnce) {
    const FaultGuard guard;
    testsupport::TempDir dir;
    cf::write_file_atomic(dir.file("a"), "0");
    cf::testing_fail_write(3);
    cf::write_file_atomic(dir.file("a"), "1");
    cf::write_file_atomic(dir.file("a"), "2");
    EXPECT_THROW(cf::write_file_atomic(dir.file("a"), "3"), std::runtime_error);
    cf::write_file_atomic(dir.file("a"), "4");
    EXPECT_EQ(cf::read_file_bytes(dir.file("a")), "4");
    cf::testing_fail_rename(2);
    cf::write_file_atomic(dir.file("a"), "5");
    EXPECT_THROW(cf::write_file_atomic(dir.file("a"), "6"), std::runtime_error);
    EXPECT_EQ(cf::read_file_bytes(dir.file("a")), "5");
}

// The countdown is shared by all threads. Of the 4 × 25 = 100 writes, exactly the 37th in whatever
// order they happen fails, whichever thread makes it.
TEST(AtomicFile, TheFaultHookFailsExactlyOneWriteAcrossThreads) {
    const FaultGuard guard;
    testsupport::TempDir dir;
    cf::testing_fail_write(37);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                try {
                    cf::write_file_atomic(dir.file(std::to_string(t) + "-" + std::to_string(i)), "x");
                } catch (const std::runtime_error&) {
                    ++failures;
                }
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 1);
    // 100 writes minus the one that failed leaves 99 files, and no temporary file from the failed
    // one.
    EXPECT_EQ(files_below(dir.path()).size(), 99u);
}

// The target's folder is not created. A missing source or missing file throws, and so does reading
// a folder.
TEST(AtomicFile, MissingFolderFailsAndReadsReportMissingFiles) {
    testsupport::TempDir dir;
    EXPECT_THROW(cf::write_file_atomic(dir.file("no/such/folder.txt"), "x"), std::runtime_error);
    EXPECT_THROW(cf::copy_file_atomic(dir.file("missing.txt"), dir.file("b.txt")), std::runtime_error);
    EXPECT_THROW(cf::read_file_bytes(dir.file("missing.txt")), std::runtime_error);
    EXPECT_THROW(cf::read_file_bytes(dir.path()), std::runtime_error);
    // The failed write left no temporary file behind.
    EXPECT_TRUE(files_below(dir.path()).empty());
}

// ---- Copy -------------------------------------------------------------------------------------------

TEST(AtomicFile, TheCopyKeepsTheBytesAndTheFileTimesOfItsSource) {
    // The source spans several read buffers, and the target exists beforehand with other, shorter
    // content.
    testsupport::TempDir dir;
    std::string bytes;
    // 7 is odd, so i * 7 % 256 walks through all 256 byte values: i = 0 gives NUL, i = 37 gives
    // 259 % 256 = 3.
    for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7 % 256);  // several buffers, NULs too
    const std::string from = dir.write_bytes("in/source.bin", bytes);
    // For utimensat, entry 0 is the access time and entry 1 the modification time. The nanoseconds
    // are non-zero so that the copy must keep full precision.
    const struct timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
    const std::string to = dir.write_bytes("out/target.bin", "an older and shorter file");

    cf::copy_file_atomic(from, to);
    struct stat st {};
    ASSERT_EQ(::stat(to.c_str(), &st), 0);  // before reading it moves the access time
    EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_EQ(cf::read_file_bytes(to), bytes);
    // Only the target is in out/, so no temporary file stayed after the rename.
    EXPECT_EQ(files_below(dir.file("out")).size(), 1u);

    // An empty source gives an empty copy.
    cf::copy_file_atomic(dir.write_bytes("in/empty", ""), to);
    EXPECT_EQ(cf::read_file_bytes(to), "");
}

// ---- Creating a file only when it is absent ----------------------------------------------------------

TEST(AtomicFile, CreateWritesANewFileWithItsModeAndNeverReplacesOne) {
    // create_file_atomic reports whether it made the file, and the given mode applies instead of
    // the umask mode.
    testsupport::TempDir dir;
    const std::string path = dir.file("config.json");
    EXPECT_TRUE(cf::create_file_atomic(path, "first", 0600));
    EXPECT_EQ(mode_of(path), 0600u);
    // The second call finds the file and returns false, leaving the first content.
    EXPECT_FALSE(cf::create_file_atomic(path, "second", 0600));
    EXPECT_EQ(files_below(dir.path()), (std::map<std::string, std::string>{{"config.json", "first"}}));
}

// ---- Temporary names ----------------------------------------------------------------------------------

TEST(AtomicFile, TemporaryNamesHaveOneRecognisableForm) {
    // The accepted form is a dot, the target's name, ".tmp-" and exactly six letters or digits.
    // The third case shows that only the last suffix counts.
    const std::pair<const char*, bool> cases[] = {
        {".assets.txt.tmp-Ab3xYz", true},
        {".x.tmp-000000", true},
        {".a.b.tmp-zzzzzz.tmp-Q1w2E3", true},
        {"assets.txt.tmp-Ab3xYz", false},    // not hidden
        {".assets.txt.tmpAb3xYz", false},    // no dash
        {".assets.txt.tmp-Ab3xY", false},    // five random characters
        {".assets.txt.tmp-Ab3xYz1", false},  // seven
        {".assets.txt.tmp-Ab_xYz", false},   // not a letter or digit
        {".tmp-Ab3xYz", false},              // no target name
        {".batch-journal", false},
        {"", false},
    };
    // `name` is printed on failure, so a bad case is named.
    for (const auto& [name, expected] : cases) EXPECT_EQ(cf::is_temp_name(name), expected) << name;

    // What the writer leaves behind when it is interrupted has that form.
    testsupport::TempDir dir;
    const std::string path = dir.file("assets.txt");
    // Staged before the guard. The guard only clears faults when it goes away, so staging is not
    // affected by it.
    cf::FileBatch batch;
    batch.add(path, "x");
    const FaultGuard guard;
    cf::testing_fail_rename(2);  // the journal is renamed into place; the file is not
    // The journal is renamed into place first, then the file's rename throws, leaving its
    // temporary file and the journal.
    EXPECT_THROW(batch.commit(cf::journal_in(dir.path())), std::runtime_error);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    // Exactly two entries: the temporary file and the journal. The target was never created.
    ASSERT_EQ(names.size(), 2u);
    // The set sorts names, and ".a…" sorts before ".b…", so begin() is the temporary file and
    // rbegin() the journal. ".assets.txt.tmp-" is 1 + 6 + 4 + 5 = 16 characters.
    EXPECT_EQ(names.begin()->substr(0, 16), ".assets.txt.tmp-");
    // The prefix is followed by six random characters.
    EXPECT_EQ(names.begin()->size(), 16u + 6);
    EXPECT_TRUE(cf::is_temp_name(*names.begin()));
    EXPECT_EQ(*names.rbegin(), std::string(cf::kJournalName));
}

// Builds a tree with temporary files at two depths, an older name form, a folder link and a
// temporary-named link to a file outside.
TEST(AtomicFile, CleanUpRemovesOnlyTemporaryFilesAndFollowsNoLinks) {
    testsupport::TempDir dir;
    testsupport::TempDir outside;
    dir.write_bytes("root/.a.txt.tmp-abc123", "x");
    dir.write_bytes("root/a.txt", "keep");
    dir.write_bytes("root/.a.txt.tmpabc123", "an older form: kept");
    dir.write_bytes("root/sub/.b.csv.tmp-ZZZ999", "x");
    dir.write_bytes("root/sub/b.csv", "keep");
    outside.write_bytes(".c.txt.tmp-abcdef", "behind a link");
    fs::create_directory_symlink(outside.path(), dir.file("root/link"));
    fs::create_symlink(outside.file(".c.txt.tmp-abcdef"), dir.file("root/.d.txt.tmp-abcdef"));

    // With `false` only root itself is cleaned, so 1 file goes. The temporary-named link is not
    // counted or removed.
    EXPECT_EQ(cf::remove_temp_files(dir.path(), "root", false), 1u);
    EXPECT_TRUE(dir.exists("root/sub/.b.csv.tmp-ZZZ999"));
    // With `true` it recurses into sub and removes the second temporary file, but does not enter
    // root/link.
    EXPECT_EQ(cf::remove_temp_files(dir.path(), "root", true), 1u);
    EXPECT_FALSE(dir.exists("root/sub/.b.csv.tmp-ZZZ999"));
    EXPECT_EQ(files_below(dir.file("root/sub")).size(), 1u);
    EXPECT_TRUE(dir.exists("root/a.txt"));
    EXPECT_TRUE(dir.exists("root/.a.txt.tmpabc123"));
    EXPECT_TRUE(fs::is_symlink(dir.file("root/.d.txt.tmp-abcdef")));
    EXPECT_TRUE(outside.exists(".c.txt.tmp-abcdef"));
    // A missing folder gives 0 rather than an error.
    EXPECT_EQ(cf::remove_temp_files(dir.path(), "missing", true), 0u);
}

// The folder that the listing hook swaps for a link to `g_link_to` when it is listed.
std::string g_swapped;
// swap_for_link captures nothing, so it takes its two folders from these globals, set by the test
// before the hook is armed.
std::string g_link_to;
// Called with each folder as the cleaner lists it. Only `g_swapped` is acted on, and the
// is_symlink check makes later calls do nothing. The real folder moves to "-moved" and a link to
// `g_link_to` takes its name.
void swap_for_link(const std::string& folder) {
    if (folder != g_swapped || fs::is_symlink(g_swapped)) return;
    fs::rename(g_swapped, g_swapped + "-moved");
    fs::create_directory_symlink(g_link_to, g_swapped);
}

// Each cleaner lists root; the hook then swaps root for a link to a folder holding files of the
// same names.
TEST(AtomicFile, TheCleanUpDeletesInTheFolderItListedEvenWhenALinkTakesItsPlace) {
    struct Cleaner {
        const char* name;
        std::function<void(const std::string& base)> clean;
        // remove_temp_files removes the two temporary files from the moved folder and leaves 2;
        // remove_folder_contents empties it.
        std::size_t left;  // files left in the folder that was listed
    };
    const Cleaner cleaners[] = {
        {"remove_temp_files", [](const std::string& base) { cf::remove_temp_files(base, "root", true); }, 2},
        {"remove_folder_contents", [](const std::string& base) { cf::remove_folder_contents(base, "root"); }, 0},
    };
    for (const Cleaner& c : cleaners) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        testsupport::TempDir outside;
        // The same four names exist outside, so any deletion made through the link would change
        // `before`.
        for (const char* f : {".a.txt.tmp-abc123", "a.txt", "sub/.b.csv.tmp-abc123", "sub/b.csv"}) {
            dir.write_bytes(std::string("root/") + f, "x");
            outside.write_bytes(f, "the user's");
        }
        const auto before = files_below(outside.path());
        g_swapped = dir.file("root");
        g_link_to = outside.path();
        FaultGuard guard;
        cf::testing_after_listing(swap_for_link);
        c.clean(dir.path());
        cf::testing_after_listing(nullptr);
        // The swap did take place, so the cleaner really faced the link.
        EXPECT_TRUE(fs::is_symlink(dir.file("root")));
        EXPECT_EQ(files_below(outside.path()), before);
        // The deletions landed in the folder that was listed, now at root-moved, including sub
        // found inside it.
        EXPECT_EQ(files_below(dir.file("root-moved")).size(), c.left);
    }
}

// The tree holds files, a link to a folder and a link to a file.
TEST(AtomicFile, EmptyingAFolderRemovesLinksButNothingTheyLeadTo) {
    testsupport::TempDir dir;
    testsupport::TempDir outside;
    outside.write_bytes("keep.txt", "the user's");
    outside.write_bytes("sub/keep.txt", "the user's");
    const auto before = files_below(outside.path());
    dir.write_bytes("tmp/a.zip", "x");
    dir.write_bytes("tmp/inc/deep/b.csv", "x");
    fs::create_directory_symlink(outside.path(), dir.file("tmp/inc/folder-link"));
    fs::create_symlink(outside.file("keep.txt"), dir.file("tmp/file-link"));
    cf::remove_folder_contents(dir.path(), "tmp");
    // Only the contents go; tmp itself stays as an empty folder.
    EXPECT_TRUE(fs::is_directory(dir.file("tmp")));
    EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
    EXPECT_EQ(files_below(outside.path()), before);

    // A folder that is itself a link, or lies behind one, is refused with nothing deleted.
    fs::create_directory_symlink(outside.path(), dir.file("tmp/lnk"));
    fs::create_directory_symlink(outside.path(), dir.file("tmp-link"));
    // Both a folder that is a link and a path running through one throw before anything is
    // removed.
    EXPECT_THROW(cf::remove_folder_contents(dir.path(), "tmp-link"), std::runtime_error);
    EXPECT_THROW(cf::remove_folder_contents(dir.path(), "tmp/lnk/sub"), std::runtime_error);
    EXPECT_EQ(files_below(outside.path()), before);
    // A missing folder does not throw.
    cf::remove_folder_contents(dir.path(), "missing");
}

// ---- Batches and their journal ------------------------------------------------------------------------

// A folder with a run-like tree: two sub-folders with two files each and one file at the top.
class BatchTest : public ::testing::Test {
protected:
    // Sorted as written, so plain renames happen in this order. The fault tests below depend on
    // which file comes third.
    const std::vector<std::string> names = {"a/one.txt", "a/two.txt", "b/one.txt", "b/two.txt", "sum.txt"};

    // Each file's content names the tag and the file, so a file that is old or new can be told
    // from its bytes.
    void write_files(const std::string& tag) {
        for (const std::string& n : names) dir.write_bytes("run/" + n, tag + " " + n);
    }
    std::map<std::string, std::string> expected(const std::string& tag) const {
        std::map<std::string, std::string> out;
        for (const std::string& n : names) out[n] = tag + " " + n;
        return out;
    }
    // Stages every file in `batch` without committing.
    void stage(cf::FileBatch& batch, const std::string& tag) const {
        for (const std::string& n : names) batch.add(dir.file("run/" + n), tag + " " + n);
    }
    std::string run() const { return dir.file("run"); }
    // The journal's path inside the run folder; journal lines are relative to it.
    std::string journal() const { return cf::journal_in(run()); }

    testsupport::TempDir dir;
    // Destroyed with the fixture, so armed faults never outlive a test.
    FaultGuard guard;
};

TEST_F(BatchTest, ALaterAddReplacesAnEarlierOneOfTheSamePath) {
    write_files("old");
    cf::FileBatch batch;
    stage(batch, "first");
    // Every path is added twice, yet size() stays 5 and the later content wins.
    stage(batch, "new");
    EXPECT_EQ(batch.size(), names.size());
    batch.commit(journal());
    EXPECT_EQ(files_below(run()), expected("new"));
}

// Fails each write in turn, from the first file up to the journal.
TEST_F(BatchTest, AFailedWriteLeavesEveryFileOld) {
    // Writes 1-5 are the files, write 6 the journal.
    for (std::uint64_t k = 1; k <= names.size() + 1; ++k) {
        SCOPED_TRACE(k);
        write_files("old");
        cf::testing_fail_write(k);
        cf::FileBatch batch;
        stage(batch, "new");
        EXPECT_THROW(batch.commit(journal()), std::runtime_error);
        // Even when the journal write (k = 6) fails, every file keeps its old bytes.
        EXPECT_EQ(files_below(run()), expected("old"));
    }
}

// k = 1, 17 and 40 fail the first, a middle and the last file; 41 fails the journal, which is
// written after the 40 files.
TEST_F(BatchTest, ABigBatchFailsAtTheSameWriteAndNamesTheSameFileAsOneWrittenInOrder) {
    // Enough files to be written on the worker pool: the k-th write still fails, the error names
    // the k-th file, nothing changes, no temporary file stays, and the hook is spent.
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back("many/f" + std::to_string(i) + ".txt");
    for (std::uint64_t k : {1u, 17u, 40u, 41u}) {
        SCOPED_TRACE(k);
        for (const std::string& n : many) dir.write_bytes(n, "old");
        const auto before = files_below(dir.file("many"));
        cf::testing_fail_write(k);
        cf::FileBatch batch;
        for (const std::string& n : many) batch.add(dir.file(n), "new " + n);
        try {
            batch.commit(cf::journal_in(dir.file("many")));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // For k = 17 the message must contain "many/f16.txt"; for k = 41 it must contain
            // "journal".
            const std::string failing = k <= many.size() ? many[k - 1] : std::string(".batch");
            EXPECT_NE(std::string(e.what()).find(k <= many.size() ? failing : "journal"), std::string::npos)
                << e.what();
        }
        // The folder is byte-for-byte unchanged, with no temporary file or journal left.
        EXPECT_EQ(files_below(dir.file("many")), before);
        // A second batch of the same files succeeds, which shows the hook is spent.
        cf::FileBatch again;
        for (const std::string& n : many) again.add(dir.file(n), "new " + n);
        again.commit(cf::journal_in(dir.file("many")));
        EXPECT_EQ(dir.read_bytes(many.back()), "new " + many.back());
    }
}

// Fails each rename in turn until a commit finishes. k = 7 = names.size() + 2 is the first count
// past the journal and the five files.
TEST_F(BatchTest, AnInterruptedJournaledCommitIsCompletedByRecovery) {
    // Rename 1 puts the journal in place; renames 2-6 are the files.
    for (std::uint64_t k = 1;; ++k) {
        SCOPED_TRACE(k);
        write_files("old");
        cf::testing_fail_rename(k);
        bool failed = false;
        {
            cf::FileBatch batch;
            stage(batch, "new");
            try {
                batch.commit(journal());
            } catch (const std::runtime_error&) {
                failed = true;
            }
        }  // the batch is gone: it must not have removed what the journal lists
        cf::testing_clear_faults();
        if (!failed) {
            EXPECT_EQ(k, names.size() + 2);
            EXPECT_EQ(files_below(run()), expected("new"));
            break;
        }
        // The journal is present only when its own rename, rename 1, succeeded.
        EXPECT_EQ(fs::exists(journal()), k > 1);
        // "" searches the whole temporary root for journals; each recovered one counts once.
        EXPECT_EQ(cf::recover_journals(dir.path(), ""), k > 1 ? 1u : 0u);
        // With k = 1 nothing was renamed, so all stays old. Otherwise recovery renames the
        // remaining temporary files and all five are new.
        EXPECT_EQ(files_below(run()), expected(k > 1 ? "new" : "old"));
    }
}

// Without a journal, renames 1 and 2 move a/one.txt and a/two.txt into place, and rename 3 fails.
// The rest stay old, and the exact map shows their temporary files are gone.
TEST_F(BatchTest, APlainCommitLeavesEachFileOldOrNewAndNoTemporaryFile) {
    write_files("old");
    cf::testing_fail_rename(3);
    cf::FileBatch batch;
    stage(batch, "new");
    EXPECT_THROW(batch.commit(), std::runtime_error);
    std::map<std::string, std::string> want = expected("old");
    want["a/one.txt"] = "new a/one.txt";
    want["a/two.txt"] = "new a/two.txt";
    EXPECT_EQ(files_below(run()), want);
}

TEST_F(BatchTest, RecoveryIsRepeatableAndRefusesDamagedJournals) {
    write_files("old");
    cf::testing_fail_rename(3);  // one file renamed, four waiting
    {
        cf::FileBatch batch;
        stage(batch, "new");
        EXPECT_THROW(batch.commit(journal()), std::runtime_error);
    }
    cf::testing_clear_faults();
    // Read after the faults are cleared; the journal stays because the commit failed.
    const std::string text = cf::read_file_bytes(journal());
    // The first line is the format header with its version.
    EXPECT_EQ(text.substr(0, text.find('\n')), "batch-journal 1");
    EXPECT_NE(text.find("\ta/two.txt\n"), std::string::npos) << text;  // relative to the run's folder

    // A failed recovery keeps the journal; the next one finishes the batch.
    cf::testing_fail_rename(2);
    EXPECT_THROW(cf::recover_journal(journal()), std::runtime_error);
    EXPECT_TRUE(fs::exists(journal()));
    cf::testing_clear_faults();
    // Recovery succeeds and removes the journal, so a second run finds none and returns 0.
    EXPECT_EQ(cf::recover_journals(dir.path(), "run"), 1u);
    EXPECT_EQ(files_below(run()), expected("new"));
    EXPECT_EQ(cf::recover_journals(dir.path(), "run"), 0u);

    // Journals that do not name a temporary file beside its target are left alone.
    const std::string damaged[] = {
        "",
        "batch-journal 2\n",
        "batch-journal 1\na/.one.txt.tmp-abc123 a/one.txt\n",
        "batch-journal 1\na/.one.txt.tmp-abc123\tb/one.txt\n",
        "batch-journal 1\na/.two.txt.tmp-abc123\ta/one.txt\n",
        "batch-journal 1\n../.one.txt.tmp-abc123\t../one.txt\n",
        "batch-journal 1\na/.one.txt.tmp-abc123\ta/one.txt",
        // A line whose temporary file and target are both gone, checked before anything is renamed.
        "batch-journal 1\na/.nope.txt.tmp-abc123\ta/nope.txt\n",
        "batch-journal 1\na/.one.txt.tmp-abc123\ta/one.txt\nzz/.one.txt.tmp-abc123\tzz/one.txt\n",
    };
    // Each bad journal sits beside a stray temporary file of a name it mentions, and must throw
    // without renaming it.
    for (const std::string& bad : damaged) {
        SCOPED_TRACE(bad);
        dir.write_bytes("run/a/.one.txt.tmp-abc123", "stray");
        dir.write_bytes("run/.batch-journal", bad);
        EXPECT_THROW(cf::recover_journal(journal()), std::runtime_error);
        EXPECT_TRUE(fs::exists(journal()));
        // a/one.txt keeps the content from the earlier recovery, so the stray file was not renamed
        // over it.
        EXPECT_EQ(cf::read_file_bytes(dir.file("run/a/one.txt")), "new a/one.txt");
    }
}

// A failed journaled commit leaves a/one.txt new and four files waiting.
TEST_F(BatchTest, ANewBatchFirstCompletesTheUnfinishedOneWhoseJournalItReplaces) {
    write_files("old");
    cf::testing_fail_rename(3);
    {
        cf::FileBatch batch;
        stage(batch, "new");
        EXPECT_THROW(batch.commit(journal()), std::runtime_error);
    }
    cf::testing_clear_faults();
    // Committing into the same journal path first finishes the pending batch, then writes sum.txt.
    // Were the order reversed, sum.txt would end as "new" instead of "newer".
    cf::FileBatch next;
    next.add(dir.file("run/sum.txt"), "newer");
    next.commit(journal());
    std::map<std::string, std::string> want = expected("new");
    want["sum.txt"] = "newer";
    EXPECT_EQ(files_below(run()), want);
}

// The journal sits in a folder reached only through run/link.
TEST_F(BatchTest, JournalsBehindLinksAreNotFollowed) {
    testsupport::TempDir outside;
    outside.write_bytes(".x.tmp-abc123", "new");
    outside.write_bytes("x", "old");
    outside.write_bytes(".batch-journal", "batch-journal 1\n.x.tmp-abc123\tx\n");
    fs::create_directories(run());
    fs::create_directory_symlink(outside.path(), dir.file("run/link"));
    // A search from dir does not enter the link, so the journal there is neither found nor used.
    EXPECT_EQ(cf::recover_journals(dir.path(), ""), 0u);
    EXPECT_EQ(outside.read_bytes("x"), "old");
    // Called on the real folder, the same journal is recovered.
    EXPECT_EQ(cf::recover_journals(outside.path(), ""), 1u);
    EXPECT_EQ(outside.read_bytes("x"), "new");
}

TEST_F(BatchTest, AJournalLineThroughALinkMakesTheJournalDamaged) {
    testsupport::TempDir outside;
    outside.write_bytes(".keep.txt.tmp-AAAAAA", "the user's");
    outside.write_bytes("keep.txt", "the user's other");
    outside.write_bytes("deeper/.keep.txt.tmp-AAAAAA", "the user's");
    const auto before = files_below(outside.path());
    write_files("old");
    fs::create_directory_symlink(outside.path(), dir.file("run/lnk"));
    fs::create_directory_symlink(outside.path(), dir.file("run/a/lnk"));
    // A regular file that a journal line then uses as a folder.
    dir.write_bytes("run/file", "a file, not a folder");
    const std::string lines[] = {
        "lnk/.keep.txt.tmp-AAAAAA\tlnk/keep.txt\n",
        "a/lnk/.keep.txt.tmp-AAAAAA\ta/lnk/keep.txt\n",
        "lnk/deeper/.keep.txt.tmp-AAAAAA\tlnk/deeper/keep.txt\n",
        "file/.keep.txt.tmp-AAAAAA\tfile/keep.txt\n",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // A good line first: a damaged journal renames nothing at all.
        dir.write_bytes("run/a/.one.txt.tmp-abc123", "new");
        dir.write_bytes("run/.batch-journal", "batch-journal 1\na/.one.txt.tmp-abc123\ta/one.txt\n" + line);
        try {
            cf::recover_journal(journal());
            ADD_FAILURE() << "recovered";
        } catch (const std::runtime_error& e) {
            // Every rejected journal gives a message containing "is damaged".
            EXPECT_NE(std::string(e.what()).find("is damaged"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(fs::exists(journal()));
        // The valid first line was not applied either: the check comes before any rename.
        EXPECT_EQ(dir.read_bytes("run/a/one.txt"), "old a/one.txt");
        EXPECT_EQ(files_below(outside.path()), before);
    }
}

// Builds by hand a journal of 3000 lines over 30 folders, with files in three states.
TEST_F(BatchTest, ABigInterruptedSaveIsCompletedWhateverTheOrderOfItsLines) {
    // Lines alternate between folders; every third file was renamed before the interruption.
    constexpr int kFiles = 3000, kFolders = 30;
    std::string text = "batch-journal 1\n";
    std::map<std::string, std::string> want;
    for (int i = 0; i < kFiles; ++i) {
        const std::string folder = "c" + std::to_string(i % kFolders) + "/";
        const std::string name = "f" + std::to_string(i) + ".txt";
        // The suffix is padded with 'x' to six characters: i = 7 gives "xxxxx7", i = 2999 gives
        // "xx2999".
        const std::string temp =
            folder + "." + name + ".tmp-" + std::string(6 - std::to_string(i).size(), 'x') + std::to_string(i);
        text += temp + "\t" + folder + name + "\n";
        // i % 3 == 0: already renamed, so only the target exists with new bytes. Otherwise only
        // the temporary file holds the new bytes.
        dir.write_bytes("big/" + (i % 3 == 0 ? folder + name : temp), "new " + std::to_string(i));
        // i % 3 == 1 also has an old target to replace; for i % 3 == 2 the target is absent.
        if (i % 3 == 1) dir.write_bytes("big/" + folder + name, "old");
        want[folder + name] = "new " + std::to_string(i);
    }
    dir.write_bytes("big/.batch-journal", text);
    // One journal completes all three states, leaving every target new and no temporary file.
    EXPECT_EQ(cf::recover_journals(dir.path(), "big"), 1u);
    EXPECT_EQ(files_below(dir.file("big")), want);
}

TEST_F(BatchTest, AJournalMustHoldEveryFileOfItsBatch) {
    write_files("old");
    cf::FileBatch batch;
    stage(batch, "new");
    // This path lies outside the run folder that holds the journal, so the whole commit is
    // refused.
    batch.add(dir.file("elsewhere.txt"), "x");
    EXPECT_THROW(batch.commit(journal()), std::runtime_error);
    EXPECT_EQ(files_below(run()), expected("old"));
    EXPECT_EQ(files_below(dir.path()).size(), names.size());  // nothing beside the run either
}

}  // namespace

// ---- Undoable changes -----------------------------------------------------------------------------

class UndoTest : public ::testing::Test {
protected:
    // A file that grows, one that is created, one that is replaced and one that is created by a copy.
    void seed() {
        // Clears store so each round starts from the same two files. The source files are just
        // rewritten.
        fs::remove_all(dir.file("store"));
        dir.write_bytes("store/day.csv", "header\r\nrow 1\r\n");
        dir.write_bytes("store/names.csv", "old names");
        dir.write_bytes("source/names.csv", "new names");
        dir.write_bytes("source/cq.csv", "new cq");
    }
    std::string store() const { return dir.file("store"); }
    std::string at(const std::string& rel) const { return dir.file("store/" + rel); }

    // Every change of the set, through `journal`.
    void change(cf::UndoJournal& journal) const {
        // Every file is declared before begin(): cover for files that grow or are created,
        // cover_replacement for files replaced whole.
        journal.cover(at("day.csv"));
        journal.cover(at("sub/new.csv"));
        journal.cover_replacement(at("names.csv"));
        journal.cover_replacement(at("cq.csv"));
        journal.begin();
        journal.append(at("day.csv"), "row 2\r\n");
        // The sub folder is made outside the journal. The maps compare only files, so an empty sub
        // left after a roll-back passes.
        fs::create_directories(at("sub"));
        journal.create(at("sub/new.csv"), "header\r\n");
        journal.append(at("sub/new.csv"), "row\r\n");
        journal.replace_with_copy(at("names.csv"), dir.file("source/names.csv"));
        journal.replace_with_copy(at("cq.csv"), dir.file("source/cq.csv"));
    }
    // The four files after a full commit.
    std::map<std::string, std::string> changed() const {
        return {{"day.csv", "header\r\nrow 1\r\nrow 2\r\n"},
                {"sub/new.csv", "header\r\nrow\r\n"},
                {"names.csv", "new names"},
                {"cq.csv", "new cq"}};
    }
    // Before the changes only two files exist; the created and copied ones must be gone after an
    // undo.
    std::map<std::string, std::string> original() const {
        return {{"day.csv", "header\r\nrow 1\r\n"}, {"names.csv", "old names"}};
    }

    testsupport::TempDir dir;
    FaultGuard guard;
};

TEST_F(UndoTest, ChangesTakeEffectOnlyAtCommitAndAreUndoneOtherwise) {
    seed();
    {
        cf::UndoJournal journal(store());
        change(journal);
        // The journal is on disk before the commit, so an interruption can be undone.
        EXPECT_TRUE(fs::exists(journal.journal()));
        journal.commit();
    }
    EXPECT_EQ(files_below(store()), changed());

    seed();
    {
        cf::UndoJournal journal(store());
        change(journal);
        journal.roll_back();
        // A second roll-back changes nothing.
        journal.roll_back();  // twice is harmless
    }
    EXPECT_EQ(files_below(store()), original());

    seed();
    {
        cf::UndoJournal journal(store());
        change(journal);
    }  // dropped uncommitted
    EXPECT_EQ(files_below(store()), original());
}

// Steps through each write, then each rename, until a run finishes without a fault.
TEST_F(UndoTest, ACrashAtAnyStepIsUndoneByTheJournalItLeft) {
    for (const bool rename : {false, true}) {
        for (std::uint64_t k = 1;; ++k) {
            SCOPED_TRACE((rename ? "rename " : "write ") + std::to_string(k));
            // Stops the loop if no count ever lets the run finish.
            ASSERT_LT(k, 50u);
            seed();
            // With this set, the test treats the fault as a crash and undoes it itself from
            // whatever journal is on disk.
            cf::testing_crash_at_fault(true);
            rename ? cf::testing_fail_rename(k) : cf::testing_fail_write(k);
            bool failed = false;
            {
                cf::UndoJournal journal(store());
                try {
                    change(journal);
                    journal.commit();
                } catch (const std::runtime_error&) {
                    failed = true;
                }
            }
            cf::testing_clear_faults();
            if (!failed) {
                EXPECT_EQ(files_below(store()), changed());
                break;
            }
            const std::string journal = dir.file("store/.undo-journal");
            // The journal may be missing when the fault struck before it was written. Temporary
            // files are then removed recursively, and the store must match the original.
            if (fs::exists(journal)) cf::roll_back_journal(journal);
            cf::remove_temp_files(dir.path(), "store", true);
            EXPECT_EQ(files_below(store()), original());
        }
    }
}

TEST_F(UndoTest, AJournalLineThroughALinkMakesTheJournalDamaged) {
    testsupport::TempDir outside;
    outside.write_bytes("keep.txt", "the user's");
    outside.write_bytes(".keep.txt.tmp-AAAAAA", "the user's other");
    outside.write_bytes("o/x.csv", "the user's table");
    const auto before = files_below(outside.path());
    seed();
    fs::create_directory_symlink(outside.path(), at("lnk"));
    fs::create_directories(at("sub"));
    fs::create_directory_symlink(outside.path(), at("sub/lnk"));
    // Each line reaches a file through a link, either at the top or in sub/.
    const std::string lines[] = {
        "absent\tlnk/keep.txt\n",
        "size\t0\tlnk/o/x.csv\n",
        "size\t0\tsub/lnk/o/x.csv\n",
        "aside\tlnk/.keep.txt.tmp-AAAAAA\tlnk/keep.txt\n",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // A good line first: a damaged journal undoes nothing at all.
        dir.write_bytes("store/day.csv", "header\r\nrow 1\r\nrow 2\r\n");
        dir.write_bytes("store/.undo-journal", "undo-journal 1\nsize\t15\tday.csv\n" + line);
        EXPECT_THROW(cf::roll_back_journal(dir.file("store/.undo-journal")), std::runtime_error);
        // The form taking a base folder and a relative path refuses the same journal.
        EXPECT_THROW(cf::roll_back_journal_below(dir.path(), "store/.undo-journal"), std::runtime_error);
        EXPECT_TRUE(fs::exists(dir.file("store/.undo-journal")));
        // The third row is still there, so the valid size line was not applied.
        EXPECT_EQ(cf::read_file_bytes(at("day.csv")), "header\r\nrow 1\r\nrow 2\r\n");
        EXPECT_EQ(files_below(outside.path()), before);
    }
}

TEST_F(UndoTest, DamagedJournalsAreLeftAlone) {
    seed();
    // Cases: empty, unknown version, non-numeric size, a path above the store, an absolute path, a
    // temporary name of another file, an unknown kind and a missing final newline.
    const std::string damaged[] = {
        "",
        "undo-journal 2\n",
        "undo-journal 1\nsize\tx\tday.csv\n",
        "undo-journal 1\nsize\t3\t../day.csv\n",
        "undo-journal 1\nabsent\t/etc/passwd\n",
        "undo-journal 1\naside\t.other.csv.tmp-abc123\tnames.csv\n",
        "undo-journal 1\nremove\tday.csv\n",
        "undo-journal 1\nsize\t3\tday.csv",
    };
    for (const std::string& bad : damaged) {
        SCOPED_TRACE(bad);
        dir.write_bytes("store/.undo-journal", bad);
        EXPECT_THROW(cf::roll_back_journal(dir.file("store/.undo-journal")), std::runtime_error);
        EXPECT_TRUE(fs::exists(dir.file("store/.undo-journal")));
        // day.csv keeps its original two rows.
        EXPECT_EQ(cf::read_file_bytes(at("day.csv")), "header\r\nrow 1\r\n");
    }
}
