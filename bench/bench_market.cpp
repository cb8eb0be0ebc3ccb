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
//
// Usage: bench_market [--malloc-tuned] [STORE_DIR|-] [repeats]
//   --malloc-tuned  keeps freed memory in the process (no heap trimming, a large top pad), as a
//                   program may set at start; shows how much of the time is the allocator
//                   giving memory back to the system and faulting it in again.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "market/stocks.h"
#include "tools/store_synth.h"

namespace {

namespace fs = std::filesystem;

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--malloc-tuned") {
        ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
        ::mallopt(M_TOP_PAD, 64 << 20);
        ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
        args.erase(args.begin());
        std::printf("malloc tuned: no trimming, 64 MiB top pad\n");
    }
    std::optional<fs::path> scratch;
    fs::path store;
    if (!args.empty() && args[0] != "-") {
        store = fs::absolute(args[0]);
    } else {
        std::string tmpl = (fs::temp_directory_path() / "bench-market-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        scratch = tmpl;
        store = tmpl;
        storegen::SynthOptions opt;
        opt.chars = false;
        opt.preds = false;
        const double t0 = now();
        const auto sum = storegen::generate_store(store, opt);
        std::printf("generated %zu stocks beginning with 30 over %zu days in %.2f s into %s\n", sum.codes30.size(),
                    sum.dates.size(), now() - t0, store.c_str());
    }
    const int repeats = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 3;
    if (::chdir(store.c_str()) != 0) {
        std::perror("chdir");
        return 1;
    }

    int status = 0;
    try {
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
            std::fflush(stdout);
            const pid_t pid = ::fork();
            if (pid == 0) {
                const long rss0 = rss_kib();
                const double c0 = cpu_seconds();
                const double w0 = now();
                Stocks all = load_all(codes, cqs, names, threads);
                const double wall = now() - w0;
                const double cpu = cpu_seconds() - c0;
                const long grown = rss_kib() - rss0;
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
                    std::printf("  memory: %.1f MiB resident growth; raw bars (6 values) %.1f MiB -> %.2fx; all "
                                "stored columns %.1f MiB -> %.2fx   (target < 3x)\n",
                                bytes / 1048576, raw_bars / 1048576, bytes / raw_bars, raw_cols / 1048576,
                                bytes / raw_cols);
                    // What new memory alone costs here: touch as many fresh pages.
                    const std::size_t n = static_cast<std::size_t>(grown) * 1024;
                    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                    if (p != MAP_FAILED) {
                        const double t = now();
                        for (std::size_t i = 0; i < n; i += 4096) static_cast<volatile char*>(p)[i] = 1;
                        const double touch = now() - t;
                        std::printf("  touching %.1f MiB of fresh pages alone takes %.3f s here (%.1f us per 4 KiB page)",
                                    static_cast<double>(n) / 1048576, touch, touch * 1e6 / static_cast<double>(n / 4096));
                        ::munmap(p, n);
                    }
                }
                std::printf("\n");
                std::fflush(stdout);
                std::_Exit(0);
            }
            int st = 0;
            ::waitpid(pid, &st, 0);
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
        std::printf("warm  1 core : best of %d %.3f s, %.0f rows/s, %.1f us/stock   (target < 0.5 s)\n", repeats,
                    best1, static_cast<double>(rows) / best1, best1 * 1e6 / static_cast<double>(codes.size()));
        std::printf("warm %2u cores: best of %d %.3f s, %.0f rows/s   (target < 0.15 s)\n", cores, repeats, bestn,
                    static_cast<double>(rows) / bestn);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_market: %s\n", e.what());
        status = 1;
    }
    if (scratch) {
        std::error_code ec;
        fs::remove_all(*scratch, ec);
    }
    return status;
}
