#include "common/tinypd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "common/fd.h"
#include "common/print_line.h"
#include "common/textcodec.h"

namespace cf {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading the file

// Asks the kernel to back a large buffer that is about to be filled with huge pages. Faulting in
// a big table 4 KiB at a time costs more than parsing it on some machines; the advice is only a
// hint, and a failure to follow it changes nothing.
void advise_huge(const void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

std::string errno_text(int err) { return std::strerror(err); }

// A buffer that the reads of one thread share: after the first file its pages are in place, so
// reading the next file touches no new memory and clears none. A file larger than kKeepBytes gets
// a buffer of its own (freed with it), so that no thread holds on to a big table's worth of
// memory; so does a read that starts while the thread's buffer is in use (a converter that reads
// a table of its own).
struct ThreadBuffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    bool busy = false;
};
thread_local ThreadBuffer t_buffer;
constexpr std::size_t kKeepBytes = std::size_t{4} << 20;

// The bytes of a file, in the thread's buffer or in one of their own. Nothing is cleared before
// the read fills it.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() { release(); }

    // Room for at least `n` bytes, the first `size_` kept.
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        if (ptr_ == nullptr && n <= kKeepBytes && !t_buffer.busy) {
            if (t_buffer.capacity < n) {
                const std::size_t cap = std::max<std::size_t>({n, 2 * t_buffer.capacity, 65536});
                t_buffer.data.reset();
                t_buffer.capacity = 0;
                t_buffer.data.reset(new char[cap]);
                t_buffer.capacity = cap;
            }
            t_buffer.busy = true;
            borrowed_ = true;
            ptr_ = t_buffer.data.get();
            capacity_ = t_buffer.capacity;
            return;
        }
        std::unique_ptr<char[]> fresh(new char[n]);
        advise_huge(fresh.get(), n);
        if (size_ > 0) std::memcpy(fresh.get(), ptr_, size_);
        release_borrow();
        own_ = std::move(fresh);
        ptr_ = own_.get();
        capacity_ = n;
    }
    char* data() noexcept { return ptr_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    void grow_size(std::size_t n) noexcept { size_ += n; }
    std::string_view view() const noexcept { return {ptr_, size_}; }
    // Gives the memory back early (the bytes are no longer needed).
    void release() noexcept {
        release_borrow();
        own_.reset();
        ptr_ = nullptr;
        capacity_ = 0;
        size_ = 0;
    }

private:
    void release_borrow() noexcept {
        if (borrowed_) t_buffer.busy = false;
        borrowed_ = false;
    }
    std::unique_ptr<char[]> own_;
    char* ptr_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    bool borrowed_ = false;
};

// The file's bytes, read whole into `buf`.
void read_bytes(const std::string& path, FileBytes& buf) {
    Fd f;
    do {
        f = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    } while (!f && errno == EINTR);
    if (!f) throw std::runtime_error("cannot open '" + path + "': " + errno_text(errno));
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) throw std::runtime_error("cannot read '" + path + "': " + errno_text(errno));
    if (S_ISDIR(st.st_mode)) throw std::runtime_error("cannot read '" + path + "': " + errno_text(EISDIR));

    // One byte more than the size, so that the read that finds the end needs no more room.
    buf.reserve(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
    for (;;) {
        if (buf.size() == buf.capacity()) buf.reserve(buf.capacity() * 2);
        const ssize_t n = ::read(f.get(), buf.data() + buf.size(), buf.capacity() - buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot read '" + path + "': " + errno_text(errno));
        }
        if (n == 0) break;
        buf.grow_size(static_cast<std::size_t>(n));
    }
}

bool all_ascii(std::string_view s) noexcept {
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t acc = 0;
    while (n >= 32) {
        std::uint64_t w[4];
        std::memcpy(w, p, 32);
        acc |= w[0] | w[1] | w[2] | w[3];
        p += 32;
        n -= 32;
    }
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        acc |= w;
        p += 8;
        n -= 8;
    }
    while (n > 0) {
        acc |= static_cast<unsigned char>(*p++);
        --n;
    }
    return (acc & 0x8080808080808080ULL) == 0;
}

// Number of bytes equal to `c`; used to size the columns before they are filled.
std::size_t count_byte(std::string_view s, char c) noexcept {
    std::size_t count = 0;
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        const void* hit = std::memchr(p, c, static_cast<std::size_t>(end - p));
        if (hit == nullptr) break;
        ++count;
        p = static_cast<const char*>(hit) + 1;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Splitting

// Walks the lines of a text: LF, CR LF and a lone CR end a line; the last line may lack an end.
class LineReader {
public:
    explicit LineReader(std::string_view text)
        : p_(text.data()), end_(text.data() + text.size()),
          has_cr_(std::memchr(text.data(), '\r', text.size()) != nullptr) {}

    bool next(std::string_view& line) noexcept {
        if (p_ >= end_) return false;
        const std::size_t rest = static_cast<std::size_t>(end_ - p_);
        const char* lf = static_cast<const char*>(std::memchr(p_, '\n', rest));
        const char* stop = lf != nullptr ? lf : end_;
        if (has_cr_) {
            const char* cr = static_cast<const char*>(std::memchr(p_, '\r', static_cast<std::size_t>(stop - p_)));
            if (cr != nullptr) {
                line = std::string_view(p_, static_cast<std::size_t>(cr - p_));
                p_ = (cr + 1 == lf) ? lf + 1 : cr + 1;
                return true;
            }
        }
        line = std::string_view(p_, static_cast<std::size_t>(stop - p_));
        p_ = lf != nullptr ? lf + 1 : end_;
        return true;
    }

private:
    const char* p_;
    const char* end_;
    bool has_cr_;
};

// ---------------------------------------------------------------------------------------------
// Comparison

const char* kind_name(const Value& v) noexcept {
    switch (v.kind()) {
        case Kind::None: return "none";
        case Kind::Bool: return "boolean";
        case Kind::Int:
        case Kind::Double: return "number";
        case Kind::Text: return "text";
        case Kind::List: return "list";
        case Kind::Map: return "map";
    }
    return "value";
}

std::string shown(const Value& v) {
    std::string t = to_text(v);
    if (t.size() > 40) t = t.substr(0, 37) + "...";
    if (v.is_text()) return "'" + t + "'";
    return t;
}

constexpr int kUnordered = 2;  // a not-a-number took part: every order test is false

// -1, 0 or 1 as a stands before, with or after b; kUnordered when a not-a-number is involved.
// Throws for values that have no order between them.
int order(const Value& a, const Value& b, CompareOp op) {
    if (a.is_number() && b.is_number()) {
        if (!a.is_double() && !b.is_double()) {
            const std::int64_t x = a.as_int(), y = b.as_int();
            return (x > y) - (x < y);
        }
        // long double holds every 64-bit integer and every double exactly.
        const long double x = a.is_double() ? a.raw_double() : static_cast<long double>(a.as_int());
        const long double y = b.is_double() ? b.raw_double() : static_cast<long double>(b.as_int());
        if (x != x || y != y) return kUnordered;
        return (x > y) - (x < y);
    }
    if (a.is_text() && b.is_text()) {
        const int c = a.text().compare(b.text());  // byte order of UTF-8 = code point order
        return (c > 0) - (c < 0);
    }
    if (a.is_list() && b.is_list()) {
        const List& x = a.as_list();
        const List& y = b.as_list();
        const std::size_t n = std::min(x.size(), y.size());
        for (std::size_t i = 0; i < n; ++i)
            if (!(x[i] == y[i])) return order(x[i], y[i], op);
        return (x.size() > y.size()) - (x.size() < y.size());
    }
    throw std::runtime_error(std::string("cannot compare ") + kind_name(a) + " " + shown(a) + " with " + kind_name(b) +
                             " " + shown(b) + " under '" + compare_op_text(op) + "'");
}

bool contains(const Value& v1, const Value& v2, CompareOp op) {
    if (v2.is_text()) {
        if (!v1.is_text())
            throw std::runtime_error(std::string("'") + compare_op_text(op) +
                                     "' with a text on the right needs a text on the left, not " + kind_name(v1) + " " +
                                     shown(v1));
        return v2.text().find(v1.text()) != std::string_view::npos;
    }
    if (v2.is_list()) {
        for (const Value& e : v2.as_list())
            if (e == v1) return true;
        return false;
    }
    throw std::runtime_error(std::string("'") + compare_op_text(op) + "' needs a text or a list on the right, not " +
                             kind_name(v2) + " " + shown(v2));
}

std::optional<bool> test(const Value& v1, CompareOp op, const Value& v2) {
    switch (op) {
        case CompareOp::Eq: return v1 == v2;
        case CompareOp::Ne: return !(v1 == v2);
        case CompareOp::Ge: {
            const int o = order(v1, v2, op);
            return o == 0 || o == 1;
        }
        case CompareOp::Le: {
            const int o = order(v1, v2, op);
            return o == 0 || o == -1;
        }
        case CompareOp::Lt: return order(v1, v2, op) == -1;
        case CompareOp::Gt: return order(v1, v2, op) == 1;
        case CompareOp::In: return contains(v1, v2, op);
        case CompareOp::NotIn: return !contains(v1, v2, op);
        case CompareOp::Unknown: break;
    }
    return std::nullopt;
}

// Whether a cell passes: false and "no value" (an unknown operator) both count as not passing.
inline bool passes(const Value& cell, CompareOp op, const Value& v2) {
    const std::optional<bool> r = test(cell, op, v2);
    return r.has_value() && *r;
}

// The index of row id `id` in a column of `size` cells; a negative id counts from the end.
std::size_t cell_index(std::size_t size, std::int64_t id, std::string_view col) {
    const auto n = static_cast<std::int64_t>(size);
    std::int64_t i = id < 0 ? id + n : id;
    if (i < 0 || i >= n)
        throw std::runtime_error("row id " + std::to_string(id) + " is past the end of column '" + std::string(col) +
                                 "' (" + std::to_string(n) + " cells)");
    return static_cast<std::size_t>(i);
}

// The cell at row id `id`; a negative id counts from the end of the column.
const Value& cell_at(const tinypd::Column& c, std::int64_t id, std::string_view col) {
    return c[cell_index(c.size(), id, col)];
}

// The row id at position `pos` of `ids`; a negative position counts from the end.
std::int64_t id_at(const std::vector<std::int64_t>& ids, std::int64_t pos) {
    const auto n = static_cast<std::int64_t>(ids.size());
    const std::int64_t i = pos < 0 ? pos + n : pos;
    if (i < 0 || i >= n)
        throw std::runtime_error("position " + std::to_string(pos) + " is outside the " + std::to_string(n) +
                                 " current rows");
    return ids[static_cast<std::size_t>(i)];
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Loading

tinypd::Dtype tinypd::default_dtype() { return Dtype{{"date", &tinypd::text}, {"code", &tinypd::text}}; }

tinypd::tinypd(std::string file_, std::string_view endcoding, std::optional<Dtype> dtype_)
    : file(std::move(file_)), len(0), dtype(dtype_ ? std::move(*dtype_) : default_dtype()) {
    construct(endcoding, nullptr);
}

tinypd::tinypd(std::string file_, std::string_view endcoding, std::optional<Dtype> dtype_, const Layout& layout)
    : file(std::move(file_)), len(0), dtype(dtype_ ? std::move(*dtype_) : default_dtype()), typed_mode(true) {
    construct(endcoding, &layout);
}

void tinypd::construct(std::string_view endcoding, const Layout* layout) {
    try {
        load(endcoding, layout);
    } catch (const std::exception& e) {
        ids.clear();
        len = 0;
        load_error = e.what();
        print_line(std::string("Exception create tinypd ") + load_error);
    } catch (...) {
        ids.clear();
        len = 0;
        load_error = "unknown error";
        print_line("Exception create tinypd unknown error");
    }
}

namespace {

// Calls f(slot, begin, end) for every cell of every row after the header: a row is a line that
// is not blank once stripped, its cells the parts between the ",". A row with more cells than
// the header has slots fails the load.
template <class F>
void for_each_cell(LineReader& lines, std::size_t nslots, F&& f) {
    std::string_view line;
    std::size_t line_no = 1;
    while (lines.next(line)) {
        ++line_no;
        const std::string_view row = strip_cell(line);
        if (row.empty()) continue;
        const char* p = row.data();
        const char* const end = p + row.size();
        for (std::size_t i = 0;; ++i) {
            // Cells are short: a plain loop beats a library call per cell.
            const char* stop = p;
            while (stop < end && *stop != ',') ++stop;
            const char* comma = stop < end ? stop : nullptr;
            if (i >= nslots)
                throw std::runtime_error("line " + std::to_string(line_no) + " has more cells than the " +
                                         std::to_string(nslots) + " names of the header");
            f(i, p, stop);
            if (comma == nullptr) break;
            p = comma + 1;
        }
    }
}

// A stripped cell read as a number by the default rule.
inline bool cell_number(std::string_view cell, double& out) {
    if (parse_simple_decimal(cell, out)) return true;
    if (const std::optional<double> num = parse_number(cell)) {
        out = *num;
        return true;
    }
    return false;
}

inline bool is_empty_text(const Value& v) noexcept { return v.is_text() && v.text().empty(); }

// Stores the converted value `v` of cell `at` in a typed column.
void store_value(TypedColumn& c, std::size_t at, Value v) {
    switch (c.store) {
        case CellStore::number:
            if (v.is_double()) {
                c.nums.push_back(v.raw_double());
                return;
            }
            c.nums.push_back(std::numeric_limits<double>::quiet_NaN());
            break;
        case CellStore::text:
            if (v.is_text()) {
                c.texts.emplace_back(v.text());
                return;
            }
            c.texts.push_back(to_text(v));
            break;
        case CellStore::shape:
            if (!is_empty_text(v)) return;
            break;
    }
    c.others.emplace_back(at, std::move(v));
}

// Stores cell `at` (stripped text `cell`) of a typed column by the default rule: a number when
// it reads as one, else the text. Most cells take this way: it stays inside the cell loop.
[[gnu::always_inline]] inline void store_default(TypedColumn& c, std::size_t at, std::string_view cell) {
    double num;
    switch (c.store) {
        case CellStore::number:
            if (cell_number(cell, num)) {
                c.nums.push_back(num);
                return;
            }
            c.nums.push_back(std::numeric_limits<double>::quiet_NaN());
            c.others.emplace_back(at, Value(cell));
            return;
        case CellStore::text:
            if (cell_number(cell, num)) {
                c.texts.push_back(format_double(num));
                c.others.emplace_back(at, Value(num));
                return;
            }
            c.texts.emplace_back(cell);
            return;
        case CellStore::shape:
            // Only the empty cell stays the empty text: it reads as no number.
            if (cell.empty()) c.others.emplace_back(at, Value(cell));
            return;
    }
}

// The text of the file: its bytes in `bytes`, or decoded into `decoded` when they are not ASCII
// (ASCII reads the same in every supported encoding, and valid UTF-8 decodes to itself).
std::string_view read_text(const std::string& file, std::string_view endcoding, FileBytes& bytes,
                           std::string& decoded) {
    read_bytes(file, bytes);
    const Encoding enc = encoding_from_name(endcoding);
    std::string_view text = bytes.view();
    if (!all_ascii(text) && !(enc == Encoding::Utf8 && valid_utf8(text))) {
        decoded = decode(text, enc);
        bytes.release();
        text = decoded;
    }
    return text;
}

// The header: the stripped line split at every ","; names are not stripped one by one.
tinypd::Names split_header(std::string_view line) {
    tinypd::Names header;
    const std::string_view h = strip(line);
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = h.find(',', start);
        header.emplace_back(h.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return header;
}

// Where the cells of each header position go. A name given twice is one column that takes the
// cells of both positions, row by row.
struct HeaderSlots {
    std::vector<std::int64_t> slot_col;   // per header position: its column, -1 for a blank name
    std::vector<std::string_view> names;  // the distinct names, views into the header
    std::vector<int> multiplicity;        // per column: how many positions feed it
};

HeaderSlots header_slots(const tinypd::Names& header) {
    HeaderSlots out;
    out.slot_col.assign(header.size(), -1);
    std::unordered_map<std::string_view, std::int64_t> index;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (strip(header[i]).empty()) continue;
        const auto [it, fresh] = index.emplace(header[i], static_cast<std::int64_t>(out.names.size()));
        if (fresh) {
            out.names.push_back(header[i]);
            out.multiplicity.push_back(0);
        }
        out.slot_col[i] = it->second;
        ++out.multiplicity[static_cast<std::size_t>(it->second)];
    }
    return out;
}

// The cells per name position to reserve up front: at most one row per line end (the header's
// included, standing for a last line without one). Room for full rows is made only when the file
// could hold them: every cell takes at least one byte, so a file of ragged short rows under a
// wide header never reserves more cells than it has bytes. 0: reserve nothing.
std::size_t row_room(std::string_view text, const std::vector<int>& multiplicity) {
    const std::size_t rows = std::max(count_byte(text, '\n'), count_byte(text, '\r'));
    std::size_t per_row = 0;
    for (const int m : multiplicity) per_row += static_cast<std::size_t>(m);
    return rows > 0 && per_row <= text.size() / rows ? rows : 0;
}

// The columns of the plain mode: every cell a value in `data`.
struct PlainColumns {
    OrderedMap<std::string, tinypd::Column>& data;

    struct Slot {
        tinypd::Column* column = nullptr;
        const tinypd::Converter* converter = nullptr;
    };

    void add(std::string_view name) { data.append_new(name); }
    void reserve(std::size_t room, const std::vector<int>& multiplicity) {
        auto entry = data.begin();
        for (std::size_t k = 0; k < data.size(); ++k, ++entry) {
            entry->second.reserve(room * static_cast<std::size_t>(multiplicity[k]));
            advise_huge(entry->second.data(), entry->second.capacity() * sizeof(Value));
        }
    }
    Slot slot(std::int64_t col, const tinypd::Converter* converter) {
        return Slot{&(data.begin() + col)->second, converter};
    }
    static void store(const Slot& s, std::string_view cell) {
        double num;
        if (s.converter != nullptr)
            s.column->push_back((*s.converter)(cell));
        else if (cell_number(cell, num))
            s.column->emplace_back(num);
        else
            s.column->emplace_back(cell);
    }
};

// The columns of the typed mode: cells kept in `typed` as `layout` says.
struct TypedColumns {
    OrderedMap<std::string, TypedColumn>& typed;
    const tinypd::Layout& layout;

    struct Slot {
        TypedColumn* column = nullptr;
        const tinypd::Converter* converter = nullptr;  // null: the default rule
        bool keeps_text = false;                       // the converter is `text`
    };

    void add(std::string_view name) {
        TypedColumn& c = typed.append_new(name);
        if (const CellStore* st = layout.get(name)) c.store = *st;
    }
    void reserve(std::size_t room, const std::vector<int>& multiplicity) {
        auto entry = typed.begin();
        for (std::size_t k = 0; k < typed.size(); ++k, ++entry) {
            TypedColumn& c = entry->second;
            const std::size_t n = room * static_cast<std::size_t>(multiplicity[k]);
            if (c.store == CellStore::number) {
                c.nums.reserve(n);
                advise_huge(c.nums.data(), c.nums.capacity() * sizeof(double));
            } else if (c.store == CellStore::text) {
                c.texts.reserve(n);
            }
        }
    }
    Slot slot(std::int64_t col, const tinypd::Converter* converter) {
        using TextFn = Value (*)(std::string_view);
        const TextFn* fn = converter != nullptr ? converter->target<TextFn>() : nullptr;
        const bool keeps_text = fn != nullptr && *fn == &tinypd::text;
        return Slot{&(typed.begin() + col)->second, converter, keeps_text};
    }
    static void store(const Slot& s, std::string_view cell) {
        TypedColumn& c = *s.column;
        if (s.keeps_text) {
            if (c.store == CellStore::text)
                c.texts.emplace_back(cell);
            else if (c.store == CellStore::shape) {
                if (cell.empty()) c.others.emplace_back(c.count, Value(cell));
            } else {
                store_value(c, c.count, Value(cell));
            }
        } else if (s.converter != nullptr) {
            store_value(c, c.count, (*s.converter)(cell));
        } else {
            store_default(c, c.count, cell);
        }
        ++c.count;
    }
};

// Reads the rows after the header into the columns of `out` (PlainColumns or TypedColumns), with
// the converter of each position's exact name.
template <class Columns>
void fill_columns(Columns& out, const tinypd::Names& header, const HeaderSlots& hs, std::size_t room,
                  const tinypd::Dtype& dtype, LineReader& lines) {
    for (const std::string_view name : hs.names) out.add(name);
    if (room > 0) out.reserve(room, hs.multiplicity);
    const std::size_t nslots = header.size();
    std::vector<typename Columns::Slot> slots(nslots);
    for (std::size_t i = 0; i < nslots; ++i) {
        if (hs.slot_col[i] < 0) continue;
        slots[i] = out.slot(hs.slot_col[i], dtype.get(header[i]));
    }
    for_each_cell(lines, nslots, [&](std::size_t i, const char* p, const char* stop) {
        const typename Columns::Slot& s = slots[i];
        if (s.column == nullptr) return;
        Columns::store(s, strip_cell(std::string_view(p, static_cast<std::size_t>(stop - p))));
    });
}

// The ids of rows 0 .. k-1.
std::vector<std::int64_t> all_ids(std::size_t k) {
    std::vector<std::int64_t> all;
    all.reserve(k);
    advise_huge(all.data(), k * sizeof(std::int64_t));
    for (std::size_t i = 0; i < k; ++i) all.push_back(static_cast<std::int64_t>(i));
    return all;
}

}  // namespace

void tinypd::load(std::string_view endcoding, const Layout* layout) {
    FileBytes bytes;
    std::string decoded;
    const std::string_view text = read_text(file, endcoding, bytes, decoded);
    if (text.empty()) return;  // no line at all: no column list, no rows

    LineReader lines(text);
    std::string_view line;
    lines.next(line);
    const Names header = split_header(line);
    columns = header;

    const HeaderSlots hs = header_slots(header);
    const std::size_t room = row_room(text, hs.multiplicity);
    if (layout == nullptr) {
        PlainColumns out{data};
        fill_columns(out, header, hs, room, dtype, lines);
    } else {
        TypedColumns out{typed, *layout};
        fill_columns(out, header, hs, room, dtype, lines);
    }

    Names out;
    out.reserve(hs.names.size());
    for (const std::string_view name : hs.names) out.emplace_back(name);
    columns = std::move(out);
    if (hs.names.empty()) throw std::runtime_error("the header has no column name");

    const std::size_t k = layout == nullptr ? data.begin()->second.size() : typed.begin()->second.count;
    ids = all_ids(k);
    len = static_cast<std::int64_t>(k);
}

// ---------------------------------------------------------------------------------------------
// Typed columns

const Value* TypedColumn::other(std::size_t i) const noexcept {
    if (others.empty()) return nullptr;
    const auto it = std::lower_bound(others.begin(), others.end(), i,
                                     [](const auto& cell, std::size_t at) { return cell.first < at; });
    return it != others.end() && it->first == i ? &it->second : nullptr;
}

Value TypedColumn::cell(std::size_t i, std::string_view name) const {
    if (store == CellStore::shape)
        throw std::logic_error("column '" + std::string(name) + "' was read for its shape only");
    if (const Value* o = other(i)) return *o;
    if (store == CellStore::number) return Value(nums[i]);
    return Value(texts[i]);
}

bool TypedColumn::empty_text(std::size_t i) const noexcept {
    if (const Value* o = other(i)) return is_empty_text(*o);
    return store == CellStore::text && texts[i].empty();
}

// ---------------------------------------------------------------------------------------------
// Reading

const tinypd::Names& tinypd::names_or_throw(const std::optional<Names>& cols, const char* op) const {
    if (cols) return *cols;
    if (columns) return *columns;
    throw std::runtime_error(std::string(op) + ": the table of '" + file + "' has no column list");
}

const tinypd::Column& tinypd::column_or_throw(std::string_view col) const {
    if (const Column* c = data.get(col)) return *c;
    throw std::runtime_error("no column '" + std::string(col) + "' in the table of '" + file + "'");
}

const TypedColumn& tinypd::typed_or_throw(std::string_view col) const {
    if (const TypedColumn* c = typed.get(col)) return *c;
    throw std::runtime_error("no column '" + std::string(col) + "' in the table of '" + file + "'");
}

Value tinypd::cell_value(std::string_view col, std::int64_t id) const {
    if (typed_mode) {
        const TypedColumn& c = typed_or_throw(col);
        return c.cell(cell_index(c.size(), id, col), col);
    }
    return cell_at(column_or_throw(col), id, col);
}

tinypd::Row tinypd::get_col(std::string_view col, std::int64_t startid, std::int64_t endid) const {
    if (endid < 0) endid = len + endid + 1;
    Row out;
    if (endid <= startid) return out;
    out.reserve(
        static_cast<std::size_t>(std::min<std::int64_t>(endid - startid, static_cast<std::int64_t>(ids.size()))));
    if (typed_mode) {
        const TypedColumn* c = nullptr;
        for (std::int64_t pos = startid; pos < endid; ++pos) {
            const std::int64_t id = id_at(ids, pos);
            if (c == nullptr) c = &typed_or_throw(col);
            out.push_back(c->cell(cell_index(c->size(), id, col), col));
        }
        return out;
    }
    const Column* c = nullptr;
    for (std::int64_t pos = startid; pos < endid; ++pos) {
        const std::int64_t id = id_at(ids, pos);
        if (c == nullptr) c = &column_or_throw(col);
        out.push_back(cell_at(*c, id, col));
    }
    return out;
}

namespace {
// Resolves a position as get_row does: the row id, or -1 when the position is out of range.
std::int64_t row_id(const std::vector<std::int64_t>& ids, std::int64_t len, std::int64_t row) {
    if (row >= len) return -1;
    if (row < 0) row += len;
    if (row < 0) return -1;
    return id_at(ids, row);
}
}  // namespace

tinypd::Row tinypd::row_cells(std::int64_t position, const Names& names) const {
    const std::int64_t id = row_id(ids, len, position);
    Row out;
    if (id < 0) return out;
    out.reserve(names.size());
    for (const std::string& name : names) out.push_back(cell_value(name, id));
    return out;
}

tinypd::Row tinypd::get_row(std::int64_t row, const std::optional<Names>& cols) const {
    return row_cells(row, names_or_throw(cols, "get_row"));
}

std::vector<tinypd::Row> tinypd::get_data(std::int64_t startid, std::int64_t endid,
                                          const std::optional<Names>& cols) const {
    const Names& names = names_or_throw(cols, "get_data");
    if (endid < 0) endid = len + endid + 1;
    std::vector<Row> out;
    if (endid <= startid) return out;
    out.reserve(
        static_cast<std::size_t>(std::min<std::int64_t>(endid - startid, static_cast<std::int64_t>(ids.size()) + 1)));
    for (std::int64_t pos = startid; pos < endid; ++pos) out.push_back(row_cells(pos, names));
    return out;
}

Value tinypd::get_value(std::int64_t row, std::string_view col) const {
    const std::int64_t id = row_id(ids, len, row);
    if (id < 0) return Value();
    return cell_value(col, id);
}

std::vector<tinypd::Row> tinypd::get_ids(const std::vector<std::int64_t>& inids,
                                         const std::optional<Names>& cols) const {
    std::vector<Row> out;
    if (inids.empty()) return out;
    const Names& names = names_or_throw(cols, "get_ids");
    out.reserve(inids.size());
    for (const std::int64_t pos : inids) out.push_back(row_cells(pos, names));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Comparing and filtering

std::optional<bool> tinypd::compare(const Value& v1, std::string_view oprtype, const Value& v2) {
    return test(v1, parse_compare_op(oprtype), v2);
}

std::optional<bool> tinypd::compare(const Value& v1, CompareOp op, const Value& v2) { return test(v1, op, v2); }

namespace {
// The elements of `in` whose cell passes (Keep) or fails (!Keep) the test, in order.
template <bool Keep>
std::vector<std::int64_t> select(const tinypd& t, const std::vector<std::int64_t>& in, std::string_view col,
                                 CompareOp op, const Value& value) {
    std::vector<std::int64_t> out;
    if (in.empty()) return out;
    if (t.typed_mode) {
        const TypedColumn* c = t.typed.get(col);
        if (c == nullptr)
            throw std::runtime_error("no column '" + std::string(col) + "' in the table of '" + t.file + "'");
        out.reserve(in.size());
        // Equality with the empty text needs no cell value: a shape column answers it too.
        const bool empty_test = (op == CompareOp::Eq || op == CompareOp::Ne) && is_empty_text(value);
        for (const std::int64_t id : in) {
            const std::size_t i = cell_index(c->size(), id, col);
            const bool pass = empty_test ? c->empty_text(i) == (op == CompareOp::Eq)
                                         : passes(c->cell(i, col), op, value);
            if (pass == Keep) out.push_back(id);
        }
        return out;
    }
    const tinypd::Column* c = t.data.get(col);
    if (c == nullptr) throw std::runtime_error("no column '" + std::string(col) + "' in the table of '" + t.file + "'");
    out.reserve(in.size());
    for (const std::int64_t id : in)
        if (passes(cell_at(*c, id, col), op, value) == Keep) out.push_back(id);
    return out;
}
}  // namespace

template <bool Keep>
void tinypd::filter(std::string_view col, std::string_view oprtype, const Value& value) {
    std::vector<std::int64_t> kept = select<Keep>(*this, ids, col, parse_compare_op(oprtype), value);
    ids = std::move(kept);
    len = static_cast<std::int64_t>(ids.size());
}

void tinypd::drop(std::string_view col, std::string_view oprtype, const Value& value) {
    filter<false>(col, oprtype, value);
}

void tinypd::pick(std::string_view col, std::string_view oprtype, const Value& value) {
    filter<true>(col, oprtype, value);
}

void tinypd::drops(const std::optional<Names>& cols, std::string_view oprtype, const Value& value) {
    const Names& names = names_or_throw(cols, "drops");
    const CompareOp op = parse_compare_op(oprtype);
    // Each name filters what the previous ones left; the table changes only once all succeeded.
    std::vector<std::int64_t> kept = ids;
    for (const std::string& name : names) kept = select<false>(*this, kept, name, op, value);
    ids = std::move(kept);
    len = static_cast<std::int64_t>(ids.size());
}

void tinypd::dropcol(std::string_view col) {
    if (!columns) throw std::runtime_error("dropcol: the table of '" + file + "' has no column list");
    for (auto it = columns->begin(); it != columns->end(); ++it)
        if (*it == col) {
            columns->erase(it);
            return;
        }
    throw std::runtime_error("dropcol: no column '" + std::string(col) + "' in the column list");
}

std::vector<std::int64_t> tinypd::filter_ids(const std::vector<std::int64_t>& inids, std::string_view col,
                                             std::string_view oprtype, const Value& value) const {
    return select<true>(*this, inids, col, parse_compare_op(oprtype), value);
}

}  // namespace cf
