// Speed of saving and reloading the engine's text files: a run of 100 clones with 750 days of
// asset entries each and about 20,000 operation records in all, saved with the run's `end` (every
// clone's six files, then the run's two) and loaded back (`load_status` of the run and of every
// clone).
//
// Prints the time of each; the target is a full save and reload in under 1 s.
//
// Usage: bench_engine_files [--small] [store-folder] [repeats]
//   Without a folder (or "-") a store with the index and a few stocks is generated first (with
//   --small over the small store's days).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/jsonio.h"
#include "engine/celue.h"
#include "tools/store_synth.h"

#include "bench/bench_support.h"

namespace {

using benchsupport::Scratch;
using benchsupport::seconds_since;

namespace fs = std::filesystem;
using engine::Num;

int run(int argc, char** argv) {
    const benchsupport::Args args = benchsupport::parse_args(argc, argv);
    const std::string folder = args.at(0, "-");
    const int repeats = std::max(1, std::atoi(args.at(1, "3").c_str()));

    Scratch scratch("bench-files");
    const fs::path root = folder == "-" ? scratch.dir : fs::path(folder);
    if (folder == "-") {
        storegen::SynthOptions opt = benchsupport::store_options(args.small);
        opt.stocks30 = 20;
        opt.others = 2;
        opt.chars = false;
        opt.preds = false;
        storegen::generate_store(root, opt);
    }
    fs::current_path(root);
    auto dp = std::make_shared<stocks::stockbase>("sh.000001");
    const std::vector<std::string> dates = dp->get_trade_dates("0000-00-00", "9999-99-99");
    if (dates.empty()) throw std::runtime_error("the store has no index days");
    // The day of the k-th record: every third day, round again on a store of fewer than 600 days.
    const auto day = [&](std::size_t k) -> const std::string& { return dates[k % dates.size()]; };
    auto alls = std::make_shared<engine::StockMap>();
    auto cqs = std::make_shared<const stocks::CqTable>();
    fs::remove_all("./localdata/moni/benchfiles");
    fs::create_directories("./localdata/moni");

    cf::json cfg = {{"id", "benchfiles"},     {"randomRuns", 100},    {"commission", 0.00025}, {"stampTax", 0.001},
                    {"transferFee", 0.00002}, {"buyThreshold", 2},    {"stopLoss", 0.05},      {"maxHoldStocks", 10},
                    {"maxBuyStocks", 5},      {"initialFund", 100000}};
    engine::series se(std::make_shared<cf::json>(cfg), alls, cqs, dp, "./localdata/moni");

    // A state such as a long simulation leaves: 750 valued days, 200 operations, ten slots (most
    // of them held, with names) and 100 prompts per clone.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> price(3, 80);
    std::size_t operations = 0;
    for (engine::celue& c : se.cls) {
        c.load_evals();
        for (const std::string& d : dates) c.assets.push_back({d, Num::real(1000000 * (0.8 + 0.4 * price(rng) / 80))});
        for (int k = 0; k < 200; ++k) {
            const std::string code = "30" + std::to_string(1000 + static_cast<int>(rng() % 1300));
            const double p = std::nearbyint(price(rng) * 100) / 100;
            const char* opr = k % 2 == 0 ? "buy" : (k % 7 == 1 ? "zhishun" : "sale");
            c.dateopr.push_back({day(static_cast<std::size_t>(k) * 3), code, "名称股份", opr, Num::real(p),
                                 Num::real(1000), Num::real(p * 1000.3), Num::real(3.5)});
        }
        operations += c.dateopr.size();
        for (std::size_t s = 0; s < 8; ++s)
            c.stockpool[s] = {"30" + std::to_string(1000 + s),
                              "名称股份",
                              day(100),
                              Num::real(12.3),
                              Num::real(12.3),
                              Num::real(800),
                              Num::real(11.69)};
        for (int k = 0; k < 100; ++k) c.prompts.push_back({"buy", "30" + std::to_string(2000 + k)});
    }
    std::printf("%zu clones, %zu days, %zu operation records\n", se.cls.size(), dates.size(), operations);

    double best_save = 1e9, best_load = 1e9;
    for (int r = 0; r < repeats; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        se.end();
        const double save = seconds_since(t0);

        engine::series back(std::make_shared<cf::json>(cfg), alls, cqs, dp, "./localdata/moni");
        t0 = std::chrono::steady_clock::now();
        back.load_status();
        for (engine::celue& c : back.cls) c.load_status();
        const double load = seconds_since(t0);
        best_save = std::min(best_save, save);
        best_load = std::min(best_load, load);
        std::printf("run %d: save %.3f s, reload %.3f s, together %.3f s\n", r + 1, save, load, save + load);
    }
    std::printf("best: save %.3f s + reload %.3f s = %.3f s (target: under 1 s)\n", best_save, best_load,
                best_save + best_load);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::run_main("bench_engine_files", [&] { return run(argc, argv); });
}
