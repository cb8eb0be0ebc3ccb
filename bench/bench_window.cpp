// The back-test through the real window against the same back-test through the dispatcher
// alone: what the page pushes cost when they travel to a page.
//
// The store is the generator's default one and the back-test the one bench_services runs (100
// clones, 10 slots, 5 buys a day, four formulas, basePred true, over all days). Each measurement
// runs in a fresh child process of this program, so that "first" is the first back-test of a
// process that did nothing else before it (the stocks are loaded then) and "second" the one
// right after it in the same process (the stocks are cached):
// - dispatcher: the API object with a push sink that only counts;
// - window: the API object behind the main window that the program's start-up opens
//   (app/page/main_window.h), showing a page whose refreshDisplay and displayProgress only count and
//   that reports through the operation log (outside the timed back-tests).
// Figures: the median of a few rounds, and window / dispatcher for each. Target: within 1.3x.
//
// Without a display the program starts its own X server (Xvfb); without that it says so and
// ends with a non-zero status.
//
// Usage: bench_window [--small] [rounds]
//   --small  the small store in place of the default one, and one round unless rounds are given
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/page/api.h"
#include "app/page/main_window.h"
#include "common/atomic_file.h"
#include "common/jsonio.h"
#include "market/stocks.h"
#include "platform/quiet.h"
#include "platform/webview.h"
#include "tests/support/xserver.h"
#include "tools/store_synth.h"

#include "bench/bench_support.h"

namespace {

using benchsupport::Scratch;
using benchsupport::seconds_since;

namespace fs = std::filesystem;
using cf::json;

// ---- The program folder (as bench_services builds it) ----------------------------------------------

using benchsupport::require;
using benchsupport::strategy;
using benchsupport::write_json;

// The page: its progress functions only count. It logs a row of the operation "bench_ready" once
// it is loaded, and when asked for its count (benchCounts(ask)) one of "bench_counts" whose
// parameters are [ask, count].
const char* const kPage = R"(<!doctype html>
<html>
<head><meta charset="utf-8"><title>bench</title></head>
<body>
<script>
'use strict';
var refreshes = 0, progresses = 0;
function refreshDisplay() { ++refreshes; }
function displayProgress() { ++progresses; }
function benchCounts(ask) {
  window.tavrel.api.log_operation('bench', 'bench_counts', JSON.stringify([ask, refreshes + progresses]));
}
window.addEventListener('load', function () { window.tavrel.api.log_operation('bench', 'bench_ready', '[]'); });
</script>
</body>
</html>
)";

void prepare_folder(const fs::path& root) {
    benchsupport::write_bench_users(root);
    fs::current_path(root);
    const stocks::stockbase index("sh.000001");
    const std::vector<std::string>& days = index.dates();
    write_json(root / "celue" / "cfgs" / "bench.json", strategy(days.front(), days.back(), 100));
    fs::create_directories(root / "html");
    cf::write_file_atomic((root / "html" / "index.html").string(), kPage);
}

// ---- One measurement (child process) ---------------------------------------------------------------

struct Figures {
    double first = 0, second = 0;
    long pushes_first = 0, pushes_second = 0;  // what reached the sink or the page
};

double timed_backtest(app::Api& api) {
    const auto t0 = std::chrono::steady_clock::now();
    require(api.call("run_backtest", json::array({"bench.json"})), "run_backtest");
    return seconds_since(t0);
}

Figures measure_dispatcher(const fs::path& root) {
    app::Api api(root);
    std::atomic<long> pushes{0};
    benchsupport::count_pushes(api, pushes);
    require(api.call("login", json::array({"bench", "bench"})), "login");
    Figures f;
    f.first = timed_backtest(api);
    f.pushes_first = pushes.exchange(0);
    f.second = timed_backtest(api);
    f.pushes_second = pushes.exchange(0);
    return f;
}

// The operation-log rows of the operation `name` (the newest 100) and their "total". The log
// lives in the program folder, so it also holds the rows of the children before this one.
json page_rows(app::Api& api, const char* name) {
    return api.call("get_operation_logs", json::array({1, 100, nullptr, name}));
}

// Calls `found` every 20 ms until it gives a value or `limit` has passed; that value, or nothing.
template <typename Found>
auto poll(std::chrono::seconds limit, Found found) -> decltype(found()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto value = found()) return value;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Figures measure_window(const fs::path& root) {
    platform::quiet_library_warnings();
    app::Api api(root);
    require(api.call("login", json::array({"bench", "bench"})), "login");
    const long loaded_before = page_rows(api, "bench_ready")["total"].get<long>();
    const std::unique_ptr<platform::WebViewWindow> window = app::open_main_window(api);

    // The page's count so far (asked for with a push of its own, not counted). Each question
    // carries a mark of its own, this process's id among them.
    int asked = 0;
    auto page_count = [&]() -> long {
        const std::string ask = std::to_string(::getpid()) + "." + std::to_string(++asked);
        if (!window->run_script("benchCounts('" + ask + "')")) return -1;
        const std::optional<long> count = poll(std::chrono::seconds(30), [&]() -> std::optional<long> {
            const json rows = page_rows(api, "bench_counts");
            for (const json& row : rows["data"]) {
                const json answer = cf::parse_json(row["操作参数"].get<std::string>());
                if (answer.at(0) == ask) return answer.at(1).get<long>();
            }
            return std::nullopt;
        });
        return count.value_or(-1);
    };

    Figures f;
    std::string failure;  // what stopped the measurement, if anything did
    std::thread driver([&] {
        try {
            const auto loaded = [&]() -> std::optional<bool> {
                if (page_rows(api, "bench_ready")["total"].get<long>() > loaded_before) return true;
                return std::nullopt;
            };
            if (!poll(std::chrono::seconds(60), loaded)) throw std::runtime_error("the page did not load");
            f.first = timed_backtest(api);
            f.pushes_first = page_count();
            f.second = timed_backtest(api);
            f.pushes_second = page_count() - f.pushes_first;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        window->close();
    });
    window->run();
    driver.join();
    if (!failure.empty()) throw std::runtime_error(failure);
    return f;
}

// One measurement, in a child process started by run_self: its figures go to the descriptor
// `report_fd`. The child leaves at once when done, as page threads may still be finishing.
[[noreturn]] void run_child(const std::string& mode, const fs::path& root, const char* report_fd) {
    const int status = benchsupport::run_main("bench_window", [&] {
        // The services print a line per clone; keep the figures readable.
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull < 0 || ::dup2(devnull, 1) < 0) throw benchsupport::system_failure("cannot drop the output", errno);
        ::close(devnull);
        fs::current_path(root);
        const Figures f = mode == "window" ? measure_window(root) : measure_dispatcher(root);
        char line[256];
        std::snprintf(line, sizeof line, "%.6f %.6f %ld %ld\n", f.first, f.second, f.pushes_first, f.pushes_second);
        benchsupport::write_report(report_fd, line);
        return 0;
    });
    std::fflush(nullptr);
    std::_Exit(status);
}

// ---- The parent ----------------------------------------------------------------------------------

// Runs one measurement in a fresh child process.
Figures measure(const std::string& mode, const fs::path& root) {
    const std::string report = benchsupport::run_self({"--child", mode, root.string()});
    Figures f;
    std::istringstream in(report);
    if (!(in >> f.first >> f.second >> f.pushes_first >> f.pushes_second))
        throw std::runtime_error("the " + mode + " child's report is unreadable: '" + report + "'");
    return f;
}

// The private X server of the window children, when this program started one: stopped with
// the program.
struct PrivateDisplay {
    pid_t pid = -1;
    ~PrivateDisplay() { xserver::stop(pid); }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int run(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") run_child(argv[2], argv[3], argv[4]);
    const benchsupport::Args args = benchsupport::parse_args(argc, argv);

    const int rounds = std::max(1, std::atoi(args.at(0, args.small ? "1" : "3").c_str()));
    PrivateDisplay display;
    const char* display_name = std::getenv("DISPLAY");
    if (display_name == nullptr || *display_name == '\0') {
        const xserver::Started started = xserver::start();
        if (!started.error.empty()) throw std::runtime_error("no display and no Xvfb: the window cannot be measured");
        display.pid = started.pid;
    }

    Scratch scratch("bench-window");
    const fs::path root = scratch.dir;
    // The toolkit's caches and settings stay in the scratch folder.
    xserver::use_private_folders(root / "xdg");

    const auto t0 = std::chrono::steady_clock::now();
    storegen::generate_store(root, benchsupport::store_options(args.small));
    std::printf("generated the %s store in %.2f s\n", args.small ? "small" : "default", seconds_since(t0));
    prepare_folder(root);

    std::printf(
        "back-test of 100 clones through the window vs the dispatcher alone, %d rounds, "
        "a fresh process each\n",
        rounds);
    std::vector<double> d1, d2, w1, w2;
    for (int r = 0; r < rounds; ++r) {
        for (const std::string mode : {"dispatcher", "window"}) {
            const Figures f = measure(mode, root);
            std::printf("  round %d %-10s  first %.3f s (%ld pushes)  second %.3f s (%ld pushes)\n", r + 1,
                        mode.c_str(), f.first, f.pushes_first, f.second, f.pushes_second);
            (mode == "window" ? w1 : d1).push_back(f.first);
            (mode == "window" ? w2 : d2).push_back(f.second);
        }
    }
    const double md1 = median(d1), md2 = median(d2), mw1 = median(w1), mw2 = median(w2);
    std::printf("  first back-test:  dispatcher %.3f s  window %.3f s  ratio %.2f  target <= 1.3\n", md1, mw1,
                mw1 / md1);
    std::printf("  second back-test: dispatcher %.3f s  window %.3f s  ratio %.2f  target <= 1.3\n", md2, mw2,
                mw2 / md2);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::run_main("bench_window", [&] { return run(argc, argv); });
}
