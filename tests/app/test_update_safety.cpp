// The data update never leaves the market-data store half-changed: increments are checked whole
// before anything is written, applied all or nothing, and a failure at any write or rename (or a
// crash there, followed by a new start) leaves files that a retry brings to exactly the state of
// an update that never failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "common/atomic_file.h"
#include "common/atomic_file_faults.h"
#include "common/jsonio.h"
#include "common/textcodec.h"
#include "update_support.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

const std::string kIncHeader = "code,date,open,high,low,close,volume\r\n";

// A store as of 2024-01-03.
Files seed_files() {
    return {
        {"stockhis/shday/600000.csv", kDayHeader + "2024-01-02,10,11,9,10.1,1000\r\n2024-01-03,10,11,9,10.2,1000\r\n"},
        {"stockhis/szday/000001.csv", kDayHeader + "2024-01-03,5,6,4,5.5,2000\r\n"},
        {"stockhis/zhishu/sh.000001.csv", kDayHeader + "2024-01-03,300000,310000,290000,305000,9\r\n"},
        {"stockhis/stocknames.csv", gbk("代码,名称,mark\r\n600000,浦发,\r\n000001,平安,\r\n")},
        {"stockhis/chars/2024-01-03.csv", "code,division_1\r\n600000,1.5\r\n"},
        {"stockhis/chuquan/base.csv", kCqHeader + cq_row("600000", "2023-06-01")},
        {"stockhis/preds.csv", "date,buys,sales\r\n2024-01-03,600000,\r\n"},
        {"data_status.json", "{\n  \"last_download_date\": \"2024-01-03\"\n}"},
    };
}

// The members of the increment of 2024-01-04: appends to three day files and a new one, a new
// indicator table and a replaced one, a new ex-rights file, prediction rows, a new stock list.
Files good_members() {
    return {
        {"inc/2024-01-03.csv", "code,division_1\r\n600000,1.7\r\n"},
        {"inc/2024-01-04.csv", "code,division_1\r\n600000,1.6\r\n300750,2.5\r\n"},
        {"inc/inc.csv", kIncHeader + "600000,2024-01-04,10,11,9,10.3,1000\r\n"
                                     "000001,2024-01-04,5,6,4,5.6,2000\r\n"
                                     "300750,2024-01-04,100,101,99,100.5,3.1e10\r\n"
                                     "sh.000001,2024-01-04,305000,310000,300000,306000,9\r\n"
                                     "830001,2024-01-04,bad,bad,bad,bad,bad\r\n"},  // another market: skipped
        {"inc/inc_cq.csv", kCqHeader + cq_row("000001", "2024-01-04")},
        {"inc/preds.csv", "date,buys,sales\r\n2024-01-04,000001|300750,600000\r\n"},
        {"inc/stocknames.csv", gbk("代码,名称,mark\r\n600000,浦发,\r\n000001,平安,\r\n300750,宁德,\r\n")},
    };
}

std::string zip_of(const Files& members) {
    std::vector<ZipItem> items;
    for (const auto& [name, bytes] : members) items.push_back({name, bytes});
    return zip_bytes(items);
}

// A full archive of the store of 2024-01-03 with one more stock.
std::string full_archive() {
    std::vector<ZipItem> items;
    for (const auto& [rel, bytes] : seed_files())
        if (rel.rfind("stockhis/", 0) == 0) items.push_back({rel, bytes});
    items.push_back({"stockhis/szday/300001.csv", kDayHeader + "2024-01-03,7,8,6,7.5,100\r\n"});
    return zip_bytes(items);
}

class UpdateSafety : public UpdateTest {
protected:
    void TearDown() override {
        cf::testing_clear_faults();
        UpdateTest::TearDown();
    }

    // Puts the program folder back to the store of 2024-01-03 with an empty scratch folder.
    void seed(const Files& extra = {}) {
        for (const char* rel : {"stockhis", "tmp", "data_status.json"}) fs::remove_all(file(rel));
        for (const auto& [rel, bytes] : seed_files()) write(rel, bytes);
        for (const auto& [rel, bytes] : extra) write(rel, bytes);
    }

    // Every file outside tmp/ except the operation log, whose rows carry times.
    Files state() const {
        Files out = files_outside_tmp();
        out.erase("localdata/oprators.csv");
        return out;
    }
    Files store() const {
        Files out;
        for (const auto& [rel, bytes] : state())
            if (rel.rfind("stockhis/", 0) == 0) out[rel] = bytes;
        return out;
    }

    // A new start of the program on the same folder, logged in.
    void restart() {
        UpdateTest::restart();
        ASSERT_EQ(call("login", {"admin", "admin-pw"})["success"], true);
    }

    json increment(const Files& members, const std::string& date = "2024-01-04") {
        return archive(date, "inc" + date + ".zip", "inc", zip_of(members));
    }
};

// ---- Checked rows --------------------------------------------------------------------------------

struct BadMember {
    const char* what;
    const char* member;
    std::string bytes;
    std::string message;  // the reply's message begins with it
};

TEST_F(UpdateSafety, OneBadRowRefusesTheWholeIncrementAndChangesNothing) {
    const std::string good_row = "600000,2024-01-04,10,11,9,10.3,1000\r\n";
    const auto inc = [&](const std::string& bad_row) { return kIncHeader + good_row + bad_row; };
    const std::string in_inc = "数据更新失败: inc.csv 第3行: ";
    const std::string in_cq = "数据更新失败: inc_cq.csv 第3行: ";
    const std::string in_preds = "数据更新失败: preds.csv 第3行: ";
    const std::vector<BadMember> cases = {
        {"six cells", "inc/inc.csv", inc("000001,2024-01-04,5,6,4,5.6\r\n"), in_inc},
        {"eight cells", "inc/inc.csv", inc("000001,2024-01-04,5,6,4,5.6,2000,1\r\n"), in_inc},
        {"a day that does not exist", "inc/inc.csv", inc("000001,9999-99-99,5,6,4,5.6,2000\r\n"), in_inc},
        {"30 February", "inc/inc.csv", inc("000001,2024-02-30,5,6,4,5.6,2000\r\n"), in_inc},
        {"a month without its zero", "inc/inc.csv", inc("000001,2024-1-04,5,6,4,5.6,2000\r\n"), in_inc},
        {"text after the date", "inc/inc.csv", inc("000001,2022-03-08 #x,5,6,4,5.6,2000\r\n"), in_inc},
        {"a quoted date with a line break", "inc/inc.csv", inc("000001,\"2024-01-04\r\n\",5,6,4,5.6,2000\r\n"), in_inc},
        {"a close that is no number", "inc/inc.csv", inc("000001,2024-01-04,5,6,4,abc,2000\r\n"), in_inc},
        {"an empty close", "inc/inc.csv", inc("000001,2024-01-04,5,6,4,,2000\r\n"), in_inc},
        {"an infinite volume", "inc/inc.csv", inc("000001,2024-01-04,5,6,4,5.6,inf\r\n"), in_inc},
        {"an open that is not a number", "inc/inc.csv", inc("000001,2024-01-04,nan,6,4,5.6,2000\r\n"), in_inc},
        {"five digits", "inc/inc.csv", inc("60000,2024-01-04,1,1,1,1,1\r\n"), in_inc},
        {"seven digits", "inc/inc.csv", inc("6000001,2024-01-04,1,1,1,1,1\r\n"), in_inc},
        {"an index code without its dot", "inc/inc.csv", inc("sh000001,2024-01-04,1,1,1,1,1\r\n"), in_inc},
        {"a comma in a cell", "inc/inc.csv", inc("000001,2024-01-04,5,6,4,\"5,6\",2000\r\n"), in_inc},
        {"a quote in a cell", "inc/inc.csv", inc("000001,2024-01-04,5,6,4,\"5\"\"6\",2000\r\n"), in_inc},
        {"an ex-date that does not exist", "inc/inc_cq.csv",
         kCqHeader + cq_row("000001", "2024-01-04") + cq_row("000002", "2024-13-01"), in_cq},
        {"an ex-rights row without its ex-date", "inc/inc_cq.csv",
         kCqHeader + cq_row("000001", "2024-01-04") + "000002,0,0,0,0,5,0,0,0,0,0,0,0,0,0\r\n", in_cq},
        {"a cash dividend that is no number", "inc/inc_cq.csv",
         kCqHeader + cq_row("000001", "2024-01-04") + cq_row("000002", "2024-01-04", "x"), in_cq},
        {"a prediction on no day", "inc/preds.csv", "date,buys,sales\r\n2024-01-04,1,2\r\n2024-01-32,1,2\r\n",
         in_preds},
        {"a prediction row longer than the file's header", "inc/preds.csv",
         "date,buys,sales\r\n2024-01-04,1,2\r\n2024-01-05,1,2,3\r\n", in_preds},
        {"a stock list without its mark column", "inc/stocknames.csv", gbk("代码,名称\r\n600000,浦发\r\n"),
         "数据更新失败: stocknames.csv: its header names no column \"mark\""},
        {"a stock list that is no GBK text", "inc/stocknames.csv", "代码,名称,mark\r\n\x80\r\n",
         "数据更新失败: stocknames.csv cannot be read as a table: "},
        {"an indicator table without codes", "inc/2024-01-04.csv", "stock,division_1\r\n600000,1.6\r\n",
         "数据更新失败: 2024-01-04.csv: its header names no column \"code\""},
        {"an indicator row longer than the header", "inc/2024-01-04.csv", "code,division_1\r\n600000,1.6,7\r\n",
         "数据更新失败: 2024-01-04.csv cannot be read as a table: "},
    };
    for (const BadMember& c : cases) {
        SCOPED_TRACE(c.what);
        seed();
        const Files before = state();
        Files members = good_members();
        members[c.member] = c.bytes;
        serve_list(json::array({increment(members)}));
        const json reply = update();
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["message"].get<std::string>().substr(0, c.message.size()), c.message) << text(reply);
        EXPECT_EQ(state(), before);
    }
}

TEST_F(UpdateSafety, ABadListingDateIsRefusedBeforeAnyDownload) {
    for (const char* date : {"9999-99-99", "2022-03-08 #x", "2024-1-5", "2024-01-04\n"}) {
        SCOPED_TRACE(date);
        seed();
        const Files before = state();
        stub = std::make_unique<HttpStub>();
        ::setenv("TAVREL_DATA_SERVER", stub->base().c_str(), 1);
        serve_list(json::array({increment(good_members()), increment(good_members(), date)}));
        const json reply = update();
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["message"].get<std::string>().rfind("数据更新失败: the date ", 0), 0u) << text(reply);
        EXPECT_EQ(stub->requests().size(), 1u);  // the listing only
        EXPECT_EQ(state(), before);
        EXPECT_EQ(status()["is_downloading"], false);
    }
}

TEST_F(UpdateSafety, AnEmptyDayFileGetsItsHeaderBeforeItsRows) {
    seed({{"stockhis/szday/000001.csv", ""}});
    serve_list(json::array({increment(good_members())}));
    ASSERT_EQ(update()["success"], true);
    EXPECT_EQ(read("stockhis/szday/000001.csv"), kDayHeader + "2024-01-04,5,6,4,5.6,2000\r\n");
    EXPECT_EQ(read("stockhis/szday/300750.csv"), kDayHeader + "2024-01-04,100,101,99,100.5,3.1e10\r\n");
}

TEST_F(UpdateSafety, ADamagedUndoJournalIsKeptAndNamedByEveryUpdate) {
    seed({{"stockhis/.undo-journal", "undo-journal 1\nsize\tmany\tpreds.csv\n"},
          {"stockhis/chars/.2024-01-03.csv.tmp-abc123", "kept copy"}});
    const Files before = state();
    restart();                   // starts, and says why it could not undo
    EXPECT_EQ(state(), before);  // the journal and the files it may name stay
    serve_list(json::array({increment(good_members())}));
    const json reply = update();
    EXPECT_EQ(reply["success"], false);
    EXPECT_NE(reply["message"].get<std::string>().find("is damaged"), std::string::npos) << text(reply);
    EXPECT_EQ(state(), before);
}

// ---- Failures at every step ------------------------------------------------------------------------

struct FaultPlan {
    const char* what;
    bool full;      // a full archive before the increment
    bool crash;     // the process "dies" at the failure: nothing is cleaned up until a new start
    bool rename;    // fail a rename, else a write
    bool exchange;  // the file system can swap two folders in one step
};

class UpdateFaults : public UpdateSafety, public ::testing::WithParamInterface<FaultPlan> {
protected:
    void SetUp() override { UpdateSafety::SetUp(); }

    json listing() {
        json entries = json::array();
        if (GetParam().full) entries.push_back(archive("2024-01-03", "all.zip", "all", full_archive()));
        entries.push_back(increment(good_members()));
        return entries;
    }

    // The store after each archive of the listing, in an update that never fails.
    std::vector<Files> stages() {
        std::vector<Files> out;
        seed();
        out.push_back(store());
        if (GetParam().full) {
            serve_list(json::array({archive("2024-01-03", "all.zip", "all", full_archive())}));
            EXPECT_EQ(update()["success"], true);
            out.push_back(store());
        }
        return out;
    }
};

TEST_P(UpdateFaults, AFailureAtAnyStepLeavesAWholeStoreAndARetryFinishesIt) {
    const FaultPlan plan = GetParam();
    std::vector<Files> whole = stages();
    seed();
    serve_list(listing());
    ASSERT_EQ(update()["success"], true);
    const Files reference = state();
    whole.push_back(store());

    std::uint64_t k = 1;
    for (;; ++k) {
        SCOPED_TRACE("failing operation " + std::to_string(k));
        ASSERT_LT(k, 500u);
        seed();
        cf::testing_disable_exchange(!plan.exchange);
        cf::testing_crash_at_fault(plan.crash);
        if (plan.rename)
            cf::testing_fail_rename(k);
        else
            cf::testing_fail_write(k);
        const json failed = update();
        cf::testing_clear_faults();
        if (failed["success"] == true) break;  // k is past the update's last operation
        if (!plan.crash) {
            // The failing update itself put back the archive it had begun.
            EXPECT_NE(std::find(whole.begin(), whole.end(), store()), whole.end()) << text(failed);
            EXPECT_FALSE(exists("stockhis/.undo-journal"));
        }

        restart();
        // The store is each archive's whole result or none of it, with nothing left over.
        const Files after = store();
        EXPECT_NE(std::find(whole.begin(), whole.end(), after), whole.end());
        EXPECT_FALSE(exists("stockhis/.undo-journal"));

        cf::testing_disable_exchange(!plan.exchange);
        const json retry = update();
        cf::testing_clear_faults();
        ASSERT_EQ(retry["success"], true) << text(retry);
        EXPECT_EQ(state(), reference);
    }
    EXPECT_GT(k, 3u);
}

INSTANTIATE_TEST_SUITE_P(EveryWriteAndRename, UpdateFaults,
                         ::testing::Values(FaultPlan{"increment_write", false, false, false, true},
                                           FaultPlan{"increment_rename", false, false, true, true},
                                           FaultPlan{"increment_write_crash", false, true, false, true},
                                           FaultPlan{"increment_rename_crash", false, true, true, true},
                                           FaultPlan{"full_write_crash", true, true, false, true},
                                           FaultPlan{"full_rename", true, false, true, true},
                                           FaultPlan{"full_rename_crash", true, true, true, true},
                                           FaultPlan{"full_rename_crash_without_swap", true, true, true, false},
                                           FaultPlan{"full_rename_without_swap", true, false, true, false}),
                         [](const ::testing::TestParamInfo<FaultPlan>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace apptest
