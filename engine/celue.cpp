// Runs and clones: construction from the configuration, money, the day's step, orders, the
// stop-loss, ex-rights events and the metrics methods. The text files are in enginefiles.cpp.
#include "engine/celue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/commfunc.h"
#include "common/jsonio.h"
#include "engine/marketcache.h"
#include "engine/metrics.h"
#include "engine/numbers.h"

namespace engine {

namespace {

// ---- Configuration ---------------------------------------------------------------------------

const cf::json* find_key(const cf::json& cfg, const char* key) {
    // Gives nullptr both for a configuration that is not an object and for an absent key, so
    // callers treat the two alike.
    if (!cfg.is_object()) return nullptr;
    auto it = cfg.find(key);
    return it == cfg.end() ? nullptr : &*it;
}

// Texts are taken as they are; any other value goes through its Value text form, so the integer
// 20220104 gives "20220104".
std::string text_form(const cf::json& j) {
    if (j.is_string()) return j.get<std::string>();
    return cf::to_text(cf::to_value(j));
}

// Only builds the exception; each caller throws it.
std::invalid_argument bad_key(const char* key, const cf::json& j, const char* expected) {
    return std::invalid_argument(std::string("configuration key ") + key + " must be " + expected + ", not " +
                                 cf::dump_json(j));
}

// An integer of the configuration: an integer (or a boolean, counting 0 or 1).
std::optional<std::int64_t> whole_number(const cf::json& j) {
    // Unsigned values above INT64_MAX fail rather than wrap. Floats fail here as well, even 5.0,
    // so callers that accept those test for them separately.
    if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
    if (j.is_number_integer()) {
        if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return j.get<std::int64_t>();
    }
    return std::nullopt;
}

// A rate or amount: no value when the key is missing or null; a number (or boolean) as a double.
std::optional<double> optional_number(const cf::json& cfg, const char* key) {
    // Missing and null both mean no value; a text, list or object throws.
    const cf::json* j = find_key(cfg, key);
    if (!j || j->is_null()) return std::nullopt;
    if (j->is_boolean()) return j->get<bool>() ? 1.0 : 0.0;
    if (j->is_number()) return j->get<double>();
    throw bad_key(key, *j, "a number");
}

// 1 - int(buyThreshold) / 100: a number is cut toward zero; a text must hold a whole number
// (optionally signed, blanks around it allowed).
double buy_factor_of(const cf::json& cfg) {
    // For example, buyThreshold 3 or " 3 " gives 1 - 3/100 = 0.97, and -5 gives 1.05. A missing
    // key throws, while null falls through to the final throw.
    const cf::json* j = find_key(cfg, "buyThreshold");
    if (!j) throw std::invalid_argument("configuration has no buyThreshold");
    std::int64_t n = 0;
    if (auto w = whole_number(*j)) {
        n = *w;
    } else if (j->is_number_float()) {
        const std::optional<std::int64_t> w = whole_part(j->get<double>());
        if (!w) throw bad_key("buyThreshold", *j, "a whole number");
        n = *w;
    } else if (j->is_string()) {
        auto parsed = cf::parse_integer(cf::strip(j->get_ref<const std::string&>()));
        if (!parsed) throw bad_key("buyThreshold", *j, "a whole number");
        n = *parsed;
    } else {
        throw bad_key("buyThreshold", *j, "a whole number");
    }
    return 1 - static_cast<double>(n) / 100;
}

std::string generated_id() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const double seconds = std::chrono::duration<double>(now).count();
    return std::to_string(static_cast<std::int64_t>(std::nearbyint(seconds)));  // a half to the even second
}

// substr clamps to the code's length, so a code shorter than two characters never matches.
bool starts_with_transfer_fee_market(std::string_view code) {
    const std::string_view market = code.substr(0, 2);
    return market == "60" || market == "sh";
}

[[noreturn]] void missing_rate(const char* key) {
    throw std::runtime_error(std::string("configuration has no ") + key + ": cannot compute the fee coefficients");
}

// Kept out of line so that put_prompt, which is inlined into the picking loops, carries only the
// reuse path.
[[gnu::noinline]] void append_prompt(std::vector<PromptRecord>& out, PromptOpr::Kind kind, const SmallText& code) {
    out.emplace_back(kind, code);
}

// Writes the prompt (kind, code) at position n of `out`, reusing the record that is there.
[[gnu::always_inline]] inline void put_prompt(std::vector<PromptRecord>& out, std::size_t& n, PromptOpr::Kind kind,
                                              const SmallText& code) {
    // A reused record may hold fields of an earlier call. nfields goes back to 2 and extra is
    // emptied so that only the kind and code remain. The caller truncates `out` to n afterwards.
    if (n < out.size()) [[likely]] {
        PromptRecord& p = out[n];
        p.opr.set(kind);
        p.code = code;
        p.nfields = 2;
        if (!p.extra.empty()) p.extra.clear();
    } else {
        append_prompt(out, kind, code);
    }
    ++n;
}

}  // namespace

// ---- series ------------------------------------------------------------------------------------

series::series(std::shared_ptr<cf::json> cfg_, std::shared_ptr<const StockMap> alls_, stocks::CqTablePtr cqs_,
               std::shared_ptr<const stocks::stockbase> dp_, std::optional<std::string> base, bool clmakedir)
    : cfg(std::move(cfg_)), alls(std::move(alls_)), cqs(std::move(cqs_)), dp(std::move(dp_)) {
    // The id is set first because set_basedir names the folder after it. The folder is set before
    // the clones because each clone's constructor throws without one. Without `base`, any run with
    // at least one clone therefore fails.
    if (!cfg) throw std::invalid_argument("series: no configuration");
    if (!cfg->is_object()) throw std::invalid_argument("series: the configuration must be an object");
    enabled = true;
    makedir = clmakedir;

    const cf::json* j = find_key(*cfg, "id");
    if (!j || !cf::truthy(*j)) {
        id = generated_id();
        (*cfg)["id"] = id;
    } else {
        id = text_form(*j);
    }

    j = find_key(*cfg, "startDate");
    // A missing start date, or a falsy one such as "" or null, defaults to 2022-01-04.
    startdate = (!j || !cf::truthy(*j)) ? std::string("2022-01-04") : text_form(*j);

    if (base) set_basedir(*base);

    // A missing or falsy count, 0 included, gives 100 clones. A negative count gives none, and a
    // float or text throws.
    j = find_key(*cfg, "randomRuns");
    if (!j || !cf::truthy(*j)) {
        epochs = 100;
    } else if (auto n = whole_number(*j)) {
        epochs = *n;
    } else {
        throw bad_key("randomRuns", *j, "a whole number");
    }

    // Built before the clones, because each clone shares the run's cache when one exists.
    cache_ = std::make_shared<detail::MarketCache>(alls, dp, cqs);
    cls.clear();
    if (epochs > 0) cls.reserve(static_cast<std::size_t>(epochs));
    for (std::int64_t n = 0; n < epochs; ++n) cls.emplace_back(*this, n, clmakedir);
}

// Splits the money evenly over the runs and rounds it with f2. Each clone then divides its share
// by its own slot count in celue::set_initmoney.
void series::set_initmoney(double money) {
    unitmoney = f2(money / static_cast<double>(epochs)).d();
    for (celue& c : cls) c.set_initmoney(*unitmoney);
}

void series::set_enabled(bool flag) {
    enabled = flag;
    for (celue& c : cls) c.enabled = flag;
}

void series::set_basedir(const std::string& base) {
    dir = cf::mksubdir(cf::Value(base), cf::Value(id), makedir);
    assetfile = *dir + "/assets.txt";
    evalfile = *dir + "/eval.txt";
}

// Does nothing when the folder already exists; otherwise it creates the folder and any missing
// parents, and throws with the system's message on failure.
void series::create_basedir() {
    if (!dir) throw std::runtime_error("run " + id + " has no folder");
    std::error_code ec;
    if (std::filesystem::exists(*dir, ec)) return;
    std::filesystem::create_directories(*dir, ec);
    if (ec) throw std::runtime_error("cannot create the folder " + *dir + ": " + ec.message());
}

void series::get_lastdate() {
    if (const std::string* latest = latest_date(assets)) {
        lastdate = *latest;
    } else {
        // Without any asset history, the last date is the day before the start date.
        lastdate = cf::_date_add(startdate, -1);
    }
}

// Day indices and StockDays pointers belong to the cache they came from. So each clone gets the
// new cache, drops its per-slot lookups and restarts its day hint at -1. An empty sell-only set is
// stored as nullptr, which makes buy_on skip that check.
void series::use_market(std::shared_ptr<const StockMap> stocks, stocks::CqTablePtr cq, SellOnlyCodes sell_only) {
    alls = std::move(stocks);
    cqs = std::move(cq);
    sellonly = sell_only.empty() ? nullptr : std::make_shared<const SellOnlyCodes>(std::move(sell_only));
    cache_ = std::make_shared<detail::MarketCache>(alls, dp, cqs);
    for (celue& c : cls) {
        c.alls = alls;
        c.cqs = cqs;
        c.sellonly = sellonly;
        c.cache_ = cache_;
        c.slotcache_.clear();  // the lookups of the former map
        c.last_day_ = -1;
    }
}

// Adds every clone's held codes and prompt codes to the requested ones, so the cache prepares
// every code the next step will look up.
void series::prepare_codes(const std::vector<std::string_view>& codes) {
    std::vector<std::string_view> all = codes;
    for (const celue& c : cls) {
        for (const SlotRecord& slot : c.stockpool)
            if (slot.holds()) all.emplace_back(slot.code);
        for (const PromptRecord& p : c.prompts) all.emplace_back(p.code.view());
    }
    cache_->prepare(all);
}

// Sums clones 0 to epoch - 1 afresh; an epoch of 0 or less means every run.
void series::cal_asset(std::int64_t epoch) {
    if (epoch <= 0) epoch = epochs;
    average_ = Average{};
    for (std::int64_t k = 0; k < epoch; ++k) {
        if (k >= static_cast<std::int64_t>(cls.size())) {
            // The counts summed so far stay; the asset history is left as it was.
            buycount = average_.buys;
            salecount = average_.sales;
            throw std::out_of_range("run " + id + " has no clone number " + std::to_string(k));
        }
        add_to_average(cls[static_cast<std::size_t>(k)]);
    }
    publish_average();
}

// Adds only clone k when it is the next one after those already summed. For example, after calls
// with 1 and 2, a call with 3 adds cls[2]; a call with 5 instead recomputes through cal_asset(5).
void series::cal_asset_running(std::int64_t k) {
    if (k <= 0 || k != average_.count + 1 || k > static_cast<std::int64_t>(cls.size())) {
        cal_asset(k);
        return;
    }
    add_to_average(cls[static_cast<std::size_t>(k - 1)]);
    publish_average();
}

// Asset entries are matched by date. The fast path takes the same position when the date agrees;
// otherwise `where` maps the date to its position, and an unseen date is appended as a new total.
void series::add_to_average(const celue& c) {
    Average& a = average_;
    a.buys = add(a.buys, c.buycount);
    a.sales = add(a.sales, c.salecount);
    for (std::size_t i = 0; i < c.assets.size(); ++i) {
        const AssetEntry& e = c.assets[i];
        std::size_t at;
        // Clones mostly hold the same dates in the same places.
        if (i < a.totals.size() && a.totals[i].date == e.date) {
            at = i;
        } else {
            auto [it, fresh] = a.where.try_emplace(e.date, a.totals.size());
            if (fresh) {
                a.totals.push_back(e);
                continue;
            }
            at = it->second;
        }
        Num& total = a.totals[at].asset;
        // A zero total takes the entry's asset as it stands instead of adding to it.
        total = total.d() == 0 ? e.asset : add(total, e.asset);
    }
    ++a.count;
}

void series::publish_average() {
    // With nothing summed, the divisor falls back to the run count. Counts are rounded half to
    // even: 5 buys over 2 clones give 2.5, which becomes 2, while 7 over 2 gives 3.5, which
    // becomes 4.
    const double divisor = static_cast<double>(average_.count == 0 ? epochs : average_.count);
    buycount = Num::integer(round_half_even(average_.buys.d() / divisor));
    salecount = Num::integer(round_half_even(average_.sales.d() / divisor));
    // The asset history is the per-date sum over the clones; it is not divided.
    assets = average_.totals;
}

std::vector<cf::Value> series::cal_evals(std::optional<std::string> start) {
    if (!dp) throw std::runtime_error("run " + id + " has no benchmark");
    std::vector<cf::Value> v = engine::cal_evals(assets, *dp, std::move(start));
    // The metrics come back positionally and land in these fields in this order.
    assign_metrics(v, {&total_rate, &dp_rate, &annual_rate, &p_d, &dp_p_d, &beta, &alpha, &sharp});
    return v;
}

// ---- celue: construction ----------------------------------------------------------------------

celue::celue(const series& se, std::int64_t epoch, bool makedir) {
    // For example, run id "abc" with clone number 3 gives the clone id "abc_3" and a sub-folder of
    // that name.
    id = se.id + "_" + std::to_string(epoch);
    alls = se.alls;
    cqs = se.cqs;
    dp = se.dp;
    cache_ = se.cache_ ? se.cache_ : std::make_shared<detail::MarketCache>(alls, dp, cqs);
    enabled = se.enabled;
    if (!se.dir) throw std::runtime_error("run " + se.id + " has no folder: cannot place clone " + id);
    dir = cf::mksubdir(cf::Value(*se.dir), cf::Value(id), makedir);

    const cf::json& cfg = *se.cfg;
    yongjin = optional_number(cfg, "commission");
    yinhuashui = optional_number(cfg, "stampTax");
    guohufei = optional_number(cfg, "transferFee");
    // An absent percent means the whole slot cash. A null percent leaves it unset, and buy_on then
    // throws.
    if (find_key(cfg, "percent"))
        percent = optional_number(cfg, "percent");
    else
        percent = 1.0;
    // Accepts an integer, a boolean or a float with no fraction, so 3.0 gives 3 and 2.5 throws. A
    // missing or null value leaves mxbuy unset, and need_count then throws.
    if (const cf::json* j = find_key(cfg, "maxBuyStocks"); j && !j->is_null()) {
        auto n = whole_number(*j);
        if (!n && j->is_number_float() && j->get<double>() == std::trunc(j->get<double>()))
            n = whole_part(j->get<double>());
        if (!n) throw bad_key("maxBuyStocks", *j, "a whole number");
        mxbuy = *n;
    }
    buy_factor = buy_factor_of(cfg);

    oprfile = dir + "/oprs.txt";
    assetfile = dir + "/assets.txt";
    moneyfile = dir + "/moneys.txt";
    stockfile = dir + "/stocks.txt";
    promptfile = dir + "/prompt.txt";
    evalfile = dir + "/eval.txt";

    const cf::json* hold = find_key(cfg, "maxHoldStocks");
    if (!hold) throw std::invalid_argument("configuration has no maxHoldStocks");
    const cf::json* fund = find_key(cfg, "initialFund");
    if (!fund) throw std::invalid_argument("configuration has no initialFund");
    if (!fund->is_number() && !fund->is_boolean()) throw bad_key("initialFund", *fund, "a number");
    // The initial fund is the cash each slot receives in init_pool; a later set_initmoney changes
    // only unitmoney.
    unitmoney = fund->is_boolean() ? (fund->get<bool>() ? 1.0 : 0.0) : fund->get<double>();
    zs = optional_number(cfg, "stopLoss");
    // Only a list is accepted. Entries that are not texts are dropped.
    if (const cf::json* b = find_key(cfg, "blacklist"); b && !b->is_null()) {
        if (!b->is_array()) throw bad_key("blacklist", *b, "a list of stock codes");
        for (const cf::json& code : *b)
            if (code.is_string()) blacklist.push_back(code.get<std::string>());  // other forms never match a code
    }
    // Left unset when absent; get_lastdate then uses the default start.
    if (const cf::json* s = find_key(cfg, "startDate"); s && !s->is_null()) startdate = text_form(*s);

    buycount = Num::integer(0);
    salecount = Num::integer(0);
    auto n = whole_number(*hold);
    if (!n) throw bad_key("maxHoldStocks", *hold, "a whole number");
    poolsize = *n;
    // Must follow poolsize and unitmoney, since init_pool reads both.
    init_pool();
}

void celue::init_pool() {
    // Appends to the pools without clearing them, and a negative poolsize adds nothing. The dated
    // history is cleared.
    for (std::int64_t i = 0; i < poolsize; ++i) {
        moneypool.push_back(unitmoney);
        stockpool.push_back(nullstock);
    }
    dateopr.clear();
    assets.clear();
    prompts.clear();
}

void celue::set_initmoney(double money) {
    // For example, 10000 over 4 slots gives a unit of f2(2500).
    if (poolsize == 0) throw std::domain_error("clone " + id + " has no slots: cannot share its money");
    unitmoney = f2(money / static_cast<double>(poolsize)).d();
}

std::vector<std::string> celue::get_holds() const {
    std::vector<std::string> holds;
    for (const SlotRecord& s : stockpool)
        if (s.holds()) holds.push_back(s.code);
    return holds;
}

std::pair<double, double> celue::get_xs(std::string_view sno) const {
    if (!yongjin) missing_rate("commission");
    if (starts_with_transfer_fee_market(sno)) {
        if (!guohufei) missing_rate("transferFee");
        if (!yinhuashui) missing_rate("stampTax");
        const double buy_xs = (1 + *yongjin) + *guohufei;
        const double sale_xs = ((1 - *yongjin) - *guohufei) - *yinhuashui;
        return {buy_xs, sale_xs};
    }
    if (!yinhuashui) missing_rate("stampTax");
    const double buy_xs = 1 + *yongjin;
    const double sale_xs = (1 - *yongjin) - *yinhuashui;
    return {buy_xs, sale_xs};
}

void celue::get_lastdate() {
    if (const std::string* latest = latest_date(assets)) {
        lastdate = *latest;
    } else {
        // Without a start date of its own a clone counts from the run's default start.
        const std::string start = startdate && !startdate->empty() ? *startdate : std::string("2022-01-04");
        lastdate = cf::_date_add(start, -1);
    }
}

// ---- celue: lookups ------------------------------------------------------------------------------

const stocks::stockbase& celue::stock_at(std::string_view code, const char* what) const {
    // Throws both for a code missing from the loaded stocks and for an entry without a stock.
    if (alls) {
        auto it = alls->find(code);
        if (it != alls->end() && it->second) return *it->second;
    }
    throw std::runtime_error(std::string(what) + ": stock " + std::string(code) + " held by clone " + id +
                             " is not among the loaded stocks");
}

double& celue::slot_cash(std::size_t slot) {
    // The cash pool can be shorter than the slot pool when the two files disagree; this check
    // turns that case into an error instead of an out-of-range read.
    if (slot >= moneypool.size())
        throw std::runtime_error("clone " + id + ": slot " + std::to_string(slot) +
                                 " has no cash of its own (moneys.txt holds fewer slots than stocks.txt)");
    return moneypool[slot];
}

std::int64_t celue::free_slots() const {
    // Slots beyond poolsize count too.
    std::int64_t count = 0;
    for (const SlotRecord& s : stockpool)
        if (!s.holds()) ++count;
    return count;
}

std::int64_t celue::need_count(std::int64_t count) const {
    // For example, 3 free slots with maxBuyStocks 2 give 2.
    if (!mxbuy) throw std::runtime_error("configuration has no maxBuyStocks: clone " + id + " cannot pick its buys");
    return std::min(count, *mxbuy);
}

std::optional<std::size_t> celue::get_nullpool(std::string_view sno) const {
    // A free slot that carries `sno` is passed over; a held slot is never returned whatever it
    // carries, so only free slots need the comparison.
    for (std::size_t i = 0; i < stockpool.size(); ++i) {
        if (stockpool[i].holds()) continue;
        if (stockpool[i].code == sno) continue;
        return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> celue::find_pool(std::string_view sno) const {
    // The first held slot with the code; slots that are free but still carry the code are ignored.
    for (std::size_t i = 0; i < stockpool.size(); ++i)
        if (stockpool[i].code == sno && stockpool[i].holds()) return i;
    return std::nullopt;
}

// ---- celue: the day's step -----------------------------------------------------------------------

void celue::do_(std::string_view date) {
    // The day is searched from the one after the last step. A negative day means the date is not
    // in the cache's layout, and every step below then falls back to per-date lookups.
    const std::int32_t day = cache_->day_of(date, last_day_ + 1);
    last_day_ = day;
    // Every held code is looked up once; the buys below keep the lookups of the slots they fill.
    const bool resolved = day >= 0;
    if (resolved) resolve_slots("daily step");
    // Ex-rights events come first, so that today's buys are not adjusted. Buys come before sales,
    // so a slot freed by today's sale stays empty until the next step.
    chuquan_on(date, day, resolved);
    if (!prompts.empty()) {
        // The buy quota is fixed from the free slots before any buy. Only successful buys use it
        // up, so a refused candidate lets the next one try.
        const std::int64_t needcount = need_count(free_slots());
        std::int64_t tick = 0;
        for (const PromptRecord& p : prompts) {
            // Every prompt is checked, including those after the quota is reached.
            if (!p.well_formed())
                throw std::runtime_error("clone " + id + ": a prompt must hold an operation and a code");
            if (p.opr.kind() == PromptOpr::Buy && tick < needcount && enabled) {
                if (buy_on(date, day, p.code)) ++tick;
            }
        }
        for (const PromptRecord& p : prompts) {
            if (!p.well_formed())
                throw std::runtime_error("clone " + id + ": a prompt must hold an operation and a code");
            if (p.opr.kind() == PromptOpr::Sale) sale_on(date, day, p.code);
        }
    }
    // The stop-loss runs on every stepped day, with or without prompts.
    zhishun_on(date, day, resolved);
    // The day's asset is recorded before the free cash is evened out; split_money changes only how
    // the cash is spread, not the total.
    assets.push_back(AssetEntry{std::string(date), cal_asset_on(date, day, resolved)});
    split_money();
}

std::vector<PromptRecord> celue::exec_policy(std::vector<std::string>& buycodes,
                                             const std::vector<std::string>& salecodes, std::string_view date,
                                             std::int64_t ncount) {
    std::vector<PromptRecord> out;
    exec_policy(buycodes, salecodes, date, ncount, out);
    return out;
}

void celue::exec_policy(std::vector<std::string>& buycodes, const std::vector<std::string>& salecodes,
                        std::string_view date, std::int64_t ncount, std::vector<PromptRecord>& out) {
    // The texts are copied into candidates (so that a failed pick leaves `buycodes` as it was),
    // reordered by the same draws of the generator as the texts themselves would be, and then
    // moved into the order drawn.
    Candidates buys(buycodes);
    exec_policy(buys, Candidates(salecodes), date, ncount, out);
    std::vector<std::string> drawn;
    drawn.reserve(buycodes.size());
    // Each word of the drawn order maps back to one original position. Each text is therefore
    // moved exactly once, duplicates included.
    for (const std::uint64_t w : buys.order()) drawn.push_back(std::move(buycodes[buys.index_of(w)]));
    buycodes.swap(drawn);
}

void celue::exec_policy(Candidates& buycodes, const Candidates& salecodes, std::string_view date, std::int64_t ncount,
                        std::vector<PromptRecord>& out) {
    if (!buycodes.empty()) {
        (void)need_count(free_slots());  // a clone that cannot pick fails before the draw
        // An empty list draws nothing from the generator.
        buycodes.shuffle();
    }
    exec_policy(buycodes, buycodes.order(), salecodes, date, ncount, out);
}

// For example, 100 candidates, ncount 3 and 5 slots give min(100, 3 + 5) = 8: at most 5 held codes
// are passed over before 3 are picked. With repeats, the whole list may be needed.
std::size_t celue::order_prefix(const Candidates& buycodes, std::int64_t ncount) const noexcept {
    const std::size_t n = buycodes.size();
    if (buycodes.has_repeats()) return n;
    // Without repeats only held codes are passed over, and a clone picks at most `ncount`, or
    // when that is 0 at most one code per slot.
    const std::size_t picks = ncount > 0 ? static_cast<std::size_t>(ncount) : stockpool.size();
    return std::min(n, picks + stockpool.size());
}

void celue::exec_policy(const Candidates& buycodes, std::span<const std::uint64_t> order, const Candidates& salecodes,
                        std::string_view /*date*/, std::int64_t ncount, std::vector<PromptRecord>& out) {
    std::size_t n = 0;
    if (!buycodes.empty()) {
        // A positive ncount replaces the quota from the free slots.
        std::int64_t needcount = need_count(free_slots());
        if (ncount > 0) needcount = ncount;
        std::int64_t picked = 0;
        // Packed codes without repeats: a held code is passed over by comparing words.
        bool done = false;
        // Without repeats, a code can come up only once, so only held codes need to be passed
        // over. Held codes of another width can never equal a candidate, and they are left out.
        if (buycodes.packed_ && !buycodes.repeats_) {
            held_words_.clear();
            for (const SlotRecord& s : stockpool)
                if (s.holds() && s.code.size() == buycodes.width_) held_words_.push_back(Candidates::code_word(s.code));
            if (held_words_.size() <= 16) {
                const std::uint64_t* held = held_words_.data();
                const std::size_t nheld = held_words_.size();
                // One bit per held code, so that most candidates are cleared without comparing.
                auto bit = [](std::uint64_t code) {
                    // A multiplicative hash whose top 6 bits pick one of 64 bits. A candidate
                    // whose bit is clear cannot be held; a set bit leads to the exact comparison.
                    return std::uint64_t{1} << ((code * 0x9E3779B97F4A7C15ULL) >> 58);
                };
                std::uint64_t held_bits = 0;
                for (std::size_t h = 0; h < nheld; ++h) held_bits |= bit(held[h]);
                for (const std::uint64_t w : order) {
                    const std::uint64_t code = w & Candidates::kCodeBits;
                    if (held_bits & bit(code)) {
                        bool skip = false;
                        for (std::size_t h = 0; h < nheld; ++h) skip |= held[h] == code;
                        if (skip) continue;
                    }
                    put_prompt(out, n, PromptOpr::Buy, SmallText::from_word(code, buycodes.width_));
                    if (++picked >= needcount) break;
                }
                done = true;
            }
        }
        if (!done) {
            // A mark per distinct code: held codes and codes already picked are passed over alike.
            if (marks_.size() < buycodes.size()) marks_.resize(buycodes.size(), 0);
            if (++mark_gen_ == 0) {
                std::fill(marks_.begin(), marks_.end(), 0);
                mark_gen_ = 1;
            }
            const std::uint32_t gen = mark_gen_;
            for (const SlotRecord& s : stockpool) {
                if (!s.holds()) continue;
                const std::int64_t k = buycodes.find(s.code);
                // Held codes are marked first, so they are passed over. Each picked code is marked
                // as well, so its repeats later in the order are passed over too.
                if (k >= 0) marks_[static_cast<std::size_t>(k)] = gen;
            }
            for (const std::uint64_t w : order) {
                const std::size_t k = buycodes.index_of(w);
                std::uint32_t& mark = marks_[buycodes.first_[k]];
                if (mark == gen) continue;
                mark = gen;
                if (buycodes.packed_)
                    put_prompt(out, n, PromptOpr::Buy,
                               SmallText::from_word(w & Candidates::kCodeBits, buycodes.width_));
                else
                    put_prompt(out, n, PromptOpr::Buy, buycodes.small_[k]);
                if (++picked >= needcount) break;
            }
        }
    }
    for (const SlotRecord& s : stockpool)
        if (s.holds() && salecodes.contains(s.code)) put_prompt(out, n, PromptOpr::Sale, s.code);
    // Drops records left over from a longer earlier call.
    out.resize(n);
}

bool celue::split_money() {
    // Slots beyond `poolsize` (left by a file of an earlier, larger configuration) are not shared.
    const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(poolsize, 0));
    // Uses at(), so a cash pool shorter than poolsize throws here.
    std::size_t empties = 0, last = 0;
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (stockpool.at(i).holds()) continue;
        total += moneypool.at(i);
        ++empties;
        last = i;
    }
    // Zero or one free slot leaves the cash as it is.
    if (empties <= 1) return true;
    const double count = static_cast<double>(empties);
    const double avg = f2(total / count).d();
    const double rest = total - avg * count;
    for (std::size_t i = 0; i < n; ++i)
        if (!stockpool[i].holds()) moneypool[i] = avg;
    // The remainder of the rounding goes to the last free slot, so the free cash still sums to the
    // same total whatever f2 did to the average.
    moneypool[last] = avg + rest;
    return true;
}

Num celue::cal_asset(std::string_view date) const { return cal_asset_on(date, cache_->day_of(date), false); }

Num celue::cal_asset_on(std::string_view date, std::int32_t day, bool resolved) const {
    // Every slot the clone has counts, also slots beyond `poolsize` left by the files of an earlier,
    // larger configuration: a buy or a sale in such a slot moves value between its cash and its
    // holding, and neither may vanish from the total.
    Num asset = Num::integer(0);
    for (const double cash : moneypool) asset = add(asset, Num::real(cash));
    for (std::size_t i = 0; i < stockpool.size(); ++i) {
        const SlotRecord& slot = stockpool[i];
        if (!slot.holds()) continue;
        // A held slot is valued at the close of its pre_row for the day. A slot with no such row
        // adds nothing, and an unresolved day uses get_pre_trade instead.
        if (const detail::StockDays* days = day >= 0 ? slot_days(i, "valuation", resolved) : nullptr) {
            const std::int32_t row = days->pre_row[static_cast<std::size_t>(day)];
            if (row >= 0) asset = add(asset, mul(days->close[row], slot.shares));
            continue;
        }
        const stocks::stockbase& s = stock_at(slot.code, "valuation");
        auto pre = s.get_pre_trade(date);
        if (!pre) continue;
        const double nowprice = s.gvd("close", pre->second);
        asset = add(asset, mul(nowprice, slot.shares));
    }
    return asset;
}

// The cache remembers, per slot, the code it was resolved for, so a slot whose code has changed is
// looked up again.
void celue::resolve_slot(std::size_t i, const char* what) const {
    if (slotcache_.size() < stockpool.size()) slotcache_.resize(stockpool.size());
    SlotCache& sc = slotcache_[i];
    const std::string& code = stockpool[i].code;
    if (sc.days != nullptr && sc.code == code) return;
    const detail::StockDays& days = cache_->days(code);
    // stock_at throws for a code the cache has no stock for.
    if (!days.stock) stock_at(code, what);  // reports the missing stock
    sc.days = &days;
    sc.code = code;
}

void celue::resolve_slots(const char* what) const {
    for (std::size_t i = 0; i < stockpool.size(); ++i)
        if (stockpool[i].holds()) resolve_slot(i, what);
}

const detail::StockDays* celue::slot_days(std::size_t i, const char* what, bool resolved) const {
    // Returns nullptr for a stock without a day layout, so that callers take the per-date path.
    if (!resolved || i >= slotcache_.size() || slotcache_[i].days == nullptr) resolve_slot(i, what);
    const detail::StockDays* days = slotcache_[i].days;
    return days->laid_out ? days : nullptr;
}

// ---- celue: orders -------------------------------------------------------------------------------

bool celue::buy(std::string_view date, std::string_view code) { return buy_on(date, cache_->day_of(date), code); }

bool celue::buy_on(std::string_view date, std::int32_t day, std::string_view code) {
    // Refusals return false without changing anything. They come in this order: blacklisted,
    // sell-only, unknown or unloaded stock, no bar on the day, no free slot, prices that are not
    // usable, a low that never reached the limit, and too little cash.
    if (std::find(blacklist.begin(), blacklist.end(), code) != blacklist.end()) return false;
    if (sellonly && sellonly->contains(code)) return false;
    const detail::StockDays& days = cache_->days(code);
    if (!days.stock) return false;
    const stocks::stockbase& s = *days.stock;
    if (!s.loaded()) return false;  // a stock without day data has no bar on any day
    double open, minprice;
    if (day >= 0 && days.laid_out) {
        const std::int32_t row = days.row_on[static_cast<std::size_t>(day)];
        if (row < 0) return false;
        open = days.open[row];
        minprice = days.low[row];
    } else {
        const auto row = s.row_of(date);
        if (!row) return false;
        open = s.gvd("open", *row);
        minprice = s.gvd("low", *row);
    }
    const auto poolidx = get_nullpool(code);
    if (!poolidx) return false;
    const auto [buy_xs, sale_xs] = get_xs(code);
    (void)sale_xs;
    const double limit = open * buy_factor;
    const Num buyprice = f2(limit);
    // A bar whose open or low is not a price (not finite, or a limit of 0 or less) fills nothing.
    if (!std::isfinite(limit) || !std::isfinite(minprice) || !(buyprice.d() > 0)) return false;
    // The order fills only if the low is at least 0.01 under the limit price. With open 10.00 and
    // buyThreshold 3, the limit is 9.70: a low of 9.69 fills, while 9.695 does not.
    if (minprice > buyprice.d() - 0.01) return false;
    // The deal price includes the fees, so the share count leaves room for them; for example, 9.70
    // times 1.0003 gives 9.70291.
    const double dealprice = buyprice.d() * buy_xs;
    if (!percent) throw std::runtime_error("configuration percent is null: clone " + id + " cannot size a buy");
    const double usemoney = slot_cash(*poolidx) * *percent;
    const double delta_stock = floor_div(usemoney, dealprice * 100);
    // A buy needs cash for at least 100 shares; otherwise it is refused like any other.
    if (!(delta_stock >= 1)) return false;
    const double shares = delta_stock * 100;
    const Num cost = f2(dealprice * shares);
    const Num fees = f2((buyprice.d() * shares) * (buy_xs - 1));
    if (!zs) throw std::runtime_error("configuration has no stopLoss: clone " + id + " cannot set a stop price");
    // A stop-loss rate of 0 stores a stop price of 0, which zhishun_on passes over. A rate of 0.05
    // on a buy price of 9.70 gives f4(9.215).
    const Num zsprice = *zs == 0 ? Num::integer(0) : f4(buyprice.d() * (1 - *zs));

    slot_cash(*poolidx) -= cost.d();
    // The filled slot gets this stock's lookup now, so the day's later steps need not resolve it
    // again.
    if (slotcache_.size() < stockpool.size()) slotcache_.resize(stockpool.size());
    slotcache_[*poolidx].code.assign(code);
    slotcache_[*poolidx].days = &days;
    SlotRecord& slot = stockpool[*poolidx];
    // The buy price appears twice: the second copy is the adjusted price, which ex-rights events
    // later scale.
    slot = SlotRecord{std::string(code), s.codename, std::string(date), buyprice, buyprice, Num::real(shares), zsprice};
    dateopr.push_back(OperationRecord{std::string(date), std::string(code), s.codename, "buy", buyprice,
                                      Num::real(shares), cost, fees});
    buycount = add(buycount, Num::integer(1));
    return true;
}

bool celue::sale(std::string_view date, std::string_view code, double saleprice, std::string_view reason) {
    return sale_on(date, cache_->day_of(date), code, saleprice, reason);
}

bool celue::sale_on(std::string_view date, std::int32_t day, std::string_view code, double saleprice,
                    std::string_view reason) {
    const detail::StockDays& days = cache_->days(code);
    // Unlike a buy, a sale of a stock the cache does not know throws, because held stocks must be
    // loaded.
    if (!days.stock) stock_at(code, "sale");  // reports the missing stock
    const stocks::stockbase& s = *days.stock;
    if (!s.loaded()) return false;
    double open;
    if (day >= 0 && days.laid_out) {
        const std::int32_t row = days.row_on[static_cast<std::size_t>(day)];
        if (row < 0) return false;
        open = days.open[row];
    } else {
        const auto row = s.row_of(date);
        if (!row) return false;
        open = s.gvd("open", *row);
    }
    const auto poolidx = find_pool(code);
    if (!poolidx) return false;
    // A price of 0 means selling at the day's open.
    if (saleprice == 0) saleprice = open;
    // A price that is not a finite number above 0 sells nothing, like a day without a bar.
    if (!std::isfinite(saleprice) || !(saleprice > 0)) return false;
    const auto [buy_xs, sale_xs] = get_xs(code);
    (void)buy_xs;
    const double dealprice = saleprice * sale_xs;
    SlotRecord& slot = stockpool[*poolidx];
    const Num shares = slot.shares;
    const Num money = f2(mul(dealprice, shares).d());
    // The fee is the gross value times 1 - sale_xs; the proceeds already net it out.
    const Num fees = f2(mul(saleprice, shares).d() * (1 - sale_xs));

    // The proceeds go back into the cash of the same slot that held the stock.
    slot_cash(*poolidx) += money.d();
    std::string slotcode = std::move(slot.code);
    slot = nullstock;
    dateopr.push_back(OperationRecord{std::string(date), std::move(slotcode), s.codename, std::string(reason),
                                      Num::real(saleprice), shares, money, fees});
    salecount = add(salecount, Num::integer(1));
    return true;
}

void celue::zhishun(std::string_view date) { zhishun_on(date, cache_->day_of(date), false); }

void celue::zhishun_on(std::string_view date, std::int32_t day, bool resolved) {
    for (std::size_t i = 0; i < stockpool.size(); ++i) {
        const SlotRecord& slot = stockpool[i];
        if (!slot.holds() || slot.zsprice.d() == 0) continue;
        double low, open;
        if (const detail::StockDays* days = day >= 0 ? slot_days(i, "stop-loss", resolved) : nullptr) {
            const std::int32_t row = days->row_on[static_cast<std::size_t>(day)];
            if (row < 0) continue;
            low = days->low[row];
            open = days->open[row];
        } else {
            const stocks::stockbase& s = stock_at(slot.code, "stop-loss");
            if (!s.loaded()) continue;
            const auto row = s.row_of(date);
            if (!row) continue;
            low = s.gvd("low", *row);
            open = s.gvd("open", *row);
        }
        const double zsprice = slot.zsprice.d();
        if (!(low < zsprice)) continue;
        // For example, with a stop at 9.215 and a low of 9.10: an open of 9.50 sells at 9.205, one
        // cent under the stop, while an open of 9.00 that gapped below the stop sells at 9.00.
        const double saleprice = open < zsprice ? open : zsprice - 0.01;
        // Copied because sale_on overwrites the slot, which `slot` refers to.
        const std::string code = slot.code;
        sale_on(date, day, code, saleprice, "zhishun");
    }
}

// ---- celue: ex-rights events ---------------------------------------------------------------------

void celue::chuquan(std::string_view date) { chuquan_on(date, cache_->day_of(date), false); }

void celue::chuquan_on(std::string_view date, std::int32_t day, bool resolved) {
    for (std::size_t i = 0; i < stockpool.size(); ++i) {
        const SlotRecord& slot = stockpool[i];
        if (!slot.holds()) continue;
        // The event record is looked up before the rows: both only decide whether the slot is
        // passed over, and a record is rarely there.
        const stocks::CqRecord* rec = nullptr;
        double cprice = 0;
        if (const detail::StockDays* days = day >= 0 ? slot_days(i, "ex-rights", resolved) : nullptr) {
            rec = days->event_on(day);
            if (!rec) continue;
            const std::int32_t didx = days->pre_row[static_cast<std::size_t>(day)];
            // The close of the row before pre_row is used, so a pre_row of 0 has no earlier close
            // and the event is passed over.
            if (didx <= 0) continue;
            cprice = days->close[didx - 1];
        } else {
            const stocks::stockbase& s = stock_at(slot.code, "ex-rights");
            if (!cqs) continue;
            const std::optional<stocks::CqRecords>* entry = cqs->get(slot.code);
            if (!entry || !*entry) continue;
            rec = (*entry)->get(date);
            if (!rec) continue;
            const auto pre = s.get_pre_trade(date);
            if (!pre) continue;
            const std::int64_t didx = pre->second;
            if (didx <= 0) continue;
            cprice = s.gvd("close", didx - 1);
        }
        Num shares = slot.shares;
        // The holding's value at that close, the base of the cash dividend's factor.
        const double total = mul(cprice, shares).d();

        const double cash = (*rec)[stocks::kCqCash];
        const double stockps = (*rec)[stocks::kCqTransfer];
        const double stockzz = (*rec)[stocks::kCqBonus];
        // Every branch that applies scales the prices by its factor; the factors multiply.
        double fac = 1;
        Num fees = Num::integer(0);
        Num cost = Num::integer(0);
        std::int64_t delta = 0;  // all shares added today
        if (cash > 0) {
            // For example, 1000 shares at a close of 10 with a cash dividend of 0.5 give 500: 100
            // is recorded as fees, 400 is credited to the slot's cash, and prices scale by 10000 /
            // 10500.
            cost = f2(mul(cash, shares).d());
            fees = f2(mul(cash, shares).d() * 0.2);
            moneypool.at(i) += f2(0.8 * cost.d()).d();
            fac = fac * (total / (total + cost.d()));
        }
        if (stockps > 0) {
            // The added shares come from whole_shares of rate times shares. The factor is old
            // shares over new shares; with 1000 shares and a rate of 0.3 giving 300, that is 1000
            // / 1300.
            const std::int64_t added = whole_shares(mul(stockps, shares).d());
            shares = add(shares, Num::integer(added));
            delta += added;
            fac = fac * ((shares.d() - static_cast<double>(added)) / shares.d());
        }
        if (stockzz > 0) {
            // This rate applies to the share count after the transfer shares above have been
            // added.
            const std::int64_t added = whole_shares(mul(stockzz, shares).d());
            shares = add(shares, Num::integer(added));
            delta += added;
            fac = fac * ((shares.d() - static_cast<double>(added)) / shares.d());
        }
        const Num realprice = f4(slot.realprice.d() * fac);
        const Num zsprice = f4(slot.zsprice.d() * fac);
        // The buy price and buy date stay; only the adjusted price, the stop price and the share
        // count change.
        SlotRecord updated{slot.code, slot.codename, slot.buydate, slot.buyprice, realprice, shares, zsprice};
        // The event is recorded with a price of 0 and the shares added today as its share count.
        dateopr.push_back(OperationRecord{std::string(date), slot.code, slot.codename, "chuquan", Num::integer(0),
                                          Num::integer(delta), cost, fees});
        // Assigned last, because the record above still reads the old slot through `slot`.
        stockpool[i] = std::move(updated);
    }
}

// ---- Metrics -------------------------------------------------------------------------------------

std::vector<cf::Value> celue::cal_evals(std::optional<std::string> start) {
    // Without a benchmark, no metrics can be computed, and the call throws.
    if (!dp) throw std::runtime_error("clone " + id + " has no benchmark");
    std::vector<cf::Value> v = engine::cal_evals(assets, *dp, std::move(start));
    assign_metrics(v, {&total_rate, &dp_rate, &annual_rate, &p_d, &dp_p_d, &beta, &alpha, &sharp});
    return v;
}

}  // namespace engine
