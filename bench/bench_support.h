// Small helpers the benchmark programs share: a scratch folder, clocks, child runs, and the
// program folder and API object of the benchmarks that go through the dispatcher.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/page/api.h"
#include "common/jsonio.h"
#include "common/password.h"

extern char** environ;

namespace benchsupport {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of this thread: on a busy machine the wall time overstates the work.
inline double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end.
class Scratch {
public:
    explicit Scratch(const std::string& name) {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string path(const std::string& name) const { return (dir / name).string(); }

    std::filesystem::path dir;
};

// ---- Memory figures, a read of a list of files on all cores, a child run of the program itself ----

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
inline long status_kib(const char* name) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    const std::size_t n = std::strlen(name);
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, name, n) == 0 && line[n] == ':') {
            value = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    std::fclose(f);
    return value;
}

// Peak resident memory of this process so far, in MiB.
// The process's own peak resident memory (VmHWM): unlike ru_maxrss, it starts afresh at exec,
// so a child started from a large parent does not report the parent's peak.
inline double peak_rss_mib() {
    if (const long kib = status_kib("VmHWM"); kib >= 0) return static_cast<double>(kib) / 1024.0;
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kB on Linux
}

// Threads for "all cores": what the standard library reports, at least one.
inline unsigned core_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// What a read of a list of files found.
struct ReadTally {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;  // line ends, plus a last line without one
};

// Reads every file of `files` to its end and counts its lines, on `threads` workers that take
// the next file from the list. A file that cannot be opened or read ends the program.
inline ReadTally read_and_count_lines(const std::vector<std::string>& files, unsigned threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> bytes{0}, lines{0};
    const auto work = [&] {
        std::vector<char> buf(1 << 18);
        std::uint64_t my_bytes = 0, my_lines = 0;
        for (std::size_t i = next++; i < files.size(); i = next++) {
            const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                std::fprintf(stderr, "cannot open %s: %s\n", files[i].c_str(), std::strerror(errno));
                std::exit(1);
            }
            char last = '\n';
            for (;;) {
                const ssize_t n = ::read(fd, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    std::fprintf(stderr, "cannot read %s: %s\n", files[i].c_str(), std::strerror(errno));
                    std::exit(1);
                }
                if (n == 0) break;
                my_bytes += static_cast<std::uint64_t>(n);
                my_lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
                last = buf[static_cast<std::size_t>(n) - 1];
            }
            if (last != '\n') ++my_lines;
            ::close(fd);
        }
        bytes += my_bytes;
        lines += my_lines;
    };
    std::vector<std::thread> workers;
    const unsigned n = std::max(1u, threads);
    for (unsigned k = 1; k < n; ++k) workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
    return ReadTally{files.size(), bytes.load(), lines.load()};
}

// Sends the benchmark's diagnostics elsewhere: standard output (and so whatever the code under
// test prints, in this process and in the children it starts) goes to /dev/null from now on, and
// the returned stream writes where standard output went before. Ends the program on failure.
inline std::FILE* report_stream() {
    std::fflush(stdout);
    const int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::FILE* out = saved < 0 ? nullptr : ::fdopen(saved, "w");
    if (out == nullptr || null < 0 || ::dup2(null, 1) < 0) {
        std::perror("report stream");
        std::exit(1);
    }
    ::close(null);
    std::setvbuf(out, nullptr, _IOLBF, 0);
    return out;
}

// Runs this program again with `args` and one more argument: the number of a descriptor the
// child writes its report to (see write_report). Waits for the child and returns the report; a
// child that fails ends the program. Standard input, output and error are shared with the child.
inline std::string run_self(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    // The write end is handed down under a number without close-on-exec.
    const int child_end = ::fcntl(fds[1], F_DUPFD, 3);
    ::close(fds[1]);
    if (child_end < 0) {
        std::perror("fcntl");
        std::exit(1);
    }
    std::vector<std::string> argv_text{"/proc/self/exe"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    argv_text.push_back(std::to_string(child_end));
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
    ::close(child_end);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start a child: %s\n", std::strerror(rc));
        std::exit(1);
    }
    std::string report;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the child run failed (status %d)\n", status);
        std::exit(1);
    }
    return report;
}

// The child's side of run_self: writes `report` to the descriptor named by `fd_text` and closes it.
inline void write_report(const char* fd_text, const std::string& report) {
    const int fd = std::atoi(fd_text);
    std::size_t done = 0;
    while (done < report.size()) {
        const ssize_t n = ::write(fd, report.data() + done, report.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::perror("child report");
            std::exit(1);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// ---- The program folder and the API object ------------------------------------------------------

inline void write_json(const std::filesystem::path& p, const cf::json& j) {
    std::filesystem::create_directories(p.parent_path());
    cf::write_json_file(p.string(), j, 2);
}

// The users-and-roles document of a benchmark's program folder `root`: the user "bench" with the
// password "bench" in the administrator role (a cheap hash: the benchmarks log in often).
inline void write_bench_users(const std::filesystem::path& root) {
    write_json(root / "cfgs" / "config.json",
               cf::json{{"users", {{"bench", {{"password", cf::hash_password("bench", 1000)}, {"role", "admin"}}}}},
                        {"roles", {{"admin", {{"name", "管理员"}, {"permissions", cf::json::array()}}}}}});
}

// Ends the program, saying what failed, unless `reply` is an object whose "success" is true.
inline void require(const cf::json& reply, const char* what) {
    if (!reply.is_object() || reply.value("success", false) != true) {
        std::fprintf(stderr, "%s failed: %s\n", what, cf::dump_json(reply).c_str());
        std::exit(1);
    }
}

// Gives `api` a push sink that only counts, in `pushes`: every push counts as delivered.
inline void count_pushes(app::Api& api, std::atomic<long>& pushes) {
    api.page().set_page_push([&pushes](const std::string&) {
        ++pushes;
        return true;
    });
}

// The benchmarks' strategy: 10 slots, 5 buys a day, four formulas, basePred true.
inline cf::json formula(const char* source, const char* op, const char* type, cf::json target) {
    return cf::json{{"sourceIndicator", source}, {"sourceDays", 0},       {"operation", op},
                    {"targetType", type},        {"targetValue", target}, {"targetDays", 0}};
}

inline cf::json strategy(const std::string& start, const std::string& end, int clones) {
    return cf::json{
        {"strategyName", "基准"},
        {"startDate", start},
        {"endDate", end},
        {"randomRuns", clones},
        {"buyThreshold", 1},
        {"maxHoldStocks", 10},
        {"maxBuyStocks", 5},
        {"initialFund", 10000},
        {"commission", 0.0003},
        {"stampTax", 0.001},
        {"transferFee", 0.00002},
        {"stopLoss", 0.08},
        {"basePred", true},
        {"indicators", cf::json::array({formula("score", "greater", "value", 0.1), formula("pe", "less", "value", 90),
                                        formula("vol_ratio", "greater", "value", 0.3),
                                        formula("close", "notLess", "indicator", "avg20")})}};
}

}  // namespace benchsupport
