#include "engine/metrics.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "common/commfunc.h"
#include "market/stocks.h"

namespace engine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sums run plainly from the first element to the last. The order only shows in degenerate cases,
// such as an unchanging curve whose excess returns all equal: their mean may then differ from the
// value by a rounding step, which leaves a tiny standard deviation instead of 0.
double sum(const std::vector<double>& x) noexcept {
    double s = 0.0;
    for (const double v : x) s = s + v;
    return s;
}

// Mean; not-a-number for no value.
double mean(const std::vector<double>& x) noexcept { return sum(x) / static_cast<double>(x.size()); }

// Sum of the squared deviations from the mean.
double squared_deviations(const std::vector<double>& x, double m) noexcept {
    double s = 0.0;
    for (const double v : x) {
        const double d = v - m;
        s = s + d * d;
    }
    return s;
}

// Sum of the products of the deviations of x and y from their means (same lengths).
double product_deviations(const std::vector<double>& x, double mx, const std::vector<double>& y, double my) noexcept {
    double s = 0.0;
    for (std::size_t k = 0; k < x.size(); ++k) s = s + (x[k] - mx) * (y[k] - my);
    return s;
}

// A sum of squares or products over a divisor; not-a-number when the divisor is not positive
// (too few values for it).
double over(double s, double divisor) noexcept { return divisor > 0 ? s / divisor : kNaN; }

// Population variance (divisor n) and standard deviation.
double pvar(const std::vector<double>& x) noexcept {
    const double n = static_cast<double>(x.size());
    return over(squared_deviations(x, mean(x)), n);
}
double pstd(const std::vector<double>& x) noexcept { return std::sqrt(pvar(x)); }

// Index of the first largest element; a not-a-number counts as larger than any number (its first
// occurrence wins). `x` is not empty.
std::size_t argmax(const std::vector<double>& x, std::size_t count) noexcept {
    std::size_t best = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (std::isnan(x[k])) return k;
        if (x[k] > x[best]) best = k;
    }
    return best;
}

// Daily returns of a curve: curve(k) / curve(k - 1) - 1 for k = 1 .. n - 1.
std::vector<double> daily_returns(const std::vector<double>& curve) {
    std::vector<double> out;
    if (curve.size() > 1) out.reserve(curve.size() - 1);
    for (std::size_t k = 1; k < curve.size(); ++k) out.push_back(curve[k] / curve[k - 1] - 1);
    return out;
}

std::vector<cf::Value> zeros() { return std::vector<cf::Value>(8, cf::Value(std::int64_t{0})); }

}  // namespace

double max_drawdown(const std::vector<double>& curve) {
    if (curve.empty()) throw std::invalid_argument("max_drawdown: empty curve");
    // Fall below the running maximum; the running maximum keeps a not-a-number once met.
    std::vector<double> fall(curve.size());
    double peak = curve[0];
    for (std::size_t k = 0; k < curve.size(); ++k) {
        const double v = curve[k];
        if (k > 0) peak = (std::isnan(peak) || std::isnan(v)) ? kNaN : (v > peak ? v : peak);
        fall[k] = peak - v;
    }
    const std::size_t i = argmax(fall, fall.size());
    const std::size_t j = i == 0 ? 0 : argmax(curve, i);
    return (curve[j] - curve[i]) / curve[j];
}

std::vector<cf::Value> cal_evals(const std::vector<AssetEntry>& assets, const stocks::stockbase& dp,
                                 std::optional<std::string> startdate) {
    if (assets.empty()) return zeros();

    // The first and last dates in text order. A history whose dates ascend strictly (as a run
    // writes it) is looked up by walking it beside the window; any other goes through a map of
    // date -> value, the later entry of a date winning.
    bool ascending = true;
    for (std::size_t k = 1; k < assets.size() && ascending; ++k) ascending = assets[k - 1].date < assets[k].date;
    std::unordered_map<std::string_view, double> values;
    const auto map_values = [&] {
        values.reserve(assets.size());
        for (const AssetEntry& e : assets) values.insert_or_assign(std::string_view(e.date), e.asset.d());
    };
    std::string_view mindate = assets.front().date;
    std::string_view maxdate = assets.back().date;
    if (!ascending) {
        map_values();
        maxdate = mindate;
        for (const AssetEntry& e : assets) {
            if (e.date < mindate) mindate = e.date;
            if (e.date > maxdate) maxdate = e.date;
        }
    }
    if (startdate) mindate = *startdate;

    const auto row_of = [&](std::string_view d) {
        const std::optional<std::int64_t> row = dp.row_of(d);
        if (!row) throw std::out_of_range("the date '" + std::string(d) + "' is not a trading day of " + dp.code);
        return *row;
    };
    const std::int64_t dpminidx = row_of(mindate);
    const std::int64_t dpmaxidx = row_of(maxdate);

    // The window: the benchmark's rows from the first date to the last, with its index curve.
    const stocks::NumCol& closes = dp.col("close");
    const stocks::TextCol& idxdates = dp.idxdates();
    const auto close_at = [&](std::int64_t row) {
        if (row < 0 || static_cast<std::size_t>(row) >= closes.size())
            throw std::out_of_range("row " + std::to_string(row) + " is outside the close column of " + dp.code);
        return closes[static_cast<std::size_t>(row)];
    };
    const double o = close_at(dpminidx);
    std::vector<double> dparr;
    std::vector<std::string_view> dpdates;
    if (dpmaxidx >= dpminidx) {
        dparr.reserve(static_cast<std::size_t>(dpmaxidx - dpminidx + 1));
        dpdates.reserve(dparr.capacity());
    }
    for (std::int64_t row = dpminidx; row <= dpmaxidx; ++row) {
        dparr.push_back(close_at(row) / o);
        dpdates.push_back(idxdates.at(static_cast<std::size_t>(row)));
    }

    // The strategy curve: net values against the first value in the window.
    std::vector<double> arr;
    arr.reserve(dpdates.size());
    double ao = 0;
    double lastjz = 1;
    // The walk needs the window's dates ascending too.
    bool walk = ascending;
    for (std::size_t k = 1; k < dpdates.size() && walk; ++k) walk = dpdates[k - 1] < dpdates[k];
    if (ascending && !walk) map_values();
    std::size_t next = 0;  // the walk's place in the history
    const auto value_on = [&](std::string_view d) -> std::optional<double> {
        if (!walk) {
            const auto it = values.find(d);
            if (it == values.end()) return std::nullopt;
            return it->second;
        }
        while (next < assets.size() && std::string_view(assets[next].date) < d) ++next;
        if (next < assets.size() && assets[next].date == d) return assets[next].asset.d();
        return std::nullopt;
    };
    for (const std::string_view d : dpdates) {
        double jz = lastjz;
        if (const std::optional<double> found = value_on(d)) {
            const double value = *found;
            if (ao == 0) ao = value;
            if (ao == 0) throw std::domain_error("the first asset value of the window (" + std::string(d) + ") is 0");
            jz = value / ao;
            lastjz = jz;
        }
        arr.push_back(jz);
    }

    const std::size_t n = arr.size();
    if (n == 0) return zeros();

    // Returns.
    const double total_ret = arr.back() - 1;
    const double sz_ret = dparr.back() - 1;
    const double years = kTradingDays / static_cast<double>(n);
    const double annual_ret = std::pow(1 + total_ret, years) - 1;
    const double sz_annual = std::pow(1 + sz_ret, years) - 1;

    // Maximum drawdowns.
    const double p_d = max_drawdown(arr);
    const double dp_p_d = max_drawdown(dparr);

    // Beta: covariance of the benchmark's and the strategy's daily returns over the variance of
    // the benchmark's, both with the sample divisor m - 1, so that beta is the least-squares
    // slope. Fewer than two returns leave it undefined.
    const std::vector<double> tmparr = daily_returns(arr);
    const std::vector<double> tmpdparr = daily_returns(dparr);
    const double m = static_cast<double>(tmparr.size());
    const double mean_dp = mean(tmpdparr);
    const double mean_s = mean(tmparr);
    const double cov = over(product_deviations(tmpdparr, mean_dp, tmparr, mean_s), m - 1);
    const double var = over(squared_deviations(tmpdparr, mean_dp), m - 1);
    const double beta = cov / var;
    const double alpha = annual_ret - (kFreeRiskAnnual + beta * (sz_annual - kFreeRiskAnnual));

    // Sharpe ratio of the excess daily returns (population standard deviation).
    std::vector<double> exRet;
    exRet.reserve(tmparr.size());
    for (const double r : tmparr) exRet.push_back(r - kFreeRiskDaily);
    const double sharp = std::sqrt(kTradingDays) * mean(exRet) / pstd(exRet);

    std::vector<cf::Value> out;
    out.reserve(8);
    for (const double v : {total_ret, sz_ret, annual_ret, p_d, dp_p_d, beta, alpha, sharp})
        out.push_back(cf::float_4(cf::Value(v)));
    return out;
}

}  // namespace engine
