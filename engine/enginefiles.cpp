// The engine's text files: saving and loading the state of a clone and of a run.
//
// All files are GBK with CR LF line ends, fields joined by "," without quoting. Record files
// (assets.txt, oprs.txt, stocks.txt, prompt.txt) end every line with a line end; moneys.txt and
// eval.txt have none after the last value. Every file is written to a temporary file in its own
// folder and renamed over the old one, so a failed save leaves the old file whole. Saving the
// whole state of a clone (`save_status`, `end`) or of a run (`end`) first encodes every file,
// then writes all temporary files, and only then renames them into place (a cf::FileBatch). A
// run's save keeps a journal in the run's folder while it renames, so that an interrupted save
// is finished by the next start (cf::recover_journals) and the run is never seen half-saved.
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <tuple>

#include "common/atomic_file.h"
#include "common/commfunc.h"
#include "common/text_lines.h"
#include "common/textcodec.h"
#include "common/thread_pool.h"
#include "engine/celue.h"
#include "engine/enginefiles.h"
#include "engine/numbers.h"

namespace engine {

// ---- Text forms ----------------------------------------------------------------------------------

namespace {

// Adds the file `path` holding `text` in the engine's form (GBK, CR LF) to `batch`.
void add_text(cf::FileBatch& batch, const std::string& path, std::string_view text) {
    batch.add(path, cf::text_bytes(path, text, cf::Encoding::Gbk));
}

void put_field(std::string& out, std::string_view s) { out.append(s); }
void put_field(std::string& out, const Num& n) { n.append_text(out); }

template <class... F>
void put_line(std::string& out, const F&... fields) {
    bool first = true;
    ((out.append(first ? "" : ","), first = false, put_field(out, fields)), ...);
    out += '\n';
}

// The metric members of a clone or a run, in the order of the evaluation line (EvalField).
template <class Holder>
auto eval_metrics(Holder& h) {
    std::array fields{&h.total_rate, &h.dp_rate, &h.annual_rate, &h.p_d, &h.dp_p_d, &h.beta, &h.alpha, &h.sharp};
    static_assert(std::tuple_size_v<decltype(fields)> == kEvalMetricCount);
    return fields;
}

// A value of the evaluation line, which must have been computed.
const Num& computed(const Num& value, const std::string&) { return value; }
const Num& computed(const std::optional<Num>& value, const std::string& who) {
    if (!value) throw std::runtime_error("no evaluation line to save for " + who + ": its metrics were never computed");
    return *value;
}

// The evaluation line of a clone or a run: its metrics, then its counts.
template <class Holder>
std::string eval_line_text(const Holder& h, const std::string& who) {
    std::string out;
    for (const std::optional<Num>* v : eval_metrics(h)) {
        if (!out.empty()) out += ',';
        computed(*v, who).append_text(out);
    }
    for (const auto* count : {&h.buycount, &h.salecount}) {
        out += ',';
        computed(*count, who).append_text(out);
    }
    return out;
}

// A numeric field of a file as a double (white space around it allowed).
double parse_field(const std::string& field, const std::string& file) {
    if (auto v = cf::parse_number(cf::strip(field))) return *v;
    throw std::invalid_argument("not a number in " + file + ": \"" + field + "\"");
}

// A number as the simulation page reads one; the message shows `field` as given.
double lenient_number(std::string_view field) {
    if (const auto v = cf::parse_number(cf::strip(field))) return *v;
    throw std::invalid_argument("not a number: '" + std::string(field) + "'");
}

// A count as the simulation page reads one: through a double, so that "3" and "3.0" both serve,
// cut toward zero.
std::int64_t lenient_whole(std::string_view field) {
    if (const std::optional<std::int64_t> n = whole_part(lenient_number(field))) return *n;
    throw std::invalid_argument("not a whole number: '" + std::string(field) + "'");
}

std::invalid_argument bad_line(const std::string& file, std::size_t fields, const char* expected) {
    return std::invalid_argument("a line of " + file + " has " + std::to_string(fields) + " fields, not " + expected);
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// One line of a record file, split into its fields, with the number rules of its reading.
struct RecordLine {
    std::vector<std::string> fields;
    const std::string& file;
    Strictness strictness;
    std::string_view text;  // skipping short lines: the stripped line

    std::size_t size() const { return fields.size(); }
    // A number: exact, any double; skip_short_lines, the same, with the page's message.
    double number(std::size_t k) const {
        return strictness == Strictness::exact ? parse_field(fields[k], file) : lenient_number(fields[k]);
    }
    Num real(std::size_t k) const { return Num::real(number(k)); }
    // A count: exact, any double; skip_short_lines, a whole number cut toward zero.
    Num count(std::size_t k) const {
        return strictness == Strictness::exact ? Num::real(number(k)) : Num::integer(lenient_whole(fields[k]));
    }
    // Whether the line has the `n` fields of its record: exact, throws unless it has them
    // exactly; skip_short_lines, false for a shorter line.
    bool holds(std::size_t n) const {
        require_exactly(n);
        return size() >= n;
    }
    // The same, but skip_short_lines also passes over a longer line.
    bool holds_only(std::size_t n) const {
        require_exactly(n);
        return size() == n;
    }

private:
    // Reading exactly, throws unless the line has `n` fields.
    void require_exactly(std::size_t n) const {
        if (strictness == Strictness::exact && size() != n) throw bad_line(file, size(), std::to_string(n).c_str());
    }
};

// Hands every non-blank line of `file` to `parse`, which returns the line's record or none to
// pass it over, by the rules of `strictness`.
template <class Record, class Parse>
std::optional<std::string> read_records(const std::string& file, Strictness strictness, std::vector<Record>& records,
                                        Parse&& parse) {
    records.clear();
    auto take = [&](std::vector<std::string> fields, std::string_view text = {}) {
        if (std::optional<Record> r = parse(RecordLine{std::move(fields), file, strictness, text}))
            records.push_back(std::move(*r));
    };
    if (strictness == Strictness::exact) {
        for (auto& rec : cf::load_list(file, 0)) take(std::move(rec));
        return std::nullopt;
    }
    if (!file_exists(file)) return std::nullopt;
    try {
        const std::string bytes = cf::read_file_bytes(file);
        cf::TextLines lines(bytes);
        for (std::string_view raw; lines.next(raw);) {
            const std::string text = cf::decode(raw, cf::Encoding::Gbk);
            const std::string_view line = cf::strip(text);
            if (line.empty()) continue;
            std::vector<std::string> fields = cf::split(line, ',');
            for (std::string& f : fields) f = std::string(cf::strip(f));
            take(std::move(fields), line);
        }
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace

// ---- Record files --------------------------------------------------------------------------------

std::optional<std::string> read_slots(const std::string& file, Strictness strictness,
                                      std::vector<SlotRecord>& records) {
    return read_records(file, strictness, records, [](const RecordLine& line) -> std::optional<SlotRecord> {
        if (!line.holds(SlotRecord::kFields)) return std::nullopt;
        SlotRecord s;
        s.buyprice = line.real(SlotField::buyprice);
        s.realprice = line.real(SlotField::realprice);
        s.shares = line.count(SlotField::shares);
        s.zsprice = line.real(SlotField::zsprice);
        s.code = line.fields[SlotField::code];
        s.codename = line.fields[SlotField::codename];
        s.buydate = line.fields[SlotField::buydate];
        return s;
    });
}

std::optional<std::string> read_oprs(const std::string& file, Strictness strictness,
                                     std::vector<OperationRecord>& records) {
    return read_records(file, strictness, records, [](const RecordLine& line) -> std::optional<OperationRecord> {
        OperationRecord o;
        const bool exact = line.strictness == Strictness::exact;
        const bool full = exact ? line.size() == OperationRecord::kFields : line.size() >= OperationRecord::kFields;
        if (full) {
            o.price = line.real(OprField::price);
            o.shares = line.count(OprField::shares);
            o.money = line.real(OprField::money);
            o.fees = line.real(OprField::fees);
        } else if (!exact) {
            return std::nullopt;
        } else if (line.size() == OperationRecord::kFields - 1) {
            o.price = Num::real(0.0);
            o.shares = line.count(OprField::shares - 1);
            o.money = line.real(OprField::money - 1);
            o.fees = line.real(OprField::fees - 1);
        } else {
            throw bad_line(line.file, line.size(), "7 or 8");
        }
        o.date = line.fields[OprField::date];
        o.code = line.fields[OprField::code];
        o.codename = line.fields[OprField::codename];
        o.opr = line.fields[OprField::opr];
        return o;
    });
}

std::optional<std::string> read_assets(const std::string& file, Strictness strictness,
                                       std::vector<AssetEntry>& records) {
    return read_records(file, strictness, records, [](const RecordLine& line) -> std::optional<AssetEntry> {
        if (!line.holds_only(AssetField::asset + 1)) return std::nullopt;
        const double value = line.number(AssetField::asset);
        return AssetEntry{line.fields[AssetField::date],
                          line.strictness == Strictness::exact ? f2(value) : Num::real(value)};
    });
}

std::optional<std::string> read_prompts(const std::string& file, Strictness strictness,
                                        std::vector<PromptRecord>& records) {
    return read_records(file, strictness, records, [](const RecordLine& line) -> std::optional<PromptRecord> {
        if (line.strictness != Strictness::exact && line.size() <= PromptField::code) return std::nullopt;
        PromptRecord p;
        p.nfields = static_cast<std::uint32_t>(line.size());
        p.opr = PromptOpr(std::string_view(line.fields[PromptField::opr]));
        if (line.size() > PromptField::code) p.code = line.fields[PromptField::code];
        for (std::size_t k = PromptField::code + 1; k < line.size(); ++k) p.extra.push_back(line.fields[k]);
        return p;
    });
}

std::optional<std::string> read_moneys(const std::string& file, Strictness strictness, std::vector<double>& cash) {
    return read_records(file, strictness, cash, [](const RecordLine& line) -> std::optional<double> {
        if (line.strictness != Strictness::exact) return lenient_number(line.text);
        return line.number(0);
    });
}

std::string slots_text(std::span<const SlotRecord> slots) {
    std::string out;
    for (const SlotRecord& s : slots)
        put_line(out, s.code, s.codename, s.buydate, s.buyprice, s.realprice, s.shares, s.zsprice);
    return out;
}

std::string oprs_text(std::span<const OperationRecord> oprs) {
    std::string out;
    out.reserve(oprs.size() * 64);
    for (const OperationRecord& o : oprs)
        put_line(out, o.date, o.code, o.codename, o.opr, o.price, o.shares, o.money, o.fees);
    return out;
}

std::string assets_text(std::span<const AssetEntry> assets) {
    std::string out;
    out.reserve(assets.size() * 32);
    for (const AssetEntry& a : assets) put_line(out, a.date, a.asset);
    return out;
}

std::string prompts_text(std::span<const PromptRecord> prompts) {
    std::string out;
    for (const PromptRecord& p : prompts) {
        out += p.opr.text();
        if (p.nfields >= 2) {
            out += ',';
            out += p.code.view();
        }
        for (const std::string& e : p.extra) {
            out += ',';
            out += e;
        }
        out += '\n';
    }
    return out;
}

// ---- The evaluation line --------------------------------------------------------------------------

EvalLine::EvalLine(std::string_view line, EvalReading reading, std::string file)
    : fields_(cf::split(cf::strip(line), ',')), reading_(reading), file_(std::move(file)) {}

bool EvalLine::holds() const {
    switch (reading_) {
        case EvalReading::exact:
            for (const std::string& f : fields_) parse_field(f, file_);
            if (fields_.size() != kEvalFieldCount)
                throw std::invalid_argument("the evaluation line of " + file_ + " holds " +
                                            std::to_string(fields_.size()) + " values, not " +
                                            std::to_string(kEvalFieldCount));
            return true;
        case EvalReading::page: return fields_.size() == kEvalFieldCount || with_market_annual();
        case EvalReading::results: return fields_.size() >= kEvalFieldCount;
    }
    return false;
}

bool EvalLine::with_market_annual() const {
    return reading_ == EvalReading::page && fields_.size() == kEvalFieldCount + 1;
}

double EvalLine::market_annual() const { return lenient_number(cf::strip(fields_.at(EvalField::annual_rate + 1))); }

std::size_t EvalLine::position(std::size_t field) const {
    const std::size_t pos = field + (with_market_annual() && field > EvalField::annual_rate ? 1 : 0);
    if (pos >= fields_.size())
        throw std::runtime_error("the evaluation line has no field " + std::to_string(pos) + " (it has " +
                                 std::to_string(fields_.size()) + ")");
    return pos;
}

double EvalLine::value(std::size_t field) const {
    const std::size_t pos = position(field);
    const std::string& f = fields_[pos];
    switch (reading_) {
        case EvalReading::exact: return parse_field(f, file_);
        case EvalReading::page: return lenient_number(cf::strip(f));
        case EvalReading::results: break;
    }
    if (const std::optional<double> v = cf::parse_number(cf::strip(f))) return *v;
    throw std::runtime_error("field " + std::to_string(pos) + " of the evaluation line is not a number: '" + f + "'");
}

std::int64_t EvalLine::count(std::size_t field) const {
    const std::size_t pos = position(field);
    const std::string& f = fields_[pos];
    switch (reading_) {
        case EvalReading::exact: throw std::logic_error("the engine reads its counts as values");
        case EvalReading::page: return lenient_whole(cf::strip(f));
        case EvalReading::results: break;
    }
    if (const std::optional<std::int64_t> v = cf::parse_integer(cf::strip(f))) return *v;
    throw std::runtime_error("field " + std::to_string(pos) + " of the evaluation line is not a whole number: '" + f +
                             "'");
}

// ---- celue: texts ----------------------------------------------------------------------------------

std::string celue::prompts_text() const { return engine::prompts_text(prompts); }

std::string celue::moneys_text() const {
    std::string out;
    bool first = true;
    for (double cash : moneypool) {
        if (!first) out += '\n';
        first = false;
        f2(cash).append_text(out);
    }
    return out;
}

std::string celue::oprs_text() const { return engine::oprs_text(dateopr); }
std::string celue::assets_text() const { return engine::assets_text(assets); }
std::string celue::stocks_text() const { return slots_text(stockpool); }

std::string celue::evals_text() const { return eval_line_text(*this, "clone " + id); }

// ---- celue: saves ----------------------------------------------------------------------------------

void celue::save_prompts() const { cf::write_text(promptfile, prompts_text(), cf::Encoding::Gbk); }
void celue::save_moneys() const { cf::write_text(moneyfile, moneys_text(), cf::Encoding::Gbk); }
void celue::save_oprs() const { cf::write_text(oprfile, oprs_text(), cf::Encoding::Gbk); }
void celue::save_assets() const { cf::write_text(assetfile, assets_text(), cf::Encoding::Gbk); }
void celue::save_stocks() const { cf::write_text(stockfile, stocks_text(), cf::Encoding::Gbk); }
void celue::save_evals() const { cf::write_text(evalfile, evals_text(), cf::Encoding::Gbk); }

void celue::stage_status(cf::FileBatch& batch) const {
    add_text(batch, promptfile, prompts_text());
    add_text(batch, moneyfile, moneys_text());
    add_text(batch, oprfile, oprs_text());
    add_text(batch, assetfile, assets_text());
    add_text(batch, stockfile, stocks_text());
    add_text(batch, evalfile, evals_text());
}

void celue::save_status() const {
    cf::FileBatch batch;
    stage_status(batch);
    batch.commit();
}

void celue::stage_end(cf::FileBatch& batch) {
    stage_status(batch);  // the evaluation line as held so far, replaced below
    cal_evals();
    add_text(batch, evalfile, evals_text());
}

void celue::end() {
    cf::FileBatch batch;
    stage_end(batch);
    batch.commit();
}

namespace {

// The values of the engine's own evaluation line (the whole file), each rounded to 4 decimals.
std::vector<Num> load_evals_of(const std::string& file) {
    const EvalLine line(cf::file_get_contents(file), EvalReading::exact, file);
    line.holds();
    std::vector<Num> values;
    values.reserve(kEvalFieldCount);
    for (std::size_t k = 0; k < kEvalFieldCount; ++k) values.push_back(f4(line.value(k)));
    return values;
}

}  // namespace

// ---- celue: loads ----------------------------------------------------------------------------------

void celue::load_prompts() { read_prompts(promptfile, Strictness::exact, prompts); }

void celue::load_moneys() {
    read_moneys(moneyfile, Strictness::exact, moneypool);
    while (static_cast<std::int64_t>(moneypool.size()) < poolsize) moneypool.push_back(unitmoney);
}

void celue::load_oprs() { read_oprs(oprfile, Strictness::exact, dateopr); }

void celue::load_assets() { read_assets(assetfile, Strictness::exact, assets); }

void celue::load_stocks() {
    read_slots(stockfile, Strictness::exact, stockpool);
    while (static_cast<std::int64_t>(stockpool.size()) < poolsize) stockpool.push_back(nullstock);
}

void celue::load_evals() {
    const auto fields = eval_metrics(*this);
    for (auto* f : fields) *f = Num::integer(0);
    buycount = Num::integer(0);
    salecount = Num::integer(0);
    if (!file_exists(evalfile)) return;
    const std::vector<Num> v = load_evals_of(evalfile);
    for (std::size_t k = 0; k < kEvalMetricCount; ++k) *fields[k] = v[k];
    buycount = v[EvalField::buycount];
    salecount = v[EvalField::salecount];
}

void celue::load_status() {
    load_prompts();
    load_moneys();
    load_oprs();
    load_assets();
    load_stocks();
    load_evals();
}

// ---- series ----------------------------------------------------------------------------------------

std::string series::assets_text() const { return engine::assets_text(assets); }

std::string series::evals_text() const { return eval_line_text(*this, "run " + id); }

void series::save_assets() const {
    if (!dir) throw std::runtime_error("run " + id + " has no folder");
    cf::write_text(assetfile, assets_text(), cf::Encoding::Gbk);
}

void series::save_evals() const {
    if (!dir) throw std::runtime_error("run " + id + " has no folder");
    cf::write_text(evalfile, evals_text(), cf::Encoding::Gbk);
}

void series::load_assets() {
    if (!dir) throw std::runtime_error("run " + id + " has no folder");
    read_assets(assetfile, Strictness::exact, assets);
}

void series::load_evals() {
    const auto fields = eval_metrics(*this);
    for (auto* f : fields) *f = Num::integer(0);
    buycount = Num::integer(0);
    salecount = Num::integer(0);
    if (!dir) throw std::runtime_error("run " + id + " has no folder");
    if (!file_exists(evalfile)) return;
    const std::vector<Num> v = load_evals_of(evalfile);
    // The run's counts are whole numbers: cut toward zero.
    auto whole = [&](const Num& n) {
        if (const std::optional<std::int64_t> w = whole_part(n.d())) return Num::integer(*w);
        throw std::invalid_argument("the counts of " + evalfile + " are not whole numbers");
    };
    const Num bc = whole(v[EvalField::buycount]);
    const Num sc = whole(v[EvalField::salecount]);
    for (std::size_t k = 0; k < kEvalMetricCount; ++k) *fields[k] = v[k];
    buycount = bc;
    salecount = sc;
}

void series::load_status() {
    load_assets();
    load_evals();
}

void series::end(cf::ThreadPool* pool) {
    cf::FileBatch batch;
    if (pool) {
        std::vector<cf::FileBatch> staged(cls.size());
        cf::run_all(*pool, cls.size(), [&](std::size_t k) { cls[k].stage_end(staged[k]); });
        for (cf::FileBatch& b : staged) batch.absorb(std::move(b));
    } else {
        for (celue& c : cls) c.stage_end(batch);
    }
    cal_asset();
    cal_evals();
    if (!dir) throw std::runtime_error("run " + id + " has no folder");
    add_text(batch, assetfile, assets_text());
    add_text(batch, evalfile, evals_text());
    batch.commit(cf::journal_in(*dir));
}

}  // namespace engine
