// The back-test and simulation services: the back-test of one strategy configuration with its
// progress pushed into the page, the details of one clone of the last back-test, saving that
// back-test as a strategy, and the day-by-day simulation of every published strategy (the data of
// the simulation page is app/runs/simulation_page.h).
//
// Caches (kept by the run state, app/runs/run_state.h): the stock cache (`stock_cache()`) is
// built once by the first back-test or simulation (the day files are read by all cores, the
// pushes still come in stock-list order) and only read afterwards; `last_backtest()` is the last back-test's series
// with the lock its run holds while a finished clone takes its place in the series, so the
// details and the saving see whole clones only; `last_simulation()` holds the last simulation's
// series.
//
// One run at a time: a back-test or simulation started while another one runs is refused at once
// with {"success": false, "message": kRunBusyMessage}; nothing is read or written then.
//
// Pushes are scripts run in the page: `refreshDisplay(...)` for the back-test,
// `displayProgress(...)` for the simulation. Every text argument is written as a JavaScript
// string literal (cf::js_string_literal), so no code, id or date read from a file can change the
// script. Pushes are handed to the page without waiting for each; a call answers once the page
// has run every push it made, and a push that cannot be delivered fails the call (a simulation
// before it writes anything).
//
// Files (relative to the working directory, which is the program directory): the stock store
// `stockhis/`, the engine's state of the simulation `localdata/moni/<id>/...`, a saved
// back-test's evaluation line `celue/<id>/eval.txt`; and below the program directory the
// configurations `celue/cfgs/<name>`.
#pragma once

#include <string>
#include <string_view>

#include "app/runs/run_state.h"
#include "common/jsonio.h"

namespace app {

// The refusal text of a back-test or simulation asked for while another one runs.
inline constexpr const char* kRunBusyMessage = "已有回测或模拟交易正在运行，请等它结束后再试";

// Back-test of `celue/cfgs/<config_file>` over its startDate..endDate. Replies
// {"success": true, "message": "回测完成"} or {"success": false, "message": "读取策略配置失败"};
// other failures (a configuration without dates, a missing index, a failed push) throw.
json run_backtest(const RunContext& ctx, const json& config_file);

// Day-by-day simulation of every published strategy up to the last day of the index.
// Differences from a plain run of the published list, each to keep a run from failing or
// doubling days:
// - a configuration without `id` takes the published record's `id`;
// - a series is not stepped again over days it already holds (its own last simulated day is
//   later), and those days are not screened for it either;
// - a series whose last simulated day lies before the index's first day starts at that day;
// - a published record without a usable `initialAmount` (a number above 0; it has none until
//   the strategy is enabled) fails the run before any file or folder is written;
// - a configuration id that is not a plain name fails the run before its folder is made;
// - a missing `localdata/moni` is created.
json run_moni(const RunContext& ctx);

// Curves, trades, holdings and cash of clone `index` (from 0; negative counts from the end) of
// the last back-test.
json get_backtest_details(const RunContext& ctx, const json& index);

// Saves the last back-test as the strategy `<id>`: `celue/<id>/eval.txt` and
// `celue/cfgs/<id>.json` with the configuration's `strategyName` set from `strategy_data`.
json save_backtest_strategy(const RunContext& ctx, const json& strategy_data);

}  // namespace app
