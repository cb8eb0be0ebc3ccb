// A generated store (small sizes) with every "30" stock loaded, its ex-rights table and names,
// for the engine tests that trade over many days. The store folder is the working directory
// while the object lives.
#pragma once

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/celue.h"
#include "market/stocks.h"
#include "support/store.h"
#include "support/tempdir.h"
#include "tools/store_synth.h"

namespace enginetest {

class RandomMarket {
public:
    explicit RandomMarket(std::uint64_t seed = 7, int stocks30 = 40, int days = 160) {
        storegen::SynthOptions opt;
        opt.seed = seed;
        opt.stocks30 = stocks30;
        opt.others = 4;
        opt.days = days;
        opt.chars = false;
        opt.preds = false;
        summary = storegen::generate_store(tmp.path(), opt);
        cd = std::make_unique<testsupport::ScopedChdir>(tmp.path());
        const stocks::StockNames names = stocks::load_stockname();
        cqs = std::make_shared<const stocks::CqTable>(stocks::load_cqs(summary.codes30));
        auto map = std::make_shared<engine::StockMap>();
        for (const std::string& code : summary.codes30)
            (*map)[code] = std::make_shared<stocks::stockbase>(code, cqs, "", false, &names);
        alls = map;
        dp = std::make_shared<stocks::stockbase>("sh.000001");
        dates = dp->get_trade_dates(summary.dates.front(), summary.dates.back());
    }

    // Screening results of every date, made up at random but the same for a seed: `buys` codes
    // to buy and `sales` codes to sell each day.
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> screens(std::uint64_t seed,
                                                                                       std::size_t buys,
                                                                                       std::size_t sales) const {
        std::mt19937_64 rng(seed);
        std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> out;
        for (std::size_t d = 0; d < dates.size(); ++d) {
            std::vector<std::string> pool = summary.codes30;
            std::shuffle(pool.begin(), pool.end(), rng);
            std::vector<std::string> b(pool.begin(),
                                       pool.begin() + static_cast<std::ptrdiff_t>(std::min(buys, pool.size())));
            std::shuffle(pool.begin(), pool.end(), rng);
            std::vector<std::string> s(pool.begin(),
                                       pool.begin() + static_cast<std::ptrdiff_t>(std::min(sales, pool.size())));
            out.emplace_back(std::move(b), std::move(s));
        }
        return out;
    }

    testsupport::TempDir tmp;
    storegen::SynthSummary summary;
    std::unique_ptr<testsupport::ScopedChdir> cd;
    std::shared_ptr<const stocks::CqTable> cqs;
    std::shared_ptr<const engine::StockMap> alls;
    std::shared_ptr<const stocks::stockbase> dp;
    std::vector<std::string> dates;
};

}  // namespace enginetest
