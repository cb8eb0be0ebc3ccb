// Speed of the daily step: a run of 100 clones stepped over 750 days of the generated default
// store, 10 slots and 5 buys a day per clone, about 200 candidates a day (random subsets of the
// "30" codes, made in memory beforehand in place of the screening and wrapped once per day in
// engine::Candidates, as a service hands them to every clone). Each clone steps all days in
// turn (do_, exec_policy with ncount 100, the prompts swapped in), as a back-test does. Every
// repetition builds a new run, so each one includes laying out the stocks' days.
//
// Prints the clone-days per second of thread CPU time (the wall time too); the target is the
// whole run (75,000 clone-days) in under 0.5 s on one core.
//
// Usage: bench_engine_step [--small] [store-folder] [clones] [repeats]
//   Without a folder (or "-") the default store (with --small a small one) is generated into a
//   temporary folder first.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/jsonio.h"
#include "common/random.h"
#include "engine/celue.h"
#include "tools/store_synth.h"

#include "bench/bench_support.h"

namespace {

using benchsupport::Scratch;
using benchsupport::seconds_since;
using benchsupport::thread_cpu_seconds;

namespace fs = std::filesystem;

int run(int argc, char** argv) {
    const benchsupport::Args args = benchsupport::parse_args(argc, argv);
    const std::string folder = args.at(0, "-");
    const int clones = std::max(1, std::atoi(args.at(1, "100").c_str()));
    const int repeats = std::max(1, std::atoi(args.at(2, "3").c_str()));

    Scratch scratch("bench-engine");
    fs::path root = folder == "-" ? scratch.dir : fs::path(folder);
    if (folder == "-") {
        const auto t0 = std::chrono::steady_clock::now();
        storegen::SynthOptions opt = benchsupport::store_options(args.small);
        opt.chars = false;
        opt.preds = false;
        storegen::generate_store(root, opt);
        std::printf("generated the %s store in %.2f s\n", args.small ? "small" : "default", seconds_since(t0));
    }
    fs::current_path(root);

    // Every "30" stock of the store, its ex-rights table and names.
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> codes;
    for (const auto& e : fs::directory_iterator("./stockhis/szday")) {
        const std::string name = e.path().stem().string();
        if (name.rfind("30", 0) == 0) codes.push_back(name);
    }
    std::sort(codes.begin(), codes.end());
    const stocks::StockNames names = stocks::load_stockname();
    auto cqs = std::make_shared<const stocks::CqTable>(stocks::load_cqs(codes));
    auto alls = std::make_shared<engine::StockMap>();
    for (const std::string& code : codes)
        (*alls)[code] = std::make_shared<stocks::stockbase>(code, cqs, "", false, &names);
    auto dp = std::make_shared<stocks::stockbase>("sh.000001");
    const std::vector<std::string> dates = dp->get_trade_dates("0000-00-00", "9999-99-99");
    std::printf("loaded %zu stocks and %zu dates in %.2f s\n", codes.size(), dates.size(), seconds_since(t0));

    // About 200 candidates a day and a few sale codes, fixed by a seed.
    std::mt19937_64 rng(12345);
    std::vector<engine::Candidates> buys(dates.size());
    std::vector<engine::Candidates> sales(dates.size());
    for (std::size_t d = 0; d < dates.size(); ++d) {
        std::vector<std::string> pool = codes;
        std::shuffle(pool.begin(), pool.end(), rng);
        const std::size_t n = std::min<std::size_t>(pool.size(), 180 + rng() % 41);
        buys[d] = engine::Candidates({pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(n)});
        std::shuffle(pool.begin(), pool.end(), rng);
        sales[d] = engine::Candidates(
            {pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(pool.size(), 40))});
    }

    cf::json cfg = {{"id", "bench"},          {"randomRuns", clones}, {"commission", 0.00025}, {"stampTax", 0.001},
                    {"transferFee", 0.00002}, {"buyThreshold", 2},    {"stopLoss", 0.05},      {"maxHoldStocks", 10},
                    {"maxBuyStocks", 5},      {"initialFund", 100000}};
    double best = 1e9;
    for (int r = 0; r < repeats; ++r) {
        engine::series se(std::make_shared<cf::json>(cfg), alls, cqs, dp, "./celue", false);
        std::vector<engine::PromptRecord> next;
        std::size_t ops = 0;
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = thread_cpu_seconds();
        for (engine::celue& c : se.cls) {
            c.assets.reserve(dates.size());
            for (std::size_t d = 0; d < dates.size(); ++d) {
                c.do_(dates[d]);
                c.exec_policy(buys[d], sales[d], dates[d], 100, next);
                c.swap_prompts(next);
            }
            ops += c.dateopr.size();
        }
        const double cpu = thread_cpu_seconds() - c1;
        const double s = seconds_since(t1);
        best = std::min(best, cpu);
        const double clone_days = static_cast<double>(se.cls.size() * dates.size());
        std::printf("run %d: %zu clones x %zu days in %.3f s (cpu %.3f s): %.0f clone-days/s of cpu, %zu operations\n",
                    r + 1, se.cls.size(), dates.size(), s, cpu, clone_days / cpu, ops);
    }
    std::printf("best: %.3f s of cpu (target: under 0.5 s for 100 clones x 750 days)\n", best);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::run_main("bench_engine_step", [&] { return run(argc, argv); });
}
