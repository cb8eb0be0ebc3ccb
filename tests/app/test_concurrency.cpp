// Overlapping page calls: logins, logouts, account changes, log rows and log queries from many
// threads at once. Run under ThreadSanitizer as well (scripts/test --tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "common/csv.h"

namespace apptest {
namespace {

using Overlapping = AppTest;

// Eight threads run 25 rounds each, and the action of a round is (t + i) % 6, so at any moment
// different threads log in, log out, add users, read the session, write log rows and read the log.
TEST_F(Overlapping, CallsNeverInterleaveInsideADocumentOrTheLog) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::atomic<int> added{0};
    std::atomic<int> bad_replies{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                try {
                    switch ((t + i) % 6) {
                        case 0: {
                            // Odd threads log in as admin, even ones as alice, so the session
                            // keeps switching between two users with different roles.
                            const json r = call("login", {t % 2 ? "admin" : "alice", t % 2 ? "admin-pw" : "alice-pw"});
                            if (r["success"] != true) ++bad_replies;
                            break;
                        }
                        case 1:
                            // A logout is expected to succeed also when nobody is logged in.
                            if (call("logout")["success"] != true) ++bad_replies;
                            break;
                        case 2: {
                            // Refused while nobody is logged in; otherwise the user is new.
                            const std::string name = "u" + std::to_string(t) + "_" + std::to_string(i);
                            // The name u<t>_<i> is unique to this thread and round, so an add_user
                            // that succeeds always adds one new user.
                            const json r =
                                call("add_user", {{{"username", name}, {"password", "pw"}, {"role", "trader"}}});
                            // Another thread may have logged out just before this call, so the
                            // not-logged-in refusal is allowed; any other failure counts as bad.
                            if (r["success"] == true)
                                ++added;
                            else if (r["message"] != "请先登录")
                                ++bad_replies;
                            break;
                        }
                        case 3: {
                            // Either nobody, or a user together with that user's own role.
                            const json r = call("get_current_user");
                            if (r["success"] == true) {
                                // A user reported with the other user's role would show a session
                                // read half-way through a login.
                                const bool consistent = (r["user"] == "admin" && r["role"] == "admin") ||
                                                        (r["user"] == "alice" && r["role"] == "trader");
                                if (!consistent) ++bad_replies;
                            } else if (r.size() != 1) {
                                // A refusal must hold the success member and nothing else.
                                ++bad_replies;
                            }
                            break;
                        }
                        case 4:
                            // The parameter text holds a comma, a double quote and a CR LF, all of
                            // which the row must quote for it to parse back into five fields.
                            call("log_operation", {"f", "o", {{"thread", t}, {"round", i}, {"text", "a,\"b\"\r\nc"}}});
                            break;
                        case 5: {
                            const json r = call("get_operation_logs", {1, 5});
                            if (r["success"] != true) ++bad_replies;
                            break;
                        }
                    }
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad_replies.load(), 0);

    // Every row arrived whole: the log parses, each row has its five fields, and every add_user
    // that answered success has both its document entry and its row.
    const auto rows = log_rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], (std::vector<std::string>{"操作人", "函数名", "操作名称", "操作时间", "操作参数"}));
    int add_rows = 0, plain_rows = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        // A row torn by another thread's write would parse into a different number of fields.
        ASSERT_EQ(rows[i].size(), 5u) << i;
        if (rows[i][1] == "add_user") ++add_rows;
        if (rows[i][1] == "f") {
            ++plain_rows;
            // The parameters column is expected to show the text in single quotes with the CR LF
            // written as the escape text \r\n.
            EXPECT_NE(rows[i][4].find("'text': 'a,\"b\"\\r\\nc'"), std::string::npos) << rows[i][4];
        }
    }
    // Each add_user that answered success wrote exactly one row, and the refused ones wrote none.
    EXPECT_EQ(add_rows, added.load());
    // Counts the rounds that took case 4: in 0..24 the residue 0 mod 6 appears five times and
    // every other residue four, so thread 4 logs 5 rows and the other seven 4 each, 33 in all.
    int expected_plain = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i)
            if ((t + i) % 6 == 4) ++expected_plain;
    EXPECT_EQ(plain_rows, expected_plain);
    // The file on disk must equal the accounts document held in memory, which fails if one save
    // overtook another.
    const json doc = file_document();
    EXPECT_EQ(doc, api->session().accounts().document());
    // The two accounts logged in above plus one per successful add_user.
    EXPECT_EQ(static_cast<int>(doc["users"].size()), 2 + added.load());
}

}  // namespace
}  // namespace apptest
