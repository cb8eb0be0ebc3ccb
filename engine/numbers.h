// Arithmetic helpers of the engine: rounding into a Num, sums that keep integer versus double,
// floating-point floor division and the whole shares of an ex-rights ratio.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/commfunc.h"
#include "engine/records.h"

namespace engine {

// The double rounded to 2 (4) decimals, half to even; the integer 0 when it cannot be rounded.
inline Num f2(double v) noexcept {
    const auto r = cf::round_to(v, 100.0);
    return r ? Num::real(*r) : Num::integer(0);
}
inline Num f4(double v) noexcept {
    const auto r = cf::round_to(v, 10000.0);
    return r ? Num::real(*r) : Num::integer(0);
}

// a + b: an integer when both are integers, else a double.
inline Num add(const Num& a, const Num& b) noexcept {
    if (a.is_int() && b.is_int()) return Num::integer(a.i() + b.i());
    return Num::real(a.d() + b.d());
}
// x * n as a double.
inline Num mul(double x, const Num& n) noexcept { return Num::real(x * n.d()); }

// Floor of a / b as floating-point floor division computes it: from the remainder of fmod, so
// that it is the floor of the exact quotient (16664.998 by 980.294 gives 16, not 17).
inline double floor_div(double vx, double wx) {
    if (wx == 0) throw std::domain_error("floor division by zero");
    double mod = std::fmod(vx, wx);
    double div = (vx - mod) / wx;
    if (mod != 0) {
        if ((wx < 0) != (mod < 0)) div -= 1.0;
    }
    double floordiv;
    if (div != 0) {
        floordiv = std::floor(div);
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        floordiv = std::copysign(0.0, vx / wx);
    }
    return floordiv;
}

// The whole part of `d` (cut toward zero) as an integer; none when `d` is not finite or too large
// for one.
inline std::optional<std::int64_t> whole_part(double d) noexcept {
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
}

// Rounds half to even to an integer; throws for a value that is not finite.
inline std::int64_t round_half_even(double v) {
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) throw std::domain_error("cannot round " + std::to_string(v));
    return static_cast<std::int64_t>(std::nearbyint(v));
}

// The whole shares of a product of shares and a per-share ratio, as its decimal value reads:
// rounded to 6 decimals first (100 * 0.29 is 28.999999999999996 in doubles, and gives 29).
inline std::int64_t whole_shares(double product) {
    if (const auto r = cf::round_to(product, 1e6))
        if (const auto shares = whole_part(*r)) return *shares;
    throw std::domain_error("cannot count the shares of " + std::to_string(product));
}

// Stores the eight values of an evaluation into the metric fields, in order.
inline void assign_metrics(const std::vector<cf::Value>& v, std::initializer_list<std::optional<Num>*> fields) {
    if (v.size() != fields.size())
        throw std::runtime_error("an evaluation gives " + std::to_string(fields.size()) + " values, not " +
                                 std::to_string(v.size()));
    std::vector<Num> nums;
    nums.reserve(v.size());
    for (const cf::Value& x : v) nums.push_back(Num::from_value(x));
    std::size_t k = 0;
    for (std::optional<Num>* f : fields) *f = nums[k++];
}

}  // namespace engine
