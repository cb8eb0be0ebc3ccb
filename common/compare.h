// The comparison operators of the tables: the tests of `tinypd`'s `compare` and filters, and the
// cell tests of the screening.
#pragma once

#include <cstdint>
#include <string_view>

namespace cf {

// One test of a value against another. `Unknown` stands for an operator text outside the list:
// `tinypd::compare` gives no value for it, so it passes no cell.
enum class CompareOp : std::uint8_t { Eq, Ge, Le, Ne, Lt, Gt, In, NotIn, Unknown };

// The operator of an operator text: "==", ">=", "<=", "!=", "<", ">", "in", "not in"; `Unknown` for
// any other text.
constexpr CompareOp parse_compare_op(std::string_view s) noexcept {
    if (s == "==") return CompareOp::Eq;
    if (s == ">=") return CompareOp::Ge;
    if (s == "<=") return CompareOp::Le;
    if (s == "!=") return CompareOp::Ne;
    if (s == "<") return CompareOp::Lt;
    if (s == ">") return CompareOp::Gt;
    if (s == "in") return CompareOp::In;
    if (s == "not in") return CompareOp::NotIn;
    return CompareOp::Unknown;
}

// The operator text of `op`, as error messages show it; "?" for `Unknown`.
constexpr const char* compare_op_text(CompareOp op) noexcept {
    switch (op) {
        case CompareOp::Eq: return "==";
        case CompareOp::Ge: return ">=";
        case CompareOp::Le: return "<=";
        case CompareOp::Ne: return "!=";
        case CompareOp::Lt: return "<";
        case CompareOp::Gt: return ">";
        case CompareOp::In: return "in";
        case CompareOp::NotIn: return "not in";
        case CompareOp::Unknown: break;
    }
    return "?";
}

}  // namespace cf
