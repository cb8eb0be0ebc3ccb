// The program's one insertion-ordered map.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/texthash.h"

namespace cf {

// Entries in the order they were first made; setting an existing key replaces its value in
// place. A text key is looked up by any text (std::string_view, a literal) without making a
// string. Values may be changed in place through the mutable accessors and iterators; keys never
// are.
//
// Up to kScanned entries are found by comparing keys in order; a larger map keeps a hash index.
// Most maps here are small (the columns of a day file, a stock's ex-rights dates, a title map):
// for them the scan is as fast, and an index per map would cost every loaded stock a few
// kilobytes (bench_market: 4 MiB more resident memory over the 1,300 stocks).
template <class K, class V>
class OrderedMap {
    using Hash = std::conditional_t<std::is_same_v<K, std::string>, TextHash, std::hash<K>>;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

public:
    static constexpr std::size_t kScanned = 32;

    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    // Later duplicates of a key replace the earlier value, as a map literal would.
    OrderedMap(std::initializer_list<value_type> init) {
        for (const value_type& e : init) set(e.first, e.second);
    }

    // Sets the value under `key`, in place when it exists, else at the end.
    template <class Q>
    void set(Q&& key, V value) {
        const std::size_t at = position(key);
        if (at != npos) {
            items_[at].second = std::move(value);
            return;
        }
        append(K(std::forward<Q>(key)), std::move(value));
    }
    // The value under `key`, made (default value, at the end) when there is none.
    template <class Q>
    V& operator[](Q&& key) {
        const std::size_t at = position(key);
        if (at != npos) return items_[at].second;
        return append(K(std::forward<Q>(key)), V{});
    }
    // Adds an entry at the end for a key the caller knows to be new (a loader that keeps its own
    // index of names), without looking for it first.
    template <class Q>
    V& append_new(Q&& key) {
        return append(K(std::forward<Q>(key)), V{});
    }
    // Removes the entry under `key`; false when there was none. Later entries move up one place.
    template <class Q>
    bool erase(const Q& key) {
        const std::size_t at = position(key);
        if (at == npos) return false;
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
        if (indexed_) {
            index_.erase(index_.find(key));
            for (auto& entry : index_)
                if (entry.second > at) --entry.second;
        }
        return true;
    }
    void clear() noexcept {
        items_.clear();
        index_.clear();
        indexed_ = false;
    }

    // The value under `key`, or nullptr.
    template <class Q>
    const V* get(const Q& key) const {
        const std::size_t at = position(key);
        return at == npos ? nullptr : &items_[at].second;
    }
    template <class Q>
    V* get(const Q& key) {
        const std::size_t at = position(key);
        return at == npos ? nullptr : &items_[at].second;
    }
    // The entry under `key`, or end().
    template <class Q>
    const_iterator find(const Q& key) const {
        const std::size_t at = position(key);
        return at == npos ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(at);
    }
    template <class Q>
    iterator find(const Q& key) {
        const std::size_t at = position(key);
        return at == npos ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(at);
    }
    template <class Q>
    bool contains(const Q& key) const {
        return position(key) != npos;
    }
    // The value under `key`; throws std::out_of_range when there is none (naming a text key).
    template <class Q>
    const V& at(const Q& key) const {
        if (const V* v = get(key)) return *v;
        throw_missing(key);
    }
    template <class Q>
    V& at(const Q& key) {
        if (V* v = get(key)) return *v;
        throw_missing(key);
    }

    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    iterator begin() noexcept { return items_.begin(); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }
    const std::vector<value_type>& items() const noexcept { return items_; }
    // The entries, in order, moved out; the map is left empty.
    std::vector<value_type> take_items() noexcept {
        std::vector<value_type> out = std::move(items_);
        clear();
        return out;
    }

private:
    // The place of the first entry under `key`, or npos.
    template <class Q>
    std::size_t position(const Q& key) const {
        if (indexed_) {
            auto it = index_.find(key);
            return it == index_.end() ? npos : it->second;
        }
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i].first == key) return i;
        return npos;
    }
    V& append(K key, V value) {
        items_.emplace_back(std::move(key), std::move(value));
        if (indexed_) {
            index_.emplace(items_.back().first, items_.size() - 1);
        } else if (items_.size() > kScanned) {
            index_.reserve(items_.size());
            for (std::size_t i = 0; i < items_.size(); ++i)
                index_.emplace(items_[i].first, i);  // the first of a key wins
            indexed_ = true;
        }
        return items_.back().second;
    }
    template <class Q>
    [[noreturn]] static void throw_missing(const Q& key) {
        if constexpr (std::is_convertible_v<const Q&, std::string_view>)
            throw std::out_of_range("no entry '" + std::string(std::string_view(key)) + "'");
        else
            throw std::out_of_range("key not found");
    }

    std::vector<value_type> items_;
    bool indexed_ = false;  // the map has grown past kScanned entries: `index_` holds every key
    std::unordered_map<K, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace cf
