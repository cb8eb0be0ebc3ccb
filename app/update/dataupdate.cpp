// The data update and its page queries (app/update/dataupdate.h): the update's settings, the
// download-status record, the listing, the downloads and the status file.
#include "app/update/dataupdate.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/accounts/session.h"
#include "app/recovery.h"
#include "app/reply.h"
#include "app/update/archive.h"
#include "app/update/download.h"
#include "app/update/increment.h"
#include "common/atomic_file.h"
#include "common/print_line.h"
#include "common/textcodec.h"
#include "common/value.h"

namespace app {

using cf::print_line;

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

// The download-status record: written by the update, read by get_download_status. Every access
// holds its mutex, so a reader always gets the five members as last written together.
class DownloadStatusRecord {
public:
    template <class F>
    void change(F&& f) {
        std::lock_guard lock(mutex_);
        f(status_);
    }

    DownloadStatus copy() {
        std::lock_guard lock(mutex_);
        return status_;
    }

private:
    std::mutex mutex_;
    DownloadStatus status_;
};

DownloadStatusRecord download_status;

// One update at a time: updates share the scratch folder, the store and data_status.json.
std::mutex g_update_mutex;
// Every read-modify-write of data_status.json (the update's and the status query's).
std::mutex g_status_file_mutex;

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

// ---- Settings --------------------------------------------------------------------------------

struct Settings {
    std::string server;
    TransferLimits limits;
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
    const std::optional<std::int64_t> n = cf::all_ascii_digits(*v) ? cf::parse_integer(*v) : std::nullopt;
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
    if (!is_http_url(*server))
        throw std::runtime_error("the data server address \"" + *server +
                                 "\" (TAVREL_DATA_SERVER) must begin with http:// or https://");
    s.server = *server;
    while (!s.server.empty() && s.server.back() == '/') s.server.pop_back();
    s.limits.connect_timeout = env_whole_number("TAVREL_CONNECT_TIMEOUT", 10, 86400);
    s.limits.stall_timeout = env_whole_number("TAVREL_STALL_TIMEOUT", 30, 86400);
    s.limits.download_timeout = env_whole_number("TAVREL_DOWNLOAD_TIMEOUT", 1800, 86400);
    s.unpack_limit = unpack_limit_setting();
    return s;
}

// ---- Failures of the update ------------------------------------------------------------------

// The request to the data server failed; `printed` is the diagnostic line, `reason` follows the
// reply's prefix.
struct RequestFailure {
    std::string printed;
    std::string reason;
};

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
        if (!(cf::is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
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
            throw std::runtime_error("the date \"" + cf::utf8_safe(text) + "\" of archive entry " +
                                     std::to_string(i + 1) + " is not a day written YYYY-MM-DD");
    }
}

// The file of one download in the scratch folder. It is written where it lies, piece by piece
// (the page may watch it grow; a download cut short leaves what it received), each piece one
// write of the writer's fault hook.
class DownloadFile {
public:
    // Creates the file, emptying a file of that name.
    explicit DownloadFile(fs::path path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ < 0) throw std::runtime_error("cannot create " + path_.string() + ": " + std::strerror(errno));
    }
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;
    ~DownloadFile() { close(); }

    void write(const char* data, std::size_t size) {
        if (const int err = cf::write_piece(fd_, std::string_view(data, size))) {
            note(err);
            throw std::runtime_error("cannot write " + path_.string() + ": " + std::strerror(err));
        }
    }
    // Closes the file: 0, or the errno of the failure.
    int close() noexcept {
        if (fd_ < 0) return 0;
        const int err = ::close(fd_) == 0 ? 0 : errno;
        fd_ = -1;
        note(err);
        return err;
    }
    // Whether a write or the close failed because the disk (or the user's quota) is full.
    bool disk_full() const noexcept { return disk_full_; }
    void remove() noexcept { ::unlink(path_.c_str()); }

private:
    void note(int err) noexcept {
        if (err == ENOSPC || err == EDQUOT) disk_full_ = true;
    }

    fs::path path_;
    int fd_ = -1;
    bool disk_full_ = false;
};

class Update {
public:
    explicit Update(const Workspace& ws) : ws_(ws), tmp_(ws.path("tmp")), store_(ws.path("stockhis")) {}

    json run(const json& data_type);

private:
    std::optional<std::string> last_download_date();
    json request(const Settings& settings, const std::string& url);
    // Downloads every entry; the failure reply when a download fails.
    std::optional<json> download_all(const Settings& settings, const json& entries);
    fs::path archive_path(const std::string& file_name);
    void process(const Downloaded& d, std::uint64_t limit);
    void write_last_date(const std::string& date);

    const Workspace& ws_;
    fs::path tmp_;
    fs::path store_;
    std::vector<Downloaded> downloaded_;
    std::set<std::string> used_names_;    // lower-case file names taken in tmp/ by this update
    std::uint64_t downloaded_bytes_ = 0;  // the bytes of the archives downloaded so far
};

std::optional<std::string> Update::last_download_date() {
    const fs::path file = ws_.path(kStatusFile);
    std::lock_guard lock(g_status_file_mutex);
    if (!fs::exists(file)) return std::nullopt;
    const json doc = cf::read_json_file(file.string());
    if (!doc.is_object()) throw std::runtime_error(std::string(kStatusFile) + " does not hold a JSON object");
    const auto it = doc.find("last_download_date");
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw std::runtime_error(std::string(kStatusFile) +
                                 ": last_download_date is not a text: " + cf::dump_json(*it));
    const std::string date = it->get<std::string>();
    if (date == kNotDownloaded) return std::nullopt;
    return date;
}

json Update::request(const Settings& settings, const std::string& url) {
    constexpr std::size_t kMaxReply = std::size_t{64} << 20;
    std::string body;
    const HttpOutcome out = http_get(
        url, settings.limits, [](const std::optional<std::string>&) {},
        [&](const char* data, std::size_t size) {
            if (body.size() + size > kMaxReply) throw std::runtime_error("the reply is larger than 64 MiB");
            body.append(data, size);
        });
    switch (out.failure) {
        case HttpFailure::status:
            throw RequestFailure{"HTTP Error: " + std::to_string(out.status) + " - " + out.reason, out.reason};
        case HttpFailure::unreachable: throw RequestFailure{"URL Error: " + out.reason, out.reason};
        case HttpFailure::other: throw RequestFailure{"Error: " + out.reason, out.reason};
        case HttpFailure::none: break;
    }
    if (!cf::valid_utf8(body))
        throw RequestFailure{"Error: the reply is not UTF-8 text", "the reply is not UTF-8 text"};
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
    for (int k = 2; used_names_.count(cf::ascii_lower(name)) != 0 || cf::ascii_lower(name) == "inc" ||
                    cf::ascii_lower(name) == kStaging;
         ++k)
        name = std::to_string(k) + "-" + file_name;
    used_names_.insert(cf::ascii_lower(name));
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
        const json& type_v = entry[2];  // the date is a text: check_entry_dates
        const std::string url = url_v.is_string() ? url_v.get<std::string>() : cf::dump_json(url_v);
        const std::string file_name = url_file_name(url);

        download_status.change([&](DownloadStatus& s) {
            s.current_file = file_name;
            s.current_file_index = static_cast<std::int64_t>(i) + 1;
            s.progress = static_cast<std::int64_t>((static_cast<double>(i) / static_cast<double>(n)) * 100.0);
        });
        print_line("下载文件: " + url);

        const auto fail = [&](const std::string& detail) -> json {
            std::string line = "下载文件失败: " + url + ", 错误: ";
            line += detail;
            print_line(line);
            download_status.change([](DownloadStatus& s) { s.is_downloading = false; });
            return reply(false, "下载文件失败: " + file_name);
        };
        if (!url_v.is_string() || !is_http_url(url)) return fail("only http and https URLs are fetched");
        if (!plain_file_name(file_name))
            return fail("the archive's file name \"" + file_name +
                        "\" is not a plain name (letters, digits, \".\", \"_\", \"-\")");

        const fs::path path = archive_path(file_name);
        std::optional<DownloadFile> file;
        std::int64_t length = 0;
        std::uint64_t received = 0;
        // No archive may be larger than it may unpack to, and the archives of one update may not
        // be larger together: an endless, oversized or endlessly listed download ends here
        // instead of filling the disk. The piece that would pass a limit is not written.
        const std::uint64_t limit = settings.unpack_limit;
        const std::uint64_t room = limit - downloaded_bytes_;  // what this archive may still add
        const std::string limit_text = "the limit of " + std::to_string(limit >> 20) + " MiB (TAVREL_UNPACK_LIMIT_MB)";
        const std::string total_text = "the archives of this update are larger together than " + limit_text;
        const HttpOutcome out = http_get(
            url, settings.limits,
            [&](const std::optional<std::string>& header) {
                if (header) {
                    const std::optional<std::int64_t> v = cf::parse_integer(*header);
                    if (!v) throw std::runtime_error("the length header \"" + *header + "\" is not a whole number");
                    length = *v;
                    if (length > 0 && static_cast<std::uint64_t>(length) > limit)
                        throw std::runtime_error("the length header announces " + std::to_string(length) +
                                                 " bytes, more than " + limit_text);
                    if (length > 0 && static_cast<std::uint64_t>(length) > room)
                        throw std::runtime_error("the length header announces " + std::to_string(length) + " bytes; " +
                                                 total_text);
                }
                file.emplace(path);
            },
            [&](const char* data, std::size_t size) {
                if (size > limit - received)
                    throw std::runtime_error("the body is larger than " + limit_text + "; the transfer was stopped");
                if (size > room - received) throw std::runtime_error(total_text + "; the transfer was stopped");
                file->write(data, size);
                received += size;
                if (length > 0) {
                    const double file_percent =
                        std::floor((static_cast<double>(received) / static_cast<double>(length)) * 100.0);
                    const double progress = (static_cast<double>(static_cast<std::int64_t>(i) * 100) + file_percent) /
                                            static_cast<double>(n);
                    download_status.change(
                        [&](DownloadStatus& s) { s.progress = static_cast<std::int64_t>(progress); });
                }
            });
        downloaded_bytes_ += received;
        if (file) {
            const int closed = file->close();
            // A download that met a full disk leaves nothing behind: its file could never be whole.
            if (file->disk_full()) file->remove();
            if (closed != 0 && out.failure == HttpFailure::none)
                return fail("cannot write " + path.string() + ": " + std::strerror(closed));
        }
        switch (out.failure) {
            case HttpFailure::status: return fail(std::to_string(out.status) + " - " + out.reason);
            case HttpFailure::unreachable:
            case HttpFailure::other: return fail(out.reason);
            case HttpFailure::none: break;
        }
        if (length > 0 && received < static_cast<std::uint64_t>(length))
            return fail("the body ended after " + std::to_string(received) + " of " + std::to_string(length) +
                        " bytes");
        downloaded_.push_back(
            Downloaded{date_v.get<std::string>(), path, type_v.is_string() ? type_v.get<std::string>() : ""});
        print_line("下载成功: " + file_name);
    }
    return std::nullopt;
}

void Update::process(const Downloaded& d, std::uint64_t limit) {
    if (d.type == "all") {
        print_line("解压全部数据文件: " + d.path.string() + " 到 " + ws_.dir().string());
        replace_store(d.path, store_, tmp_ / kStaging, limit);
        print_line("全部数据解压完成");
    } else if (d.type == "inc") {
        print_line("解压增量数据文件: " + d.path.string());
        fs::remove_all(tmp_ / "inc");
        unpack_archive(d.path, tmp_, "inc", limit);
        print_line("增量数据解压完成");
        merge_increment(tmp_ / "inc", store_);
    }
}

void Update::write_last_date(const std::string& date) {
    const fs::path file = ws_.path(kStatusFile);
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
            if (armed) download_status.change([](DownloadStatus& s) { s.is_downloading = false; });
        }
    } downloading_reset;

    try {
        // The scratch folder is emptied below: a link there could lead to a folder of the user's.
        if (fs::is_symlink(fs::symlink_status(tmp_)))
            throw std::runtime_error("临时文件夹 tmp 是符号链接，不能使用: " + tmp_.string());
        // A store left half-changed by an update that was cut short is put right first.
        recover_market_store(ws_.dir());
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
        if (data == doc.end() || !cf::truthy(*data)) return reply(true, "没有新数据需要更新");
        if (!data->is_array()) throw std::runtime_error("the server's data is not a list");
        if (data->size() < 2) return reply(true, "没有新数据需要更新");
        const json entries(data->begin() + 1, data->end());
        check_entry_dates(entries);

        // Emptied from the program folder's own descriptor: nothing behind a link is deleted.
        cf::remove_folder_contents(ws_.dir().string(), "tmp");

        download_status.change([&](DownloadStatus& s) {
            s = DownloadStatus{true, "", 0, static_cast<std::int64_t>(entries.size()), 0};
        });
        downloading_reset.armed = true;
        if (std::optional<json> refused = download_all(settings, entries)) return *refused;
        download_status.change([](DownloadStatus& s) {
            s.is_downloading = false;
            s.progress = 100;
        });

        std::string latest;
        for (const Downloaded& d : downloaded_) {
            latest = d.date;
            process(d, settings.unpack_limit);
        }
        if (!latest.empty()) write_last_date(latest);
        ws_.log_operation("update_data", "更新数据", data_type);
        return reply(true, "数据更新成功");
    } catch (const RequestFailure& f) {
        print_line(f.printed);
        return reply(false, "数据申请失败: " + f.reason);
    } catch (const std::exception& e) {
        return failure("数据更新失败: ", cf::utf8_safe(e.what()), "update_data");
    }
}

}  // namespace

// ---- Public operations -----------------------------------------------------------------------

json update_data(const Workspace& ws, const json& data_type) {
    std::unique_lock lock(g_update_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return reply(false, kUpdateBusyMessage);
    Update update(ws);
    return update.run(data_type);
}

json get_data_update_status(const Workspace& ws) {
    const fs::path file = ws.path(kStatusFile);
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
            print_line(std::string("读取数据状态文件失败: ") + cf::utf8_safe(e.what()));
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

json get_download_status() {
    json r = json::object();
    r["success"] = true;
    r["status"] = download_status_record();
    return r;
}

json download_status_record() { return status_json(download_status.copy()); }

void reset_download_status() {
    download_status.change([](DownloadStatus& s) { s = DownloadStatus{}; });
}

}  // namespace app
