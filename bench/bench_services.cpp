// Speed of the back-test and the simulation through the dispatcher, on the generator's default
// store (1,300 "30" stocks and 200 others, 750 trading days, indicator tables of 1,500 rows),
// with a push sink that only counts. The store is generated once, first; the figures follow, each
// on its own line, the machine's core count first:
//
// - Read floor: every file a back-test reads (the day files of the stock list's "30" stocks, the
//   index, the indicator table of each of its days, the prediction file, the stock list with its
//   names, the ex-rights files), each read once to its end with its lines counted, by one worker
//   per core taking the next file from the list. One unmeasured pass puts them in the page cache;
//   the best of three passes after it is the floor.
// - First and second back-test: 100 clones, 10 slots, 5 buys a day, four formulas, basePred true,
//   over all days, in a child process of this program that builds the Api on the store and does
//   nothing else before them. Each time is also given as a multiple of the floor; the child's
//   peak memory follows.
// - 1,000 clones warm: the same back-test with 1,000 clones, after one of 100 filled the stock cache.
// - Simulation: 5 published strategies of 100 clones each, from the first day to the last.
// - Simulation page data: get_simulation_data over those 5 x 100 clones.
// - Simulation page text: the same call as the window makes it (Api::call_text), in a child
//   process that builds the Api and does nothing else before it: how much the call raised the
//   process's peak memory, as a multiple of the reply's size. For comparison the same figure
//   for the reply built as a tree and then written (Api::call, then cf::dump_json).
//
// Targets on an 8-core machine: first back-test <= 3x floor, second <= 1.5x floor, peak memory
// < 150 MiB; 1,000 clones warm <= 0.6 s; simulation < 0.6 s; page data < 0.4 s; page text peak
// <= 2.5x the reply.
//
// What the code under test prints on standard output is dropped; the figures go to standard
// output all the same, errors to standard error.
//
// Usage: bench_services [--small] [store-folder]
//   Without a folder (or "-") the default store (with --small a small one) is generated into a
//   temporary folder first. The folder is used as the program directory: cfgs/, celue/ and
//   localdata/ are written into it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/page/api.h"
#include "app/runs/runs.h"
#include "common/jsonio.h"
#include "market/stocks.h"
#include "tools/store_synth.h"

#include "bench/bench_support.h"

namespace {

using benchsupport::Scratch;
using benchsupport::seconds_since;

namespace fs = std::filesystem;
using cf::json;

constexpr const char* kChildMode = "--backtest-child";
constexpr const char* kPageChildMode = "--page-text-child";

using benchsupport::require;
using benchsupport::strategy;
using benchsupport::write_json;

double timed_call(app::Api& api, const char* method, const json& args) {
    const auto t0 = std::chrono::steady_clock::now();
    const json reply = api.call(method, args);
    const double t = seconds_since(t0);
    require(reply, method);
    return t;
}

// The files one back-test over `dates` reads, as the back-test finds them (relative to the
// program directory, the current folder).
std::vector<std::string> backtest_files(const std::vector<std::string>& dates) {
    std::vector<std::string> files{"./stockhis/stocknames.csv", "./stockhis/zhishu/sh.000001.csv",
                                   "./stockhis/preds.csv"};
    std::vector<std::string> cq;
    for (const fs::directory_entry& e : fs::directory_iterator("./stockhis/chuquan")) cq.push_back(e.path().string());
    std::sort(cq.begin(), cq.end());
    files.insert(files.end(), cq.begin(), cq.end());
    const stocks::stockbase probe("sh.000001");
    for (const std::string& code : stocks::load_codes("30")) {
        const std::string path = probe.szdir + "/" + code + ".csv";
        if (fs::exists(path)) files.push_back(path);
    }
    for (const std::string& d : dates) {
        const std::string path = "./stockhis/chars/" + d + ".csv";
        if (fs::exists(path)) files.push_back(path);
    }
    return files;
}

// The child: two back-tests of 100 clones in a fresh process; reports both times and the peak memory.
int backtest_child(const char* root, const char* report_fd) {
    fs::current_path(root);
    app::Api api{fs::path(root)};
    std::atomic<long> pushes{0};
    benchsupport::count_pushes(api, pushes);
    const double first = timed_call(api, "run_backtest", json::array({"bench.json"}));
    const double second = timed_call(api, "run_backtest", json::array({"bench.json"}));
    char text[128];
    std::snprintf(text, sizeof text, "%.6f %.6f %.3f %ld\n", first, second, benchsupport::peak_rss_mib(),
                  pushes.load());
    benchsupport::write_report(report_fd, text);
    return 0;
}

// The child: the simulation page as the window asks for it, in a fresh process; reports the
// resident memory before the call, the peak during it (the peak is reset first where the system
// allows it) and the reply's size, in bytes.
int page_text_child(const char* root, const char* how, const char* report_fd) {
    fs::current_path(root);
    app::Api api{fs::path(root)};
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);  // resets the peak to the current resident memory
        std::fclose(f);
    }
    const long before = benchsupport::status_kib("VmRSS");
    const std::string text = std::strcmp(how, "tree") == 0
                                 ? cf::dump_json(api.call("get_simulation_data", json::array()))
                                 : api.call_text("get_simulation_data", "[]");
    const long peak = benchsupport::status_kib("VmHWM");
    if (text.rfind(R"({"success": true)", 0) != 0)
        throw std::runtime_error("get_simulation_data failed: " + text.substr(0, 200));
    char report[128];
    std::snprintf(report, sizeof report, "%ld %ld %zu\n", before * 1024, peak * 1024, text.size());
    benchsupport::write_report(report_fd, report);
    return 0;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The read floor: the best of three reads of every file a back-test reads, after one that puts
// them in the page cache.
double read_floor(std::FILE* out, const std::vector<std::string>& days, unsigned cores) {
    const std::vector<std::string> files = backtest_files(days);
    benchsupport::read_and_count_lines(files, cores);
    double floor = 0;
    benchsupport::ReadTally tally;
    for (int pass = 0; pass < 3; ++pass) {
        const auto t0 = std::chrono::steady_clock::now();
        tally = benchsupport::read_and_count_lines(files, cores);
        const double t = seconds_since(t0);
        floor = pass == 0 ? t : std::min(floor, t);
    }
    std::fprintf(out, "read floor: %.3f s  (%zu files, %.1f MiB, %llu lines, %u threads)\n", floor, tally.files,
                 static_cast<double>(tally.bytes) / (1024.0 * 1024.0), static_cast<unsigned long long>(tally.lines),
                 cores);
    return floor;
}

// Two back-tests of 100 clones in a fresh process.
void fresh_backtests(std::FILE* out, const fs::path& root, double floor) {
    const std::string report = benchsupport::run_self({kChildMode, root.string()});
    double bt1 = 0, bt2 = 0, child_mib = 0;
    long child_pushes = 0;
    if (std::sscanf(report.c_str(), "%lf %lf %lf %ld", &bt1, &bt2, &child_mib, &child_pushes) != 4)
        throw std::runtime_error("the child's report is unreadable: '" + report + "'");
    std::fprintf(out, "first back-test, 100 clones, fresh process: %.3f s = %.1fx floor  (target <= 3x floor: %s)\n",
                 bt1, bt1 / floor, verdict(bt1 <= 3 * floor));
    std::fprintf(out, "second back-test, 100 clones, same process: %.3f s = %.1fx floor  (target <= 1.5x floor: %s)\n",
                 bt2, bt2 / floor, verdict(bt2 <= 1.5 * floor));
    std::fprintf(out, "back-test process peak memory: %.0f MiB  (target < 150 MiB: %s)\n", child_mib,
                 verdict(child_mib < 150));
}

// In this process: 1,000 clones warm, the simulation of five published strategies and the
// simulation page over them. The API object and with it the folder's lock end with the call.
void in_process_runs(std::FILE* out, const fs::path& root, const std::vector<std::string>& days) {
    app::Api api(root);
    std::atomic<long> pushes{0};
    benchsupport::count_pushes(api, pushes);
    require(api.call("login", json::array({"bench", "bench"})), "login");

    // 1,000 clones, the stock cache filled by a back-test of 100 first.
    timed_call(api, "run_backtest", json::array({"bench.json"}));
    const double bt1000 = timed_call(api, "run_backtest", json::array({"bench1000.json"}));
    std::fprintf(out, "back-test, 1,000 clones, warm: %.3f s  (target <= 0.6 s: %s)\n", bt1000, verdict(bt1000 <= 0.6));

    // Five published, enabled strategies of 100 clones each, simulated from the first day.
    json published = json::array();
    for (int k = 1; k <= 5; ++k) {
        const std::string id = "bench" + std::to_string(k);
        json cfg = strategy(days.front(), days.back(), 100);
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
    const double moni = timed_call(api, "run_moni", json::array());
    std::fprintf(out, "simulation, 5 strategies x 100 clones over %zu days: %.3f s  (target < 0.6 s: %s)\n",
                 days.size(), moni, verdict(moni < 0.6));

    const auto t0 = std::chrono::steady_clock::now();
    const json page = api.call("get_simulation_data", json::array());
    const double page_time = seconds_since(t0);
    require(page, "get_simulation_data");
    std::fprintf(out, "get_simulation_data, 5 x 100 clones (%zu series): %.3f s  (target < 0.4 s: %s)\n",
                 page.value("data", json::array()).size(), page_time, verdict(page_time < 0.4));
}

// The simulation page as text, in a fresh process: as the window asks for it, and through the
// tree. No API object of this process may hold the folder meanwhile.
void page_text_figures(std::FILE* out, const fs::path& root) {
    for (const char* how : {"text", "tree"}) {
        const std::string page_report = benchsupport::run_self({kPageChildMode, root.string(), how});
        long long rss_before = 0, rss_peak = 0, reply_bytes = 0;
        if (std::sscanf(page_report.c_str(), "%lld %lld %lld", &rss_before, &rss_peak, &reply_bytes) != 3 ||
            reply_bytes <= 0)
            throw std::runtime_error("the page child's report is unreadable: '" + page_report + "'");
        const double mib = 1024.0 * 1024.0;
        const double added = static_cast<double>(rss_peak - rss_before);
        const double ratio = added / static_cast<double>(reply_bytes);
        if (std::strcmp(how, "text") == 0)
            std::fprintf(out,
                         "get_simulation_data as text (call_text), fresh process: reply %.1f MiB, peak memory added "
                         "%.1f MiB = %.2fx the reply  (target <= 2.5x: %s)\n",
                         static_cast<double>(reply_bytes) / mib, added / mib, ratio, verdict(ratio <= 2.5));
        else
            std::fprintf(out,
                         "get_simulation_data as a tree, then its text (call, dump_json), fresh process: peak memory "
                         "added %.1f MiB = %.2fx the reply\n",
                         added / mib, ratio);
    }
}

int run(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], kChildMode) == 0) return backtest_child(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], kPageChildMode) == 0) return page_text_child(argv[2], argv[3], argv[4]);
    const benchsupport::Args args = benchsupport::parse_args(argc, argv);

    std::FILE* out = benchsupport::report_stream();
    const unsigned cores = benchsupport::core_count();
    std::fprintf(out, "cores: %u\n", cores);

    const std::string folder = args.at(0, "-");
    Scratch scratch("bench-services");
    const fs::path root = folder == "-" ? scratch.dir : fs::absolute(folder);
    if (folder == "-") storegen::generate_store(root, benchsupport::store_options(args.small));
    fs::current_path(root);

    // The program directory: an account to log in with, configurations, a clean simulation store.
    benchsupport::write_bench_users(root);
    std::vector<std::string> days;
    {
        const stocks::stockbase index("sh.000001");
        days = index.dates();
    }
    if (days.empty()) throw std::runtime_error("the store has no index days");
    write_json(root / "celue" / "cfgs" / "bench.json", strategy(days.front(), days.back(), 100));
    write_json(root / "celue" / "cfgs" / "bench1000.json", strategy(days.front(), days.back(), 1000));
    std::error_code ec;
    fs::remove_all(root / "localdata" / "moni", ec);

    const double floor = read_floor(out, days, cores);
    fresh_backtests(out, root, floor);
    in_process_runs(out, root, days);
    page_text_figures(out, root);
    std::fprintf(out, "(targets on an 8-core machine)\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::run_main("bench_services", [&] { return run(argc, argv); });
}
