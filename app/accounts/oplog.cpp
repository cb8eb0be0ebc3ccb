#include "app/accounts/oplog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <vector>

#include "app/reply.h"
#include "common/atomic_file.h"
#include "common/csv.h"
#include "common/fd.h"
#include "common/print_line.h"
#include "common/textcodec.h"
#include "common/value.h"

namespace app {

namespace fs = std::filesystem;

bool is_secret_name(std::string_view name) {
    const std::string lower = cf::ascii_lower(name);
    static constexpr const char* kWords[] = {"pass",   "pwd",     "secret",     "token",
                                             "apikey", "api_key", "credential", "private"};
    for (const char* word : kWords)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

namespace {

// One value of the parameters' text form; `nested` inside an array or object, where texts are
// quoted. The form is that of cf::to_text for a cf::Value, written here from the JSON itself
// because a Value holds no whole number above 2^63 - 1, and a logged one keeps every digit. `hide_secrets` leaves out
// the object members that is_secret_name marks.
void append_params(std::string& out, const json& v, bool nested, bool hide_secrets) {
    switch (v.type()) {
        case json::value_t::null: out += "None"; break;
        case json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: {
            char buf[24];
            const auto r = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>())
                                                  : std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
            out.append(buf, r.ptr);
            break;
        }
        case json::value_t::number_float: cf::append_double(out, v.get<double>()); break;
        case json::value_t::string:
            if (nested)
                cf::append_quoted_text(out, v.get_ref<const std::string&>());
            else
                out += v.get_ref<const std::string&>();
            break;
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const json& e : v) {
                if (!first) out += ", ";
                first = false;
                append_params(out, e, true, hide_secrets);
            }
            out.push_back(']');
            break;
        }
        case json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (hide_secrets && is_secret_name(it.key())) continue;
                if (!first) out += ", ";
                first = false;
                cf::append_quoted_text(out, it.key());
                out += ": ";
                append_params(out, it.value(), true, hide_secrets);
            }
            out.push_back('}');
            break;
        }
        case json::value_t::binary:
        case json::value_t::discarded: throw std::invalid_argument("the parameters hold a value that has no text form");
    }
}

std::string params_text(const json& params, bool hide_secrets) {
    if (cf::json_deeper_than(params))
        throw std::invalid_argument("the parameters nest arrays and objects deeper than " +
                                    std::to_string(cf::kMaxJsonDepth) + " levels");
    std::string out;
    append_params(out, params, false, hide_secrets);
    return out;
}

}  // namespace

std::string operation_params_text(const json& params) { return params_text(params, false); }
std::string log_params_text(const json& params) { return params_text(params, true); }

std::string now_timestamp() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

// ---------------------------------------------------------------------------------------------
// Operation log

namespace {

// Reads the last byte of the open file `fd`, `size` bytes long (more than 0), into `last`, again
// when interrupted: pread's answer (1; 0 when the file has become shorter; -1, errno set).
ssize_t read_last_byte(int fd, off_t size, char& last) noexcept {
    ssize_t got;
    do {
        got = ::pread(fd, &last, 1, size - 1);
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace

OperationLog::OperationLog(fs::path file) : file_(std::move(file)) {}

void OperationLog::append(const std::string& operator_name, const std::string& function_name,
                          const std::string& operation_name, const std::string& params_text) {
    std::lock_guard lock(mutex_);
    fs::create_directories(file_.parent_path());
    const std::string row =
        cf::csv_format_row({operator_name, function_name, operation_name, now_timestamp(), params_text});
    const std::string path = file_.string();
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot read the size of " + path + ": " + std::strerror(err));
    }
    // A new (or empty) file gets the header row in the same write as its first entry; a file whose
    // last row lacks its line end (cut short, or edited by hand) gets one first, so that the new
    // row starts a line of its own.
    std::string bytes;
    if (st.st_size == 0) {
        bytes = cf::csv_format_row({kLogColumns[0], kLogColumns[1], kLogColumns[2], kLogColumns[3], kLogColumns[4]});
    } else {
        char last = 0;
        const ssize_t got = read_last_byte(fd, st.st_size, last);
        if (got != 1) {
            const int err = got < 0 ? errno : EIO;
            ::close(fd);
            throw std::runtime_error("cannot read the end of " + path + ": " + std::strerror(err));
        }
        if (last != '\n' && last != '\r') bytes = "\r\n";
    }
    bytes += row;
    // One write, so that the row reaches the file whole or, when the process is ended during it,
    // as the one torn last row that the next start cuts off (repair_tail). A write that stops
    // short is taken back, so that no later row follows a torn one.
    ssize_t wrote;
    do {
        wrote = ::write(fd, bytes.data(), bytes.size());
    } while (wrote < 0 && errno == EINTR);
    if (wrote < 0 || static_cast<std::size_t>(wrote) != bytes.size()) {
        const int err = wrote < 0 ? errno : EIO;
        if (wrote > 0 && ::ftruncate(fd, st.st_size) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path +
                                     ", and the part of the row written stays: " + std::strerror(err));
        }
        ::close(fd);
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
    }
    if (::close(fd) != 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

namespace {

// The length of the leading part of a log's bytes made of whole rows, each with its line end, as
// cf::csv_parse reads them: fields are quoted as cf::csv_format_row writes them, and a line end
// inside a quoted field belongs to the field and ends no row. What follows that part is a row
// cut short: one without its line end, or with a quoted field that is never closed.
std::size_t whole_rows_end(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::size_t whole = 0;
    while (i < n) {
        // The fields of one row, up to the line end that closes it.
        for (;;) {
            if (text[i] == '"') {
                for (++i;;) {
                    const std::size_t quote = text.find('"', i);
                    if (quote == std::string_view::npos) return whole;  // never closed
                    if (quote + 1 < n && text[quote + 1] == '"') {
                        i = quote + 2;  // a quote inside the field
                        continue;
                    }
                    i = quote + 1;
                    break;
                }
            }
            // Up to the comma or line end; after a closing quote this text belongs to the field.
            const std::size_t stop = text.find_first_of(",\r\n", i);
            if (stop == std::string_view::npos) return whole;  // no line end
            i = stop;
            if (text[i] != ',') break;
            if (++i == n) return whole;
        }
        // CR LF, LF or a lone CR.
        if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
        whole = ++i;
    }
    return whole;
}

}  // namespace

void OperationLog::repair_tail() noexcept {
    try {
        std::lock_guard lock(mutex_);
        const std::string path = file_.string();
        const std::string folder = file_.parent_path().string();
        const cf::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) {
            if (errno == ENOENT) return;
            throw cf::io_error("cannot open", folder, errno);
        }
        // A symbolic link in the log's place is not followed.
        const cf::Fd fd(::openat(dir.get(), file_.filename().c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            const int err = errno;
            if (err == ENOENT) return;
            if (err == ELOOP) throw std::runtime_error(path + " is a symbolic link; it is not followed");
            throw cf::io_error("cannot open", path, err);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw cf::io_error("cannot read the size of", path, errno);
        if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a regular file");
        // A log that ends with a line end has no torn last row: whatever an older version left
        // inside it stays as it is (cutting there could take whole rows with it). Only the last
        // byte is read for that, so a whole log costs the start nothing.
        if (st.st_size == 0) return;
        char last = 0;
        const ssize_t r1 = read_last_byte(fd.get(), st.st_size, last);
        if (r1 < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
        if (r1 == 1 && (last == '\n' || last == '\r')) return;
        const std::string bytes = cf::read_fd_bytes(fd.get(), path);
        const std::size_t keep = whole_rows_end(bytes);
        if (keep < bytes.size() && ::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0)
            throw std::runtime_error("cannot cut the torn last row of " + path + ": " + std::strerror(errno));
    } catch (const std::exception& e) {
        cf::print_line(std::string("修复操作日志末尾失败: ") + e.what());
    } catch (...) {
        cf::print_line("修复操作日志末尾失败: unknown error");
    }
}

namespace {

// A filter argument: none when it is not given or blank after trimming.
std::optional<std::string> filter_text(const json& f, const char* name) {
    if (f.is_string()) {
        const std::string_view s = cf::strip(f.get_ref<const std::string&>());
        if (s.empty()) return std::nullopt;
        return std::string(s);
    }
    if (!cf::truthy(f)) return std::nullopt;
    throw std::invalid_argument(std::string(name) + " must be a text");
}

std::int64_t whole_number(const json& v, const char* name) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    throw std::invalid_argument(std::string(name) + " must be a whole number");
}

struct LogTable {
    std::vector<std::string> header;
    std::vector<cf::CsvRow> rows;

    // Column of a title; the last one where a changed header repeats it.
    std::size_t column(const char* title) const {
        for (std::size_t i = header.size(); i-- > 0;)
            if (header[i] == title) return i;
        throw std::runtime_error(std::string("the log has no column ") + title);
    }
    static const std::string& field(const cf::CsvRow& row, std::size_t col, const char* title) {
        if (col >= row.size()) throw std::runtime_error(std::string("an entry of the log lacks the field ") + title);
        return row[col];
    }
};

}  // namespace

json OperationLog::query(const json& page, const json& page_size, const json& operator_filter,
                         const json& operation_name, const json& start_time, const json& end_time) const {
    std::error_code ec;
    if (!fs::exists(file_, ec))
        return json{{"success", true}, {"data", json::array()}, {"total", 0}, {"page", page}, {"page_size", page_size}};

    std::string bytes;
    {
        std::lock_guard lock(mutex_);  // an append in progress is seen whole or not at all
        bytes = cf::read_file_bytes(file_.string());
    }
    if (!cf::valid_utf8(bytes)) throw std::runtime_error(file_.string() + " is not UTF-8 text");
    std::vector<cf::CsvRow> rows = cf::csv_parse(bytes);

    LogTable t;
    std::size_t r = 0;
    while (r < rows.size() && rows[r].empty()) ++r;
    if (r < rows.size()) t.header = std::move(rows[r++]);
    for (; r < rows.size(); ++r)
        if (!rows[r].empty()) t.rows.push_back(std::move(rows[r]));

    const auto by_operator = filter_text(operator_filter, "operator");
    const auto by_name = filter_text(operation_name, "operation_name");
    const auto from = filter_text(start_time, "start_time");
    const auto to = filter_text(end_time, "end_time");
    auto keep = [&](std::optional<std::string> const& want, const char* title, auto&& test) {
        if (!want) return;
        const std::size_t col = t.column(title);
        std::vector<cf::CsvRow> kept;
        for (auto& row : t.rows)
            if (test(cf::strip(LogTable::field(row, col, title)), std::string_view(*want)))
                kept.push_back(std::move(row));
        t.rows = std::move(kept);
    };
    keep(by_operator, kLogColumns[0], [](std::string_view a, std::string_view b) { return a == b; });
    keep(by_name, kLogColumns[2], [](std::string_view a, std::string_view b) { return a == b; });
    keep(from, kLogColumns[3], [](std::string_view a, std::string_view b) { return a >= b; });
    keep(to, kLogColumns[3], [](std::string_view a, std::string_view b) { return a <= b; });

    if (t.rows.size() >= 2) {
        const std::size_t col = t.column(kLogColumns[3]);
        for (const auto& row : t.rows) LogTable::field(row, col, kLogColumns[3]);
        // Newest first; entries of the same second keep their file order.
        std::stable_sort(t.rows.begin(), t.rows.end(),
                         [col](const cf::CsvRow& a, const cf::CsvRow& b) { return a[col] > b[col]; });
    }

    const std::int64_t p = whole_number(page, "page");
    const std::int64_t size = whole_number(page_size, "page_size");
    const auto total = static_cast<std::int64_t>(t.rows.size());
    json data = json::array();
    // Pages count from 1; a page or page size below 1 holds no entry.
    if (p >= 1 && size >= 1 && p - 1 <= total / size) {
        const std::int64_t start = (p - 1) * size;
        const std::int64_t end = start + std::min(size, total - start);
        for (std::int64_t i = start; i < end; ++i) {
            const cf::CsvRow& row = t.rows[static_cast<std::size_t>(i)];
            json entry = json::object();
            for (std::size_t c = 0; c < t.header.size(); ++c)
                entry[t.header[c]] = c < row.size() ? json(row[c]) : json(nullptr);
            data.push_back(std::move(entry));
        }
    }
    return json{
        {"success", true}, {"data", std::move(data)}, {"total", total}, {"page", page}, {"page_size", page_size}};
}

}  // namespace app
