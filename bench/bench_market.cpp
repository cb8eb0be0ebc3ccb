// Load speed and memory of the market data model.
//
// Generates the default synthetic store (index, 1,300 stocks beginning with "30" and 200
// others, 750 trading days; no indicator tables) into a temporary folder, or uses the store
// folder given as the argument, then loads every "30" stock into a `stockbase` (with its
// indicators and factor chain) on one core and on all cores, and prints the time, the rows per
// second and the growth of resident memory against the raw numbers (8 bytes per value).
// Cold passes run in fresh child processes (all memory new, as when a program fills its stock
// cache once); warm passes reuse a heap that an earlier pass left behind.
// Targets: 1,300 stocks in under 0.5 s on one core, under 0.15 s on all cores, memory under
// 3x the raw numbers.
// Fresh-process figures come first: each runs in a new process started from this program, which
// loads the stock list, the ex-rights table, the names and every "30" stock (or only reads their
// day files and counts the lines, the floor any load is measured against) and reports its time
// and its peak resident memory (the high-water mark of the process, see peak_mib).
//
// Usage: bench_market [--small] [--malloc-tuned] [STORE_DIR|-] [repeats]
//   --small         generates a small store in place of the default one
//   --malloc-tuned  keeps freed memory in the process (no heap trimming, a large top pad), as a
//                   program may set at start; shows how much of the time is the allocator
//                   giving memory back to the system and faulting it in again.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "market/stocks.h"
#include "tools/store_synth.h"

namespace {

namespace fs = std::filesystem;

double cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

using Stocks = std::vector<std::unique_ptr<stocks::stockbase>>;

Stocks load_all(const std::vector<std::string>& codes, const stocks::CqTablePtr& cqs, const stocks::StockNames& names,
                unsigned threads) {
    Stocks out(codes.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < codes.size(); i = next++)
            out[i] = std::make_unique<stocks::stockbase>(codes[i], cqs, "", false, &names);
    };
    if (threads <= 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
        for (auto& th : pool) th.join();
    }
    return out;
}

double peak_mib() { return benchsupport::peak_rss_mib(); }

// The day files of the "30" stocks in the current store, by name.
std::vector<std::string> day_files_30() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("./stockhis/szday")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("30", 0) == 0 && e.path().extension() == ".csv") out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Child side of a fresh-process figure: `what` is "load" or "read", run in `dir` on `threads`.
int fresh_child(const std::string& what, const std::string& dir, unsigned threads, const char* report_fd) {
    if (::chdir(dir.c_str()) != 0) throw benchsupport::system_failure("cannot enter " + dir, errno);
    char line[256];
    const double t0 = now();
    if (what == "read") {
        const benchsupport::ReadTally tally = benchsupport::read_and_count_lines(day_files_30(), threads);
        std::snprintf(line, sizeof line, "%.3f %.1f %zu %llu", now() - t0, peak_mib(), tally.files,
                      static_cast<unsigned long long>(tally.lines));
    } else {
        const std::vector<std::string> codes = stocks::load_codes("30");
        auto cqs = std::make_shared<const stocks::CqTable>(stocks::load_cqs(codes));
        const stocks::StockNames names = stocks::load_stockname();
        Stocks all = load_all(codes, cqs, names, threads);
        std::int64_t rows = 0;
        for (const auto& sb : all) rows += sb->len;
        std::snprintf(line, sizeof line, "%.3f %.1f %zu %lld", now() - t0, peak_mib(), all.size(),
                      static_cast<long long>(rows));
    }
    benchsupport::write_report(report_fd, line);
    return 0;
}

struct Fresh {
    double seconds = 0;
    double peak_mib = 0;
    std::size_t items = 0;
    long long lines = 0;
};

Fresh run_fresh(const std::string& what, const fs::path& store, unsigned threads) {
    const std::string report = benchsupport::run_self({"--fresh", what, store.string(), std::to_string(threads)});
    Fresh f;
    if (std::sscanf(report.c_str(), "%lf %lf %zu %lld", &f.seconds, &f.peak_mib, &f.items, &f.lines) != 4)
        throw std::runtime_error("the " + what + " child's report is unreadable: '" + report + "'");
    return f;
}

// Runs `pass` in a forked child of this process and waits for it (see benchsupport::wait_child).
// What the pass throws ends the child with one line.
template <typename Pass>
void in_forked_child(Pass&& pass) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) throw benchsupport::system_failure("cannot fork", errno);
    if (pid == 0) {
        const int status = benchsupport::run_main("bench_market", [&] {
            pass();
            return 0;
        });
        std::fflush(nullptr);
        std::_Exit(status);
    }
    benchsupport::wait_child(pid);
}

int run(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--fresh") == 0)
        return fresh_child(argv[2], argv[3], static_cast<unsigned>(std::max(1, std::atoi(argv[4]))), argv[5]);
    const benchsupport::Args parsed = benchsupport::parse_args(argc, argv);
    std::vector<std::string> args = parsed.rest;
    if (!args.empty() && args[0] == "--malloc-tuned") {
        ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
        ::mallopt(M_TOP_PAD, 64 << 20);
        ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
        args.erase(args.begin());
        std::printf("malloc tuned: no trimming, 64 MiB top pad\n");
    }
    std::optional<benchsupport::Scratch> scratch;
    fs::path store;
    if (!args.empty() && args[0] != "-") {
        store = fs::absolute(args[0]);
    } else {
        scratch.emplace("bench-market");
        store = scratch->dir;
        storegen::SynthOptions opt = benchsupport::store_options(parsed.small);
        opt.chars = false;
        opt.preds = false;
        const double t0 = now();
        const auto sum = storegen::generate_store(store, opt);
        std::printf("generated %zu stocks beginning with 30 over %zu days in %.2f s into %s\n", sum.codes30.size(),
                    sum.dates.size(), now() - t0, store.c_str());
    }
    const int repeats = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 3;

    // Fresh processes: what a program that loads its stock cache once pays, and the floor.
    {
        const unsigned cores = benchsupport::core_count();
        for (const unsigned threads : {1u, cores}) {
            const Fresh read = run_fresh("read", store, threads);
            const Fresh load = run_fresh("load", store, threads);
            std::printf(
                "fresh process, %2u thread%s: read+count lines of %zu day files %.3f s (peak %.1f MiB); "
                "load of all \"30\" stocks %.3f s (peak %.1f MiB, %lld rows) = %.2fx the read\n",
                threads, threads > 1 ? "s" : " ", read.items, read.seconds, read.peak_mib, load.seconds, load.peak_mib,
                load.lines, read.seconds > 0 ? load.seconds / read.seconds : 0.0);
        }
        std::fflush(stdout);
    }
    if (::chdir(store.c_str()) != 0) throw benchsupport::system_failure("cannot enter " + store.string(), errno);

    {
        double t0 = now();
        const std::vector<std::string> codes = stocks::load_codes("30");
        const double t_codes = now() - t0;
        t0 = now();
        auto cqs = std::make_shared<const stocks::CqTable>(stocks::load_cqs(codes));
        const double t_cqs = now() - t0;
        t0 = now();
        const stocks::StockNames names = stocks::load_stockname();
        const double t_names = now() - t0;
        std::printf("load_codes %.1f ms (%zu codes), load_cqs %.1f ms, load_stockname %.1f ms\n", t_codes * 1e3,
                    codes.size(), t_cqs * 1e3, t_names * 1e3);

        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

        // Cold passes, each in a fresh child process: every page of the objects is new memory,
        // as in a program that loads its stock cache once.
        auto cold = [&](unsigned threads) {
            in_forked_child([&] {
                const long rss0 = benchsupport::status_kib("VmRSS");
                const double c0 = cpu_seconds();
                const double w0 = now();
                Stocks all = load_all(codes, cqs, names, threads);
                const double wall = now() - w0;
                const double cpu = cpu_seconds() - c0;
                const long grown = benchsupport::status_kib("VmRSS") - rss0;
                std::int64_t rows = 0, values = 0;
                for (const auto& sb : all) {
                    rows += sb->len;
                    if (sb->datas) values += sb->len * static_cast<std::int64_t>(sb->datas->size());
                }
                std::printf("cold %2u core%s: %.3f s wall, %.3f s CPU, %.0f rows/s", threads, threads > 1 ? "s" : " ",
                            wall, cpu, static_cast<double>(rows) / wall);
                if (threads == 1) {
                    const double raw_bars = static_cast<double>(rows) * 6 * 8;
                    const double raw_cols = static_cast<double>(values) * 8;
                    const double bytes = static_cast<double>(grown) * 1024;
                    std::printf("\n  stocks %zu, rows %lld, columns per stock %lld\n", codes.size(),
                                static_cast<long long>(rows), rows > 0 ? static_cast<long long>(values / rows) : 0LL);
                    std::printf(
                        "  memory: %.1f MiB resident growth; raw bars (6 values) %.1f MiB -> %.2fx; all "
                        "stored columns %.1f MiB -> %.2fx   (target < 3x)\n",
                        bytes / 1048576, raw_bars / 1048576, bytes / raw_bars, raw_cols / 1048576, bytes / raw_cols);
                    // What new memory alone costs here: touch as many fresh pages.
                    const std::size_t n = static_cast<std::size_t>(grown) * 1024;
                    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                    if (p != MAP_FAILED) {
                        const double t = now();
                        for (std::size_t i = 0; i < n; i += 4096) static_cast<volatile char*>(p)[i] = 1;
                        const double touch = now() - t;
                        std::printf(
                            "  touching %.1f MiB of fresh pages alone takes %.3f s here (%.1f us per 4 KiB page)",
                            static_cast<double>(n) / 1048576, touch, touch * 1e6 / static_cast<double>(n / 4096));
                        ::munmap(p, n);
                    }
                }
                std::printf("\n");
            });
        };
        cold(1);
        cold(cores);

        // Warm passes: the heap already holds the memory of an earlier pass.
        { Stocks warmup = load_all(codes, cqs, names, 1); }
        double best1 = 1e9, bestn = 1e9;
        std::int64_t rows = 0;
        for (int r = 0; r < repeats; ++r) {
            t0 = now();
            Stocks again = load_all(codes, cqs, names, 1);
            best1 = std::min(best1, now() - t0);
            rows = 0;
            for (const auto& sb : again) rows += sb->len;
        }
        for (int r = 0; r < repeats; ++r) {
            t0 = now();
            Stocks again = load_all(codes, cqs, names, cores);
            bestn = std::min(bestn, now() - t0);
        }
        std::printf("warm  1 core : best of %d %.3f s, %.0f rows/s, %.1f us/stock   (target < 0.5 s)\n", repeats, best1,
                    static_cast<double>(rows) / best1, best1 * 1e6 / static_cast<double>(codes.size()));
        std::printf("warm %2u cores: best of %d %.3f s, %.0f rows/s   (target < 0.15 s)\n", cores, repeats, bestn,
                    static_cast<double>(rows) / bestn);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::run_main("bench_market", [&] { return run(argc, argv); });
}
