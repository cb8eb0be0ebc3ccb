// The evaluation metrics of a strategy's asset history against the benchmark index.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/value.h"
#include "engine/records.h"

namespace stocks {
class stockbase;  // market/stocks.h
}

namespace engine {

// Trading days in a year, and the annual and daily risk-free rates.
inline constexpr double kTradingDays = 252;
inline constexpr double kFreeRiskAnnual = 0.03;
inline constexpr double kFreeRiskDaily = 0.00011730371383444904;  // 1.03^(1/252) - 1

// The eight figures of `assets` (entries in any order) against the benchmark `dp`, each rounded
// to 4 decimals, in this order: total return, benchmark total return, annual return, maximum
// drawdown, benchmark maximum drawdown, beta, alpha, Sharpe ratio. A figure that is infinite or
// undefined (a division by zero, too few days) comes out as the integer 0, and so do all eight
// when there is no entry or the window holds no day.
//
// The window is the benchmark's trading days from the earliest entry date (or `startdate`) to the
// latest, both included; entries on other days are not used, and a window day without an entry
// repeats the previous net value (1 before the first valued day). A date that occurs twice keeps
// its later value.
//
// Throws std::out_of_range when the first or last date (or `startdate`) is not a benchmark
// trading day, and std::domain_error when the first value in the window is 0. Changes nothing.
std::vector<cf::Value> cal_evals(const std::vector<AssetEntry>& assets, const stocks::stockbase& dp,
                                 std::optional<std::string> startdate = std::nullopt);

// The maximum drawdown of a net-value curve: the fall from the running peak is measured in value
// units, its first largest day is the trough, and the result is the fall from the first highest
// day before it, as a fraction of that peak (0 when the curve never falls). A not-a-number
// counts as the largest value, as the array routines treat it. `curve` must not be empty.
double max_drawdown(const std::vector<double>& curve);

}  // namespace engine
