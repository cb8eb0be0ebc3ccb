#include "app/update/increment.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/update/archive.h"
#include "common/atomic_file.h"
#include "common/commfunc.h"
#include "common/csv.h"
#include "common/dates.h"
#include "common/print_line.h"
#include "common/textcodec.h"
#include "common/tinypd.h"
#include "common/value.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// ---- Small helpers ---------------------------------------------------------------------------

// The digit characters that are not decimal digits (numeric type Digit): superscripts and
// subscripts, the circled, parenthesized and full-stop digit forms (U+2460-U+24FF,
// U+2776-U+2792, U+1F100-U+1F10A), and the digits of the Ethiopic, New Tai Lue, Kharoshthi,
// Rumi and Brahmi numerals.
constexpr std::pair<char32_t, char32_t> kOtherDigitRanges[] = {
    {0xB2, 0xB3},     {0xB9, 0xB9},       {0x1369, 0x1371},   {0x19DA, 0x19DA},   {0x2070, 0x2070},
    {0x2074, 0x2079}, {0x2080, 0x2089},   {0x2460, 0x2468},   {0x2474, 0x247C},   {0x2488, 0x2490},
    {0x24EA, 0x24EA}, {0x24F5, 0x24FD},   {0x24FF, 0x24FF},   {0x2776, 0x277E},   {0x2780, 0x2788},
    {0x278A, 0x2792}, {0x10A40, 0x10A43}, {0x10E60, 0x10E68}, {0x11052, 0x1105A}, {0x1F100, 0x1F10A},
};

}  // namespace

bool is_digit_character(char32_t cp) {
    // Member names count the digit characters of Unicode 14: the decimal digits that came with
    // Unicode 15 (Kawi U+11F50, Nag Mundari U+1E4F0) make no name an indicator table, though
    // numbers are read with them.
    if (cf::is_decimal_digit(cp)) return !(cp >= 0x11F50 && cp <= 0x11F59) && !(cp >= 0x1E4F0 && cp <= 0x1E4F9);
    for (const auto& [lo, hi] : kOtherDigitRanges)
        if (cp >= lo && cp <= hi) return true;
    return false;
}

namespace {

// A name that holds at least one digit character (names that are not UTF-8 are read byte-wise
// for the ASCII digits only).
bool holds_digit(std::string_view name) {
    if (!cf::valid_utf8(name)) return std::any_of(name.begin(), name.end(), cf::is_ascii_digit);
    std::size_t pos = 0;
    while (pos < name.size())
        if (is_digit_character(cf::next_code_point(name, pos))) return true;
    return false;
}

// A file-name piece made of the safe characters of `s`.
std::string name_piece(std::string_view s) {
    std::string out;
    for (char c : s)
        if (cf::is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_') out += c;
    return out;
}

std::string in_quotes(std::string_view s) { return "\"" + cf::utf8_safe(s) + "\""; }

// ---- Reading -----------------------------------------------------------------------------------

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

    // The number of the record the last row came from, counted from 1.
    std::size_t record() const noexcept { return records_; }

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

// The first row of a file that holds cells, or nothing for a file of blank lines only.
std::optional<cf::CsvRow> first_row(const fs::path& file) {
    CsvReader reader(file, false);
    cf::CsvRow row;
    while (reader.next(row))
        if (!row.empty()) return row;
    return std::nullopt;
}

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

// Whether the file holds anything but white space (a header, at least).
bool holds_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::string block(1 << 16, '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (!cf::strip(std::string_view(block.data(), static_cast<std::size_t>(in.gcount()))).empty()) return true;
    }
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    return false;
}

// ---- Checks ------------------------------------------------------------------------------------

[[noreturn]] void refuse(std::string_view member, std::size_t record, const std::string& reason) {
    throw std::runtime_error(std::string(member) + " 第" + std::to_string(record) + "行: " + reason);
}

// Why a row cannot be written unquoted into a store file, or nothing: a cell holding a comma, a
// double quote or a line break. `what` names a cell ("cell", "header cell").
std::optional<std::string> unquotable_cell(const cf::CsvRow& row, std::string_view what) {
    for (std::size_t i = 0; i < row.size(); ++i)
        if (row[i].find_first_of(",\"\r\n") != std::string::npos)
            return std::string(what) + " " + std::to_string(i + 1) + " " + in_quotes(row[i]) +
                   " holds a comma, a double quote or a line break";
    return std::nullopt;
}

// Why a row cannot go into a store file whose header has `cells` cells, or nothing.
std::optional<std::string> plain_row_problem(const cf::CsvRow& row, std::size_t cells) {
    if (row.size() != cells)
        return "it has " + std::to_string(row.size()) + " cells, the file's header " + std::to_string(cells);
    return unquotable_cell(row, "cell");
}

bool is_store_number(std::string_view cell) {
    const std::optional<double> v = cf::parse_number(cf::strip(cell));
    return v && std::isfinite(*v);
}

std::string not_a_date(std::string_view what, std::string_view cell) {
    return std::string(what) + " " + in_quotes(cell) + " is not a day written YYYY-MM-DD";
}

// A table that the store's readers load with tinypd: it must load, and name `needed`.
void check_table(const fs::path& member, std::optional<cf::tinypd::Dtype> dtype,
                 std::initializer_list<const char*> needed) {
    const std::string name = member.filename().string();
    const cf::tinypd table(member.string(), "gbk", std::move(dtype));
    if (!table.load_error.empty()) throw std::runtime_error(name + " cannot be read as a table: " + table.load_error);
    if (!table.columns) throw std::runtime_error(name + " holds no header row");
    for (const char* column : needed)
        if (std::find(table.columns->begin(), table.columns->end(), column) == table.columns->end())
            throw std::runtime_error(name + ": its header names no column \"" + column + "\"");
}

// ---- Day rows ----------------------------------------------------------------------------------

const cf::CsvRow kDayHeader = {"date", "open", "high", "low", "close", "volume"};

// A code of inc.csv that may name a day file: six digits, or "sh."/"sz." and six digits.
bool usable_code(std::string_view code) {
    if (code.size() == 6) return cf::all_ascii_digits(code);
    if (code.size() == 9 && (code.substr(0, 3) == "sh." || code.substr(0, 3) == "sz."))
        return cf::all_ascii_digits(code.substr(3));
    return false;
}

void check_day_row(const cf::CsvRow& row, std::size_t record) {
    const auto bad = [&](const std::string& why) { refuse("inc.csv", record, why); };
    if (std::optional<std::string> problem = plain_row_problem(row, 7))
        bad(*problem + " (code, date, open, high, low, close, volume)");
    if (!usable_code(row[0])) bad("the code " + in_quotes(row[0]) + " is not six digits, or sh./sz. and six digits");
    if (!is_store_date(row[1])) bad(not_a_date("the date", row[1]));
    for (std::size_t i = 2; i < 7; ++i)
        if (!is_store_number(row[i]))
            bad("the " + kDayHeader[i - 1] + " " + in_quotes(row[i]) + " is not a finite number");
}

// Calls f(day file, row) for each row of inc.csv that goes to a day file, checked.
template <class F>
void for_each_day_row(const fs::path& member, const fs::path& store, F&& f) {
    CsvReader reader(member, true);
    cf::CsvRow row;
    if (!reader.next(row)) throw std::runtime_error("inc.csv holds no row");
    while (reader.next(row)) {
        if (row.empty()) continue;
        // Rows of a code that chooses no day folder are skipped.
        const std::optional<std::string_view> folder = cf::day_folder(row[0]);
        if (!folder) continue;
        check_day_row(row, reader.record());
        f(store / *folder / (row[0] + ".csv"), row);
    }
}

// ---- Ex-rights and prediction rows -------------------------------------------------------------

constexpr std::size_t kExDateCell = 15;

void check_ex_rights_row(const cf::CsvRow& row, std::size_t cells, std::size_t record) {
    const auto bad = [&](const std::string& why) { refuse("inc_cq.csv", record, why); };
    if (std::optional<std::string> problem = plain_row_problem(row, cells)) bad(*problem);
    if (row.size() <= kExDateCell) bad("it has no ex-date (the 16th cell)");
    if (!is_store_date(row[kExDateCell])) bad(not_a_date("the ex-date", row[kExDateCell]));
    // Transfer, bonus and cash per 10 shares: the loader reads a blank cell as 0.
    for (std::size_t i = 3; i <= 5; ++i)
        if (!cf::strip(row[i]).empty() && !is_store_number(row[i]))
            bad("cell " + std::to_string(i + 1) + " " + in_quotes(row[i]) + " is not a finite number");
}

void check_prediction_row(const cf::CsvRow& row, std::size_t cells, std::size_t date_cell, std::size_t record) {
    const auto bad = [&](const std::string& why) { refuse("preds.csv", record, why); };
    if (std::optional<std::string> problem = plain_row_problem(row, cells)) bad(*problem);
    if (!is_store_date(row[date_cell])) bad(not_a_date("the date", row[date_cell]));
}

// Where the rows of a member go: appended after the target's header row, or, when the target is
// missing or blank, copied in its place with the member's header, which must then be plain too.
struct RowsInto {
    bool copy = false;
    cf::CsvRow header;  // the header of the file the rows end up in
};

RowsInto rows_into(const fs::path& target, std::string_view member, const cf::CsvRow& member_header) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec)))
        if (std::optional<cf::CsvRow> header = first_row(target)) return RowsInto{false, std::move(*header)};
    if (std::optional<std::string> problem = unquotable_cell(member_header, "header cell")) refuse(member, 1, *problem);
    return RowsInto{true, member_header};
}

// ---- The increment -----------------------------------------------------------------------------

enum class Rule { names, chars, days, ex_rights, predictions };

// One member, read and checked, with the store files it changes.
struct Member {
    Rule rule;
    std::string name;
    fs::path path;
    fs::path target;               // every rule but `days`; empty: nothing to merge
    bool copy = false;             // the target is replaced by a copy of the member
    std::set<fs::path> day_files;  // `days`: every day file its rows go to
};

std::optional<Rule> rule_of(const std::string& name) {
    if (name == "stocknames.csv") return Rule::names;
    if (name.ends_with(".csv") && holds_digit(name)) return Rule::chars;
    if (name == "inc.csv") return Rule::days;
    if (name == "inc_cq.csv") return Rule::ex_rights;
    if (name == "preds.csv") return Rule::predictions;
    return std::nullopt;
}

void read_ex_rights(Member& m, const fs::path& store) {
    CsvReader reader(m.path, true);
    cf::CsvRow header, row;
    if (!reader.next(header)) throw std::runtime_error("inc_cq.csv holds no row");
    if (!reader.next(row) || row.empty()) return;  // the first data row chooses the file; none: nothing to do
    // The file is named by the ex-date of the first data row, so that one day's deliveries
    // share one file.
    const std::string piece = row.size() > kExDateCell ? name_piece(row[kExDateCell]) : std::string();
    m.target = store / "chuquan" / (piece.empty() ? std::string("cq_inc.csv") : "cq_" + piece + ".csv");
    const RowsInto into = rows_into(m.target, m.name, header);
    m.copy = into.copy;
    do {
        if (!row.empty()) check_ex_rights_row(row, into.header.size(), reader.record());
    } while (reader.next(row));
}

void read_predictions(Member& m, const fs::path& store) {
    m.target = store / "preds.csv";
    CsvReader reader(m.path, true);
    cf::CsvRow header, row;
    const bool has_header = reader.next(header);
    const RowsInto into = rows_into(m.target, m.name, header);
    m.copy = into.copy;
    const auto date = std::find_if(into.header.begin(), into.header.end(),
                                   [](const std::string& cell) { return cf::strip(cell) == "date"; });
    if (has_header && date == into.header.end())
        throw std::runtime_error(std::string(m.copy ? "preds.csv" : "stockhis/preds.csv") +
                                 ": its header names no column \"date\"");
    const auto date_cell = static_cast<std::size_t>(date - into.header.begin());
    while (reader.next(row))
        if (!row.empty()) check_prediction_row(row, into.header.size(), date_cell, reader.record());
}

// Reads and checks every member of `inc_dir`, in the order of their names.
std::vector<Member> read_members(const fs::path& inc_dir, const fs::path& store) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(inc_dir))
        if (e.is_regular_file() && !e.is_symlink()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<Member> members;
    for (const std::string& name : names) {
        const std::optional<Rule> rule = rule_of(name);
        if (!rule) continue;
        Member m{*rule, name, inc_dir / name, {}, false, {}};
        switch (m.rule) {
            case Rule::names:
                check_table(m.path, cf::tinypd::Dtype{{"代码", &cf::tinypd::text}}, {"代码", "名称", "mark"});
                m.target = store / "stocknames.csv";
                m.copy = true;
                break;
            case Rule::chars:
                check_table(m.path, std::nullopt, {"code"});
                m.target = store / "chars" / name;
                m.copy = true;
                break;
            case Rule::days:
                for_each_day_row(m.path, store,
                                 [&](const fs::path& file, const cf::CsvRow&) { m.day_files.insert(file); });
                break;
            case Rule::ex_rights: read_ex_rights(m, store); break;
            case Rule::predictions: read_predictions(m, store); break;
        }
        members.push_back(std::move(m));
    }
    return members;
}

void cover(const Member& m, cf::UndoJournal& journal) {
    for (const fs::path& file : m.day_files) journal.cover(file.string());
    if (m.target.empty()) return;
    if (m.copy)
        journal.cover_replacement(m.target.string());
    else
        journal.cover(m.target.string());
}

// Appends the rows after the member's first row to `target`, leaving out empty rows and rows
// that the target (or an earlier row of the member) already holds.
void append_new_rows(const fs::path& member, const fs::path& target, cf::UndoJournal& journal) {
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
    std::string rows;
    while (reader.next(row)) {
        if (row.empty()) continue;
        std::string text = cf::csv_format_row(row);
        if (present.insert(text).second) rows += text;
    }
    if (rows.empty()) return;
    if (!ends_with_line_end(target)) rows.insert(0, "\r\n");
    journal.append(target.string(), rows);
}

// A day file as the merge finds it when it first appends to it.
struct DayFile {
    std::optional<std::string> last_date;  // the date of its last row
    std::string lead;                      // what goes before the first row appended
};

DayFile open_day_file(const fs::path& file, cf::UndoJournal& journal) {
    const std::string header = cf::csv_format_row(kDayHeader);
    fs::create_directories(file.parent_path());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) {
        // Created whole with its header, so that no reader ever sees a day file without one.
        journal.create(file.string(), header);
        return DayFile{};
    }
    DayFile d;
    d.last_date = last_row_date(file);
    if (!ends_with_line_end(file)) d.lead = "\r\n";
    if (!d.last_date && !holds_text(file)) d.lead += header;  // an empty file gets its header first
    return d;
}

void merge_day_rows(const Member& m, const fs::path& store, cf::UndoJournal& journal) {
    std::unordered_map<std::string, DayFile> files;
    for_each_day_row(m.path, store, [&](const fs::path& file, const cf::CsvRow& row) {
        auto it = files.find(file.string());
        if (it == files.end()) it = files.emplace(file.string(), open_day_file(file, journal)).first;
        DayFile& d = it->second;
        const std::string& date = row[1];
        if (d.last_date && !(date > *d.last_date)) return;  // the file already has this day
        journal.append(file.string(), d.lead + cf::csv_format_row(cf::CsvRow(row.begin() + 1, row.end())));
        d.lead.clear();
        d.last_date = date;
    });
    cf::print_line("日k线数据处理完成");
}

void apply(const Member& m, const fs::path& store, cf::UndoJournal& journal) {
    switch (m.rule) {
        case Rule::names:
            journal.replace_with_copy(m.target.string(), m.path.string());
            cf::print_line("复制股票名称文件: " + m.name);
            break;
        case Rule::chars:
            fs::create_directories(m.target.parent_path());
            journal.replace_with_copy(m.target.string(), m.path.string());
            cf::print_line("复制特征文件: " + m.name);
            break;
        case Rule::days: merge_day_rows(m, store, journal); break;
        case Rule::ex_rights:
            if (!m.target.empty()) {
                fs::create_directories(m.target.parent_path());
                if (m.copy)
                    journal.replace_with_copy(m.target.string(), m.path.string());
                else
                    append_new_rows(m.path, m.target, journal);
            }
            cf::print_line("除权数据处理完成");
            break;
        case Rule::predictions:
            if (m.copy) {
                journal.replace_with_copy(m.target.string(), m.path.string());
                cf::print_line("预测数据文件创建完成");
            } else {
                append_new_rows(m.path, m.target, journal);
                cf::print_line("预测数据追加完成");
            }
            break;
    }
}

}  // namespace

bool is_store_date(std::string_view text) {
    return text.size() == 10 && text[4] == '-' && text[7] == '-' && cf::parse_date(text).has_value();
}

void replace_store(const fs::path& archive, const fs::path& store, const fs::path& staging, std::uint64_t limit) {
    fs::remove_all(staging);
    const fs::path fresh = staging / "new";
    const fs::path old = staging / "old";
    fs::create_directories(fresh);
    unpack_archive(archive, fresh, "stockhis", limit);
    const fs::path unpacked = fresh / "stockhis";
    if (!fs::is_directory(fs::symlink_status(unpacked)))
        throw std::runtime_error("the full archive " + archive.filename().string() + " holds no stockhis/ folder");
    // The new store reaches the disk before it takes the old one's place.
    cf::flush_file_system(staging.string());
    // The old store goes only now that the new one is complete: in one step where the file
    // system can swap two folders, else by two renames, between which recovery finds the old
    // store in staging/old.
    if (!fs::exists(fs::symlink_status(store))) {
        cf::rename_path(unpacked.string(), store.string());
    } else if (!cf::exchange_paths(unpacked.string(), store.string())) {
        cf::rename_path(store.string(), old.string());
        try {
            cf::rename_path(unpacked.string(), store.string());
        } catch (...) {
            try {
                cf::rename_path(old.string(), store.string());
            } catch (const std::exception& e) {
                cf::print_line(std::string("恢复原数据目录失败: ") + e.what());
            }
            throw;
        }
    }
    fs::remove_all(staging);
}

void merge_increment(const fs::path& inc_dir, const fs::path& store) {
    if (!fs::is_directory(inc_dir)) throw std::runtime_error("the incremental archive holds no inc/ folder");
    const std::vector<Member> members = read_members(inc_dir, store);

    fs::create_directories(store);
    cf::UndoJournal journal(store.string());
    for (const Member& m : members) cover(m, journal);
    journal.begin();
    try {
        for (const Member& m : members) apply(m, store, journal);
        journal.commit();
    } catch (const std::exception&) {
        try {
            journal.roll_back();
        } catch (const std::exception& e) {
            cf::print_line(std::string("撤销未完成的增量数据失败: ") + e.what());
        }
        throw;
    }
}

}  // namespace app
