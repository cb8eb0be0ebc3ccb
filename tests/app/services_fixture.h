// Set-up of the back-test and simulation tests: a logged-in API object on a temporary program
// directory that is also the working directory, a small generated market-data store in it, and
// a push sink that records every script the services run in the page.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/runs/runs.h"
#include "app_fixture.h"
#include "common/commfunc.h"
#include "common/jsonio.h"
#include "common/textcodec.h"
#include "support/store.h"
#include "tools/store_synth.h"

namespace apptest {

// One recorded push: the page function, the first argument of refreshDisplay (0 for
// displayProgress) and the last argument parsed as JSON (the text, or the metrics object).
struct Push {
    std::string function;
    int kind = 0;
    json arg;
};

// Parses "f(<json>)" or "f(<digit>,<json>)"; fails the test on any other form.
inline Push parse_push(const std::string& script) {
    Push p;
    const std::size_t open = script.find('(');
    EXPECT_NE(open, std::string::npos) << script;
    EXPECT_EQ(script.back(), ')') << script;
    p.function = script.substr(0, open);
    std::string inner = script.substr(open + 1, script.size() - open - 2);
    if (p.function == "refreshDisplay") {
        EXPECT_TRUE(inner.size() > 2 && (inner[0] == '1' || inner[0] == '2') && inner[1] == ',') << script;
        p.kind = inner[0] - '0';
        inner = inner.substr(2);
    }
    p.arg = cf::parse_json(inner);
    return p;
}

// A strategy configuration that buys from the indicator `score` above 0.2.
inline json strategy_config(const std::string& start, const std::string& end, int runs) {
    json formula = {{"sourceIndicator", "score"}, {"sourceDays", 0},    {"operation", "greater"},
                    {"targetType", "value"},      {"targetValue", 0.2}, {"targetDays", 0}};
    return json{{"strategyName", "动量"}, {"startDate", start},
                {"endDate", end},         {"randomRuns", runs},
                {"buyThreshold", 2},      {"maxHoldStocks", 4},
                {"maxBuyStocks", 2},      {"initialFund", 10000},
                {"commission", 0.0003},   {"stampTax", 0.001},
                {"transferFee", 0.00002}, {"stopLoss", 0.05},
                {"basePred", false},      {"indicators", json::array({formula})}};
}

// A published, enabled record of the strategy `id` (a null leaves the member out).
inline json record(const std::string& id, json amount = 10, json clones = 3, json enabled = true) {
    json r = {{"id", id}, {"strategyName", "策略" + id}, {"publishTime", "2023-01-01 00:00:00"}};
    if (!enabled.is_null()) r["enabled"] = enabled;
    if (!amount.is_null()) r["initialAmount"] = amount;
    if (!clones.is_null()) r["cloneCount"] = clones;
    return r;
}

// The small generated store the service tests run on: 30 days of 14 "30" stocks and 4 others.
inline storegen::SynthOptions small_store_options() {
    storegen::SynthOptions opt;
    opt.seed = 11;
    opt.stocks30 = 14;
    opt.others = 4;
    opt.days = 30;
    opt.start = "2023-03-01";
    return opt;
}

class ServicesTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        summary = storegen::generate_store(tmp.path(), small_store_options());
        cd = std::make_unique<testsupport::ScopedChdir>(tmp.path());
        record_pushes();
        login_admin();
    }

    void record_pushes() {
        api->page().set_page_push([this](const std::string& s) {
            std::lock_guard lock(mu);
            scripts.push_back(s);
            return true;
        });
    }
    // The pushes recorded since the last call, parsed.
    std::vector<Push> take_pushes() {
        std::vector<std::string> got;
        {
            std::lock_guard lock(mu);
            got.swap(scripts);
        }
        std::vector<Push> out;
        for (const std::string& s : got) out.push_back(parse_push(s));
        return out;
    }
    std::vector<std::string> take_scripts() {
        std::lock_guard lock(mu);
        std::vector<std::string> got;
        got.swap(scripts);
        return got;
    }

    // The index with only its first `days` rows (all of them for a negative count).
    void index_days(int days) {
        if (full_index.empty()) full_index = tmp.read_bytes("stockhis/zhishu/sh.000001.csv");
        if (days < 0) {
            tmp.write_bytes("stockhis/zhishu/sh.000001.csv", full_index);
            return;
        }
        std::string text;
        std::size_t pos = 0;
        for (int line = 0; line <= days; ++line) pos = full_index.find('\n', pos) + 1;
        tmp.write_bytes("stockhis/zhishu/sh.000001.csv", full_index.substr(0, pos));
    }

    void publish(const json& records) { put_json("localdata/publish.json", records); }

    void put_config(const std::string& name, const json& cfg) {
        tmp.write_bytes("celue/cfgs/" + name, cf::dump_json(cfg, 2));
    }
    void put_json(const std::string& rel, const json& j) { tmp.write_bytes(rel, cf::dump_json(j, 2)); }
    // Sets the `mark` of `code` in the stock list ("ST" or "退市" leave it out).
    void mark_stock(const std::string& code, const std::string& mark) {
        const std::string text = cf::decode(tmp.read_bytes("stockhis/stocknames.csv"), cf::Encoding::Gbk);
        std::string out;
        for (const std::string& line : cf::split(text, '\n')) {
            if (line.empty()) continue;
            std::vector<std::string> f = cf::split(line, ',');
            if (f.size() == 3 && f[0] == code) f[2] = mark;
            out += f.at(0) + "," + f.at(1) + "," + f.at(2) + "\n";
        }
        tmp.write_bytes("stockhis/stocknames.csv", cf::encode(out, cf::Encoding::Gbk));
    }
    // Puts `codes` first in the indicator table of every day from `first` on, with the best
    // score, so that every clone draws them among its candidates.
    void put_first_in_chars(const std::vector<std::string>& codes, std::size_t first = 0) {
        for (std::size_t d = first; d < dates().size(); ++d) {
            const std::string file = "stockhis/chars/" + dates()[d] + ".csv";
            const std::string text = tmp.read_bytes(file);
            const std::size_t eol = text.find('\n');
            const std::string header = text.substr(0, eol);
            const std::size_t ncols = cf::split(header, ',').size();
            std::string rows;
            for (const std::string& c : codes) {
                rows += c;
                for (std::size_t k = 1; k < ncols; ++k) rows += ",0.9";
                rows += "\n";
            }
            tmp.write_bytes(file, header + "\n" + rows + text.substr(eol + 1));
        }
    }
    const std::vector<std::string>& dates() const { return summary.dates; }

    storegen::SynthSummary summary;
    std::string full_index;  // the index file as generated, once index_days has cut it
    std::unique_ptr<testsupport::ScopedChdir> cd;
    std::mutex mu;
    std::vector<std::string> scripts;
};

}  // namespace apptest
