// The engine's shared records: the slot record (one holding slot of a clone), the operation
// record, the prompt record (an order for the next stepped day) and the asset entry (one valued
// day), with their fields in the order the engine's text files hold them.
//
// A numeric field that may hold an integer or a double is a `Num`, which remembers which of the
// two it holds: the text files show "0" for the integer and "0.0" for the double.
#pragma once

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"

namespace engine {

// A number that is either an integer or a double and keeps which.
class Num {
public:
    constexpr Num() noexcept : i_(0), int_(true) {}  // the integer 0
    static constexpr Num integer(std::int64_t v) noexcept {
        Num n;
        n.i_ = v;
        n.int_ = true;
        return n;
    }
    static constexpr Num real(double v) noexcept {
        Num n;
        n.d_ = v;
        n.int_ = false;
        return n;
    }
    // From a value that holds a number (an integer, a double or a boolean, which counts as an
    // integer); throws std::runtime_error for any other kind.
    static Num from_value(const cf::Value& v);

    constexpr bool is_int() const noexcept { return int_; }
    constexpr bool is_double() const noexcept { return !int_; }
    // The value as a double (an integer converted).
    constexpr double d() const noexcept { return int_ ? static_cast<double>(i_) : d_; }
    // The integer held; for a double, the value cut toward zero.
    constexpr std::int64_t i() const noexcept { return int_ ? i_ : static_cast<std::int64_t>(d_); }

    cf::Value value() const { return int_ ? cf::Value(i_) : cf::Value(d_); }
    // Default text form: an integer as digits, a double in its shortest round-trip form.
    void append_text(std::string& out) const;
    std::string text() const {
        std::string s;
        append_text(s);
        return s;
    }

    // Same kind and same value (a not-a-number double equals nothing).
    friend constexpr bool same(const Num& a, const Num& b) noexcept {
        return a.int_ == b.int_ && (a.int_ ? a.i_ == b.i_ : a.d_ == b.d_);
    }

private:
    union {
        std::int64_t i_;
        double d_;
    };
    bool int_;
};

// A short text kept inline (up to 22 bytes: stock codes, operation words), so that copying one
// copies a small fixed block; a longer text lives on the heap.
class SmallText {
public:
    SmallText() noexcept { set_inline_len(0); }
    SmallText(std::string_view s) { init(s); }
    SmallText(const char* s) { init(std::string_view(s)); }
    SmallText(const std::string& s) { init(std::string_view(s)); }
    SmallText(const SmallText& o) {
        if (o.heap())
            init(o.view());
        else
            std::memcpy(raw_, o.raw_, sizeof raw_);
    }
    SmallText(SmallText&& o) noexcept {
        std::memcpy(raw_, o.raw_, sizeof raw_);
        o.set_inline_len(0);
    }
    SmallText& operator=(const SmallText& o) {
        if (this == &o) return *this;
        if (!heap() && !o.heap()) {
            std::memcpy(raw_, o.raw_, sizeof raw_);
        } else {
            SmallText copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    SmallText& operator=(SmallText&& o) noexcept {
        if (this != &o) {
            release();
            std::memcpy(raw_, o.raw_, sizeof raw_);
            o.set_inline_len(0);
        }
        return *this;
    }
    ~SmallText() { release(); }

    // The first `n` (at most 8) bytes of `word` in memory order.
    static SmallText from_word(std::uint64_t word, std::size_t n) noexcept {
        SmallText t;
        std::memcpy(t.raw_, &word, 8);
        t.set_inline_len(n);
        return t;
    }

    std::string_view view() const noexcept {
        if (heap()) {
            const char* p;
            std::size_t n;
            std::memcpy(&p, raw_, sizeof p);
            std::memcpy(&n, raw_ + 8, sizeof n);
            return {p, n};
        }
        return {reinterpret_cast<const char*>(raw_), raw_[kLen]};
    }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    std::size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return size() == 0; }

    friend bool operator==(const SmallText& a, const SmallText& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const SmallText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SmallText& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const SmallText& a, const char* b) noexcept { return a.view() == std::string_view(b); }
    friend std::ostream& operator<<(std::ostream& os, const SmallText& t);

private:
    static constexpr std::size_t kInline = 22;
    static constexpr std::size_t kLen = 22;   // byte holding the inline length
    static constexpr std::size_t kHeap = 23;  // byte flagging a heap text
    bool heap() const noexcept { return raw_[kHeap] != 0; }
    void set_inline_len(std::size_t n) noexcept {
        raw_[kLen] = static_cast<unsigned char>(n);
        raw_[kHeap] = 0;
    }
    void init(std::string_view s);
    void release() noexcept;

    alignas(8) unsigned char raw_[24];
};

// The holding of one slot (an element of a clone's `stockpool`). A slot holds a stock when its
// `shares` is greater than 0. The empty slot record is ("", "", "", 0, 0, 0, 0) with integer
// zeros.
struct SlotRecord {
    std::string code;      // stock code held
    std::string codename;  // the stock's name when it was bought
    std::string buydate;   // trade date of the buy
    Num buyprice;          // limit price paid per share, fees excluded
    Num realprice;         // cost price per share after ex-rights events
    Num shares;            // shares held (a whole number)
    Num zsprice;           // stop price per share; 0 means no stop

    static constexpr std::size_t kFields = 7;
    bool holds() const noexcept { return shares.d() > 0; }
};

// One operation of a clone (an element of `dateopr`), appended in the order the operations happen.
struct OperationRecord {
    std::string date;      // trade date of the operation
    std::string code;      // stock code
    std::string codename;  // the stock's name
    std::string opr;       // "buy", "sale", "zhishun" (stop-loss sale) or "chuquan" (ex-rights event)
    Num price;             // price per share; the integer 0 in "chuquan" records
    Num shares;            // shares bought or sold, or shares added by an ex-rights event
    Num money;             // amount of the operation in yuan
    Num fees;              // fees or tax of the operation in yuan

    static constexpr std::size_t kFields = 8;
};

// The operation of a prompt: "buy", "sale" or, read back from a prompt file, any other text.
class PromptOpr {
public:
    enum Kind : std::uint8_t { Buy, Sale, Other };
    PromptOpr() noexcept : kind_(Buy) {}
    PromptOpr(Kind k) noexcept : kind_(k) {}
    PromptOpr(std::string_view text) : kind_(text == "buy" ? Buy : text == "sale" ? Sale : Other) {
        if (kind_ == Other) other_ = text;
    }
    PromptOpr(const char* text) : PromptOpr(std::string_view(text)) {}

    Kind kind() const noexcept { return kind_; }
    void set(Kind k) noexcept {
        kind_ = k;
        if (!other_.empty()) other_.clear();
    }
    std::string_view text() const noexcept {
        return kind_ == Buy ? std::string_view("buy") : kind_ == Sale ? std::string_view("sale") : other_;
    }
    friend bool operator==(const PromptOpr& a, std::string_view b) noexcept { return a.text() == b; }
    friend bool operator==(const PromptOpr& a, const char* b) noexcept { return a.text() == std::string_view(b); }
    friend bool operator==(const PromptOpr& a, const PromptOpr& b) noexcept { return a.text() == b.text(); }

private:
    Kind kind_;
    std::string other_;
};

// An order for the next stepped day: `opr` ("buy" or "sale") and `code`. A record read back from
// a prompt file is kept as it stands, whatever its number of fields; `nfields` says how many it
// had (only two-field records can be carried out) and `extra` holds the fields beyond the second.
struct PromptRecord {
    PromptOpr opr;
    SmallText code;
    std::uint32_t nfields = 2;
    std::vector<std::string> extra;

    PromptRecord() = default;
    PromptRecord(PromptOpr opr_, SmallText code_) : opr(std::move(opr_)), code(std::move(code_)) {}
    PromptRecord(PromptOpr::Kind opr_, const SmallText& code_) : opr(opr_), code(code_) {}
    bool well_formed() const noexcept { return nfields == 2; }
};

// One valued day (an element of `assets`): the trade date and the total value in yuan. A clone's
// entries hold its cash plus its holdings at the close; a run's entries the per-date sums over its
// clones. Entries read back from a file hold the value rounded to 2 decimals.
struct AssetEntry {
    std::string date;
    Num asset;  // a double; the integer 0 only where rounding on load failed (not finite)
};

// The greatest date of an asset history (text order, first of equals), or nullptr when empty.
inline const std::string* latest_date(const std::vector<AssetEntry>& assets) noexcept {
    const std::string* best = nullptr;
    for (const AssetEntry& e : assets)
        if (best == nullptr || e.date > *best) best = &e.date;
    return best;
}

}  // namespace engine
