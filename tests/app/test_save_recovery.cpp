// The simulation's save is all-or-nothing as the next run sees it: a save that fails at any write
// or rename leaves either the old files or (after the start-up recovery of a new API object) the
// files of a save that never failed. Also the start-up and per-run clean-up of what interrupted
// writes leave in the program's folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/atomic_file.h"
#include "common/atomic_file_faults.h"
#include "common/random.h"
#include "services_fixture.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

// One published strategy of two clones that has simulated the first 24 days of the index; the
// index then holds 6 more days for the run under test.
class SaveRecovery : public ServicesTest {
protected:
    static constexpr std::uint64_t kSeed = 20240601;

    void SetUp() override {
        ServicesTest::SetUp();
        put_config("a.json", strategy_config(dates()[18], dates()[29], 1));
        publish(json::array({record("a", 10, 2)}));
        index_days(24);
        ASSERT_EQ(call("run_moni")["success"], true);
        before = moni_files();
        index_days(-1);
        ASSERT_EQ(simulate()["success"], true);
        after = moni_files();
        ASSERT_NE(after, before);
    }
    void TearDown() override { cf::testing_clear_faults(); }

    Files moni_files() const { return snapshot(tmp.file("localdata/moni")); }
    void restore(const Files& files) {
        fs::remove_all(tmp.file("localdata/moni"));
        for (const auto& [rel, bytes] : files) tmp.write_bytes("localdata/moni/" + rel, bytes);
    }
    // A simulation with the fixed seed; a failed call is a reply without success.
    json simulate() {
        cf::shared_random().reseed(kSeed);
        try {
            return call("run_moni");
        } catch (const std::exception& e) {
            return json{{"success", false}, {"message", e.what()}};
        }
    }
    // Simulates from the old files with the fault `arm` set at k; true when the run failed.
    // A run that succeeds must leave the files of the run that never failed.
    bool fails_at(void (*arm)(std::uint64_t) noexcept, std::uint64_t k) {
        restore(before);
        arm(k);
        const json r = simulate();
        cf::testing_clear_faults();
        if (r["success"] != true) return true;
        EXPECT_EQ(moni_files(), after) << "fault " << k;
        return false;
    }
    // A new API object on the same folder, as the next start of the program builds it.
    void restart() {
        api.reset();
        api = std::make_unique<app::Api>(tmp.path());
        record_pushes();
        login_admin();
    }

    Files before, after;
};

TEST_F(SaveRecovery, AFailedRenameIsCompletedByTheNextStart) {
    std::uint64_t recovered = 0;
    for (std::uint64_t k = 1; fails_at(cf::testing_fail_rename, k); ++k) {
        SCOPED_TRACE("rename " + std::to_string(k));
        ASSERT_LT(k, 100u);
        const bool journaled = fs::exists(tmp.file("localdata/moni/a/.batch-journal"));
        recovered += journaled;
        restart();
        if (journaled) {
            EXPECT_EQ(moni_files(), after);
        } else {
            // The journal itself could not be put in place: nothing of the save happened.
            EXPECT_EQ(moni_files(), before);
            EXPECT_EQ(simulate()["success"], true);
            EXPECT_EQ(moni_files(), after);
        }
    }
    EXPECT_EQ(recovered, 2u * 6 + 2);  // every file of the two clones and of the run
}

TEST_F(SaveRecovery, AFailedWriteLeavesTheOldFilesAndARetryGivesTheSameFiles) {
    for (std::uint64_t k = 1; fails_at(cf::testing_fail_write, k); ++k) {
        SCOPED_TRACE("write " + std::to_string(k));
        ASSERT_LT(k, 100u);
        EXPECT_EQ(moni_files(), before);
        EXPECT_EQ(simulate()["success"], true);
        EXPECT_EQ(moni_files(), after);
    }
}

// ---- Clean-up ------------------------------------------------------------------------------------

using StartRecovery = AppTest;

// An interrupted save of the run "a": its journal, one file still waiting and one renamed.
void plant_interrupted_save(const testsupport::TempDir& tmp) {
    tmp.write_bytes("localdata/moni/a/a_0/assets.txt", "old assets");
    tmp.write_bytes("localdata/moni/a/a_0/.assets.txt.tmp-Wait01", "new assets");
    tmp.write_bytes("localdata/moni/a/eval.txt", "new eval");
    tmp.write_bytes("localdata/moni/a/.batch-journal",
                    "batch-journal 1\na_0/.assets.txt.tmp-Wait01\ta_0/assets.txt\n.eval.txt.tmp-Gone01\teval.txt\n");
}

TEST_F(StartRecovery, TheStartCompletesSavesThenRemovesLeftOverTemporaryFiles) {
    testsupport::TempDir outside;
    outside.write_bytes(".kept.tmp-abc123", "behind a link");
    plant_interrupted_save(tmp);
    const char* left_over[] = {"cfgs/.config.json.tmp-abc123",
                               "localdata/.publish.json.tmp-abc123",
                               "localdata/moni/a/a_1/.oprs.txt.tmp-abc123",
                               "celue/x/.eval.txt.tmp-abc123",
                               "celue/cfgs/.m.json.tmp-abc123",
                               "stockhis/shday/.600000.csv.tmp-abc123",
                               "tmp/.a.zip.tmp-abc123"};
    const char* kept[] = {"cfgs/sub/.deep.tmp-abc123", "tmp/inc/.member.csv.tmp-abc123", "localdata/notes.tmp-abc123",
                          "celue/x/.eval.txt.tmpabc123", "localdata/publish.json"};
    for (const char* f : left_over) tmp.write_bytes(f, "x");
    for (const char* f : kept) tmp.write_bytes(f, "x");
    fs::create_directory_symlink(outside.path(), tmp.file("localdata/link"));

    api.reset();
    api = std::make_unique<app::Api>(tmp.path());
    EXPECT_EQ(tmp.read_bytes("localdata/moni/a/a_0/assets.txt"), "new assets");
    EXPECT_EQ(tmp.read_bytes("localdata/moni/a/eval.txt"), "new eval");
    EXPECT_FALSE(tmp.exists("localdata/moni/a/.batch-journal"));
    for (const char* f : left_over) EXPECT_FALSE(tmp.exists(f)) << f;
    for (const char* f : kept) EXPECT_TRUE(tmp.exists(f)) << f;
    EXPECT_TRUE(outside.exists(".kept.tmp-abc123"));
}

TEST_F(StartRecovery, ADamagedJournalLosesNothingAndEverySimulationReportsIt) {
    tmp.write_bytes("localdata/moni/a/a_0/.assets.txt.tmp-Wait01", "new assets");
    tmp.write_bytes("localdata/moni/a/.batch-journal", "batch-journal 1\na_0/.assets.txt.tmp-Wait01\n");
    tmp.write_bytes("cfgs/.config.json.tmp-abc123", "x");
    api.reset();
    api = std::make_unique<app::Api>(tmp.path());  // the program still starts
    EXPECT_FALSE(tmp.exists("cfgs/.config.json.tmp-abc123"));
    EXPECT_TRUE(tmp.exists("localdata/moni/a/a_0/.assets.txt.tmp-Wait01"));
    EXPECT_TRUE(tmp.exists("localdata/moni/a/.batch-journal"));
    login_admin();
    EXPECT_THROW(api->call("run_moni", json::array()), std::runtime_error);
    EXPECT_TRUE(tmp.exists("localdata/moni/a/a_0/.assets.txt.tmp-Wait01"));
    EXPECT_TRUE(tmp.exists("localdata/moni/a/.batch-journal"));
}

TEST_F(SaveRecovery, ASimulationFirstCompletesSavesAndClearsItsOwnFolderOnly) {
    // A save of the run's evaluation line was interrupted after its journal was written.
    restore(after);
    tmp.write_bytes("localdata/moni/a/eval.txt", before.at("a/eval.txt"));
    tmp.write_bytes("localdata/moni/a/.eval.txt.tmp-Wait01", after.at("a/eval.txt"));
    tmp.write_bytes("localdata/moni/a/.batch-journal", "batch-journal 1\n.eval.txt.tmp-Wait01\teval.txt\n");
    tmp.write_bytes("localdata/moni/a/a_1/.oprs.txt.tmp-abc123", "left over");
    tmp.write_bytes("celue/x/.eval.txt.tmp-abc123", "another call may be writing this");
    // Nothing is left to simulate, but the call has completed the save and cleared the folder.
    EXPECT_EQ(simulate()["message"], "已经模拟到最后一个交易日");
    EXPECT_EQ(moni_files(), after);
    EXPECT_TRUE(tmp.exists("celue/x/.eval.txt.tmp-abc123"));
}

}  // namespace
}  // namespace apptest
