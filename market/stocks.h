// The market data model: one security's daily bars (`stockbase`), the loaders of the stock
// list, the stock names and the ex-rights table, and the indicator columns computed from bars.
//
// All store paths are relative to the working directory ("./stockhis/..."), which the program
// sets to its own folder at start.
//
// Store formats read here:
// - Day files "./stockhis/{shday,szday,zhishu}/<code>.csv": GBK (ASCII in practice), a header row
//   naming at least date, open, high, low, close and volume, then one row per trading day in
//   ascending date order. Index files (zhishu) hold open, high, low and close times 100.
// - "./stockhis/stocknames.csv": GBK, columns 代码 (code, text), 名称 (name) and mark ("ST" and
//   "退市" leave a code out of the candidate list).
// - "./stockhis/chuquan/*": UTF-8 ex-rights files with at least 16 named columns: position 0 the
//   code (代码), 3 shares transferred, 4 bonus shares, 5 cash dividend (all per 10 shares held),
//   15 the ex-date.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/commfunc.h"
#include "common/tinypd.h"
#include "common/value.h"

namespace stocks {

// ---- Columns ----------------------------------------------------------------------------------

using NumCol = std::vector<double>;
using TextCol = std::vector<std::string>;
// Columns are immutable once built and shared by pointer: a derived column equal to an
// existing one (avg0 and mid, shizhi and volume, a second exchange) shares its storage, and
// `facs` is the same array as datas["facs"].
using NumColPtr = std::shared_ptr<const NumCol>;
using TextColPtr = std::shared_ptr<const TextCol>;

// Cells of a text column that are numbers: (index, number) in ascending index order.
using NumberCells = std::vector<std::pair<std::size_t, double>>;
using NumberCellsPtr = std::shared_ptr<const NumberCells>;

// An indicator column computed on its first read (see `store_tech`); shared by the copies of its
// column and, for hl, by both of its columns.
struct TechNode;

// One column of `datas`: texts (the date column) or doubles (every other column). A text column
// may hold a few numbers among its texts (a date cell that reads as a number): those cells are
// listed in `number_cells`, and the text array keeps their default text form at their places.
// An indicator column may be computed only when its doubles are first read: its size is known
// from the start, and reads from many threads at once compute it once.
class Column {
public:
    Column();  // an empty numeric column
    Column(NumColPtr nums);
    Column(TextColPtr texts);
    Column(TextColPtr texts, NumberCellsPtr numbers);
    explicit Column(NumCol nums);
    explicit Column(TextCol texts);
    // Column `part` of the results of `node`, which holds `size` doubles.
    Column(std::shared_ptr<TechNode> node, std::size_t part, std::size_t size);

    bool is_text() const noexcept { return texts_ != nullptr; }
    std::size_t size() const noexcept;
    // The doubles (texts); throws std::runtime_error for a column of the other kind.
    const NumCol& nums() const;
    const TextCol& texts() const;
    // Null for a text column. Computes an indicator column not yet computed, which may throw.
    const NumColPtr& num_ptr() const;
    const TextColPtr& text_ptr() const noexcept { return texts_; }  // null for a numeric column
    // The numbers among the cells of a text column; null when there are none.
    const NumberCellsPtr& number_cells() const noexcept { return numbers_; }
    // The cell at index i (no range check; callers check): a double or a text.
    cf::Value cell(std::size_t i) const;

private:
    NumColPtr nums_;
    TextColPtr texts_;
    NumberCellsPtr numbers_;          // only for a text column
    std::shared_ptr<TechNode> node_;  // an indicator computed on first read; then nums_ is null
    std::size_t part_ = 0;
    std::size_t size_ = 0;  // with node_
};

// Data key -> column, in the order the columns were first stored.
using Datas = cf::OrderedMap<std::string, Column>;

// ---- Ex-rights table and names ------------------------------------------------------------------

// One ex-rights event, all per single share held: [cash dividend, transferred shares, bonus shares].
using CqRecord = std::array<double, 3>;
inline constexpr std::size_t kCqCash = 0;
inline constexpr std::size_t kCqTransfer = 1;  // `stockps`
inline constexpr std::size_t kCqBonus = 2;     // `stockzz`
// Ex-date text -> record, in the order the dates were first seen.
using CqRecords = cf::OrderedMap<std::string, CqRecord>;
// Stock code -> its records, or no value when no event is known; keys are the codes the caller
// of `load_cqs` passed, in that order.
using CqTable = cf::OrderedMap<std::string, std::optional<CqRecords>>;
using CqTablePtr = std::shared_ptr<const CqTable>;

// Stock code -> the name cell of stocknames.csv (a text, or a number when the name reads as one).
using StockNames = cf::OrderedMap<std::string, cf::Value>;

// ---- Loaders -----------------------------------------------------------------------------------

// Candidate codes of stocknames.csv in file order: rows marked exactly "ST" or "退市" are left
// out, and so are codes whose first two characters differ from `prex` when it is a non-empty
// text. One integer in 1..300 is drawn from cf::shared_random() for every row that gets that far;
// the row is skipped when the draw exceeds `r`. A missing or unreadable file gives no code (the
// table reader prints its failure line).
std::vector<std::string> load_codes(std::optional<std::string_view> prex = std::nullopt, std::int64_t r = 300);

// Code -> name from stocknames.csv; a later row of the same code replaces the name.
StockNames load_stockname();

// The ex-rights table of `codes` from every file of ./stockhis/chuquan. Throws when the folder is
// missing, an entry cannot be read or decoded, or a file with rows has fewer than 16 columns.
CqTable load_cqs(const std::vector<std::string>& codes);

// ---- Indicators ----------------------------------------------------------------------------------

// Names and columns that one indicator adds: {"h", "l"} for hl, {tech} for every other one.
struct TechResult {
    std::vector<std::string> names;
    std::vector<NumColPtr> columns;
};

// Computes the indicator `tech` on `datas` (which it does not change). Throws std::runtime_error
// for a name without an indicator function and for a missing input column.
TechResult get_tech(const Datas& datas, std::string_view tech);

// Stores the columns of the indicator `tech` in `datas` as `get_tech` would give them (replacing
// columns of the same keys), but computed only when their doubles are first read: the columns
// keep the input columns they need as they are now. An indicator whose result is one of its
// inputs stores that column, and one that cannot be computed here is computed at once, so that
// its error is thrown now, as `get_tech` throws it.
void store_tech(Datas& datas, std::string_view tech);

// The doubles of column `part` of an indicator computed on first read, computing them when no
// read has yet.
const NumColPtr& tech_column(TechNode& node, std::size_t part);

NumColPtr tech_mid(const Datas& datas);                       // (close + open) / 2
NumColPtr tech_avg0(const Datas& datas);                      // the mid column
NumColPtr tech_zhenfu(const Datas& datas);                    // (high - low) / close
std::pair<NumColPtr, NumColPtr> tech_hl(const Datas& datas);  // top and bottom of the candle body
NumColPtr tech_shangy(const Datas& datas);                    // high - h
NumColPtr tech_xiay(const Datas& datas);                      // l - low
NumColPtr tech_shiti(const Datas& datas);                     // h - l
NumColPtr tech_exchange(const Datas& datas);                  // existing exchange, else volume / 1e9
NumColPtr tech_zdfudu(const Datas& datas);                    // existing zdfudu, else the day's change in per cent
NumColPtr tech_shizhi(const Datas& datas);                    // volume without money, else money * exchange
NumColPtr tech_avgprice(const Datas& datas);                  // money / volume

// ---- One security --------------------------------------------------------------------------------

// What `load` did: a complete load, a load whose column lengths disagree (reported on standard
// output, the columns kept), or nothing because the code has no folder or no day file.
enum class LoadResult { loaded, length_mismatch, not_loaded };

// Four figures of a date segment (`seg_info`).
struct SegInfo {
    double avg_zhenfu;    // mean daily amplitude
    double avg_huanshou;  // mean turnover
    double seg_zhenfu;    // highest close / lowest close
    double pos;           // where the last close stands between lowest (0) and highest (1)
};

// Result of `real_fudu`.
struct FuduResult {
    double fudu;    // ex-rights-adjusted growth from the base row to the last row
    double exfudu;  // cumulative factor of the last row
    NumColPtr exs;  // the factor of every row
};

// Date text -> row: a hash map over a security's date column (open addressing, one slot array;
// the texts stay in the column). A date that occurs twice maps to its last row.
// It reads like an unordered map: find() gives an iterator whose `first` is the date and
// `second` the row, or end(); iteration visits every distinct date once, in no defined order.
// Its own table rather than a std::unordered_map because of memory: every stock holds one, with
// a 4-byte slot per row here against a node per row there. With std::unordered_map<
// std::string_view, std::int64_t, cf::TextHash> in its place, bench_market's load of all "30"
// stocks (842,248 rows) grew the resident memory by 122 MiB instead of 86 MiB (+42 %), and the
// fresh process's peak rose from 92 to 128 MiB.
class DateIndex {
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

public:
    struct Entry {
        std::string_view first;  // the date
        std::int64_t second;     // its row
    };
    class const_iterator {
    public:
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using reference = const Entry&;
        using pointer = const Entry*;
        using iterator_category = std::forward_iterator_tag;

        const_iterator() = default;
        reference operator*() const noexcept { return entry_; }
        pointer operator->() const noexcept { return &entry_; }
        const_iterator& operator++() noexcept {
            pos_ = owner_->next_used(pos_ + 1);
            load();
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.pos_ == b.pos_; }

    private:
        friend class DateIndex;
        const_iterator(const DateIndex* owner, std::size_t pos) noexcept : owner_(owner), pos_(pos) { load(); }
        void load() noexcept {
            if (pos_ < owner_->slots_.size()) {
                const std::uint32_t row = owner_->slots_[pos_];
                entry_ = Entry{(*owner_->dates_)[row], static_cast<std::int64_t>(row)};
            }
        }
        const DateIndex* owner_ = nullptr;
        std::size_t pos_ = 0;
        Entry entry_{};
    };
    using iterator = const_iterator;

    DateIndex() = default;
    // Indexes every row of `dates` except those listed in `left_out` (rows whose cell is not a
    // date text), which no lookup finds.
    explicit DateIndex(TextColPtr dates, const NumberCells* left_out = nullptr);

    const_iterator find(std::string_view date) const noexcept {
        const std::size_t pos = slot_of(date);
        return pos == npos ? end() : const_iterator(this, pos);
    }
    bool contains(std::string_view date) const noexcept { return slot_of(date) != npos; }
    std::size_t count(std::string_view date) const noexcept { return contains(date) ? 1 : 0; }
    // The row of `date`, or no value.
    std::optional<std::int64_t> row(std::string_view date) const noexcept {
        const std::size_t pos = slot_of(date);
        if (pos == npos) return std::nullopt;
        return static_cast<std::int64_t>(slots_[pos]);
    }
    // The row of `date`; throws std::out_of_range when it is not a key.
    std::int64_t at(std::string_view date) const;
    // Number of distinct dates.
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const_iterator begin() const noexcept { return const_iterator(this, next_used(0)); }
    const_iterator end() const noexcept { return const_iterator(this, slots_.size()); }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t slot_of(std::string_view date) const noexcept;
    std::size_t next_used(std::size_t pos) const noexcept {
        while (pos < slots_.size() && slots_[pos] == kEmpty) ++pos;
        return pos;
    }
    TextColPtr dates_;
    std::vector<std::uint32_t> slots_;  // row numbers, kEmpty for a free slot
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

class stockbase {
public:
    // Builds the security and loads its day file at once. A code without a folder or without a
    // day file gives an unloaded object (no error); any other failure of the load throws.
    // `names` is only read here (for `codename`); `cqs` is kept.
    explicit stockbase(std::string code, CqTablePtr cqs = nullptr, std::string_view tech = "", bool fuquan = false,
                       const StockNames* names = nullptr);

    // ---- Fields, in the order the constructor sets them ----
    std::string code;
    CqTablePtr cqs;                    // null: built without a table (the index)
    std::string codename;              // "" when no names map is given or it has no entry
    std::vector<std::int64_t> cqidxs;  // rows of the ex-dates (get_cq_index)
    bool fuquan = false;               // divide stock prices by their factor after loading
    std::string shdir = "./stockhis/shday";
    std::string szdir = "./stockhis/szday";
    std::string dpdir = "./stockhis/zhishu";
    std::string stocktitle = "date,open,high,low,close,volume";
    std::string stocktitle_use = "date,open,high,low,close,volume";
    std::string dapantitle = "date,open,high,low,close,volume";
    std::string dapantitle_use = "date,open,high,low,close,volume";
    cf::TextMap stocktitle_map;  // file column name -> data key
    cf::TextMap dapantitle_map;
    std::vector<std::string> defaulttech;  // indicators computed at load
    std::optional<Datas> datas;            // no value until loaded
    std::int64_t len = 0;                  // number of rows
    std::int64_t fac_minidx = -1;          // base row of the factor chain
    NumColPtr facs;                        // cumulative ex-rights factor per row; null until loaded

    // Set by `load`: the folder and title map in use (no value without a folder).
    std::optional<std::string> dir;
    std::optional<cf::TextMap> map;

    // Set by `setid`: the current row and its values.
    std::optional<std::int64_t> curid;
    std::string date;
    double close = 0, open = 0, high = 0, low = 0, volume = 0, money = 0;

    // Alternative column map read by gv with use_virtual; nothing fills it.
    std::optional<Datas> virtual_datas;

    // ---- Date maps (throw std::runtime_error on an unloaded object) ----
    // A date cell that reads as a number (20220104) keeps its row: row reads (gv "date" gives the
    // number) and `idxdates`/`dates` (its default text form, 20220104.0) still show it, but it is
    // no trading date: `dateidxs` leaves it out, and get_pre_trade, get_trade_dates, get_idx and
    // the factor chain pass over it. The index's day file may hold no such cell.
    bool loaded() const noexcept { return dates_ != nullptr; }
    const DateIndex& dateidxs() const;  // date text -> row (a repeated date: its last row)
    const TextCol& idxdates() const;    // row -> date text
    const TextCol& dates() const;       // the date column itself (the same array)
    // Whether the date cell of `row` is a text (false for a number); throws outside the rows.
    bool date_is_text(std::int64_t row) const;
    // Row of a trading date, or no value for a day without a bar.
    std::optional<std::int64_t> row_of(std::string_view date) const;

    // ---- Loading ----
    LoadResult load(std::optional<std::vector<std::string>> techs = std::nullopt);
    // (folder, title map) for a code by its first two characters, or (no value, no value).
    std::pair<std::optional<std::string>, std::optional<cf::TextMap>> _dir_title(std::string_view code) const;
    static cf::TextMap _title_map(std::string_view title, std::string_view title_use);
    // Computes one indicator and stores its columns (replacing columns of the same keys).
    void add_atech(std::string_view tech);

    // ---- Reads ----
    // `type` 0: value of column `key` at row `var` (negative counts from the end); 1: `var` is a
    // trading date; 2: `key` is a list of keys, the result a list of their values at row `var`.
    // Any other type gives no value. Numbers come back as doubles, dates as texts. Throws for a
    // row outside the column, a missing key, a date that is not a trading day.
    cf::Value gv(const cf::Value& key, const cf::Value& var, std::int64_t type = 0, bool use_virtual = false) const;
    // gv with each value divided by its row's cumulative ex-rights factor.
    cf::Value gvreal(const cf::Value& key, const cf::Value& var, std::int64_t type = 0, bool use_virtual = false) const;
    // Typed reads for hot paths (same checks as gv type 0).
    cf::Value gv(std::string_view key, std::int64_t row) const;
    double gvd(std::string_view key, std::int64_t row) const;
    const NumCol& col(std::string_view key) const;
    // The whole column of `key`, or nullptr when there is none.
    const Column* gvs(std::string_view key) const;
    std::vector<cf::Value> gv_set(const std::vector<std::string>& keys, std::int64_t id) const;
    void setid(std::int64_t id);

    // ---- Calendar ----
    // (date, row) of the latest trading day on or before `date`, or no value.
    std::optional<std::pair<std::string, std::int64_t>> get_pre_trade(std::string_view date) const;
    // Trading dates d with start_date <= d <= end_date (text order), in file order.
    std::vector<std::string> get_trade_dates(std::string_view start_date, std::string_view end_date) const;
    // First row whose date is >= `date`; len - 1 when there is none.
    std::int64_t get_idx(std::string_view date) const;

    // ---- Ex-rights factor chain ----
    FuduResult real_fudu(std::string_view startdate);
    // false without ex-rights records for the code; otherwise fills cqidxs and gives no value.
    std::optional<bool> get_cq_index();
    double facs_id(std::int64_t id) const;
    double real_fudu_a_id(std::int64_t sid, std::int64_t eid) const;
    std::pair<double, cf::OrderedMap<std::string, double>> real_fudu_id(std::int64_t sid, std::int64_t eid) const;

    // ---- Segment figures and price limits ----
    SegInfo seg_info(std::string_view startdate, std::string_view enddate) const;
    // true at the limit; false for row 0 (and, for isdt, a fall beyond the limit); otherwise no value.
    std::optional<bool> iszt(std::int64_t id) const;
    std::optional<bool> isdt(std::int64_t id) const;

private:
    [[noreturn]] void fail_unloaded(const char* what) const;
    const Datas& datas_or_throw(bool use_virtual, const char* what) const;
    const Column& column_or_throw(const Datas& d, std::string_view key) const;
    std::size_t row_index(std::int64_t row, std::size_t size, std::string_view key) const;
    cf::Value value_at(const Datas& d, const cf::Value& key, std::int64_t row) const;
    std::int64_t row_arg(const cf::Value& var) const;
    std::int64_t date_row(const cf::Value& var) const;
    const CqRecords* own_records() const;
    // The keys of dateidxs in row order (the dates, when none repeats).
    const TextCol& date_keys(TextCol& scratch) const;
    std::int64_t base_row(std::string_view date) const;
    double close_at(std::int64_t row) const;
    bool number_date(std::size_t row) const noexcept;
    FuduResult real_fudu_from(std::int64_t sid);

    TextColPtr dates_;  // the date column; null while unloaded
    std::optional<DateIndex> dateidxs_;
    NumberCellsPtr number_dates_;           // date cells that are numbers; null when there are none
    std::vector<std::uint32_t> text_rows_;  // with number_dates_: the rows of the date texts
    std::int64_t first_text_row_ = -1;      // row of the first date text
    bool dates_unique_ = false;             // every date is a text and none occurs twice
    bool dates_calendar_ = false;           // date texts strictly ascending "%Y-%m-%d" dates that exist
    std::string path_;                      // day file in use
};

}  // namespace stocks
