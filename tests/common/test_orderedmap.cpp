// The insertion-ordered map: entry order, replacement in place, lookups by any text, removal, and
// the same answers on either side of the size at which it starts to keep a hash index.
#include "common/orderedmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Map = cf::OrderedMap<std::string, int>;

std::vector<std::string> keys_of(const Map& m) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    return keys;
}

TEST(OrderedMap, KeepsFirstPlaceAndReplacesInPlace) {
    Map m{{"b", 1}, {"a", 2}, {"b", 3}};  // a later duplicate replaces the value, not the place
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(m.at("b"), 3);

    m.set(std::string_view("c"), 4);
    m.set("a", 5);
    m["d"];        // made with the default value, at the end
    m["c"] += 10;  // found, changed in place
    m.append_new("e") = 6;
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"b", "a", "c", "d", "e"}));
    EXPECT_EQ(m.at("a"), 5);
    EXPECT_EQ(m.at("c"), 14);
    EXPECT_EQ(m.at("d"), 0);

    const std::string key = "e";
    EXPECT_EQ(*m.get(key), 6);
    EXPECT_EQ(m.get(std::string_view("zz")), nullptr);
    EXPECT_EQ(m.find("zz"), m.end());
    EXPECT_EQ(m.find("c") - m.begin(), 2);
    EXPECT_TRUE(m.contains(std::string_view("d")));

    for (auto& entry : m) entry.second *= 2;  // values change through the iterators
    const Map& cm = m;
    EXPECT_EQ(cm.at("b"), 6);
    EXPECT_EQ(cm.find("e")->second, 12);
}

TEST(OrderedMap, MissingKeyIsNamedForTextKeys) {
    Map m{{"a", 1}};
    try {
        (void)m.at("nope");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "no entry 'nope'");
    }
    const cf::OrderedMap<std::int64_t, std::string> byint{{1, "x"}};
    EXPECT_EQ(byint.at(1), "x");
    EXPECT_THROW((void)byint.at(2), std::out_of_range);
}

// Built, thinned out and refilled, the map answers every lookup as a plain list of pairs would,
// whether it is small enough to be scanned or has grown an index (and whether that index was made
// before or after the removals).
TEST(OrderedMap, LookupsAgreeWithTheEntryListAtEverySize) {
    const std::size_t sizes[] = {0, 1, Map::kScanned - 1, Map::kScanned, Map::kScanned + 1, 3 * Map::kScanned};
    for (const std::size_t n : sizes) {
        SCOPED_TRACE(n);
        Map m;
        std::vector<std::pair<std::string, int>> want;
        for (std::size_t i = 0; i < n; ++i) {
            m.set("k" + std::to_string(i), static_cast<int>(i));
            want.emplace_back("k" + std::to_string(i), static_cast<int>(i));
        }
        for (std::size_t i = 0; i < n; i += 3) {
            EXPECT_TRUE(m.erase("k" + std::to_string(i)));
            std::erase_if(want, [&](const auto& e) { return e.first == "k" + std::to_string(i); });
        }
        EXPECT_FALSE(m.erase("k0"));
        m.set("k0", -1);  // back, at the end now
        want.emplace_back("k0", -1);
        for (std::size_t i = 0; i < 2 * Map::kScanned; ++i) {
            m.set("new" + std::to_string(i), 1000 + static_cast<int>(i));
            want.emplace_back("new" + std::to_string(i), 1000 + static_cast<int>(i));
        }

        ASSERT_EQ(m.items(), want);
        for (std::size_t i = 0; i < want.size(); ++i) {
            const auto it = m.find(want[i].first);
            ASSERT_NE(it, m.end()) << want[i].first;
            EXPECT_EQ(static_cast<std::size_t>(it - m.begin()), i);
            EXPECT_EQ(it->second, want[i].second);
        }
        for (std::size_t i = 3; i < n; i += 3) EXPECT_FALSE(m.contains("k" + std::to_string(i)));
    }
}

TEST(OrderedMap, TakeItemsEmptiesTheMapForReuse) {
    Map m;
    for (int i = 0; i < 2 * static_cast<int>(Map::kScanned); ++i) m.set(std::to_string(i), i);
    const std::vector<std::pair<std::string, int>> items = m.take_items();
    EXPECT_EQ(items.size(), 2 * Map::kScanned);
    EXPECT_EQ(items.front(), (std::pair<std::string, int>{"0", 0}));
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(m.contains("0"));

    m.set("5", 50);
    m.set("x", 1);
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"5", "x"}));
    EXPECT_EQ(m.at("5"), 50);
    EXPECT_FALSE(m.contains("6"));
}

}  // namespace
