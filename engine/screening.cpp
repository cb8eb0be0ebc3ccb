#include "engine/screening.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/commfunc.h"
#include "common/print_line.h"
#include "common/textcodec.h"
#include "common/tinypd.h"
#include "common/value.h"

namespace engine {

namespace {

namespace fs = std::filesystem;

const std::string kCharsDir = "./stockhis/chars/";
const std::string kPredsFile = "./stockhis/preds.csv";

// =============================================================================================
// Cells

// The number rule of the table reader for one stripped cell.
bool number_cell(std::string_view s, double& out) {
    if (const std::optional<double> d = cf::parse_number(s)) {
        out = *d;
        return true;
    }
    return false;
}

// A stripped cell as the table reader stores it: the text itself under a text converter, else a
// number when the number rule accepts it, else the text.
cf::Value cell_value(std::string_view s, bool text) {
    if (!text) {
        double d;
        if (number_cell(s, d)) return cf::Value(d);
    }
    return cf::Value(s);
}

inline std::string_view strip_cell(std::string_view s) noexcept {
    if (!s.empty()) {
        const auto a = static_cast<unsigned char>(s.front());
        const auto b = static_cast<unsigned char>(s.back());
        if (a > 0x20 && a < 0x80 && b > 0x20 && b < 0x80) return s;
    }
    return cf::strip(s);
}

// =============================================================================================
// Tests

enum class Op { Eq, Gt, Lt, Ne, Le, Ge };

const char* symbol(Op op) noexcept {
    switch (op) {
        case Op::Eq: return "==";
        case Op::Gt: return ">";
        case Op::Lt: return "<";
        case Op::Ne: return "!=";
        case Op::Le: return "<=";
        case Op::Ge: return ">=";
    }
    return "==";
}

// The test an `operation` names, or no value for any other operation (the formula is skipped).
std::optional<Op> operation_test(const cf::json* operation) {
    if (operation == nullptr || !operation->is_string()) return std::nullopt;
    const std::string& s = operation->get_ref<const std::string&>();
    if (s == "equal") return Op::Eq;
    if (s == "greater") return Op::Gt;
    if (s == "less") return Op::Lt;
    if (s == "notEqual") return Op::Ne;
    if (s == "notGreater") return Op::Le;
    if (s == "notLess") return Op::Ge;
    return std::nullopt;
}

// Two doubles: IEEE comparisons, under which a not-a-number passes only "!=".
inline bool passes_num(double a, Op op, double b) noexcept {
    switch (op) {
        case Op::Eq: return a == b;
        case Op::Gt: return a > b;
        case Op::Lt: return a < b;
        case Op::Ne: return !(a == b);
        case Op::Le: return a <= b;
        case Op::Ge: return a >= b;
    }
    return false;
}

// Two texts in code-point order (the byte order of UTF-8).
inline bool passes_text(std::string_view a, Op op, std::string_view b) noexcept {
    const int c = a.compare(b);
    switch (op) {
        case Op::Eq: return c == 0;
        case Op::Gt: return c > 0;
        case Op::Lt: return c < 0;
        case Op::Ne: return c != 0;
        case Op::Le: return c <= 0;
        case Op::Ge: return c >= 0;
    }
    return false;
}

// A cell against a target as the table reader's `compare` tests it; throws for an order test
// between a text and a number.
bool passes(const cf::Value& cell, Op op, const cf::Value& target) {
    if (cell.is_double() && target.is_double()) return passes_num(cell.raw_double(), op, target.raw_double());
    const std::optional<bool> r = cf::tinypd::compare(cell, symbol(op), target);
    return r.has_value() && *r;
}

// =============================================================================================
// Tables
//
// A table of one call. It behaves as the table reader's table does for the operations the
// screening uses (`columns`, `pick`, `get_col`, `get_value`, `len`). A plain ASCII file with
// distinct column names whose rows all have one cell per header name is read by a reader of its
// own: it keeps only the cells of the columns that the call can touch, as positions of the
// stripped cell texts in the file's bytes, and converts a cell when it is read. Any other file
// (another encoding, ragged rows, a load that fails) is loaded by the table reader itself, which
// also prints its failure line.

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
    Buffer acquire(std::size_t n) {
        std::size_t best = free_.size();
        for (std::size_t i = 0; i < free_.size(); ++i)
            if (free_[i].capacity >= n && (best == free_.size() || free_[i].capacity < free_[best].capacity)) best = i;
        if (best < free_.size()) {
            Buffer b = std::move(free_[best]);
            free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
            held_ -= b.capacity;
            return b;
        }
        const std::size_t cap = std::max<std::size_t>(n, 4096);
        return Buffer{std::unique_ptr<char[]>(new char[cap]), cap};
    }

    void release(Buffer&& b) noexcept {
        if (b.data == nullptr || free_.size() >= kMaxBuffers || held_ + b.capacity > kMaxBytes) return;
        try {
            free_.push_back(std::move(b));
            held_ += free_.back().capacity;
        } catch (...) {
        }
    }

private:
    static constexpr std::size_t kMaxBuffers = 32;
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
    std::vector<Buffer> free_;
    std::size_t held_ = 0;
};

BufferPool& buffer_pool() {
    thread_local BufferPool pool;
    return pool;
}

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

struct ReadSpec {
    std::vector<std::string> text_names;  // columns kept as text (the converters)
    std::vector<std::string> needed;      // the columns that the call may read from this table
};

// A cell of the reader of its own: the stripped cell text at `off`, `len` bytes.
struct Cell {
    std::uint32_t off;
    std::uint32_t len;
};

struct Column {
    bool lazy = false;              // read by the reader of its own
    bool text = false;              // lazy cells under a text converter
    std::size_t slot = 0;           // lazy: the column's place among the kept cells of a row
    std::vector<cf::Value> values;  // cells of a table loaded by the table reader
};

class Table {
public:
    std::string file;
    std::optional<std::vector<std::string>> columns;  // no value: no column list at all
    std::vector<std::int64_t> ids;                    // current row ids
    bool fast = false;                                // read by the reader of its own
    // The table reader's failure line, when its load failed (it printed the line then).
    std::optional<std::string> failure_line;

    // Loads `path` for the columns of `plan`. A `lasting` table may outlive the call and be
    // dropped on another thread: its memory stays out of the thread's pool.
    static std::unique_ptr<Table> load(const std::string& path, const ReadSpec& plan, bool lasting = false) {
        auto t = std::make_unique<Table>();
        t->file = path;
        if (lasting) t->unpool();
        if (t->load_fast(plan)) {
            t->fast = true;
            return t;
        }
        t = std::make_unique<Table>();
        t->file = path;
        cf::tinypd::Dtype dtype;
        for (const std::string& name : plan.text_names) dtype.set(name, &cf::tinypd::text);
        cf::tinypd pd(path, "gbk", std::move(dtype));
        if (!pd.load_error.empty()) t->failure_line = "Exception create tinypd " + pd.load_error;
        t->columns = std::move(pd.columns);
        t->ids = std::move(pd.ids);
        for (auto& [name, cells] : pd.data) {
            Column c;
            c.values = std::move(cells);
            t->data_.emplace_back(name, std::move(c));
        }
        return t;
    }

    std::int64_t len() const noexcept { return static_cast<std::int64_t>(ids.size()); }

    // Whether `name` is among `columns`; throws for a table without a column list.
    bool has_column(std::string_view name) const {
        if (!columns) throw std::runtime_error("the table of '" + file + "' has no column list");
        return std::find(columns->begin(), columns->end(), name) != columns->end();
    }

    // Keeps the rows whose cell in `col` passes the test; an error leaves the rows as they were.
    void pick(std::string_view col, Op op, const cf::Value& target) {
        if (ids.empty()) return;
        const Column& c = column(col);
        std::vector<std::int64_t> kept;
        kept.reserve(ids.size());
        if (c.lazy && !c.text && target.is_double()) {
            const double b = target.raw_double();
            for (const std::int64_t id : ids) {
                const std::string_view s = raw(c, index(c, id, col));
                double a;
                const bool keep = number_cell(s, a) ? passes_num(a, op, b) : passes(cf::Value(s), op, target);
                if (keep) kept.push_back(id);
            }
        } else if (c.lazy && c.text && target.is_text()) {
            const std::string_view b = target.text();
            for (const std::int64_t id : ids)
                if (passes_text(raw(c, index(c, id, col)), op, b)) kept.push_back(id);
        } else {
            for (const std::int64_t id : ids)
                if (passes(value(c, index(c, id, col)), op, target)) kept.push_back(id);
        }
        ids = std::move(kept);
    }

    // Keeps the rows whose `code` cell is one of `codes` (membership by equality: a cell that is
    // not a text equals no code).
    void pick_codes(const CodeMap& codes) {
        if (ids.empty()) return;
        const Column& c = column("code");
        std::vector<std::int64_t> kept;
        kept.reserve(ids.size());
        for (const std::int64_t id : ids) {
            const std::optional<std::string_view> code = text_at(c, index(c, id, "code"));
            if (code && codes.find(*code) != CodeMap::kNone) kept.push_back(id);
        }
        ids = std::move(kept);
    }

    // The `code` cells of the current rows, as views that live as long as the table. A code cell
    // is a text (the column has a text converter).
    std::vector<std::string_view> codes() const {
        std::vector<std::string_view> out;
        if (ids.empty()) return out;
        const Column& c = column("code");
        out.reserve(ids.size());
        for (const std::int64_t id : ids) {
            const std::optional<std::string_view> code = text_at(c, index(c, id, "code"));
            if (!code) throw std::runtime_error("a code cell of '" + file + "' is not a text");
            out.push_back(*code);
        }
        return out;
    }

    // The cells of `col` over the current rows.
    std::vector<cf::Value> get_col(std::string_view col) const {
        std::vector<cf::Value> out;
        if (ids.empty()) return out;
        const Column& c = column(col);
        out.reserve(ids.size());
        for (const std::int64_t id : ids) out.push_back(value(c, index(c, id, col)));
        return out;
    }

    // The first current row whose cell in `col` equals `target`, without changing the rows: the
    // row that `pick` with an equality test would leave first, with the same errors.
    std::optional<std::int64_t> first_equal(std::string_view col, const cf::Value& target) const {
        if (ids.empty()) return std::nullopt;
        const Column& c = column(col);
        std::optional<std::int64_t> first;
        if (c.lazy && c.text && target.is_text()) {
            // Nothing here can fail (a lazy column has a cell in every row): the first hit ends it.
            const std::string_view b = target.text();
            for (const std::int64_t id : ids)
                if (raw(c, index(c, id, col)) == b) return id;
            return std::nullopt;
        }
        for (const std::int64_t id : ids)
            if (passes(value(c, index(c, id, col)), Op::Eq, target) && !first) first = id;
        return first;
    }

    // The cell of `col` in row `id`.
    cf::Value cell(std::string_view col, std::int64_t id) const {
        const Column& c = column(col);
        return value(c, index(c, id, col));
    }

private:
    std::vector<std::pair<std::string, Column>> data_;
    std::vector<std::string> skipped_;  // named columns that the reader of its own left out
    PooledArray<char> bytes_;           // the file (reader of its own)
    PooledArray<Cell> cells_;           // kept cells, row by row (reader of its own)
    std::size_t width_ = 0;             // kept cells per row
    std::size_t rows_ = 0;              // rows read (reader of its own)

    const Column& column(std::string_view name) const {
        for (const auto& [n, c] : data_)
            if (n == name) return c;
        if (std::find(skipped_.begin(), skipped_.end(), name) != skipped_.end())
            throw std::logic_error("column '" + std::string(name) + "' of '" + file + "' was not read");
        throw std::runtime_error("no column '" + std::string(name) + "' in the table of '" + file + "'");
    }

    std::size_t size(const Column& c) const noexcept { return c.lazy ? rows_ : c.values.size(); }

    void unpool() noexcept {
        bytes_.unpool();
        cells_.unpool();
    }

    std::size_t index(const Column& c, std::int64_t id, std::string_view name) const {
        const auto i = static_cast<std::size_t>(id);
        if (i >= size(c))
            throw std::runtime_error("row id " + std::to_string(id) + " is past the end of column '" +
                                     std::string(name) + "' of '" + file + "' (" + std::to_string(size(c)) +
                                     " cells)");
        return i;
    }

    std::string_view raw(const Column& c, std::size_t i) const noexcept {
        const Cell& x = cells_[i * width_ + c.slot];
        return {bytes_.data() + x.off, x.len};
    }

    cf::Value value(const Column& c, std::size_t i) const {
        return c.lazy ? cell_value(raw(c, i), c.text) : c.values[i];
    }

    std::optional<std::string_view> text_at(const Column& c, std::size_t i) const {
        if (c.lazy) {
            const std::string_view s = raw(c, i);
            double d;
            if (!c.text && number_cell(s, d)) return std::nullopt;
            return s;
        }
        const cf::Value& v = c.values[i];
        if (!v.is_text()) return std::nullopt;
        return v.text();
    }

    // ---- The reader of its own ----

    bool read_file() {
        std::FILE* f = std::fopen(file.c_str(), "rb");
        if (f == nullptr) return false;
        std::error_code ec;
        const std::uintmax_t hint = fs::file_size(file, ec);
        bytes_.reserve(ec ? std::size_t{65536} : static_cast<std::size_t>(hint) + 1);
        std::size_t size = 0;
        bool ok = true;
        for (;;) {
            if (size == bytes_.capacity()) bytes_.reserve(bytes_.capacity() * 2);
            const std::size_t n = std::fread(bytes_.data() + size, 1, bytes_.capacity() - size, f);
            size += n;
            if (n == 0) {
                ok = std::ferror(f) == 0;
                break;
            }
        }
        std::fclose(f);
        bytes_.resize_for_overwrite(size);
        return ok;
    }

    // Bit i of the result is set when p[i] is ",", LF or CR; bit i of `high` when p[i] is not an
    // ASCII character (64 bytes from p).
    static std::uint64_t structure_mask(const char* p, std::uint64_t& high) noexcept {
#if defined(__SSE2__)
        const __m128i comma = _mm_set1_epi8(',');
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i cr = _mm_set1_epi8('\r');
        std::uint64_t m = 0;
        std::uint64_t h = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const __m128i hit =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, cr));
            m |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
            h |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(v))) << (16 * k);
        }
        high = h;
        return m;
#else
        std::uint64_t m = 0;
        std::uint64_t h = 0;
        for (int i = 0; i < 64; ++i) {
            if (p[i] == ',' || p[i] == '\n' || p[i] == '\r') m |= std::uint64_t{1} << i;
            if (static_cast<unsigned char>(p[i]) >= 0x80) h |= std::uint64_t{1} << i;
        }
        high = h;
        return m;
#endif
    }

    // Reads a plain ASCII file whose header names are distinct and whose rows all have one cell
    // per header name. False (nothing printed; the table reader takes over) for anything else.
    bool load_fast(const ReadSpec& plan) {
        if (!read_file()) return false;
        const std::string_view text(bytes_.data(), bytes_.size());
        if (text.size() >= 0xFFFFFFFFu) return false;
        if (text.empty()) return true;  // no line at all: no column list, no rows

        // Header: the first line, stripped, split at every ",".
        std::size_t header_end = text.size();
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
            if (text[i] == '\n' || text[i] == '\r') {
                header_end = i;
                break;
            }
        }
        const std::vector<std::string> header = cf::split(cf::strip(text.substr(0, header_end)), ',');
        const std::size_t nslots = header.size();

        // Named columns in header order; the kept ones get a place among the kept cells of a row.
        std::vector<std::string> names;
        std::vector<std::size_t> kept_pos;  // header position of each kept cell, ascending
        for (std::size_t i = 0; i < nslots; ++i) {
            if (cf::strip(header[i]).empty()) continue;
            if (std::find(names.begin(), names.end(), header[i]) != names.end()) return false;  // repeated name
            names.push_back(header[i]);
            if (std::find(plan.needed.begin(), plan.needed.end(), header[i]) == plan.needed.end()) {
                skipped_.push_back(header[i]);
                continue;
            }
            Column c;
            c.lazy = true;
            c.text = std::find(plan.text_names.begin(), plan.text_names.end(), header[i]) != plan.text_names.end();
            c.slot = kept_pos.size();
            kept_pos.push_back(i);
            data_.emplace_back(header[i], std::move(c));
        }
        if (names.empty()) return false;  // the table reader fails on it
        width_ = kept_pos.size();
        // Room for rows about as long as the header (a hint only).
        cells_.reserve((text.size() / (header_end + 1) + 16) * std::max<std::size_t>(width_, 1));

        // Rows: walk the commas and line ends. A lone CR, LF and CR LF each end a line; the empty
        // line between CR and LF is blank and skipped like every blank line.
        std::vector<std::uint32_t> starts(nslots);
        std::size_t line_start = header_end < text.size() ? header_end + 1 : text.size();
        std::size_t cell = 0;
        starts[0] = static_cast<std::uint32_t>(line_start);
        bool ragged = false;
        const auto finish_line = [&](std::size_t end) {
            if (cell == 0 && cf::strip(text.substr(line_start, end - line_start)).empty()) return;  // blank
            if (cell + 1 < nslots) {
                ragged = true;
                return;
            }
            const std::size_t at = rows_ * width_;
            cells_.resize_for_overwrite(at + width_);
            Cell* out = cells_.data() + at;
            for (std::size_t k = 0; k < width_; ++k) {
                const std::size_t pos = kept_pos[k];
                const std::size_t a = starts[pos];
                const std::size_t b = pos + 1 < nslots ? starts[pos + 1] - 1 : end;
                const std::string_view s = strip_cell(text.substr(a, b - a));
                out[k] = Cell{static_cast<std::uint32_t>(s.data() - text.data()), static_cast<std::uint32_t>(s.size())};
            }
            ++rows_;
        };
        const char* const base = text.data();
        for (std::size_t block = line_start; block < text.size(); block += 64) {
            std::uint64_t m;
            std::uint64_t high;
            if (text.size() - block >= 64) {
                m = structure_mask(base + block, high);
            } else {
                char pad[64];
                std::memset(pad, 'x', sizeof pad);
                std::memcpy(pad, base + block, text.size() - block);
                m = structure_mask(pad, high);
            }
            if (high != 0) return false;  // not plain ASCII
            while (m != 0) {
                const std::size_t at = block + static_cast<std::size_t>(std::countr_zero(m));
                m &= m - 1;
                if (base[at] == ',') {
                    if (++cell >= nslots) return false;  // more cells than the header has names
                    starts[cell] = static_cast<std::uint32_t>(at + 1);
                } else {
                    finish_line(at);
                    if (ragged) return false;
                    line_start = at + 1;
                    cell = 0;
                    starts[0] = static_cast<std::uint32_t>(line_start);
                }
            }
        }
        if (line_start < text.size()) finish_line(text.size());
        if (ragged) return false;

        columns = std::move(names);
        ids.resize(rows_);
        for (std::size_t i = 0; i < rows_; ++i) ids[i] = static_cast<std::int64_t>(i);
        return true;
    }
};

// =============================================================================================
// Configuration

const cf::json* member(const cf::json& obj, const char* key) {
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A formula's day shift: 0 when missing, else a whole number.
std::int64_t shift_of(const cf::json& formula, const char* key) {
    const cf::json* v = member(formula, key);
    if (v == nullptr) return 0;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get<std::uint64_t>());
    throw std::invalid_argument(std::string("the formula's ") + key + " must be a whole number, not " + v->dump());
}

// The `targetValue` of a "value" formula as a double.
double target_number(const cf::json* v) {
    if (v != nullptr) {
        if (v->is_number_float()) return v->get<double>();
        if (v->is_number_unsigned()) return static_cast<double>(v->get<std::uint64_t>());
        if (v->is_number_integer()) return static_cast<double>(v->get<std::int64_t>());
        if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
        if (v->is_string()) {
            if (const std::optional<double> d = cf::parse_number(cf::strip(v->get_ref<const std::string&>())))
                return *d;
        }
    }
    throw std::invalid_argument("the formula's targetValue must be a number or a text holding one, not " +
                                (v == nullptr ? std::string("missing") : v->dump()));
}

// The formula objects of the configuration (none when `indicators` is missing).
const cf::json::array_t& formulas_of(const cf::json& config) {
    static const cf::json::array_t kNone;
    if (!config.is_object()) throw std::invalid_argument("the strategy configuration must be an object");
    const cf::json* inds = member(config, "indicators");
    if (inds == nullptr) return kNone;
    if (!inds->is_array()) throw std::invalid_argument("indicators must be a list of formulas, not " + inds->dump());
    for (const cf::json& f : *inds)
        if (!f.is_object()) throw std::invalid_argument("a formula must be an object, not " + f.dump());
    return inds->get_ref<const cf::json::array_t&>();
}

// The columns that the formulas may read from the table of `day`: `code`, and the source (target)
// column of every formula whose source (target) shift names `day` as seen from `date`. Gathered
// leniently before the formulas are checked: a shift that cannot be resolved counts as naming
// every day.
std::vector<std::string> columns_for(const cf::json& config, const std::string& date, const std::string& day,
                                     const std::vector<std::string>& tradeDateList) {
    std::vector<std::string> out{"code"};
    if (!config.is_object()) return out;
    const auto inds = config.find("indicators");
    if (inds == config.end() || !inds->is_array()) return out;
    std::optional<std::int64_t> position;
    bool position_known = false;
    for (const cf::json& f : *inds) {
        if (!f.is_object()) continue;
        for (const auto& [shift_key, name_key] :
             {std::pair{"sourceDays", "sourceIndicator"}, std::pair{"targetDays", "targetValue"}}) {
            const cf::json* name = member(f, name_key);
            if (name == nullptr || !name->is_string()) continue;
            const cf::json* shift = member(f, shift_key);
            bool names_day = true;
            if (shift == nullptr || (shift->is_number_integer() && shift->get<std::int64_t>() == 0)) {
                names_day = day == date;
            } else if (shift->is_number_integer() && !shift->is_number_unsigned()) {
                if (!position_known) {
                    const auto it = std::find(tradeDateList.begin(), tradeDateList.end(), date);
                    if (it != tradeDateList.end()) position = it - tradeDateList.begin();
                    position_known = true;
                }
                if (position) {
                    const std::int64_t q = *position - shift->get<std::int64_t>();
                    names_day = q >= 0 && q < static_cast<std::int64_t>(tradeDateList.size()) &&
                                tradeDateList[static_cast<std::size_t>(q)] == day;
                }
            }
            if (names_day) out.push_back(name->get<std::string>());
        }
    }
    return out;
}

// The column that a formula's `name` (a source indicator or an indicator target) names in
// `table`: no value when `name` is not a text among the table's columns. Throws for a table
// without a column list, whatever `name` is.
std::optional<std::string> column_named(const Table& table, const cf::json* name) {
    const bool text = name != nullptr && name->is_string();
    if (!table.has_column(text ? std::string_view(name->get_ref<const std::string&>()) : std::string_view()) || !text)
        return std::nullopt;
    return name->get<std::string>();
}

std::vector<std::string> split_codes(const cf::Value& cell, const char* col) {
    if (!cell.is_text())
        throw std::runtime_error(std::string("the ") + col + " cell of the predictions is not a text: " +
                                 cf::to_text(cell));
    return cf::split(cell.text(), '|');
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// =============================================================================================
// Predictions

// The columns of the prediction file, all kept as text.
const ReadSpec& preds_plan() {
    static const ReadSpec plan{{"date", "buys", "sales"}, {"date", "buys", "sales"}};
    return plan;
}

// Where one call gets the prediction file from.
class PredictionSource {
public:
    virtual ~PredictionSource() = default;
    // Whether there is a prediction file.
    virtual bool exists() = 0;
    // The file's table (there is one), printing what the table reader prints when it loads it.
    virtual const Table& read() = 0;
};

// Reads the file anew at every read.
class PredictionFile final : public PredictionSource {
public:
    bool exists() override { return file_exists(kPredsFile); }
    const Table& read() override {
        table_ = Table::load(kPredsFile, preds_plan());
        return *table_;
    }

private:
    std::unique_ptr<Table> table_;
};

}  // namespace

// The file as found when a screening first needed it; read-only afterwards.
struct Predictions::State {
    std::once_flag once;
    bool exists = false;
    std::unique_ptr<const Table> table;  // when it exists
};

namespace {

// A loaded prediction file seen from one call: it loads the file when no call did before, and
// replays the table reader's failure line at every read that did not print it itself.
class LoadedPredictions final : public PredictionSource {
public:
    explicit LoadedPredictions(Predictions::State& state) : state_(state) {}

    bool exists() override {
        ensure_loaded();
        return state_.exists;
    }
    const Table& read() override {
        ensure_loaded();
        const Table& t = *state_.table;
        if (printed_by_load_)
            printed_by_load_ = false;
        else if (t.failure_line)
            cf::print_line(*t.failure_line);
        return t;
    }

private:
    Predictions::State& state_;
    bool checked_ = false;
    bool printed_by_load_ = false;  // this call loaded the file: the table reader printed then

    void ensure_loaded() {
        if (checked_) return;
        std::call_once(state_.once, [this] {
            if (!file_exists(kPredsFile)) return;
            state_.table = Table::load(kPredsFile, preds_plan(), true);
            state_.exists = true;
            printed_by_load_ = true;
        });
        checked_ = true;
    }
};

// The screening of one date, with the predictions from `preds_source`.
ScreenResult screen(const std::string& date, const cf::json& config, const std::vector<std::string>& tradeDateList,
                    PredictionSource& preds_source) {
    ScreenResult result;

    // 1. The day's table; without one the day has no buys and no sales.
    const std::string day_path = kCharsDir + date + ".csv";
    if (!file_exists(day_path)) return result;
    const auto chars_spec = [&](const std::string& d) {
        return ReadSpec{{"date", "code"}, columns_for(config, date, d, tradeDateList)};
    };
    // Tables read in this call, by trade date; the day's own first.
    std::vector<std::pair<std::string, std::unique_ptr<Table>>> tables;
    tables.emplace_back(date, Table::load(day_path, chars_spec(date)));
    Table& day = *tables.front().second;

    const auto table_of = [&](const std::string& d) -> Table* {
        for (auto& [td, t] : tables)
            if (td == d) return t.get();
        return nullptr;
    };
    std::optional<std::size_t> position;  // of `date` in tradeDateList (first occurrence)
    const auto date_position = [&]() -> std::int64_t {
        if (!position) {
            const auto it = std::find(tradeDateList.begin(), tradeDateList.end(), date);
            if (it == tradeDateList.end())
                throw std::invalid_argument("the trade date " + date + " is not in the list of trade dates");
            position = static_cast<std::size_t>(it - tradeDateList.begin());
        }
        return static_cast<std::int64_t>(*position);
    };

    // 2. The tables of the shifted days, each read once.
    const cf::json::array_t& formulas = formulas_of(config);
    for (const cf::json& f : formulas) {
        for (const char* key : {"sourceDays", "targetDays"}) {
            const std::int64_t k = shift_of(f, key);
            if (k <= 0) continue;
            const std::int64_t p = date_position();
            if (p - k < 0) continue;
            const std::string& d = tradeDateList[static_cast<std::size_t>(p - k)];
            if (table_of(d) != nullptr) continue;
            const std::string path = kCharsDir + d + ".csv";
            if (file_exists(path)) tables.emplace_back(d, Table::load(path, chars_spec(d)));
        }
    }

    // 3. Sale codes: the first prediction row of the date.
    const cf::Value date_value(date);
    const Table* preds = nullptr;
    std::optional<std::int64_t> pred_row;  // of the date in `preds`
    if (preds_source.exists()) {
        preds = &preds_source.read();
        pred_row = preds->first_equal("date", date_value);
        if (pred_row) result.second = split_codes(preds->cell("sales", *pred_row), "sales");
    }

    // 4. Predicted buys restrict every table read. The prediction file is read again, unless the
    //    first read was a clean one whose rows can be used as they are.
    const cf::json* base_pred = member(config, "basePred");
    if (base_pred != nullptr && cf::to_value(*base_pred).truthy() && preds_source.exists()) {
        if (preds == nullptr || !preds->fast) {
            preds = &preds_source.read();
            pred_row = preds->first_equal("date", date_value);
        }
        if (pred_row) {
            const std::vector<std::string> pred_codes = split_codes(preds->cell("buys", *pred_row), "buys");
            CodeMap pred_set(pred_codes.size());
            for (const std::string& c : pred_codes) pred_set.insert(c);
            for (auto& entry : tables) entry.second->pick_codes(pred_set);
        }
    }

    // 5. Candidates: the day's codes in row order. Codes are numbered for the intersections.
    const std::vector<std::string_view> day_codes = day.codes();
    CodeMap numbers(day_codes.size());
    std::vector<std::uint32_t> code_list;
    code_list.reserve(day_codes.size());
    for (const std::string_view c : day_codes) code_list.push_back(numbers.insert(c).first);
    std::vector<std::uint32_t> mark(numbers.size(), 0);
    std::uint32_t stamp = 0;

    // Keeps the codes of code_list that are among `valid`, once each, in code_list's order.
    const auto intersect = [&](const std::vector<std::string_view>& valid) {
        const std::uint32_t in_valid = ++stamp;
        for (const std::string_view c : valid) {
            const std::uint32_t n = numbers.find(c);
            if (n != CodeMap::kNone) mark[n] = in_valid;
        }
        const std::uint32_t taken = ++stamp;
        std::vector<std::uint32_t> next;
        for (const std::uint32_t n : code_list)
            if (mark[n] == in_valid) {
                next.push_back(n);
                mark[n] = taken;
            }
        code_list = std::move(next);
    };

    // The table `k` positions before the date: no value (skip) before the list's first day or
    // when that day has no table; the day's own table for 0.
    const auto shifted = [&](std::int64_t k) -> Table* {
        if (k == 0) return &day;
        const std::int64_t q = date_position() - k;
        if (q < 0) return nullptr;
        if (q >= static_cast<std::int64_t>(tradeDateList.size()))
            throw std::out_of_range("a day shift of " + std::to_string(k) + " from " + date +
                                    " reaches past the end of the trade dates");
        return table_of(tradeDateList[static_cast<std::size_t>(q)]);
    };

    // 6. The formulas, in order.
    for (const cf::json& f : formulas) {
        Table* src = shifted(shift_of(f, "sourceDays"));
        if (src == nullptr) continue;
        const std::optional<std::string> source_col = column_named(*src, member(f, "sourceIndicator"));
        if (!source_col) continue;
        const std::optional<Op> op = operation_test(member(f, "operation"));
        if (!op) continue;
        const cf::json* type = member(f, "targetType");
        if (type == nullptr || !type->is_string()) continue;
        const std::string& target_type = type->get_ref<const std::string&>();

        if (target_type == "value") {
            const cf::Value target(target_number(member(f, "targetValue")));
            src->pick(*source_col, *op, target);
            intersect(src->codes());
        } else if (target_type == "indicator") {
            Table* tgt = shifted(shift_of(f, "targetDays"));
            if (tgt == nullptr) continue;
            const std::optional<std::string> target_col = column_named(*tgt, member(f, "targetValue"));
            if (!target_col) continue;

            // Code -> cell of the source and of the target table; a later row of a code
            // replaces the earlier cell, the code keeping its first place.
            const std::vector<std::string_view> src_codes = src->codes();
            const std::vector<cf::Value> src_cells = src->get_col(*source_col);
            const std::vector<std::string_view> tgt_codes = tgt == src ? src_codes : tgt->codes();
            const std::vector<cf::Value> tgt_cells = tgt->get_col(*target_col);
            CodeMap src_index(src_codes.size());
            std::vector<std::size_t> src_rows;  // by code number: the position of its last row
            for (std::size_t i = 0; i < src_codes.size(); ++i) {
                const auto [n, fresh] = src_index.insert(src_codes[i]);
                if (fresh)
                    src_rows.push_back(i);
                else
                    src_rows[n] = i;
            }
            std::vector<std::string_view> valid;
            if (tgt == src) {
                // One table: both maps hold the same codes and last rows.
                for (std::uint32_t n = 0; n < src_rows.size(); ++n)
                    if (passes(src_cells[src_rows[n]], *op, tgt_cells[src_rows[n]])) valid.push_back(src_index.key(n));
            } else {
                CodeMap tgt_index(tgt_codes.size());
                std::vector<std::size_t> tgt_rows;
                for (std::size_t i = 0; i < tgt_codes.size(); ++i) {
                    const auto [n, fresh] = tgt_index.insert(tgt_codes[i]);
                    if (fresh)
                        tgt_rows.push_back(i);
                    else
                        tgt_rows[n] = i;
                }
                for (std::uint32_t n = 0; n < src_rows.size(); ++n) {
                    const std::uint32_t t = tgt_index.find(src_index.key(n));
                    if (t == CodeMap::kNone) continue;
                    if (passes(src_cells[src_rows[n]], *op, tgt_cells[tgt_rows[t]])) valid.push_back(src_index.key(n));
                }
            }
            intersect(valid);
        }
    }

    // 7. The result.
    result.first.reserve(code_list.size());
    for (const std::uint32_t n : code_list) result.first.emplace_back(numbers.key(n));
    return result;
}

}  // namespace

// =============================================================================================

ScreenResult filter_stocks_by_policy(const std::string& date, const cf::json& config,
                                     const std::vector<std::string>& tradeDateList) {
    PredictionFile preds;
    return screen(date, config, tradeDateList, preds);
}

Predictions::Predictions() : state_(std::make_shared<State>()) {}

namespace {

// A JSON value written so that two values are written alike exactly when they are alike to the
// screening: texts byte for byte (with their length), numbers by value (a whole number the same
// whether signed or not; a not-a-number and the infinities apart from null, which is how they
// are dumped).
void key_of_value(std::string& out, const cf::json& v) {
    using T = cf::json::value_t;
    const auto text = [&out](char tag, const std::string& s) {
        out += tag;
        out += std::to_string(s.size());
        out += ':';
        out += s;
    };
    switch (v.type()) {
        case T::string: text('s', v.get_ref<const std::string&>()); return;
        case T::number_float: {
            const double d = v.get<double>();
            if (std::isnan(d))
                out += "~nan";
            else if (std::isinf(d))
                out += d > 0 ? "~inf" : "~-inf";
            else
                out += v.dump();
            return;
        }
        case T::array: {
            out += '[';
            for (const cf::json& e : v) {
                key_of_value(out, e);
                out += ',';
            }
            out += ']';
            return;
        }
        case T::object: {
            out += '{';
            for (auto it = v.begin(); it != v.end(); ++it) {
                text('k', it.key());
                key_of_value(out, it.value());
                out += ',';
            }
            out += '}';
            return;
        }
        case T::binary:
            out += 'b';
            out += v.dump();
            return;
        default: out += v.dump(); return;  // null, booleans, whole numbers
    }
}

}  // namespace

std::string screening_key(const cf::json& config) {
    if (!config.is_object()) return "not an object";
    std::string key = "basePred:";
    // Only its truth is read, and only where predictions are read.
    const cf::json* base_pred = member(config, "basePred");
    if (base_pred == nullptr) {
        key += 'f';
    } else {
        try {
            key += cf::to_value(*base_pred).truthy() ? 't' : 'f';
        } catch (const std::exception&) {
            key += 'x';  // fails alike for every such value
        }
    }
    key += ";indicators:";
    const cf::json* inds = member(config, "indicators");
    if (inds == nullptr) {
        key += "[]";  // no formulas, as an empty list
    } else if (!inds->is_array()) {
        key_of_value(key, *inds);
    } else {
        // Of a formula object only its own members are read.
        key += '[';
        for (const cf::json& f : *inds) {
            if (!f.is_object()) {
                key_of_value(key, f);
            } else {
                key += '{';
                // Each member, or how its absence reads (a missing day shift is 0).
                static constexpr std::pair<const char*, const char*> kMembers[] = {
                    {"sourceIndicator", "-"}, {"sourceDays", "0"},  {"operation", "-"},
                    {"targetType", "-"},      {"targetValue", "-"}, {"targetDays", "0"}};
                for (const auto& [name, missing] : kMembers) {
                    const cf::json* v = member(f, name);
                    if (v != nullptr)
                        key_of_value(key, *v);
                    else
                        key += missing;
                    key += ',';
                }
                key += '}';
            }
            key += ',';
        }
        key += ']';
    }
    return key;
}

Predictions load_predictions() { return Predictions(); }

ScreenResult filter_stocks_by_policy(const std::string& date, const cf::json& config,
                                     const std::vector<std::string>& tradeDateList, const Predictions& predictions) {
    LoadedPredictions preds(*predictions.state_);
    return screen(date, config, tradeDateList, preds);
}

}  // namespace engine
