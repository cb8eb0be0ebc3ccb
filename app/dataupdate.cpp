#include "app/dataupdate.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/accounts.h"
#include "app/api.h"
#include "common/atomic_file.h"
#include "common/commfunc.h"
#include "common/csv.h"
#include "common/textcodec.h"
#include "common/tinypd.h"
#include "common/value.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// ---- Process-wide state ----------------------------------------------------------------------

struct DownloadStatus {
    bool is_downloading = false;
    std::string current_file;
    std::int64_t progress = 0;
    std::int64_t total_files = 0;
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

template <class F>
void change_status(F&& f) {
    std::lock_guard lock(g_status_mutex);
    f(g_status);
}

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

json reply(bool success, const std::string& message) {
    json r = json::object();
    r["success"] = success;
    r["message"] = utf8_safe(message);
    return r;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes)
        if (s.substr(0, p.size()) == p) return true;
    return false;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Characters that Unicode counts as digits (numeric type Decimal or Digit): the ASCII digits,
// the decimal digits of every script, superscripts, subscripts, circled and other digit forms.
constexpr std::pair<char32_t, char32_t> kDigitRanges[] = {
    {0x30, 0x39},       {0xB2, 0xB3},       {0xB9, 0xB9},       {0x660, 0x669},     {0x6F0, 0x6F9},
    {0x7C0, 0x7C9},     {0x966, 0x96F},     {0x9E6, 0x9EF},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},
    {0xB66, 0xB6F},     {0xBE6, 0xBEF},     {0xC66, 0xC6F},     {0xCE6, 0xCEF},     {0xD66, 0xD6F},
    {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},     {0xF20, 0xF29},     {0x1040, 0x1049},
    {0x1090, 0x1099},   {0x1369, 0x1371},   {0x17E0, 0x17E9},   {0x1810, 0x1819},   {0x1946, 0x194F},
    {0x19D0, 0x19DA},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},   {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},
    {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0x2070, 0x2070},   {0x2074, 0x2079},   {0x2080, 0x2089},
    {0x2460, 0x2468},   {0x2474, 0x247C},   {0x2488, 0x2490},   {0x24EA, 0x24EA},   {0x24F5, 0x24FD},
    {0x24FF, 0x24FF},   {0x2776, 0x277E},   {0x2780, 0x2788},   {0x278A, 0x2792},   {0xA620, 0xA629},
    {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},
    {0xABF0, 0xABF9},   {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10A40, 0x10A43}, {0x10D30, 0x10D39},
    {0x10E60, 0x10E68}, {0x11052, 0x1105A}, {0x11066, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F},
    {0x111D0, 0x111D9}, {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9}, {0x11650, 0x11659},
    {0x116C0, 0x116C9}, {0x11730, 0x11739}, {0x118E0, 0x118E9}, {0x11950, 0x11959}, {0x11C50, 0x11C59},
    {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59},
    {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9}, {0x1E950, 0x1E959}, {0x1F100, 0x1F10A},
    {0x1FBF0, 0x1FBF9},
};

bool is_unicode_digit(char32_t cp) {
    for (const auto& [lo, hi] : kDigitRanges)
        if (cp >= lo && cp <= hi) return true;
    return false;
}

// A name that holds at least one digit character (names that are not UTF-8 are read byte-wise
// for the ASCII digits only).
bool holds_digit(std::string_view name) {
    if (!cf::valid_utf8(name)) return std::any_of(name.begin(), name.end(), is_ascii_digit);
    std::size_t pos = 0;
    while (pos < name.size())
        if (is_unicode_digit(cf::next_code_point(name, pos))) return true;
    return false;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---- Settings --------------------------------------------------------------------------------

struct Settings {
    std::string server;
    long connect_timeout = 10;
    long stall_timeout = 30;
    std::uint64_t unpack_limit = std::uint64_t{4096} << 20;
};

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    const std::string_view s = cf::strip(v);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

long env_whole_number(const char* name, long fallback, long max) {
    const std::optional<std::string> v = env_text(name);
    if (!v) return fallback;
    const std::optional<std::int64_t> n = all_digits(*v) ? cf::parse_integer(*v) : std::nullopt;
    if (!n || *n <= 0 || *n > max)
        throw std::runtime_error(std::string("the setting ") + name + " must be a whole number from 1 to " +
                                 std::to_string(max) + ", not \"" + *v + "\"");
    return static_cast<long>(*n);
}

// The unpack limit, read at every update (the server address is read with the request).
std::uint64_t unpack_limit_setting() {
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
    s.unpack_limit = unpack_limit_setting();
    return s;
}

// ---- HTTP ------------------------------------------------------------------------------------

enum class HttpFailure { none, status, unreachable, other };

struct HttpOutcome {
    HttpFailure failure = HttpFailure::none;
    long status = 0;
    std::string reason;  // the reason phrase of a status failure, else the error text
};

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

void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One HTTP GET. The body is handed on in pieces of at most 8192 bytes; `on_start` runs once,
// before the first piece (or after the transfer when the body is empty), with the final
// response's Content-Length header text when there is one. Either callback may throw: the
// transfer stops and the outcome is a failure with that error's text. A final status of 400 or
// above is a status failure and hands on no body.
class HttpGet {
public:
    using OnStart = std::function<void(const std::optional<std::string>& content_length)>;
    using OnPiece = std::function<void(const char* data, std::size_t size)>;

    HttpGet(const Settings& settings, OnStart on_start, OnPiece on_piece)
        : settings_(settings), on_start_(std::move(on_start)), on_piece_(std::move(on_piece)) {}

    HttpOutcome run(const std::string& url) {
        curl_global();
        std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
        if (!handle) return HttpOutcome{HttpFailure::other, 0, "cannot start an HTTP transfer"};
        CURL* h = handle.get();
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, settings_.connect_timeout);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, settings_.stall_timeout);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 8192L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "tavrel-data-update");
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpGet::header_cb);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpGet::write_cb);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        handle_ = h;

        const CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        handle_ = nullptr;

        if (error_) return HttpOutcome{HttpFailure::other, status, *error_};
        if (status >= 400) {
            std::string phrase = reason_.empty() ? standard_reason(status) : reason_;
            return HttpOutcome{HttpFailure::status, status, phrase};
        }
        if (rc != CURLE_OK) {
            std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            switch (rc) {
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
    static size_t header_cb(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<HttpGet*>(self_ptr);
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
        if (colon != std::string_view::npos && lower_ascii(cf::strip(line.substr(0, colon))) == "content-length")
            self->content_length_ = std::string(cf::strip(line.substr(colon + 1)));
        return n;
    }

    static size_t write_cb(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<HttpGet*>(self_ptr);
        const std::size_t n = size * count;
        try {
            if (!self->started_) {
                long status = 0;
                curl_easy_getinfo(self->handle_, CURLINFO_RESPONSE_CODE, &status);
                if (status >= 400) return 0;  // an error page is not a body: the status tells
                self->started_ = true;
                self->on_start_(self->content_length_);
            }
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

    const Settings& settings_;
    OnStart on_start_;
    OnPiece on_piece_;
    CURL* handle_ = nullptr;
    bool started_ = false;
    std::optional<std::string> content_length_;
    std::string reason_;
    std::optional<std::string> error_;
};

// ---- Failures of the update ------------------------------------------------------------------

// The request to the data server failed; `printed` is the diagnostic line, `reason` follows the
// reply's prefix.
struct RequestFailure {
    std::string printed;
    std::string reason;
};

// ---- Files -----------------------------------------------------------------------------------

// Copies `from` over `to` byte for byte with its access and modification times, through a
// temporary file in the target's folder that is renamed into place.
void copy_with_times(const fs::path& from, const fs::path& to) { cf::copy_file_atomic(from.string(), to.string()); }

// Whether the file ends in a line end (true for an empty file).
bool ends_with_line_end(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    const std::streamoff size = in.tellg();
    if (size <= 0) return true;
    in.seekg(size - 1);
    char c = 0;
    in.get(c);
    return c == '\n' || c == '\r';
}

// Appends rows to one file, first completing a last line that lacks its line end.
class Appender {
public:
    explicit Appender(const fs::path& file) : file_(file) {
        const bool complete = ends_with_line_end(file);
        out_.open(file, std::ios::binary | std::ios::app);
        if (!out_) throw std::runtime_error("cannot open " + file.string() + " for appending");
        if (!complete) write_raw("\r\n");
    }
    void write_row(const cf::CsvRow& row) { write_raw(cf::csv_format_row(row)); }

private:
    void write_raw(const std::string& bytes) {
        out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out_.flush();
        if (!out_) throw std::runtime_error("cannot write to " + file_.string());
    }
    fs::path file_;
    std::ofstream out_;
};

// Reads a CSV file record by record (a quoted field may span lines), never the whole file.
class CsvReader {
public:
    // `utf8`: every record must be well-formed UTF-8.
    CsvReader(const fs::path& file, bool utf8) : file_(file), utf8_(utf8), in_(file, std::ios::binary) {
        if (!in_) throw std::runtime_error("cannot open " + file.string());
    }

    // The next row (a blank line gives a row without cells); false at the end.
    bool next(cf::CsvRow& row) {
        while (pending_.empty()) {
            std::string chunk;
            if (!read_line(chunk)) return false;
            // Inside a quoted field while the quotes are odd: the record goes on.
            while (std::count(chunk.begin(), chunk.end(), '"') % 2 == 1) {
                std::string more;
                if (!read_line(more)) break;
                chunk += more;
            }
            ++records_;
            if (utf8_ && !cf::valid_utf8(chunk))
                throw std::runtime_error(file_.filename().string() + " is not UTF-8 text (record " +
                                         std::to_string(records_) + ")");
            try {
                for (cf::CsvRow& r : cf::csv_parse(chunk)) pending_.push_back(std::move(r));
            } catch (const cf::CsvError& e) {
                throw std::runtime_error(file_.filename().string() + ", record " + std::to_string(records_) + ": " +
                                         e.what());
            }
        }
        row = std::move(pending_.front());
        pending_.pop_front();
        return true;
    }

private:
    // One physical line with its "\n" (the last one may lack it); false at the end.
    bool read_line(std::string& line) {
        line.clear();
        if (!std::getline(in_, line)) {
            if (in_.bad()) throw std::runtime_error("cannot read " + file_.string());
            return false;
        }
        if (!in_.eof()) line.push_back('\n');
        return true;
    }

    fs::path file_;
    bool utf8_;
    std::ifstream in_;
    std::deque<cf::CsvRow> pending_;
    std::size_t records_ = 0;
};

// ---- Archives --------------------------------------------------------------------------------

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipEntry {
    zip_uint64_t index = 0;
    std::vector<std::string> parts;  // the path's components, without empty and "." ones
    bool is_dir = false;
    zip_uint64_t size = 0;
};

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
    const zip_int64_t count = zip_get_num_entries(z, 0);
    if (count < 0) throw std::runtime_error("cannot list the archive " + archive_name);
    std::vector<ZipEntry> entries;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(z, index, ZIP_FL_ENC_GUESS);
        if (raw == nullptr)
            throw std::runtime_error("archive " + archive_name + ": cannot read the name of entry " +
                                     std::to_string(i));
        std::string name(raw);
        const auto refuse = [&](const std::string& why) {
            throw std::runtime_error("archive " + archive_name + " refused: entry \"" + utf8_safe(name) + "\" " + why);
        };
        std::replace(name.begin(), name.end(), '\\', '/');
        if (name.empty()) refuse("has an empty name");
        if (name.front() == '/') refuse("has an absolute path");
        if (name.find(':') != std::string::npos) refuse("names a drive or a stream (\":\")");
        ZipEntry e;
        e.index = index;
        e.is_dir = name.back() == '/';
        for (const std::string& part : cf::split(name, '/')) {
            if (part.empty() || part == ".") continue;
            if (part == "..") refuse("climbs out of its folder (\"..\")");
            e.parts.push_back(part);
        }
        if (e.parts.empty() && !e.is_dir) refuse("has no file name");

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) == 0) {
            if (opsys == ZIP_OPSYS_UNIX) {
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
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen_index(z.get(), e.index, 0), zip_fclose);
        if (!in)
            throw std::runtime_error("archive " + archive_name + ": cannot open entry " + dest.filename().string() +
                                     ": " + zip_strerror(z.get()));
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(dest.c_str(), "wb"), std::fclose);
        if (!out) throw std::runtime_error("cannot create " + dest.string() + ": " + std::strerror(errno));
        for (;;) {
            const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
            if (n < 0)
                throw std::runtime_error("archive " + archive_name + ": cannot unpack " + dest.filename().string() +
                                         ": " + zip_file_strerror(in.get()));
            if (n == 0) break;
            written += static_cast<std::uint64_t>(n);
            if (written > limit) throw too_big();
            if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out.get()) != static_cast<std::size_t>(n))
                throw std::runtime_error("cannot write " + dest.string() + ": " + std::strerror(errno));
        }
        std::FILE* f = out.release();
        if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + dest.string() + ": " + std::strerror(errno));
    }
}

// ---- Merging an increment --------------------------------------------------------------------

constexpr const char* kDayHeader[] = {"date", "open", "high", "low", "close", "volume"};

// A code of inc.csv that may name a day file: six digits, or "sh."/"sz." and six digits.
bool usable_code(std::string_view code) {
    if (code.size() == 6) return all_digits(code);
    if (code.size() == 9 && (code.substr(0, 3) == "sh." || code.substr(0, 3) == "sz.")) return all_digits(code.substr(3));
    return false;
}

// The store folder of a code of inc.csv, or nothing for a code whose rows are dropped.
std::optional<std::string> day_folder(std::string_view code) {
    if (starts_with_any(code, {"30", "00"})) return "szday";
    if (starts_with_any(code, {"sh", "sz"})) return "zhishu";
    if (starts_with_any(code, {"60", "68"})) return "shday";
    return std::nullopt;
}

// The date of the last data row of a day file (its first field), or nothing when the file holds
// no row below its header (its first non-blank line). Reads only the end of the file.
std::optional<std::string> last_row_date(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    const std::streamoff size = in.tellg();
    for (std::streamoff block = 1 << 16;; block *= 4) {
        const std::streamoff start = std::max<std::streamoff>(0, size - block);
        std::string text(static_cast<std::size_t>(size - start), '\0');
        in.seekg(start);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        if (!in) throw std::runtime_error("cannot read " + file.string());
        std::string_view view(text);
        if (start > 0) {
            // The block's first line may be cut: it does not count.
            const std::size_t cut = view.find_first_of("\r\n");
            view = cut == std::string_view::npos ? std::string_view() : view.substr(cut + 1);
        }
        // The last non-blank line of the view.
        std::size_t end = view.size();
        std::string_view line;
        std::size_t line_begin = 0;
        while (end > 0) {
            const std::size_t nl = view.find_last_of("\r\n", end - 1);
            line_begin = nl == std::string_view::npos ? 0 : nl + 1;
            line = cf::strip(view.substr(line_begin, end - line_begin));
            if (!line.empty() || nl == std::string_view::npos) break;
            end = nl;
        }
        const bool only_blank_before = cf::strip(view.substr(0, line_begin)).empty();
        if (line.empty() || only_blank_before) {
            if (start == 0) return std::nullopt;  // no line, or the line is the header
            continue;                             // cannot tell yet: read more
        }
        return std::string(cf::strip(line.substr(0, line.find(','))));
    }
}

// Rule 3: the day rows of inc.csv.
void merge_day_rows(const fs::path& member, const fs::path& store) {
    CsvReader reader(member, true);
    cf::CsvRow row;
    if (!reader.next(row)) throw std::runtime_error("inc.csv holds no row");
    // Per code: the last date of its day file (none for a file without rows).
    std::unordered_map<std::string, std::optional<std::string>> last_dates;
    while (reader.next(row)) {
        if (row.empty()) continue;
        const std::string& code = row[0];
        if (!usable_code(code)) continue;
        const std::optional<std::string> folder = day_folder(code);
        if (!folder) continue;
        if (row.size() < 2 || row[1].empty()) continue;  // a row without its date
        const fs::path dir = store / *folder;
        const fs::path target = dir / (code + ".csv");
        auto it = last_dates.find(code);
        if (it == last_dates.end()) {
            fs::create_directories(dir);
            std::optional<std::string> last;
            if (fs::exists(target)) {
                last = last_row_date(target);
            } else {
                std::ofstream out(target, std::ios::binary);
                const std::string header = cf::csv_format_row(cf::CsvRow(std::begin(kDayHeader), std::end(kDayHeader)));
                out.write(header.data(), static_cast<std::streamsize>(header.size()));
                out.flush();
                if (!out) throw std::runtime_error("cannot create " + target.string());
            }
            it = last_dates.emplace(code, std::move(last)).first;
        }
        const std::string& date = row[1];
        if (it->second && !(date > *it->second)) continue;  // the file already has this day
        Appender(target).write_row(cf::CsvRow(row.begin() + 1, row.end()));
        it->second = date;
    }
    print_line("日k线数据处理完成");
}

// Appends the rows after the member's first row to `target`, leaving out empty rows and rows
// that the target (or an earlier row of the member) already holds.
void append_new_rows(const fs::path& member, const fs::path& target) {
    std::unordered_set<std::string> present;
    {
        CsvReader existing(target, false);
        cf::CsvRow row;
        while (existing.next(row))
            if (!row.empty()) present.insert(cf::csv_format_row(row));
    }
    CsvReader reader(member, true);
    cf::CsvRow row;
    if (!reader.next(row)) return;
    std::optional<Appender> out;
    while (reader.next(row)) {
        if (row.empty()) continue;
        std::string text = cf::csv_format_row(row);
        if (!present.insert(text).second) continue;
        if (!out) out.emplace(target);
        out->write_row(row);
    }
}

// A file-name piece made of the safe characters of `s`.
std::string name_piece(std::string_view s) {
    std::string out;
    for (char c : s)
        if (is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_') out += c;
    return out;
}

// Rule 4: inc_cq.csv. The ex-rights file is named by the ex-date of the member's first data row
// (column 16 of the ex-rights layout), so that the increments of one day share one file.
void merge_ex_rights(const fs::path& member, const fs::path& store) {
    cf::CsvRow header, first;
    {
        CsvReader reader(member, true);
        if (!reader.next(header)) throw std::runtime_error("inc_cq.csv holds no row");
        if (!reader.next(first)) first.clear();
    }
    if (!first.empty()) {
        const fs::path dir = store / "chuquan";
        fs::create_directories(dir);
        const std::string piece = first.size() > 15 ? name_piece(first[15]) : std::string();
        const fs::path target = dir / (piece.empty() ? std::string("cq_inc.csv") : "cq_" + piece + ".csv");
        if (!fs::exists(target))
            copy_with_times(member, target);
        else
            append_new_rows(member, target);
    }
    print_line("除权数据处理完成");
}

// Rule 5: preds.csv.
void merge_predictions(const fs::path& member, const fs::path& store) {
    const fs::path target = store / "preds.csv";
    if (!fs::exists(target)) {
        copy_with_times(member, target);
        print_line("预测数据文件创建完成");
    } else {
        append_new_rows(member, target);
        print_line("预测数据追加完成");
    }
}

void merge_increment(const fs::path& inc_dir, const fs::path& store) {
    if (!fs::is_directory(inc_dir)) throw std::runtime_error("the incremental archive holds no inc/ folder");
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(inc_dir))
        if (e.is_regular_file() && !e.is_symlink()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const fs::path member = inc_dir / name;
        if (name == "stocknames.csv") {
            fs::create_directories(store);
            copy_with_times(member, store / "stocknames.csv");
            print_line("复制股票名称文件: " + name);
        } else if (ends_with(name, ".csv") && holds_digit(name)) {
            fs::create_directories(store / "chars");
            copy_with_times(member, store / "chars" / name);
            print_line("复制特征文件: " + name);
        } else if (name == "inc.csv") {
            merge_day_rows(member, store);
        } else if (name == "inc_cq.csv") {
            merge_ex_rights(member, store);
        } else if (name == "preds.csv") {
            merge_predictions(member, store);
        }
    }
}

// ---- The update ------------------------------------------------------------------------------

constexpr const char* kStaging = "staging";

// A downloaded archive waiting to be processed.
struct Downloaded {
    std::string date;
    fs::path path;
    std::string type;
};

// The file name of an archive URL: its part after the last "/" or "\".
std::string url_file_name(const std::string& url) {
    const std::size_t pos = url.find_last_of("/\\");
    return pos == std::string::npos ? url : url.substr(pos + 1);
}

bool plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (!(is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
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
    if (!cf::valid_utf8(body)) throw RequestFailure{"Error: the reply is not UTF-8 text", "the reply is not UTF-8 text"};
    try {
        return cf::parse_json(body);
    } catch (const std::exception& e) {
        const std::string text = std::string("the reply is not JSON: ") + e.what();
        throw RequestFailure{"Error: " + text, text};
    }
}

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
        const json& type_v = entry[2];
        if (!date_v.is_string())
            throw std::runtime_error("the date of archive entry " + std::to_string(i + 1) + " is not a text");
        const std::string url = url_v.is_string() ? url_v.get<std::string>() : cf::dump_json(url_v);
        const std::string file_name = url_file_name(url);

        change_status([&](DownloadStatus& s) {
            s.current_file = file_name;
            s.current_file_index = static_cast<std::int64_t>(i) + 1;
            s.progress = static_cast<std::int64_t>((static_cast<double>(i) / static_cast<double>(n)) * 100.0);
        });
        print_line("下载文件: " + url);

        const auto fail = [&](const std::string& detail) -> json {
            print_line("下载文件失败: " + url + ", 错误: " + detail);
            change_status([](DownloadStatus& s) { s.is_downloading = false; });
            return reply(false, "下载文件失败: " + file_name);
        };
        const std::string lower = lower_ascii(url);
        if (!url_v.is_string() || (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0))
            return fail("only http and https URLs are fetched");
        if (!plain_file_name(file_name))
            return fail("the archive's file name \"" + file_name +
                        "\" is not a plain name (letters, digits, \".\", \"_\", \"-\")");

        const fs::path path = archive_path(file_name);
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
        std::int64_t length = 0;
        std::uint64_t received = 0;
        HttpGet get(
            settings,
            [&](const std::optional<std::string>& header) {
                if (header) {
                    const std::optional<std::int64_t> v = cf::parse_integer(*header);
                    if (!v) throw std::runtime_error("the length header \"" + *header + "\" is not a whole number");
                    length = *v;
                }
                file.reset(std::fopen(path.c_str(), "wb"));
                if (!file) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
            },
            [&](const char* data, std::size_t size) {
                if (std::fwrite(data, 1, size, file.get()) != size)
                    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
                received += size;
                if (length > 0) {
                    const double file_percent = std::floor(
                        (static_cast<double>(received) / static_cast<double>(length)) * 100.0);
                    const double progress =
                        (static_cast<double>(static_cast<std::int64_t>(i) * 100) + file_percent) / static_cast<double>(n);
                    change_status([&](DownloadStatus& s) { s.progress = static_cast<std::int64_t>(progress); });
                }
            });
        const HttpOutcome out = get.run(url);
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
        if (length > 0 && received < static_cast<std::uint64_t>(length))
            return fail("the body ended after " + std::to_string(received) + " of " + std::to_string(length) + " bytes");
        downloaded_.push_back(Downloaded{date_v.get<std::string>(), path, type_v.is_string() ? type_v.get<std::string>() : ""});
        print_line("下载成功: " + file_name);
    }
    return std::nullopt;
}

void Update::replace_store(const fs::path& archive, std::uint64_t limit) {
    print_line("解压全部数据文件: " + archive.string() + " 到 " + api_.dir().string());
    const fs::path staging = tmp_ / kStaging;
    fs::remove_all(staging);
    const fs::path fresh = staging / "new";
    const fs::path old = staging / "old";
    fs::create_directories(fresh);
    unpack(archive, fresh, "stockhis", limit);
    const fs::path unpacked = fresh / "stockhis";
    if (!fs::is_directory(fs::symlink_status(unpacked)))
        throw std::runtime_error("the full archive " + archive.filename().string() + " holds no stockhis/ folder");
    // The old store goes aside only now, and comes back when the new one cannot take its place.
    const bool had_store = fs::exists(fs::symlink_status(store_));
    if (had_store) fs::rename(store_, old);
    try {
        fs::rename(unpacked, store_);
    } catch (...) {
        if (had_store) {
            std::error_code ec;
            fs::rename(old, store_, ec);
        }
        throw;
    }
    fs::remove_all(staging);
    print_line("全部数据解压完成");
}

void Update::process(const Downloaded& d, std::uint64_t limit) {
    if (d.type == "all") {
        replace_store(d.path, limit);
    } else if (d.type == "inc") {
        print_line("解压增量数据文件: " + d.path.string());
        fs::remove_all(tmp_ / "inc");
        unpack(d.path, tmp_, "inc", limit);
        print_line("增量数据解压完成");
        merge_increment(tmp_ / "inc", store_);
    }
}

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

json Update::run(const json& data_type) {
    // Whatever ends the update, it ends with is_downloading false.
    struct DownloadingReset {
        bool armed = false;
        ~DownloadingReset() {
            if (armed) change_status([](DownloadStatus& s) { s.is_downloading = false; });
        }
    } downloading_reset;

    try {
        fs::create_directories(tmp_);
        fs::create_directories(store_);
        const std::optional<std::string> last = last_download_date();

        json doc;
        Settings settings;
        try {
            settings = read_settings();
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
        if (code == doc.end() || !code->is_string() || code->get<std::string>() != "200")
            return reply(false, "数据申请失败");
        const auto data = doc.find("data");
        if (data == doc.end() || empty_value(*data)) return reply(true, "没有新数据需要更新");
        if (!data->is_array()) throw std::runtime_error("the server's data is not a list");
        if (data->size() < 2) return reply(true, "没有新数据需要更新");
        const json entries(data->begin() + 1, data->end());

        std::vector<fs::path> leftovers;
        for (const fs::directory_entry& e : fs::directory_iterator(tmp_)) leftovers.push_back(e.path());
        for (const fs::path& p : leftovers) fs::remove_all(p);

        change_status([&](DownloadStatus& s) {
            s = DownloadStatus{true, "", 0, static_cast<std::int64_t>(entries.size()), 0};
        });
        downloading_reset.armed = true;
        if (std::optional<json> failure = download_all(settings, entries)) return *failure;
        change_status([](DownloadStatus& s) {
            s.is_downloading = false;
            s.progress = 100;
        });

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

// ---- Close price -----------------------------------------------------------------------------

// Lines of a file as text mode reads them: CR LF, LF and a lone CR each end a line.
class LineReader {
public:
    explicit LineReader(const fs::path& file) : in_(file, std::ios::binary) {
        if (!in_) throw std::runtime_error("cannot open " + file.string());
    }
    bool next(std::string& line) {
        line.clear();
        int c;
        bool any = false;
        while ((c = in_.get()) != std::char_traits<char>::eof()) {
            any = true;
            if (c == '\n') return true;
            if (c == '\r') {
                if (in_.peek() == '\n') in_.get();
                return true;
            }
            line.push_back(static_cast<char>(c));
        }
        if (in_.bad()) throw std::runtime_error("cannot read the file");
        return any;
    }

private:
    std::ifstream in_;
};

double close_price(const fs::path& dir, const json& code, const json& date) {
    if (!code.is_string()) throw std::runtime_error("the stock code is not a text: " + cf::dump_json(code));
    const std::string& c = code.get_ref<const std::string&>();
    if (c.size() != 6 || !all_digits(c)) return 0.0;
    std::string folder;
    if (starts_with_any(c, {"30", "00"}))
        folder = "stockhis/szday";
    else if (starts_with_any(c, {"60", "68"}))
        folder = "stockhis/shday";
    else
        return 0.0;
    fs::path file = dir / folder / (c + ".txt");
    if (!fs::exists(file)) {
        file = dir / folder / (c + ".csv");
        if (!fs::exists(file)) return 0.0;
    }
    const std::optional<std::string> wanted =
        date.is_string() ? std::optional<std::string>(date.get<std::string>()) : std::nullopt;
    LineReader reader(file);
    std::string raw;
    if (!reader.next(raw)) throw std::runtime_error(file.filename().string() + " is empty");
    (void)cf::decode(raw, cf::Encoding::Gbk);  // the header must be text like the rest
    while (reader.next(raw)) {
        const std::string line = cf::decode(raw, cf::Encoding::Gbk);
        const std::string_view stripped = cf::strip(line);
        if (stripped.empty()) continue;
        const std::vector<std::string> fields = cf::split(stripped, ',');
        if (fields.size() < 5) continue;
        if (!wanted || cf::strip(fields[0]) != *wanted) continue;
        const std::string_view cell = cf::strip(fields[4]);
        const std::optional<double> v = cf::parse_number(cell);
        if (!v) throw std::runtime_error("the close \"" + std::string(cell) + "\" is not a number");
        return *v;
    }
    return 0.0;
}

}  // namespace

// ---- Public operations -----------------------------------------------------------------------

json update_data(Api& api, const json& data_type) {
    if (auto refusal = api.require_login()) return *refusal;
    std::unique_lock lock(g_update_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return reply(false, "数据更新失败: another data update is running; try again when it has ended");
    Update update(api);
    return update.run(data_type);
}

json get_data_update_status(Api& api) {
    const fs::path file = api.path(kStatusFile);
    json value = kNotDownloaded;
    std::lock_guard lock(g_status_file_mutex);
    if (fs::exists(file)) {
        try {
            json doc = cf::read_json_file(file.string());
            if (!doc.is_object()) throw std::runtime_error(std::string(kStatusFile) + " does not hold a JSON object");
            const auto it = doc.find("last_download_date");
            const json found = it == doc.end() ? json(kNotDownloaded) : *it;
            if (!doc.contains("model")) {
                doc["model"] = "opensale";
                cf::write_json_file(file.string(), doc);
            }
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

json download_status_record() { return status_json(status_copy()); }

void reset_download_status() {
    change_status([](DownloadStatus& s) { s = DownloadStatus{}; });
}

double get_stock_close_price(const Api& api, const json& code, const json& date) {
    try {
        return close_price(api.dir(), code, date);
    } catch (const std::exception& e) {
        print_line(std::string("获取股票收盘价失败: ") + utf8_safe(e.what()));
        return 0.0;
    }
}

json get_market_data(const Api& api, const json& start_date, const json& end_date) {
    const fs::path file = api.path("stockhis/zhishu/sh.000001.csv");
    try {
        std::error_code ec;
        if (!fs::exists(file, ec)) {
            print_line("大盘数据文件不存在: " + file.string());
            return json::object();
        }
        cf::tinypd table(file.string());
        table.pick("date", ">=", cf::to_value(start_date));
        table.pick("date", "<=", cf::to_value(end_date));
        const cf::tinypd::Row dates = table.get_col("date");
        const cf::tinypd::Row closes = table.get_col("close");
        json d = json::array();
        json c = json::array();
        json nv = json::array();
        for (const cf::Value& v : dates) d.push_back(cf::to_json(v));
        for (const cf::Value& v : closes) c.push_back(cf::to_json(v));
        if (!closes.empty()) {
            for (const cf::Value& v : closes)
                if (!v.is_number()) throw std::runtime_error("the close \"" + cf::to_text(v) + "\" is not a number");
            const double first = closes.front().as_double();
            if (first == 0.0) throw std::runtime_error("the first close of the range is 0");
            for (const cf::Value& v : closes) nv.push_back(v.as_double() / first);
        }
        json out = json::object();
        out["dates"] = std::move(d);
        out["close_prices"] = std::move(c);
        out["net_values"] = std::move(nv);
        return out;
    } catch (const std::exception& e) {
        print_line(std::string("获取大盘数据失败: ") + utf8_safe(e.what()));
        return json::object();
    }
}

}  // namespace app
