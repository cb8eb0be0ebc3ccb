// screentable: the screening's own table reader, its cell tests and its per-thread buffers (see
// screentable.h for what it reproduces of `tinypd`).
#include "engine/screentable.h"

#include <bit>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/commfunc.h"
#include "common/textcodec.h"
#include "common/tinypd.h"

namespace engine::screentable {

namespace {

namespace fs = std::filesystem;

// tinypd's number rule for one stripped cell.
bool number_cell(std::string_view s, double& out) {
    // Defers entirely to cf::parse_number; `out` is written only when the text is accepted, so
    // callers must not read it after a false result.
    if (const std::optional<double> d = cf::parse_number(s)) {
        out = *d;
        return true;
    }
    return false;
}

// A stripped cell as tinypd stores it: the text itself under a text converter, else a number when
// the number rule accepts it, else the text.
cf::Value cell_value(std::string_view s, bool text) {
    // Under a text converter the number rule is never tried: "600000" stays the text "600000"
    // there, but becomes the number 600000 in any other column.
    if (!text) {
        double d;
        if (number_cell(s, d)) return cf::Value(d);
    }
    return cf::Value(s);
}

// Bit i of the result is set when p[i] is ",", LF or CR; bit i of `high` when p[i] is not an
// ASCII character (64 bytes from p).
std::uint64_t structure_mask(const char* p, std::uint64_t& high) noexcept {
#if defined(__SSE2__)
    // Four unaligned 16-byte loads cover the 64 bytes, so p must have 64 readable bytes; load_fast
    // pads the last block of the file to meet this.
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    std::uint64_t m = 0;
    std::uint64_t h = 0;
    for (std::ptrdiff_t k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, cr));
        // movemask yields one bit per byte, and chunk k is shifted to bits 16k..16k+15; a byte's
        // own movemask (the next line) is its top bit, which is set exactly for bytes of 0x80 and
        // above.
        m |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
        h |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(v))) << (16 * k);
    }
    high = h;
    return m;
#else
    // Byte-by-byte form with the same two masks, for builds without SSE2.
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

}  // namespace

// =============================================================================================
// Cell tests

bool passes_other(const cf::Value& cell, CompareOp op, const cf::Value& target) {
    // A comparison that yields no result counts as a failed test, so the row is dropped rather
    // than kept.
    const std::optional<bool> r = cf::tinypd::compare(cell, op, target);
    return r.has_value() && *r;
}

// =============================================================================================
// Memory

BufferPool::Buffer BufferPool::acquire(std::size_t n) {
    // Best fit: the smallest free buffer that holds n; `best == free_.size()` means none fits.
    // Free capacities 8192, 4096 and 16384 with n = 5000 give the 8192 one.
    std::size_t best = free_.size();
    for (std::size_t i = 0; i < free_.size(); ++i)
        if (free_[i].capacity >= n && (best == free_.size() || free_[i].capacity < free_[best].capacity)) best = i;
    if (best < free_.size()) {
        Buffer b = std::move(free_[best]);
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
        // `held_` counts only the bytes sitting in the free list, so a buffer leaves the count
        // when it is handed out.
        held_ -= b.capacity;
        return b;
    }
    // Nothing fits, so fresh memory is taken, never less than 4096 bytes: a request for 100 bytes
    // gets 4096, which later small arrays can reuse.
    const std::size_t cap = std::max<std::size_t>(n, 4096);
    return Buffer{std::unique_ptr<char[]>(new char[cap]), cap};
}

void BufferPool::release(Buffer&& b) noexcept {
    // A moved-from buffer is ignored; one that would push the pool past 32 buffers or 64 MiB is
    // not kept and its memory is freed when `b` goes away.
    if (b.data == nullptr || free_.size() >= kMaxBuffers || held_ + b.capacity > kMaxBytes) return;
    // push_back may fail to allocate; the failure is swallowed to keep release noexcept, and the
    // buffer is then simply not pooled.
    try {
        free_.push_back(std::move(b));
        held_ += free_.back().capacity;
    } catch (...) {
    }
}

BufferPool& buffer_pool() {
    // One pool per thread, so acquire and release need no lock; a buffer released on another
    // thread goes to that thread's pool.
    thread_local BufferPool pool;
    return pool;
}

// =============================================================================================
// Tables

std::unique_ptr<Table> Table::load(const std::string& path, const ReadPlan& plan, bool lasting) {
    auto t = std::make_unique<Table>();
    t->file = path;
    // unpool must precede the first reserve, which load_fast's read_file makes.
    if (lasting) t->unpool();
    if (t->load_fast(plan)) {
        t->fast = true;
        return t;
    }
    // The failed fast attempt may have filled data_, skipped_ and the byte buffers; a fresh table
    // drops all of that before tinypd reads every column.
    t = std::make_unique<Table>();
    t->file = path;
    cf::tinypd::Dtype dtype;
    for (const std::string& name : plan.text_names) dtype.set(name, &cf::tinypd::text);
    cf::tinypd pd(path, "gbk", std::move(dtype));
    // tinypd has already printed this line; it is kept so later users of a shared reading can
    // print it again.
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

bool Table::has_column(std::string_view name) const {
    // A file with no line at all, or a load tinypd could not make, leaves `columns` empty and
    // turns any column query into an error.
    if (!columns) throw std::runtime_error("the table of '" + file + "' has no column list");
    return std::find(columns->begin(), columns->end(), name) != columns->end();
}

void Table::pick(std::string_view col, CompareOp op, const cf::Value& target) {
    // With no rows left the column is never looked up, so a missing column is not an error on an
    // empty table.
    if (ids.empty()) return;
    const Column& c = column(col);
    std::vector<std::int64_t> kept;
    kept.reserve(ids.size());
    // Lazy number column against a number: numeric cells are compared as doubles without building
    // a Value; a text cell falls back to passes, which may throw for an order test.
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
    // `ids` changes only after every row passed the test without throwing, so an error leaves the
    // rows as they were.
    ids = std::move(kept);
}

void Table::pick_codes(const CodeMap& codes) {
    if (ids.empty()) return;
    const Column& c = column("code");
    std::vector<std::int64_t> kept;
    kept.reserve(ids.size());
    for (const std::int64_t id : ids) {
        // A code cell that is a number is not a text, so it matches no code and the row is
        // dropped.
        const std::optional<std::string_view> code = text_at(c, index(c, id, "code"));
        if (code && codes.find(*code) != CodeMap::kNone) kept.push_back(id);
    }
    ids = std::move(kept);
}

std::vector<std::string_view> Table::codes() const {
    std::vector<std::string_view> out;
    if (ids.empty()) return out;
    const Column& c = column("code");
    out.reserve(ids.size());
    for (const std::int64_t id : ids) {
        const std::optional<std::string_view> code = text_at(c, index(c, id, "code"));
        // Unlike pick_codes, a non-text code here is an error, not a silent drop.
        if (!code) throw std::runtime_error("a code cell of '" + file + "' is not a text");
        out.push_back(*code);
    }
    return out;
}

std::vector<cf::Value> Table::get_col(std::string_view col) const {
    std::vector<cf::Value> out;
    if (ids.empty()) return out;
    const Column& c = column(col);
    out.reserve(ids.size());
    for (const std::int64_t id : ids) out.push_back(value(c, index(c, id, col)));
    return out;
}

std::optional<std::int64_t> Table::first_equal(std::string_view col, const cf::Value& target) const {
    if (ids.empty()) return std::nullopt;
    const Column& c = column(col);
    std::optional<std::int64_t> first;
    // This test cannot throw, so returning at the first hit gives the same answer as the full scan
    // below.
    if (c.lazy && c.text && target.is_text()) {
        // Nothing here can fail (a lazy column has a cell in every row): the first hit ends it.
        const std::string_view b = target.text();
        for (const std::int64_t id : ids)
            if (raw(c, index(c, id, col)) == b) return id;
        return std::nullopt;
    }
    // The scan continues past the first hit so that a later cell that makes the test throw raises
    // the same error pick would.
    for (const std::int64_t id : ids)
        if (passes(value(c, index(c, id, col)), CompareOp::Eq, target) && !first) first = id;
    return first;
}

cf::Value Table::cell(std::string_view col, std::int64_t id) const {
    const Column& c = column(col);
    return value(c, index(c, id, col));
}

const Table::Column& Table::column(std::string_view name) const {
    for (const auto& [n, c] : data_)
        if (n == name) return c;
    // Two errors: logic_error for a column the read plan left out, runtime_error for one the file
    // lacks.
    if (std::find(skipped_.begin(), skipped_.end(), name) != skipped_.end())
        throw std::logic_error("column '" + std::string(name) + "' of '" + file + "' was not read");
    throw std::runtime_error("no column '" + std::string(name) + "' in the table of '" + file + "'");
}

std::size_t Table::index(const Column& c, std::int64_t id, std::string_view name) const {
    // A negative id wraps to a huge unsigned value and fails the bound check below.
    const auto i = static_cast<std::size_t>(id);
    if (i >= size(c))
        throw std::runtime_error("row id " + std::to_string(id) + " is past the end of column '" + std::string(name) +
                                 "' of '" + file + "' (" + std::to_string(size(c)) + " cells)");
    return i;
}

cf::Value Table::value(const Column& c, std::size_t i) const {
    // Lazy cells are converted again at every read; nothing is cached.
    return c.lazy ? cell_value(raw(c, i), c.text) : c.values[i];
}

std::optional<std::string_view> Table::text_at(const Column& c, std::size_t i) const {
    if (c.lazy) {
        const std::string_view s = raw(c, i);
        double d;
        // A cell the number rule accepts is stored by tinypd as a number, so it has no text here.
        if (!c.text && number_cell(s, d)) return std::nullopt;
        return s;
    }
    const cf::Value& v = c.values[i];
    if (!v.is_text()) return std::nullopt;
    return v.text();
}

// ---- The own reader ----

bool Table::read_file() {
    // Binary mode keeps CR bytes, which the line splitting relies on.
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return false;
    std::error_code ec;
    const std::uintmax_t hint = fs::file_size(file, ec);
    // One byte above the file size leaves room for the final zero-length read without doubling;
    // without a size, start at 64 KiB.
    bytes_.reserve(ec ? std::size_t{65536} : static_cast<std::size_t>(hint) + 1);
    std::size_t size = 0;
    bool ok = true;
    for (;;) {
        if (size == bytes_.capacity()) bytes_.reserve(bytes_.capacity() * 2);
        const std::size_t n = std::fread(bytes_.data() + size, 1, bytes_.capacity() - size, f);
        size += n;
        if (n == 0) {
            // fread returning 0 ends the loop; ferror separates a read error (fall back to tinypd)
            // from end of file.
            ok = std::ferror(f) == 0;
            break;
        }
    }
    std::fclose(f);
    // Shrinks the length to the bytes read; no reallocation.
    bytes_.resize_for_overwrite(size);
    return ok;
}

// Reads a plain ASCII file whose header names are distinct and whose rows all have one cell per
// header name. False (nothing printed; tinypd takes over) for anything else.
bool Table::load_fast(const ReadPlan& plan) {
    if (!read_file()) return false;
    const std::string_view text(bytes_.data(), bytes_.size());
    // Cell offsets are 32-bit, so files of 4 GiB or more go to tinypd.
    if (text.size() >= 0xFFFFFFFFu) return false;
    // An empty file is taken as read: no column list and no rows.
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
    // Blank header names still take a slot, so every row needs `nslots` cells even where a name is
    // empty.
    const std::vector<std::string> header = cf::split(cf::strip(text.substr(0, header_end)), ',');
    const std::size_t nslots = header.size();

    // Named columns in header order; the kept ones get a place among the kept cells of a row.
    std::vector<std::string> names;
    std::vector<std::size_t> kept_pos;  // header position of each kept cell, ascending
    for (std::size_t i = 0; i < nslots; ++i) {
        if (cf::strip(header[i]).empty()) continue;
        if (std::find(names.begin(), names.end(), header[i]) != names.end()) return false;  // repeated name
        names.push_back(header[i]);
        // Names outside the plan are remembered so that column() can tell "not read" from
        // "absent".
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
    if (names.empty()) return false;  // tinypd fails on it
    width_ = kept_pos.size();
    // Room for rows about as long as the header (a hint only).
    cells_.reserve((text.size() / (header_end + 1) + 16) * std::max<std::size_t>(width_, 1));

    // Rows: walk the commas and line ends. A lone CR, LF and CR LF each end a line; the empty
    // line between CR and LF is blank and skipped like every blank line.
    std::vector<std::uint32_t> starts(nslots);
    // With a header but no line end, line_start is the end of the text and the row loop does
    // nothing.
    std::size_t line_start = header_end < text.size() ? header_end + 1 : text.size();
    std::size_t cell = 0;
    starts[0] = static_cast<std::uint32_t>(line_start);
    bool ragged = false;
    const auto finish_line = [&](std::size_t end) {
        if (cell == 0 && cf::strip(text.substr(line_start, end - line_start)).empty()) return;  // blank
        // `cell` counts commas, so a full row has nslots - 1; too few is ragged here, too many is
        // caught at the comma itself.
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
            // A cell ends just before the next slot's comma, or at the line end. For " x, 7 ,y"
            // keeping slot 1: a = 4, b = 7, stripped to "7".
            const std::size_t b = pos + 1 < nslots ? starts[pos + 1] - 1 : end;
            const std::string_view s = cf::strip_cell(text.substr(a, b - a));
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
            // The last partial block is copied into 64 bytes padded with 'x', which sets neither
            // mask.
            char pad[64];
            std::memset(pad, 'x', sizeof pad);
            std::memcpy(pad, base + block, text.size() - block);
            m = structure_mask(pad, high);
        }
        if (high != 0) return false;  // not plain ASCII
        while (m != 0) {
            // Lowest set bit first, which is file order; `m &= m - 1` clears it.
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
    // A last line with no line end is finished here.
    if (line_start < text.size()) finish_line(text.size());
    if (ragged) return false;

    columns = std::move(names);
    // Row ids are 0 to rows_ - 1, the positions in cells_.
    ids.resize(rows_);
    for (std::size_t i = 0; i < rows_; ++i) ids[i] = static_cast<std::int64_t>(i);
    return true;
}

}  // namespace engine::screentable
