// One program per program folder: while an API object holds a folder, a second one (in this
// process) or a second start of the program (another process) is refused with a line naming the
// folder and touches nothing there; a simulation saving meanwhile completes as if undisturbed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/folder_lock.h"
#include "common/random.h"
#include "services_fixture.h"

extern char** environ;

namespace apptest {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

// What the writer leaves behind when a save is cut short; the start-up recovery deletes it.
constexpr const char* kLeftOver = "localdata/.publish.json.tmp-abc123";

std::string busy_line(const std::string& dir) { return "程序目录 " + dir + " 已被另一个程序使用"; }

// The files that differ between `a` and `b` (missing on one side or with other bytes): the
// first few by name, then how many more.
std::string differences(const Files& a, const Files& b) {
    std::vector<std::string> names;
    for (const auto& [rel, bytes] : a)
        if (auto it = b.find(rel); it == b.end() || it->second != bytes) names.push_back(rel);
    for (const auto& [rel, bytes] : b)
        if (!a.count(rel)) names.push_back(rel + " (only on the right)");
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < 10; ++i) out += names[i] + "\n";
    if (names.size() > 10) out += "and " + std::to_string(names.size() - 10) + " more\n";
    return out;
}

// A logged-in API object on a small generated store with one published strategy of 4,000
// clones, to be simulated over the last four days of the index. A left-over temporary file lies
// in the folder, as a start that cleaned up would not leave it. The program itself is in the
// folder too: its folder is the folder of its executable.
class OneProgram : public ::testing::Test {
protected:
    static constexpr std::uint64_t kSeed = 20240715;

    void SetUp() override {
        const std::vector<std::string> dates = storegen::generate_store(tmp.path(), small_store_options()).dates;
        tmp.write_bytes("cfgs/config.json", cf::dump_json(sample_document(), 2));
        tmp.write_bytes("celue/cfgs/a.json", cf::dump_json(strategy_config(dates[26], dates[29], 1), 2));
        tmp.write_bytes("localdata/publish.json", cf::dump_json(json::array({record("a", 4000, 4000)}), 2));
        cd = std::make_unique<testsupport::ScopedChdir>(tmp.path());
        api = std::make_unique<app::Api>(tmp.path());
        api->page().set_page_push([](const std::string&) { return true; });
        ASSERT_EQ(call("login", {"admin", "admin-pw"})["success"], true);
        tmp.write_bytes(kLeftOver, "x");
        program = tmp.file("tavrel");
        std::error_code ec;
        fs::create_hard_link(TAVREL_PROGRAM, program, ec);
        if (ec) fs::copy_file(TAVREL_PROGRAM, program);
    }

    json call(const std::string& method, json args = json::array()) { return api->call(method, args); }
    json simulate() {
        cf::shared_random().reseed(kSeed);
        return call("run_moni");
    }
    // Every file of the folder but the program and the operation log, whose rows carry their time.
    Files files() const {
        Files all = snapshot(tmp.path());
        all.erase("tavrel");
        all.erase("localdata/oprators.csv");
        return all;
    }

    // Starts the program on the folder with `act=test`; its exit status and what it printed.
    struct Start {
        int status = -1;
        std::string out, err;
    };
    Start start_program() const {
        const std::string out = scratch.file("out.txt"), err = scratch.file("err.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string arg0 = program, arg1 = "act=test";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        Start s;
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
            return s;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        s.out = scratch.read_bytes("out.txt");
        s.err = scratch.read_bytes("err.txt");
        return s;
    }
    // A start that must be refused: a non-zero status and the one line naming the folder.
    void expect_refused(const Start& s) const {
        EXPECT_NE(s.status, 0) << s.out << s.err;
        EXPECT_EQ(s.out, busy_line(fs::canonical(tmp.path()).string()) + "\n") << s.err;
    }

    // On the memory file system where there is one: a simulation of 4,000 clones leaves some
    // 24,000 files.
    testsupport::TempDir tmp = testsupport::TempDir::in_memory();
    testsupport::TempDir scratch;  // outside the program's folder
    std::string program;
    std::unique_ptr<testsupport::ScopedChdir> cd;
    std::unique_ptr<app::Api> api;
};

TEST_F(OneProgram, ASecondApiObjectIsRefusedUntilTheFirstGoes) {
    const Files before = files();
    try {
        app::Api second(tmp.path());
        ADD_FAILURE() << "a second object was built on the folder";
    } catch (const cf::FolderBusy& e) {
        EXPECT_EQ(std::string(e.what()), busy_line(tmp.path()));
    }
    EXPECT_EQ(differences(files(), before), "");  // the left-over file included: no clean-up ran
    EXPECT_EQ(call("get_current_user")["success"], true);

    api.reset();
    api = std::make_unique<app::Api>(tmp.path());
    EXPECT_FALSE(tmp.exists(kLeftOver));
    EXPECT_TRUE(tmp.exists(cf::kFolderLockName));
}

TEST_F(OneProgram, StartsDuringASimulationSaveAreRefusedAndTheSaveCompletesUndisturbed) {
    const Files start = files();
    ASSERT_EQ(simulate()["success"], true);
    const Files undisturbed = files();
    ASSERT_NE(differences(undisturbed, start), "");

    // The same run from the same files, while the program is started again and again.
    fs::remove_all(tmp.file("localdata/moni"));
    ASSERT_EQ(differences(files(), start), "");
    // The first start waits for the run's first push, so that the starts overlap the run.
    std::mutex mu;
    std::condition_variable changed;
    std::atomic<bool> pushed{false}, done{false};
    const auto set = [&](std::atomic<bool>& flag) {
        {
            std::lock_guard lock(mu);
            flag = true;
        }
        changed.notify_all();
    };
    api->page().set_page_push([&](const std::string&) {
        if (!pushed) set(pushed);
        return true;
    });
    json reply;
    std::thread run([&] {
        reply = simulate();
        set(done);
    });
    {
        // Bounded (below the test's time-out) only so that a run hanging before its first push
        // says so.
        std::unique_lock lock(mu);
        changed.wait_for(lock, std::chrono::seconds(100), [&] { return pushed || done; });
        EXPECT_TRUE(pushed) << "the run pushed nothing " << (done ? "before it ended" : "in 100 s");
    }
    int starts = 0;
    while (!done || starts < 3) {
        expect_refused(start_program());
        ++starts;
        if (HasFailure()) break;
    }
    run.join();
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(differences(files(), undisturbed), "");

    // The program starts once the folder is free again, and cleans up as it does.
    api.reset();
    const Start free = start_program();
    EXPECT_EQ(free.status, 0) << free.out << free.err;
    EXPECT_FALSE(tmp.exists(kLeftOver));
}

}  // namespace
}  // namespace apptest
