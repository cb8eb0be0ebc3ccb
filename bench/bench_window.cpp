// The back-test through the real window against the same back-test through the dispatcher
// alone: what the page pushes cost when they travel to a page.
//
// The store is the generator's default one and the back-test the one bench_services runs (100
// clones, 10 slots, 5 buys a day, four formulas, basePred true, over all days). Each measurement
// runs in a fresh child process of this program, so that "first" is the first back-test of a
// process that did nothing else before it (the stocks are loaded then) and "second" the one
// right after it in the same process (the stocks are cached):
// - dispatcher: the API object with a push sink that only counts;
// - window: the API object wired to the main window as the start-up wires it, showing a page
//   whose refreshDisplay and displayProgress only count.
// Figures: the median of a few rounds, and window / dispatcher for each. Target: within 1.3x.
//
// Without a display the program starts its own X server (Xvfb); without that it says so and
// skips.
//
// Usage: bench_window [rounds]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/api.h"
#include "common/jsonio.h"
#include "common/password.h"
#include "market/stocks.h"
#include "platform/quiet.h"
#include "platform/webview.h"
#include "tools/store_synth.h"

#include "bench/bench_support.h"

namespace {

using benchsupport::Scratch;
using benchsupport::seconds_since;

namespace fs = std::filesystem;
using cf::json;

// ---- The program folder (as bench_services builds it) ----------------------------------------------

using benchsupport::strategy;

void write_json(const fs::path& p, const json& j) {
    fs::create_directories(p.parent_path());
    cf::write_json_file(p.string(), j, 2);
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
        std::fprintf(stderr, "cannot write %s\n", p.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

// The page: its progress functions only count; it says when it is loaded and hands its counts
// back when asked.
const char* const kPage = R"(<!doctype html>
<html>
<head><meta charset="utf-8"><title>bench</title></head>
<body>
<script>
'use strict';
var refreshes = 0, progresses = 0;
function refreshDisplay() { ++refreshes; }
function displayProgress() { ++progresses; }
function benchCounts() { window.tavrel.api.bench_counts(refreshes, progresses); }
window.addEventListener('load', function () { window.tavrel.api.bench_ready(); });
</script>
</body>
</html>
)";

void prepare_folder(const fs::path& root) {
    write_json(root / "cfgs" / "config.json",
               json{{"users", {{"bench", {{"password", cf::hash_password("bench", 1000)}, {"role", "admin"}}}}},
                    {"roles", {{"admin", {{"name", "管理员"}, {"permissions", json::array()}}}}}});
    fs::current_path(root);
    const stocks::stockbase index("sh.000001");
    const std::vector<std::string>& days = index.dates();
    write_json(root / "celue" / "cfgs" / "bench.json", strategy(days.front(), days.back(), 100));
    write_text(root / "html" / "bench.html", kPage);
}

// ---- One measurement (child process) ---------------------------------------------------------------

struct Figures {
    double first = 0, second = 0;
    long pushes_first = 0, pushes_second = 0;  // what reached the sink or the page
};

void require(const json& reply, const char* what) {
    if (!reply.is_object() || reply.value("success", false) != true) {
        std::fprintf(stderr, "%s failed: %s\n", what, cf::dump_json(reply).c_str());
        std::exit(1);
    }
}

double timed_backtest(app::Api& api) {
    const auto t0 = std::chrono::steady_clock::now();
    require(api.call("run_backtest", json::array({"bench.json"})), "run_backtest");
    return seconds_since(t0);
}

Figures measure_dispatcher(const fs::path& root) {
    app::Api api(root);
    std::atomic<long> pushes{0};
    api.set_page_push([&](const std::string&) {
        ++pushes;
        return true;
    });
    require(api.call("login", json::array({"bench", "bench"})), "login");
    Figures f;
    f.first = timed_backtest(api);
    f.pushes_first = pushes.exchange(0);
    f.second = timed_backtest(api);
    f.pushes_second = pushes.exchange(0);
    return f;
}

Figures measure_window(const fs::path& root) {
    platform::quiet_library_warnings();
    app::Api api(root);
    require(api.call("login", json::array({"bench", "bench"})), "login");

    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    std::optional<long> counted;  // refreshDisplay and displayProgress calls the page has seen

    platform::WindowOptions options;
    options.title = "Tavrel量化系统演示版";
    options.page_path = (root / "html" / "bench.html").string();
    options.methods = app::method_names();
    options.methods.push_back("bench_ready");
    options.methods.push_back("bench_counts");
    options.resizable = true;
    options.maximized = true;
    platform::WebViewWindow window(options, [&](const std::string& method, const std::string& args) -> std::string {
        if (method == "bench_ready" || method == "bench_counts") {
            {
                std::lock_guard lock(mutex);
                if (method == "bench_ready") ready = true;
                if (method == "bench_counts") {
                    const json a = cf::parse_json(args);
                    counted = a.at(0).get<long>() + a.at(1).get<long>();
                }
            }
            cv.notify_all();
            return "null";
        }
        return api.call_text(method, args);
    });
    api.set_page_post([&window](std::string script, app::PushDone done) {
        window.post_script(std::move(script), std::move(done));
    });

    // The page's count so far (asked for with a push of its own, not counted).
    auto page_count = [&]() -> long {
        std::unique_lock lock(mutex);
        counted.reset();
        lock.unlock();
        if (!window.run_script("benchCounts()")) return -1;
        lock.lock();
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return counted.has_value(); })) return -1;
        return *counted;
    };

    Figures f;
    bool ok = false;
    std::thread driver([&] {
        {
            std::unique_lock lock(mutex);
            if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return ready; })) {
                std::fprintf(stderr, "the page did not load\n");
                window.close();
                return;
            }
        }
        f.first = timed_backtest(api);
        f.pushes_first = page_count();
        f.second = timed_backtest(api);
        f.pushes_second = page_count() - f.pushes_first;
        ok = true;
        window.close();
    });
    window.run();
    driver.join();
    if (!ok) std::exit(1);
    return f;
}

int run_child(const std::string& mode, const fs::path& root, int out_fd) {
    fs::current_path(root);
    const Figures f = mode == "window" ? measure_window(root) : measure_dispatcher(root);
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%.6f %.6f %ld %ld\n", f.first, f.second, f.pushes_first,
                                f.pushes_second);
    if (::write(out_fd, line, static_cast<std::size_t>(n)) != n) return 1;
    std::fflush(stdout);
    std::_Exit(0);  // page threads may still be finishing; nothing is left to write
}

// ---- The parent ----------------------------------------------------------------------------------

// Runs one measurement in a child process; nothing when it failed.
std::optional<Figures> spawn(const std::string& mode, const fs::path& root) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        // The services print a line per clone; keep the figures readable.
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) ::dup2(devnull, 1);
        const std::string fd = std::to_string(fds[1]);
        ::execl("/proc/self/exe", "bench_window", "--child", mode.c_str(), root.c_str(), fd.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Figures f;
    std::istringstream in(text);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !(in >> f.first >> f.second >> f.pushes_first >> f.pushes_second))
        return std::nullopt;
    return f;
}

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

// A private X server for the window children: started when there is no display, stopped with
// the program.
struct XServer {
    pid_t pid = -1;
    ~XServer() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    // Starts Xvfb and sets DISPLAY; false when it cannot.
    bool start() {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::close(fds[0]);
            const int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        for (char c; ::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
        ::close(fds[0]);
        if (number.empty()) return false;
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") return run_child(argv[2], argv[3], std::atoi(argv[4]));

    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    XServer xserver;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        if (!on_path("Xvfb") || !xserver.start()) {
            std::printf("no display and no Xvfb: the window benchmark is skipped\n");
            return 0;
        }
    }

    Scratch scratch("bench-window");
    const fs::path root = scratch.dir;
    // The toolkit's caches and settings stay in the scratch folder.
    for (const char* sub : {"cache", "data", "config", "runtime"}) {
        const fs::path dir = root / "xdg" / sub;
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    ::setenv("XDG_CACHE_HOME", (root / "xdg" / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "xdg" / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "xdg" / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "xdg" / "runtime").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);

    const auto t0 = std::chrono::steady_clock::now();
    storegen::generate_store(root, storegen::SynthOptions{});
    std::printf("generated the default store in %.2f s\n", seconds_since(t0));
    prepare_folder(root);

    std::printf("back-test of 100 clones through the window vs the dispatcher alone, %d rounds, "
                "a fresh process each\n",
                rounds);
    std::vector<double> d1, d2, w1, w2;
    for (int r = 0; r < rounds; ++r) {
        for (const std::string mode : {"dispatcher", "window"}) {
            const std::optional<Figures> f = spawn(mode, root);
            if (!f) {
                std::printf("  the %s measurement failed\n", mode.c_str());
                return 1;
            }
            std::printf("  round %d %-10s  first %.3f s (%ld pushes)  second %.3f s (%ld pushes)\n", r + 1,
                        mode.c_str(), f->first, f->pushes_first, f->second, f->pushes_second);
            (mode == "window" ? w1 : d1).push_back(f->first);
            (mode == "window" ? w2 : d2).push_back(f->second);
        }
    }
    const double md1 = median(d1), md2 = median(d2), mw1 = median(w1), mw2 = median(w2);
    std::printf("  first back-test:  dispatcher %.3f s  window %.3f s  ratio %.2f  target <= 1.3\n", md1, mw1,
                mw1 / md1);
    std::printf("  second back-test: dispatcher %.3f s  window %.3f s  ratio %.2f  target <= 1.3\n", md2, mw2,
                mw2 / md2);
    return 0;
}
