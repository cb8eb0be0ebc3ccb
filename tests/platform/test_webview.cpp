// The main window end to end under a private X server: a real page calls the program through
// the bridge, the program pushes scripts into the page, navigation away is refused.
#include "gui_env.h"

#include "platform/gui_thread.h"
#include "platform/icon.h"
#include "platform/webview.h"
#include "support/tempdir.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kTitle = "Tavrel量化系统演示版";

std::string read_source_page(const std::string& name) {
    const auto path = std::filesystem::path(__FILE__).parent_path() / "pages" / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing test page " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The GtkWindow with this exact title (GUI thread only).
GtkWindow* find_window(const std::string& title) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        const gchar* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && title == t) found = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return found;
}

// A program folder with html/ holding the test pages and a page outside it.
struct ProgramDir {
    testsupport::TempDir dir;
    ProgramDir() {
        dir.write_bytes("html/bridge.html", read_source_page("bridge.html"));
        dir.write_bytes("outside.html", read_source_page("outside.html"));
    }
    std::string page(const std::string& name) const { return dir.file("html/" + name); }
    // The navigation page, aimed at a loopback server on `port`.
    void write_nav(int port) {
        std::string text = read_source_page("nav.html");
        for (auto at = text.find("__PORT__"); at != std::string::npos; at = text.find("__PORT__"))
            text.replace(at, 8, std::to_string(port));
        dir.write_bytes("html/nav.html", text);
    }
};

// A loopback HTTP server that answers every request with a small page and counts the
// connections: a refused navigation never connects.
class CountingServer {
public:
    CountingServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on the loopback address");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                ++connections_;
                static const char reply[] =
                    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<p>remote</p>";
                [[maybe_unused]] const auto n = ::write(client, reply, sizeof reply - 1);
                ::close(client);
            }
        });
    }
    ~CountingServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Records what the page sends and closes the window when the page says it is done; a soft
// deadline closes it anyway.
struct Session {
    platform::WebViewWindow* window = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    std::multimap<std::string, std::string> calls;  // method, arguments as received
    std::vector<json> reports;
    bool fast_seen = false;
    bool done = false;
    bool timed_out = false;

    void record(const std::string& method, const std::string& args) {
        std::lock_guard lock(mutex);
        calls.emplace(method, args);
    }
    void finish() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        window->close();
    }
    void run_with_deadline(std::chrono::seconds limit) {
        const guint source = g_timeout_add_seconds(
            static_cast<guint>(limit.count()),
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Session*>(data);
                self->timed_out = true;
                self->window->close();
                return G_SOURCE_REMOVE;
            },
            this);
        window->run();
        if (!timed_out) g_source_remove(source);
    }
};

const std::vector<std::string> kMethods = {"slow",    "fast", "fast_seen", "values", "echo", "fail",
                                           "nothing", "push", "badjson",   "report", "done"};

class WebViewTest : public guitest::GuiTest {};

// What the toolkit reports about the shown window, recorded on the GUI thread.
struct ShownState {
    std::mutex mutex;
    std::condition_variable cv;
    bool seen = false;  // the window was mapped and reported maximized
    bool maximized = false;
    bool resizable = false;
};

TEST_F(WebViewTest, PageCallsOverlapAndCarryResultsErrorsAndPushedScripts) {
    // Nothing here waits on the clock: every wait ends on the event it waits for, and the time
    // limits below only end a run that hangs.
    constexpr auto kHung = 150s;
    guitest::Watchdog watchdog(kHung + 20s, "the bridge test");
    ProgramDir program;
    Session session;
    ShownState shown;
    std::atomic<bool> slow_waited{false};

    platform::Dispatcher dispatcher = [&](const std::string& method, const std::string& args) -> std::string {
        session.record(method, args);
        if (method == "slow") {
            std::unique_lock lock(session.mutex);
            slow_waited = session.cv.wait_for(lock, kHung, [&] { return session.fast_seen; });
            return slow_waited ? R"({"slow":true})" : R"({"slow":false})";
        }
        if (method == "fast") return R"({"fast":1})";
        if (method == "fast_seen") {
            {
                std::lock_guard lock(session.mutex);
                session.fast_seen = true;
            }
            session.cv.notify_all();
            return "null";
        }
        if (method == "values")
            return "{\"z\":1,\"a\":2.5,\"m\":\"中文\",\"n\":null,\"t\":true,\"arr\":[1,2.0,-0.5,1e300],"
                   "\"s\":\"\\\"q\\\"\\n\xe2\x80\xa8</script>\",\"o\":{\"y\":[],\"x\":{}}}";
        if (method == "echo") return args;
        if (method == "fail") throw std::runtime_error("参数错误: " + args);
        if (method == "nothing") return "null";
        if (method == "push") {
            const bool delivered = session.window->run_script(
                "window.pushed = (window.pushed || []).concat(['推送 \\u2028 ' + (1 + 1)]);");
            // A script that throws, or names a function the page lacks, has still reached the page.
            const bool threw = session.window->run_script("throw new Error('boom\\nsecond line');");
            const bool undefined_function = session.window->run_script("noSuchPageFunction(1, \"x\")");
            // A completion value that cannot be handed back (a DOM object) is no failure either.
            const bool node = session.window->run_script("document.body");
            const bool title_ok = session.window->title() == kTitle;
            return json{{"delivered", delivered},
                        {"threw", threw},
                        {"undefinedFunction", undefined_function},
                        {"node", node},
                        {"title", title_ok}}
                .dump();
        }
        if (method == "badjson") return "{not json";
        if (method == "report") {
            std::lock_guard lock(session.mutex);
            session.reports.push_back(json::parse(args).at(0));
            return "null";
        }
        if (method == "done") {
            {
                // The window closes only after its shown state was read, however fast the page was.
                std::unique_lock lock(shown.mutex);
                shown.cv.wait_for(lock, kHung, [&] { return shown.seen; });
            }
            session.finish();
            return "null";
        }
        throw std::runtime_error("unexpected method " + method);
    };

    platform::WindowOptions options;
    options.title = kTitle;
    options.page_path = program.page("bridge.html");
    options.methods = kMethods;
    options.console_to_stdout = true;
    platform::WebViewWindow window(options, dispatcher);
    session.window = &window;
    EXPECT_EQ(window.title(), kTitle);
    guitest::StdoutCapture out;

    // Look at the window's state while the loop runs: the maximized state reaches the toolkit
    // some time after the window is shown, so it is read until it is there.
    const guint watch = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* state = static_cast<ShownState*>(data);
            GtkWindow* w = find_window(kTitle);
            if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w))) return G_SOURCE_CONTINUE;
            std::lock_guard lock(state->mutex);
            state->maximized = gtk_window_is_maximized(w);
            state->resizable = gtk_window_get_resizable(w);
            if (!state->maximized) return G_SOURCE_CONTINUE;
            state->seen = true;
            state->cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        &shown);

    session.run_with_deadline(kHung);
    const std::string printed = out.stop();
    bool seen = false;
    {
        std::lock_guard lock(shown.mutex);
        seen = shown.seen;
    }
    if (!seen) g_source_remove(watch);
    ASSERT_FALSE(session.timed_out) << "the page never reported";
    EXPECT_TRUE(session.done);
    EXPECT_TRUE(shown.maximized);
    EXPECT_TRUE(shown.resizable);

    ASSERT_EQ(session.reports.size(), 1u);
    const json& r = session.reports[0];
    ASSERT_FALSE(r.contains("fatal")) << r.dump();

    // Overlap: slow() was still running while fast() was answered and seen by the page.
    EXPECT_TRUE(slow_waited);
    EXPECT_EQ(r["order"], json::parse(R"(["fast","slow"])"));
    EXPECT_EQ(r["slow"]["value"], json::parse(R"({"slow":true})"));
    EXPECT_EQ(r["fast"]["value"]["fast"], 1);

    // Results keep their member order, numbers and text; the page writes 2.0 as 2.
    EXPECT_TRUE(r["valuesOk"].get<bool>());
    EXPECT_EQ(r["valuesText"].get<std::string>(),
              "{\"z\":1,\"a\":2.5,\"m\":\"中文\",\"n\":null,\"t\":true,\"arr\":[1,2,-0.5,1e+300],"
              "\"s\":\"\\\"q\\\"\\n\xe2\x80\xa8</script>\",\"o\":{\"y\":[],\"x\":{}}}");

    // Arguments arrive as the page's JSON text, in order; none at all is an empty list.
    std::vector<std::string> echoed;
    for (auto [it, end] = session.calls.equal_range("echo"); it != end; ++it) echoed.push_back(it->second);
    EXPECT_THAT(echoed, ::testing::UnorderedElementsAre(
                            "[1,2.5,-3,1e+21,\"中文\",{\"b\":1,\"a\":[true,null,\"x\"]},null]", "[]"));
    EXPECT_EQ(r["echo"]["value"], json::parse(R"([1,2.5,-3,1e21,"中文",{"b":1,"a":[true,null,"x"]},null])"));
    EXPECT_EQ(r["defaults"]["value"], json::array());

    // Failures reach the page as rejected promises carrying an Error with the message.
    EXPECT_FALSE(r["fail"]["ok"].get<bool>());
    EXPECT_TRUE(r["fail"]["isError"].get<bool>());
    EXPECT_EQ(r["fail"]["message"], "参数错误: [\"参数\"]");
    EXPECT_TRUE(r["nothing"]["ok"].get<bool>());
    EXPECT_TRUE(r["nothing"]["value"].is_null());
    EXPECT_FALSE(r["badjson"]["ok"].get<bool>());
    EXPECT_EQ(r["badjson"]["name"], "SyntaxError");
    EXPECT_FALSE(r["unknown"]["ok"].get<bool>());
    EXPECT_EQ(r["unknown"]["message"], "unknown method: nope");
    EXPECT_FALSE(r["notList"]["ok"].get<bool>());
    EXPECT_FALSE(r["unsendable"]["ok"].get<bool>());
    EXPECT_TRUE(r["unsendable"]["isError"].get<bool>());

    // A script pushed from a page-call thread ran before the call answered; scripts that throw
    // are delivered as well, and the page's error is printed as one whole line each.
    EXPECT_EQ(r["push"]["value"],
              json::parse(R"({"delivered":true,"threw":true,"undefinedFunction":true,"node":true,"title":true})"));
    EXPECT_EQ(r["pushed"], json::parse("[\"推送 \xe2\x80\xa8 2\"]"));
    EXPECT_THAT(printed, ::testing::ContainsRegex("(^|\n)page script error: [^\n]*Error: boom second line\n"));
    EXPECT_THAT(printed, ::testing::ContainsRegex("(^|\n)page script error in noSuchPageFunction: "
                                                  "[^\n]*ReferenceError: [^\n]*noSuchPageFunction[^\n]*\n"));
    EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("not delivered"))) << printed;

    // The page sees exactly the offered methods, in order, on a frozen object.
    EXPECT_EQ(r["methods"], json(kMethods));
    EXPECT_TRUE(r["frozen"].get<bool>());

    // Once the window is gone, scripts are no longer delivered, from any thread.
    EXPECT_FALSE(window.run_script("1"));
    EXPECT_FALSE(std::async(std::launch::async, [&] { return window.run_script("1"); }).get());
    EXPECT_EQ(window.title(), kTitle);
}

// A page call that pushes while first the page's process and then the window go away under it:
// a push counts as delivered only while a page is there to run it.
TEST_F(WebViewTest, PushesAfterThePageOrTheWindowIsGoneAreNotDelivered) {
    guitest::Watchdog watchdog(90s, "the lost-page push test");
    ProgramDir program;
    program.dir.write_bytes("html/push.html", read_source_page("push.html"));
    Session session;
    std::map<std::string, bool> seen;
    platform::Dispatcher dispatcher = [&](const std::string& method, const std::string&) -> std::string {
        if (method != "pushes") return "null";
        platform::WebViewWindow& w = *session.window;
        std::map<std::string, bool> out;
        out["page there"] = w.run_script("window.first = 1");
        out["page there, script throws"] = w.run_script("missingFunction()");
        platform::gui::invoke([] {
            GtkWindow* top = find_window(kTitle);
            if (top) webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(top))));
        });
        out["page process gone"] = w.run_script("window.second = 2");
        out["page process gone, script throws"] = w.run_script("missingFunction()");
        // Closed on the GUI thread and waited for, so the window is surely gone before the push.
        platform::gui::invoke([&w] { w.close(); });
        out["window gone"] = w.run_script("window.third = 3");
        {
            std::lock_guard lock(session.mutex);
            seen = std::move(out);
            session.done = true;
        }
        return "null";
    };
    platform::WindowOptions options;
    options.title = kTitle;
    options.page_path = program.page("push.html");
    options.methods = {"pushes"};
    platform::WebViewWindow window(options, dispatcher);
    session.window = &window;
    session.run_with_deadline(30s);
    ASSERT_FALSE(session.timed_out) << "the page never called";
    // The call may still be returning on its own thread; its result is then simply dropped.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(session.mutex);
            if (session.done) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(session.mutex);
    ASSERT_TRUE(session.done);
    const std::map<std::string, bool> expected = {{"page there", true},
                                                  {"page there, script throws", true},
                                                  {"page process gone", false},
                                                  {"page process gone, script throws", false},
                                                  {"window gone", false}};
    EXPECT_EQ(seen, expected);
}

TEST_F(WebViewTest, NavigationAwayFromThePageFolderIsRefused) {
    guitest::Watchdog watchdog(90s, "the navigation test");
    ProgramDir program;
    CountingServer server;
    program.write_nav(server.port());
    Session session;
    platform::Dispatcher dispatcher = [&](const std::string& method, const std::string& args) -> std::string {
        session.record(method, args);
        if (method == "report") {
            std::lock_guard lock(session.mutex);
            session.reports.push_back(json::parse(args).at(0));
        } else if (method == "done") {
            session.finish();
        }
        return "null";
    };
    platform::WindowOptions options;
    options.title = kTitle;
    options.page_path = program.page("nav.html");
    options.methods = {"report", "done"};
    platform::WebViewWindow window(options, dispatcher);
    session.window = &window;
    session.run_with_deadline(30s);

    ASSERT_FALSE(session.timed_out) << "the page was replaced or never reported";
    ASSERT_EQ(session.reports.size(), 1u) << "a page outside the folder reached the program";
    const json& r = session.reports[0];
    EXPECT_EQ(r["now"], r["start"]);
    EXPECT_NE(r["start"].get<std::string>().find("/html/nav.html"), std::string::npos);
    EXPECT_EQ(r["opened"], "null");
    EXPECT_EQ(r["local"].get<std::string>().find("outside"), std::string::npos) << r["local"];
    EXPECT_EQ(r["remote"].get<std::string>().find("127.0.0.1"), std::string::npos) << r["remote"];
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(WebViewTest, IconThreadFindsTheShownWindowAndSetsItsIcon) {
    guitest::Watchdog watchdog(90s, "the icon thread test");
    ProgramDir program;
    // A one-image icon file: 32x32, 32 bits, all green.
    std::string ico("\0\0\1\0\1\0", 6);
    const std::uint32_t pixels = 32 * 32 * 4, mask = 32 * 4, size = 40 + pixels + mask;
    auto u16 = [](unsigned v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
    auto u32 = [&](std::uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); };
    ico += std::string("\x20\x20\0\0", 4) + u16(1) + u16(32) + u32(size) + u32(22);
    ico += u32(40) + u32(32) + u32(64) + u16(1) + u16(32) + u32(0) + u32(pixels + mask) + u32(0) + u32(0) + u32(0) +
           u32(0);
    for (int i = 0; i < 32 * 32; ++i) ico += std::string("\0\xff\0\xff", 4);
    ico += std::string(mask, '\0');
    const std::string icon_path = program.dir.write_bytes("html/logo.ico", ico);

    Session session;
    std::ostringstream icon_out;
    std::atomic<bool> icon_done{false};
    std::thread icon_thread;
    platform::Dispatcher dispatcher = [&](const std::string&, const std::string&) { return std::string("null"); };
    platform::WindowOptions options;
    options.title = kTitle;
    options.page_path = program.page("bridge.html");
    options.methods = {};  // the page's calls all fail; only the window matters here
    platform::WebViewWindow window(options, dispatcher);
    session.window = &window;
    icon_thread = std::thread([&] {
        platform::set_icon_by_title(window.title(), icon_path, icon_out);
        icon_done = true;
        window.close();
    });
    session.run_with_deadline(30s);
    icon_thread.join();
    ASSERT_TRUE(icon_done);
    EXPECT_FALSE(session.timed_out);

    const std::string out = icon_out.str();
    EXPECT_NE(out.find(kTitle + " " + kTitle + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Found HWND: "), std::string::npos) << out;
    EXPECT_NE(out.find("Icon set successfully!\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("LoadImageW failed"), std::string::npos) << out;
}

TEST(WebViewOptions, BadOptionsAreRefusedBeforeAnyWindow) {
    const platform::Dispatcher d = [](const std::string&, const std::string&) { return std::string("null"); };
    auto make = [&](std::string page, std::vector<std::string> methods) {
        platform::WindowOptions o;
        o.title = "t";
        o.page_path = std::move(page);
        o.methods = std::move(methods);
        platform::WebViewWindow w(o, d);
    };
    EXPECT_THROW(make("html/index.html", {"a"}), std::runtime_error);
    EXPECT_THROW(make("", {"a"}), std::runtime_error);
    EXPECT_THROW(make("/x/index.html", {"a b"}), std::runtime_error);
    EXPECT_THROW(make("/x/index.html", {"x');alert(1);//"}), std::runtime_error);
    EXPECT_THROW(make("/x/index.html", {""}), std::runtime_error);
}

}  // namespace
