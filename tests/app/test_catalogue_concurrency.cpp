// Overlapping page calls that change the same catalogue and settings files: every change must
// survive (no read-modify-write may interleave with another). Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_fixture.h"

namespace apptest {
namespace {

using OverlappingCatalogue = CatalogueTest;

// Six threads each run twelve rounds on keys of their own, and the rounds with i divisible by 3
// take back most of what they added, so every shared file must end with a set of keys known in
// advance; a lost read-modify-write shows up as a missing or extra entry.
TEST_F(OverlappingCatalogue, NoChangeOfASharedFileIsLost) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 12;
    // Each thread and round gets its own key, e.g. key(2, 11) is "2_11", so no two writes in the
    // run name the same entry.
    const auto key = [](int t, int i) { return std::to_string(t) + "_" + std::to_string(i); };
    // Strategies ready to be published, one per thread and round.
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kRounds; ++i) {
            // The configs and eval files are written before any thread starts, so publish_strategy
            // finds p<key> ready and the threads only change the shared files.
            put_json("celue/cfgs/p" + key(t, i) + ".json", json{{"strategyName", "策略" + key(t, i)}});
            put("celue/p" + key(t, i) + "/eval.txt", "0.1,0,0.2,0.3,0,1.1,0.01,1.2,3,2");
        }
    }
    // Counts failed replies and exceptions from all threads; atomic because each thread adds to
    // it.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop moves on while the thread runs; everything else
        // is shared by reference.
        threads.emplace_back([&, t] {
            // Any reply whose success is not true counts as bad and is printed whole.
            const auto ok = [&](const json& r) {
                if (r["success"] != true) {
                    ++bad;
                    ADD_FAILURE() << r;
                }
            };
            for (int i = 0; i < kRounds; ++i) {
                const std::string k = key(t, i);
                try {
                    ok(call("save_position_config", {json{{"strategyId", k}, {"buyPosition", i}}}));
                    ok(call("save_stop_loss_setting", {json{{"strategyId", k}, {"stopLossPercent", i}}}));
                    ok(call("add_stock_blacklist", {"c" + k}));
                    ok(call("save_broker", {json{{"code", k}}}));
                    ok(call("save_strategy_config", {json{{"strategyName", k}}, "s" + k + ".json"}));
                    // Publishing comes before enable_strategy, which names the same p<key> id.
                    ok(call("publish_strategy", {"p" + k}));
                    ok(call("enable_strategy", {"p" + k, "b", 10, 2, false, 1}));
                    // For i in 0..11 this is rounds 0, 3, 6 and 9: four of twelve per thread, 24
                    // of the 72 keys.
                    if (i % 3 == 0) {
                        // Some changes are taken back again.
                        ok(call("delete_position_config", {k}));
                        // The stop-loss setting and the saved s<key>.json config are not taken
                        // back, so their files keep every key.
                        ok(call("remove_stock_blacklist", {"c" + k}));
                        ok(call("delete_broker", {k}));
                        ok(call("disable_strategy", {"p" + k}));
                        ok(call("deprecate_strategy", {"p" + k}));
                    }
                    // Readers beside the writers.
                    ok(call("get_position_configs"));
                    // These reads run between the writes of other threads; a read that met a
                    // half-written file would fail and count as bad.
                    ok(call("get_published_strategies"));
                    if (i % 4 == 0) ok(call("get_strategy_list"));
                } catch (const std::exception& e) {
                    // A throwing call counts as bad, and the thread goes on with its next round.
                    ++bad;
                    ADD_FAILURE() << e.what();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Stops here if any call failed, since the file checks below would then say nothing useful.
    ASSERT_EQ(bad.load(), 0);

    // kept holds the keys of rounds 1, 2, 4, 5, 7, 8, 10 and 11: 8 per thread, 48 in all; all
    // holds the 72 keys.
    std::set<std::string> kept, all;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i) {
            all.insert(key(t, i));
            if (i % 3 != 0) kept.insert(key(t, i));
        }
    // Collects the field `name` of each record, cutting as many leading characters as drop_prefix
    // has without checking them; a multiset, so an entry written twice fails the comparison.
    const auto members = [](const json& list, const char* name, const std::string& drop_prefix = "") {
        std::multiset<std::string> out;
        for (const json& rec : list) out.insert(rec.at(name).get<std::string>().substr(drop_prefix.size()));
        return out;
    };
    const std::multiset<std::string> kept_m(kept.begin(), kept.end()), all_m(all.begin(), all.end());
    EXPECT_EQ(members(doc("localdata/percent.json"), "strategyId"), kept_m);
    // The stop-loss file keeps all 72 keys because no round takes that setting back.
    EXPECT_EQ(members(doc("localdata/zhishun.json"), "strategyId"), all_m);
    EXPECT_EQ(members(doc("localdata/blacklist.json"), "code", "c"), kept_m);
    EXPECT_EQ(members(doc("localdata/brokers.json"), "code"), kept_m);
    const json published = doc("localdata/publish.json");
    // Deprecated strategies stay in publish.json; only their fields tell a taken-back key from a
    // kept one.
    EXPECT_EQ(members(published, "id", "p"), all_m);
    for (const json& rec : published) {
        const std::string k = rec["id"].get<std::string>().substr(1);
        // A key missing from kept belongs to a round divisible by 3, which disabled and deprecated
        // its strategy.
        const bool taken_back = kept.count(k) == 0;
        EXPECT_EQ(rec["enabled"], !taken_back) << rec;
        EXPECT_EQ(rec.contains("deprecated"), taken_back) << rec;
        // The published flag in the strategy's own config follows the same rule as its record in
        // publish.json.
        EXPECT_EQ(doc("celue/cfgs/p" + k + ".json")["published"], !taken_back);
    }
    const json list = call("get_strategy_list");
    // The list is expected to hold 2 × 72 = 144 entries, matching the 72 p<key>.json configs
    // prepared above and the 72 s<key>.json configs saved by the threads.
    EXPECT_EQ(list["data"].size(), 2u * all.size());

    // One log row per change, each whole.
    std::map<std::string, int> rows;
    for (const LogEntry& e : log_entries()) ++rows[e.function];
    // n = 72 and back = 72 − 48 = 24.
    const int n = static_cast<int>(all.size()), back = n - static_cast<int>(kept.size());
    // The exact map also requires that remove_stock_blacklist and the three readers wrote no row
    // at all, and that no change was logged twice.
    EXPECT_EQ(rows, (std::map<std::string, int>{{"save_position_config", n},
                                                {"save_stop_loss_setting", n},
                                                {"add_stock_blacklist", n},
                                                {"save_broker", n},
                                                {"save_strategy_config", n},
                                                {"publish_strategy", n},
                                                {"enable_strategy", n},
                                                {"delete_position_config", back},
                                                {"delete_broker", back},
                                                {"disable_strategy", back},
                                                {"deprecate_strategy", back}}));
}

}  // namespace
}  // namespace apptest
