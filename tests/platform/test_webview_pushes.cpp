// Scripts handed to the page without waiting for each: the page runs them in the order they were
// handed over, a slow page holds its pushers back, and closing the window releases every pusher.
#include "gui_env.h"

#include "platform/webview.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string stream_page() {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "pages" / "stream.html", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A window on the stream page (see pages/stream.html), run on the test's thread while a driver
// runs on its own.
struct StreamWindow {
    testsupport::TempDir dir;
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    bool reported = false;
    json seen;  // what the page noted, in its order
    std::unique_ptr<platform::WebViewWindow> window;

    StreamWindow(std::size_t max_scripts, std::size_t max_bytes) {
        platform::WindowOptions options;
        options.title = "推送";
        options.page_path = dir.write_bytes("html/stream.html", stream_page());
        options.methods = {"ready", "report"};
        options.max_pending_scripts = max_scripts;
        options.max_pending_bytes = max_bytes;
        window = std::make_unique<platform::WebViewWindow>(options,
                                                           [this](const std::string& method, const std::string& args) {
                                                               {
                                                                   std::lock_guard lock(mutex);
                                                                   if (method == "ready") ready = true;
                                                                   if (method == "report") {
                                                                       seen = json::parse(args).at(0);
                                                                       reported = true;
                                                                   }
                                                               }
                                                               cv.notify_all();
                                                               return std::string("null");
                                                           });
    }
    // Waits (with a generous limit that only a broken page reaches) until `flag` is set.
    bool wait_for(bool StreamWindow::*flag) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return this->*flag; });
    }
    // Runs the event loop until `drive`, started on a thread of its own, has returned.
    void run(const std::function<void()>& drive) {
        std::thread driver([&] {
            drive();
            window->close();
        });
        window->run();
        driver.join();
    }
};

// The outcomes of a stream of pushes as `done` reports them.
struct Outcomes {
    explicit Outcomes(std::size_t n) : calls(n), delivered(n) {}
    std::vector<std::atomic<int>> calls;
    std::vector<std::atomic<bool>> delivered;
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t completed = 0;

    platform::ScriptDone done(std::size_t i) {
        return [this, i](bool ok) {
            delivered[i] = ok;
            ++calls[i];
            {
                std::lock_guard lock(mutex);
                ++completed;
            }
            cv.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return completed;
    }
    bool wait_until(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 60s, [&] { return completed >= n; });
    }
};

constexpr std::size_t kPushBytes = 64;

// A push of `kPushBytes` bytes.
std::string push_text(std::size_t thread, std::size_t n) {
    std::string text = "got(" + std::to_string(thread) + "," + std::to_string(n) + ") // ";
    text.resize(kPushBytes, '-');
    return text;
}

class WebViewPushTest : public guitest::GuiTest {};

TEST_F(WebViewPushTest, ScriptsRunInTheOrderHandedOverAndASlowPageHoldsItsPushersBack) {
    constexpr std::size_t kLimit = 4, kThreads = 3, kEach = 40, kTotal = kThreads * kEach;
    struct Case {
        const char* name;
        std::size_t max_scripts, max_bytes;
    };
    const Case cases[] = {{"at most 4 scripts", kLimit, 1 << 20},
                          {"at most the bytes of 4 scripts", 1000, kLimit * kPushBytes}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        guitest::Watchdog watchdog(90s, "the push order test");
        StreamWindow w(c.max_scripts, c.max_bytes);
        Outcomes outcomes(kTotal);
        std::mutex order_mutex;
        json handed = json::array();       // "thread:n" in the order post_script took them
        std::size_t returned = 0;          // post_script calls that returned
        std::size_t most_outstanding = 0;  // returned and not yet run, at its highest

        w.run([&] {
            if (!w.wait_for(&StreamWindow::ready)) return;
            ASSERT_TRUE(w.window->run_script("window.delay = 2"));
            std::vector<std::thread> pushers;
            for (std::size_t t = 0; t < kThreads; ++t)
                pushers.emplace_back([&, t] {
                    for (std::size_t n = 0; n < kEach; ++n) {
                        std::lock_guard lock(order_mutex);
                        w.window->post_script(push_text(t, n), outcomes.done(t * kEach + n));
                        handed.push_back(std::to_string(t) + ":" + std::to_string(n));
                        ++returned;
                        most_outstanding = std::max(most_outstanding, returned - outcomes.count());
                    }
                });
            for (auto& p : pushers) p.join();
            ASSERT_TRUE(outcomes.wait_until(kTotal));
            ASSERT_TRUE(w.window->run_script("report()"));
            w.wait_for(&StreamWindow::reported);
        });

        ASSERT_TRUE(w.reported) << "the page never reported";
        EXPECT_EQ(w.seen, handed);
        for (std::size_t i = 0; i < kTotal; ++i) {
            EXPECT_EQ(outcomes.calls[i], 1) << i;
            EXPECT_TRUE(outcomes.delivered[i]) << i;
        }
        // The pushers ran ahead of the page, never further than the limit.
        EXPECT_GT(most_outstanding, 1u);
        EXPECT_LE(most_outstanding, kLimit);
    }
}

TEST_F(WebViewPushTest, ClosingTheWindowReleasesPushersWaitingForRoom) {
    guitest::Watchdog watchdog(90s, "the push close test");
    constexpr std::size_t kLimit = 2, kThreads = 3, kEach = 40, kTotal = kThreads * kEach;
    StreamWindow w(kLimit, 1 << 20);
    Outcomes outcomes(kTotal);

    w.run([&] {
        if (!w.wait_for(&StreamWindow::ready)) return;
        ASSERT_TRUE(w.window->run_script("window.delay = 20"));
        std::vector<std::thread> pushers;
        for (std::size_t t = 0; t < kThreads; ++t)
            pushers.emplace_back([&, t] {
                for (std::size_t n = 0; n < kEach; ++n)
                    w.window->post_script(push_text(t, n), outcomes.done(t * kEach + n));
            });
        // The page needs seconds for them all; it is closed after its first few, while the
        // pushers wait for room.
        outcomes.wait_until(3);
        w.window->close();
        for (auto& p : pushers) p.join();
    });

    ASSERT_EQ(outcomes.count(), kTotal);
    std::size_t delivered = 0;
    for (std::size_t t = 0; t < kThreads; ++t) {
        bool lost = false;
        for (std::size_t n = 0; n < kEach; ++n) {
            const std::size_t i = t * kEach + n;
            EXPECT_EQ(outcomes.calls[i], 1) << i;
            // Once one push of a thread is lost, so is every later one.
            EXPECT_FALSE(lost && outcomes.delivered[i]) << i;
            lost = lost || !outcomes.delivered[i];
            delivered += outcomes.delivered[i] ? 1 : 0;
        }
    }
    EXPECT_GE(delivered, 3u);
    EXPECT_LT(delivered, kTotal);

    // Afterwards a push is answered at once, on the GUI thread as on any other.
    for (const bool on_gui_thread : {true, false}) {
        std::atomic<int> answer{-1};
        auto push = [&] { w.window->post_script("got(9, 9)", [&](bool ok) { answer = ok ? 1 : 0; }); };
        if (on_gui_thread)
            push();
        else
            std::async(std::launch::async, push).get();
        EXPECT_EQ(answer, 0) << on_gui_thread;
    }
}

}  // namespace
