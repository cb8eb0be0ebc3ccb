// A small market for the engine's tests: a store written into a temporary folder (which is the
// working directory while the fixture lives), its stocks loaded into a stock map, an ex-rights
// table built in memory and the index as the benchmark.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonio.h"
#include "engine/celue.h"
#include "market/stocks.h"
#include "support/store.h"
#include "support/tempdir.h"

namespace enginetest {

using testsupport::Bar;
using testsupport::Security;

// A bar with the given open, low and close (high above all of them).
inline Bar bar(std::string date, double open, double low, double close) {
    const double high = std::max(open, close) + 0.5;
    return Bar{std::move(date), open, high, low, close, 100000};
}

class Market {
public:
    // Writes the securities (the index sh.000001 among them) and loads every stock of them.
    explicit Market(std::vector<Security> securities, std::vector<testsupport::NameRow> names = {})
        : cqs(std::make_shared<stocks::CqTable>()) {
        testsupport::Store store;
        store.securities = std::move(securities);
        if (!names.empty()) store.names = names;
        testsupport::write_store(tmp.path(), store);
        cd = std::make_unique<testsupport::ScopedChdir>(tmp.path());
        stocks::StockNames stocknames;
        for (const auto& n : names) stocknames.set(n.code, cf::Value(n.name));
        auto map = std::make_shared<engine::StockMap>();
        for (const Security& s : store.securities) {
            if (s.code == "sh.000001") {
                dp = std::make_shared<stocks::stockbase>(s.code);
            } else {
                (*map)[s.code] = std::make_shared<stocks::stockbase>(s.code, nullptr, "", false, &stocknames);
            }
        }
        alls = map;
    }

    // Adds an ex-rights record (per single share) of `code` on `date`.
    void add_cq(const std::string& code, const std::string& date, double cash, double stockps, double stockzz) {
        stocks::CqRecords recs;
        if (const auto* old = cqs->get(code); old && *old) recs = **old;
        recs.set(date, stocks::CqRecord{cash, stockps, stockzz});
        cqs->set(code, recs);
    }

    std::shared_ptr<engine::series> run(const cf::json& config, std::optional<std::string> base = "./celue",
                                        bool clmakedir = false) {
        cfg = std::make_shared<cf::json>(config);
        return std::make_shared<engine::series>(cfg, alls, cqs, dp, base, clmakedir);
    }

    testsupport::TempDir tmp;
    std::unique_ptr<testsupport::ScopedChdir> cd;
    std::shared_ptr<const engine::StockMap> alls;
    std::shared_ptr<stocks::CqTable> cqs;
    std::shared_ptr<const stocks::stockbase> dp;
    std::shared_ptr<cf::json> cfg;
};

// The configuration of the worked examples: a "30" code, commission 0.0003, stamp tax 0.001,
// buy threshold 2 (limit 0.98 of the open), stop-loss 0.05, one slot of 10000, one clone.
inline cf::json example_config() {
    return cf::json{{"id", "t1"},           {"randomRuns", 1},          {"commission", 0.0003},
                    {"stampTax", 0.001},    {"transferFee", 0.00002},   {"buyThreshold", 2},
                    {"stopLoss", 0.05},     {"maxHoldStocks", 1},       {"maxBuyStocks", 5},
                    {"initialFund", 10000}, {"startDate", "2024-01-02"}};
}

}  // namespace enginetest
