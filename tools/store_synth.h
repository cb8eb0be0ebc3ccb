// A realistic synthetic market-data store, the same for the same seed and sizes.
//
// The index sh.000001 plus stocks whose codes begin with "30" and others ("60", "68", "00"),
// over a trading calendar from a start date that skips weekends and a few holidays a year;
// random-walk prices within the daily price limits, with suspensions (days without a bar),
// late listings and delistings; "ST", "*ST" and "退市" marks; ex-rights events of every kind
// (cash, transfer, bonus and their combinations) that move the price on their ex-date, plus a
// few that never take effect (on a listing day or a non-trading day) and a later file that
// corrects some earlier records; one indicator table per trading day; and a prediction table.
//
// Header-only: used by tools/gen_store, the test helpers and the benchmarks.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/dates.h"
#include "common/random.h"
#include "common/textcodec.h"
#include "tools/store_writer.h"

namespace storegen {

struct SynthOptions {
    std::uint64_t seed = 1;
    int stocks30 = 1300;  // codes beginning with "30"
    int others = 200;     // codes beginning with "60", "68", "00"
    int days = 750;       // trading days
    std::string start = "2022-01-04";
    bool chars = true;       // one indicator table per trading day
    int chars_columns = 12;  // indicator columns per table (at most 12)
    bool preds = true;       // preds.csv
};

struct SynthSummary {
    std::vector<std::string> dates;  // the trading calendar (the index's dates)
    std::vector<std::string> codes30;
    std::vector<std::string> others;
    std::int64_t bars = 0;       // rows of all stock day files
    std::int64_t cq_events = 0;  // ex-rights rows written
};

// The generator of the synthetic store: the same numbers on every machine for a seed.
class SynthRng : public cf::Xoshiro256ss {
public:
    explicit SynthRng(std::uint64_t seed) : cf::Xoshiro256ss(seed) {}
    double uniform() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    int below(int n) noexcept { return static_cast<int>(uniform() * n); }                // [0, n)
    double normal(double mean, double sd) noexcept {
        const double u1 = 1.0 - uniform();
        const double u2 = uniform();
        return mean + sd * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
};

namespace detail {

inline double round2(double v) { return std::nearbyint(v * 100) / 100; }

// v with exactly `decimals` digits after the point (|v| < 9e14).
inline void append_fixed(std::string& out, double v, int decimals) {
    static constexpr std::int64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    const std::int64_t scale = kScale[decimals];
    std::int64_t n = static_cast<std::int64_t>(std::nearbyint(v * static_cast<double>(scale)));
    if (n < 0) {
        out += '-';
        n = -n;
    }
    out += std::to_string(n / scale);
    if (decimals > 0) {
        out += '.';
        std::string frac = std::to_string(n % scale);
        out.append(static_cast<std::size_t>(decimals) - frac.size(), '0');
        out += frac;
    }
}

// Short decimal text of a per-10 value (two decimals at most, no trailing zeros).
inline std::string per10_text(double v) {
    std::string s;
    append_fixed(s, v, 2);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

inline bool holiday(int month, int day) {
    switch (month) {
        case 1: return day <= 3;
        case 2: return day <= 6;
        case 4: return day == 4 || day == 5;
        case 5: return day <= 4;
        case 6: return day == 3;
        case 9: return day == 12;
        case 10: return day <= 7;
        default: return false;
    }
}

// Trading days from `start` on: no Saturdays, Sundays or holidays.
inline std::vector<std::string> trading_calendar(std::string_view start, int days) {
    std::vector<std::string> out;
    std::int64_t d = cf::parse_date_or_throw(start);
    while (static_cast<int>(out.size()) < days) {
        const std::int64_t weekday = ((d % 7) + 7 + 4) % 7;  // 0 Sunday .. 6 Saturday
        const cf::CivilDate c = cf::civil_from_days(d);
        if (weekday != 0 && weekday != 6 && !holiday(c.month, c.day)) out.push_back(cf::format_date(d));
        ++d;
    }
    return out;
}

struct CqEvent {
    int day;       // trading-day index of the ex-date
    double zhuan;  // per 10 shares
    double zeng;
    double cash;
};

}  // namespace detail

// Generates the store below out/stockhis (out must exist or be creatable).
inline SynthSummary generate_store(const fs::path& out, const SynthOptions& opt) {
    using detail::round2;
    SynthRng rng(opt.seed);
    SynthSummary sum;
    const int days = std::max(opt.days, 1);
    sum.dates = detail::trading_calendar(opt.start, days);
    const std::vector<std::string>& dates = sum.dates;
    const fs::path base = out / "stockhis";
    fs::create_directories(base / "shday");
    fs::create_directories(base / "szday");
    fs::create_directories(base / "zhishu");
    fs::create_directories(base / "chuquan");

    // The index, stored times 100.
    {
        std::vector<Bar> bars;
        bars.reserve(dates.size());
        double level = 3600;
        for (const std::string& d : dates) {
            const double prev = level;
            level = std::max(100.0, prev * (1 + rng.normal(0.0002, 0.011)));
            const double open = prev * (1 + rng.normal(0, 0.004));
            const double high = std::max(open, level) * (1 + std::fabs(rng.normal(0, 0.004)));
            const double low = std::min(open, level) * (1 - std::fabs(rng.normal(0, 0.004)));
            bars.push_back(Bar{d, round2(open * 100), round2(high * 100), round2(low * 100), round2(level * 100),
                               std::nearbyint(2e10 + rng.uniform() * 3e10)});
        }
        write_file(base / "zhishu" / "sh.000001.csv", day_file_text(bars));
    }

    // Codes and names.
    std::vector<std::string> codes;
    for (int i = 0; i < opt.stocks30; ++i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "30%04d", 1 + i % 9999);
        codes.emplace_back(buf);
        sum.codes30.emplace_back(buf);
    }
    static constexpr const char* kHeads[] = {"600", "688", "000", "002"};
    for (int i = 0; i < opt.others; ++i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s%03d", kHeads[i % 4], 1 + (i / 4) % 999);
        codes.emplace_back(buf);
        sum.others.emplace_back(buf);
    }
    static constexpr const char* kFirst[] = {"华", "信", "天", "宇", "中", "科", "通", "达", "恒", "泰", "金", "瑞",
                                             "安", "德", "新", "光", "东", "方", "长", "城", "海", "润", "博", "远"};
    static constexpr const char* kSecond[] = {"科技", "电子", "医药", "生物", "能源", "材料", "智能", "网络",
                                              "股份", "控股", "精密", "环保", "传媒", "软件", "电气", "化工"};
    std::vector<NameRow> names;
    names.reserve(codes.size());
    for (const std::string& code : codes) {
        std::string name = std::string(kFirst[rng.below(24)]) + kFirst[rng.below(24)] + kSecond[rng.below(16)];
        const double m = rng.uniform();
        std::string mark = m < 0.02 ? "ST" : m < 0.03 ? "*ST" : m < 0.04 ? "退市" : "";
        if (mark == "ST" || mark == "*ST") name.insert(0, mark);
        names.push_back(NameRow{code, name, mark});
    }
    write_file(base / "stocknames.csv", cf::encode(names_text(names), cf::Encoding::Gbk));

    // Stock day files, ex-rights events, and per-day closes for the indicator tables.
    const std::size_t n = codes.size();
    const auto nd = static_cast<std::size_t>(days);
    std::vector<float> closes(n * nd, 0.0f);  // 0: no bar that day
    std::vector<float> volumes(n * nd, 0.0f);
    std::map<int, std::vector<CqRow>> cq_by_year;  // ex-date year -> rows
    std::vector<CqRow> cq_corrections;             // later file: replaces wrong earlier rows
    for (std::size_t s = 0; s < n; ++s) {
        const std::string& code = codes[s];
        const double limit = (code.starts_with("30") || code.starts_with("68")) ? 0.2 : 0.1;
        int first = 0;
        if (rng.uniform() < 0.15) first = 1 + rng.below(std::max(1, days * 4 / 5));
        int last = days - 1;
        if (names[s].mark == "退市") last = std::max(first, days / 2 + rng.below(std::max(1, days / 2)));

        // Ex-rights events: about one in three stocks a year, on a bar day after the first.
        std::vector<detail::CqEvent> events;
        for (int y = 0; y * 245 < days; ++y) {
            if (rng.uniform() >= 0.35) continue;
            const int lo = std::max(first + 1, y * 245 + 90);
            const int hi = std::min(last, y * 245 + 160);
            if (lo > hi) continue;
            detail::CqEvent e{lo + rng.below(hi - lo + 1), 0, 0, 0};
            switch (rng.below(6)) {
                case 0: e.cash = 0.5 + rng.below(450) / 100.0; break;
                case 1: e.zhuan = static_cast<double>(std::array<int, 4>{2, 3, 5, 10}[rng.below(4)]); break;
                case 2: e.zeng = static_cast<double>(std::array<int, 4>{1, 2, 3, 5}[rng.below(4)]); break;
                case 3:
                    e.cash = 0.3 + rng.below(300) / 100.0;
                    e.zhuan = static_cast<double>(2 + rng.below(4));
                    break;
                case 4:
                    e.cash = 0.2 + rng.below(200) / 100.0;
                    e.zeng = static_cast<double>(1 + rng.below(3));
                    break;
                default:
                    e.cash = 0.25 + rng.below(250) / 100.0;
                    e.zhuan = 3;
                    e.zeng = 2;
                    break;
            }
            events.push_back(e);
        }

        std::vector<Bar> bars;
        const int days = last - first + 1;
        bars.reserve(static_cast<std::size_t>(days));
        double prev = round2(3 + rng.uniform() * 57);
        int suspended = 0;
        std::size_t next_event = 0;
        for (int d = first; d <= last; ++d) {
            const bool is_event = next_event < events.size() && events[next_event].day == d;
            if (d > first && !is_event) {
                if (suspended > 0) {
                    --suspended;
                    continue;
                }
                if (rng.uniform() < 0.004) {
                    suspended = rng.below(30);
                    continue;
                }
            }
            double base_price = prev;
            if (is_event) {
                const detail::CqEvent& e = events[next_event++];
                base_price = std::max(0.01, (prev - e.cash / 10) / (1 + e.zhuan / 10 + e.zeng / 10));
                CqRow row{code, detail::per10_text(e.zhuan), detail::per10_text(e.zeng), detail::per10_text(e.cash),
                          dates[static_cast<std::size_t>(d)]};
                if (rng.uniform() < 0.05) {
                    // An earlier file holds a wrong record that a later file corrects.
                    CqRow wrong = row;
                    wrong.cash = detail::per10_text(e.cash + 1);
                    cq_by_year[std::stoi(row.date.substr(0, 4))].push_back(wrong);
                    cq_corrections.push_back(row);
                } else {
                    cq_by_year[std::stoi(row.date.substr(0, 4))].push_back(row);
                }
                ++sum.cq_events;
            }
            const double ret = std::clamp(rng.normal(0.0003, 0.028), -limit, limit);
            const double close = std::max(0.01, round2(base_price * (1 + ret)));
            const double gap = std::clamp(rng.normal(0, 0.01), -limit, limit);
            const double open = std::max(0.01, round2(base_price * (1 + gap)));
            const double high = round2(std::max(open, close) * (1 + std::fabs(rng.normal(0, 0.008))));
            const double low = std::max(0.01, round2(std::min(open, close) * (1 - std::fabs(rng.normal(0, 0.008)))));
            const double volume = std::nearbyint(1e5 + rng.uniform() * 5e7);
            bars.push_back(Bar{dates[static_cast<std::size_t>(d)], open, high, low, close, volume});
            closes[s * nd + static_cast<std::size_t>(d)] = static_cast<float>(close);
            volumes[s * nd + static_cast<std::size_t>(d)] = static_cast<float>(volume);
            prev = close;
        }
        // Records that never take effect: one on the listing day, one on a non-trading day.
        if (first > 0 && rng.uniform() < 0.3) {
            cq_by_year[std::stoi(dates[static_cast<std::size_t>(first)].substr(0, 4))].push_back(
                CqRow{code, "", "", "1.2", dates[static_cast<std::size_t>(first)]});
            ++sum.cq_events;
        }
        if (rng.uniform() < 0.02) {
            const std::int64_t x = cf::parse_date_or_throw(dates[static_cast<std::size_t>(rng.below(days))]);
            const std::int64_t weekday = ((x % 7) + 7 + 4) % 7;  // 0 Sunday
            const std::string sunday = cf::format_date(x + (7 - weekday) % 7);
            cq_by_year[std::stoi(sunday.substr(0, 4))].push_back(CqRow{code, "10", "", "", sunday});
            ++sum.cq_events;
        }
        sum.bars += static_cast<std::int64_t>(bars.size());
        write_file(base / day_folder(code) / (code + ".csv"), day_file_text(bars));
    }
    for (const auto& [year, rows] : cq_by_year)
        write_file(base / "chuquan" / ("cq_" + std::to_string(year) + ".csv"), cq_text(rows));
    if (!cq_corrections.empty()) write_file(base / "chuquan" / "inc_cq_corrections.csv", cq_text(cq_corrections));

    // One indicator table per trading day: every stock, numbers only.
    if (opt.chars) {
        static constexpr const char* kCols[] = {"close",     "zdfudu",     "avg5",       "avg10",    "avg20", "vol",
                                                "vol_ratio", "division_1", "division_2", "turnover", "pe",    "score"};
        const int ncols = std::clamp(opt.chars_columns, 0, 12);
        std::string header = "code";
        for (int c = 0; c < ncols; ++c) header += std::string(",") + kCols[c];
        header += '\n';
        std::vector<double> last_close(n, 0), prev_close(n, 0);
        std::vector<std::array<double, 20>> window(n);
        std::vector<int> filled(n, 0);
        std::string text;
        for (std::size_t d = 0; d < nd; ++d) {
            text.assign(header);
            for (std::size_t s = 0; s < n; ++s) {
                const double c = closes[s * nd + d];
                const double v = volumes[s * nd + d];
                if (c > 0) {
                    prev_close[s] = last_close[s] > 0 ? last_close[s] : c;
                    last_close[s] = c;
                    window[s][static_cast<std::size_t>(filled[s] % 20)] = c;
                    ++filled[s];
                }
                const double lc = last_close[s] > 0 ? last_close[s] : 10.0;
                auto avg = [&](int k) {
                    const int m = std::min(k, filled[s]);
                    if (m == 0) return lc;
                    double t = 0;
                    for (int j = 0; j < m; ++j) t += window[s][static_cast<std::size_t>((filled[s] - 1 - j) % 20)];
                    return t / m;
                };
                const double values[12] = {lc,
                                           c > 0 && prev_close[s] > 0 ? (c - prev_close[s]) / prev_close[s] * 100 : 0,
                                           avg(5),
                                           avg(10),
                                           avg(20),
                                           v,
                                           0.2 + rng.uniform() * 3,
                                           rng.normal(0, 1),
                                           rng.normal(0.5, 0.3),
                                           rng.uniform() * 15,
                                           5 + rng.uniform() * 95,
                                           rng.uniform()};
                text += codes[s];
                for (int k = 0; k < ncols; ++k) {
                    text += ',';
                    detail::append_fixed(text, values[k], k == 5 ? 0 : 4);
                }
                text += '\n';
            }
            write_file(base / "chars" / (dates[d] + ".csv"), text);
        }
    }

    // Predictions: buys and sales among the day's traded "30" stocks; now and then a second
    // row for the same date (ignored by readers) or an empty sales cell.
    if (opt.preds) {
        std::string text = "date,buys,sales\n";
        std::vector<std::string> pool;
        for (std::size_t d = 0; d < nd; ++d) {
            pool.clear();
            for (std::size_t s = 0; s < sum.codes30.size(); ++s)
                if (closes[s * nd + d] > 0) pool.push_back(codes[s]);
            auto pick = [&](int k) {
                std::string out;
                for (int i = 0; i < k && !pool.empty(); ++i) {
                    if (i > 0) out += '|';
                    out += pool[static_cast<std::size_t>(rng.below(static_cast<int>(pool.size())))];
                }
                return out;
            };
            const std::string buys = pick(20);
            const std::string sales = rng.uniform() < 0.05 ? std::string() : pick(10);
            text.append(dates[d]).append(",").append(buys).append(",").append(sales).append("\n");
            if (rng.uniform() < 0.02) text += dates[d] + "," + pick(5) + "," + pick(3) + "\n";
        }
        write_file(base / "preds.csv", text);
    }
    return sum;
}

}  // namespace storegen
