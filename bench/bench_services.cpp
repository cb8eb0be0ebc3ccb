// Speed of the back-test and the simulation through the dispatcher, on the generator's default
// store (1,300 "30" stocks and 200 others, 750 trading days, indicator tables of 1,500 rows),
// with a push sink that only counts.
//
// - Back-test: 100 clones, 10 slots, 5 buys a day, four formulas, basePred true, over all days.
//   The first run loads the stocks into the cache; the second finds them cached.
//   Targets on an 8-core machine: first under 1.5 s, second under 1 s, peak memory under 1 GB.
// - Simulation: 5 published strategies of 100 clones each, from the first day to the last
//   (the stock cache is already filled by the back-tests). Target: under 5 s.
//
// Usage: bench_services [store-folder]
//   Without a folder (or "-") the default store is generated into a temporary folder first. The
//   folder is used as the program directory: cfgs/, celue/ and localdata/ are written into it.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/services.h"
#include "common/jsonio.h"
#include "common/password.h"
#include "market/stocks.h"
#include "tools/store_synth.h"

#include "bench/bench_support.h"

namespace {

using benchsupport::Scratch;
using benchsupport::seconds_since;

namespace fs = std::filesystem;
using cf::json;


double peak_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kB on Linux
}


json formula(const char* source, const char* op, const char* type, json target) {
    return json{{"sourceIndicator", source}, {"sourceDays", 0},       {"operation", op},
                {"targetType", type},        {"targetValue", target}, {"targetDays", 0}};
}

json strategy(const std::string& start, const std::string& end) {
    return json{
        {"strategyName", "基准"},
        {"startDate", start},
        {"endDate", end},
        {"randomRuns", 100},
        {"buyThreshold", 1},
        {"maxHoldStocks", 10},
        {"maxBuyStocks", 5},
        {"initialFund", 10000},
        {"commission", 0.0003},
        {"stampTax", 0.001},
        {"transferFee", 0.00002},
        {"stopLoss", 0.08},
        {"basePred", true},
        {"indicators", json::array({formula("score", "greater", "value", 0.1), formula("pe", "less", "value", 90),
                                    formula("vol_ratio", "greater", "value", 0.3),
                                    formula("close", "notLess", "indicator", "avg20")})}};
}

void write_json(const fs::path& p, const json& j) {
    fs::create_directories(p.parent_path());
    cf::write_json_file(p.string(), j, 2);
}

void require(const json& reply, const char* what) {
    if (!reply.is_object() || reply.value("success", false) != true) {
        std::fprintf(stderr, "%s failed: %s\n", what, cf::dump_json(reply).c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "-";
    Scratch scratch("bench-services");
    const fs::path root = folder == "-" ? scratch.dir : fs::absolute(folder);
    if (folder == "-") {
        const auto t0 = std::chrono::steady_clock::now();
        storegen::generate_store(root, storegen::SynthOptions{});
        std::printf("generated the default store in %.2f s\n", seconds_since(t0));
    }
    fs::current_path(root);

    // The program directory: an account to log in with, configurations, a clean simulation store.
    write_json(root / "cfgs" / "config.json",
               json{{"users", {{"bench", {{"password", cf::hash_password("bench", 1000)}, {"role", "admin"}}}}},
                    {"roles", {{"admin", {{"name", "管理员"}, {"permissions", json::array()}}}}}});
    const stocks::stockbase index("sh.000001");
    const std::vector<std::string>& days = index.dates();
    const std::string first = days.front(), last = days.back();
    write_json(root / "celue" / "cfgs" / "bench.json", strategy(first, last));
    std::error_code ec;
    fs::remove_all(root / "localdata" / "moni", ec);

    app::Api api(root);
    std::atomic<long> pushes{0};
    api.set_page_push([&](const std::string&) {
        ++pushes;
        return true;
    });
    require(api.call("login", json::array({"bench", "bench"})), "login");

    std::printf("back-test: %zu days, 100 clones, 10 slots, 5 buys a day, 4 formulas, basePred true\n", days.size());
    auto t0 = std::chrono::steady_clock::now();
    require(api.call("run_backtest", json::array({"bench.json"})), "run_backtest");
    const double first_run = seconds_since(t0);
    const long first_pushes = pushes.exchange(0);
    std::printf("  first run (stocks loaded):  %.3f s  (%ld pushes, %zu stocks cached)  target < 1.5 s\n", first_run,
                first_pushes, api.alls ? api.alls->size() : 0);
    t0 = std::chrono::steady_clock::now();
    require(api.call("run_backtest", json::array({"bench.json"})), "run_backtest");
    const double second_run = seconds_since(t0);
    std::printf("  second run (stocks cached): %.3f s  (%ld pushes)  target < 1 s\n", second_run, pushes.exchange(0));
    std::printf("  peak memory so far: %.0f MiB  target < 1024 MiB\n", peak_mib());

    // Five published, enabled strategies of 100 clones each, simulated from the first day.
    json published = json::array();
    for (int k = 1; k <= 5; ++k) {
        const std::string id = "bench" + std::to_string(k);
        json cfg = strategy(first, last);
        cfg["id"] = id;
        cfg["buyThreshold"] = k % 3;
        write_json(root / "celue" / "cfgs" / (id + ".json"), cfg);
        published.push_back(json{{"id", id},
                                 {"strategyName", "基准" + std::to_string(k)},
                                 {"enabled", true},
                                 {"initialAmount", 100},
                                 {"cloneCount", 100}});
    }
    write_json(root / "localdata" / "publish.json", published);
    t0 = std::chrono::steady_clock::now();
    require(api.call("run_moni", json::array()), "run_moni");
    const double moni = seconds_since(t0);
    std::printf("simulation: 5 strategies x 100 clones over %zu days: %.3f s  (%ld pushes)  target < 5 s\n",
                days.size(), moni, pushes.exchange(0));
    t0 = std::chrono::steady_clock::now();
    const json page = api.call("get_simulation_data", json::array());
    std::printf("simulation page data: %zu series in %.3f s\n", page.value("data", json::array()).size(),
                seconds_since(t0));
    std::printf("peak memory: %.0f MiB\n", peak_mib());
    return 0;
}
