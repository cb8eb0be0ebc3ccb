// Start-up recovery of a big interrupted save.
//
// Plants the journal of a batch that was cut short right after its journal was written: every
// listed temporary file is still waiting, spread over sub-folders as a simulation run's clones
// spread their files. Then times, on one core:
//   - the floor: reading the journal and looking up (lstat) each temporary file and its target;
//   - plain renames of the same files by path (what any recovery has to do at the least);
//   - cf::recover_journal on the journal, with every check it makes;
// and prints the times and the recovery's ratio to each floor. Each timed pass has a freshly
// planted folder of its own.
//
// Usage: bench_recovery [--small] [lines] [files-per-folder]
//   --small  3,000 lines in place of 300,000
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/atomic_file.h"

namespace {

using benchsupport::Scratch;
using benchsupport::seconds_since;

struct Line {
    std::string temp;    // relative to the run's folder
    std::string target;  // relative to the run's folder
};

std::vector<Line> make_lines(std::size_t count, std::size_t per_folder) {
    std::vector<Line> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string folder = "a_" + std::to_string(i / per_folder) + "/";
        const std::string name = "f" + std::to_string(i % per_folder) + ".txt";
        char random[8];
        std::snprintf(random, sizeof random, "%06zu", i % 1000000);
        lines.push_back({folder + "." + name + ".tmp-" + random, folder + name});
    }
    return lines;
}

// The run's folder `run` (new) as the interrupted save left it: its journal and every temporary
// file. The files are empty: removing files with blocks costs far more than the recovery on a
// file system that discards freed blocks at once.
void plant(const std::string& run, const std::vector<Line>& lines) {
    std::string journal = "batch-journal 1\n";
    std::string made;
    for (const Line& l : lines) {
        const std::string folder = l.target.substr(0, l.target.find('/'));
        if (folder != made) {
            std::filesystem::create_directories(run + "/" + folder);
            made = folder;
        }
        const std::string path = run + "/" + l.temp;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::close(fd) != 0) throw benchsupport::system_failure("cannot make " + path, errno);
        journal += l.temp + '\t' + l.target + '\n';
    }
    cf::write_file_atomic(cf::journal_in(run), journal);
    ::sync();
}

// Wall time, and the user and system CPU time of this thread, of one timed step.
struct Timing {
    double wall = 0, user = 0, sys = 0;
};

double tv_seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }

template <class Step>
Timing timed(Step&& step) {
    rusage r0{}, r1{};
    ::getrusage(RUSAGE_THREAD, &r0);
    const auto t0 = std::chrono::steady_clock::now();
    step();
    Timing t;
    t.wall = seconds_since(t0);
    ::getrusage(RUSAGE_THREAD, &r1);
    t.user = tv_seconds(r1.ru_utime) - tv_seconds(r0.ru_utime);
    t.sys = tv_seconds(r1.ru_stime) - tv_seconds(r0.ru_stime);
    return t;
}

void print(const char* what, const Timing& t) {
    std::printf("%-48s %8.3f s wall  %8.3f s user  %8.3f s system\n", what, t.wall, t.user, t.sys);
}

int run(int argc, char** argv) {
    const benchsupport::Args args = benchsupport::parse_args(argc, argv);
    const std::size_t count = std::strtoull(args.at(0, args.small ? "3000" : "300000").c_str(), nullptr, 10);
    const std::size_t per_folder = std::strtoull(args.at(1, "6").c_str(), nullptr, 10);
    if (count == 0 || per_folder == 0) throw std::runtime_error("the lines and the files per folder must be above 0");
    Scratch scratch("bench_recovery");
    const std::vector<Line> lines = make_lines(count, per_folder);
    std::printf("journal: %zu lines, %zu files per folder\n", count, per_folder);

    // The floors and the recovery each start from a freshly planted folder.
    std::string run = scratch.path("run-1");
    plant(run, lines);
    const Timing floor_stat = timed([&] {
        const std::string text = cf::read_file_bytes(cf::journal_in(run));
        std::size_t found = 0;
        struct stat st {};
        for (const Line& l : lines) {
            found += ::lstat((run + "/" + l.temp).c_str(), &st) == 0;
            found += ::lstat((run + "/" + l.target).c_str(), &st) == 0;
        }
        if (found != count || text.size() < count)
            throw std::runtime_error("the floor found " + std::to_string(found) + " of " + std::to_string(count) +
                                     " files");
    });

    run = scratch.path("run-2");
    plant(run, lines);
    const Timing floor_rename = timed([&] {
        for (const Line& l : lines)
            if (::rename((run + "/" + l.temp).c_str(), (run + "/" + l.target).c_str()) != 0)
                throw benchsupport::system_failure("cannot rename " + l.temp, errno);
    });

    run = scratch.path("run-3");
    plant(run, lines);
    const Timing recovery = timed([&] { cf::recover_journal(cf::journal_in(run)); });
    std::size_t left = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(run))
        left += cf::is_temp_name(e.path().filename().string());
    if (left != 0) throw std::runtime_error(std::to_string(left) + " temporary files left after recovery");

    print("floor: read the journal and lstat its files", floor_stat);
    print("floor: rename its files by path", floor_rename);
    print("recover_journal", recovery);
    std::printf("recover_journal / lstat floor: %.2f wall, %.2f cpu;  / rename floor: %.2f wall, %.2f cpu\n",
                recovery.wall / floor_stat.wall, (recovery.user + recovery.sys) / (floor_stat.user + floor_stat.sys),
                recovery.wall / floor_rename.wall,
                (recovery.user + recovery.sys) / (floor_rename.user + floor_rename.sys));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::run_main("bench_recovery", [&] { return run(argc, argv); });
}
