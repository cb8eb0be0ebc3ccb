// The comparison operators: their texts, and tinypd's `compare` with an operator already parsed.
#include "common/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/tinypd.h"

namespace {

using cf::CompareOp;
using cf::tinypd;
using cf::Value;

// Each operator's text paired with its enum value; both loops below walk these eight pairs, so an
// operator missing from this table is not checked by either test.
const std::pair<const char*, CompareOp> kOps[] = {
    {"==", CompareOp::Eq}, {">=", CompareOp::Ge}, {"<=", CompareOp::Le}, {"!=", CompareOp::Ne},
    {"<", CompareOp::Lt},  {">", CompareOp::Gt},  {"in", CompareOp::In}, {"not in", CompareOp::NotIn},
};

TEST(CompareOp, EachTextParsesToItsOperatorAndBack) {
    for (const auto& [text, op] : kOps) {
        // The streamed text names the failing row, because an unlabelled mismatch inside the loop
        // would not say which operator broke.
        EXPECT_EQ(cf::parse_compare_op(text), op) << text;
        EXPECT_STREQ(cf::compare_op_text(op), text);
    }
    // Parsing is exact, with no trimming, no case folding and no collapsing of inner blanks, so
    // near misses such as " ==", "IN" or "not  in" give Unknown.
    for (const char* other : {"", "=", "<>", "=>", " ==", "== ", "IN", "notin", "not  in", "Not in", "equal"})
        EXPECT_EQ(cf::parse_compare_op(other), CompareOp::Unknown) << "'" << other << "'";
    EXPECT_STREQ(cf::compare_op_text(CompareOp::Unknown), "?");
}

// The result of `compare`, or the text of its error.
std::string outcome(const std::optional<bool>& r) { return r ? (*r ? "true" : "false") : "no value"; }
// Folds a returned optional and a thrown runtime_error into one string, so one equality can
// compare the enum form with the text form, error wording included; Op is either CompareOp or a
// text.
template <class Op>
std::string outcome_of(const Value& a, Op op, const Value& b) {
    try {
        return outcome(tinypd::compare(a, op, b));
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(CompareOp, ParsedOperatorsCompareAsTheirTexts) {
    const std::vector<Value> values = {Value(std::int64_t{1}),
                                       Value(2.5),
                                       Value(std::nan("")),
                                       Value("a"),
                                       Value("ab"),
                                       Value(""),
                                       Value(cf::List{Value(std::int64_t{1}), Value("a")}),
                                       Value()};
    // Eight operators, eight left values and eight right values give 512 checks that the enum form
    // acts exactly like the text form, for NaN, the empty text, the list and a default Value too.
    for (const auto& [text, op] : kOps)
        for (const Value& a : values)
            for (const Value& b : values)
                EXPECT_EQ(outcome_of(a, op, b), outcome_of(a, text, b))
                    << cf::to_text(a) << " " << text << " " << cf::to_text(b);
    // An operator that is not known, whether given as Unknown or as unparseable text such as "~",
    // yields no value rather than throwing.
    EXPECT_EQ(outcome_of(Value(1.0), CompareOp::Unknown, Value(1.0)), "no value");
    EXPECT_EQ(outcome_of(Value(1.0), "~", Value(1.0)), "no value");
}

TEST(CompareOp, ErrorsNameTheOperatorByItsText) {
    struct Case {
        Value a;
        CompareOp op;
        Value b;
        const char* error;
    };
    const std::vector<Case> cases = {
        {Value("a"), CompareOp::Gt, Value(1.0), "cannot compare text 'a' with number 1.0 under '>'"},
        {Value(""), CompareOp::Lt, Value(1.0), "cannot compare text '' with number 1.0 under '<'"},
        {Value(2.5), CompareOp::Ge, Value("b"), "cannot compare number 2.5 with text 'b' under '>='"},
        {Value(), CompareOp::Le, Value(std::int64_t{3}), "cannot compare none None with number 3 under '<='"},
        {Value(1.0), CompareOp::In, Value("abc"),
         "'in' with a text on the right needs a text on the left, not number 1.0"},
        {Value("x"), CompareOp::NotIn, Value(std::int64_t{5}),
         "'not in' needs a text or a list on the right, not number 5"},
    };
    // Each case runs once with the enum and once with the text compare_op_text gives back, and
    // both must give the same message.
    for (const Case& c : cases) {
        EXPECT_EQ(outcome_of(c.a, c.op, c.b), std::string("error: ") + c.error);
        EXPECT_EQ(outcome_of(c.a, cf::compare_op_text(c.op), c.b), std::string("error: ") + c.error);
    }
}

}  // namespace
