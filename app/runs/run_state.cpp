/*
 * Each cache accessor holds cache_mutex_ only while it copies or replaces one shared pointer, so a
 * caller keeps the object it got even after another run replaces it. try_start_run asks for
 * run_mutex_ without blocking. The caller checks owns_lock() to learn whether another run already
 * holds it.
 */
#include "app/runs/run_state.h"

#include <utility>

namespace app {

std::shared_ptr<RunState::LiveSeries> RunState::last_backtest() const {
    std::lock_guard lock(cache_mutex_);
    return last_backtest_;
}

void RunState::set_last_backtest(std::shared_ptr<LiveSeries> live) {
    std::lock_guard lock(cache_mutex_);
    last_backtest_ = std::move(live);
}

std::shared_ptr<const engine::StockMap> RunState::stock_cache() const {
    std::lock_guard lock(cache_mutex_);
    return stock_cache_;
}

void RunState::set_stock_cache(std::shared_ptr<const engine::StockMap> stocks) {
    std::lock_guard lock(cache_mutex_);
    stock_cache_ = std::move(stocks);
}

std::shared_ptr<const RunState::SeriesList> RunState::last_simulation() const {
    std::lock_guard lock(cache_mutex_);
    return last_simulation_;
}

void RunState::set_last_simulation(std::shared_ptr<const SeriesList> list) {
    std::lock_guard lock(cache_mutex_);
    last_simulation_ = std::move(list);
}

std::unique_lock<std::mutex> RunState::try_start_run() { return std::unique_lock(run_mutex_, std::try_to_lock); }

}  // namespace app
