#include "engine/screening.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/commfunc.h"
#include "common/jsonio.h"
#include "common/print_line.h"
#include "common/textcodec.h"
#include "common/value.h"
#include "engine/screentable.h"

namespace engine {

namespace {

namespace fs = std::filesystem;

const std::string kCharsDir = "./stockhis/chars/";
const std::string kPredsFile = "./stockhis/preds.csv";

using cf::CompareOp;
using screentable::CodeMap;
using screentable::passes;
using screentable::ReadPlan;
using screentable::Table;

// =============================================================================================
// Configuration

// The test an `operation` names, or no value for any other operation (the formula is skipped).
std::optional<CompareOp> operation_test(const cf::json* operation) {
    if (operation == nullptr || !operation->is_string()) return std::nullopt;
    const std::string& s = operation->get_ref<const std::string&>();
    if (s == "equal") return CompareOp::Eq;
    if (s == "greater") return CompareOp::Gt;
    if (s == "less") return CompareOp::Lt;
    if (s == "notEqual") return CompareOp::Ne;
    if (s == "notGreater") return CompareOp::Le;
    if (s == "notLess") return CompareOp::Ge;
    return std::nullopt;
}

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

// Numbers `codes` in `numbers` (empty) and gives, by code number, the position of the code's last
// row: a later row of a code replaces the earlier one, the code keeping its first number.
std::vector<std::size_t> number_codes(const std::vector<std::string_view>& codes, CodeMap& numbers) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto [n, fresh] = numbers.insert(codes[i]);
        if (fresh)
            rows.push_back(i);
        else
            rows[n] = i;
    }
    return rows;
}

std::vector<std::string> split_codes(const cf::Value& cell, const char* col) {
    if (!cell.is_text())
        throw std::runtime_error(std::string("the ") + col +
                                 " cell of the predictions is not a text: " + cf::to_text(cell));
    return cf::split(cell.text(), '|');
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// =============================================================================================
// Predictions

// The columns of the prediction file, all kept as text.
const ReadPlan& preds_plan() {
    static const ReadPlan plan{{"date", "buys", "sales"}, {"date", "buys", "sales"}};
    return plan;
}

// Where one call gets the prediction file from.
class PredictionSource {
public:
    virtual ~PredictionSource() = default;
    // Whether there is a prediction file.
    virtual bool exists() = 0;
    // The file's table (there is one), printing what tinypd prints when it loads it.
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
// replays tinypd's failure line at every read that did not print it itself.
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
    bool printed_by_load_ = false;  // this call loaded the file: tinypd printed then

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

// The indicator tables that one call reads, by trade date, the day's own first; each is read at
// most once.
class CallTables {
public:
    // Reads the day's table (its file exists).
    CallTables(const std::string& date, const cf::json& config, const std::vector<std::string>& tradeDateList)
        : date_(date), config_(config), tradeDateList_(tradeDateList) {
        tables_.emplace_back(date, Table::load(kCharsDir + date + ".csv", plan(date)));
    }

    Table& day() { return *tables_.front().second; }

    // Reads the tables of the days that the formulas' positive shifts name, in formula order.
    void read_shifted(const cf::json::array_t& formulas) {
        for (const cf::json& f : formulas) {
            for (const char* key : {"sourceDays", "targetDays"}) {
                const std::int64_t k = shift_of(f, key);
                if (k <= 0) continue;
                const std::int64_t p = date_position();
                if (p - k < 0) continue;
                const std::string& d = tradeDateList_[static_cast<std::size_t>(p - k)];
                if (table_of(d) != nullptr) continue;
                const std::string path = kCharsDir + d + ".csv";
                if (file_exists(path)) tables_.emplace_back(d, Table::load(path, plan(d)));
            }
        }
    }

    // Keeps in every table only the rows whose code is among `codes`.
    void pick_codes(const CodeMap& codes) {
        for (auto& entry : tables_) entry.second->pick_codes(codes);
    }

    // The table `k` positions before the date: none (skip) before the list's first day or when
    // that day has no table; the day's own table for 0.
    Table* shifted(std::int64_t k) {
        if (k == 0) return &day();
        const std::int64_t q = date_position() - k;
        if (q < 0) return nullptr;
        if (q >= static_cast<std::int64_t>(tradeDateList_.size()))
            throw std::out_of_range("a day shift of " + std::to_string(k) + " from " + date_ +
                                    " reaches past the end of the trade dates");
        return table_of(tradeDateList_[static_cast<std::size_t>(q)]);
    }

private:
    const std::string& date_;
    const cf::json& config_;
    const std::vector<std::string>& tradeDateList_;
    std::vector<std::pair<std::string, std::unique_ptr<Table>>> tables_;
    std::optional<std::size_t> position_;  // of the date in tradeDateList (first occurrence)

    ReadPlan plan(const std::string& d) const {
        return ReadPlan{{"date", "code"}, columns_for(config_, date_, d, tradeDateList_)};
    }

    Table* table_of(const std::string& d) {
        for (auto& [td, t] : tables_)
            if (td == d) return t.get();
        return nullptr;
    }

    std::int64_t date_position() {
        if (!position_) {
            const auto it = std::find(tradeDateList_.begin(), tradeDateList_.end(), date_);
            if (it == tradeDateList_.end())
                throw std::invalid_argument("the trade date " + date_ + " is not in the list of trade dates");
            position_ = static_cast<std::size_t>(it - tradeDateList_.begin());
        }
        return static_cast<std::int64_t>(*position_);
    }
};

// The prediction file as read in one call, and its first row of the date.
struct PredictionRow {
    const Table* preds = nullptr;
    std::optional<std::int64_t> row;

    // Reads the prediction file from `source` and finds its first row of the date.
    void read(PredictionSource& source, const cf::Value& date_value) {
        preds = &source.read();
        row = preds->first_equal("date", date_value);
    }
};

// The sale codes: the `sales` cell of the first prediction row of the date.
std::vector<std::string> sale_codes(const cf::Value& date_value, PredictionSource& preds_source, PredictionRow& pred) {
    if (!preds_source.exists()) return {};
    pred.read(preds_source, date_value);
    if (!pred.row) return {};
    return split_codes(pred.preds->cell("sales", *pred.row), "sales");
}

// With `basePred` true, the predicted buys restrict every table read. The prediction file is read
// again, unless the first read was a clean one whose rows can be used as they are.
void restrict_to_predicted_buys(const cf::json& config, const cf::Value& date_value, PredictionSource& preds_source,
                                PredictionRow& pred, CallTables& tables) {
    const cf::json* base_pred = member(config, "basePred");
    if (base_pred == nullptr || !cf::truthy(*base_pred) || !preds_source.exists()) return;
    if (pred.preds == nullptr || !pred.preds->fast) pred.read(preds_source, date_value);
    if (!pred.row) return;
    const std::vector<std::string> pred_codes = split_codes(pred.preds->cell("buys", *pred.row), "buys");
    CodeMap pred_set(pred_codes.size());
    for (const std::string& c : pred_codes) pred_set.insert(c);
    tables.pick_codes(pred_set);
}

// The candidate buy codes: the day's codes in row order, numbered for the intersections.
class CandidateCodes {
public:
    explicit CandidateCodes(const std::vector<std::string_view>& day_codes) : numbers_(day_codes.size()) {
        code_list_.reserve(day_codes.size());
        for (const std::string_view c : day_codes) code_list_.push_back(numbers_.insert(c).first);
        mark_.assign(numbers_.size(), 0);
    }

    // Keeps the candidates that are among `valid`, once each, in their order.
    void intersect(const std::vector<std::string_view>& valid) {
        const std::uint32_t in_valid = ++stamp_;
        for (const std::string_view c : valid) {
            const std::uint32_t n = numbers_.find(c);
            if (n != CodeMap::kNone) mark_[n] = in_valid;
        }
        const std::uint32_t taken = ++stamp_;
        std::vector<std::uint32_t> next;
        for (const std::uint32_t n : code_list_)
            if (mark_[n] == in_valid) {
                next.push_back(n);
                mark_[n] = taken;
            }
        code_list_ = std::move(next);
    }

    std::vector<std::string> codes() const {
        std::vector<std::string> out;
        out.reserve(code_list_.size());
        for (const std::uint32_t n : code_list_) out.emplace_back(numbers_.key(n));
        return out;
    }

private:
    CodeMap numbers_;
    std::vector<std::uint32_t> code_list_;
    std::vector<std::uint32_t> mark_;
    std::uint32_t stamp_ = 0;
};

// The codes of an "indicator" formula: the codes of `src` whose cell in `source_col` passes the
// test against the cell of the same code in `target_col` of `tgt`. A later row of a code replaces
// the earlier cell, the code keeping its first place.
std::vector<std::string_view> indicator_codes(const Table& src, const std::string& source_col, CompareOp op,
                                              const Table& tgt, const std::string& target_col) {
    const std::vector<std::string_view> src_codes = src.codes();
    const std::vector<cf::Value> src_cells = src.get_col(source_col);
    const std::vector<std::string_view> tgt_codes = &tgt == &src ? src_codes : tgt.codes();
    const std::vector<cf::Value> tgt_cells = tgt.get_col(target_col);
    CodeMap src_index(src_codes.size());
    const std::vector<std::size_t> src_rows = number_codes(src_codes, src_index);
    std::vector<std::string_view> valid;
    if (&tgt == &src) {
        // One table: both maps hold the same codes and last rows.
        for (std::uint32_t n = 0; n < src_rows.size(); ++n)
            if (passes(src_cells[src_rows[n]], op, tgt_cells[src_rows[n]])) valid.push_back(src_index.key(n));
    } else {
        CodeMap tgt_index(tgt_codes.size());
        const std::vector<std::size_t> tgt_rows = number_codes(tgt_codes, tgt_index);
        for (std::uint32_t n = 0; n < src_rows.size(); ++n) {
            const std::uint32_t t = tgt_index.find(src_index.key(n));
            if (t == CodeMap::kNone) continue;
            if (passes(src_cells[src_rows[n]], op, tgt_cells[tgt_rows[t]])) valid.push_back(src_index.key(n));
        }
    }
    return valid;
}

// Applies one formula to the candidates, or skips it when it cannot be evaluated on the date.
void apply_formula(const cf::json& f, CallTables& tables, CandidateCodes& candidates) {
    Table* src = tables.shifted(shift_of(f, "sourceDays"));
    if (src == nullptr) return;
    const std::optional<std::string> source_col = column_named(*src, member(f, "sourceIndicator"));
    if (!source_col) return;
    const std::optional<CompareOp> op = operation_test(member(f, "operation"));
    if (!op) return;
    const cf::json* type = member(f, "targetType");
    if (type == nullptr || !type->is_string()) return;
    const std::string& target_type = type->get_ref<const std::string&>();

    if (target_type == "value") {
        const cf::Value target(target_number(member(f, "targetValue")));
        src->pick(*source_col, *op, target);
        candidates.intersect(src->codes());
    } else if (target_type == "indicator") {
        Table* tgt = tables.shifted(shift_of(f, "targetDays"));
        if (tgt == nullptr) return;
        const std::optional<std::string> target_col = column_named(*tgt, member(f, "targetValue"));
        if (!target_col) return;
        candidates.intersect(indicator_codes(*src, *source_col, *op, *tgt, *target_col));
    }
}

// The screening of one date, with the predictions from `preds_source`.
ScreenResult screen(const std::string& date, const cf::json& config, const std::vector<std::string>& tradeDateList,
                    PredictionSource& preds_source) {
    ScreenResult result;

    // 1. The day's table; without one the day has no buys and no sales.
    if (!file_exists(kCharsDir + date + ".csv")) return result;
    CallTables tables(date, config, tradeDateList);

    // 2. The tables of the shifted days, each read once.
    const cf::json::array_t& formulas = formulas_of(config);
    tables.read_shifted(formulas);

    // 3. Sale codes: the first prediction row of the date.
    const cf::Value date_value(date);
    PredictionRow pred;
    result.second = sale_codes(date_value, preds_source, pred);

    // 4. Predicted buys restrict every table read.
    restrict_to_predicted_buys(config, date_value, preds_source, pred, tables);

    // 5. Candidates: the day's codes in row order.
    CandidateCodes candidates(tables.day().codes());

    // 6. The formulas, in order.
    for (const cf::json& f : formulas) apply_formula(f, tables, candidates);

    // 7. The result.
    result.first = candidates.codes();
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
    key += base_pred != nullptr && cf::truthy(*base_pred) ? 't' : 'f';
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
