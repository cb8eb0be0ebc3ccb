#include "app/runs/runs.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "app/recovery.h"
#include "app/reply.h"
#include "app/runs/run_workers.h"
#include "common/commfunc.h"
#include "common/jsonio.h"
#include "common/print_line.h"
#include "common/thread_pool.h"
#include "common/value.h"
#include "engine/celue.h"
#include "engine/screening.h"
#include "market/stocks.h"

namespace app {

using cf::print_line;

namespace fs = std::filesystem;

namespace {

// ---- Small helpers ------------------------------------------------------------------------------

json num(const engine::Num& n) { return cf::to_json(n.value()); }
json num(const std::optional<engine::Num>& n) { return n ? num(*n) : json(nullptr); }
std::string num_text(const std::optional<engine::Num>& n) { return n ? n->text() : std::string("None"); }

// The text form in which the engine names a run after its configuration's `id`.
std::string id_text(const json& j) { return j.is_string() ? j.get<std::string>() : cf::to_text(cf::to_value(j)); }

// Upper bounds of the counts that size a run: clones per run, slots per clone.
constexpr std::int64_t kMostClones = 10000;
constexpr std::int64_t kMostSlots = 1000;

// A count member of a configuration or a published record: a value that counts as not set keeps
// its meaning; any other must be a JSON integer from 1 to `most`. Gives the text of a refusal
// (starting with the member's name), or nothing when the value will do.
std::optional<std::string> bad_count(const json& obj, const char* member, std::int64_t most) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(member);
    if (it == obj.end() || !cf::truthy(*it)) return std::nullopt;
    if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(most)) return std::nullopt;
    } else if (it->is_number_integer()) {
        const std::int64_t v = it->get<std::int64_t>();
        if (v >= 1 && v <= most) return std::nullopt;
    }
    return std::string(member) + "必须是1到" + std::to_string(most) + "之间的整数，不能是" + cf::dump_json(*it);
}

// The most money a run may give its slots, in yuan: the published record's money and the
// configuration's cash per slot of a back-test.
constexpr double kMostMoney = 1e12;

// A money member of a configuration or a published record, in units of `unit` yuan: a value that
// is a number (or a truth value, which the engine takes as 1 or 0) must be finite, above 0 and,
// in yuan, at most kMostMoney. Gives the text of a refusal (starting with the member's name), or
// nothing when the value will do or is missing or of another kind (refused where it is read).
std::optional<std::string> bad_money(const json& obj, const char* member, double unit) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(member);
    if (it == obj.end() || !(it->is_number() || it->is_boolean())) return std::nullopt;
    const double v = it->is_boolean() ? (it->get<bool>() ? 1.0 : 0.0) : it->get<double>();
    if (std::isfinite(v) && v > 0 && v * unit <= kMostMoney) return std::nullopt;
    const auto most = static_cast<std::int64_t>(kMostMoney / unit);
    return std::string(member) + "必须是大于0且不超过" + std::to_string(most) + "的数" +
           (unit == 1 ? std::string() : "（单位为" + std::to_string(static_cast<std::int64_t>(unit)) + "元）") +
           "，不能是" + cf::dump_json(*it);
}

// A value as a message quotes it: its compact JSON text, where bytes of a text that are not UTF-8
// show as U+FFFD.
std::string quoted(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// A date key of the configuration, which must be a text.
std::string date_key(const json& cfg, const char* key) {
    if (!cfg.is_object()) throw std::runtime_error("the strategy configuration is not a JSON object");
    auto it = cfg.find(key);
    if (it == cfg.end()) throw std::runtime_error(std::string("the strategy configuration has no ") + key);
    if (!it->is_string())
        throw std::runtime_error(std::string("the strategy configuration's ") + key + " is not a text");
    return it->get<std::string>();
}

std::string local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Runs one script in the page; a push that does not arrive fails the call.
void push(const RunContext& ctx, const std::string& script) {
    if (!ctx.page.push_script(script)) {
        const std::string function = script.substr(0, script.find('('));
        throw std::runtime_error("the page could not be reached (" + function + ")");
    }
}
void push_call(const RunContext& ctx, std::string_view function, std::string_view arg_prefix, const std::string& text) {
    std::string script(function);
    script += '(';
    script += arg_prefix;
    script += cf::js_string_literal(text);
    script += ')';
    push(ctx, script);
}

// ---- Work spread over threads -----------------------------------------------------------------------

// The prediction file of a run, read once; the plain form reads it afresh for every screening.
std::optional<engine::Predictions> run_predictions(const RunPool& workers) {
    if (workers.plain()) return std::nullopt;
    return engine::load_predictions();
}

// After the last push of a call: every push has reached the page, or the call fails.
void wait_for_pushes(const RunContext& ctx, const char* function) {
    if (!ctx.page.wait_pushes())
        throw std::runtime_error(std::string("the page could not be reached (") + function + ")");
}

// ---- Run lock, index, stock cache -----------------------------------------------------------------

// The index sh.000001, which must have rows.
std::shared_ptr<const stocks::stockbase> load_index() {
    auto dp = std::make_shared<const stocks::stockbase>("sh.000001");
    if (!dp->loaded() || dp->len <= 0)
        throw std::runtime_error("the index sh.000001 has no day data (stockhis/zhishu/sh.000001.csv)");
    return dp;
}

struct Loaded {
    engine::StockPtr stock;
    std::string error;
};

Loaded load_stock(const std::string& code, const stocks::CqTablePtr& cqs, const stocks::StockNames& names) {
    try {
        auto sb = std::make_shared<const stocks::stockbase>(code, cqs, "", false, &names);
        // A stock without bars could be screened and never valued: it stays out of the cache.
        if (!sb->loaded()) return {nullptr, "没有日线数据文件"};
        if (sb->len <= 0) return {nullptr, "日线数据为空"};
        return {std::move(sb), {}};
    } catch (const std::exception& e) {
        return {nullptr, e.what()};
    } catch (...) {
        return {nullptr, "未知错误"};
    }
}

// The stock cache, built from `codes` when the process has none yet; `report` receives the
// progress text of each stock loaded, in stock-list order. The caller holds the run lock, so no
// other run builds it at the same time. A failure (of a push) leaves the cache unset.
std::shared_ptr<const engine::StockMap> stock_cache(const RunContext& ctx, RunPool& workers,
                                                    const std::vector<std::string>& codes,
                                                    const stocks::CqTablePtr& cqs, const stocks::StockNames& names,
                                                    const std::function<void(const std::string&)>& report) {
    if (auto cached = ctx.runs.stock_cache()) return cached;
    auto map = std::make_shared<engine::StockMap>();
    map->reserve(codes.size());
    const std::string n = std::to_string(codes.size());
    {
        cf::OrderedTasks<Loaded> work(workers.pool(), codes.size(), 4 * workers.window(),
                                      [&](std::size_t i) { return load_stock(codes[i], cqs, names); });
        std::size_t tick = 1;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            Loaded got = work.take(i);
            if (!got.stock) {
                print_line("加载股票数据失败：" + codes[i] + "，错误：" + got.error);
                continue;
            }
            (*map)[codes[i]] = std::move(got.stock);
            report("载入股票数据： " + codes[i] + "  - " + std::to_string(tick) + "/" + n);
            ++tick;
        }
    }
    std::shared_ptr<const engine::StockMap> done = std::move(map);
    ctx.runs.set_stock_cache(done);
    return done;
}

// What a run trades on: the stock list (the codes from 30), its ex-rights table and the names,
// read afresh for every run, and the stock cache.
struct RunStocks {
    std::vector<std::string> codes;
    stocks::CqTablePtr cqs;
    stocks::StockNames names;
    std::shared_ptr<const engine::StockMap> alls;
};

RunStocks load_run_stocks(const RunContext& ctx, RunPool& workers,
                          const std::function<void(const std::string&)>& report) {
    RunStocks run;
    run.codes = stocks::load_codes("30");
    run.cqs = std::make_shared<const stocks::CqTable>(stocks::load_cqs(run.codes));
    run.names = stocks::load_stockname();
    run.alls = stock_cache(ctx, workers, run.codes, run.cqs, run.names, report);
    return run;
}

// The codes of the stock cache that the stock list `codes` leaves out (loaded by an earlier run,
// before they were marked "ST" or "退市" or dropped from the list).
engine::SellOnlyCodes unlisted_stocks(const engine::StockMap& alls, const std::vector<std::string>& codes) {
    const std::unordered_set<std::string_view> listed(codes.begin(), codes.end());
    engine::SellOnlyCodes out;
    for (const auto& entry : alls)
        if (!listed.contains(entry.first)) out.insert(entry.first);
    return out;
}

// The day file in which the store keeps `code` ("stockhis/szday/<code>.csv").
std::string day_file_of(const stocks::stockbase& s, const std::string& code) {
    std::string dir = s._dir_title(code).first.value_or("./stockhis");
    if (dir.rfind("./", 0) == 0) dir.erase(0, 2);
    return dir + "/" + code + ".csv";
}

// Lets every series of a simulation go on with the stocks it holds that the stock list leaves
// out (marked "ST" or "退市" since, dropped from the list, or not loaded into the cache): each
// such series trades on its own map, the cache's stocks plus these with their ex-rights records,
// so that its clones value, split and sell them like any holding, while no clone buys them or
// any other stock the list leaves out. The shared cache never sees them. Gives the refusal text
// when such a stock cannot be loaded (its day file is gone); nothing is changed then.
std::optional<std::string> keep_unlisted_holdings(const std::vector<std::shared_ptr<engine::series>>& list,
                                                  const std::shared_ptr<const engine::StockMap>& alls,
                                                  const std::vector<std::string>& codes, const stocks::CqTablePtr& cqs,
                                                  const stocks::StockNames& names) {
    const engine::SellOnlyCodes unlisted = unlisted_stocks(*alls, codes);

    // Per series, the held codes that are not in the list and the cache both, in slot order.
    std::vector<std::vector<std::string>> held(list.size());
    std::vector<std::pair<std::string, std::size_t>> missing;  // not in the cache: code, first series holding it
    std::unordered_set<std::string> seen;
    for (std::size_t k = 0; k < list.size(); ++k) {
        for (const engine::celue& c : list[k]->cls) {
            for (const engine::SlotRecord& slot : c.stockpool) {
                if (!slot.holds()) continue;
                if (alls->contains(slot.code) && !unlisted.contains(slot.code)) continue;
                if (std::find(held[k].begin(), held[k].end(), slot.code) != held[k].end()) continue;
                held[k].push_back(slot.code);
                if (seen.insert(slot.code).second && !alls->contains(slot.code)) missing.emplace_back(slot.code, k);
            }
        }
    }
    if (unlisted.empty() && seen.empty()) return std::nullopt;

    // Their ex-rights records, where the run's table has none.
    stocks::CqTablePtr table = cqs;
    std::vector<std::string> need_cq;
    for (const std::string& code : seen)
        if (!cqs->contains(code)) need_cq.push_back(code);
    if (!need_cq.empty()) {
        std::sort(need_cq.begin(), need_cq.end());
        auto merged = std::make_shared<stocks::CqTable>(*cqs);
        const stocks::CqTable extra = stocks::load_cqs(need_cq);
        for (const auto& [code, recs] : extra) merged->set(code, recs);
        table = std::move(merged);
    }

    engine::StockMap loaded;
    for (const auto& [code, k] : missing) {
        std::shared_ptr<const stocks::stockbase> sb;
        std::string error;
        try {
            sb = std::make_shared<const stocks::stockbase>(code, table, "", false, &names);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!sb || !sb->loaded() || sb->len <= 0) {
            const std::string file = day_file_of(sb ? *sb : stocks::stockbase(""), code);
            std::string message = "策略" + list[k]->id + "持有的股票" + code;
            message += "已不在股票列表中，且无法载入其日线数据文件";
            message += file;
            if (!error.empty()) message += "（" + error + "）";
            message += "，请恢复该文件后再模拟交易";
            return message;
        }
        loaded.emplace(code, std::move(sb));
    }

    for (std::size_t k = 0; k < list.size(); ++k) {
        engine::SellOnlyCodes sell_only = unlisted;
        std::shared_ptr<const engine::StockMap> map = alls;
        std::shared_ptr<engine::StockMap> own;
        for (const std::string& code : held[k]) {
            sell_only.insert(code);
            auto it = loaded.find(code);
            if (it == loaded.end()) continue;  // in the cache already
            if (!own) own = std::make_shared<engine::StockMap>(*alls);
            own->emplace(code, it->second);
        }
        if (own) map = std::move(own);
        list[k]->use_market(std::move(map), table, std::move(sell_only));
    }
    return std::nullopt;
}

// The buy and sale codes of one day, shared by every clone of a run.
struct DayLists {
    engine::Candidates buy;
    engine::Candidates sale;
};

// Screens one date, with the prediction file read once for the run, or (without) read afresh.
DayLists screen(const std::string& date, const json& cfg, const std::vector<std::string>& calendar,
                const std::optional<engine::Predictions>& preds) {
    engine::ScreenResult r = preds ? engine::filter_stocks_by_policy(date, cfg, calendar, *preds)
                                   : engine::filter_stocks_by_policy(date, cfg, calendar);
    return DayLists{engine::Candidates(std::move(r.first)), engine::Candidates(std::move(r.second))};
}

// How many buy prompts a clone writes per day at most.
constexpr std::int64_t kPromptsPerDay = 100;

// One day of one clone: the day's step, then its prompts for the next stepped day, from its own
// snapshot of the day's order of the candidates when it has one (`order`), else reordering the
// day's candidates itself.
void step_clone(engine::celue& c, const std::string& date, DayLists& lists,
                std::optional<std::span<const std::uint64_t>> order, std::vector<engine::PromptRecord>& scratch) {
    c.do_(date);
    if (order)
        c.exec_policy(lists.buy, *order, lists.sale, date, kPromptsPerDay, scratch);
    else
        c.exec_policy(lists.buy, lists.sale, date, kPromptsPerDay, scratch);
    c.swap_prompts(scratch);
}

// A clone's snapshots of the day's orders of the candidates, drawn for it in turn: each day's
// candidates are reordered with the process's generator and the leading words the clone may read
// are kept.
class DayOrders {
public:
    // Starts over for `days` days, none drawn yet.
    void reset(std::size_t days) {
        at_.assign(days, {0, 0});
        words_.clear();
        drawn_ = true;
    }
    // Draws the order of day `j` for clone `c` (days are drawn in increasing order).
    void add(std::size_t j, const engine::celue& c, DayLists& day) {
        if (day.buy.empty()) return;
        day.buy.shuffle();
        const auto order = day.buy.order();
        const std::size_t keep = c.order_prefix(day.buy, kPromptsPerDay);
        at_[j] = {words_.size(), keep};
        words_.insert(words_.end(), order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep));
    }
    // Draws the orders of every day of `days`.
    void draw(const engine::celue& c, std::span<DayLists> days) {
        reset(days.size());
        std::size_t total = 0;
        for (const DayLists& day : days) total += c.order_prefix(day.buy, kPromptsPerDay);
        words_.reserve(total);
        for (std::size_t j = 0; j < days.size(); ++j) add(j, c, days[j]);
    }
    // The snapshot of day j, or nothing when none was drawn.
    std::optional<std::span<const std::uint64_t>> day(std::size_t j) const noexcept {
        if (!drawn_) return std::nullopt;
        return std::span<const std::uint64_t>(words_).subspan(at_[j].first, at_[j].second);
    }

private:
    bool drawn_ = false;
    std::vector<std::pair<std::size_t, std::size_t>> at_;  // by day: first word, count
    std::vector<std::uint64_t> words_;
};

// One clone of a back-test on its way through the dates.
struct CloneRun {
    explicit CloneRun(const engine::celue& c) : clone(c) {}
    void draw(std::vector<DayLists>& lists) { orders.draw(clone, lists); }
    void step(const std::string& date, std::size_t d, DayLists& lists, std::vector<engine::PromptRecord>& scratch) {
        step_clone(clone, date, lists, orders.day(d), scratch);
    }
    engine::celue clone;
    DayOrders orders;
};

// Lays out before the stepping every code a clone may meet: the candidates and sale codes of
// every day, the held codes and the prompts.
void prepare_codes(engine::series& se, const std::vector<DayLists>& days) {
    std::vector<std::string_view> codes;
    for (const DayLists& d : days) {
        for (std::size_t i = 0; i < d.buy.size(); ++i) codes.emplace_back(d.buy[i]);
        for (std::size_t i = 0; i < d.sale.size(); ++i) codes.emplace_back(d.sale[i]);
    }
    se.prepare_codes(codes);
}

// ---- Simulation: published records and settings ----------------------------------------------------

// The unit of a published record's `initialAmount`, in yuan.
constexpr double kAmountUnit = 10000;

// The usable money of a published record: `initialAmount` (units of 10,000) as a number above 0.
std::optional<double> initial_amount(const json& rec) {
    auto it = rec.find("initialAmount");
    if (it == rec.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v) || v <= 0) return std::nullopt;
    return v;
}

// The first setting of strategy "0", then the first of `id`, each replacing `value` with
// member ÷ 100. The settings are the list that read_settings gives for `file`, which errors name;
// without them (the file could not be read) `value` stays.
void apply_setting(const std::optional<json>& settings, const char* file, const std::string& id, const char* member,
                   std::optional<json>& value) {
    if (!settings) return;
    for (const std::string& key : {std::string("0"), id}) {
        for (const json& rec : *settings) {
            if (!rec.is_object() || !rec.contains("strategyId") || rec["strategyId"] != json(key)) continue;
            auto it = rec.find(member);
            // A truth value counts as 1 or 0.
            if (it == rec.end() || !(it->is_number() || it->is_boolean()))
                throw std::runtime_error("the setting of strategy \"" + key + "\" in " + file + " has no number " +
                                         member + (it == rec.end() ? std::string() : ": " + quoted(*it)));
            value = json(it->get<double>() / 100);
            break;
        }
    }
}

// ---- Back-test --------------------------------------------------------------------------------------

json backtest(const RunContext& ctx, const json& config_file) {
    std::unique_lock run = ctx.runs.try_start_run();
    if (!run.owns_lock()) return reply(false, kRunBusyMessage);

    std::shared_ptr<json> cfg;
    try {
        cfg = std::make_shared<json>(read_strategy_config(ctx.dir(), config_file));
    } catch (const CatalogueRefusal& unreadable) {
        unreadable.report();
        return reply(false, "读取策略配置失败");
    }
    for (const auto& [member, most] : {std::pair{"randomRuns", kMostClones}, std::pair{"maxHoldStocks", kMostSlots}})
        if (auto bad = bad_count(*cfg, member, most)) return reply(false, "策略配置项" + *bad + "，无法回测");
    if (auto bad = bad_money(*cfg, "initialFund", 1)) return reply(false, "策略配置项" + *bad + "，无法回测");

    const auto dp = load_index();
    const std::vector<std::string> dates = dp->get_trade_dates(date_key(*cfg, "startDate"), date_key(*cfg, "endDate"));
    RunPool workers(ctx.runs.form());
    const RunStocks market =
        load_run_stocks(ctx, workers, [&](const std::string& text) { push_call(ctx, "refreshDisplay", "1,", text); });

    const auto se = std::make_shared<engine::series>(cfg, market.alls, market.cqs, dp, std::string("./celue"), false);
    // Stocks loaded by an earlier run that the stock list now leaves out are not bought.
    if (engine::SellOnlyCodes unlisted = unlisted_stocks(*market.alls, market.codes); !unlisted.empty())
        se->use_market(market.alls, market.cqs, std::move(unlisted));
    // The screening reads its own copy: a save may set the name on the run's configuration meanwhile.
    const json screen_cfg = *cfg;
    const auto live = std::make_shared<RunState::LiveSeries>(se);
    ctx.runs.set_last_backtest(live);

    // Every date is screened (on all cores) before the first clone runs.
    const std::optional<engine::Predictions> preds = run_predictions(workers);
    std::vector<DayLists> buysales;
    buysales.reserve(dates.size());
    {
        const std::string n = std::to_string(dates.size());
        cf::OrderedTasks<DayLists> work(workers.pool(), dates.size(), 4 * workers.window(),
                                        [&](std::size_t i) { return screen(dates[i], screen_cfg, dates, preds); });
        for (std::size_t i = 0; i < dates.size(); ++i) {
            buysales.push_back(work.take(i));
            push_call(ctx, "refreshDisplay", "1,",
                      "获得并解析 " + dates[i] + " 模型输出数据 - " + std::to_string(i + 1) + "/" + n);
        }
    }
    prepare_codes(*se, buysales);

    // The clones on all cores. Each works on a copy of its clone, which replaces the run's clone
    // under the run's lock once it has finished, so the details and the saving see whole clones.
    // Its orders of the day's candidates are drawn just before it is handed out, in clone order,
    // so the draws are the ones of clones stepped one after another.
    const std::size_t nclones = se->cls.size();
    std::vector<std::unique_ptr<CloneRun>> runs(nclones);
    auto hand_out = [&](std::size_t k) {
        runs[k] = std::make_unique<CloneRun>(se->cls[k]);
        if (!workers.plain()) runs[k]->draw(buysales);
    };
    auto step = [&](std::size_t k) {
        CloneRun& run = *runs[k];
        std::vector<engine::PromptRecord> scratch;
        for (std::size_t d = 0; d < dates.size(); ++d) run.step(dates[d], d, buysales[d], scratch);
        run.clone.cal_evals();
        return true;
    };
    cf::OrderedTasks<bool> work(workers.pool(), nclones, workers.window(), step, hand_out);
    for (std::size_t k = 0; k < nclones; ++k) {
        work.take(k);
        json jdata = json::object();
        {
            std::lock_guard lock(live->mutex);
            se->cls[k] = std::move(runs[k]->clone);
            runs[k].reset();
            const engine::celue& c = se->cls[k];
            if (workers.plain())
                se->cal_asset(static_cast<std::int64_t>(k + 1));
            else
                se->cal_asset_running(static_cast<std::int64_t>(k + 1));
            se->cal_evals();
            print_line(std::to_string(k) + " " + num_text(c.total_rate) + " " + c.buycount.text() + " " +
                       num_text(se->total_rate) + " " + num_text(se->buycount));
            jdata["epoch"] = json::array({static_cast<std::int64_t>(k + 1), num(c.total_rate), num(c.annual_rate),
                                          num(c.alpha), num(c.beta), num(c.p_d), num(c.buycount), num(c.salecount)});
            jdata["average"] = json::array({num(se->total_rate), num(se->annual_rate), num(se->alpha), num(se->beta),
                                            num(se->p_d), num(se->buycount), num(se->salecount)});
        }
        push(ctx, "refreshDisplay(2," + cf::dump_json(jdata) + ")");
    }
    return reply(true, "回测完成");
}

}  // namespace

// The reply comes after every push of the call has reached the page.
json run_backtest(const RunContext& ctx, const json& config_file) {
    json r = backtest(ctx, config_file);
    wait_for_pushes(ctx, "refreshDisplay");
    return r;
}

// ---- Back-test details and saving ----------------------------------------------------------------------

json get_backtest_details(const RunContext& ctx, const json& index) {
    return guarded("获取回测详情失败: ", "get_backtest_details", [&] {
        const auto live = ctx.runs.last_backtest();
        if (!live) return reply(false, "回测数据不存在");
        std::lock_guard lock(live->mutex);
        const engine::series& se = *live->series;
        const auto count = static_cast<std::int64_t>(se.cls.size());
        if (index.is_number() && !index.is_boolean() && index.get<double>() >= static_cast<double>(count))
            return reply(false, "回测数据不存在");
        if (!index.is_number_integer())
            throw std::invalid_argument("the clone index must be a whole number, not " + quoted(index));
        std::int64_t i = index.get<std::int64_t>();
        if (i < 0) i += count;
        if (i < 0) throw std::out_of_range("clone index " + quoted(index) + " out of range");
        const engine::celue& c = se.cls[static_cast<std::size_t>(i)];
        if (c.assets.empty()) return reply(false, "资产数据不存在");

        json dates = json::array();
        json strategy = json::array();
        const double first = c.assets.front().asset.d();
        if (first == 0) throw std::domain_error("the first asset value is 0");
        for (const engine::AssetEntry& a : c.assets) {
            dates.push_back(a.date);
            const double v = a.asset.d() / first;
            strategy.push_back(cf::round_to(v, 100.0).value_or(v));
        }

        std::vector<double> closes;
        closes.reserve(c.assets.size());
        for (const engine::AssetEntry& a : c.assets) {
            double close = 0;
            try {
                close = se.dp->gvd("close", se.dp->dateidxs().at(a.date));
            } catch (const std::exception&) {
                close = 0;
            }
            closes.push_back(close);
        }
        json market = json::array();
        for (double close : closes) {
            if (closes.front() != 0) {
                const double v = close / closes.front();
                market.push_back(cf::round_to(v, 100.0).value_or(v));
            } else {
                market.push_back(0.0);
            }
        }

        json trades = json::array();
        for (const engine::OperationRecord& r : c.dateopr)
            trades.push_back(
                json::array({r.date, r.code, r.codename, r.opr, num(r.price), num(r.shares), num(r.money)}));

        json assets = json::array();
        for (const engine::AssetEntry& a : c.assets) assets.push_back(json::array({a.date, num(a.asset)}));

        json positions = json::array();
        for (const engine::SlotRecord& s : c.stockpool) {
            if (!s.holds()) continue;
            json price = 0;
            json value = s.shares.is_int() ? json(0) : json(0.0);
            try {
                if (se.alls) {
                    auto it = se.alls->find(s.code);
                    if (it != se.alls->end()) {
                        const double p = it->second->gvd("close", -1);
                        price = p;
                        value = p * s.shares.d();
                    }
                }
            } catch (const std::exception&) {
                price = 0;
                value = s.shares.is_int() ? json(0) : json(0.0);
            }
            positions.push_back(
                json::array({s.code, s.codename, s.buydate, num(s.buyprice), num(s.shares), price, value}));
        }

        json balance = 0;
        if (!c.moneypool.empty()) {
            double sum = 0;
            for (double m : c.moneypool) sum += m;
            balance = sum;
        }

        json data = json::object();
        data["dates"] = std::move(dates);
        data["strategyNetValues"] = std::move(strategy);
        data["marketNetValues"] = std::move(market);
        data["trades"] = std::move(trades);
        data["assets"] = std::move(assets);
        data["positions"] = std::move(positions);
        data["availableBalance"] = std::move(balance);
        return reply_data(std::move(data));
    });
}

json save_backtest_strategy(const RunContext& ctx, const json& strategy_data) {
    return guarded("保存策略失败: ", "save_backtest_strategy", [&] {
        const auto live = ctx.runs.last_backtest();
        if (!live) return reply(false, "回测数据不存在");
        std::lock_guard lock(live->mutex);
        engine::series& se = *live->series;
        if (!is_plain_name(json(se.id))) return reply(false, "策略编号不能用作文件名，无法保存: " + se.id);
        if (!strategy_data.is_object()) throw std::invalid_argument("the strategy data must be a JSON object");
        auto it = strategy_data.find("strategyName");
        const json name = it == strategy_data.end() ? json("") : *it;
        if (!cf::truthy(name)) return reply(false, "策略名称不能为空");

        (*se.cfg)["strategyName"] = name;
        {
            std::lock_guard files(strategy_files_mutex());
            se.create_basedir();
            se.save_evals();
            const fs::path dir = ctx.path("celue/cfgs");
            fs::create_directories(dir);
            cf::write_json_file((dir / (se.id + ".json")).string(), *se.cfg, 2);
        }
        ctx.log_operation("save_backtest_strategy", "保存回测策略", strategy_data);
        return reply(true, "策略保存成功");
    });
}

// ---- Simulation ----------------------------------------------------------------------------------------

namespace {

// A simulation that stops with a refusal: the message of its reply.
struct SimulationRefused {
    std::string message;
};

[[noreturn]] void refuse(std::string message) { throw SimulationRefused{std::move(message)}; }

// The published list; one that cannot be read refuses the run.
json published_records(const fs::path& dir) {
    try {
        return read_published_strategies(dir);
    } catch (const PublishedListUnreadable& unreadable) {
        unreadable.report();
        refuse("获取已发布策略失败");
    }
}

// The records of a settings file, or nothing when it cannot be read (reported as its page call
// reports it; the run goes on without them).
std::optional<json> settings_records(const fs::path& dir, Setting family) {
    try {
        return read_settings(dir, family);
    } catch (const SettingsUnreadable& unreadable) {
        unreadable.report();
        return std::nullopt;
    }
}

// The codes of the blacklist. A blacklist that cannot be read counts as empty; one whose records
// are not all objects is a blacklist the user meant to apply and cannot be used.
json blacklist_codes(const fs::path& dir) {
    json codes = json::array();
    json list;
    try {
        list = read_stock_blacklist(dir);
    } catch (const BlacklistUnreadable& unreadable) {
        unreadable.report();
        return codes;
    } catch (const BlacklistRecordNotObject& bad) {
        bad.report();
        refuse(cf::utf8_safe(bad.what()) + "，无法模拟交易");
    }
    for (const json& entry : list) {
        if (!entry.is_object()) refuse("股票黑名单中有不是JSON对象的记录，无法模拟交易");
        if (auto code = entry.find("code"); code != entry.end()) codes.push_back(*code);
    }
    return codes;
}

// One published record to simulate.
struct Plan {
    std::string id;
    double amount;
    std::optional<json> config;  // nothing when it cannot be read
};

// Checks every published record before anything is loaded or written, reading its configuration.
std::vector<Plan> plan_records(const fs::path& dir, const json& records) {
    if (!records.is_array()) throw std::runtime_error("the published list is not a list");
    std::vector<Plan> plans;
    std::vector<std::pair<std::string, std::size_t>> series_ids;  // series id, its plan
    for (const json& rec : records) {
        auto id = rec.is_object() ? rec.find("id") : rec.end();
        if (!rec.is_object() || id == rec.end() || !id->is_string())
            throw std::runtime_error("a published strategy record has no id: " + cf::dump_json(rec));
        const std::string rid = id->get<std::string>();
        const auto amount = initial_amount(rec);
        if (!amount) refuse("策略" + rid + "没有可用的初始资金（启用策略时设置），无法模拟交易");
        if (auto bad = bad_money(rec, "initialAmount", kAmountUnit))
            refuse("策略" + rid + "的" + *bad + "，无法模拟交易");
        if (auto bad = bad_count(rec, "cloneCount", kMostClones)) refuse("策略" + rid + "的" + *bad + "，无法模拟交易");
        // A configuration that cannot be read stops the run where the series are built.
        std::optional<json> config;
        try {
            config = read_strategy_config(dir, json(rid + ".json"));
        } catch (const CatalogueRefusal& unreadable) {
            unreadable.report();
        }
        if (config && config->is_object()) {
            if (auto bad = bad_count(*config, "maxHoldStocks", kMostSlots))
                refuse("策略" + rid + "的配置项" + *bad + "，无法模拟交易");
            // Two records that would simulate into one folder.
            auto cid = config->find("id");
            const std::string sid = cid == config->end() || !cf::truthy(*cid) ? rid : id_text(*cid);
            for (const auto& [other, p] : series_ids)
                if (other == sid) {
                    std::string message = "策略" + plans[p].id + "和策略" + rid + "的配置编号相同（";
                    message += sid;
                    message += "），无法模拟交易，请以新的编号另存其中一个配置";
                    refuse(std::move(message));
                }
            series_ids.emplace_back(sid, plans.size());
        }
        plans.push_back(Plan{rid, *amount, std::move(config)});
    }
    return plans;
}

// The trading settings every series takes into its configuration.
struct TradingSettings {  // NOLINT(bugprone-exception-escape): json() is noexcept; the throw seen in it is unreachable
    std::optional<json> positions;
    std::optional<json> stops;
    json blacklist;
};

// The configuration of the series of a published record: its configuration file with the
// record's clones and the trading settings.
std::shared_ptr<json> series_config(const json& rec, const Plan& plan, const TradingSettings& settings) {
    const std::string& rid = plan.id;
    std::optional<json> percent = json(1);
    apply_setting(settings.positions, "localdata/percent.json", rid, "buyPosition", percent);
    std::optional<json> stop;
    apply_setting(settings.stops, "localdata/zhishun.json", rid, "stopLossPercent", stop);
    const json clone_count = rec.contains("cloneCount") ? rec["cloneCount"] : json(nullptr);
    if (!plan.config) refuse("读取策略配置失败: " + rid + ".json");

    auto cfg = std::make_shared<json>(*plan.config);
    if (!cfg->is_object()) throw std::runtime_error("the configuration " + rid + ".json is not a JSON object");
    // Without an id of its own the series continues under the published record's id.
    if (auto it = cfg->find("id"); it == cfg->end() || !cf::truthy(*it)) (*cfg)["id"] = rid;
    const std::string sid = id_text(cfg->at("id"));
    if (!is_plain_name(json(sid))) refuse("策略配置" + rid + ".json的编号不能用作文件夹名: " + sid);
    (*cfg)["randomRuns"] = clone_count;
    (*cfg)["percent"] = *percent;
    if (stop) (*cfg)["stopLoss"] = *stop;
    (*cfg)["blacklist"] = settings.blacklist;
    return cfg;
}

// The series of every published record with their saved state, kept as the last simulation
// as each is added.
std::vector<std::shared_ptr<engine::series>> load_series(const RunContext& ctx, const json& records,
                                                         const std::vector<Plan>& plans,
                                                         const TradingSettings& settings, const RunStocks& market,
                                                         const std::shared_ptr<const stocks::stockbase>& dp) {
    std::vector<std::shared_ptr<engine::series>> list;
    auto keep_list = [&] { ctx.runs.set_last_simulation(std::make_shared<const RunState::SeriesList>(list)); };
    keep_list();
    push_call(ctx, "displayProgress", "", "正在载入历史模拟数据...");

    const std::string base = "./localdata/moni";
    for (std::size_t r = 0; r < plans.size(); ++r) {
        const json& rec = records[r];
        const bool enabled = rec.contains("enabled") && rec["enabled"] == true;
        const double money = plans[r].amount * kAmountUnit;
        auto cfg = series_config(rec, plans[r], settings);

        fs::create_directories(base);
        auto se = std::make_shared<engine::series>(cfg, market.alls, market.cqs, dp, base, true);
        se->set_enabled(enabled);
        se->set_initmoney(money);
        se->load_status();
        se->get_lastdate();
        for (engine::celue& c : se->cls) c.load_status();
        list.push_back(std::move(se));
        keep_list();
    }
    if (auto refusal = keep_unlisted_holdings(list, market.alls, market.codes, market.cqs, market.names)) {
        print_line(*refusal);
        refuse(*refusal);
    }
    return list;
}

// The index days the run steps: from the day after the earliest last simulated day of the series
// (from the index's first day when that lies before it).
std::vector<std::string> run_dates(const stocks::stockbase& dp,
                                   const std::vector<std::shared_ptr<engine::series>>& list) {
    std::string mindate = *list.front()->lastdate;
    for (const auto& se : list) mindate = std::min(mindate, *se->lastdate);
    std::int64_t first_row = 0;
    if (const auto pre = dp.get_pre_trade(mindate)) {
        if (pre->second + 1 >= dp.len) {
            print_line("已经是最后一个交易日 " + pre->first);
            refuse("已经模拟到最后一个交易日");
        }
        first_row = pre->second + 1;
    }
    const auto& idx = dp.idxdates();
    return std::vector<std::string>(idx.begin() + first_row, idx.end());
}

// The days of one simulation and the series that step each.
struct SimulationDays {
    const std::vector<std::shared_ptr<engine::series>>& list;
    const std::vector<std::string>& rundates;
    // A series steps only the days after its own last simulated day.
    bool runs_on(std::size_t s, std::size_t d) const { return rundates[d] > *list[s]->lastdate; }
};

// Screening of every series' days (on all cores) before the first day is stepped: by series,
// the buy and sale codes of each day it steps. Series with the same formulas share one screening
// per day and each takes its own copy of it, since its clones reorder the candidates in a chain
// of their own. (The plain form screens each series for itself.)
std::vector<std::vector<DayLists>> screen_series(const RunContext& ctx, RunPool& workers, const SimulationDays& run,
                                                 const std::vector<std::string>& calendar) {
    const auto& list = run.list;
    const auto& rundates = run.rundates;
    std::vector<std::size_t> group(list.size());  // series -> the first series screened alike
    for (std::size_t s = 0; s < list.size(); ++s) {
        group[s] = s;
        if (workers.plain()) continue;
        const std::string key = engine::screening_key(*list[s]->cfg);
        for (std::size_t o = 0; o < s; ++o)
            if (group[o] == o && engine::screening_key(*list[o]->cfg) == key) {
                group[s] = o;
                break;
            }
    }
    std::vector<std::pair<std::size_t, std::size_t>> tasks;  // (series, day) in push order
    for (std::size_t s = 0; s < list.size(); ++s)
        for (std::size_t d = 0; d < rundates.size(); ++d)
            if (run.runs_on(s, d)) tasks.emplace_back(s, d);
    // The distinct screenings (series screened alike, day), numbered in the order first needed.
    std::vector<std::pair<std::size_t, std::size_t>> jobs;
    std::vector<std::size_t> job_of(tasks.size());
    std::vector<std::size_t> uses;
    {
        std::unordered_map<std::size_t, std::size_t> seen;  // group * days + day -> job
        for (std::size_t t = 0; t < tasks.size(); ++t) {
            const auto [s, d] = tasks[t];
            const auto [it, fresh] = seen.try_emplace(group[s] * rundates.size() + d, jobs.size());
            if (fresh) {
                jobs.emplace_back(group[s], d);
                uses.push_back(0);
            }
            job_of[t] = it->second;
            ++uses[it->second];
        }
    }
    const std::optional<engine::Predictions> preds = run_predictions(workers);
    std::vector<std::vector<DayLists>> allbs(list.size(), std::vector<DayLists>(rundates.size()));
    {
        cf::OrderedTasks<DayLists> work(workers.pool(), jobs.size(), 4 * workers.window(), [&](std::size_t j) {
            const auto [g, d] = jobs[j];
            return screen(rundates[d], *list[g]->cfg, calendar, preds);
        });
        std::vector<std::optional<DayLists>> results(jobs.size());
        std::size_t taken = 0;
        for (std::size_t t = 0; t < tasks.size(); ++t) {
            const auto [s, d] = tasks[t];
            const std::size_t j = job_of[t];
            if (j == taken) results[taken++] = work.take(j);
            if (--uses[j] == 0) {
                allbs[s][d] = std::move(*results[j]);
                results[j].reset();
            } else {
                allbs[s][d] = *results[j];
            }
            push_call(ctx, "displayProgress", "", "为策略" + list[s]->id + "执行指标公式： " + rundates[d]);
        }
    }
    for (std::size_t s = 0; s < list.size(); ++s) prepare_codes(*list[s], allbs[s]);
    return allbs;
}

// Steps the days in blocks. Within a block every clone steps its days on its own, on all cores,
// each day from its own snapshot of the order of its series' candidates; the snapshots are drawn
// day by day in series and clone order, the next block's while a block is stepped. A failure
// ends the call at the first failing day, series and clone, after the earlier days' pushes. (The
// plain form steps one day at a time, the clones one after another, each reordering the
// candidates itself, and stops at the first failure.)
void step_days(const RunContext& ctx, RunPool& workers, const SimulationDays& run,
               std::vector<std::vector<DayLists>>& allbs) {
    const auto& list = run.list;
    const auto& rundates = run.rundates;
    std::vector<std::pair<std::size_t, std::size_t>> who;  // clone number -> (series, clone)
    for (std::size_t s = 0; s < list.size(); ++s)
        for (std::size_t c = 0; c < list[s]->cls.size(); ++c) who.emplace_back(s, c);
    const std::size_t block_days = workers.plain() ? 1 : 32;
    struct Block {
        std::size_t first = 0, days = 0;
        std::vector<DayOrders> orders;  // by clone number
    };
    auto plan = [&](Block& block, std::size_t first) {
        block.first = first;
        block.days = std::min(block_days, rundates.size() - first);
        if (block.orders.size() < who.size()) block.orders.resize(who.size());  // none drawn yet
        if (workers.plain()) return;
        for (DayOrders& o : block.orders) o.reset(block.days);
        for (std::size_t j = 0; j < block.days; ++j)
            for (std::size_t g = 0; g < who.size(); ++g) {
                const auto [s, c] = who[g];
                if (run.runs_on(s, first + j)) block.orders[g].add(j, list[s]->cls[c], allbs[s][first + j]);
            }
    };
    struct Failure {
        std::size_t day = 0;
        std::exception_ptr error;
    };
    std::vector<std::optional<Failure>> failed(who.size());
    const std::size_t chunks = workers.plain() ? 1 : std::min(who.size(), 4 * workers.pool().size());
    std::vector<std::vector<engine::PromptRecord>> scratch(chunks);
    Block now, next;
    if (!rundates.empty()) plan(now, 0);
    for (std::size_t first = 0; first < rundates.size(); first += block_days) {
        cf::TaskGroup stepping(workers.pool(), chunks, [&](std::size_t k) {
            for (std::size_t g = who.size() * k / chunks; g < who.size() * (k + 1) / chunks; ++g) {
                const auto [s, c] = who[g];
                for (std::size_t j = 0; j < now.days; ++j) {
                    const std::size_t d = now.first + j;
                    if (!run.runs_on(s, d)) continue;
                    try {
                        step_clone(list[s]->cls[c], rundates[d], allbs[s][d], now.orders[g].day(j), scratch[k]);
                    } catch (...) {
                        failed[g] = Failure{d, std::current_exception()};
                        break;
                    }
                }
                if (failed[g] && workers.plain()) return;
            }
        });
        // Drawing reads a clone's slot count only, which no step changes.
        const std::size_t after = first + block_days;
        if (after < rundates.size() && !workers.plain()) plan(next, after);
        stepping.wait();
        const Failure* first_failure = nullptr;
        for (const std::optional<Failure>& f : failed)
            if (f && (!first_failure || f->day < first_failure->day)) first_failure = &*f;
        const std::size_t done = first_failure ? first_failure->day : now.first + now.days;
        for (std::size_t d = now.first; d < done; ++d)
            push_call(ctx, "displayProgress", "", "执行模拟买卖： " + rundates[d]);
        if (first_failure) std::rethrow_exception(first_failure->error);
        if (after < rundates.size() && workers.plain()) plan(next, after);
        std::swap(now, next);
    }
}

json simulate(const RunContext& ctx) {
    std::unique_lock run = ctx.runs.try_start_run();
    if (!run.owns_lock()) return reply(false, kRunBusyMessage);
    // A save of an earlier simulation that was interrupted is completed first.
    recover_simulation_files(ctx.dir());
    try {
        const json records = published_records(ctx.dir());
        TradingSettings settings;
        settings.positions = settings_records(ctx.dir(), Setting::position);
        settings.stops = settings_records(ctx.dir(), Setting::stop_loss);
        settings.blacklist = blacklist_codes(ctx.dir());
        const std::vector<Plan> plans = plan_records(ctx.dir(), records);

        const auto dp = load_index();
        RunPool workers(ctx.runs.form());
        const RunStocks market = load_run_stocks(
            ctx, workers, [&](const std::string& text) { push_call(ctx, "displayProgress", "", text); });
        const std::vector<std::shared_ptr<engine::series>> list =
            load_series(ctx, records, plans, settings, market, dp);

        const std::vector<std::string> calendar = dp->get_trade_dates("2022-01-04", local_today());
        if (list.empty()) return reply(false, "没有策略系列");
        const std::vector<std::string> rundates = run_dates(*dp, list);
        const SimulationDays days{list, rundates};
        std::vector<std::vector<DayLists>> allbs = screen_series(ctx, workers, days, calendar);
        step_days(ctx, workers, days, allbs);

        // Nothing is written before every push has reached the page.
        wait_for_pushes(ctx, "displayProgress");
        for (const auto& se : list) se->end(&workers.pool());
        push_call(ctx, "displayProgress", "", "模拟交易完成，最后交易日期：" + rundates.back());
        return reply(true, "模拟交易完成");
    } catch (const SimulationRefused& refused) {
        return reply(false, refused.message);
    }
}

}  // namespace

json run_moni(const RunContext& ctx) {
    json r = simulate(ctx);
    wait_for_pushes(ctx, "displayProgress");
    return r;
}

}  // namespace app
