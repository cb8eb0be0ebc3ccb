// screentable: the tables of one screening call, and the cell tests the screening applies to them.
//
// The screening reads the indicator table of a day (a few tables per date, each with a column per
// indicator) and the prediction file, and touches only `code` and the handful of columns its
// formulas name. `tinypd` would decode and convert every cell of every column at every call.
// screentable::Table gives the screening the same answers from a reader of its own for the common
// case: a plain ASCII file with distinct column names whose rows all have one cell per header
// name. For such a file it keeps only the columns the call can touch, as positions of the stripped
// cell texts in the file's bytes, and converts a cell when it is read. The memory for the bytes and
// the cell positions comes from a per-thread pool of buffers that are reused from table to table.
//
// What it reproduces of `tinypd` loading a file with text converters for the columns the caller
// names (plain ASCII reads the same under tinypd's GBK decoding): the header is the first line,
// stripped and split at every ","; blank lines are skipped, and a lone CR, a lone LF and CR LF
// each end a line; a cell is stripped of white space and becomes the text itself under a text
// converter, else a number when cf::parse_number reads it, else the text; the column list, the
// row ids, and `pick`, `get_col`, `get_value` and `compare` with their results and errors. Any
// file it cannot take (not plain ASCII, a repeated column name, ragged rows, no named column, a
// file that cannot be read) is loaded by `tinypd` itself, which also prints its failure line
// when the load fails; the table then answers from tinypd's columns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/compare.h"
#include "common/value.h"

namespace engine::screentable {

// =============================================================================================
// Cell tests

// The screening's tests are the six order and equality operators of cf::CompareOp ("==", ">",
// "<", "!=", "<=", ">="); the tests below and `Table::pick` take no other.
using cf::CompareOp;

// Two doubles: IEEE comparisons, under which a not-a-number passes only "!=".
inline bool passes_num(double a, CompareOp op, double b) noexcept {
    switch (op) {
        case CompareOp::Eq: return a == b;
        case CompareOp::Gt: return a > b;
        case CompareOp::Lt: return a < b;
        case CompareOp::Ne: return !(a == b);
        case CompareOp::Le: return a <= b;
        case CompareOp::Ge: return a >= b;
        case CompareOp::In:
        case CompareOp::NotIn:
        case CompareOp::Unknown: break;
    }
    return false;
}

// Two texts in code-point order (the byte order of UTF-8).
inline bool passes_text(std::string_view a, CompareOp op, std::string_view b) noexcept {
    const int c = a.compare(b);
    switch (op) {
        case CompareOp::Eq: return c == 0;
        case CompareOp::Gt: return c > 0;
        case CompareOp::Lt: return c < 0;
        case CompareOp::Ne: return c != 0;
        case CompareOp::Le: return c <= 0;
        case CompareOp::Ge: return c >= 0;
        case CompareOp::In:
        case CompareOp::NotIn:
        case CompareOp::Unknown: break;
    }
    return false;
}

// A cell against a target as `tinypd::compare` tests it; throws for an order test between a text
// and a number.
bool passes_other(const cf::Value& cell, CompareOp op, const cf::Value& target);

inline bool passes(const cf::Value& cell, CompareOp op, const cf::Value& target) {
    if (cell.is_double() && target.is_double()) return passes_num(cell.raw_double(), op, target.raw_double());
    return passes_other(cell, op, target);
}

// =============================================================================================
// Memory

// Buffers of this thread, recycled from table to table and from call to call: fresh memory for
// every table costs more in page faults than reading the file. The pool holds free memory only,
// never data.
class BufferPool {
public:
    struct Buffer {
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
    };

    // A buffer of at least `n` bytes (contents undefined): the smallest free one that fits.
    Buffer acquire(std::size_t n);
    void release(Buffer&& b) noexcept;

private:
    static constexpr std::size_t kMaxBuffers = 32;
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
    std::vector<Buffer> free_;
    std::size_t held_ = 0;
};

// The pool of the calling thread.
BufferPool& buffer_pool();

// A growable array of trivially copyable elements in pooled memory. An array that outlives the
// call (one shared between threads) takes and frees its own memory instead: it may be dropped on
// any thread, at any time.
template <class T>
class PooledArray {
public:
    PooledArray() = default;
    PooledArray(const PooledArray&) = delete;
    PooledArray& operator=(const PooledArray&) = delete;
    ~PooledArray() { drop(std::move(buf_)); }

    // Takes memory outside the pool from now on (call before the first reserve).
    void unpool() noexcept { pooled_ = false; }

    void reserve(std::size_t n) {
        if (n <= capacity()) return;
        BufferPool::Buffer bigger;
        if (pooled_) {
            bigger = buffer_pool().acquire(n * sizeof(T));
        } else {
            // Uninitialised memory, as the pool's: the contents are written before they are read.
            bigger = BufferPool::Buffer{std::unique_ptr<char[]>(new char[n * sizeof(T)]), n * sizeof(T)};
        }
        if (size_ > 0) std::memcpy(bigger.data.get(), buf_.data.get(), size_ * sizeof(T));
        drop(std::move(buf_));
        buf_ = std::move(bigger);
    }
    // Makes the array `n` elements long; new elements are undefined.
    void resize_for_overwrite(std::size_t n) {
        if (n > capacity()) reserve(std::max(n, capacity() * 2));
        size_ = n;
    }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return buf_.capacity / sizeof(T); }
    T* data() noexcept { return reinterpret_cast<T*>(buf_.data.get()); }
    const T* data() const noexcept { return reinterpret_cast<const T*>(buf_.data.get()); }
    const T& operator[](std::size_t i) const noexcept { return data()[i]; }

private:
    BufferPool::Buffer buf_;
    std::size_t size_ = 0;
    bool pooled_ = true;

    void drop(BufferPool::Buffer&& b) noexcept {
        if (pooled_)
            buffer_pool().release(std::move(b));
        else
            b.data.reset();
    }
};

// =============================================================================================
// Codes

// Code interning: an open-addressing map that numbers code texts 0, 1, 2, ... in the order they
// are first inserted, for the intersections of one call. The texts are views that must outlive
// the map.
class CodeMap {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    explicit CodeMap(std::size_t expected) {
        keys_.reserve(expected);
        rehash(capacity_for(expected));
    }

    // The number of `key`, or kNone.
    std::uint32_t find(std::string_view key) const noexcept {
        const std::uint32_t h = hash(key);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.number == kNone) return kNone;
            if (s.hash == h && keys_[s.number] == key) return s.number;
        }
    }

    // The number of `key`, a new one when the key is new; the second result tells which.
    std::pair<std::uint32_t, bool> insert(std::string_view key) {
        if ((keys_.size() + 1) * 2 > mask_ + 1) rehash(capacity_for(keys_.size() + 1) * 2);
        const std::uint32_t h = hash(key);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_.data()[i];
            if (s.number == kNone) {
                s = Slot{h, static_cast<std::uint32_t>(keys_.size())};
                keys_.push_back(key);
                return {s.number, true};
            }
            if (s.hash == h && keys_[s.number] == key) return {s.number, false};
        }
    }

    std::size_t size() const noexcept { return keys_.size(); }
    std::string_view key(std::uint32_t number) const noexcept { return keys_[number]; }

private:
    struct Slot {
        std::uint32_t hash;
        std::uint32_t number;
    };

    static std::uint32_t hash(std::string_view key) noexcept {
        // FNV-1a: codes are short.
        std::uint32_t h = 2166136261u;
        for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        return h;
    }

    static std::size_t capacity_for(std::size_t n) noexcept {
        std::size_t cap = 16;
        while (cap < n * 2 + 16) cap <<= 1;
        return cap;
    }

    void rehash(std::size_t cap) {
        slots_.resize_for_overwrite(cap);
        std::memset(static_cast<void*>(slots_.data()), 0xFF, cap * sizeof(Slot));
        mask_ = cap - 1;
        for (std::uint32_t n = 0; n < keys_.size(); ++n) {
            const std::uint32_t h = hash(keys_[n]);
            std::size_t i = h & mask_;
            while (slots_[i].number != kNone) i = (i + 1) & mask_;
            slots_.data()[i] = Slot{h, n};
        }
    }

    PooledArray<Slot> slots_;
    std::size_t mask_ = 0;
    std::vector<std::string_view> keys_;
};

// =============================================================================================
// Tables

// What a load reads of a file.
struct ReadPlan {
    std::vector<std::string> text_names;  // columns kept as text (the converters)
    std::vector<std::string> needed;      // the columns that the call may read from this table
};

// A table of one call. It behaves as `tinypd`'s table does for the operations the screening uses
// (`columns`, `pick`, `get_col`, `get_value`, `len`); see the file comment for which files its own
// reader takes.
class Table {
public:
    std::string file;
    std::optional<std::vector<std::string>> columns;  // no value: no column list at all
    std::vector<std::int64_t> ids;                    // current row ids
    bool fast = false;                                // read by screentable's own reader
    // tinypd's failure line, when its load failed (it printed the line then).
    std::optional<std::string> failure_line;

    // Loads `path` for the columns of `plan`. A `lasting` table may outlive the call and be
    // dropped on another thread: its memory stays out of the thread's pool.
    static std::unique_ptr<Table> load(const std::string& path, const ReadPlan& plan, bool lasting = false);

    std::int64_t len() const noexcept { return static_cast<std::int64_t>(ids.size()); }

    // Whether `name` is among `columns`; throws for a table without a column list.
    bool has_column(std::string_view name) const;

    // Keeps the rows whose cell in `col` passes the test; an error leaves the rows as they were.
    void pick(std::string_view col, CompareOp op, const cf::Value& target);

    // Keeps the rows whose `code` cell is one of `codes` (membership by equality: a cell that is
    // not a text equals no code).
    void pick_codes(const CodeMap& codes);

    // The `code` cells of the current rows, as views that live as long as the table. A code cell
    // is a text (the column has a text converter).
    std::vector<std::string_view> codes() const;

    // The cells of `col` over the current rows.
    std::vector<cf::Value> get_col(std::string_view col) const;

    // The first current row whose cell in `col` equals `target`, without changing the rows: the
    // row that `pick` with an equality test would leave first, with the same errors.
    std::optional<std::int64_t> first_equal(std::string_view col, const cf::Value& target) const;

    // The cell of `col` in row `id`.
    cf::Value cell(std::string_view col, std::int64_t id) const;

private:
    // A cell kept by screentable's own reader: the stripped cell text at `off`, `len` bytes.
    struct Cell {
        std::uint32_t off;
        std::uint32_t len;
    };

    struct Column {
        bool lazy = false;              // read by screentable's own reader
        bool text = false;              // lazy cells under a text converter
        std::size_t slot = 0;           // lazy: the column's place among the kept cells of a row
        std::vector<cf::Value> values;  // cells of a table loaded by tinypd
    };

    std::vector<std::pair<std::string, Column>> data_;
    std::vector<std::string> skipped_;  // named columns that the own reader left out
    PooledArray<char> bytes_;           // the file (own reader)
    PooledArray<Cell> cells_;           // kept cells, row by row (own reader)
    std::size_t width_ = 0;             // kept cells per row
    std::size_t rows_ = 0;              // rows read (own reader)

    const Column& column(std::string_view name) const;
    std::size_t size(const Column& c) const noexcept { return c.lazy ? rows_ : c.values.size(); }
    void unpool() noexcept {
        bytes_.unpool();
        cells_.unpool();
    }
    std::size_t index(const Column& c, std::int64_t id, std::string_view name) const;
    std::string_view raw(const Column& c, std::size_t i) const noexcept {
        const Cell& x = cells_[i * width_ + c.slot];
        return {bytes_.data() + x.off, x.len};
    }
    cf::Value value(const Column& c, std::size_t i) const;
    std::optional<std::string_view> text_at(const Column& c, std::size_t i) const;

    // ---- The own reader ----
    bool read_file();
    // Reads a plain ASCII file whose header names are distinct and whose rows all have one cell
    // per header name. False (nothing printed; tinypd takes over) for anything else.
    bool load_fast(const ReadPlan& plan);
};

}  // namespace engine::screentable
