// Diagnostic lines on standard output: every line arrives whole, also when many threads print at
// once into a file or a pipe, and tinypd's failure line goes out the same way.
#include "common/print_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/tinypd.h"
#include "support/tempdir.h"

namespace {

enum class Sink { file, pipe };

// Sends file descriptor 1 into a file or a pipe until `finish`, which gives back every byte written.
class RedirectedStdout {
public:
    // Flushing first sends whatever the C stream still holds to the real output rather than into
    // the capture; the duplicate kept in saved_ lets finish put descriptor 1 back.
    RedirectedStdout(Sink sink, const testsupport::TempDir& tmp) : sink_(sink) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int target = -1;
        if (sink == Sink::file) {
            path_ = tmp.file("stdout.txt");
            target = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        } else {
            int fds[2];
            if (::pipe(fds) == 0) {
                read_end_ = fds[0];
                target = fds[1];
                // The reader drains the pipe while writers run; without it a writer would block
                // once the pipe buffer filled and the test would hang.
                reader_ = std::thread([this] {
                    char buf[65536];
                    for (;;) {
                        const ssize_t n = ::read(read_end_, buf, sizeof buf);
                        // read gives 0 only after every write end is closed, which happens in
                        // finish when dup2 replaces descriptor 1.
                        if (n <= 0) break;
                        piped_.append(buf, static_cast<std::size_t>(n));
                    }
                });
            }
        }
        // Either failure stops the test before descriptor 1 is touched.
        if (saved_ < 0 || target < 0) throw std::runtime_error("cannot redirect standard output");
        ::dup2(target, STDOUT_FILENO);
        ::close(target);
    }
    // finish may run twice: once saved_ is -1 the restore is skipped and only the collected text
    // is returned.
    ~RedirectedStdout() { finish(); }

    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);  // also closes the pipe's last write end
            ::close(saved_);
            saved_ = -1;
            // The join must come after the restore; joined earlier, the reader would wait forever
            // for an end of file that no closed write end had yet given.
            if (reader_.joinable()) reader_.join();
            if (read_end_ >= 0) ::close(read_end_);
            read_end_ = -1;
        }
        // A file is read back from disk after the restore and flush, so its bytes are complete.
        if (sink_ == Sink::pipe) return piped_;
        std::string out;
        if (std::FILE* f = std::fopen(path_.c_str(), "rb")) {
            char buf[65536];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
            std::fclose(f);
        }
        return out;
    }

private:
    Sink sink_;
    int saved_ = -1;
    std::string path_;
    int read_end_ = -1;
    std::thread reader_;
    std::string piped_;
};

// "a\nb\n" and "a\nb" both give {"a","b"}: a trailing line end adds no empty piece, so a missing
// final line end shows only through a separate check.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));  // a last piece without line end
    return lines;
}

// Line n of thread t: a tag, then a body of one letter per thread, long enough now and then to
// exceed a pipe's atomic write size and the C stream's buffer.
std::string line_of(int t, int n) {
    // Every seventh line is long: n = 14 gives 9014 letters, while n = 53 gives 40 + 3 = 43.
    const std::size_t length = (n % 7 == 0) ? 9000 + static_cast<std::size_t>(n)
                                            : 40 + static_cast<std::size_t>(n % 50);
    // line_of(2, 3) is "T2-L3:", 43 letters 'c' and '|'; the tag makes each of the 8 × 150 lines
    // distinct.
    return "T" + std::to_string(t) + "-L" + std::to_string(n) + ":" + std::string(length, static_cast<char>('a' + t)) +
           "|";
}

TEST(PrintLine, LinesFromManyThreadsArriveWholeInAFileAndInAPipe) {
    constexpr int kThreads = 8;
    constexpr int kLines = 150;
    // The same 1200 lines are checked once into a file and once into a pipe, whose atomic write
    // limits differ.
    for (const Sink sink : {Sink::file, Sink::pipe}) {
        SCOPED_TRACE(sink == Sink::file ? "file" : "pipe");
        testsupport::TempDir tmp;
        std::string out;
        {
            RedirectedStdout redirect(sink, tmp);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([t] {
                    for (int n = 0; n < kLines; ++n) {
                        // The last thread writes through the C stream: the printer keeps out of its way.
                        if (t == kThreads - 1)
                            std::printf("%s\n", line_of(t, n).c_str());
                        else
                            cf::print_line(line_of(t, n));
                    }
                });
            }
            for (std::thread& th : threads) th.join();
            out = redirect.finish();
        }
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n');
        std::map<std::string, int> seen;
        for (const std::string& line : split_lines(out)) ++seen[line];
        std::size_t expected = 0;
        for (int t = 0; t < kThreads; ++t)
            for (int n = 0; n < kLines; ++n) {
                // Each expected line must appear exactly once, neither lost nor doubled.
                EXPECT_EQ(seen[line_of(t, n)], 1) << "T" << t << "-L" << n;
                ++expected;
            }
        // A line cut apart or spliced into another shows up as an extra distinct text, making the
        // map larger than the 1200 expected lines.
        EXPECT_EQ(seen.size(), expected) << "pieces of lines were mixed";
    }
}

// Empty text, tabs, trailing spaces, non-ASCII and an embedded NUL all go out byte for byte, each
// followed by one line end.
TEST(PrintLine, KeepsTheLineAsGiven) {
    testsupport::TempDir tmp;
    RedirectedStdout redirect(Sink::file, tmp);
    cf::print_line("");
    cf::print_line("读取 a,b\tc  ");
    cf::print_line(std::string("x\0y", 3));
    EXPECT_EQ(redirect.finish(), std::string("\n读取 a,b\tc  \n") + std::string("x\0y\n", 4));
}

TEST(PrintLine, TableReaderFailureLinesArriveWhole) {
    // Tables of missing files built on several threads at once: each prints its failure line,
    // naming its own file, in one piece.
    constexpr int kThreads = 8;
    constexpr int kTables = 60;
    testsupport::TempDir tmp;
    // Every path is distinct per thread and table and carries 300 'p' so that each failure line is
    // long.
    auto path_of = [&tmp](int t, int n) {
        return tmp.file("missing-" + std::to_string(t) + "-" + std::to_string(n) + "-" + std::string(300, 'p') +
                        ".csv");
    };
    std::string out;
    {
        RedirectedStdout redirect(Sink::pipe, tmp);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, &path_of] {
                for (int n = 0; n < kTables; ++n) {
                    const cf::tinypd table(path_of(t, n));
                    // A table built over a missing file must come out empty.
                    if (!table.empty()) std::abort();
                }
            });
        for (std::thread& th : threads) th.join();
        out = redirect.finish();
    }
    const std::vector<std::string> lines = split_lines(out);
    // One failure line per table: 8 × 60 = 480.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kTables));
    std::map<std::string, int> named;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("Exception create tinypd cannot open '", 0), 0u) << line.substr(0, 80);
        // The file name is the text between the first two quotes; the paths themselves contain
        // none.
        const std::size_t open = line.find('\'');
        const std::size_t close = line.find('\'', open + 1);
        ASSERT_NE(close, std::string::npos) << line.substr(0, 80);
        ++named[line.substr(open + 1, close - open - 1)];
        // The prefix found again past the start would mean two failure lines merged into one.
        EXPECT_EQ(line.find("Exception create tinypd", 1), std::string::npos) << "two lines in one";
    }
    for (int t = 0; t < kThreads; ++t)
        for (int n = 0; n < kTables; ++n) EXPECT_EQ(named[path_of(t, n)], 1) << path_of(t, n);
}

}  // namespace

namespace {

// Each capture takes only its own thread's lines: the worker's lines reach output only when main
// prints them after "c", and "hidden" goes to the nested capture and never reaches output.
TEST(PrintCapture, KeepsTheLinesOfItsOwnThreadUntilTheyArePrintedInOrder) {
    testing::internal::CaptureStdout();
    std::string kept_on_worker;
    {
        cf::PrintCapture outer;
        cf::print_line("a");
        std::thread worker([&] {
            cf::PrintCapture capture;
            cf::print_line("w1");
            {
                cf::PrintCapture inner;  // a nested capture takes the lines while it lives
                cf::print_line("hidden");
                EXPECT_EQ(inner.take(), "hidden\n");
            }
            cf::print_line("w2");
            kept_on_worker = capture.take();
        });
        worker.join();
        cf::print_line("b");
        cf::print_text(outer.take());
    }
    cf::print_line("c");
    cf::print_text(kept_on_worker);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\nb\nc\nw1\nw2\n");
}

}  // namespace
