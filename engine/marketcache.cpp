#include "engine/marketcache.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/dates.h"

namespace engine::detail {

namespace {

// A "YYYY-MM-DD" date that exists.
bool canonical_date(std::string_view d) {
    return d.size() == 10 && d[4] == '-' && d[7] == '-' && cf::parse_date(d).has_value();
}

// Dates that are canonical and strictly ascending, so that the latest date on or before a day
// is found by order alone, as the stock's own calendar walk finds it.
bool ascending_calendar(const std::vector<std::string>& dates) {
    for (std::size_t i = 0; i < dates.size(); ++i) {
        if (!canonical_date(dates[i])) return false;
        if (i > 0 && !(dates[i - 1] < dates[i])) return false;
    }
    return true;
}

// A 10-byte date text as one number that orders as the text does.
unsigned __int128 date_key(const std::string& d) noexcept {
    std::uint64_t hi;
    std::uint16_t lo;
    std::memcpy(&hi, d.data(), 8);
    std::memcpy(&lo, d.data() + 8, 2);
    if constexpr (std::endian::native == std::endian::little) {
        hi = __builtin_bswap64(hi);
        lo = __builtin_bswap16(lo);
    }
    return (static_cast<unsigned __int128>(hi) << 16) | lo;
}

}  // namespace

MarketCache::MarketCache(std::shared_ptr<const StockMap> alls, std::shared_ptr<const stocks::stockbase> dp,
                         stocks::CqTablePtr cqs)
    : alls_(std::move(alls)), dp_(std::move(dp)), cqs_(std::move(cqs)) {
    usable_ = dp_ && dp_->loaded() && dp_->len < INT32_MAX && ascending_calendar(dp_->dates());
    if (usable_) {
        cal_keys_.reserve(dp_->dates().size());
        for (const std::string& d : dp_->dates()) cal_keys_.push_back(date_key(d));
    }
    if (alls_)
        for (const auto& entry : *alls_) add(entry.first);
}

std::int32_t MarketCache::day_of(std::string_view date, std::int32_t hint) const {
    if (!usable_) return -1;
    if (hint >= 0 && static_cast<std::size_t>(hint) < cal_keys_.size() &&
        dp_->dates()[static_cast<std::size_t>(hint)] == date)
        return hint;
    const auto row = dp_->row_of(date);
    return row ? static_cast<std::int32_t>(*row) : -1;
}

std::unique_ptr<StockDays> MarketCache::entry(std::string_view code) const {
    auto info = std::make_unique<StockDays>();
    info->code = std::string(code);
    if (alls_) {
        auto it = alls_->find(code);
        if (it != alls_->end()) info->stock = it->second;
    }
    return info;
}

void MarketCache::add(std::string_view code) {
    if (!entries_.contains(code)) entries_.emplace(std::string(code), entry(code));
}

void MarketCache::prepare(const std::vector<std::string_view>& codes) {
    for (const std::string_view code : codes) add(code);
}

const StockDays& MarketCache::days(std::string_view code) {
    StockDays* info = nullptr;
    if (auto it = entries_.find(code); it != entries_.end()) {
        info = it->second.get();
    } else {
        std::lock_guard lock(later_mutex_);
        auto later = later_.find(code);
        if (later == later_.end()) later = later_.emplace(std::string(code), entry(code)).first;
        info = later->second.get();
    }
    std::call_once(info->built, [&] { build(*info); });
    return *info;
}

void MarketCache::build(StockDays& info) const {
    const stocks::stockbase* stock = info.stock.get();
    if (usable_ && stock && stock->loaded() && stock->len < INT32_MAX) {
        // One merge of the stock's dates with the trading days. It lays the days out only when
        // the stock's dates are strictly ascending calendar dates (a date that is a trading day
        // is one already; any other is checked).
        const std::vector<std::string>& dates = stock->dates();
        const std::size_t n = cal_keys_.size();
        info.row_on.assign(n, -1);
        info.pre_row.assign(n, -1);
        bool ordered = true;
        std::size_t d = 0;
        unsigned __int128 last = 0;
        for (std::size_t j = 0; j < dates.size() && ordered; ++j) {
            if (dates[j].size() != 10) {
                ordered = false;
                break;
            }
            const unsigned __int128 key = date_key(dates[j]);
            if (j > 0 && !(last < key)) ordered = false;
            last = key;
            while (d < n && cal_keys_[d] < key) info.pre_row[d++] = static_cast<std::int32_t>(j) - 1;
            if (d < n && cal_keys_[d] == key) {
                info.row_on[d] = info.pre_row[d] = static_cast<std::int32_t>(j);
                ++d;
            } else if (!canonical_date(dates[j])) {
                ordered = false;
            }
        }
        for (; d < n; ++d) info.pre_row[d] = static_cast<std::int32_t>(dates.size()) - 1;
        if (!ordered) {
            info.row_on.clear();
            info.pre_row.clear();
        }
        // Without one of the columns (or with a short one) the stock keeps to its own lookups,
        // which report the problem when it is met.
        const stocks::Column* open = stock->gvs("open");
        const stocks::Column* low = stock->gvs("low");
        const stocks::Column* close = stock->gvs("close");
        const std::size_t len = dates.size();
        auto numeric = [len](const stocks::Column* c) { return c && !c->is_text() && c->size() >= len; };
        if (ordered && numeric(open) && numeric(low) && numeric(close)) {
            info.open = open->nums().data();
            info.low = low->nums().data();
            info.close = close->nums().data();
            info.laid_out = true;
        }
        if (cqs_) {
            if (const auto* entry = cqs_->get(info.code); entry && *entry) {
                for (const auto& [date, rec] : **entry) {
                    const std::int32_t day = day_of(date);
                    if (day >= 0) info.events.emplace_back(day, rec);
                }
                std::sort(info.events.begin(), info.events.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
            }
        }
    }
}

}  // namespace engine::detail
