// The form of the engine's text files that readers outside the engine rely on.
//
// The evaluation line (`eval.txt` of a run or a clone): ten values joined by "," with no line end,
// in the order of `EvalField`. The engine writes and loads it (enginefiles.cpp); the strategy
// list, the strategy results and publishing read a saved back-test's line, and the simulation
// page reads the lines under `localdata/moni`, all of them by these positions.
#pragma once

#include <cstddef>

namespace engine {

// Positions on the evaluation line.
struct EvalField {
    enum : std::size_t {
        total_rate,   // total return of the strategy (a fraction)
        dp_rate,      // total return of the index
        annual_rate,  // annual return of the strategy
        p_d,          // maximum drawdown of the strategy
        dp_p_d,       // maximum drawdown of the index
        beta,         // beta against the index
        alpha,
        sharp,        // Sharpe ratio
        buycount,     // buys (of the clone; of the run, the average per clone)
        salecount,    // sales, stop-loss sales included
    };
};

// The metrics are the values before the counts.
inline constexpr std::size_t kEvalMetricCount = EvalField::buycount;
// How many values an evaluation line holds.
inline constexpr std::size_t kEvalFieldCount = EvalField::salecount + 1;

}  // namespace engine
