// What the daily step needs of the stocks, laid out by trading day.
//
// A run steps its clones over the benchmark's trading days and looks at the same few stocks
// again and again: the bar of the day (buys, stop-loss), the latest bar on or before the day
// (valuation, ex-rights events) and the ex-rights record of the day. The first time a stock is
// met, the run's cache takes its entry of the stock map and, when the stock's dates are
// ascending calendar dates, lays these out per trading day of the benchmark, so that each later
// look is an array read. Everything else (a date that is not a trading day of the benchmark, a
// stock with dates in another form) goes through the stock's own lookups, which give the same
// answers.
//
// The cache belongs to one run, whose clones may be stepped on several threads at once: every
// code of the stock map (and every code given to `prepare`) has its entry from the start, laid
// out once on first use by whichever thread meets it first; a code met only later is kept apart
// under a lock. The stock map, the ex-rights table and the benchmark are taken as they are when
// a stock is first met.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/texthash.h"
#include "engine/stockmap.h"
#include "market/stocks.h"

namespace engine::detail {

struct StockDays {
    std::once_flag built;  // the fields below are filled once, on first use
    std::string code;
    StockPtr stock;                // null: the stock map has no such code
    bool laid_out = false;         // the arrays below are filled
    const double* open = nullptr;  // the stock's columns
    const double* low = nullptr;
    const double* close = nullptr;
    std::vector<std::int32_t> row_on;   // per trading day: the row of that date, or -1
    std::vector<std::int32_t> pre_row;  // per trading day: the latest row on or before it, or -1
    // The ex-rights records whose dates are trading days, by trading day (ascending).
    std::vector<std::pair<std::int32_t, stocks::CqRecord>> events;

    const stocks::CqRecord* event_on(std::int32_t day) const noexcept {
        for (const auto& e : events)
            if (e.first == day) return &e.second;
        return nullptr;
    }
};

class MarketCache {
public:
    MarketCache(std::shared_ptr<const StockMap> alls, std::shared_ptr<const stocks::stockbase> dp,
                stocks::CqTablePtr cqs);

    // The trading day number of `date`, or -1 when it is not a trading day of the benchmark (or
    // the benchmark's dates are not ascending calendar dates). `hint` is a day number that is
    // probably the one (the day after the last one asked).
    std::int32_t day_of(std::string_view date, std::int32_t hint = -1) const;

    // The entry of the stock `code` (its `stock` is null when the stock map lacks the code).
    // The result stays valid as long as the cache. Safe from several threads at once.
    const StockDays& days(std::string_view code);

    // Gives `codes` entries of their own ahead of use, so that looking them up takes no lock.
    // Only while no other thread uses the cache.
    void prepare(const std::vector<std::string_view>& codes);

private:
    // Code -> its entry; an entry, once made, stays where it is.
    using Entries = std::unordered_map<std::string, std::unique_ptr<StockDays>, cf::TextHash, std::equal_to<>>;

    void build(StockDays& info) const;
    // A new entry of `code`, not yet laid out.
    std::unique_ptr<StockDays> entry(std::string_view code) const;
    // Gives `code` an entry in `entries_` when it has none.
    void add(std::string_view code);

    std::shared_ptr<const StockMap> alls_;
    std::shared_ptr<const stocks::stockbase> dp_;
    stocks::CqTablePtr cqs_;
    bool usable_ = false;
    std::vector<unsigned __int128> cal_keys_;  // the trading days as numbers that order as the texts
    Entries entries_;                          // filled before the threads start, then only read
    std::mutex later_mutex_;                   // guards `later_`
    Entries later_;                            // codes met only while stepping
};

}  // namespace engine::detail
