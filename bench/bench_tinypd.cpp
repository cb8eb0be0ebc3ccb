// Load speed and memory of the CSV table.
//
// Writes three deterministic files into a temporary folder: about 50 MB of numeric rows (LF and
// CR LF line ends) and about 5 MB of mixed rows (dates, codes, GBK names, numbers), loads each
// with tinypd on one core and prints MB/s, the bytes of cell storage per cell and the growth of
// resident memory. The numeric file is expected to load at 150 MB/s or more.
//
// The numeric file is also loaded in the typed mode (every column kept as doubles). Then the
// default synthetic store (tools/store_synth.h) is generated and its day files of the "30" stocks
// are read, in a fresh process each, by the cell table and by the typed mode with a day file's
// layout: the time and the peak resident memory of that process (VmHWM).
//
// Usage: bench_tinypd [--small] [numeric-MB] [repeats]
//   --small  1 MB of numeric rows in place of 50 and the small store in place of the default one
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/atomic_file.h"
#include "common/tinypd.h"
#include "tools/store_synth.h"

namespace {

namespace fs = std::filesystem;
using benchsupport::Scratch;

// Appends `v` with exactly `decimals` digits after the point.
void fixed(std::string& out, double v, int decimals) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    out.append(buf, static_cast<std::size_t>(n));
}

// Eight numeric columns of a day file: prices, volume, amount, small ratios.
std::string numeric_csv(std::size_t target_bytes, const char* eol) {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string s;
    s.reserve(target_bytes + 256);
    s += "open,high,low,close,volume,amount,turnover,change";
    s += eol;
    double price = 12.34;
    while (s.size() < target_bytes) {
        price = std::max(1.0, price * (0.97 + 0.06 * unit(rng)));
        const double high = price * (1.0 + 0.03 * unit(rng));
        const double low = price * (1.0 - 0.03 * unit(rng));
        const double close = low + (high - low) * unit(rng);
        const auto volume = static_cast<long long>(100000 + unit(rng) * 5000000);
        fixed(s, price, 2);
        s += ',';
        fixed(s, high, 2);
        s += ',';
        fixed(s, low, 2);
        s += ',';
        fixed(s, close, 2);
        s += ',';
        s += std::to_string(volume);
        s += ',';
        fixed(s, static_cast<double>(volume) * close, 2);
        s += ',';
        fixed(s, unit(rng) * 0.05, 4);
        s += ',';
        fixed(s, (close - price) / price * 100.0, 2);
        s += eol;
    }
    return s;
}

// Mixed rows as in the indicator tables: date and code texts, a GBK name, numbers, a text flag.
std::string mixed_csv(std::size_t target_bytes) {
    static const char* const names[] = {
        "\xc6\xbd\xb0\xb2\xd2\xf8\xd0\xd0",                  // 平安银行
        "\xcd\xf2\xbf\xc6\xa3\xc1",                          // 万科Ａ
        "\xb9\xfa\xbb\xaa\xcd\xf8\xb0\xb2",                  // 国华网安
        "\xc9\xee\xd5\xf1\xd2\xb5\xa3\xc1",                  // 深振业Ａ
        "\xd6\xd0\xb9\xfa\xb1\xa6\xb0\xb2\xbc\xaf\xcd\xc5",  // 中国宝安集团
        "ST\xd0\xc7\xd4\xb4",                                // ST星源
    };
    std::mt19937_64 rng(777);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string s;
    s.reserve(target_bytes + 256);
    s += "date,code,\xc3\xfb\xb3\xc6,open,close,volume,pe,flag\r\n";  // 名称
    int day = 0;
    while (s.size() < target_bytes) {
        char date[16];
        std::snprintf(date, sizeof date, "2022-%02d-%02d", 1 + (day / 28) % 12, 1 + day % 28);
        ++day;
        for (int k = 0; k < 50 && s.size() < target_bytes; ++k) {
            char code[8];
            std::snprintf(code, sizeof code, "%06d", 300000 + static_cast<int>(rng() % 1000));
            const double open = 5.0 + unit(rng) * 50.0;
            s += date;
            s += ',';
            s += code;
            s += ',';
            s += names[rng() % std::size(names)];
            s += ',';
            fixed(s, open, 2);
            s += ',';
            fixed(s, open * (0.9 + 0.2 * unit(rng)), 2);
            s += ',';
            s += std::to_string(static_cast<long long>(unit(rng) * 1e7));
            s += ',';
            if (rng() % 10 == 0)
                s += "nan";
            else
                fixed(s, unit(rng) * 80.0, 3);
            s += ',';
            s += (rng() % 3 == 0) ? "up" : "down";
            s += "\r\n";
        }
    }
    return s;
}

long resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    long size = 0, resident = 0;
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

struct Storage {
    std::size_t cells = 0;
    std::size_t bytes = 0;       // column vectors by capacity, plus heap blocks of long texts
    std::size_t id_bytes = 0;    // the row id list
    std::size_t long_texts = 0;  // texts too long to live inside the value
};

Storage storage_of(const cf::tinypd& t) {
    Storage s;
    for (const auto& [name, col] : t.data) {
        s.cells += col.size();
        s.bytes += col.capacity() * sizeof(cf::Value);
        for (const cf::Value& v : col) {
            if (v.is_text() && v.text().size() > cf::Value::kInlineText) {
                ++s.long_texts;
                s.bytes += 64 + v.text().size();  // block with its string, counted roughly
            }
        }
    }
    s.id_bytes = t.ids.capacity() * sizeof(std::int64_t);
    return s;
}

Storage storage_of_typed(const cf::tinypd& t) {
    Storage s;
    for (const auto& [name, col] : t.typed) {
        s.cells += col.size();
        s.bytes += col.nums.capacity() * sizeof(double) + col.texts.capacity() * sizeof(std::string) +
                   col.others.capacity() * sizeof(col.others[0]);
    }
    s.id_bytes = t.ids.capacity() * sizeof(std::int64_t);
    return s;
}

// Every column of the numeric file kept as doubles.
const cf::tinypd::Layout& numeric_layout() {
    static const cf::tinypd::Layout layout{{"open", cf::CellStore::number},     {"high", cf::CellStore::number},
                                           {"low", cf::CellStore::number},      {"close", cf::CellStore::number},
                                           {"volume", cf::CellStore::number},   {"amount", cf::CellStore::number},
                                           {"turnover", cf::CellStore::number}, {"change", cf::CellStore::number}};
    return layout;
}

bool run(const std::string& label, const std::string& path, std::size_t file_bytes, int repeats, double target_mbs,
         bool typed = false) {
    using clock = std::chrono::steady_clock;
    double best = 1e300, first = 0;
    long rss_growth = 0;
    Storage st;
    std::int64_t rows = 0;
    for (int r = 0; r < repeats; ++r) {
        const long rss0 = resident_bytes();
        const auto t0 = clock::now();
        const cf::tinypd t = typed ? cf::tinypd(path, "gbk", std::nullopt, numeric_layout()) : cf::tinypd(path, "gbk");
        const auto t1 = clock::now();
        const long rss1 = resident_bytes();
        const double secs = std::chrono::duration<double>(t1 - t0).count();
        best = std::min(best, secs);
        if (r == 0) {
            first = secs;
            rss_growth = rss1 - rss0;
            st = typed ? storage_of_typed(t) : storage_of(t);
            rows = t.len;
        }
    }
    const double mb = static_cast<double>(file_bytes) / 1e6;
    const double mbs = mb / best;
    const double cells = st.cells ? static_cast<double>(st.cells) : 1.0;
    std::printf("%s: %.1f MB, %lld rows, %zu cells\n", label.c_str(), mb, static_cast<long long>(rows), st.cells);
    std::printf("  load     best %.1f ms = %.1f MB/s; first %.1f ms = %.1f MB/s\n", best * 1e3, mbs, first * 1e3,
                mb / first);
    std::printf(
        "  memory   cells %.2f B/cell (%zu long texts), row ids %.2f B/cell, RSS growth %.1f MB = %.2f B/cell\n",
        static_cast<double>(st.bytes) / cells, st.long_texts, static_cast<double>(st.id_bytes) / cells,
        static_cast<double>(rss_growth) / 1e6, static_cast<double>(rss_growth) / cells);
    const bool ok = target_mbs <= 0 || mbs >= target_mbs;
    if (target_mbs > 0) std::printf("  target   %.0f MB/s: %s\n", target_mbs, ok ? "met" : "MISSED");
    return ok;
}

double peak_mib() { return benchsupport::peak_rss_mib(); }

// Child side of the store figures: reads every "30" day file of the store at `dir` by the cell
// table ("cells") or the typed mode ("typed") and reports the time and the peak memory.
int store_child(const std::string& mode, const std::string& dir, const char* report_fd) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(fs::path(dir) / "stockhis" / "szday")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("30", 0) == 0 && e.path().extension() == ".csv") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    const cf::tinypd::Layout layout{{"date", cf::CellStore::text},    {"open", cf::CellStore::number},
                                    {"high", cf::CellStore::number},  {"low", cf::CellStore::number},
                                    {"close", cf::CellStore::number}, {"volume", cf::CellStore::number}};
    const cf::tinypd::Dtype dtype{{"股票代码", &cf::tinypd::text}};
    std::int64_t rows = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::string& f : files) {
        const cf::tinypd t = mode == "typed" ? cf::tinypd(f, "gbk", dtype, layout) : cf::tinypd(f, "gbk", dtype);
        rows += t.len;
    }
    char line[128];
    std::snprintf(line, sizeof line, "%.3f %.1f %zu %lld", benchsupport::seconds_since(t0), peak_mib(), files.size(),
                  static_cast<long long>(rows));
    benchsupport::write_report(report_fd, line);
    return 0;
}

int run(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--store") return store_child(argv[2], argv[3], argv[4]);
    const benchsupport::Args args = benchsupport::parse_args(argc, argv);
    const double numeric_mb = std::atof(args.at(0, args.small ? "1" : "50").c_str());
    const int repeats = std::max(1, std::atoi(args.at(1, "3").c_str()));
    if (!(numeric_mb > 0)) throw std::runtime_error("the numeric file's size must be above 0 MB");
    Scratch dir("bench-tinypd");

    const std::string lf = numeric_csv(static_cast<std::size_t>(numeric_mb * 1e6), "\n");
    const std::string crlf = numeric_csv(static_cast<std::size_t>(numeric_mb * 1e6), "\r\n");
    const std::string mixed = mixed_csv(static_cast<std::size_t>(numeric_mb * 1e5));
    cf::write_file_atomic(dir.path("numeric.csv"), lf);
    cf::write_file_atomic(dir.path("numeric_crlf.csv"), crlf);
    cf::write_file_atomic(dir.path("mixed.csv"), mixed);

    std::printf("tinypd load, one core, %d runs each\n", repeats);
    const bool ok = run("numeric (LF)", dir.path("numeric.csv"), lf.size(), repeats, 150.0);
    run("numeric (CR LF)", dir.path("numeric_crlf.csv"), crlf.size(), repeats, 0);
    run("mixed GBK (CR LF)", dir.path("mixed.csv"), mixed.size(), repeats, 0);
    run("numeric (LF), typed", dir.path("numeric.csv"), lf.size(), repeats, 0, true);

    // The day files of the default store (or the small one), in fresh processes.
    storegen::SynthOptions opt = benchsupport::store_options(args.small);
    opt.chars = false;
    opt.preds = false;
    const std::string store = dir.path("store");
    storegen::generate_store(store, opt);
    for (const char* mode : {"cells", "typed"}) {
        const std::string report = benchsupport::run_self({"--store", mode, store});
        double secs = 0, peak = 0;
        std::size_t files = 0;
        long long rows = 0;
        if (std::sscanf(report.c_str(), "%lf %lf %zu %lld", &secs, &peak, &files, &rows) != 4)
            throw std::runtime_error(std::string("the ") + mode + " child's report is unreadable: '" + report + "'");
        std::printf(
            "%s store, %zu \"30\" day files (%lld rows) by %s, fresh process, one core: %.3f s, peak %.1f MiB\n",
            args.small ? "small" : "default", files, rows, mode, secs, peak);
    }
    (void)ok;  // a figure to read, not a test: slower machines still finish normally
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::run_main("bench_tinypd", [&] { return run(argc, argv); });
}
