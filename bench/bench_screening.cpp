// Speed of the daily screening over a whole store.
//
// Screens every trading day of the generator's default store (1,500 stocks, 12 indicator columns
// per day, about 750 days) with four formulas, two of them on earlier days and one against
// another indicator, and `basePred` true; prints days per second. Target: all days in under
// 0.6 s on one core. Then the same with the prediction file read once for all days (a new
// loading per pass, as a back-test makes one) against reading it at every call.
//
// Usage: bench_screening [--small] [store-folder] [repeats]
//   Without a folder (or "-") the default store (with --small a small one) is generated into a
//   temporary folder first. A given
//   folder must hold stockhis/chars/*.csv and stockhis/preds.csv; its days are the names of the
//   indicator tables.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/jsonio.h"
#include "engine/screening.h"
#include "tools/store_synth.h"

#include "bench/bench_support.h"

namespace {

using benchsupport::seconds_since;

namespace fs = std::filesystem;

const char* kConfig = R"({
  "basePred": true,
  "indicators": [
    {"sourceIndicator": "avg5", "sourceDays": 0, "operation": "greater", "targetType": "value", "targetValue": 5},
    {"sourceIndicator": "close", "operation": "notLess", "targetType": "indicator", "targetValue": "avg10",
     "targetDays": 0},
    {"sourceIndicator": "zdfudu", "sourceDays": 1, "operation": "greater", "targetType": "value",
     "targetValue": "-8"},
    {"sourceIndicator": "vol_ratio", "sourceDays": 2, "operation": "less", "targetType": "value",
     "targetValue": 3}
  ]
})";

int run(int argc, char** argv) {
    const benchsupport::Args args = benchsupport::parse_args(argc, argv);
    std::string folder = args.at(0, "-");
    const int repeats = std::max(1, std::atoi(args.at(1, "5").c_str()));

    std::optional<benchsupport::Scratch> scratch;
    std::vector<std::string> dates;
    if (folder == "-" || folder.empty()) {
        scratch.emplace("bench-screening");
        folder = scratch->dir.string();
        const auto t0 = std::chrono::steady_clock::now();
        const storegen::SynthSummary sum =
            storegen::generate_store(scratch->dir, benchsupport::store_options(args.small));
        dates = sum.dates;
        std::printf("generated the %s store in %.2f s (%zu days)\n", args.small ? "small" : "default",
                    seconds_since(t0), dates.size());
    } else {
        for (const auto& e : fs::directory_iterator(fs::path(folder) / "stockhis" / "chars"))
            if (e.path().extension() == ".csv") dates.push_back(e.path().stem().string());
        std::sort(dates.begin(), dates.end());
    }
    if (dates.empty()) throw std::runtime_error("the store has no indicator tables (stockhis/chars/*.csv)");

    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    const cf::json config = cf::parse_json(kConfig);

    // Best wall time of `repeats` passes over all days, with the buy and sale codes found; with
    // `loaded_once` the prediction file is read once per pass.
    const auto run = [&](const cf::json& cfg, std::size_t& buys, std::size_t& sales, bool loaded_once = false) {
        double best = 1e300;
        for (int r = 0; r < repeats; ++r) {
            buys = sales = 0;
            const auto t0 = std::chrono::steady_clock::now();
            const engine::Predictions preds = engine::load_predictions();
            for (const std::string& d : dates) {
                const engine::ScreenResult res = loaded_once ? engine::filter_stocks_by_policy(d, cfg, dates, preds)
                                                             : engine::filter_stocks_by_policy(d, cfg, dates);
                buys += res.first.size();
                sales += res.second.size();
            }
            best = std::min(best, seconds_since(t0));
        }
        return best;
    };
    const auto report = [&](const char* what, double best, std::size_t buys, std::size_t sales) {
        const double n = static_cast<double>(dates.size());
        std::printf("%s: %zu days, best of %d: %.3f s, %.0f days/s; buy codes per day %.2f, sale codes per day %.2f\n",
                    what, dates.size(), repeats, best, n / best, static_cast<double>(buys) / n,
                    static_cast<double>(sales) / n);
    };

    std::size_t buys = 0, sales = 0;
    const double best = run(config, buys, sales);
    report("basePred true ", best, buys, sales);
    // For comparison: the same formulas over every stock of the day.
    cf::json all_stocks = config;
    all_stocks["basePred"] = false;
    const double best_all = run(all_stocks, buys, sales);
    report("basePred false", best_all, buys, sales);
    // The prediction file read once per pass against once per day.
    const double best_once = run(config, buys, sales, true);
    report("basePred true, predictions read once   ", best_once, buys, sales);
    report("basePred true, predictions read per day", best, buys, sales);
    std::printf("predictions read once: %.1f%% of the time of reading them per day\n", 100.0 * best_once / best);
    fs::current_path(previous);
    std::printf("target: all days with basePred true in < 0.6 s on one core: %s\n", best < 0.6 ? "met" : "MISSED");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::run_main("bench_screening", [&] { return run(argc, argv); });
}
