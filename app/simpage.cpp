#include "app/simpage.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/api.h"
#include "common/print_line.h"
#include "common/textcodec.h"
#include "common/tinypd.h"
#include "common/value.h"
#include "engine/stockmap.h"

namespace app {

namespace fs = std::filesystem;
using cf::print_line;
using cf::utf8_safe;

namespace {

// ---- Day files ---------------------------------------------------------------------------------

// A file's bytes and whether reading stopped at a failure before its end.
struct FileBytes {
    std::string bytes;
    bool failed = false;
};

FileBytes read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    FileBytes out;
    char chunk[1 << 16];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        out.bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (in.eof()) break;
    }
    out.failed = in.bad();
    return out;
}

// Lines of a file's bytes as text mode reads them: CR LF, LF and a lone CR each end a line. When
// the reading failed, the bytes after the last line end are no line: the failure is met there.
class Lines {
public:
    explicit Lines(const FileBytes& f) : text_(f.bytes), failed_(f.failed) {}
    bool next(std::string_view& line) {
        if (pos_ == text_.size()) {
            if (failed_) throw std::runtime_error("cannot read the file");
            return false;
        }
        const std::size_t end = text_.find_first_of("\r\n", pos_);
        if (end == std::string_view::npos) {
            if (failed_) throw std::runtime_error("cannot read the file");
            line = text_.substr(pos_);
            pos_ = text_.size();
            return true;
        }
        line = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        if (text_[end] == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        return true;
    }

private:
    std::string_view text_;
    bool failed_;
    std::size_t pos_ = 0;
};

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes)
        if (s.substr(0, p.size()) == p) return true;
    return false;
}

// The text of a stock code; throws for any other value.
const std::string& code_text(const json& code) {
    if (!code.is_string()) throw std::runtime_error("the stock code is not a text: " + cf::dump_json(code));
    return code.get_ref<const std::string&>();
}

// The day file of a code: `<code>.txt`, else `<code>.csv`, in `stockhis/szday` for codes from
// 00 and 30 and in `stockhis/shday` for 60 and 68. None for any other code (six ASCII digits
// only) and when neither file exists; what the file system throws goes through.
std::optional<fs::path> day_file(const fs::path& dir, const std::string& c) {
    if (c.size() != 6 || !cf::all_ascii_digits(c)) return std::nullopt;
    std::string folder;
    if (starts_with_any(c, {"30", "00"}))
        folder = "stockhis/szday";
    else if (starts_with_any(c, {"60", "68"}))
        folder = "stockhis/shday";
    else
        return std::nullopt;
    fs::path file = dir / folder / (c + ".txt");
    if (!fs::exists(file)) {
        file = dir / folder / (c + ".csv");
        if (!fs::exists(file)) return std::nullopt;
    }
    return file;
}

// Hands the stripped date and close cells of every line of a day file after its header to
// `row`, in file order, while `row` returns true. Blank lines and lines of fewer than five fields
// are passed over, but every line up to the last one handed on must decode (GBK), the header
// included. Throws for an empty file, a line that does not decode and a failed read, when the
// reading gets there.
template <class F>
void scan_rows(const fs::path& file, F&& row) {
    const FileBytes bytes = read_whole(file);
    Lines lines(bytes);
    std::string_view raw;
    if (!lines.next(raw)) throw std::runtime_error(file.filename().string() + " is empty");
    (void)cf::decode(raw, cf::Encoding::Gbk);  // the header must be text like the rest
    while (lines.next(raw)) {
        const std::string line = cf::decode(raw, cf::Encoding::Gbk);
        const std::string_view stripped = cf::strip(line);
        if (stripped.empty()) continue;
        // The first and the fifth field of the comma-separated line, if it has five.
        std::size_t cut[5];
        std::size_t n = 0;
        for (std::size_t p = stripped.find(','); p != std::string_view::npos && n < 5; p = stripped.find(',', p + 1))
            cut[n++] = p;
        if (n < 4) continue;
        const std::string_view date = cf::strip(stripped.substr(0, cut[0]));
        const std::size_t close_end = n == 5 ? cut[4] : stripped.size();
        const std::string_view close = cf::strip(stripped.substr(cut[3] + 1, close_end - cut[3] - 1));
        if (!row(date, close)) return;
    }
}

std::string bad_close(std::string_view cell) {
    return "the close \"" + std::string(cell) + "\" is not a number";
}

// ---- Index curve -------------------------------------------------------------------------------

// The index curve over the current rows of `table` between two dates.
json curve(cf::tinypd& table, const json& start_date, const json& end_date) {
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
}

}  // namespace

// ---- The reads ---------------------------------------------------------------------------------

struct StoreReads::State {
    State(const Api& a, bool r) : api(a), reuse(r) {}

    const Api& api;
    bool reuse;
    std::mutex mutex;  // guards everything below but the slots' files, which are read once

    // One code's day file as read once: the first row of each date up to the point where the
    // reading failed (if it did), ordered by date number, and what a search for a date without a
    // row runs into (that failure, or the end of the file: 0.0).
    struct Row {
        std::uint32_t date = 0;
        std::int32_t bad = -1;  // index into `bad_cells` when the close is not a number
        double close = 0.0;
    };
    struct DayFile {
        std::vector<Row> rows;
        std::vector<std::string> bad_cells;
        std::optional<std::string> failure;
    };
    // A code's day file, read once by the first thread that needs it, outside the lock.
    struct Slot {
        std::once_flag read;
        DayFile file;
    };
    std::unordered_map<std::string, std::uint32_t, engine::TextHash, std::equal_to<>> dates;  // date text -> number
    std::unordered_map<std::string, std::unique_ptr<Slot>> files;                     // by code

    // The index file: looked for once, loaded once; every range starts from all its rows.
    std::optional<bool> index_exists;
    std::optional<cf::tinypd> index;
    std::vector<std::int64_t> index_ids;
    struct Curve {
        json value;
        std::optional<std::string> failure;  // the printed line of a failed range
    };
    std::map<std::pair<std::string, std::string>, Curve> curves;

    std::uint32_t date_number(std::string_view text) {
        auto it = dates.find(text);
        if (it == dates.end()) it = dates.emplace(std::string(text), static_cast<std::uint32_t>(dates.size())).first;
        return it->second;
    }

    // Reads the day file of `code` without the lock; numbers its dates under it.
    DayFile load(const std::string& code) {
        DayFile f;
        std::vector<std::string> row_dates;
        try {
            const std::optional<fs::path> file = day_file(api.dir(), code);
            if (!file) return f;
            scan_rows(*file, [&](std::string_view date, std::string_view cell) {
                Row r;
                row_dates.emplace_back(date);
                if (const std::optional<double> v = cf::parse_number(cell)) {
                    r.close = *v;
                } else {
                    r.bad = static_cast<std::int32_t>(f.bad_cells.size());
                    f.bad_cells.emplace_back(cell);
                }
                f.rows.push_back(r);
                return true;
            });
        } catch (const std::exception& e) {
            f.failure = e.what();
        }
        {
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < f.rows.size(); ++i) f.rows[i].date = date_number(row_dates[i]);
        }
        // The first row of a date answers for it.
        std::stable_sort(f.rows.begin(), f.rows.end(), [](const Row& a, const Row& b) { return a.date < b.date; });
        f.rows.erase(std::unique(f.rows.begin(), f.rows.end(), [](const Row& a, const Row& b) { return a.date == b.date; }),
                     f.rows.end());
        f.rows.shrink_to_fit();
        return f;
    }

    double close_reused(const json& code, const json& date) {
        const std::string& c = code_text(code);
        Slot* slot;
        {
            std::lock_guard lock(mutex);
            auto it = files.find(c);
            if (it == files.end()) it = files.emplace(c, std::make_unique<Slot>()).first;
            slot = it->second.get();
        }
        std::call_once(slot->read, [&] { slot->file = load(c); });
        const DayFile& f = slot->file;
        std::unique_lock lock(mutex);  // the date numbers
        if (date.is_string()) {
            if (auto d = dates.find(date.get_ref<const std::string&>()); d != dates.end()) {
                const auto row = std::lower_bound(f.rows.begin(), f.rows.end(), d->second,
                                                  [](const Row& r, std::uint32_t n) { return r.date < n; });
                if (row != f.rows.end() && row->date == d->second) {
                    if (row->bad >= 0) throw std::runtime_error(bad_close(f.bad_cells[static_cast<std::size_t>(row->bad)]));
                    return row->close;
                }
            }
        }
        lock.unlock();
        if (f.failure) throw std::runtime_error(*f.failure);
        return 0.0;
    }

    double close_once(const json& code, const json& date) {
        const std::optional<fs::path> file = day_file(api.dir(), code_text(code));
        if (!file) return 0.0;
        const std::string* wanted = date.is_string() ? &date.get_ref<const std::string&>() : nullptr;
        double found = 0.0;
        scan_rows(*file, [&](std::string_view d, std::string_view cell) {
            if (wanted == nullptr || d != *wanted) return true;
            const std::optional<double> v = cf::parse_number(cell);
            if (!v) throw std::runtime_error(bad_close(cell));
            found = *v;
            return false;
        });
        return found;
    }

    json market_data(const json& start_date, const json& end_date) {
        const fs::path file = api.path("stockhis/zhishu/sh.000001.csv");
        try {
            if (!index_exists || !reuse) {
                std::error_code ec;
                index_exists = fs::exists(file, ec);
            }
            if (!*index_exists) {
                print_line("大盘数据文件不存在: " + file.string());
                return json::object();
            }
            if (!reuse) {
                cf::tinypd table(file.string());
                return curve(table, start_date, end_date);
            }
            if (!index) {
                index.emplace(file.string());
                index_ids = index->ids;
            } else if (!index->load_error.empty()) {
                // A table that failed to load is told about at each range, as a fresh load would.
                print_line("Exception create tinypd " + index->load_error);
            }
            // Ranges between two texts are worked out once; a failure is printed at each lookup.
            const bool keyed = start_date.is_string() && end_date.is_string();
            std::pair<std::string, std::string> key;
            if (keyed) {
                key = {start_date.get<std::string>(), end_date.get<std::string>()};
                if (auto it = curves.find(key); it != curves.end()) {
                    if (it->second.failure) print_line(*it->second.failure);
                    return it->second.value;
                }
            }
            Curve got;
            try {
                index->ids = index_ids;
                index->len = static_cast<std::int64_t>(index_ids.size());
                got.value = curve(*index, start_date, end_date);
            } catch (const std::exception& e) {
                got.value = json::object();
                got.failure = std::string("获取大盘数据失败: ") + utf8_safe(e.what());
                print_line(*got.failure);
            }
            if (!keyed) return got.value;
            return curves.emplace(std::move(key), std::move(got)).first->second.value;
        } catch (const std::exception& e) {
            print_line(std::string("获取大盘数据失败: ") + utf8_safe(e.what()));
            return json::object();
        }
    }
};

StoreReads::StoreReads(const Api& api, bool reuse) : state_(std::make_unique<State>(api, reuse)) {}

StoreReads::~StoreReads() = default;

double StoreReads::close_price(const json& code, const json& date) {
    try {
        return state_->reuse ? state_->close_reused(code, date) : state_->close_once(code, date);
    } catch (const std::exception& e) {
        print_line(std::string("获取股票收盘价失败: ") + utf8_safe(e.what()));
        return 0.0;
    }
}

json StoreReads::market_data(const json& start_date, const json& end_date) {
    std::lock_guard lock(state_->mutex);
    return state_->market_data(start_date, end_date);
}

}  // namespace app
