/*
 * Provides the scaffolding for the data update tests: a loopback HTTP server that answers each
 * path with a scripted response, a helper that builds ZIP archives as bytes, and the UpdateTest
 * fixture that points the app at that server. The server runs one accept loop on its own thread
 * and handles connections one after another; routes, recorded request targets and gate flags share
 * one mutex and condition variable with the test thread. Tests register responses with serve,
 * serve_list or archive before the update asks for them. start_update runs an update on a second
 * thread and finish joins it, while gates let a test pause a response at a chosen point.
 */
#include "update_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "app/update/dataupdate.h"
#include "app_fixture.h"
#include "common/atomic_file.h"
#include "common/atomic_file_faults.h"

namespace apptest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- HttpStub --------------------------------------------------------------------------------

HttpStub::HttpStub() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back the chosen one into
    // port_.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, so loop only ever sees a bound, listening socket.
    thread_ = std::thread([this] { loop(); });
}

// stop_ is set under the mutex and announced, so a pass_gate wait returns at once; loop, send_all
// and client_closed check stop_ at least every 50 ms, so the join ends shortly.
HttpStub::~HttpStub() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

// A later serve of the same path replaces the earlier response; handle copies the response under
// the lock, so the change applies only to requests that arrive afterwards.
void HttpStub::serve(const std::string& path, StubResponse response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
}

// A copy of every request target in arrival order, query strings included.
std::vector<std::string> HttpStub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpStub::wait_reached(const std::string& gate, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Gives true once pass_gate has marked the gate, false on timeout; operator[] adds a false
    // entry for a gate not yet seen.
    return cv_.wait_for(lock, timeout, [&] { return reached_[gate]; });
}

// Opening a gate before the server reaches it is allowed: the flag stays set and pass_gate then
// returns at once.
void HttpStub::open(const std::string& gate) {
    {
        std::lock_guard lock(mutex_);
        opened_[gate] = true;
    }
    cv_.notify_all();
}

void HttpStub::pass_gate(const std::string& gate) {
    // An empty name means the response has no gate there.
    if (gate.empty()) return;
    std::unique_lock lock(mutex_);
    reached_[gate] = true;
    cv_.notify_all();
    // The wait is bounded at 20 s, so a gate the test never opens delays the response but does not
    // hang the server.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return opened_[gate] || stop_.load(); });
}

// Never blocks for long: a client that stops reading holds the sender at most 30 s, and a
// stopping server not at all.
bool HttpStub::send_all(int fd, const char* data, std::size_t size) {
    auto until = Clock::now() + std::chrono::seconds(30);
    while (size > 0) {
        if (stop_ || Clock::now() >= until) return false;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; MSG_DONTWAIT lets the loop check
        // stop_ and the deadline between 50 ms polls.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            // The 30 s limit restarts after each sent piece, so it bounds a stall, not the whole
            // transfer.
            until = Clock::now() + std::chrono::seconds(30);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        // Any other error, or zero bytes sent, ends the response.
        return false;
    }
    return true;
}

bool HttpStub::client_closed(int fd, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50))) > 0) {
            char buf[256];
            // Whatever the client sends is read and dropped; recv giving 0 or an error means it
            // has closed.
            if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
        }
    }
    return true;
}

void HttpStub::loop() {
    // The loop also ends after two minutes, so a stub that is never destroyed stops serving on its
    // own.
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (!stop_ && Clock::now() < deadline) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        // Connections are served one at a time on this thread, so a stalled or gated response
        // holds back the next request.
        handle(fd);
        ::close(fd);
    }
}

void HttpStub::handle(int fd) {
    // The request head, read with a time limit.
    std::string head;
    const auto until = Clock::now() + std::chrono::seconds(5);
    // Reading stops at the blank line, after 5 s or on stop; an incomplete head is still parsed
    // from whatever arrived.
    while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < until && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    // For "GET /files/a.zip?x=1 HTTP/1.1" the target is "/files/a.zip?x=1", recorded whole, while
    // the route is looked up by "/files/a.zip".
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string path = target.substr(0, target.find('?'));
    StubResponse r;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(target);
        auto it = routes_.find(path);
        if (it != routes_.end()) {
            r = it->second;
        } else {
            r.status = 404;
            r.reason = "Not Found";
            r.body = "no such path";
        }
    }
    // gate_before holds the response before any byte, status line included.
    pass_gate(r.gate_before);
    if (r.silent) {
        client_closed(fd, 30000);
        return;
    }

    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    out += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
    // length_text takes precedence so a test can announce a length that does not match the body;
    // otherwise the real size is sent only when send_length is set.
    if (!r.length_text.empty())
        out += "Content-Length: " + r.length_text + "\r\n";
    else if (r.send_length)
        out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "\r\n";
    if (!send_all(fd, out.data(), out.size())) return;

    // cut_after ends the body early: a 100-byte body with cut_after 40 sends 40 bytes, whatever
    // length was announced.
    const std::size_t total = r.cut_after ? std::min(*r.cut_after, r.body.size()) : r.body.size();
    const std::size_t piece = r.piece > 0 ? r.piece : total;
    std::size_t sent = 0;
    bool gated = r.gate_mid.empty();
    while (sent < total && !stop_) {
        std::size_t n = std::min(piece, total - sent);
        // With gate_at 10 and piece 64, the first send is cut to 10 bytes, the gate is passed,
        // then the rest goes in 64-byte pieces.
        if (!gated && sent < r.gate_at) n = std::min(n, r.gate_at - sent);
        if (!send_all(fd, r.body.data() + sent, n)) return;
        sent += n;
        if (!gated && sent >= r.gate_at) {
            gated = true;
            pass_gate(r.gate_mid);
        }
        if (r.pause_ms > 0 && sent < total) std::this_thread::sleep_for(std::chrono::milliseconds(r.pause_ms));
    }
    // A gate_at at or beyond the sent length is still passed once the body is out.
    if (!gated) pass_gate(r.gate_mid);
    // The endless and dribble modes share one 30 s limit counted from the end of the body.
    const auto endless_until = Clock::now() + std::chrono::seconds(30);
    if (r.endless) {
        // At most 64 MiB, so that a client without a limit cannot fill the disk.
        const std::string chunk(64 * 1024, 'z');
        for (int k = 0; k < 1024 && !stop_ && Clock::now() < endless_until; ++k)
            if (!send_all(fd, chunk.data(), chunk.size())) break;
    } else if (r.dribble_ms > 0) {
        // Sends one byte each time the client stays open for a further dribble_ms.
        while (Clock::now() < endless_until && !client_closed(fd, r.dribble_ms) && send_all(fd, "z", 1)) {
        }
    }
    // Send nothing more until the client gives up (or 30 s pass).
    if (r.stall) client_closed(fd, 30000);
}

// Gives a port that was just bound and released, so nothing listens on it unless another socket
// takes it in the meantime.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// ---- ZIP -------------------------------------------------------------------------------------

std::string zip_bytes(const std::vector<ZipItem>& items) {
    testsupport::TempDir dir;
    // The archive is written to a file in a temporary folder and its bytes read back after
    // zip_close.
    const std::string path = dir.file("a.zip");
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (z == nullptr) throw std::runtime_error("zip_open failed");
    for (const ZipItem& item : items) {
        zip_int64_t index = -1;
        if (item.kind == ZipItem::folder) {
            index = zip_dir_add(z, item.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // libzip references this buffer rather than copying it until zip_close, which the
            // items reference outlives; on a failed add the source is freed here because libzip
            // takes ownership only on success.
            zip_source_t* src = zip_source_buffer(z, item.data.data(), item.data.size(), 0);
            // With ZIP_FL_OVERWRITE a repeated name replaces the earlier entry instead of failing.
            index = zip_file_add(z, item.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) zip_source_free(src);
        }
        if (index < 0) {
            const std::string text = zip_strerror(z);
            zip_discard(z);
            throw std::runtime_error("cannot add " + item.name + ": " + text);
        }
        // The Unix file type and mode go in the high 16 bits of the external attributes; S_IFLNK
        // marks the entry as a symbolic link.
        if (item.kind == ZipItem::link)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    if (zip_close(z) != 0) {
        const std::string text = zip_strerror(z);
        zip_discard(z);
        throw std::runtime_error("zip_close failed: " + text);
    }
    return cf::read_file_bytes(path);
}

// ---- UpdateTest ------------------------------------------------------------------------------

void UpdateTest::SetUp() {
    // The config file is written before Api is constructed on prog.
    prog = root.path() + "/prog";
    root.write_bytes("prog/cfgs/config.json", cf::dump_json(sample_document(), 2));
    api = std::make_unique<app::Api>(prog);
    ASSERT_EQ(call("login", {"admin", "admin-pw"})["success"], true);
    // The stub starts after login and the app is pointed at its base URL; the timeout and unpack
    // limit variables are cleared so values left by an earlier test cannot carry over.
    stub = std::make_unique<HttpStub>();
    ::setenv("TAVREL_DATA_SERVER", stub->base().c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::unsetenv("TAVREL_STALL_TIMEOUT");
    ::unsetenv("TAVREL_CONNECT_TIMEOUT");
    ::unsetenv("TAVREL_DOWNLOAD_TIMEOUT");
    ::unsetenv("TAVREL_UNPACK_LIMIT_MB");
    app::reset_download_status();
}

void UpdateTest::TearDown() {
    // When a background update is still running, destroying the stub first sets stop_ and releases
    // every gate, so the join can finish.
    if (runner_.joinable()) {
        stub.reset();  // opens every gate by stopping
        runner_.join();
    }
    cf::testing_clear_faults();
    stub.reset();
    ::unsetenv("TAVREL_DATA_SERVER");
    ::unsetenv("TAVREL_STALL_TIMEOUT");
    ::unsetenv("TAVREL_DOWNLOAD_TIMEOUT");
    ::unsetenv("TAVREL_UNPACK_LIMIT_MB");
}

void UpdateTest::serve_list(const json& entries) {
    // The listing body is a JSON object with code "200" and a data table whose first row names the
    // columns date, url and type.
    json data = json::array();
    data.push_back(json::array({"date", "url", "type"}));
    for (const json& e : entries) data.push_back(e);
    StubResponse r;
    r.body = cf::dump_json(json{{"code", "200"}, {"data", data}});
    stub->serve("/predata.php", r);
}

json UpdateTest::archive(const std::string& date, const std::string& name, const std::string& type,
                         const std::string& body, StubResponse response) {
    // Only the body is replaced, so timing, gate and length settings passed in are kept; the
    // returned row points at the stub's URL for the file.
    response.body = body;
    stub->serve("/files/" + name, response);
    return json::array({date, stub->url("/files/" + name), type});
}

bool UpdateTest::exists(const std::string& rel) const { return fs::exists(file(rel)); }
std::string UpdateTest::read(const std::string& rel) const { return cf::read_file_bytes(file(rel)); }
void UpdateTest::write(const std::string& rel, const std::string& bytes) const {
    root.write_bytes("prog/" + rel, bytes);
}

std::map<std::string, std::string> UpdateTest::files_outside_tmp() const {
    std::map<std::string, std::string> out;
    // Paths are relative to prog, so the prefix test drops everything in the scratch folder.
    for (const auto& [rel, bytes] : snapshot(prog))
        if (rel.rfind("tmp/", 0) != 0) out[rel] = bytes;
    return out;
}

void UpdateTest::restart() {
    // The old Api is destroyed before the new one is built, as a process ends before a new start.
    api.reset();
    api = std::make_unique<app::Api>(prog);
}

void UpdateTest::start_update() {
    // result_ is written by the runner thread and read only after the join in finish.
    runner_ = std::thread([this] { result_ = api->call("update_data", {"all"}); });
}

json UpdateTest::finish() {
    runner_.join();
    return result_;
}

}  // namespace apptest
