/*
 * Loads the stock universe, stock names and ex-rights records from CSV files, and holds one
 * security's daily history as columns keyed by short names. Each `stockbase` chooses its day
 * folder and title map from the code, reads the day file into typed columns, and builds a hash
 * index from date to row. It then computes a cumulative ex-rights factor chain from the raw
 * closes, and only after that adjusts the open, high, low and close arrays in place. The
 * constructor calls `load`, so every read can assume a loaded security; reads on a security whose
 * day file was missing throw through `fail_unloaded`. The reads cover cells by row or date,
 * trading-calendar lookups, growth figures between rows, segment statistics and price-limit
 * checks.
 */
#include "market/stocks.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/dates.h"
#include "common/print_line.h"
#include "common/random.h"
#include "common/textcodec.h"
#include "common/texthash.h"

namespace stocks {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNamesFile = "./stockhis/stocknames.csv";
constexpr const char* kCqDir = "./stockhis/chuquan";
// Indicator names used when the constructor gets an empty `tech` text; split at commas and stored
// as `defaulttech`.
constexpr const char* kDefaultTech = "mid,zhenfu,hl,shangy,xiay,shiti,exchange,zdfudu";

// The first two characters (code points) of a text, as a slice would give them.
std::string_view head2(std::string_view s) noexcept {
    // Each step moves `pos` past one whole code point, so a multi-byte first character counts as
    // one of the two and the slice never cuts a character in half.
    std::size_t pos = 0;
    for (int i = 0; i < 2 && pos < s.size(); ++i) cf::next_code_point(s, pos);
    return s.substr(0, pos);
}

// A converter map naming one column with `cf::tinypd::text` as its converter; every table read
// here passes it for the code column.
cf::tinypd::Dtype text_converter(const char* column) { return cf::tinypd::Dtype{{column, &cf::tinypd::text}}; }

// The cells of a named column over the table's current rows, in order.
cf::tinypd::Row column_cells(const cf::tinypd& t, std::string_view col) { return t.get_col(col); }

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

// ---- Column ----------------------------------------------------------------------------------------

namespace {
// The storage of a column made empty (a default column, or one built from a null pointer).
const NumColPtr& empty_nums() {
    // A single shared empty vector, so `num_ptr` can hand a default column a reference instead of
    // a null pointer.
    static const NumColPtr empty = std::make_shared<const NumCol>();
    return empty;
}

// The number held at index `i` of a text column, when that cell is one of `cells`.
const double* number_cell(const NumberCells& cells, std::size_t i) {
    // Binary search on the row index, so `cells` must be sorted by row; the date reader appends
    // them in row order, which keeps this true.
    const auto it = std::lower_bound(cells.begin(), cells.end(), i,
                                     [](const auto& cell, std::size_t at) { return cell.first < at; });
    return it != cells.end() && it->first == i ? &it->second : nullptr;
}
}  // namespace

Column::Column() = default;
Column::Column(NumColPtr nums) : nums_(std::move(nums)) {}
// A null text pointer still yields a text column (an empty one), so `texts_` being set is what
// marks a column as text.
Column::Column(TextColPtr texts) : texts_(texts ? std::move(texts) : std::make_shared<const TextCol>()) {}
Column::Column(TextColPtr texts, NumberCellsPtr numbers) : Column(std::move(texts)) {
    // An empty list is left null, so `cell` skips the search for columns without number cells.
    if (numbers && !numbers->empty()) numbers_ = std::move(numbers);
}
Column::Column(NumCol nums) : nums_(std::make_shared<const NumCol>(std::move(nums))) {}
Column::Column(TextCol texts) : texts_(std::make_shared<const TextCol>(std::move(texts))) {}
// An indicator column whose values come from `node` when read; its length is given up front, so
// `size` never forces the computation.
Column::Column(std::shared_ptr<TechNode> node, std::size_t part, std::size_t size)
    : node_(std::move(node)), part_(part), size_(size) {}

// The kind is checked in a fixed order: texts first, then a lazy indicator node, then plain
// numbers, and 0 for a column built empty.
std::size_t Column::size() const noexcept {
    if (texts_) return texts_->size();
    if (node_) return size_;
    return nums_ ? nums_->size() : 0;
}

const NumColPtr& Column::num_ptr() const {
    // For a text column this returns the null `nums_`; callers must check `is_text` first, as
    // `gvd` and `col` do.
    if (texts_) return nums_;  // null
    // An indicator column goes through `tech_column` on each read, asking for part `part_` of the
    // node.
    if (node_) return tech_column(*node_, part_);
    return nums_ ? nums_ : empty_nums();
}

const NumCol& Column::nums() const {
    if (texts_) throw std::runtime_error("the column holds texts, not numbers");
    return *num_ptr();
}

const TextCol& Column::texts() const {
    if (!texts_) throw std::runtime_error("the column holds numbers, not texts");
    return *texts_;
}

// A text column whose cell was a number in the file gives back that number; otherwise the stored
// text or double at `i` is returned. There is no bounds check, so `i` must already be in range.
cf::Value Column::cell(std::size_t i) const {
    if (texts_) {
        if (numbers_)
            if (const double* number = number_cell(*numbers_, i)) return cf::Value(*number);
        return cf::Value((*texts_)[i]);
    }
    return cf::Value((*num_ptr())[i]);
}

// ---- DateIndex --------------------------------------------------------------------------------------

DateIndex::DateIndex(TextColPtr dates, const NumberCells* left_out) : dates_(std::move(dates)) {
    // A null date column becomes an empty one, so `slot_of` and the destructor of `dates_` never
    // see null.
    if (!dates_) dates_ = std::make_shared<const TextCol>();
    const TextCol& ds = *dates_;
    // Rows are stored as 32-bit slots and must stay below `kEmpty`; this bound also keeps `cap`
    // from overflowing.
    if (ds.size() >= kEmpty / 2) throw std::length_error("too many rows for a date index");
    // Capacity is the smallest power of two, at least 8, that is at least twice the row count. For
    // example, 5 rows give 8, then 16, because 8 < 10. Keeping the table at most half full means
    // every probe reaches an empty slot.
    std::size_t cap = 8;
    while (cap < ds.size() * 2) cap *= 2;
    slots_.assign(cap, kEmpty);
    mask_ = cap - 1;
    std::size_t skip = 0;  // next entry of left_out
    // `left_out` must be sorted by row, and `skip` walks it forward once. Its rows, which are the
    // number dates, are never entered, so they cannot be looked up.
    for (std::size_t row = 0; row < ds.size(); ++row) {
        if (left_out != nullptr) {
            while (skip < left_out->size() && (*left_out)[skip].first < row) ++skip;
            if (skip < left_out->size() && (*left_out)[skip].first == row) continue;
        }
        const std::string& d = ds[row];
        // Linear probing from the hash, wrapping with `mask_`. A date already present has its slot
        // overwritten with the later row, so a repeated date maps to its last row and `size_`
        // counts distinct dates.
        for (std::size_t i = (cf::TextHash{}(d)) & mask_;; i = (i + 1) & mask_) {
            std::uint32_t& slot = slots_[i];
            if (slot == kEmpty) {
                slot = static_cast<std::uint32_t>(row);
                ++size_;
                break;
            }
            if (ds[slot] == d) {
                slot = static_cast<std::uint32_t>(row);
                break;
            }
        }
    }
}

// Returns the slot index, not the row, or `npos` when the date is absent. The loop always ends at
// an empty slot because the table is never more than half full.
std::size_t DateIndex::slot_of(std::string_view date) const noexcept {
    if (slots_.empty()) return npos;
    const TextCol& ds = *dates_;
    for (std::size_t i = (cf::TextHash{}(date)) & mask_;; i = (i + 1) & mask_) {
        const std::uint32_t slot = slots_[i];
        if (slot == kEmpty) return npos;
        if (std::string_view(ds[slot]) == date) return i;
    }
}

// Like `row`, but a date that is not a trading day throws `std::out_of_range` naming it.
std::int64_t DateIndex::at(std::string_view date) const {
    if (const auto r = row(date)) return *r;
    throw std::out_of_range("no trading date '" + std::string(date) + "'");
}

// ---- Loaders -----------------------------------------------------------------------------------

std::vector<std::string> load_codes(std::optional<std::string_view> prex, std::int64_t r) {
    // Reads the names file in GBK with its code column kept as text; the code, mark and selection
    // columns are taken by position in the same rows.
    const cf::tinypd t(kNamesFile, "gbk", text_converter("代码"));
    const cf::tinypd::Row codes = column_cells(t, "代码");
    const cf::tinypd::Row marks = column_cells(t, "mark");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const cf::Value& mark = marks[i];
        // Codes marked with either of these two mark texts are left out before any other test.
        if (mark.is_text() && (mark.text() == "ST" || mark.text() == "退市")) continue;
        const std::string code = cf::to_text(codes[i]);
        // With a non-empty `prex`, only codes whose first two characters equal it are kept.
        if (prex && !prex->empty() && head2(code) != *prex) continue;
        // Random sampling: a draw from 1 to 300 above `r` drops the code, so a larger `r` keeps
        // more codes; the shared random source decides which.
        if (cf::shared_random().uniform_int(1, 300) > r) continue;
        out.push_back(code);
    }
    return out;
}

// Maps each code, as text, to its cell in the name column, pairing the two columns row by row.
StockNames load_stockname() {
    const cf::tinypd t(kNamesFile, "gbk", text_converter("代码"));
    const cf::tinypd::Row codes = column_cells(t, "代码");
    const cf::tinypd::Row names = column_cells(t, "名称");
    StockNames out;
    for (std::size_t i = 0; i < codes.size(); ++i) out.set(cf::to_text(codes[i]), names[i]);
    return out;
}

CqTable load_cqs(const std::vector<std::string>& codes) {
    // The entries are read in name order, not in the order the file system lists them, so that
    // which of two records for the same code and ex-date wins (the one read last) is the same on
    // every machine: the last row of the last file by name.
    std::vector<std::string> entries;
    {
        // Listing errors are taken through `ec` and rethrown as `runtime_error` with the folder
        // and the system message, whether they occur on opening, on any step or at the end.
        std::error_code ec;
        fs::directory_iterator it(kCqDir, ec);
        if (ec)
            throw std::runtime_error(std::string("cannot list the ex-rights folder ") + kCqDir + ": " + ec.message());
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                throw std::runtime_error(std::string("cannot list the ex-rights folder ") + kCqDir + ": " +
                                         ec.message());
            entries.push_back(it->path().filename().string());
        }
        if (ec)
            throw std::runtime_error(std::string("cannot list the ex-rights folder ") + kCqDir + ": " + ec.message());
    }
    std::sort(entries.begin(), entries.end());

    // Records per code across all files; a later `set` for the same code and ex-date replaces the
    // earlier one, which is why the read order above matters.
    std::unordered_map<std::string, CqRecords> working;
    for (const std::string& name : entries) {
        const std::string path = std::string(kCqDir) + "/" + name;
        const cf::tinypd t(path, "utf-8", text_converter("代码"));
        const std::vector<cf::tinypd::Row> rows = t.get_data();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const cf::tinypd::Row& row = rows[i];
            // Columns are read by position (0, 3, 4, 5 and 15), so a short row fails the whole
            // load rather than being skipped.
            if (row.size() < 16)
                throw std::runtime_error("ex-rights file " + path + ": row " + std::to_string(i + 1) + " has " +
                                         std::to_string(row.size()) + " columns, 16 are needed");
            const std::string exdate = cf::to_text(row[15]);
            // The code cell goes through `cf::code_6`, so keys match the codes of the names file
            // however the cell was stored.
            std::string code = cf::code_6(cf::Value(cf::to_text(row[0])));
            const cf::Value cash = cf::float_2(row[5]);
            const cf::Value transfer = cf::float_2(row[3]);
            const cf::Value bonus = cf::float_2(row[4]);
            // Cash, transfer and bonus are each stored as the cell's value over 10, in the order
            // `kCqCash`, `kCqTransfer` and `kCqBonus` later read them.
            const CqRecord record{cash.as_double() / 10, transfer.as_double() / 10, bonus.as_double() / 10};
            working[std::move(code)].set(exdate, record);
        }
    }

    CqTable table;
    // Every requested code gets an entry, `nullopt` when no file mentions it, so `own_records` can
    // tell "no records" from "not requested"; codes from the files that were not requested are
    // dropped.
    for (const std::string& code : codes) {
        auto it = working.find(code);
        if (it == working.end())
            table.set(code, std::nullopt);
        else
            table.set(code, it->second);
    }
    return table;
}

// ---- stockbase: construction and loading ---------------------------------------------------------

stockbase::stockbase(std::string code_, CqTablePtr cqs_, std::string_view tech, bool fuquan_, const StockNames* names)
    : code(std::move(code_)), cqs(std::move(cqs_)) {
    if (names != nullptr) {
        // The name cell is stored as text even when the file held it as a number.
        if (const cf::Value* name = names->get(code)) codename = name->is_text() ? name->str() : cf::to_text(*name);
    }
    fuquan = fuquan_;
    stocktitle_map = _title_map(stocktitle, stocktitle_use);
    dapantitle_map = _title_map(dapantitle, dapantitle_use);
    // The tech list is split at commas; an empty `tech` falls back to the default list.
    defaulttech = cf::split(tech.empty() ? std::string_view(kDefaultTech) : tech, ',');
    // Loading happens in the constructor, so a missing day file leaves a constructed but unloaded
    // security, which the reads detect through `datas` or `dates_`.
    load(defaulttech);
}

// Pairs file column names with column keys by position; extra names on either side are ignored.
cf::TextMap stockbase::_title_map(std::string_view title, std::string_view title_use) {
    const std::vector<std::string> from = cf::split(title, ',');
    const std::vector<std::string> to = cf::split(title_use, ',');
    cf::TextMap m;
    for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) m.set(from[i], to[i]);
    return m;
}

std::pair<std::optional<std::string>, std::optional<cf::TextMap>> stockbase::_dir_title(std::string_view c) const {
    // The day folder chosen by `cf::day_folder` picks the directory and title map. The two stock
    // folders share `stocktitle_map`; any other folder is the index one, with `dapantitle_map`; no
    // folder means the code cannot be loaded.
    const std::optional<std::string_view> folder = cf::day_folder(c);
    if (!folder) return {std::nullopt, std::nullopt};
    if (*folder == "shday") return {shdir, stocktitle_map};
    if (*folder == "szday") return {szdir, stocktitle_map};
    return {dpdir, dapantitle_map};
}

namespace {

// The day file at `path` in typed columns: the date column as texts, the others as doubles; the
// columns outside the title map only for the filters. A stock keeps its rows whose close is
// above 0; every file drops the rows with an empty cell.
cf::tinypd read_day_table(const std::string& path, const cf::TextMap& titles, bool is_index) {
    // Every mapped column is typed: the one mapped to `date` as text, the rest as numbers.
    cf::tinypd::Layout layout;
    for (const auto& [file_col, key] : titles)
        layout.set(file_col, key == "date" ? cf::CellStore::text : cf::CellStore::number);
    // The close column is added for stocks even when it is not mapped, since the filter below
    // needs it.
    if (!is_index && !layout.contains("close")) layout.set("close", cf::CellStore::number);
    cf::tinypd t(path, "gbk", text_converter("股票代码"), layout);
    // Keeps only stock rows whose close is above 0, which also keeps `min` in `seg_info` and the
    // close divisions above zero.
    if (!is_index) t.pick("close", ">", cf::Value(std::int64_t{0}));
    // Drops every row that has an empty cell in any column; the rows left keep their file row
    // numbers in `t.ids`.
    t.drops(std::nullopt, "==", cf::Value(""));
    return t;
}

// The columns of a day table over its rows left, by the title map.
struct DayColumns {
    // Column key to column, for every mapped column; the price arrays below are shared with the
    // columns here.
    Datas datas;
    TextColPtr dates;
    NumberCellsPtr number_dates;        // date cells that are numbers; null when there are none
    std::shared_ptr<NumCol> prices[4];  // open, high, low, close: adjusted in place after the load
};

// One column of the day table over its rows left: cells taken over as they stand when `whole`,
// else row by row.
class DayColumnReader {
public:
    // `path` and `file_col` are held by reference, so the reader must not outlive the strings it
    // was given. A table with no rows left never looks for the column.
    DayColumnReader(cf::tinypd& t, const std::string& path, const std::string& file_col, bool every_row)
        : t_(t), path_(path), file_col_(file_col), rows_(t.ids.size()) {
        if (rows_ > 0) {
            cells_ = t.typed.get(file_col);
            if (cells_ == nullptr)
                throw std::runtime_error("day file " + path + " has no column " + in_quotes(file_col));
        }
        // The fast path needs every file row still present, a column exactly as long, and no cell
        // of the wrong kind. It then moves the column's storage out of the table, so each column
        // can be read only once.
        whole_ = rows_ > 0 && every_row && cells_->size() == rows_ && cells_->others.empty();
    }

    // The date column. A date cell that reads as a number (20220104) stays in its row but is no
    // trading date, listed in `numbers`. The index's rows are the trading calendar, so there it
    // fails the load.
    std::shared_ptr<TextCol> dates(bool is_index, NumberCells& numbers) {
        auto texts = std::make_shared<TextCol>();
        // Moves the column's texts out of the table instead of copying them.
        if (whole_) {
            *texts = std::move(cells_->texts);
            return texts;
        }
        texts->reserve(rows_);
        for (std::size_t i = 0; i < rows_; ++i) {
            // `t_.ids[i]` is the file row of the i-th row left; `index_of` turns it into a
            // position in the column.
            const std::size_t at = index_of(t_.ids[i]);
            // `other` returns the cell when it is not of the column's kind; a null result means an
            // ordinary text at `at`.
            const cf::Value* v = cells_->other(at);
            if (v == nullptr) {
                texts->push_back(cells_->texts[at]);
                continue;
            }
            // A non-number cell, or any number date in the index's calendar, fails the whole load
            // with the file's row number.
            if (is_index || !v->is_number())
                throw std::runtime_error("day file " + path_ + ": the date cell of data row " +
                                         std::to_string(t_.ids[i] + 1) + " reads as the number " + cf::to_text(*v) +
                                         ", not as a date text");
            // The row kept is `i`, the position among the rows left, with the number's value. The
            // row also keeps a text so that every column stays the same length.
            numbers.emplace_back(i, v->as_double());
            texts->push_back(cf::to_text(*v));
        }
        return texts;
    }

    // A numeric column: it must hold numbers only.
    std::shared_ptr<NumCol> numbers() {
        auto nums = std::make_shared<NumCol>();
        // Moves the column's numbers out of the table instead of copying them.
        if (whole_) {
            *nums = std::move(cells_->nums);
            return nums;
        }
        nums->reserve(rows_);
        for (std::size_t i = 0; i < rows_; ++i) {
            const std::size_t at = index_of(t_.ids[i]);
            const cf::Value* v = cells_->other(at);
            if (v == nullptr) {
                nums->push_back(cells_->nums[at]);
                continue;
            }
            // Any text in a numeric column fails the load; the row is reported as its position
            // among the rows left, counted from 1.
            if (!v->is_number())
                throw std::runtime_error("day file " + path_ + ": column " + in_quotes(file_col_) + " holds the text " +
                                         in_quotes(cf::to_text(*v)) + " in row " + std::to_string(i + 1));
            nums->push_back(v->as_double());
        }
        return nums;
    }

private:
    // Not owned: the reader works on the caller's table and takes column storage out of it.
    cf::tinypd& t_;
    const std::string& path_;
    const std::string& file_col_;
    const std::size_t rows_;
    // Null when the table has no rows left; it is then never read, because the loops run zero
    // times and `whole_` is false.
    cf::TypedColumn* cells_ = nullptr;
    bool whole_ = false;

    // Rejects a file row that lies beyond this column's cells, which happens when the column ends
    // before the others.
    std::size_t index_of(std::int64_t id) const {
        if (id < 0 || static_cast<std::size_t>(id) >= cells_->size())
            throw std::runtime_error("day file " + path_ + ": column " + in_quotes(file_col_) +
                                     " is shorter than the others");
        return static_cast<std::size_t>(id);
    }
};

// Columns by the title map, over the rows left. A numeric column must hold numbers only.
DayColumns take_columns(cf::tinypd& t, const cf::TextMap& titles, const std::string& path, bool is_index) {
    DayColumns out;
    // Every row of the file is left, in order: a column with one cell per row and nothing but
    // values of its kind is taken over as it stands.
    bool every_row = true;
    // True only when `t.ids` is exactly 0, 1, 2 and so on, meaning no row was filtered out.
    for (std::size_t i = 0; i < t.ids.size() && every_row; ++i) every_row = t.ids[i] == static_cast<std::int64_t>(i);
    // One reader per mapped column, each reading that column once.
    for (const auto& [file_col, key] : titles) {
        DayColumnReader reader(t, path, file_col, every_row);
        if (key == "date") {
            auto numbers = std::make_shared<NumberCells>();
            TextColPtr texts = reader.dates(is_index, *numbers);
            out.dates = texts;
            if (!numbers->empty()) out.number_dates = numbers;
            // The date column keeps its number cells, so `Column::cell` gives those rows their
            // numbers back.
            out.datas.set(key, Column(TextColPtr(texts), out.number_dates));
        } else {
            std::shared_ptr<NumCol> nums = reader.numbers();
            if (key == "open")
                out.prices[0] = nums;
            else if (key == "high")
                out.prices[1] = nums;
            else if (key == "low")
                out.prices[2] = nums;
            else if (key == "close")
                out.prices[3] = nums;
            out.datas.set(key, Column(NumColPtr(nums)));
        }
    }
    // A title map without `date` still yields an empty date column, so `load` can index it without
    // a null check.
    if (!out.dates) out.dates = std::make_shared<const TextCol>();
    return out;
}

// What the date texts tell, for the date maps.
struct DateScan {
    std::vector<std::uint32_t> text_rows;  // with number dates: the rows of the date texts
    std::int64_t first_text = -1;          // the first row whose date is a text
    bool calendar = true;                  // strictly ascending existing dates in "%Y-%m-%d" form
};

// Number-date rows are skipped using a cursor over the sorted `number_dates`. Only text dates
// count for `first_text`, `text_rows` and the calendar test.
DateScan scan_dates(const TextCol& dates, const NumberCells* number_dates) {
    DateScan out;
    const std::string* prev = nullptr;
    std::size_t next_number = 0;
    for (std::size_t i = 0; i < dates.size(); ++i) {
        // Every row in `number_dates` is one of the rows of `dates` in ascending order, so
        // matching the next one only needs a cursor.
        if (number_dates && next_number < number_dates->size() && (*number_dates)[next_number].first == i) {
            ++next_number;
            continue;
        }
        const std::string& day = dates[i];
        if (out.first_text < 0) out.first_text = static_cast<std::int64_t>(i);
        if (number_dates) out.text_rows.push_back(static_cast<std::uint32_t>(i));
        if (out.calendar) {
            // Strictly ascending texts that are existing dates in "%Y-%m-%d" form: then text order is
            // calendar order and the calendar walk of get_pre_trade can be a binary search.
            const bool form = day.size() == 10 && day[4] == '-' && day[7] == '-' && cf::parse_date(day).has_value();
            // Once a date is out of form or not above the previous text date, `calendar` stays
            // false for the rest of the scan.
            out.calendar = form && (prev == nullptr || *prev < day);
        }
        prev = &day;
    }
    return out;
}

// Price adjustment of a stock (by the factors, when `fuquan`) and scaling of an index, on the
// arrays just built (nobody else holds them yet).
void adjust_prices(std::shared_ptr<NumCol> (&prices)[4], const NumColPtr& facs, bool is_index, bool fuquan) {
    // Each adjusted price is the raw price divided by its row's factor, using `at`, which throws
    // if the factor chain is shorter than the prices. For example, a raw close of 6.09 with factor
    // 0.609 becomes 10.
    if (!is_index && fuquan) {
        const NumCol& f = *facs;
        // Each price array present is divided by its row's factor; the order of the four makes no
        // difference to the values.
        for (int k : {0, 3, 1, 2})  // open, close, high, low
            if (prices[k])
                for (std::size_t i = 0; i < prices[k]->size(); ++i) (*prices[k])[i] = (*prices[k])[i] / f.at(i);
    }
    // Index prices are divided by 100, never by factors, whatever `fuquan` says.
    if (is_index) {
        for (int k : {3, 0, 1, 2})  // close, open, high, low
            if (prices[k])
                for (double& v : *prices[k]) v = v / 100;
    }
}

}  // namespace

LoadResult stockbase::load(std::optional<std::vector<std::string>> techs) {
    // An empty optional uses the constructor's `defaulttech`.
    const std::vector<std::string> use = techs ? std::move(*techs) : defaulttech;

    auto [folder, titles] = _dir_title(code);
    // A code without a day folder or without a day file leaves the security unloaded, and nothing
    // is changed.
    if (!folder) return LoadResult::not_loaded;
    dir = *folder;
    map = std::move(*titles);
    // The index is recognised by its directory; that choice decides the close filter, the strict
    // date rule and the price scaling.
    const bool is_index = *dir == dpdir;
    std::string path = *dir + "/" + code + ".csv";
    {
        std::error_code ec;
        if (!fs::exists(path, ec)) return LoadResult::not_loaded;
    }
    path_ = path;

    // The day file goes straight into typed columns, and the columns by the title map out of them.
    cf::tinypd t = read_day_table(path, *map, is_index);
    // Builds the columns; `cols.prices` still points at the same arrays as the close, open, high
    // and low columns in `cols.datas`.
    DayColumns cols = take_columns(t, *map, path, is_index);
    const TextColPtr& date_col = cols.dates;

    // Date maps over the date texts. A date that occurs twice maps to its last row.
    DateIndex idx(date_col, cols.number_dates.get());
    DateScan scan = scan_dates(*date_col, cols.number_dates.get());
    datas = std::move(cols.datas);
    // Dates are unique only when there are no number dates and every row has its own index entry;
    // `date_keys` then uses the date column directly.
    dates_unique_ = !cols.number_dates && idx.size() == date_col->size();
    dates_calendar_ = scan.calendar;
    dateidxs_ = std::move(idx);
    number_dates_ = cols.number_dates;
    text_rows_ = std::move(scan.text_rows);
    first_text_row_ = scan.first_text;
    dates_ = date_col;
    // `len` must be set before the two calls below, since both read it.
    len = static_cast<std::int64_t>(date_col->size());

    // Called for its side effect: the rows of this code's ex-rights dates go into `cqidxs`.
    get_cq_index();

    // An empty table stops here; the factor chain below needs at least one close.
    if (len == 0) throw std::runtime_error("day file " + path + " has no row left to load");
    // The chain starts at the first row; a first date cell that is a number is no date to look up.
    if (number_date(0))
        real_fudu_from(0);
    else
        real_fudu((*date_col)[0]);

    // The factor chain above was computed on raw closes; prices are adjusted only after it, and
    // the shared arrays make this adjustment visible through `datas`.
    adjust_prices(cols.prices, facs, is_index, fuquan);

    // Indicators are computed when first read; the default ones are never read by a back-test.
    for (const std::string& name : use) store_tech(*datas, name);

    // Every column, including the `facs` column and any indicators, must be as long as the date
    // column. Lazy indicator columns report their declared size, so they are never computed just
    // to be checked.
    const std::size_t l = datas->get("date") != nullptr ? datas->at("date").size() : 0;
    bool mismatch = false;
    for (const auto& [key, column] : *datas) {
        if (column.size() != l) {
            cf::print_line(code + " data " + key + " validate fail...");
            mismatch = true;
        }
    }
    // A length mismatch is reported and returned without throwing, and `len` keeps the row count
    // set earlier.
    if (mismatch) return LoadResult::length_mismatch;
    len = static_cast<std::int64_t>(l);
    return LoadResult::loaded;
}

// Adds each column that `get_tech` returns under its name, replacing a column of the same name.
void stockbase::add_atech(std::string_view tech) {
    if (!datas) fail_unloaded("add_atech");
    TechResult r = get_tech(*datas, tech);
    for (std::size_t i = 0; i < r.names.size(); ++i) datas->set(r.names[i], Column(std::move(r.columns[i])));
}

// ---- stockbase: reads ----------------------------------------------------------------------------------

void stockbase::fail_unloaded(const char* what) const {
    // Every read that needs loaded data throws through here; all such reads depend on `load`
    // having found a day file.
    throw std::runtime_error(std::string(what) + ": security " + code + " is not loaded (no day file)");
}

const DateIndex& stockbase::dateidxs() const {
    if (!dateidxs_) fail_unloaded("dateidxs");
    return *dateidxs_;
}

const TextCol& stockbase::idxdates() const {
    if (!dates_) fail_unloaded("idxdates");
    return *dates_;
}

const TextCol& stockbase::dates() const {
    if (!dates_) fail_unloaded("dates");
    return *dates_;
}

// Binary search of the sorted number-date rows, so it is false whenever there are none.
bool stockbase::number_date(std::size_t row) const noexcept {
    return number_dates_ && number_cell(*number_dates_, row) != nullptr;
}

// Negative rows count from the end, as in `row_index`.
bool stockbase::date_is_text(std::int64_t row) const {
    const TextCol& ds = dates();
    return !number_date(row_index(row, ds.size(), "date"));
}

std::optional<std::int64_t> stockbase::row_of(std::string_view day) const {
    const DateIndex& m = dateidxs();
    return m.row(day);
}

// `use_virtual` reads `virtual_datas` instead, which has to be set by its owner first.
const Datas& stockbase::datas_or_throw(bool use_virtual, const char* what) const {
    if (use_virtual) {
        if (!virtual_datas)
            throw std::runtime_error(std::string(what) + ": security " + code + " has no virtual column map");
        return *virtual_datas;
    }
    if (!datas) fail_unloaded(what);
    return *datas;
}

const Column& stockbase::column_or_throw(const Datas& d, std::string_view key) const {
    if (const Column* c = d.get(key)) return *c;
    throw std::runtime_error("security " + code + " has no column " + in_quotes(key));
}

// Python-style indexing: with 5 rows, row −2 gives 3 and −6 throws. The message names the key and
// the row count.
std::size_t stockbase::row_index(std::int64_t row, std::size_t size, std::string_view key) const {
    const auto n = static_cast<std::int64_t>(size);
    const std::int64_t r = row < 0 ? row + n : row;
    if (r < 0 || r >= n)
        throw std::runtime_error("security " + code + ": row " + std::to_string(row) + " is outside the " +
                                 std::to_string(n) + " rows of column " + in_quotes(key));
    return static_cast<std::size_t>(r);
}

// The key must be a text naming an existing column, and the row is checked against that column's
// own length.
cf::Value stockbase::value_at(const Datas& d, const cf::Value& key, std::int64_t row) const {
    if (!key.is_text())
        throw std::runtime_error("security " + code + ": a column key must be a text, not " + cf::to_text(key));
    const Column& c = column_or_throw(d, key.text());
    return c.cell(row_index(row, c.size(), key.text()));
}

std::int64_t stockbase::row_arg(const cf::Value& var) const {
    if (!var.is_int())
        throw std::runtime_error("security " + code + ": a row must be an integer, not " + cf::to_text(var));
    return var.raw_int();
}

std::int64_t stockbase::date_row(const cf::Value& var) const {
    const DateIndex& m = dateidxs();
    if (var.is_text()) {
        if (const auto r = m.row(var.text())) return *r;
    }
    throw std::runtime_error("security " + code + ": " + cf::to_text(var) + " is not one of its trading days");
}

// Type 0 reads a cell by row number, type 1 by a trading date, and type 2 reads a list of keys at
// one row. Any other type gives an empty `Value`.
cf::Value stockbase::gv(const cf::Value& key, const cf::Value& var, std::int64_t type, bool use_virtual) const {
    const Datas& d = datas_or_throw(use_virtual, "gv");
    switch (type) {
        case 0: return value_at(d, key, row_arg(var));
        case 1: return value_at(d, key, date_row(var));
        case 2: {
            if (!key.is_list()) throw std::runtime_error("security " + code + ": gv of type 2 needs a list of keys");
            const std::int64_t row = row_arg(var);
            cf::List out;
            out.reserve(key.as_list().size());
            for (const cf::Value& k : key.as_list()) out.push_back(value_at(d, k, row));
            return cf::Value(std::move(out));
        }
        default: return cf::Value();
    }
}

cf::Value stockbase::gvreal(const cf::Value& key, const cf::Value& var, std::int64_t type, bool use_virtual) const {
    const Datas& d = datas_or_throw(use_virtual, "gvreal");
    auto real = [&](const cf::Value& v, std::int64_t row) -> cf::Value {
        if (!facs) throw std::runtime_error("security " + code + " has no factor chain");
        const auto n = static_cast<std::int64_t>(facs->size());
        // The factor index is the row less `fac_minidx`, and a negative result wraps once by the
        // chain's length. With `fac_minidx` 0, row −1 reads the last factor, just as `value_at`
        // reads the last cell.
        std::int64_t i = row - fac_minidx;
        if (i < 0) i += n;
        if (i < 0 || i >= n)
            throw std::runtime_error("security " + code + ": row " + std::to_string(row) + " has no factor");
        if (!v.is_number())
            throw std::runtime_error("security " + code + ": cannot divide the text " + in_quotes(cf::to_text(v)) +
                                     " by a factor");
        return cf::Value(v.as_double() / (*facs)[static_cast<std::size_t>(i)]);
    };
    switch (type) {
        case 0: {
            const std::int64_t row = row_arg(var);
            return real(value_at(d, key, row), row);
        }
        case 1: {
            const std::int64_t row = date_row(var);
            return real(value_at(d, key, row), row);
        }
        case 2: {
            if (!key.is_list())
                throw std::runtime_error("security " + code + ": gvreal of type 2 needs a list of keys");
            const std::int64_t row = row_arg(var);
            cf::List out;
            for (const cf::Value& k : key.as_list()) out.push_back(real(value_at(d, k, row), row));
            return cf::Value(std::move(out));
        }
        default: return cf::Value();
    }
}

// Reads the cell at `row` of column `key` from the loaded data, with negative rows counting from
// the end.
cf::Value stockbase::gv(std::string_view key, std::int64_t row) const {
    const Column& c = column_or_throw(datas_or_throw(false, "gv"), key);
    return c.cell(row_index(row, c.size(), key));
}

// Reads a double straight from a numeric column, so it throws on a text column; a lazy column is
// computed on first read.
double stockbase::gvd(std::string_view key, std::int64_t row) const {
    const Column& c = column_or_throw(datas_or_throw(false, "gv"), key);
    if (c.is_text()) throw std::runtime_error("security " + code + ": column " + in_quotes(key) + " holds texts");
    const NumCol& v = *c.num_ptr();
    return v[row_index(row, v.size(), key)];
}

// A reference into the column's storage, which stays valid as long as that column is in `datas`.
const NumCol& stockbase::col(std::string_view key) const {
    const Column& c = column_or_throw(datas_or_throw(false, "col"), key);
    if (c.is_text()) throw std::runtime_error("security " + code + ": column " + in_quotes(key) + " holds texts");
    return *c.num_ptr();
}

// Returns null for a missing key rather than throwing.
const Column* stockbase::gvs(std::string_view key) const { return datas_or_throw(false, "gvs").get(key); }

// Returns the cells of `keys` at one row, in key order; each key's column is checked on its own.
std::vector<cf::Value> stockbase::gv_set(const std::vector<std::string>& keys, std::int64_t id) const {
    const Datas& d = datas_or_throw(false, "gv_set");
    std::vector<cf::Value> out;
    out.reserve(keys.size());
    for (const std::string& k : keys) {
        const Column& c = column_or_throw(d, k);
        out.push_back(c.cell(row_index(id, c.size(), k)));
    }
    return out;
}

// All values are read before any field is written, so a missing column or a bad row throws and
// leaves the current fields unchanged.
void stockbase::setid(std::int64_t id) {
    const Datas& d = datas_or_throw(false, "setid");
    const cf::Value day = gv("date", id);
    const double c = gvd("close", id), o = gvd("open", id), h = gvd("high", id), l = gvd("low", id);
    const double v = gvd("volume", id);
    // Without a `money` column, the volume stands in for money.
    const double m = d.contains("money") ? gvd("money", id) : v;
    curid = id;
    date = cf::to_text(day);
    close = c;
    open = o;
    high = h;
    low = l;
    volume = v;
    money = m;
}

// ---- stockbase: calendar --------------------------------------------------------------------------------

std::optional<std::pair<std::string, std::int64_t>> stockbase::get_pre_trade(std::string_view day) const {
    // No rows, no first text date, or a day before the first text date all give no result; an
    // exact trading date returns itself with its row.
    if (len <= 0) return std::nullopt;
    const TextCol& ds = dates();
    const DateIndex& m = dateidxs();
    // The first trading date is the first date text; without one no date is a trading day.
    if (first_text_row_ < 0) return std::nullopt;
    const std::string& first = ds[static_cast<std::size_t>(first_text_row_)];
    if (day < std::string_view(first)) return std::nullopt;
    if (const auto r = m.row(day)) return std::make_pair(std::string(day), *r);
    // Step back one calendar day at a time until a trading day is found.
    std::string wdate = cf::_date_add(day, -1);
    if (dates_calendar_) {
        // With ascending calendar dates, the walk ends at the latest trading date <= wdate.
        if (!number_dates_) {
            // For example, with dates 2022-01-04, 2022-01-05 and 2022-01-07 and day 2022-01-06,
            // `wdate` is 2022-01-05. `upper_bound` points at row 2 and the step back gives
            // (2022-01-05, 1).
            auto it = std::upper_bound(ds.begin(), ds.end(), wdate);
            if (it == ds.begin()) return std::nullopt;
            --it;
            return std::make_pair(*it, static_cast<std::int64_t>(it - ds.begin()));
        }
        // The same search over the rows of text dates only, so number-date rows are never
        // returned.
        auto it = std::upper_bound(text_rows_.begin(), text_rows_.end(), wdate,
                                   [&ds](const std::string& w, std::uint32_t row) { return w < ds[row]; });
        if (it == text_rows_.begin()) return std::nullopt;
        --it;
        return std::make_pair(ds[*it], static_cast<std::int64_t>(*it));
    }
    // Without calendar order, the walk tries each earlier calendar day until it passes the first
    // trading date.
    while (!(wdate < first)) {
        if (const auto r = m.row(wdate)) return std::make_pair(wdate, *r);
        wdate = cf::_date_add(wdate, -1);
    }
    return std::nullopt;
}

// Both bounds are included and compared as texts; number-date rows are never returned.
std::vector<std::string> stockbase::get_trade_dates(std::string_view start_date, std::string_view end_date) const {
    const TextCol& ds = dates();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ds.size(); ++i) {
        const std::string_view d = ds[i];
        if (d >= start_date && d <= end_date && !number_date(i)) out.push_back(ds[i]);
    }
    return out;
}

// Returns the first text-date row on or after `day`, and `len - 1`, the last row, when every date
// is earlier.
std::int64_t stockbase::get_idx(std::string_view day) const {
    const TextCol& ds = idxdates();
    for (std::size_t i = 0; i < ds.size(); ++i)
        if (std::string_view(ds[i]) >= day && !number_date(i)) return static_cast<std::int64_t>(i);
    return len - 1;
}

// ---- stockbase: ex-rights factor chain ----------------------------------------------------------------

const CqRecords* stockbase::own_records() const {
    // Null for no table, an unknown code or a code with no records, so callers need only one
    // check.
    if (!cqs) return nullptr;
    const std::optional<CqRecords>* entry = cqs->get(code);
    if (entry == nullptr || !entry->has_value()) return nullptr;
    return &**entry;
}

// `scratch` is the caller's buffer. The result may refer to it, so it is valid only while
// `scratch` lives.
const TextCol& stockbase::date_keys(TextCol& scratch) const {
    const TextCol& ds = dates();
    if (dates_unique_) return ds;
    // A repeated date keeps the place of its first row; a date cell that is a number is no key.
    std::unordered_map<std::string_view, bool> seen;
    scratch.clear();
    for (std::size_t i = 0; i < ds.size(); ++i)
        if (!number_date(i) && seen.emplace(ds[i], true).second) scratch.push_back(ds[i]);
    return scratch;
}

std::int64_t stockbase::base_row(std::string_view day) const {
    TextCol scratch;
    // `cf::find_pre_date` picks a date from the keys. `at` then throws if that date is not a
    // trading day, and for a repeated date gives its last row.
    const std::string base = cf::find_pre_date(date_keys(scratch), day);
    return dateidxs().at(base);
}

// Reads the close of `row` from the close column, with negative rows counting from the end.
double stockbase::close_at(std::int64_t row) const {
    const NumCol& c = col("close");
    return c[row_index(row, c.size(), "close")];
}

FuduResult stockbase::real_fudu(std::string_view startdate) { return real_fudu_from(base_row(startdate)); }

FuduResult stockbase::real_fudu_from(std::int64_t sid) {
    const std::int64_t eid = len - 1;
    // One factor per row, all 1.0 at first. Rows up to `sid` keep 1.0, and so does every row when
    // the code has no records.
    auto exs = std::make_shared<NumCol>(static_cast<std::size_t>(std::max<std::int64_t>(len, 0)), 1.0);
    double exfudu = 1;
    const CqRecords* records = own_records();
    const NumCol& closes = col("close");
    // `c` always holds the close of the row before `i`, the base for the cash part of an ex-date.
    double c = close_at(sid);
    if (records != nullptr && !records->empty()) {
        const TextCol& ds = idxdates();
        for (std::int64_t i = sid + 1; i <= eid; ++i) {
            const auto row = static_cast<std::size_t>(i);
            // Number-date rows are never ex-dates; a text date is looked up in this code's
            // records.
            const CqRecord* rec = number_date(row) ? nullptr : records->get(ds[row]);
            if (rec != nullptr) {
                const double cash = (*rec)[kCqCash];
                const double stockps = (*rec)[kCqTransfer];
                const double stockzz = (*rec)[kCqBonus];
                double fu = 1;
                // For example, transfer 0.3, bonus 0.2 and cash 0.5 on a previous close of 10 give
                // fu = 1/1.3/1.2 × (1 − 0.05) ≈ 0.609. Zero or negative parts leave fu unchanged.
                if (stockps > 0) fu = fu / (1 + stockps);
                if (stockzz > 0) fu = fu / (1 + stockzz);
                if (cash > 0) fu = fu * (1 - cash / c);
                exfudu = exfudu * fu;
            }
            c = closes[row];
            (*exs)[row] = exfudu;
        }
    }
    // Growth over the chain with the ex-rights effect taken out. For example, a close of 10 at
    // `sid`, 6.09 at the end and `exfudu` 0.609 give 1.0.
    const double fudu = (close_at(eid) / close_at(sid)) / exfudu;
    // The chain is indexed from `fac_minidx`, which `facs_id` and `gvreal` use, and it is also
    // published as the `facs` column.
    fac_minidx = sid;
    facs = exs;
    datas->set("facs", Column(facs));
    return FuduResult{fudu, exfudu, facs};
}

std::optional<bool> stockbase::get_cq_index() {
    // Returns false when there is no table or no records for this code, and empty when `cqidxs`
    // was filled.
    if (!cqs || cqs->empty()) return false;
    cqidxs.clear();
    const CqRecords* records = own_records();
    if (records == nullptr || records->empty()) return false;
    const DateIndex& m = dateidxs();
    for (const auto& [day, rec] : *records) {
        const auto r = m.row(day);
        // Ex-dates that are not trading days, and any ex-date on row 0, are left out of `cqidxs`.
        if (r && *r != 0) cqidxs.push_back(*r);
    }
    return std::nullopt;
}

double stockbase::facs_id(std::int64_t id) const {
    // Rows before the start of the chain have factor 1.
    if (id < fac_minidx) return 1;
    if (!facs) throw std::runtime_error("security " + code + " has no factor chain");
    const std::int64_t i = id - fac_minidx;
    if (i >= static_cast<std::int64_t>(facs->size()))
        throw std::runtime_error("security " + code + ": row " + std::to_string(id) + " has no factor");
    return (*facs)[static_cast<std::size_t>(i)];
}

double stockbase::real_fudu_a_id(std::int64_t sid, std::int64_t eid) const {
    if (sid >= eid) return 1;
    // Close growth with the factor change taken out. For example, closes of 10 and 6.09 with
    // factors 1 and 0.609 give 1.0, and `sid >= eid` gives 1.
    return (gvd("close", eid) / gvd("close", sid)) / (facs_id(eid) / facs_id(sid));
}

std::pair<double, cf::OrderedMap<std::string, double>> stockbase::real_fudu_id(std::int64_t sid,
                                                                               std::int64_t eid) const {
    const double fudu = real_fudu_a_id(sid, eid);
    cf::OrderedMap<std::string, double> growth;
    const TextCol& ds = idxdates();
    for (std::int64_t row = sid; row <= eid; ++row) {
        // The first entry, at `sid`, is always 1, since `real_fudu_a_id` of a row with itself is
        // 1.
        const double g = real_fudu_a_id(sid, row);
        if (row < 0 || row >= static_cast<std::int64_t>(ds.size()))
            throw std::runtime_error("security " + code + " has no row " + std::to_string(row));
        growth.set(ds[static_cast<std::size_t>(row)], g);
    }
    return {fudu, std::move(growth)};
}

// ---- stockbase: segment figures and price limits ----------------------------------------------------------

SegInfo stockbase::seg_info(std::string_view startdate, std::string_view enddate) const {
    // Both ends are rows found through `base_row`; when the end row comes before the start, the
    // count is 0 and the call throws.
    const std::int64_t sid = base_row(startdate);
    const std::int64_t eid = base_row(enddate);
    double max = 0, min = 0, total = 0, totalhuanshou = 0;
    std::int64_t count = 0;
    for (std::int64_t i = sid; i <= eid; ++i) {
        const double c = close_at(i);
        // 0 marks "not set yet", which works because stock closes left after loading are above 0.
        if (max == 0 || max < c) max = c;
        if (min == 0 || min > c) min = c;
        const NumCol& zhenfu = col("zhenfu");
        const NumCol& exchange = col("exchange");
        total += zhenfu[row_index(i, zhenfu.size(), "zhenfu")];
        totalhuanshou += exchange[row_index(i, exchange.size(), "exchange")];
        count += 1;
    }
    if (count == 0)
        throw std::runtime_error("seg_info of " + code + ": division by zero (the segment from " +
                                 std::string(startdate) + " to " + std::string(enddate) + " has no row)");
    SegInfo s{};
    s.avg_zhenfu = total / static_cast<double>(count);
    s.avg_huanshou = totalhuanshou / static_cast<double>(count);
    // For example, min 8, max 12 and a last close of 11 give a segment ratio of 1.5 and a position
    // of 0.75.
    s.seg_zhenfu = max / min;
    s.pos = (close_at(eid) - min) / (max - min);
    return s;
}

std::optional<bool> stockbase::iszt(std::int64_t id) const {
    // Row 0 has no previous close. Otherwise the result is true or empty, never false.
    if (id == 0) return false;
    const std::string_view h = head2(code);
    // Codes beginning with 68 or 30 get a limit of 20%, all others 10%.
    const double yz = (h == "68" || h == "30") ? 0.2 : 0.1;
    const double pc = gvd("close", id - 1);
    const double c = gvd("close", id);
    // One cent of slack: a previous close of 10 and a close of 11.01 give 11.02/10 = 1.102 > 1.1,
    // so the move counts as at the limit.
    if ((c + 0.01) / pc > 1 + yz) return true;
    return std::nullopt;
}

std::optional<bool> stockbase::isdt(std::int64_t id) const {
    if (id == 0) return false;
    const std::string_view h = head2(code);
    // The same 20% or 10% limit choice by code prefix as in `iszt`.
    const double yz = (h == "68" || h == "30") ? 0.2 : 0.1;
    const double pc = gvd("close", id - 1);
    const double c = gvd("close", id);
    if ((c + 0.01) / pc < 1 - yz) return false;
    // A close within one cent above the lower limit counts as at the limit. For example, a
    // previous close of 10 and a close of 8.999 give 8.989/10 = 0.8989 < 0.9, so the result is
    // true.
    if ((c - 0.01) / pc < 1 - yz) return true;
    return std::nullopt;
}

}  // namespace stocks
