// What the back-test and the simulation keep between calls, the lock that lets one run at a time,
// and the form in which they spread their work; with the context a run reaches.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "app/accounts/session.h"
#include "app/page_channel.h"
#include "engine/stockmap.h"

namespace engine {
class series;
}

namespace app {

// How the back-test, the simulation and the simulation page spread their work. `spread`: over
// every core of the process's pool: clones step in parallel, each from its own snapshot of the
// day's order of the candidates, the run's average grows by running sums, the prediction file is
// read once per run and strategies with the same formulas are screened once per day. `plain`: the
// same work one piece at a time on one worker of the call's own: each clone reorders the
// candidates itself, the average is rebuilt from the first clone, every screening reads the
// prediction file and screens for itself. Both give the same files, pushes and replies for the
// same draws of the generator.
enum class RunForm { spread, plain };

class RunState {
public:
    explicit RunState(RunForm form = RunForm::spread) : form_(form) {}
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    RunForm form() const noexcept { return form_; }

    // Null until first filled (app/runs/runs.h fills and reads them). Each accessor takes the
    // lock of the caches for the moment it reads or swaps a pointer; the caller works on the
    // pointer it got.
    //
    // The series of the last back-test, with the lock its run holds while it changes it.
    struct LiveSeries {
        explicit LiveSeries(std::shared_ptr<engine::series> s) : series(std::move(s)) {}
        std::shared_ptr<engine::series> series;
        std::mutex mutex;
    };
    std::shared_ptr<LiveSeries> last_backtest() const;
    void set_last_backtest(std::shared_ptr<LiveSeries> live);
    // Stock code -> its loaded day data: built once by the first back-test or simulation and only
    // read afterwards.
    std::shared_ptr<const engine::StockMap> stock_cache() const;
    void set_stock_cache(std::shared_ptr<const engine::StockMap> stocks);
    // The series of the last simulation.
    using SeriesList = std::vector<std::shared_ptr<engine::series>>;
    std::shared_ptr<const SeriesList> last_simulation() const;
    void set_last_simulation(std::shared_ptr<const SeriesList> list);

    // One back-test or simulation runs at a time: the lock of the run, or an unlocked one when
    // another run holds it. Held for the whole run.
    std::unique_lock<std::mutex> try_start_run();

private:
    const RunForm form_;
    mutable std::mutex cache_mutex_;
    std::shared_ptr<LiveSeries> last_backtest_;
    std::shared_ptr<const engine::StockMap> stock_cache_;
    std::shared_ptr<const SeriesList> last_simulation_;
    std::mutex run_mutex_;
};

// What a back-test, a simulation and the simulation page reach: the program folder and the
// session (Workspace), the page their progress is pushed to and the run state.
struct RunContext : Workspace {
    PageChannel& page;
    RunState& runs;
};

}  // namespace app
