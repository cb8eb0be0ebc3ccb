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
#include <span>
#include <stdexcept>
#include <tuple>

#include "common/atomic_file.h"
#include "common/commfunc.h"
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

// Appends `values` to the evaluation line being built in `out`, each after a "," but the first.
void put_evals(std::string& out, const std::string& who, std::span<const std::optional<Num>* const> values) {
    for (const std::optional<Num>* v : values) {
        if (!*v) throw std::runtime_error("no evaluation line to save for " + who + ": its metrics were never computed");
        if (!out.empty()) out += ',';
        (*v)->append_text(out);
    }
}

// A numeric field of a file as a double (white space around it allowed).
double parse_field(const std::string& field, const std::string& file) {
    if (auto v = cf::parse_number(cf::strip(field))) return *v;
    throw std::invalid_argument("not a number in " + file + ": \"" + field + "\"");
}

std::invalid_argument bad_line(const std::string& file, std::size_t fields, const char* expected) {
    return std::invalid_argument("a line of " + file + " has " + std::to_string(fields) + " fields, not " + expected);
}

void parse_assets_into(std::vector<AssetEntry>& assets, const std::string& file) {
    assets.clear();
    for (const auto& rec : cf::load_list(file, 0)) {
        if (rec.size() != 2) throw bad_line(file, rec.size(), "2");
        assets.push_back(AssetEntry{rec[0], f2(parse_field(rec[1], file))});
    }
}

// The values of an evaluation line (all of them, in the order of EvalField): each parsed and
// rounded to 4 decimals.
std::vector<Num> parse_evals(const std::string& file) {
    const std::string text = cf::file_get_contents(file);
    const std::vector<std::string> parts = cf::split(cf::strip(text), ',');
    std::vector<Num> values;
    for (const std::string& p : parts) values.push_back(f4(parse_field(p, file)));
    if (values.size() != kEvalFieldCount)
        throw std::invalid_argument("the evaluation line of " + file + " holds " + std::to_string(values.size()) +
                                    " values, not " + std::to_string(kEvalFieldCount));
    return values;
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

// ---- celue: texts ----------------------------------------------------------------------------------

std::string celue::prompts_text() const {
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

std::string celue::oprs_text() const {
    std::string out;
    out.reserve(dateopr.size() * 64);
    for (const OperationRecord& o : dateopr)
        put_line(out, o.date, o.code, o.codename, o.opr, o.price, o.shares, o.money, o.fees);
    return out;
}

std::string celue::assets_text() const {
    std::string out;
    out.reserve(assets.size() * 32);
    for (const AssetEntry& a : assets) put_line(out, a.date, a.asset);
    return out;
}

std::string celue::stocks_text() const {
    std::string out;
    for (const SlotRecord& s : stockpool)
        put_line(out, s.code, s.codename, s.buydate, s.buyprice, s.realprice, s.shares, s.zsprice);
    return out;
}

std::string celue::evals_text() const {
    std::string out;
    put_evals(out, "clone " + id, eval_metrics(*this));
    out += ',';
    buycount.append_text(out);
    out += ',';
    salecount.append_text(out);
    return out;
}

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

// ---- celue: loads ----------------------------------------------------------------------------------

void celue::load_prompts() {
    prompts.clear();
    for (auto& rec : cf::load_list(promptfile, 0)) {
        PromptRecord p;
        p.nfields = static_cast<std::uint32_t>(rec.size());
        p.opr = PromptOpr(std::string_view(rec[0]));
        if (rec.size() > 1) p.code = std::move(rec[1]);
        for (std::size_t k = 2; k < rec.size(); ++k) p.extra.push_back(std::move(rec[k]));
        prompts.push_back(std::move(p));
    }
}

void celue::load_moneys() {
    moneypool.clear();
    for (const auto& rec : cf::load_list(moneyfile, 0)) moneypool.push_back(parse_field(rec[0], moneyfile));
    while (static_cast<std::int64_t>(moneypool.size()) < poolsize) moneypool.push_back(unitmoney);
}

void celue::load_oprs() {
    dateopr.clear();
    for (auto& rec : cf::load_list(oprfile, 0)) {
        OperationRecord o;
        if (rec.size() == 8) {
            o.price = Num::real(parse_field(rec[4], oprfile));
            o.shares = Num::real(parse_field(rec[5], oprfile));
            o.money = Num::real(parse_field(rec[6], oprfile));
            o.fees = Num::real(parse_field(rec[7], oprfile));
        } else if (rec.size() == 7) {
            o.price = Num::real(0.0);
            o.shares = Num::real(parse_field(rec[4], oprfile));
            o.money = Num::real(parse_field(rec[5], oprfile));
            o.fees = Num::real(parse_field(rec[6], oprfile));
        } else {
            throw bad_line(oprfile, rec.size(), "7 or 8");
        }
        o.date = std::move(rec[0]);
        o.code = std::move(rec[1]);
        o.codename = std::move(rec[2]);
        o.opr = std::move(rec[3]);
        dateopr.push_back(std::move(o));
    }
}

void celue::load_assets() { parse_assets_into(assets, assetfile); }

void celue::load_stocks() {
    stockpool.clear();
    for (auto& rec : cf::load_list(stockfile, 0)) {
        if (rec.size() != 7) throw bad_line(stockfile, rec.size(), "7");
        SlotRecord s;
        s.buyprice = Num::real(parse_field(rec[3], stockfile));
        s.realprice = Num::real(parse_field(rec[4], stockfile));
        s.shares = Num::real(parse_field(rec[5], stockfile));
        s.zsprice = Num::real(parse_field(rec[6], stockfile));
        s.code = std::move(rec[0]);
        s.codename = std::move(rec[1]);
        s.buydate = std::move(rec[2]);
        stockpool.push_back(std::move(s));
    }
    while (static_cast<std::int64_t>(stockpool.size()) < poolsize) stockpool.push_back(nullstock);
}

void celue::load_evals() {
    const auto fields = eval_metrics(*this);
    for (auto* f : fields) *f = Num::integer(0);
    buycount = Num::integer(0);
    salecount = Num::integer(0);
    if (!file_exists(evalfile)) return;
    const std::vector<Num> v = parse_evals(evalfile);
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

std::string series::assets_text() const {
    std::string out;
    out.reserve(assets.size() * 32);
    for (const AssetEntry& a : assets) put_line(out, a.date, a.asset);
    return out;
}

std::string series::evals_text() const {
    std::string out;
    const std::string who = "run " + id;
    put_evals(out, who, eval_metrics(*this));
    put_evals(out, who, std::array{&buycount, &salecount});
    return out;
}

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
    parse_assets_into(assets, assetfile);
}

void series::load_evals() {
    const auto fields = eval_metrics(*this);
    for (auto* f : fields) *f = Num::integer(0);
    buycount = Num::integer(0);
    salecount = Num::integer(0);
    if (!dir) throw std::runtime_error("run " + id + " has no folder");
    if (!file_exists(evalfile)) return;
    const std::vector<Num> v = parse_evals(evalfile);
    // The run's counts are whole numbers: cut toward zero.
    auto whole = [&](const Num& n) {
        const double d = n.d();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
            throw std::invalid_argument("the counts of " + evalfile + " are not whole numbers");
        return Num::integer(static_cast<std::int64_t>(std::trunc(d)));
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
