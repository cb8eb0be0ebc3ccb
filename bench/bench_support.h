// Small helpers the benchmark programs share: their arguments and the guard around their main
// body, a scratch folder, clocks, child runs, and the program folder and API object of the
// benchmarks that go through the dispatcher.
//
// A benchmark that cannot measure what it is for says why in one line on standard error and ends
// with a non-zero status: the helpers throw, and run_main turns what reaches it into that line.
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
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/page/api.h"
#include "common/jsonio.h"
#include "common/password.h"
#include "tools/store_synth.h"

extern char** environ;

namespace benchsupport {

// ---- Arguments, the generated store, the main body ---------------------------------------------

// A benchmark's arguments. `--small` as the first one runs it on a small generated store and
// small inputs: a quick check that it runs to its end (continuous integration makes it), whose
// figures the targets do not speak of.
struct Args {
    bool small = false;
    std::vector<std::string> rest;  // the arguments after the program's name and `--small`

    // The argument at `i` of `rest`, or `fallback` when there is none.
    std::string at(std::size_t i, const std::string& fallback) const { return i < rest.size() ? rest[i] : fallback; }
};

inline Args parse_args(int argc, char** argv) {
    Args a;
    a.rest.assign(argv + 1, argv + argc);
    if (!a.rest.empty() && a.rest.front() == "--small") {
        a.small = true;
        a.rest.erase(a.rest.begin());
    }
    return a;
}

// The store a benchmark generates: the generator's default one (1,300 "30" stocks and 200 others
// over 750 days), or with `small` 40 "30" stocks and 8 others over 60 days.
inline storegen::SynthOptions store_options(bool small) {
    storegen::SynthOptions opt;
    if (small) {
        opt.stocks30 = 40;
        opt.others = 8;
        opt.days = 60;
    }
    return opt;
}

// An error that has already been told on standard error (by a child run, say): run_main ends the
// program without a second line.
struct AlreadyTold : std::runtime_error {
    AlreadyTold() : std::runtime_error("already told") {}
};

// Runs a benchmark's main body: what it returns is the program's status; an error it throws ends
// the program with one line "<name>: <what>" and status 1, after its scratch folders are gone.
template <typename Body>
int run_main(const char* name, Body&& body) noexcept {
    try {
        return body();
    } catch (const AlreadyTold&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: an unknown error\n", name);
    }
    return 1;
}

// "what: the system's reason" for the error number `err`.
inline std::runtime_error system_failure(const std::string& what, int err) {
    return std::runtime_error(what + ": " + std::strerror(err));
}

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
        if (::mkdtemp(tmpl.data()) == nullptr) throw system_failure("cannot make the folder " + tmpl, errno);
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
// the next file from the list. A file that cannot be opened or read stops the workers and is
// thrown, naming the file.
inline ReadTally read_and_count_lines(const std::vector<std::string>& files, unsigned threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> bytes{0}, lines{0};
    std::mutex failure_mutex;
    std::string failure;
    const auto fail = [&](const char* what, const std::string& path) {
        const int err = errno;
        const std::string text = std::string(what) + " " + path + ": " + std::strerror(err);
        const std::lock_guard<std::mutex> hold(failure_mutex);
        if (failure.empty()) failure = text;
        next = files.size();
    };
    const auto work = [&] {
        std::vector<char> buf(1 << 18);
        std::uint64_t my_bytes = 0, my_lines = 0;
        for (std::size_t i = next++; i < files.size(); i = next++) {
            const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                fail("cannot open", files[i]);
                break;
            }
            char last = '\n';
            bool read_failed = false;
            for (;;) {
                const ssize_t n = ::read(fd, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    fail("cannot read", files[i]);
                    read_failed = true;
                    break;
                }
                if (n == 0) break;
                my_bytes += static_cast<std::uint64_t>(n);
                my_lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
                last = buf[static_cast<std::size_t>(n) - 1];
            }
            ::close(fd);
            if (read_failed) break;
            if (last != '\n') ++my_lines;
        }
        bytes += my_bytes;
        lines += my_lines;
    };
    std::vector<std::thread> workers;
    const unsigned n = std::max(1u, threads);
    for (unsigned k = 1; k < n; ++k) workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
    if (!failure.empty()) throw std::runtime_error(failure);
    return ReadTally{files.size(), bytes.load(), lines.load()};
}

// Sends the benchmark's diagnostics elsewhere: standard output (and so whatever the code under
// test prints, in this process and in the children it starts) goes to /dev/null from now on, and
// the returned stream writes where standard output went before.
inline std::FILE* report_stream() {
    std::fflush(stdout);
    const int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::FILE* out = saved < 0 ? nullptr : ::fdopen(saved, "w");
    if (out == nullptr || null < 0 || ::dup2(null, 1) < 0) throw system_failure("cannot set the report stream", errno);
    ::close(null);
    std::setvbuf(out, nullptr, _IOLBF, 0);
    return out;
}

// Waits for the child `pid`, which shares standard error with this process. A child that failed
// has said why there: its failure is thrown as AlreadyTold. A child that a signal ended is thrown
// as such.
inline void wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        throw std::runtime_error("the child run ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                 strsignal(WTERMSIG(status)) + ")");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw AlreadyTold();
}

// Runs this program again with `args` and one more argument: the number of a descriptor the
// child writes its report to (see write_report). Waits for the child (see wait_child) and returns
// the report. Standard input, output and error are shared with the child.
inline std::string run_self(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw system_failure("cannot make a pipe for a child", errno);
    // The write end is handed down under a number without close-on-exec.
    const int child_end = ::fcntl(fds[1], F_DUPFD, 3);
    const int dup_err = errno;
    ::close(fds[1]);
    if (child_end < 0) {
        ::close(fds[0]);
        throw system_failure("cannot hand a pipe to a child", dup_err);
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
        ::close(fds[0]);
        throw system_failure("cannot start a child", rc);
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
    wait_child(pid);
    return report;
}

// The child's side of run_self: writes `report` to the descriptor named by `fd_text` and closes it.
inline void write_report(const char* fd_text, const std::string& report) {
    const int fd = std::atoi(fd_text);
    std::size_t done = 0;
    while (done < report.size()) {
        const ssize_t n = ::write(fd, report.data() + done, report.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw system_failure("cannot write the child's report", n < 0 ? errno : EIO);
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

// Throws what failed, with the reply, unless `reply` is an object whose "success" is true.
inline void require(const cf::json& reply, const char* what) {
    if (!reply.is_object() || reply.value("success", false) != true)
        throw std::runtime_error(std::string(what) + " failed: " + cf::dump_json(reply));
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
