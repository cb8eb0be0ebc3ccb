// Indicator columns computed from a security's bars, element by element in double precision.
// A division by zero gives an infinity or a not-a-number, never an error.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "market/stocks.h"

namespace stocks {

namespace {

// The numeric column `key` that indicator `tech` needs; throws when the map lacks it.
const NumColPtr& input(const Datas& datas, std::string_view key, const char* tech) {
    // Both failures throw runtime_error naming the indicator and the key, e.g. "indicator mid
    // needs the column 'open'".
    const Column* c = datas.get(key);
    if (c == nullptr)
        throw std::runtime_error(std::string("indicator ") + tech + " needs the column '" + std::string(key) + "'");
    if (c->is_text())
        throw std::runtime_error(std::string("indicator ") + tech + ": the column '" + std::string(key) +
                                 "' holds texts, not numbers");
    return c->num_ptr();
}

// Throws on unequal lengths, e.g. 250 and 249 rows give "(250 and 249)". The loops below index
// every input with one counter and rely on this check.
void same_length(const NumCol& a, const NumCol& b, const char* tech) {
    if (a.size() != b.size())
        throw std::runtime_error(std::string("indicator ") + tech + ": input columns of different lengths (" +
                                 std::to_string(a.size()) + " and " + std::to_string(b.size()) + ")");
}

// out[i] = f(a[i], b[i]) over two columns of equal length.
template <class F>
NumColPtr zip(const NumCol& a, const NumCol& b, const char* tech, F f) {
    // The check comes before allocation, so the loop never reads past the shorter column. Two
    // empty columns give an empty result.
    same_length(a, b, tech);
    auto out = std::make_shared<NumCol>(a.size());
    NumCol& o = *out;
    for (std::size_t i = 0; i < a.size(); ++i) o[i] = f(a[i], b[i]);
    return out;
}

// The one-column form of zip: no length check is needed, and an empty input gives an empty output.
template <class F>
NumColPtr map1(const NumCol& a, F f) {
    auto out = std::make_shared<NumCol>(a.size());
    NumCol& o = *out;
    for (std::size_t i = 0; i < a.size(); ++i) o[i] = f(a[i]);
    return out;
}

}  // namespace

// Mean of close and open per row, e.g. close 10.4 and open 10.0 give 10.2. Close is fetched first,
// so with both missing the error names 'close'.
NumColPtr tech_mid(const Datas& datas) {
    const NumCol& close = *input(datas, "close", "mid");
    const NumCol& open = *input(datas, "open", "mid");
    return zip(close, open, "mid", [](double c, double o) { return (c + o) / 2; });
}

// Gives back the column already stored as "mid", so it throws unless mid was stored before.
NumColPtr tech_avg0(const Datas& datas) { return input(datas, "mid", "avg0"); }

// (high - low) / close per row, e.g. high 11, low 9, close 10 give 0.2. Both checks compare
// against high, so all three columns share one length.
NumColPtr tech_zhenfu(const Datas& datas) {
    const NumCol& high = *input(datas, "high", "zhenfu");
    const NumCol& low = *input(datas, "low", "zhenfu");
    const NumCol& close = *input(datas, "close", "zhenfu");
    same_length(high, low, "zhenfu");
    same_length(high, close, "zhenfu");
    auto out = std::make_shared<NumCol>(high.size());
    NumCol& o = *out;
    for (std::size_t i = 0; i < high.size(); ++i) o[i] = (high[i] - low[i]) / close[i];
    return out;
}

// h takes the larger of close and open per row and l the smaller, e.g. close 9, open 10 give h 10,
// l 9.
std::pair<NumColPtr, NumColPtr> tech_hl(const Datas& datas) {
    const NumCol& close = *input(datas, "close", "hl");
    const NumCol& open = *input(datas, "open", "hl");
    same_length(close, open, "hl");
    auto h = std::make_shared<NumCol>(close.size());
    auto l = std::make_shared<NumCol>(close.size());
    for (std::size_t i = 0; i < close.size(); ++i) {
        // Ties and a not-a-number take the second form.
        const bool up = close[i] > open[i];
        (*h)[i] = up ? close[i] : open[i];
        (*l)[i] = up ? open[i] : close[i];
    }
    return {h, l};
}

// Reads "h", so hl must have been stored first. For example, high 11 and h 10.5 give 0.5.
NumColPtr tech_shangy(const Datas& datas) {
    const NumCol& high = *input(datas, "high", "shangy");
    const NumCol& h = *input(datas, "h", "shangy");
    return zip(high, h, "shangy", [](double a, double b) { return a - b; });
}

// l - low per row; it needs the "l" column that hl stores.
NumColPtr tech_xiay(const Datas& datas) {
    const NumCol& l = *input(datas, "l", "xiay");
    const NumCol& low = *input(datas, "low", "xiay");
    return zip(l, low, "xiay", [](double a, double b) { return a - b; });
}

// h - l per row, both taken from hl, so the result is never negative for rows where hl compared
// normally.
NumColPtr tech_shiti(const Datas& datas) {
    const NumCol& h = *input(datas, "h", "shiti");
    const NumCol& l = *input(datas, "l", "shiti");
    return zip(h, l, "shiti", [](double a, double b) { return a - b; });
}

// A stored "exchange" column is returned as it is; otherwise each volume is divided by 1000000000.
NumColPtr tech_exchange(const Datas& datas) {
    if (datas.contains("exchange")) return input(datas, "exchange", "exchange");
    const NumCol& volume = *input(datas, "volume", "exchange");
    return map1(volume, [](double v) { return v / 1000000000; });
}

// A stored column wins. Otherwise each row is the percent change from the previous close, e.g.
// closes 10 and 11 give 0 and 10. Row 0 has no predecessor and is set to 0; an empty column throws
// because there is no row 0.
NumColPtr tech_zdfudu(const Datas& datas) {
    if (datas.contains("zdfudu")) return input(datas, "zdfudu", "zdfudu");
    const NumCol& close = *input(datas, "close", "zdfudu");
    if (close.empty()) throw std::runtime_error("indicator zdfudu: the security has no rows");
    auto out = std::make_shared<NumCol>(close.size());
    NumCol& o = *out;
    o[0] = 0;
    for (std::size_t i = 1; i < close.size(); ++i) o[i] = ((close[i] - close[i - 1]) / close[i - 1]) * 100;
    return out;
}

// Without "money" the volume column comes back unchanged. With it, the result is money times
// exchange, which needs a stored "exchange" column; tech_exchange is not run from here.
NumColPtr tech_shizhi(const Datas& datas) {
    if (!datas.contains("money")) return input(datas, "volume", "shizhi");
    const NumCol& money = *input(datas, "money", "shizhi");
    const NumCol& exchange = *input(datas, "exchange", "shizhi");
    return zip(money, exchange, "shizhi", [](double m, double e) { return m * e; });
}

// money / volume per row; a zero volume gives an infinity or a not-a-number.
NumColPtr tech_avgprice(const Datas& datas) {
    const NumCol& money = *input(datas, "money", "avgprice");
    const NumCol& volume = *input(datas, "volume", "avgprice");
    return zip(money, volume, "avgprice", [](double m, double v) { return m / v; });
}

// hl is handled on its own because it yields two columns named "h" and "l". Every table entry
// yields one column named after the indicator, and a name found nowhere throws.
TechResult get_tech(const Datas& datas, std::string_view tech) {
    using Fn = NumColPtr (*)(const Datas&);
    struct Entry {
        std::string_view name;
        Fn fn;
    };
    // Built at compile time; the names are literals, so the views stay valid.
    static constexpr Entry kTable[] = {
        {"mid", &tech_mid},       {"avg0", &tech_avg0},         {"zhenfu", &tech_zhenfu},     {"shangy", &tech_shangy},
        {"xiay", &tech_xiay},     {"shiti", &tech_shiti},       {"exchange", &tech_exchange}, {"zdfudu", &tech_zdfudu},
        {"shizhi", &tech_shizhi}, {"avgprice", &tech_avgprice},
    };
    if (tech == "hl") {
        auto [h, l] = tech_hl(datas);
        return TechResult{{"h", "l"}, {std::move(h), std::move(l)}};
    }
    for (const Entry& e : kTable)
        if (e.name == tech) return TechResult{{std::string(tech)}, {e.fn(datas)}};
    throw std::runtime_error("no indicator function tech_" + std::string(tech));
}

// ---- Indicators computed on first read -----------------------------------------------------------

struct TechNode {
    std::string tech;
    Datas inputs;  // the columns the indicator reads, until it has been computed
    // Set only after `results` is filled and `inputs` cleared.
    std::atomic<bool> ready{false};
    std::mutex mutex;
    // One column per part: one for a single indicator, two (h, l) for hl.
    std::vector<NumColPtr> results;
};

// The acquire load lets every read after the first skip the mutex. The recheck under the lock
// stops two threads from computing. If get_tech throws, `ready` stays false and `inputs` are kept,
// so the next read tries again.
const NumColPtr& tech_column(TechNode& node, std::size_t part) {
    if (!node.ready.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> lock(node.mutex);
        if (!node.ready.load(std::memory_order_relaxed)) {
            TechResult r = get_tech(node.inputs, node.tech);
            node.results = std::move(r.columns);
            node.inputs.clear();
            node.ready.store(true, std::memory_order_release);
        }
    }
    // `part` is not range-checked. `results` never changes once `ready` is set, so the reference
    // lives as long as the node.
    return node.results[part];
}

namespace {

// What an indicator reads from `datas` as it stands: the input keys of a computed indicator, or
// the one column it gives back unchanged (`same`). Mirrors the choices the functions above make.
struct TechInputs {
    // Columns that must all exist, be numeric and have the first one's length.
    std::vector<std::string_view> keys;
    // A column copied under the indicator's name instead of computed.
    std::string_view same;
    // False for a name get_tech does not know.
    bool known = true;
    bool needs_rows = false;  // fails on a security without rows
};

// Must take the same branches as the tech_ functions, e.g. zdfudu uses its stored column when
// present and close otherwise. A mismatch lets store_tech defer an indicator that then throws on
// first read.
TechInputs inputs_of(const Datas& datas, std::string_view tech) {
    TechInputs in;
    if (tech == "mid" || tech == "hl")
        in.keys = {"close", "open"};
    else if (tech == "avg0")
        in.same = "mid";
    else if (tech == "zhenfu")
        in.keys = {"high", "low", "close"};
    else if (tech == "shangy")
        in.keys = {"high", "h"};
    else if (tech == "xiay")
        in.keys = {"l", "low"};
    else if (tech == "shiti")
        in.keys = {"h", "l"};
    else if (tech == "exchange") {
        if (datas.contains("exchange"))
            in.same = "exchange";
        else
            in.keys = {"volume"};
    } else if (tech == "zdfudu") {
        if (datas.contains("zdfudu"))
            in.same = "zdfudu";
        else {
            in.keys = {"close"};
            in.needs_rows = true;
        }
    } else if (tech == "shizhi") {
        // The same test as tech_shizhi: no money means the volume column is used unchanged.
        if (!datas.contains("money"))
            in.same = "volume";
        else
            in.keys = {"money", "exchange"};
    } else if (tech == "avgprice")
        in.keys = {"money", "volume"};
    else
        in.known = false;
    return in;
}

}  // namespace

// Stores the indicator in one of three ways. If any input could make it fail, it is computed now,
// so the error surfaces here. An unchanged column is copied. Otherwise a lazy column backed by a
// TechNode is stored and computed on its first read.
void store_tech(Datas& datas, std::string_view tech) {
    const TechInputs in = inputs_of(datas, tech);
    // Whether every input is there, numeric and as long as the first: then nothing can fail later.
    bool deferrable = in.known;
    // The first key's length, which every later key must match.
    std::size_t size = 0;
    if (deferrable && !in.same.empty()) {
        const Column* c = datas.get(in.same);
        deferrable = c != nullptr && !c->is_text();
    }
    if (deferrable && in.same.empty()) {
        for (std::size_t k = 0; k < in.keys.size() && deferrable; ++k) {
            const Column* c = datas.get(in.keys[k]);
            if (c == nullptr || c->is_text() || (k > 0 && c->size() != size))
                deferrable = false;
            else if (k == 0)
                size = c->size();
        }
        // zdfudu with no rows would throw on first read, so it is computed now and throws here
        // instead.
        if (in.needs_rows && size == 0) deferrable = false;
    }
    if (!deferrable) {
        // Also the path for an unknown name, where get_tech throws its "no indicator function"
        // error.
        TechResult r = get_tech(datas, tech);
        for (std::size_t i = 0; i < r.names.size(); ++i) datas.set(r.names[i], Column(std::move(r.columns[i])));
        return;
    }
    if (!in.same.empty()) {
        const Column same = *datas.get(in.same);  // a copy: `set` may move the entries
        datas.set(tech, same);
        return;
    }
    auto node = std::make_shared<TechNode>();
    node->tech = std::string(tech);
    // The node gets its own entry for each input key, so later changes to `datas` do not reach it.
    for (const std::string_view key : in.keys) node->inputs.set(key, *datas.get(key));
    // h and l share one node as parts 0 and 1, so reading either one computes both, once.
    if (tech == "hl") {
        datas.set("h", Column(node, 0, size));
        datas.set("l", Column(node, 1, size));
    } else {
        datas.set(tech, Column(std::move(node), 0, size));
    }
}

}  // namespace stocks
