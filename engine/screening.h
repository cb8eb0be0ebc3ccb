// The daily screening: which stocks a strategy may buy after a trade date, and which it must sell.
//
// Files read (below the working directory, which is the program's directory):
// - "./stockhis/chars/<date>.csv": the indicator table of one trading day. A header row, then one
//   row per stock: `code` (text) and one column per indicator. Cells are numbers when tinypd's
//   number rule accepts them, texts otherwise.
// - "./stockhis/preds.csv": the predictions, columns `date`, `buys` and `sales` (kept as text;
//   codes joined by "|"). Only the first row of a date counts.
//
// Screening keys of the strategy configuration:
// - `indicators`: a list of formula objects, each with `sourceIndicator`, `sourceDays` (0),
//   `operation` ("equal", "greater", "less", "notEqual", "notGreater", "notLess"), `targetType`
//   ("value" or "indicator"), `targetValue` and `targetDays` (0). A formula that cannot be
//   evaluated on a date (a shift before the first trade date, a missing table, a missing column,
//   an unknown operation or target type) is skipped; a buy code passes every applied formula.
// - `basePred`: when true, only the day's predicted buys take part.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cf {
using json = nlohmann::ordered_json;  // as in common/jsonio.h
}

namespace engine {

// (buy codes, sale codes) of one trade date.
using ScreenResult = std::pair<std::vector<std::string>, std::vector<std::string>>;

// Screens the stocks of `date` by the configuration's formulas and the predictions.
//
// `tradeDateList` holds trade dates in ascending order; day shifts count positions in it and it
// must contain `date` whenever a formula has a shift other than 0. Both results are empty when
// the day has no indicator table. The buy codes keep the table's row order (without repeats once
// a formula applied); the sale codes keep the order of the prediction cell.
//
// Keeps nothing between calls; every table is read at most once per call. Throws (with a readable
// message) for: a "value" formula whose target is not a number, an order test between a text cell
// and a number, a shift when `date` is not in `tradeDateList` or a shift reaching past its end,
// a prediction file without a column that is read, a table without a column list where a formula
// needs its columns, and a configuration or formula that is not of the form above. A table file
// that cannot be read prints tinypd's failure line and counts as a table without rows.
ScreenResult filter_stocks_by_policy(const std::string& date, const cf::json& config,
                                     const std::vector<std::string>& tradeDateList);

// The prediction file read once for many screenings (the days of a back-test, the strategies of
// a simulated day). The file is read when a screening first needs it and never again: whether it
// exists, its rows, and tinypd's failure line when it cannot be loaded. Copies share
// the one reading. Any number of threads may screen with it at once.
class Predictions {
public:
    // Nothing read yet.
    Predictions();
    Predictions(const Predictions&) = default;
    Predictions& operator=(const Predictions&) = default;

    struct State;  // the reading (kept inside the screening)

private:
    std::shared_ptr<State> state_;
    friend ScreenResult filter_stocks_by_policy(const std::string&, const cf::json&, const std::vector<std::string>&,
                                                const Predictions&);
};

// Predictions of "./stockhis/preds.csv" below the working directory, not read yet.
Predictions load_predictions();

// The screening above with the predictions of `predictions` in place of a fresh reading of the
// file. For the file as read, it gives the same results and errors, and prints the same lines, as
// the form above: a file that tinypd fails to load prints its failure line at every
// read (as if read again), and a call that reads no predictions reads nothing here either.
ScreenResult filter_stocks_by_policy(const std::string& date, const cf::json& config,
                                     const std::vector<std::string>& tradeDateList, const Predictions& predictions);

// A text under which configurations screen alike: two configurations with the same key give the
// same results, errors and printed lines for every date, calendar and set of files. It is made of
// what the screening reads: whether the configuration is an object (every other value fails
// alike), its `indicators` (of a formula object only the members above; a missing day shift as 0,
// missing `indicators` as an empty list), and whether `basePred` is true. Other members (name,
// fees, dates, ...) and the order of members leave it unchanged. Values are told apart by type
// and exact content, so some configurations that would screen alike still get different keys.
std::string screening_key(const cf::json& config);

}  // namespace engine
