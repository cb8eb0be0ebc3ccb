#include "app/runs/simulation_page.h"

#include <algorithm>
#include <cmath>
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

#include "app/reply.h"
#include "app/runs/run_state.h"
#include "app/runs/run_workers.h"
#include "common/atomic_file.h"
#include "common/commfunc.h"
#include "common/jsonio.h"
#include "common/print_line.h"
#include "common/text_lines.h"
#include "common/textcodec.h"
#include "common/thread_pool.h"
#include "common/tinypd.h"
#include "common/value.h"
#include "engine/enginefiles.h"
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

// Whether `p` exists; a path that cannot be looked at counts as missing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The text of a stock code; throws for any other value.
const std::string& code_text(const json& code) {
    if (!code.is_string()) throw std::runtime_error("the stock code is not a text: " + cf::dump_json(code));
    return code.get_ref<const std::string&>();
}

// The day file of a code: `<code>.txt`, else `<code>.csv`, in its folder below `stockhis`
// (cf::day_folder). None for a code other than six ASCII digits, one without a folder, and when
// neither file exists; what the file system throws goes through.
std::optional<fs::path> day_file(const fs::path& dir, const std::string& c) {
    if (c.size() != 6 || !cf::all_ascii_digits(c)) return std::nullopt;
    const std::optional<std::string_view> day_folder = cf::day_folder(c);
    if (!day_folder) return std::nullopt;
    const fs::path folder = fs::path("stockhis") / *day_folder;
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
    cf::TextLines lines(bytes.bytes, bytes.failed);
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

std::string bad_close(std::string_view cell) { return "the close \"" + std::string(cell) + "\" is not a number"; }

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
    State(fs::path d, bool r) : dir(std::move(d)), reuse(r) {}

    const fs::path dir;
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
    std::unordered_map<std::string, std::uint32_t, cf::TextHash, std::equal_to<>> dates;  // date text -> number
    std::unordered_map<std::string, std::unique_ptr<Slot>> files;                         // by code

    // The index file: looked for once, loaded once; every range starts from all its rows.
    std::optional<bool> index_exists;
    std::optional<cf::tinypd> index;
    std::vector<std::int64_t> index_ids;
    struct Curve {  // NOLINT(bugprone-exception-escape): json() is noexcept; the throw seen in it is unreachable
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
            const std::optional<fs::path> file = day_file(dir, code);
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
        f.rows.erase(
            std::unique(f.rows.begin(), f.rows.end(), [](const Row& a, const Row& b) { return a.date == b.date; }),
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
                    if (row->bad >= 0)
                        throw std::runtime_error(bad_close(f.bad_cells[static_cast<std::size_t>(row->bad)]));
                    return row->close;
                }
            }
        }
        lock.unlock();
        if (f.failure) throw std::runtime_error(*f.failure);
        return 0.0;
    }

    double close_once(const json& code, const json& date) {
        const std::optional<fs::path> file = day_file(dir, code_text(code));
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
        const fs::path file = dir / "stockhis/zhishu/sh.000001.csv";
        try {
            if (!index_exists || !reuse) index_exists = is_file(file);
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

StoreReads::StoreReads(fs::path dir, bool reuse) : state_(std::make_unique<State>(std::move(dir), reuse)) {}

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

// ---- The page: the engine's files under localdata/moni as the page reads them ------------------

namespace {

using engine::EvalField;
using engine::Strictness;

struct EvalRec {
    double totalReturn = 0, marketReturn = 0, annualReturn = 0, marketAnnualReturn = 0, maxDrawdown = 0,
           marketMaxDrawdown = 0, beta = 0, alpha = 0, sharp = 0;
    std::int64_t buyCount = 0, sellCount = 0;
};

// The records of an engine record file as the page reads them (engine::Strictness::
// skip_short_lines): what stopped the reading is printed after `message`.
template <class Record>
std::vector<Record> read_records(std::optional<std::string> (*reader)(const std::string&, Strictness,
                                                                      std::vector<Record>&),
                                 const fs::path& file, const char* message) {
    std::vector<Record> out;
    if (const std::optional<std::string> failure = reader(file.string(), Strictness::skip_short_lines, out))
        print_line(message + *failure);
    return out;
}

// The evaluation line, the first line of the file (engine::EvalReading::page); all zero when it
// is missing, empty, of another number of values or does not parse (`message` is printed with
// the reason of a failure).
EvalRec read_eval(const fs::path& file, const char* message) {
    if (!is_file(file)) return {};
    try {
        const std::string bytes = cf::read_file_bytes(file.string());
        const std::string text = cf::decode(cf::first_line(bytes), cf::Encoding::Gbk);
        const std::string_view stripped = cf::strip(text);
        if (stripped.empty()) return {};
        const engine::EvalLine line(stripped, engine::EvalReading::page);
        if (!line.holds()) {
            print_line("发现异常值数量的eval文件: " + file.string() +
                       ", 值数量: " + std::to_string(line.fields().size()));
            return {};
        }
        if (line.with_market_annual()) print_line("发现11个值的eval文件: " + file.string());
        // In the order of the values on the line: the first that does not parse ends the reading.
        return EvalRec{
            .totalReturn = line.value(EvalField::total_rate),
            .marketReturn = line.value(EvalField::dp_rate),
            .annualReturn = line.value(EvalField::annual_rate),
            .marketAnnualReturn = line.with_market_annual() ? line.market_annual() : 0.0,
            .maxDrawdown = line.value(EvalField::p_d),
            .marketMaxDrawdown = line.value(EvalField::dp_p_d),
            .beta = line.value(EvalField::beta),
            .alpha = line.value(EvalField::alpha),
            .sharp = line.value(EvalField::sharp),
            .buyCount = line.count(EvalField::buycount),
            .sellCount = line.count(EvalField::salecount),
        };
    } catch (const std::exception& e) {
        print_line(message + std::string(e.what()));
    }
    return {};
}

// The index's net value on each day of an asset history (or the index return of the evaluation
// line spread evenly over the records where the index has no value).
std::vector<double> market_values(StoreReads& reads, const std::vector<engine::AssetEntry>& assets, const EvalRec& e) {
    std::vector<double> out;
    if (assets.empty()) return out;
    const double first = assets.front().asset.d();
    if (first == 0) throw std::domain_error("the first asset record of " + assets.front().date + " is 0");
    // Date -> the index's net value of that date (the later of two rows of a date), pointing into
    // the index curve.
    std::unordered_map<std::string_view, const json*> market;
    std::vector<std::string> other_dates;  // the text form of dates that are not texts
    const json m = reads.market_data(json(assets.front().date), json(assets.back().date));
    if (m.is_object() && !m.empty()) {
        const json& dates = m.at("dates");
        const json& values = m.at("net_values");
        const std::size_t n = std::min(dates.size(), values.size());
        market.reserve(n);
        other_dates.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::string_view key;
            if (dates[i].is_string()) {
                key = dates[i].get_ref<const std::string&>();
            } else {
                other_dates.push_back(dates[i].dump());
                key = other_dates.back();
            }
            market.insert_or_assign(key, &values[i]);
        }
    }
    const double n = static_cast<double>(assets.size());
    const double r = std::pow(1 + e.marketReturn, 1 / n) - 1;
    out.reserve(assets.size());
    for (std::size_t i = 0; i < assets.size(); ++i) {
        auto it = market.find(assets[i].date);
        // The curve's net values are doubles.
        out.push_back(it != market.end() ? it->second->get<double>() : std::pow(1 + r, static_cast<double>(i + 1)));
    }
    return out;
}

// A clone as the page shows it: what its files and the store's reads gave.
struct ClonePage {
    std::string id;
    std::string name;
    std::vector<engine::AssetEntry> assets;  // at least one record
    std::vector<double> market;              // the index's net value on each asset day
    EvalRec eval;
    double cash = 0.0;
    double position_value = 0.0;
    std::vector<engine::SlotRecord> positions;
    std::vector<double> current;  // the close of each position's stock on the last asset day, or 0
    std::vector<engine::OperationRecord> trades;
    std::vector<engine::PromptRecord> prompts;

    double total_asset() const { return (cash + position_value) / 10000; }
    double available_balance() const { return cash / 10000; }
    double position_value_10k() const { return position_value / 10000; }
};

// A series as the page shows it, without its clones.
struct SeriesPage {  // NOLINT(bugprone-exception-escape): json() is noexcept; the throw seen in it is unreachable
    std::string id;
    json name;
    json threshold;
    std::vector<engine::AssetEntry> assets;
    std::vector<double> market;
    EvalRec eval;
    double total = 0.0, balance = 0.0, position_value = 0.0;  // sums over the clones
};

// One clone folder; no value when it has no asset record.
std::optional<ClonePage> clone_page(StoreReads& reads, const fs::path& dir, const std::string& folder,
                                    const std::string& series_name) {
    const std::size_t cut = folder.rfind('_');
    const std::string tail = folder.substr(cut + 1);
    const auto n = cf::parse_integer(cf::strip(tail));
    if (!n) throw std::invalid_argument("the clone folder " + folder + " does not end in a number");

    ClonePage c;
    c.id = folder;
    c.name = series_name + "的分身" + std::to_string(*n + 1);
    c.assets = read_records(engine::read_assets, dir / "assets.txt", "读取分身资产文件失败: ");
    c.eval = read_eval(dir / "eval.txt", "读取分身评估文件失败: ");

    for (const double cash : read_records(engine::read_moneys, dir / "moneys.txt", "读取分身可用余额文件失败: "))
        c.cash += cash;

    c.positions = read_records(engine::read_slots, dir / "stocks.txt", "读取分身持仓文件失败: ");
    c.current.assign(c.positions.size(), 0.0);
    for (std::size_t k = 0; k < c.positions.size(); ++k) {
        const std::int64_t shares = c.positions[k].shares.i();
        if (shares > 0 && !c.assets.empty())
            c.current[k] = reads.close_price(json(c.positions[k].code), json(c.assets.back().date));
        c.position_value += static_cast<double>(shares) * c.current[k];
    }

    c.trades = read_records(engine::read_oprs, dir / "oprs.txt", "读取分身成交记录文件失败: ");
    c.prompts = read_records(engine::read_prompts, dir / "prompt.txt", "读取分身明日提示文件失败: ");
    c.market = market_values(reads, c.assets, c.eval);
    if (c.assets.empty()) return std::nullopt;
    return c;
}

// ---- The page's reply, as a JSON tree or straight as its text ----------------------------------
//
// The members of the reply are written once (put_*) to a writer: a TreeWriter builds the JSON
// tree, a TextWriter the text that cf::dump_json gives for that tree. A piece is a value written
// by a writer of its own (a clone, on a worker), placed whole into another.

class TreeWriter {  // NOLINT(bugprone-exception-escape): json() is noexcept; the throw seen in it is unreachable
public:
    using Piece = json;

    void begin_object() { open(json::object()); }
    void begin_array() { open(json::array()); }
    void end_object() { stack_.pop_back(); }
    void end_array() { stack_.pop_back(); }
    void key(const char* k) { key_ = k; }
    void boolean(bool b) { place(json(b)); }
    void value(double d) { place(json(d)); }
    void value(std::int64_t n) { place(json(n)); }
    void value(std::string_view s) { place(json(std::string(s))); }
    void value(const std::string& s) { place(json(s)); }
    void value(const json& j) { place(json(j)); }
    void piece(Piece&& p) { place(std::move(p)); }
    Piece take() { return std::move(root_); }

private:
    json* place(json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        json& member = top[key_];
        member = std::move(v);
        return &member;
    }
    void open(json&& v) { stack_.push_back(place(std::move(v))); }

    json root_;
    std::vector<json*> stack_;
    std::string key_;
};

// The text of a value and the first error that cf::dump_json would have thrown for it (a text
// that is not UTF-8): kept until the whole reply is known, since a failed call replies without it.
struct TextPiece {
    std::string text;
    std::exception_ptr fault;
};

class TextWriter {
public:
    using Piece = TextPiece;

    void begin_object() { open('{'); }
    void begin_array() { open('['); }
    void end_object() { close('}'); }
    void end_array() { close(']'); }
    void key(const char* k) {
        item();
        cf::append_json_text(out_.text, k);
        out_.text += ": ";
        after_key_ = true;
    }
    void boolean(bool b) {
        item();
        out_.text += b ? "true" : "false";
    }
    void value(double d) {
        item();
        cf::append_json_number(out_.text, d);
    }
    void value(std::int64_t n) {
        item();
        cf::append_json_number(out_.text, n);
    }
    void value(std::string_view s) {
        item();
        guarded([&] { cf::append_json_text(out_.text, s); });
    }
    void value(const std::string& s) { value(std::string_view(s)); }
    void value(const json& j) {
        item();
        guarded([&] { cf::append_json(out_.text, j); });
    }
    void piece(Piece&& p) {
        item();
        out_.text += p.text;
        p.text = std::string();
        if (!out_.fault) out_.fault = std::move(p.fault);
    }
    Piece take() { return std::move(out_); }

private:
    // Before a key, or a value that is not a member's: the separator from the one before it.
    void item() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (firsts_.empty()) return;
        if (!firsts_.back()) out_.text += ", ";
        firsts_.back() = false;
    }
    void open(char c) {
        item();
        out_.text += c;
        firsts_.push_back(true);
    }
    void close(char c) {
        firsts_.pop_back();
        out_.text += c;
    }
    template <class F>
    void guarded(F&& write) {
        try {
            write();
        } catch (const std::invalid_argument&) {
            if (!out_.fault) out_.fault = std::current_exception();
        }
    }

    Piece out_;
    std::vector<bool> firsts_;  // per open array or object: nothing written in it yet
    bool after_key_ = false;
};

// One member of the reply: its key, then its value.
template <class W, class V>
void put(W& w, const char* key, const V& value) {
    w.key(key);
    w.value(value);
}

template <class W>
void put_members(W&) {}

template <class W, class V, class... Rest>
void put_members(W& w, const char* key, const V& value, const Rest&... rest) {
    put(w, key, value);
    put_members(w, rest...);
}

// One object of the reply, given its members as key, value, key, value, ...
template <class W, class... Members>
void put_object(W& w, const Members&... members) {
    w.begin_object();
    put_members(w, members...);
    w.end_object();
}

template <class W>
void put_evals(W& w, const EvalRec& e) {
    put(w, "totalReturn", e.totalReturn);
    put(w, "annualReturn", e.annualReturn);
    put(w, "beta", e.beta);
    put(w, "alpha", e.alpha);
    put(w, "maxDrawdown", e.maxDrawdown);
    put(w, "buyCount", e.buyCount);
    put(w, "sellCount", e.sellCount);
}

// Net-value points of an asset history against the index.
template <class W>
void put_points(W& w, const std::vector<engine::AssetEntry>& assets, const std::vector<double>& market) {
    w.begin_array();
    for (std::size_t i = 0; i < assets.size(); ++i)
        put_object(w, "date", assets[i].date, "strategyValue", assets[i].asset.d() / assets.front().asset.d(),
                   "marketValue", market[i]);
    w.end_array();
}

template <class W>
void put_clone(W& w, const ClonePage& c, const json& threshold) {
    w.begin_object();
    put(w, "id", c.id);
    put(w, "name", c.name);
    put(w, "startDate", c.assets.front().date);
    put(w, "endDate", c.assets.back().date);
    put(w, "totalAsset", c.total_asset());
    put(w, "availableBalance", c.available_balance());
    put(w, "positionValue", c.position_value_10k());
    put_evals(w, c.eval);
    put(w, "initialAmount", c.assets.front().asset.d() / 10000);
    put(w, "buyThreshold", threshold);
    w.key("netValueData");
    put_points(w, c.assets, c.market);
    w.key("positions");
    w.begin_array();
    for (std::size_t k = 0; k < c.positions.size(); ++k) {
        const engine::SlotRecord& p = c.positions[k];
        put_object(w, "code", p.code, "name", p.codename, "buyDate", p.buydate, "buyPrice", p.buyprice.d(), "costPrice",
                   p.realprice.d(), "shares", p.shares.i(), "stopLossPrice", p.zsprice.d(), "currentPrice",
                   c.current[k]);
    }
    w.end_array();
    w.key("trades");
    w.begin_array();
    for (const engine::OperationRecord& t : c.trades)
        put_object(w, "date", t.date, "code", t.code, "name", t.codename, "type", t.opr, "price", t.price.d(),
                   "quantity", t.shares.i(), "amount", t.money.d(), "fee", t.fees.d());
    w.end_array();
    w.key("prompts");
    w.begin_array();
    for (const engine::PromptRecord& p : c.prompts) put_object(w, "type", p.opr.text(), "code", p.code.view());
    w.end_array();
    w.end_object();
}

// `aliases`: the clones, each written by a writer of its own; each is released once placed.
template <class W>
void put_series(W& w, const SeriesPage& s, std::vector<typename W::Piece>& aliases) {
    w.begin_object();
    put(w, "id", s.id);
    put(w, "name", s.name);
    put(w, "startDate", s.assets.empty() ? std::string_view() : std::string_view(s.assets.front().date));
    put(w, "endDate", s.assets.empty() ? std::string_view() : std::string_view(s.assets.back().date));
    put(w, "totalAsset", s.total);
    put(w, "availableBalance", s.balance);
    put(w, "positionValue", s.position_value);
    put_evals(w, s.eval);
    put(w, "initialAmount", s.assets.empty() ? 0.0 : s.assets.front().asset.d() / 10000);
    put(w, "buyThreshold", s.threshold);
    w.key("netValueData");
    put_points(w, s.assets, s.market);
    w.key("aliases");
    w.begin_array();
    for (typename W::Piece& p : aliases) {
        w.piece(std::move(p));
        p = typename W::Piece();
    }
    w.end_array();
    w.end_object();
}

// One series folder, written to `w` unless neither it nor a clone has asset records.
template <class W>
void write_series(const RunContext& ctx, StoreReads& reads, const fs::path& dir, const std::string& id, W& w) {
    SeriesPage s;
    s.id = id;
    s.name = "策略" + id;
    s.threshold = 0.0;
    const fs::path cfg_file = ctx.path("celue/cfgs") / (id + ".json");
    if (is_file(cfg_file)) {
        try {
            const json cfg = cf::read_json_file(cfg_file.string());
            if (!cfg.is_object()) throw std::runtime_error(cfg_file.string() + " does not hold a JSON object");
            json got_name = s.name;
            json got_threshold = s.threshold;
            if (auto it = cfg.find("strategyName"); it != cfg.end()) got_name = *it;
            if (auto it = cfg.find("buyThreshold"); it != cfg.end()) got_threshold = *it;
            s.name = std::move(got_name);
            s.threshold = std::move(got_threshold);
        } catch (const std::exception& e) {
            print_line(std::string("读取策略配置文件失败: ") + e.what());
        }
    }
    // The text form in which the engine prints a value: a name that is not a text still names the
    // clones.
    const std::string name_text = cf::to_text(cf::to_value(s.name));

    s.assets = read_records(engine::read_assets, dir / "assets.txt", "读取策略资产文件失败: ");
    s.eval = read_eval(dir / "eval.txt", "读取策略评估文件失败: ");

    const std::string mark = id + "_";
    std::vector<fs::path> clones;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        std::error_code ec;
        if (!entry.is_directory(ec)) continue;
        if (entry.path().filename().string().find(mark) == std::string::npos) continue;
        clones.push_back(entry.path());
    }
    // The clones on all cores, each written on its worker; each one's printed lines go out in
    // folder order, and the first failure in that order ends the call.
    struct Entry {
        std::optional<typename W::Piece> value;
        double total = 0.0, balance = 0.0, position_value = 0.0;
        std::string printed;
        std::exception_ptr error;
    };
    RunPool workers(ctx.runs.form());
    cf::OrderedTasks<Entry> work(workers.pool(), clones.size(), 2 * workers.window(), [&](std::size_t i) {
        Entry e;
        cf::PrintCapture capture;
        try {
            if (std::optional<ClonePage> c = clone_page(reads, clones[i], clones[i].filename().string(), name_text)) {
                W cw;
                put_clone(cw, *c, s.threshold);
                e.value = cw.take();
                e.total = c->total_asset();
                e.balance = c->available_balance();
                e.position_value = c->position_value_10k();
            }
        } catch (...) {
            e.error = std::current_exception();
        }
        e.printed = capture.take();
        return e;
    });
    std::vector<typename W::Piece> aliases;
    for (std::size_t i = 0; i < clones.size(); ++i) {
        Entry e = work.take(i);
        cf::print_text(e.printed);
        if (e.error) std::rethrow_exception(e.error);
        if (!e.value) continue;
        s.total += e.total;
        s.balance += e.balance;
        s.position_value += e.position_value;
        aliases.push_back(std::move(*e.value));
    }
    s.market = market_values(reads, s.assets, s.eval);
    if (s.assets.empty() && aliases.empty()) return;
    put_series(w, s, aliases);
}

// The page's reply written to `w`: {"success": true, "data": [...]}; on a failure, what failed
// (printed), and `w` holds nothing of use.
template <class W>
std::optional<std::string> write_page(const RunContext& ctx, StoreReads& reads, W& w) {
    try {
        w.begin_object();
        w.key("success");
        w.boolean(true);
        w.key("data");
        w.begin_array();
        const fs::path store = ctx.path("localdata/moni");
        if (fs::exists(store)) {
            for (const fs::directory_entry& entry : fs::directory_iterator(store)) {
                std::error_code ec;
                if (!entry.is_directory(ec)) continue;
                write_series(ctx, reads, entry.path(), entry.path().filename().string(), w);
            }
        }
        w.end_array();
        w.end_object();
        return std::nullopt;
    } catch (const std::exception& e) {
        // The reply carries the bare error; the printed line says what failed.
        print_line(std::string("获取模拟成交数据失败: ") + e.what());
        return std::string(e.what());
    }
}

}  // namespace

json simulation_data(const RunContext& ctx, StoreReads& reads) {
    TreeWriter w;
    if (const std::optional<std::string> failure = write_page(ctx, reads, w)) return reply(false, *failure);
    return w.take();
}

std::string simulation_text(const RunContext& ctx, StoreReads& reads) {
    TextWriter w;
    if (const std::optional<std::string> failure = write_page(ctx, reads, w))
        return cf::dump_json(reply(false, *failure));
    TextPiece page = w.take();
    if (page.fault) std::rethrow_exception(page.fault);
    return std::move(page.text);
}

json get_simulation_data(const RunContext& ctx) {
    StoreReads reads(ctx.dir());
    return simulation_data(ctx, reads);
}

std::string get_simulation_data_text(const RunContext& ctx) {
    StoreReads reads(ctx.dir());
    return simulation_text(ctx, reads);
}

double get_stock_close_price(const fs::path& dir, const json& code, const json& date) {
    return StoreReads(dir, false).close_price(code, date);
}

json get_market_data(const fs::path& dir, const json& start_date, const json& end_date) {
    return StoreReads(dir, false).market_data(start_date, end_date);
}

}  // namespace app
