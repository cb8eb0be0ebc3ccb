// One run of a strategy (`series`) made of randomized clones (`celue`).
//
// A run owns a fixed number of clones built from one configuration. Each clone holds a fixed
// number of slots; every slot has its own cash and holds at most one stock. The clones trade
// alike and differ only by the random order in which each takes the day's candidates.
//
// Day by day a caller steps every clone: `do_` (the day's ex-rights events, the prompts made the
// day before, the stop-loss check, the valuation and the even sharing of the free cash), then
// `exec_policy` with the day's screening result, then `set_prompts` with what it returned. A
// caller that steps many clones wraps each day's buy and sale codes once in `Candidates` and
// hands the same two objects to every clone (the fast form of `exec_policy`).
//
// The engine's state lives in small text files below the run's folder (enginefiles.cpp):
// per clone oprs.txt, assets.txt, moneys.txt, stocks.txt, prompt.txt and eval.txt, and per run
// assets.txt and eval.txt; all GBK with CR LF line ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/records.h"
#include "engine/stockmap.h"
#include "market/stocks.h"

namespace cf {
using json = nlohmann::ordered_json;  // as in common/jsonio.h
class FileBatch;
class ThreadPool;
}  // namespace cf

namespace engine {

namespace detail {
class MarketCache;  // engine/marketcache.h
struct StockDays;
}  // namespace detail

class series;

// Stock codes that a run's clones may hold, value and sell but never buy.
using SellOnlyCodes = std::unordered_set<std::string, cf::TextHash, std::equal_to<>>;

// The candidate codes of one trade date, handed to every clone of a run in turn; each clone
// reorders them at random and the next one starts from the order the last one left. Reordering
// moves no text: it permutes small words (one draw per position, as reordering the texts would
// take). When all codes have the same length of at most 6 bytes (stock codes), each word holds
// a code's bytes and its index, so that walking the order reads one compact array. Also serves
// as the day's sale codes, for its membership test. Reordered by one thread at a time; once
// reordered, any number of threads may read it and pick from snapshots of its order.
class Candidates {
public:
    Candidates() = default;
    explicit Candidates(std::vector<std::string> codes);

    std::size_t size() const noexcept { return codes_.size(); }
    bool empty() const noexcept { return codes_.empty(); }
    // The code at position i of the current order.
    const std::string& operator[](std::size_t i) const { return codes_[index_at(i)]; }
    // The codes in the current order.
    std::vector<std::string> ordered() const;
    bool contains(std::string_view code) const noexcept { return find(code) >= 0; }
    // Reorders the codes uniformly at random with the process's generator.
    void shuffle();
    // The current order as words, read by `celue::exec_policy`: the code's bytes | its index << 48
    // when packed, else the index. A copy of a prefix of it is a clone's own snapshot of the order.
    std::span<const std::uint64_t> order() const noexcept { return packed_ ? words_ : order_; }
    // The index of the code at an order word.
    std::size_t index_of(std::uint64_t word) const noexcept {
        return packed_ ? static_cast<std::size_t>(word >> 48) : static_cast<std::size_t>(word);
    }
    bool has_repeats() const noexcept { return repeats_; }

private:
    friend class celue;
    static constexpr std::uint64_t kCodeBits = 0xFFFFFFFFFFFFULL;  // low 48 bits: the code's bytes
    // The bytes of a code of at most 8 bytes as one word, in memory order.
    static std::uint64_t code_word(std::string_view code) noexcept {
        std::uint64_t w = 0;
        for (std::size_t i = 0; i < code.size(); ++i)
            w |= static_cast<std::uint64_t>(static_cast<unsigned char>(code[i])) << (8 * i);
        return w;
    }
    std::size_t index_at(std::size_t i) const noexcept {
        return packed_ ? static_cast<std::size_t>(words_[i] >> 48) : order_[i];
    }
    // The index of the first code equal to `code`, or -1.
    std::int64_t find(std::string_view code) const noexcept;

    std::vector<std::string> codes_;
    bool packed_ = false;               // the order is kept in words_, else in order_
    std::uint8_t width_ = 0;            // length of every code, when packed
    std::vector<std::uint64_t> words_;  // position -> code bytes | index << 48
    std::vector<std::uint64_t> order_;  // position -> code index
    std::vector<SmallText> small_;      // the codes ready to copy into prompts (not packed)
    bool repeats_ = false;              // a code occurs more than once
    std::vector<std::uint32_t> first_;  // code index -> index of its first occurrence
    // Code -> index of its first occurrence: open addressing over one array of words, each the
    // first index + 1 | the high 32 bits of the code's cf::TextHash << 32 (0: free). Its own table
    // rather than a std::unordered_map because every clone looks each held code up in the day's
    // sale codes (and in the buy candidates when they repeat), day after day: with
    // std::unordered_map<std::string_view, std::uint32_t, cf::TextHash> in its place,
    // bench_engine_step's best CPU time for 100 clones x 750 days was 13 to 16 % higher (medians
    // of paired runs).
    std::vector<std::uint64_t> table_;
    std::size_t mask_ = 0;
};

// One clone of a run.
class celue {
public:
    // Builds clone number `epoch` (from 0) of run `se`. Only the run's constructor calls it.
    celue(const series& se, std::int64_t epoch, bool makedir = true);

    // ---- Fields, in the order they are set ----
    std::string id;  // "<run id>_<n>"
    std::shared_ptr<const StockMap> alls;
    stocks::CqTablePtr cqs;
    std::shared_ptr<const stocks::stockbase> dp;
    bool enabled = true;
    std::string dir;
    std::optional<double> yongjin;      // commission rate, on buys and sales
    std::optional<double> yinhuashui;   // stamp-tax rate, on sales
    std::optional<double> guohufei;     // transfer-fee rate, codes beginning "60" or "sh" only
    std::optional<double> percent;      // fraction of a slot's cash one buy may spend
    std::optional<std::int64_t> mxbuy;  // most buys per day
    double buy_factor = 1;              // limit price = the day's open * buy_factor
    std::string oprfile, assetfile, moneyfile, stockfile, promptfile, evalfile;
    std::int64_t poolsize = 0;
    double unitmoney = 0;      // cash of a slot at construction and for slots a load lacks
    std::optional<double> zs;  // stop-loss fraction below the buy price; 0 = no stop
    std::vector<std::string> blacklist;
    // Codes of the stock map that this clone never buys (held stocks the stock list leaves out);
    // shared with the run, null for none.
    std::shared_ptr<const SellOnlyCodes> sellonly;
    std::optional<std::string> startdate;
    std::vector<OperationRecord> dateopr;
    std::vector<AssetEntry> assets;
    std::vector<double> moneypool;
    std::vector<SlotRecord> stockpool;
    SlotRecord nullstock;
    std::vector<PromptRecord> prompts;
    Num buycount;  // integer, or a double once read back from eval.txt
    Num salecount;

    // Set later: the last simulated date and the eight metrics (no value until computed or loaded).
    std::optional<std::string> lastdate;
    std::optional<Num> total_rate, dp_rate, annual_rate, p_d, dp_p_d, beta, alpha, sharp;

    // ---- Money, prompts, holdings ----
    void set_initmoney(double money);
    void set_prompts(std::vector<PromptRecord> p) { prompts = std::move(p); }
    // Swaps `p` into `prompts`; `p` gets the old prompts (so their buffers can be reused).
    void swap_prompts(std::vector<PromptRecord>& p) noexcept { prompts.swap(p); }
    std::vector<std::string> get_holds() const;
    // (buy_xs, sale_xs): the fee coefficients of a buy and a sale of `sno`.
    std::pair<double, double> get_xs(std::string_view sno) const;
    void get_lastdate();
    void init_pool();

    // ---- The day's step ----
    void do_(std::string_view date);
    // The prompts for the next stepped day. Shuffles `buycodes` in place.
    std::vector<PromptRecord> exec_policy(std::vector<std::string>& buycodes, const std::vector<std::string>& salecodes,
                                          std::string_view date, std::int64_t ncount = 0);
    // The same, written into `out` (cleared first), reusing its buffers. Picks through the
    // `Candidates` form below, with the same draws of the generator as shuffling the texts takes.
    void exec_policy(std::vector<std::string>& buycodes, const std::vector<std::string>& salecodes,
                     std::string_view date, std::int64_t ncount, std::vector<PromptRecord>& out);
    // The same over the day's candidates and sale codes as `Candidates` (the same prompts for the
    // same draws of the generator), reordering `buycodes` without moving its texts.
    void exec_policy(Candidates& buycodes, const Candidates& salecodes, std::string_view date, std::int64_t ncount,
                     std::vector<PromptRecord>& out);
    // The same for an order of `buycodes` drawn beforehand: `order` holds at least the first
    // order_prefix(buycodes, ncount) words of it. Reads the candidates and the sale codes only, so
    // that many clones may pick from them at once, each from its own snapshot of the order.
    void exec_policy(const Candidates& buycodes, std::span<const std::uint64_t> order, const Candidates& salecodes,
                     std::string_view date, std::int64_t ncount, std::vector<PromptRecord>& out);
    // How many leading words of an order of `buycodes` exec_policy may read: all of them when codes
    // repeat; else no more than it picks plus the held codes it may pass over.
    std::size_t order_prefix(const Candidates& buycodes, std::int64_t ncount) const noexcept;
    bool split_money();
    Num cal_asset(std::string_view date) const;

    // ---- Orders ----
    bool buy(std::string_view date, std::string_view code);
    bool sale(std::string_view date, std::string_view code, double saleprice = 0, std::string_view reason = "sale");
    void zhishun(std::string_view date);
    std::optional<std::size_t> get_nullpool(std::string_view sno) const;
    std::optional<std::size_t> find_pool(std::string_view sno) const;

    // ---- Ex-rights events ----
    void chuquan(std::string_view date);

    // ---- Text files ----
    void save_prompts() const;
    void save_moneys() const;
    void save_oprs() const;
    void save_assets() const;
    void save_stocks() const;
    void save_evals() const;
    void load_prompts();
    void load_moneys();
    void load_oprs();
    void load_assets();
    void load_stocks();
    void load_evals();
    void save_status() const;
    void load_status();
    void start() { load_status(); }
    void end();

    // The file texts as saved (LF line ends; the writer turns them into CR LF).
    std::string prompts_text() const;
    std::string moneys_text() const;
    std::string oprs_text() const;
    std::string assets_text() const;
    std::string stocks_text() const;
    std::string evals_text() const;

    // ---- Metrics ----
    std::vector<cf::Value> cal_evals(std::optional<std::string> startdate = std::nullopt);

private:
    friend class series;
    // Adds this clone's six files to `batch` as they stand.
    void stage_status(cf::FileBatch& batch) const;
    // Writes this clone's six files and its recomputed evaluation line into `batch` (as `end`
    // does, but without writing anything yet).
    void stage_end(cf::FileBatch& batch);

    const stocks::stockbase& stock_at(std::string_view code, const char* what) const;
    // The cash of slot `slot`; fails when the cash file held fewer slots than the holdings file.
    double& slot_cash(std::size_t slot);
    std::int64_t free_slots() const;
    std::int64_t need_count(std::int64_t count) const;

    // The day's steps with the trading day number of `date` (-1 when it has none).
    // `resolved`: the held slots' stocks were looked up for this day already (resolve_slots).
    void chuquan_on(std::string_view date, std::int32_t day, bool resolved);
    bool buy_on(std::string_view date, std::int32_t day, std::string_view code);
    bool sale_on(std::string_view date, std::int32_t day, std::string_view code, double saleprice = 0,
                 std::string_view reason = "sale");
    void zhishun_on(std::string_view date, std::int32_t day, bool resolved);
    Num cal_asset_on(std::string_view date, std::int32_t day, bool resolved) const;
    // Looks up the stock held in slot i (the stock map must hold it) unless the slot's last
    // lookup still stands; resolve_slots does so for every held slot.
    void resolve_slot(std::size_t i, const char* what) const;
    void resolve_slots(const char* what) const;
    // The laid-out days of the stock held in slot i, or nullptr when they are not laid out.
    const detail::StockDays* slot_days(std::size_t i, const char* what, bool resolved) const;

    std::shared_ptr<detail::MarketCache> cache_;  // shared by the clones of a run
    struct SlotCache {
        std::string code;
        const detail::StockDays* days = nullptr;
    };
    mutable std::vector<SlotCache> slotcache_;
    std::int32_t last_day_ = -1;             // trading day number of the last stepped day
    std::vector<std::uint64_t> held_words_;  // scratch of exec_policy
    std::vector<std::uint32_t> marks_;       // scratch of exec_policy, by a candidate's first index
    std::uint32_t mark_gen_ = 0;
};

// One run of a strategy.
class series {
public:
    // `cfg` is the caller's configuration itself (a generated id is written into it); `alls`,
    // `cqs` and `dp` are shared with the caller and every clone. With a base, the run's folder
    // is <base>/<id>, made (with its clones' folders) when `clmakedir` is true.
    series(std::shared_ptr<cf::json> cfg, std::shared_ptr<const StockMap> alls, stocks::CqTablePtr cqs,
           std::shared_ptr<const stocks::stockbase> dp, std::optional<std::string> base = std::nullopt,
           bool clmakedir = true);

    // ---- Fields, in the order they are set ----
    std::shared_ptr<cf::json> cfg;
    std::shared_ptr<const StockMap> alls;
    stocks::CqTablePtr cqs;
    std::shared_ptr<const stocks::stockbase> dp;
    bool enabled = true;
    bool makedir = true;
    std::string id;
    std::string startdate;
    std::optional<std::string> dir;  // no value until set_basedir
    std::string assetfile, evalfile;
    std::int64_t epochs = 100;
    std::vector<celue> cls;
    std::shared_ptr<const SellOnlyCodes> sellonly;  // set by use_market; null for none

    // Set later (no value until the operation that sets them).
    std::optional<double> unitmoney;
    std::vector<AssetEntry> assets;
    std::optional<Num> buycount;  // the clones' average number of buys (an integer)
    std::optional<Num> salecount;
    std::optional<std::string> lastdate;
    std::optional<Num> total_rate, dp_rate, annual_rate, p_d, dp_p_d, beta, alpha, sharp;

    void set_initmoney(double money);
    void set_enabled(bool flag);
    void set_basedir(const std::string& base);
    void create_basedir();
    void get_lastdate();
    // Trades the run and its clones on `stocks` and `cq` from now on (before the first step):
    // the codes of `sell_only` are in `stocks` so that clones holding them value, split and sell
    // them like any holding, but no clone buys them.
    void use_market(std::shared_ptr<const StockMap> stocks, stocks::CqTablePtr cq, SellOnlyCodes sell_only);

    // ---- Metrics ----
    // Over the first `epoch` clones (all when 0 or less): `assets` becomes, per date in the order
    // the dates first appear, the sum of their asset values (a sum still at 0 takes the next value
    // itself), and `buycount` and `salecount` their average counts, halves rounded to even.
    void cal_asset(std::int64_t epoch = 0);
    // The same for k clones, kept as running sums while clones finish in order: after clones 0 ..
    // k-2 were added by the call before, only clone k-1 is added; any other k starts again from
    // clone 0. Gives exactly what cal_asset(k) gives.
    void cal_asset_running(std::int64_t k);
    std::vector<cf::Value> cal_evals(std::optional<std::string> startdate = std::nullopt);

    // ---- Text files ----
    void save_assets() const;
    void load_assets();
    void save_evals() const;
    void load_evals();
    void load_status();
    // Saves every clone (its state and its recomputed evaluation line), then the run's sums and
    // metrics. All files are written first to temporary files and then renamed into place under
    // a journal in the run's folder: a failure leaves every file as it was, or the journal from
    // which cf::recover_journals completes the save. With a pool, the clones' files are made on
    // its workers.
    void end(cf::ThreadPool* pool = nullptr);

    std::string assets_text() const;
    std::string evals_text() const;

    // Lays out for the stepping, before clones are stepped on several threads, the market data of
    // `codes` and of every code a clone holds or has a prompt for.
    void prepare_codes(const std::vector<std::string_view>& codes);

private:
    friend class celue;
    // The running sums of cal_asset: the first `count` clones added in order.
    struct Average {
        std::int64_t count = 0;
        std::vector<AssetEntry> totals;
        std::unordered_map<std::string, std::size_t> where;  // date -> its entry in totals
        Num buys = Num::integer(0);
        Num sales = Num::integer(0);
    };
    void add_to_average(const celue& c);
    void publish_average();

    std::shared_ptr<detail::MarketCache> cache_;
    Average average_;
};

}  // namespace engine
