// Test helpers of the data update: a small HTTP server on the loopback interface that serves
// canned responses, ZIP archives built in memory, and a fixture with a program folder one level
// below a temporary root (so that anything that escapes the program folder stays observable).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/page/api.h"
#include "common/textcodec.h"
#include "support/tempdir.h"

namespace apptest {

using app::json;

// One canned response.
struct StubResponse {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    // The Content-Length header: the body's size when true and `length_text` is empty.
    bool send_length = true;
    std::string length_text;  // a header value of our own (a wrong length, text)
    // Send only this many bytes of the body, then close (or stall, see below).
    std::optional<std::size_t> cut_after;
    // After the cut: keep the connection open, sending nothing, until the client gives up.
    bool stall = false;
    // Send nothing at all, not even the status line, until the client gives up.
    bool silent = false;
    // After the body: send more bytes without end, as fast as the client reads them (in truth
    // 64 MiB at most, so that a client that does not stop cannot fill the disk).
    bool endless = false;
    // After the body: send one byte every this many milliseconds, without end.
    int dribble_ms = 0;
    // Pieces and a pause between them (a slow server).
    std::size_t piece = 0;
    int pause_ms = 0;
    // Gates: the name of a gate to pass before anything is sent, and one to pass after
    // `gate_at` body bytes.
    std::string gate_before;
    std::string gate_mid;
    std::size_t gate_at = 0;
};

// An HTTP/1.1 server on 127.0.0.1 and a free port, serving one request per connection on its own
// thread. Paths are matched without their query; an unknown path answers 404. A gate holds the
// response at its point until the test opens it (at most 20 s). A response without end (silent,
// stalled, endless, dribbling) ends when the client closes the connection, when the server stops
// or after 30 s. The server stops when the object goes away, and by itself after two minutes.
class HttpStub {
public:
    HttpStub();
    ~HttpStub();
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    int port() const noexcept { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return base() + path; }

    void serve(const std::string& path, StubResponse response);
    // The request targets (path and query) received so far, in order.
    std::vector<std::string> requests() const;

    // Waits until the server has reached the gate; false after `timeout`.
    bool wait_reached(const std::string& gate, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void open(const std::string& gate);

private:
    void loop();
    void handle(int fd);
    void pass_gate(const std::string& gate);
    bool send_all(int fd, const char* data, std::size_t size);
    // Waits up to `ms` for the client to close the connection (what it sends is dropped); true
    // when it closed or the server stops.
    bool client_closed(int fd, int ms);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, StubResponse> routes_;
    std::vector<std::string> requests_;
    std::map<std::string, bool> reached_;
    std::map<std::string, bool> opened_;
    std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then closed).
int closed_port();

struct ZipItem {
    enum Kind { file, folder, link };
    std::string name;
    std::string data;  // a link's target for `link`
    Kind kind = file;
};
// A ZIP archive holding `items` in order, as bytes.
std::string zip_bytes(const std::vector<ZipItem>& items);

// Pieces of store files and archive members.
inline const std::string kDayHeader = "date,open,high,low,close,volume\r\n";
inline const std::string kCqHeader = "代码,a1,a2,送股,转增,派息,a6,a7,a8,a9,a10,a11,a12,a13,a14,除权日\r\n";
// One ex-rights row: a cash dividend per 10 shares and nothing else.
inline std::string cq_row(const std::string& code, const std::string& date, const std::string& cash = "5") {
    return code + ",0,0,0,0," + cash + ",0,0,0,0,0,0,0,0,0," + date + "\r\n";
}
// The stock list is GBK text.
inline std::string gbk(const std::string& utf8) { return cf::encode(utf8, cf::Encoding::Gbk); }

// An API object on `root/prog` with the sample users, logged in as admin, the data server set to
// a fresh stub, and the download-status record reset.
class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    json call(const std::string& method, json args = json::array()) { return api->call(method, args); }
    json update() { return call("update_data", {"all"}); }
    json status() { return call("get_download_status")["status"]; }
    std::string text(const json& j) const { return cf::dump_json(j); }

    // Serves the reply of /predata.php: code "200" and a list of a header element and `entries`.
    void serve_list(const json& entries);
    // Serves `body` at /files/<name> and gives the archive entry [date, URL, type].
    json archive(const std::string& date, const std::string& name, const std::string& type, const std::string& body,
                 StubResponse response = {});

    std::string file(const std::string& rel) const { return prog + "/" + rel; }
    bool exists(const std::string& rel) const;
    std::string read(const std::string& rel) const;
    void write(const std::string& rel, const std::string& bytes) const;
    // Every regular file below the program folder (relative path -> bytes), leaving out tmp/.
    std::map<std::string, std::string> files_outside_tmp() const;
    // A new start of the program on the same folder (not logged in).
    void restart();
    // Runs update_data on a thread of its own; join with finish().
    void start_update();
    json finish();

    testsupport::TempDir root;
    std::string prog;
    std::unique_ptr<app::Api> api;
    std::unique_ptr<HttpStub> stub;

private:
    std::thread runner_;
    json result_;
};

}  // namespace apptest
