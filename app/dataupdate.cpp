/*
 * Downloads market-data archives from the data server named by the environment and unpacks them
 * into the program's `stockhis` store, keeping the last downloaded date in data_status.json.
 * update_data lets only one update run at a time; Update::run first recovers a store left
 * half-changed, then asks the server for the archives newer than the stored date. It downloads
 * each archive into `tmp/` with HttpGet while publishing progress in a shared status record, and
 * only then processes them in list order: "all" archives replace the whole store and "inc"
 * archives are unpacked and merged into it. The status record and data_status.json each have their
 * own mutex, shared with the status queries at the end of the file.
 */
#include "app/dataupdate.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/accounts.h"
#include "app/api.h"
#include "app/increment.h"
#include "app/recovery.h"
#include "app/simpage.h"
#include "common/atomic_file.h"
#include "common/commfunc.h"
#include "common/textcodec.h"
#include "common/tinypd.h"
#include "common/value.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// ---- Process-wide state ----------------------------------------------------------------------

struct DownloadStatus {
    // True from the reset before the first download until the downloads end or one fails; it is
    // already false while the archives are being unpacked and merged.
    bool is_downloading = false;
    std::string current_file;
    // Percent over all entries, from 0 to 100, as computed in download_all.
    std::int64_t progress = 0;
    std::int64_t total_files = 0;
    // The 1-based position of the entry being downloaded; 0 before the first.
    std::int64_t current_file_index = 0;
};

// The download-status record: written by the update, read by get_download_status; every access
// holds the mutex, so a reader always gets the five members as last written together.
std::mutex g_status_mutex;
DownloadStatus g_status;

// One update at a time: updates share the scratch folder, the store and data_status.json.
std::mutex g_update_mutex;
// Every read-modify-write of data_status.json (the update's and the status query's).
std::mutex g_status_file_mutex;

// Runs `f` on the record under the mutex, so the members it changes are seen together. The mutex
// is not recursive: `f` must not call change_status or status_copy, or the thread waits on itself.
template <class F>
void change_status(F&& f) {
    std::lock_guard lock(g_status_mutex);
    f(g_status);
}

// Returns a copy taken under the lock, so the caller reads it without holding the mutex.
DownloadStatus status_copy() {
    std::lock_guard lock(g_status_mutex);
    return g_status;
}

json status_json(const DownloadStatus& s) {
    json j = json::object();
    j["is_downloading"] = s.is_downloading;
    j["current_file"] = s.current_file;
    j["progress"] = s.progress;
    j["total_files"] = s.total_files;
    j["current_file_index"] = s.current_file_index;
    return j;
}

// ---- Small helpers ---------------------------------------------------------------------------

constexpr const char* kNotDownloaded = "未下载";
constexpr const char* kStatusFile = "data_status.json";

using cf::utf8_safe;

// The message goes through utf8_safe because it may carry error text from the system, libcurl or
// the server.
json reply(bool success, const std::string& message) {
    json r = json::object();
    r["success"] = success;
    r["message"] = utf8_safe(message);
    return r;
}

// Lowers only the bytes A to Z and leaves every other byte as it is, which is enough for comparing
// URL schemes and ASCII file names.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---- Settings --------------------------------------------------------------------------------

struct Settings {
    // The server address as configured, with its trailing slashes removed by read_settings.
    std::string server;
    // All three time-outs are in seconds.
    long connect_timeout = 10;
    long stall_timeout = 30;
    long download_timeout = 1800;  // the whole of one request, connecting included
    // In bytes: 4096 << 20 is 4096 MiB.
    std::uint64_t unpack_limit = std::uint64_t{4096} << 20;
};

// Gives nothing both for an unset variable and for one that is empty after cf::strip.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    const std::string_view s = cf::strip(v);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

// An unset variable gives `fallback`. A set one must be all ASCII digits with a value from 1 to
// `max`, else it throws, naming the variable and the text. So " 15 " gives 15 after stripping,
// while "0", "+5" and "1e3" throw.
long env_whole_number(const char* name, long fallback, long max) {
    const std::optional<std::string> v = env_text(name);
    if (!v) return fallback;
    const std::optional<std::int64_t> n = cf::all_ascii_digits(*v) ? cf::parse_integer(*v) : std::nullopt;
    if (!n || *n <= 0 || *n > max)
        throw std::runtime_error(std::string("the setting ") + name + " must be a whole number from 1 to " +
                                 std::to_string(max) + ", not \"" + *v + "\"");
    return static_cast<long>(*n);
}

// The unpack limit, read at every update (the server address is read with the request).
std::uint64_t unpack_limit_setting() {
    // The variable is in MiB, at most 1 << 20 MiB, and the shift by 20 turns it into bytes (at
    // most 2^40, well inside 64 bits). The default of 4096 gives 4294967296 bytes.
    return static_cast<std::uint64_t>(env_whole_number("TAVREL_UNPACK_LIMIT_MB", 4096, 1L << 20)) << 20;
}

Settings read_settings() {
    Settings s;
    const std::optional<std::string> server = env_text("TAVREL_DATA_SERVER");
    if (!server)
        throw std::runtime_error(
            "no data server is set: set the environment variable TAVREL_DATA_SERVER to its address, "
            "for example http://127.0.0.1:8080");
    const std::string lower = lower_ascii(*server);
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
        throw std::runtime_error("the data server address \"" + *server +
                                 "\" (TAVREL_DATA_SERVER) must begin with http:// or https://");
    s.server = *server;
    while (!s.server.empty() && s.server.back() == '/') s.server.pop_back();
    s.connect_timeout = env_whole_number("TAVREL_CONNECT_TIMEOUT", 10, 86400);
    s.stall_timeout = env_whole_number("TAVREL_STALL_TIMEOUT", 30, 86400);
    s.download_timeout = env_whole_number("TAVREL_DOWNLOAD_TIMEOUT", 1800, 86400);
    s.unpack_limit = unpack_limit_setting();
    return s;
}

// ---- HTTP ------------------------------------------------------------------------------------

enum class HttpFailure { none, status, unreachable, other };

// `status` is the last response's code, or 0 when no response arrived.
struct HttpOutcome {
    HttpFailure failure = HttpFailure::none;
    long status = 0;
    std::string reason;  // the reason phrase of a status failure, else the error text
};

// Used only when the status line carries no reason phrase (an HTTP/2 status line, "HTTP/2 404",
// has none); any other code gives an empty text.
std::string standard_reason(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// curl_global_init runs once per process through call_once, even when several threads start
// transfers at the same time.
void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "1 second", "30 seconds".
std::string seconds_text(long n) { return std::to_string(n) + (n == 1 ? " second" : " seconds"); }

// One HTTP GET. The body is handed on in pieces of at most 8192 bytes; `on_start` runs once,
// before the first piece (or after the transfer when the body is empty), with the final
// response's Content-Length header text when there is one. Either callback may throw: the
// transfer stops and the outcome is a failure with that error's text. A final status of 400 or
// above is a status failure and hands on no body. The transfer fails when no byte (of the
// headers or the body) has arrived for the stall timeout, counted from its start, and when it
// has not ended within the download timeout, connecting included.
class HttpGet {
public:
    using OnStart = std::function<void(const std::optional<std::string>& content_length)>;
    using OnPiece = std::function<void(const char* data, std::size_t size)>;

    // `settings_` is kept as a reference, so the Settings must outlive this object; both callers
    // pass a local that outlives the transfer. The callback state (started_, error_,
    // content_length_) is never reset, so each object serves one run.
    HttpGet(const Settings& settings, OnStart on_start, OnPiece on_piece)
        : settings_(settings), on_start_(std::move(on_start)), on_piece_(std::move(on_piece)) {}

    // Errors thrown or recorded by the callbacks are reported first, then a status of 400 or more,
    // then libcurl's own result; an empty body gets its on_start call only at the end.
    HttpOutcome run(const std::string& url) {
        curl_global();
        // The handle is cleaned up on every return path, early failures included.
        std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
        if (!handle) return HttpOutcome{HttpFailure::other, 0, "cannot start an HTTP transfer"};
        CURL* h = handle.get();
        // libcurl writes its detailed error text here; it is preferred to the generic text of the
        // result code.
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // Stops libcurl from using signals for its time-outs, which is required when transfers run
        // on threads other than the main one.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // Only http and https are allowed, for the first request and for every redirect target.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        // A redirect chain longer than five ends the transfer with a libcurl error.
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, settings_.connect_timeout);
        // The time limits are watched by the progress callback, which libcurl calls after every
        // piece received and about once a second while nothing arrives; libcurl's own overall
        // limit, a little later, only backs it up (for phases that might not call it).
        curl_easy_setopt(h, CURLOPT_TIMEOUT, settings_.download_timeout + kTimeoutBackup);
        // Turns on the progress callback, which the stall and download time-outs depend on.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpGet::progress_cb);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
        // A buffer hint: write_cb still splits whatever it receives into pieces of at most 8192
        // bytes.
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 8192L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "tavrel-data-update");
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpGet::header_cb);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpGet::write_cb);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        // Lets write_cb ask for the response code; cleared after the transfer, before the
        // unique_ptr cleans up the handle.
        handle_ = h;
        stall_limit_ = std::chrono::seconds(settings_.stall_timeout);

        // Before the first byte the stall time is counted from the start, so a server that never
        // answers is stopped after the stall timeout.
        const Clock::time_point start = Clock::now();
        last_data_ = start;
        deadline_ = start + std::chrono::seconds(settings_.download_timeout);
        const CURLcode rc = curl_easy_perform(h);
        long status = 0;
        // The code of the last response received, or 0 when none arrived.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        handle_ = nullptr;

        // When a callback fails, libcurl ends the transfer with a write or callback error whose
        // text says nothing useful; the recorded reason replaces it.
        if (error_) return HttpOutcome{HttpFailure::other, status, *error_};
        // Checked before `rc`: write_cb refuses the body of an error response, which makes libcurl
        // report a write error, and the status is the real reason.
        if (status >= 400) {
            std::string phrase = reason_.empty() ? standard_reason(status) : reason_;
            return HttpOutcome{HttpFailure::status, status, phrase};
        }
        if (rc != CURLE_OK) {
            // A time-out past our deadline is the backup of the overall limit (else it was the
            // connect time-out).
            if (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() >= deadline_)
                return HttpOutcome{HttpFailure::other, status, overall_timeout_text()};
            // The detailed buffer when libcurl filled it, else the generic text of the code.
            std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            switch (rc) {
                // Failures to resolve, connect, or complete a TLS handshake or certificate check,
                // and URLs libcurl cannot use, count as an unreachable server, which the request
                // prints as "URL Error".
                case CURLE_COULDNT_CONNECT:
                case CURLE_COULDNT_RESOLVE_HOST:
                case CURLE_COULDNT_RESOLVE_PROXY:
                case CURLE_URL_MALFORMAT:
                case CURLE_UNSUPPORTED_PROTOCOL:
                case CURLE_SSL_CONNECT_ERROR:
                case CURLE_PEER_FAILED_VERIFICATION:
                    return HttpOutcome{HttpFailure::unreachable, status, text};
                default:
                    return HttpOutcome{HttpFailure::other, status, text};
            }
        }
        // A successful response with an empty body never reached write_cb, so on_start runs here;
        // in download_all this creates the empty archive file.
        if (!started_) {
            try {
                started_ = true;
                on_start_(content_length_);
            } catch (const std::exception& e) {
                return HttpOutcome{HttpFailure::other, status, e.what()};
            }
        }
        return HttpOutcome{HttpFailure::none, status, ""};
    }

private:
    // Called once per header line. Headers count as data for the stall timeout. "HTTP/1.1 404 Not
    // Found" sets reason_ to "Not Found"; "HTTP/2 404" has no second space, so reason_ stays empty
    // and standard_reason is used.
    static size_t header_cb(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<HttpGet*>(self_ptr);
        self->last_data_ = Clock::now();
        const std::size_t n = size * count;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.substr(0, 5) == "HTTP/") {
            // A new response (after a redirect or an interim one): its headers replace the last.
            self->content_length_.reset();
            self->reason_.clear();
            const std::size_t sp1 = line.find(' ');
            if (sp1 != std::string_view::npos) {
                const std::size_t sp2 = line.find(' ', sp1 + 1);
                if (sp2 != std::string_view::npos) self->reason_ = std::string(cf::strip(line.substr(sp2 + 1)));
            }
            return n;
        }
        const std::size_t colon = line.find(':');
        // The header name is matched without regard to case, so "content-length: 1234" and
        // "Content-Length: 1234" both keep "1234". The text is kept unparsed; on_start decides
        // whether it is a number.
        if (colon != std::string_view::npos && lower_ascii(cf::strip(line.substr(0, colon))) == "content-length")
            self->content_length_ = std::string(cf::strip(line.substr(colon + 1)));
        return n;
    }

    // Returning anything other than `n` makes libcurl stop the transfer with a write error.
    // Exceptions are caught here because they must not pass through libcurl's C code; the text is
    // kept for run.
    static size_t write_cb(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<HttpGet*>(self_ptr);
        self->last_data_ = Clock::now();
        const std::size_t n = size * count;
        try {
            if (!self->started_) {
                long status = 0;
                curl_easy_getinfo(self->handle_, CURLINFO_RESPONSE_CODE, &status);
                // Refusing the first piece of an error response stops the transfer before on_start
                // runs, so no archive file is created for it.
                if (status >= 400) return 0;  // an error page is not a body: the status tells
                self->started_ = true;
                self->on_start_(self->content_length_);
            }
            // Pieces are handed on at 8192 bytes at most whatever size libcurl delivers; for
            // example 20000 bytes go out as 8192, 8192 and 3616.
            for (std::size_t off = 0; off < n; off += 8192)
                self->on_piece_(data + off, std::min<std::size_t>(8192, n - off));
        } catch (const std::exception& e) {
            self->error_ = e.what();
            return 0;
        } catch (...) {
            self->error_ = "unknown error";
            return 0;
        }
        return n;
    }

    std::string overall_timeout_text() const {
        return "the transfer did not end within " + seconds_text(settings_.download_timeout) +
               " (TAVREL_DOWNLOAD_TIMEOUT)";
    }

    // Called often while data flows and about once a second while it does not: ends a transfer
    // past the download timeout, or one that has received nothing for longer than the stall
    // timeout.
    static int progress_cb(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        // Returning nonzero makes libcurl abort the transfer. With a stall timeout of 30 and the
        // last byte at 10 s, a call at 41 s ends the transfer with the stall message; the overall
        // deadline is checked first and wins when both have passed.
        auto* self = static_cast<HttpGet*>(self_ptr);
        const Clock::time_point now = Clock::now();
        const bool overall = now >= self->deadline_;
        if (!overall && now - self->last_data_ <= self->stall_limit_) return 0;
        try {
            self->error_ = overall ? self->overall_timeout_text()
                                   : "no data received for " + seconds_text(self->settings_.stall_timeout) +
                                         " (TAVREL_STALL_TIMEOUT)";
        } catch (...) {
            self->error_.reset();  // the transfer still ends, with libcurl's text
        }
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    static constexpr long kTimeoutBackup = 5;  // seconds libcurl's overall limit lies past ours

    // A reference to the caller's Settings (see the constructor).
    const Settings& settings_;
    OnStart on_start_;
    OnPiece on_piece_;
    Clock::duration stall_limit_{};
    Clock::time_point last_data_;  // when the last byte arrived (the start before the first)
    Clock::time_point deadline_;   // the end of the download timeout
    CURL* handle_ = nullptr;
    // Set once on_start has been called, so it is never called twice.
    bool started_ = false;
    // The Content-Length text of the latest response only; each new status line clears it.
    std::optional<std::string> content_length_;
    std::string reason_;
    // Set by a callback that stopped the transfer; run reports it ahead of libcurl's result.
    std::optional<std::string> error_;
};

// ---- Failures of the update ------------------------------------------------------------------

// The request to the data server failed; `printed` is the diagnostic line, `reason` follows the
// reply's prefix.
struct RequestFailure {
    // Thrown by value and not derived from std::exception, so Update::run's own handler for it
    // sees it and the generic handler does not.
    std::string printed;
    std::string reason;
};

// ---- Archives --------------------------------------------------------------------------------

struct ZipCloser {
    // Closes the archive without writing anything back to it.
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// `size` is the uncompressed size that zip_stat reports, or 0 when it is not recorded.
struct ZipEntry {
    zip_uint64_t index = 0;
    std::vector<std::string> parts;  // the path's components, without empty and "." ones
    bool is_dir = false;
    zip_uint64_t size = 0;
};

// ZIP_CHECKCONS asks libzip for extra consistency checks when opening; libzip's error code is
// turned into text for the message.
ZipPtr open_zip(const fs::path& archive) {
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (z == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, err);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("cannot open the archive " + archive.filename().string() + ": " + text);
    }
    return ZipPtr(z);
}

// Every entry of the archive, checked: an archive with an entry that could land outside its
// folder (absolute name, drive letter, ".." part) or that is a link or a special file is
// refused whole.
std::vector<ZipEntry> checked_entries(zip_t* z, const std::string& archive_name) {
    // A negative count means libzip could not list the archive.
    const zip_int64_t count = zip_get_num_entries(z, 0);
    if (count < 0) throw std::runtime_error("cannot list the archive " + archive_name);
    std::vector<ZipEntry> entries;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // ZIP_FL_ENC_GUESS lets libzip guess the name's encoding.
        const char* raw = zip_get_name(z, index, ZIP_FL_ENC_GUESS);
        if (raw == nullptr)
            throw std::runtime_error("archive " + archive_name + ": cannot read the name of entry " +
                                     std::to_string(i));
        std::string name(raw);
        const auto refuse = [&](const std::string& why) {
            throw std::runtime_error("archive " + archive_name + " refused: entry \"" + utf8_safe(name) + "\" " + why);
        };
        // Names written with backslashes are split like names written with "/".
        std::replace(name.begin(), name.end(), '\\', '/');
        if (name.empty()) refuse("has an empty name");
        if (name.front() == '/') refuse("has an absolute path");
        if (name.find(':') != std::string::npos) refuse("names a drive or a stream (\":\")");
        ZipEntry e;
        e.index = index;
        // A trailing "/" marks a folder; the external attributes below can mark one too.
        e.is_dir = name.back() == '/';
        // Empty and "." parts are dropped, so "a/./b//c.txt" gives a, b and c.txt. Any ".." part
        // is refused, even one that would stay inside the folder, such as "a/../b".
        for (const std::string& part : cf::split(name, '/')) {
            if (part.empty() || part == ".") continue;
            if (part == "..") refuse("climbs out of its folder (\"..\")");
            e.parts.push_back(part);
        }
        // "./" is a folder with no parts and is kept; a file named "." has no parts and is
        // refused.
        if (e.parts.empty() && !e.is_dir) refuse("has no file name");

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // When the attributes cannot be read, the entry is judged by its name alone.
        if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) == 0) {
            if (opsys == ZIP_OPSYS_UNIX) {
                // The upper 16 bits hold the Unix mode; a type of 0 means no file type was
                // recorded.
                const unsigned type = (attributes >> 16) & S_IFMT;
                if (type == S_IFLNK) refuse("is a link");
                if (type != 0 && type != S_IFREG && type != S_IFDIR) refuse("is not a plain file or folder");
                if (type == S_IFDIR) e.is_dir = true;
            } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
                if (attributes & 0x400u) refuse("is a link");  // reparse point
                if (attributes & 0x10u) e.is_dir = true;      // folder
            }
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, index, 0, &st) != 0)
            throw std::runtime_error("archive " + archive_name + ": cannot read entry \"" + utf8_safe(name) + "\"");
        e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        entries.push_back(std::move(e));
    }
    return entries;
}

// Refuses a path below `target` that runs through an existing link.
void check_no_link_between(const fs::path& target, const std::vector<std::string>& parts) {
    fs::path p = target;
    for (const std::string& part : parts) {
        p /= part;
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(p, ec);
        if (!ec && fs::is_symlink(st)) throw std::runtime_error("refusing to unpack through the link " + p.string());
    }
}

// Unpacks the entries whose first path component is `top` into `target`; the others are left
// in the archive. Throws, naming the archive, when the archive cannot be read, holds an entry
// that would land outside `target` or a link (whatever its first component), or unpacks to more
// than `limit` bytes.
void unpack(const fs::path& archive, const fs::path& target, const std::string& top, std::uint64_t limit) {
    const std::string archive_name = archive.filename().string();
    ZipPtr z = open_zip(archive);
    const std::vector<ZipEntry> entries = checked_entries(z.get(), archive_name);

    std::uint64_t declared = 0;
    for (const ZipEntry& e : entries)
        if (!e.parts.empty() && e.parts.front() == top && !e.is_dir) declared += e.size;
    const auto too_big = [&] {
        return std::runtime_error("archive " + archive_name + " refused: it unpacks to more than " +
                                  std::to_string(limit >> 20) + " MiB (TAVREL_UNPACK_LIMIT_MB)");
    };
    if (declared > limit) throw too_big();

    std::uint64_t written = 0;
    std::vector<char> buffer(1 << 16);
    for (const ZipEntry& e : entries) {
        if (e.parts.empty() || e.parts.front() != top) continue;
        check_no_link_between(target, e.parts);
        fs::path dest = target;
        for (const std::string& part : e.parts) dest /= part;
        if (e.is_dir) {
            fs::create_directories(dest);
            continue;
        }
        fs::create_directories(dest.parent_path());
        // The entry is closed with zip_fclose on every path out of the loop.
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen_index(z.get(), e.index, 0), zip_fclose);
        if (!in)
            throw std::runtime_error("archive " + archive_name + ": cannot open entry " + dest.filename().string() +
                                     ": " + zip_strerror(z.get()));
        // Each entry appears whole or not at all.
        cf::StreamedFile out(dest.string());
        for (;;) {
            const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
            if (n < 0)
                throw std::runtime_error("archive " + archive_name + ": cannot unpack " + dest.filename().string() +
                                         ": " + zip_file_strerror(in.get()));
            if (n == 0) break;
            written += static_cast<std::uint64_t>(n);
            // Checked before the write, so no more than `limit` bytes reach the disk.
            if (written > limit) throw too_big();
            out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        out.finish();
    }
}

// ---- The update ------------------------------------------------------------------------------

constexpr const char* kStaging = "staging";

// A downloaded archive waiting to be processed.
struct Downloaded {
    // The entry's date text, checked by check_entry_dates; it may be empty.
    std::string date;
    fs::path path;
    // "all" or "inc" is acted on by process; any other type, or a non-text type stored as "", is
    // downloaded but ignored.
    std::string type;
};

// The file name of an archive URL: its part after the last "/" or "\".
std::string url_file_name(const std::string& url) {
    const std::size_t pos = url.find_last_of("/\\");
    return pos == std::string::npos ? url : url.substr(pos + 1);
}

// Allows only ASCII letters, digits, ".", "_" and "-", and refuses "." and "..", so the name stays
// one component inside `tmp/`.
bool plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (!(cf::is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

// Python-like truth of the reply's `data`: null, false, 0, "" and empty lists or objects are
// "nothing".
bool empty_value(const json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
    return false;
}

// The dates of the usable archive entries (three elements): texts, empty or days written
// YYYY-MM-DD, since the last one becomes the next request's date. Checked before anything is
// downloaded.
void check_entry_dates(const json& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const json& entry = entries[i];
        if (!entry.is_array() || entry.size() < 3) continue;
        const json& date = entry[0];
        if (!date.is_string())
            throw std::runtime_error("the date of archive entry " + std::to_string(i + 1) + " is not a text");
        const std::string& text = date.get_ref<const std::string&>();
        if (!text.empty() && !is_store_date(text))
            throw std::runtime_error("the date \"" + utf8_safe(text) + "\" of archive entry " + std::to_string(i + 1) +
                                     " is not a day written YYYY-MM-DD");
    }
}

// Built for one call of update_data: `downloaded_` and `used_names_` gather the archives of this
// run only. tmp_ is the program's `tmp` folder and store_ its `stockhis` folder.
class Update {
public:
    explicit Update(Api& api) : api_(api), tmp_(api.path("tmp")), store_(api.path("stockhis")) {}

    json run(const json& data_type);

private:
    std::optional<std::string> last_download_date();
    json request(const Settings& settings, const std::string& url);
    // Downloads every entry; the failure reply when a download fails.
    std::optional<json> download_all(const Settings& settings, const json& entries);
    fs::path archive_path(const std::string& file_name);
    void process(const Downloaded& d, std::uint64_t limit);
    void replace_store(const fs::path& archive, std::uint64_t limit);
    void write_last_date(const std::string& date);

    Api& api_;
    fs::path tmp_;
    fs::path store_;
    std::vector<Downloaded> downloaded_;
    std::set<std::string> used_names_;  // lower-case file names taken in tmp/ by this update
};

// Gives nothing when the file, the key or its value is missing or null, and for the "未下载" that
// get_data_update_status writes; the request date is then empty. A value that is neither text nor
// null throws.
std::optional<std::string> Update::last_download_date() {
    const fs::path file = api_.path(kStatusFile);
    std::lock_guard lock(g_status_file_mutex);
    if (!fs::exists(file)) return std::nullopt;
    const json doc = cf::read_json_file(file.string());
    if (!doc.is_object()) throw std::runtime_error(std::string(kStatusFile) + " does not hold a JSON object");
    const auto it = doc.find("last_download_date");
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw std::runtime_error(std::string(kStatusFile) + ": last_download_date is not a text: " + cf::dump_json(*it));
    const std::string date = it->get<std::string>();
    if (date == kNotDownloaded) return std::nullopt;
    return date;
}

// Keeps at most 64 MiB of reply. Each failure becomes a RequestFailure whose printed line starts
// "HTTP Error:", "URL Error:" or "Error:"; a 404 prints "HTTP Error: 404 - Not Found" and answers
// "数据申请失败: Not Found".
json Update::request(const Settings& settings, const std::string& url) {
    constexpr std::size_t kMaxReply = std::size_t{64} << 20;
    std::string body;
    HttpGet get(
        settings, [](const std::optional<std::string>&) {},
        [&](const char* data, std::size_t size) {
            if (body.size() + size > kMaxReply) throw std::runtime_error("the reply is larger than 64 MiB");
            body.append(data, size);
        });
    const HttpOutcome out = get.run(url);
    switch (out.failure) {
        case HttpFailure::status:
            throw RequestFailure{"HTTP Error: " + std::to_string(out.status) + " - " + out.reason, out.reason};
        case HttpFailure::unreachable:
            throw RequestFailure{"URL Error: " + out.reason, out.reason};
        case HttpFailure::other:
            throw RequestFailure{"Error: " + out.reason, out.reason};
        case HttpFailure::none:
            break;
    }
    // The body is checked to be UTF-8 before it is parsed, so text that is not UTF-8 gets its own
    // message.
    if (!cf::valid_utf8(body)) throw RequestFailure{"Error: the reply is not UTF-8 text", "the reply is not UTF-8 text"};
    try {
        return cf::parse_json(body);
    } catch (const std::exception& e) {
        const std::string text = std::string("the reply is not JSON: ") + e.what();
        throw RequestFailure{"Error: " + text, text};
    }
}

// Names are compared in lower case, so names that differ only in case are also numbered. Two
// entries named "data.zip" give "data.zip" and "2-data.zip", a third gives "3-data.zip", and an
// entry named "inc" or "staging" becomes "2-inc" or "2-staging", keeping clear of the folders that
// unpacking uses.
fs::path Update::archive_path(const std::string& file_name) {
    // Two entries with one file name, or a name that the unpacking uses, get a numbered name.
    std::string name = file_name;
    for (int k = 2; used_names_.count(lower_ascii(name)) != 0 || lower_ascii(name) == "inc" ||
                    lower_ascii(name) == kStaging;
         ++k)
        name = std::to_string(k) + "-" + file_name;
    used_names_.insert(lower_ascii(name));
    return tmp_ / name;
}

// Entries shorter than three elements are skipped and longer ones throw. A failed download sets
// is_downloading false and answers with the failure reply; files already written stay in `tmp/`
// until the next update clears that folder.
std::optional<json> Update::download_all(const Settings& settings, const json& entries) {
    const std::size_t n = entries.size();
    for (std::size_t i = 0; i < n; ++i) {
        const json& entry = entries[i];
        if (!entry.is_array()) throw std::runtime_error("archive entry " + std::to_string(i + 1) + " is not a list");
        if (entry.size() < 3) continue;
        if (entry.size() > 3)
            throw std::runtime_error("archive entry " + std::to_string(i + 1) + " has more than three elements");
        const json& date_v = entry[0];
        const json& url_v = entry[1];
        const json& type_v = entry[2];  // the date is a text: check_entry_dates
        // A non-text URL is dumped as JSON only to be named in the messages; it is refused below.
        const std::string url = url_v.is_string() ? url_v.get<std::string>() : cf::dump_json(url_v);
        const std::string file_name = url_file_name(url);

        change_status([&](DownloadStatus& s) {
            s.current_file = file_name;
            s.current_file_index = static_cast<std::int64_t>(i) + 1;
            // With four entries, the second one (i = 1) starts at 25 percent.
            s.progress = static_cast<std::int64_t>((static_cast<double>(i) / static_cast<double>(n)) * 100.0);
        });
        print_line("下载文件: " + url);

        const auto fail = [&](const std::string& detail) -> json {
            print_line("下载文件失败: " + url + ", 错误: " + detail);
            change_status([](DownloadStatus& s) { s.is_downloading = false; });
            return reply(false, "下载文件失败: " + file_name);
        };
        const std::string lower = lower_ascii(url);
        // rfind with position 0 tests only for a prefix; the check is made on the lower-cased
        // copy.
        if (!url_v.is_string() || (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0))
            return fail("only http and https URLs are fetched");
        if (!plain_file_name(file_name))
            return fail("the archive's file name \"" + file_name +
                        "\" is not a plain name (letters, digits, \".\", \"_\", \"-\")");

        const fs::path path = archive_path(file_name);
        // Opened only in on_start, once the response is known not to be an error.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
        // 0 means the length is unknown (no header or a header of 0); a negative header value also
        // fails the `length > 0` tests and is treated as unknown.
        std::int64_t length = 0;
        std::uint64_t received = 0;
        // No archive may be larger than it may unpack to: an endless or oversized body ends here
        // instead of filling the disk.
        const std::uint64_t limit = settings.unpack_limit;
        const std::string limit_text = "the limit of " + std::to_string(limit >> 20) + " MiB (TAVREL_UNPACK_LIMIT_MB)";
        HttpGet get(
            settings,
            [&](const std::optional<std::string>& header) {
                if (header) {
                    const std::optional<std::int64_t> v = cf::parse_integer(*header);
                    if (!v) throw std::runtime_error("the length header \"" + *header + "\" is not a whole number");
                    length = *v;
                    if (length > 0 && static_cast<std::uint64_t>(length) > limit)
                        throw std::runtime_error("the length header announces " + std::to_string(length) +
                                                 " bytes, more than " + limit_text);
                }
                file.reset(std::fopen(path.c_str(), "wb"));
                if (!file) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
            },
            [&](const char* data, std::size_t size) {
                // Written as a subtraction so that `received + size` cannot overflow; `received`
                // never exceeds `limit`, so the subtraction cannot wrap.
                if (size > limit - received)
                    throw std::runtime_error("the body is larger than " + limit_text + "; the transfer was stopped");
                if (std::fwrite(data, 1, size, file.get()) != size)
                    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
                received += size;
                // With four entries, the second one (i = 1), a length of 1000 and 500 bytes
                // received, file_percent is 50 and progress is (100 + 50) / 4 = 37.5, shown as 37.
                if (length > 0) {
                    const double file_percent = std::floor(
                        (static_cast<double>(received) / static_cast<double>(length)) * 100.0);
                    const double progress =
                        (static_cast<double>(static_cast<std::int64_t>(i) * 100) + file_percent) / static_cast<double>(n);
                    change_status([&](DownloadStatus& s) { s.progress = static_cast<std::int64_t>(progress); });
                }
            });
        const HttpOutcome out = get.run(url);
        // The file is closed before the outcome is judged, so its buffered bytes are written. A
        // close error is reported only for a transfer that otherwise succeeded; a failed transfer
        // reports its own error.
        if (file) {
            std::FILE* f = file.release();
            if (std::fclose(f) != 0 && out.failure == HttpFailure::none)
                return fail("cannot write " + path.string() + ": " + std::strerror(errno));
        }
        switch (out.failure) {
            case HttpFailure::status:
                return fail(std::to_string(out.status) + " - " + out.reason);
            case HttpFailure::unreachable:
            case HttpFailure::other:
                return fail(out.reason);
            case HttpFailure::none:
                break;
        }
        // A body shorter than its Content-Length is refused even when the transfer itself reported
        // success.
        if (length > 0 && received < static_cast<std::uint64_t>(length))
            return fail("the body ended after " + std::to_string(received) + " of " + std::to_string(length) + " bytes");
        // The date was checked to be a text by check_entry_dates, so get<std::string> does not
        // throw here.
        downloaded_.push_back(Downloaded{date_v.get<std::string>(), path, type_v.is_string() ? type_v.get<std::string>() : ""});
        print_line("下载成功: " + file_name);
    }
    return std::nullopt;
}

// Clears the staging folder, unpacks the archive's `stockhis/` entries into staging/new and swaps
// that folder into the store's place; every other entry of the full archive is left unpacked.
void Update::replace_store(const fs::path& archive, std::uint64_t limit) {
    print_line("解压全部数据文件: " + archive.string() + " 到 " + api_.dir().string());
    const fs::path staging = tmp_ / kStaging;
    fs::remove_all(staging);
    const fs::path fresh = staging / "new";
    const fs::path old = staging / "old";
    fs::create_directories(fresh);
    unpack(archive, fresh, "stockhis", limit);
    const fs::path unpacked = fresh / "stockhis";
    // symlink_status makes a link named stockhis fail the test, since a link is not a folder.
    if (!fs::is_directory(fs::symlink_status(unpacked)))
        throw std::runtime_error("the full archive " + archive.filename().string() + " holds no stockhis/ folder");
    // The new store reaches the disk before it takes the old one's place.
    cf::flush_file_system(staging.string());
    // The old store goes only now that the new one is complete: in one step where the file
    // system can swap two folders, else by two renames, between which recovery finds the old
    // store in staging/old.
    if (!fs::exists(fs::symlink_status(store_))) {
        // With no store yet, a single rename puts the new one in place.
        cf::rename_path(unpacked.string(), store_.string());
    } else if (!cf::exchange_paths(unpacked.string(), store_.string())) {
        // When the second rename fails, the old store is renamed back. If that fails too, the
        // message is printed and the old store stays in staging/old for recover_market_store; the
        // first error is rethrown either way.
        cf::rename_path(store_.string(), old.string());
        try {
            cf::rename_path(unpacked.string(), store_.string());
        } catch (...) {
            try {
                cf::rename_path(old.string(), store_.string());
            } catch (const std::exception& e) {
                print_line(std::string("恢复原数据目录失败: ") + e.what());
            }
            throw;
        }
    }
    // Removes the replaced store along with the rest of the staging folder.
    fs::remove_all(staging);
    print_line("全部数据解压完成");
}

// Types other than "all" and "inc" are ignored.
void Update::process(const Downloaded& d, std::uint64_t limit) {
    if (d.type == "all") {
        replace_store(d.path, limit);
    } else if (d.type == "inc") {
        print_line("解压增量数据文件: " + d.path.string());
        // An earlier increment's files are removed first, so they cannot be merged again with this
        // one.
        fs::remove_all(tmp_ / "inc");
        unpack(d.path, tmp_, "inc", limit);
        print_line("增量数据解压完成");
        merge_increment(tmp_ / "inc", store_);
    }
}

// Keeps the file's other keys, such as "model", and replaces only last_download_date. The whole
// read-modify-write holds the status-file mutex.
void Update::write_last_date(const std::string& date) {
    const fs::path file = api_.path(kStatusFile);
    std::lock_guard lock(g_status_file_mutex);
    json doc = json::object();
    if (fs::exists(file)) {
        doc = cf::read_json_file(file.string());
        if (!doc.is_object()) throw std::runtime_error(std::string(kStatusFile) + " does not hold a JSON object");
    }
    doc["last_download_date"] = date;
    cf::write_json_file(file.string(), doc);
    print_line("数据更新完成，最后下载日期: " + date);
}

// Every failure becomes a reply with success false: request failures as "数据申请失败", all others as
// "数据更新失败". The stored date changes only after every archive has been processed.
json Update::run(const json& data_type) {
    // Whatever ends the update, it ends with is_downloading false.
    struct DownloadingReset {
        bool armed = false;
        ~DownloadingReset() {
            if (armed) change_status([](DownloadStatus& s) { s.is_downloading = false; });
        }
    } downloading_reset;

    try {
        // A store left half-changed by an update that was cut short is put right first.
        recover_market_store(api_.dir());
        fs::create_directories(tmp_);
        fs::create_directories(store_);
        // Read before the server is asked, so a damaged status file fails the update without a
        // request.
        const std::optional<std::string> last = last_download_date();

        json doc;
        Settings settings;
        try {
            settings = read_settings();
            // With no stored date the query ends with an empty "date=".
            const std::string url = settings.server + "/predata.php?act=getinc&date=" + last.value_or("");
            print_line(url);
            doc = request(settings, url);
        } catch (const RequestFailure&) {
            throw;
        } catch (const std::exception& e) {
            throw RequestFailure{std::string("Error: ") + e.what(), e.what()};
        }
        print_line(cf::dump_json(doc));
        if (!doc.is_object()) throw std::runtime_error("the server's reply is not a JSON object");
        const auto code = doc.find("code");
        // The code must be the text "200"; a numeric 200 counts as a refusal.
        if (code == doc.end() || !code->is_string() || code->get<std::string>() != "200")
            return reply(false, "数据申请失败");
        const auto data = doc.find("data");
        // "Nothing" follows empty_value: null, false, 0, "", [] and {} all mean no new data.
        if (data == doc.end() || empty_value(*data)) return reply(true, "没有新数据需要更新");
        if (!data->is_array()) throw std::runtime_error("the server's data is not a list");
        // The archives are data[1] onward; the first element is not read, so a list of one element
        // means no new data.
        if (data->size() < 2) return reply(true, "没有新数据需要更新");
        const json entries(data->begin() + 1, data->end());
        check_entry_dates(entries);

        std::vector<fs::path> leftovers;
        // The paths are collected before removal so that the folder is not changed while it is
        // being listed.
        for (const fs::directory_entry& e : fs::directory_iterator(tmp_)) leftovers.push_back(e.path());
        for (const fs::path& p : leftovers) fs::remove_all(p);

        // Resets all five members at once, so the last file and index of an earlier update do not
        // show.
        change_status([&](DownloadStatus& s) {
            s = DownloadStatus{true, "", 0, static_cast<std::int64_t>(entries.size()), 0};
        });
        downloading_reset.armed = true;
        if (std::optional<json> failure = download_all(settings, entries)) return *failure;
        change_status([](DownloadStatus& s) {
            s.is_downloading = false;
            s.progress = 100;
        });

        // The archives are processed in list order and `latest` ends as the last archive's date.
        // It is written only after every archive has been processed, so a failure leaves the old
        // date and the next update asks from it again; when the last date is empty, the stored
        // date does not change.
        std::string latest;
        for (const Downloaded& d : downloaded_) {
            latest = d.date;
            process(d, settings.unpack_limit);
        }
        if (!latest.empty()) write_last_date(latest);
        api_.log_operation("update_data", "更新数据", data_type);
        return reply(true, "数据更新成功");
    } catch (const RequestFailure& f) {
        print_line(f.printed);
        return reply(false, "数据申请失败: " + f.reason);
    } catch (const std::exception& e) {
        const std::string text = utf8_safe(e.what());
        print_line("数据更新失败: " + text);
        std::fprintf(stderr, "update_data: %s\n", text.c_str());
        return reply(false, "数据更新失败: " + text);
    }
}

}  // namespace

// ---- Public operations -----------------------------------------------------------------------

json update_data(Api& api, const json& data_type) {
    // A refused login answers before the update lock is tried.
    if (auto refusal = api.require_login()) return *refusal;
    // try_to_lock: a second update answers at once with a failure instead of waiting for the first
    // to end.
    std::unique_lock lock(g_update_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return reply(false, "数据更新失败: another data update is running; try again when it has ended");
    Update update(api);
    return update.run(data_type);
}

// Answers success in every handled case. A missing file is created holding "未下载" and the model; an
// existing object without "model" gains it. A stored date that cannot be read is printed and
// answered as "未下载". A failure to create a missing file passes to the caller.
json get_data_update_status(Api& api) {
    const fs::path file = api.path(kStatusFile);
    json value = kNotDownloaded;
    std::lock_guard lock(g_status_file_mutex);
    if (fs::exists(file)) {
        try {
            json doc = cf::read_json_file(file.string());
            if (!doc.is_object()) throw std::runtime_error(std::string(kStatusFile) + " does not hold a JSON object");
            const auto it = doc.find("last_download_date");
            // Any stored value is answered as it is, whether text, null or another JSON value.
            const json found = it == doc.end() ? json(kNotDownloaded) : *it;
            if (!doc.contains("model")) {
                doc["model"] = "opensale";
                cf::write_json_file(file.string(), doc);
            }
            // Set only after the model was written, so a failure to write it also answers "未下载".
            value = found;
        } catch (const std::exception& e) {
            print_line(std::string("读取数据状态文件失败: ") + utf8_safe(e.what()));
            value = kNotDownloaded;
        }
    } else {
        json doc = json::object();
        doc["last_download_date"] = kNotDownloaded;
        doc["model"] = "opensale";
        cf::write_json_file(file.string(), doc);
    }
    json r = json::object();
    r["success"] = true;
    r["last_download_date"] = value;
    return r;
}

json get_download_status(Api&) {
    json r = json::object();
    r["success"] = true;
    r["status"] = download_status_record();
    return r;
}

// A snapshot taken under the status mutex, turned into JSON outside it.
json download_status_record() { return status_json(status_copy()); }

// Puts all five members back to their defaults.
void reset_download_status() {
    change_status([](DownloadStatus& s) { s = DownloadStatus{}; });
}

// Each call builds its own StoreReads over the program's store.
double get_stock_close_price(const Api& api, const json& code, const json& date) {
    return StoreReads(api, false).close_price(code, date);
}

json get_market_data(const Api& api, const json& start_date, const json& end_date) {
    return StoreReads(api, false).market_data(start_date, end_date);
}

}  // namespace app
