// Binding checks, run as a `temporal` block runs them: every message with its
// exact text, located at the block's inner text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/temporal/blocks.h"
#include "extension/temporal/check.h"
#include "extension/temporal/parse.h"
#include "test_util.h"

namespace kestrum {
namespace check_test {

// The message templates, as users read them: `{}` takes the next value, `{0}`
// and `{1}` repeat one; any other brace is literal.
const char* const TEMPLATES[] = {
    "",
    // 1
    "existential variable `{}` is not range-restricted by any positive atom in the `exists` body; "
    "bind it with a predicate field (`P{ f: {0} }`), a `tp({0})`, or an equality (`(count …) == {0}`)",
    // 2
    "`{}` is a reserved word and cannot be used as a binder name; `principal`, `action`, `resource`, "
    "and `context` are the Cedar request variables — rename the `exists` / `for` / `tp` variable",
    // 3
    "aggregation sums `{}`, which is not one of its `for` binders ({}); the summed variable must "
    "appear in the `for` list (the sum is computed over the `for` columns)",
    // 4
    "`for`-variable `{}` does not occur in the aggregation body ({}); a group-by variable must be "
    "used in the `where` body, otherwise the grouping ranges over an unbounded domain",
    // 5
    "aggregation `for`-variable `{}` is not range-restricted by any positive atom in the `where` body; "
    "bind it with a predicate field (`P{ f: {0} }`), a `tp({0})`, or an equality (`(count …) == {0}`) "
    "— an occurrence under a negation or in the left operand of a `since` does not restrict",
    // 6
    "variable `{}` is used in the aggregation body but is bound by neither the `for` list ({}) nor an "
    "enclosing binder; add it to the `for` list",
    // 7
    "variable `{}` is free in this temporal condition (bound by no `exists` binder or aggregation `for` "
    "list); a temporal condition must be closed — wrap it as `exists ({0}: <type>). (…)`, or use `*` "
    "to match any value",
    // 8
    "variable `{}` is used in the left operand of a `since` but is restricted neither by the `since` "
    "anchor (its right operand) nor by a preceding conjunct; the left of a `since` is a per-step "
    "condition and cannot bind `{0}` — restrict it in the anchor or in a conjunct before the `since`",
    // 9
    "the equality binding `{}` reads `{}` inside its aggregate operand (`{1}` is used in the "
    "aggregation body but not bound by its `for` list), and `{1}` is not range-restricted by a "
    "preceding conjunct; place the conjunct that binds `{1}` before the equality, widening the "
    "`exists` scope if needed",
    // 10
    "variable `{}` is used in a filter (a comparison or negation) that is not range-restricted by a "
    "preceding conjunct; place a conjunct that binds `{0}` (a predicate, `tp`, or a binding equality) "
    "before it",
    // 11
    "an aggregate (`sum`/`count`) may appear only as the immediate operand of a comparison, not as a "
    "predicate-argument value or nested in another term",
    // 12: an `exists` binder written as a macro slot outside a `def temporal` body
    "`exists` binder `{}` must be a plain name; a macro parameter (`?x`) or macro binder (`$x`) may "
    "name an `exists` binder only inside a `def temporal` body",
};

// Expands one template. A `{}` takes the next unused value in order. `{0}` and `{1}` repeat the
// value at that index without moving the `{}` counter. Any other character, including a lone
// brace, is copied as is. Example: message(9, {"n", "x"}) fills the two `{}` with `n` and `x`, and
// each later `{1}` with `x` again. A missing value makes `values.at` throw std::out_of_range, so a
// wrong count fails loudly.
std::string message(int number, std::vector<std::string> values = {}) {
    const std::string text = TEMPLATES[number];
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // `compare` clamps the length at the end of the text, so a final lone `{` falls through to
        // the literal copy.
        if (text.compare(i, 2, "{}") == 0) {
            out += values.at(next++);
            // Skips the `}`; the loop's own increment moves past the pair.
            ++i;
        } else if (text.compare(i, 3, "{0}") == 0 || text.compare(i, 3, "{1}") == 0) {
            // The digit after `{` gives the index, so `{1}` reads values[1].
            out += values.at(static_cast<std::size_t>(text[i + 1] - '0'));
            // Together with the loop increment this skips all three characters.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Where the block's inner text sits in an imagined policy source.
constexpr std::uint64_t BLOCK_START = 100;

// Reads `text` as a block's inner text placed at [100, 100 + size). An error must cover exactly
// that range. A 10-byte text must fail at 100..110, or the result becomes "misplaced: …" with the
// whole error, and no case expecting a message can pass.
std::string block_result(const std::string& text) {
    auto block = parse_temporal_block(text, BLOCK_START, BLOCK_START + text.size());
    if (block) return "ok";
    const SpannedError& error = block.error();
    if (error.start != BLOCK_START || error.end != BLOCK_START + text.size()) {
        return "misplaced: " + debug_string(error);
    }
    return error.message;
}

// One table row: a name for the failure output, the block's inner text, and the expected result.
struct Case {
    const char* name;
    std::string text;
    std::string expected;  // "ok" or the message
};

// Uses EXPECT rather than ASSERT, so every case in a table runs and reports even after one fails.
void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(block_result(c.text), c.expected) << c.name << ": " << c.text;
}

const std::string OK = "ok";

// Reserved names are matched exactly: a different case (`Principal`) or a longer word (`contexts`)
// is accepted. Each binder kind is covered: `exists`, `tp` and the aggregation `for` list.
TEST(TemporalChecks, ReservedBinderNames) {
    run({
        {"exists", R"(exists (principal: User). P::"p"::k { u: principal })", message(2, {"principal"})},
        {"tp", R"(exists (t: Timepoint). tp(t) && tp(resource))", message(2, {"resource"})},
        {"for", R"(exists (n: Long). (count for (context: Timepoint). where (tp(context))) == n)",
         message(2, {"context"})},
        {"exists action", R"(exists (action: A). P::"p"::k { a: action })", message(2, {"action"})},
        {"case matters", R"(exists (Principal: User). P::"p"::k { u: Principal })", OK},
        {"longer name", R"(exists (contexts: C). P::"p"::k { c: contexts })", OK},
    });
}

// A binder counts as restricted only by a positive occurrence. That means a predicate field, `tp`,
// a `since` anchor, a refinement, or an equality against a non-variable, non-wildcard term.
// Negations, the left of a `since`, arrays, inequalities and equalities with `*`, `_` or another
// variable do not count.
TEST(TemporalChecks, ExistsVariablesMustBeRangeRestricted) {
    run({
        {"only under a negation", R"(exists (x: Long). P::"p"::k { n: 1 } && !P::"p"::k { n: x })",
         message(1, {"x"})},
        {"in the since anchor", R"(exists (x: Long). P::"p"::k { n: 1 } since within 5m P::"p"::k { n: x })", OK},
        {"in the since left operand", R"(exists (x: Long). P::"p"::k { n: x } since within 5m P::"p"::k { n: 1 })",
         message(1, {"x"})},
        {"against a wildcard", R"(exists (x: Long). x == *)", message(1, {"x"})},
        {"against an underscore", R"(exists (x: Long). _ == x)", message(1, {"x"})},
        {"two variables", R"(exists (x: Long). exists (y: Long). x == y)", message(1, {"x"})},
        {"against a context field", R"(exists (x: Long). x == context.a)", OK},
        {"not an equality", R"(exists (x: Long). x >= context.a)", message(1, {"x"})},
        {"inside an array", R"(exists (x: Long). P::"p"::k { n: [x] })", message(1, {"x"})},
        {"by tp", R"(exists (t: Timepoint). tp(t))", OK},
        {"by a refinement", R"(exists (x: Long). ?s { n: x })", OK},
        {"under formerly", R"(exists (x: Long). formerly within 1h P::"p"::k { n: x })", OK},
        {"shadowed inside", R"(exists (x: Long). exists (x: Long). P::"p"::k { n: x })", message(1, {"x"})},
        // Macro residue leaves the decision to the run after expansion.
        {"macro call in the body", R"(exists (x: Long). f(x))", OK},
    });
}

// Macro slots `?x` and `$x` are refused as `exists` binder names wherever they appear: nested
// under `formerly`, inside aggregations, in call arguments and in refinement fields. In other
// binder positions, such as `tp` or a `for` list, they pass.
TEST(TemporalChecks, ExistsBinderMustBeAPlainNameOutsideMacroBodies) {
    run({
        {"parameter", R"(exists (?x: Long). P::"p"::k { n: ?x })", message(12, {"?x"})},
        {"binder", R"(exists ($x: Long). P::"p"::k { n: $x })", message(12, {"$x"})},
        {"nested", R"(exists (t: Timepoint). tp(t) && formerly within 1h (exists ($u: Long). tp(t)))",
         message(12, {"$u"})},
        // Also where the other rules do not look.
        {"in an aggregation with a macro for binder",
         R"((count for ($t: Timepoint). where (tp($t) && exists ($x: Long). tp($x))) >= 1)", message(12, {"$x"})},
        {"in a macro call argument", R"(f(exists (?x: Long). tp(?x)))", message(12, {"?x"})},
        {"in a refinement field", R"(?s { n: count_within(exists ($x: Long). tp($x)) })", message(12, {"$x"})},
        {"in a refinement field aggregate",
         R"(?s { n: (count for ($t: Timepoint). where (exists ($x: Long). tp($x))) })", message(12, {"$x"})},
        // Other macro slots pass; expansion replaces them.
        {"tp over a parameter", R"(exists (t: Timepoint). tp(t) && tp(?x))", OK},
        {"for over a binder", R"((count for ($t: Timepoint). where (f($t))) >= 1)", OK},
    });
}

// For-list names are joined with ", " inside the message, so a list of `t` and `u` prints as "t,
// u". A `for` variable seen only in macro call arguments counts as absent from the body (template
// 4). A variable seen only under a negation counts as present but unrestricted (template 5).
TEST(TemporalChecks, AggregationRules) {
    run({
        {"summed variable not in the for list",
         R"((sum v for (t: Timepoint), (u: Timepoint). where (P::"p"::k { at: t, u: u, v: v })) > 1)",
         message(3, {"v", "t, u"})},
        {"for variable not in the body", R"((count for (t: Timepoint), (u: Long). where (tp(t))) > 1)",
         message(4, {"u", "t, u"})},
        {"for variable only in macro call arguments", R"((count for (t: Timepoint). where (f(t))) >= 1)",
         message(4, {"t", "t"})},
        {"for variable only under a negation", R"((count for (t: Timepoint). where (!tp(t))) > 1)",
         message(5, {"t"})},
        {"for variable only in a since left operand",
         R"((count for (t: Timepoint). where (tp(t) since within 1h P::"p"::k {})) > 1)", message(5, {"t"})},
        {"body reads an unbound variable", R"((count for (t: Timepoint). where (P::"p"::k { at: t, v: y })) > 1)",
         message(6, {"y", "t"})},
        {"unbound variables named in set order",
         R"((count for (t: Timepoint). where (P::"p"::k { at: t, v: zz, w: b })) > 1)", message(6, {"b", "t"})},
        {"enclosing binder counts",
         R"(exists (y: Long). P::"p"::k { v: y } && (count for (t: Timepoint). where (P::"p"::k { at: t, v: y })) > 1)",
         OK},
        {"sum over its for list",
         R"((sum v for (v: Long), (t: Timepoint). where (P::"p"::k { v: v, at: t })) > 10)", OK},
        {"nested aggregation sees the enclosing binders",
         R"(exists (w: Long). P::"p"::k { v: w } && (count for (t: Timepoint). where (tp(t) && (count for (u: Timepoint). where (P::"p"::k { at: u, v: w, x: t })) > 1)) > 1)",
         OK},
        {"nested aggregation reads an unbound variable",
         R"((count for (t: Timepoint). where (tp(t) && (count for (u: Timepoint). where (P::"p"::k { at: u, v: t, w: w })) > 1)) > 1)",
         message(6, {"w", "t"})},
        {"macro call aggregate passes", R"(count_within(1h, ?s) >= 3)", OK},
    });
}

// In field or array position a macro call is treated like an aggregate and refused; as the operand
// of a comparison it passes.
TEST(TemporalChecks, AggregatesOnlyAsComparisonOperands) {
    run({
        {"predicate field", R"(P::"p"::k { n: count for (t: Timepoint). where (tp(t)) })", message(11)},
        {"parenthesized", R"(P::"p"::k { n: (count for (t: Timepoint). where (tp(t))) })", message(11)},
        {"macro call in aggregation position", R"(P::"p"::k { n: f(1) })", message(11)},
        {"inside an array", R"(P::"p"::k { n: [1, (f(1))] })", message(11)},
        {"array operand of a comparison", R"([count for (t: Timepoint). where (tp(t))] == context.a)", message(11)},
        {"comparison operand", R"(f(1) > 2)", OK},
    });
}

// When several variables are free, the one named is the first in byte order. `a` comes before `b`,
// and upper-case `B` (0x42) comes before lower-case letters. A variable free inside an aggregation
// body is reported by the aggregation rule (template 6), not as a free variable.
TEST(TemporalChecks, ConditionsMustBeClosed) {
    run({
        {"free variable", R"(P::"p"::k { n: x })", message(7, {"x"})},
        {"first in byte order", R"(P::"p"::k { n: b, m: a })", message(7, {"a"})},
        {"upper case sorts first", R"(P::"p"::k { n: b, m: B })", message(7, {"B"})},
        {"free tp", R"(tp(t))", message(7, {"t"})},
        {"read by an aggregate", R"((count for (t: Timepoint). where (tp(t) && P::"p"::k { v: y })) > 1)",
         message(6, {"y", "t"})},
        {"closed", R"(P::"p"::k { n: 1, s: "x", c: context.a, p: principal.id, w: *, u: _ })", OK},
    });
}

// Filters, meaning comparisons other than binding equalities and negations, must follow a conjunct
// that restricts their variables. A `!=` is a filter. An equality over an aggregate is also a
// filter for variables the aggregate reads from outside, on either side of the `==`. A macro call
// anywhere in the chain suspends the check.
TEST(TemporalChecks, ConjunctOrder) {
    run({
        {"binding before filter", R"(exists (x: Long). P::"p"::k { n: x } && x > 3)", OK},
        {"filter before binding", R"(exists (x: Long). x > 3 && P::"p"::k { n: x })", message(10, {"x"})},
        {"negation before binding", R"(exists (x: Long). !P::"p"::k { n: x } && P::"p"::k { n: x })",
         message(10, {"x"})},
        {"negation after binding", R"(exists (x: Long). P::"p"::k { n: x } && !P::"p"::k { n: x })", OK},
        {"inequality is a filter", R"(exists (x: Long). exists (y: Long). P::"p"::k { n: x } && x != y && P::"p"::k { n: y })",
         message(10, {"y"})},
        {"since left unrestricted",
         R"(exists (x: Long). P::"p"::k { n: x } since within 5m P::"p"::k { n: 2 } && P::"p"::k { n: x })",
         message(8, {"x"})},
        {"since left restricted before",
         R"(exists (x: Long). P::"p"::k { n: x } && P::"p"::k { n: x } since within 5m P::"p"::k { n: 2 })", OK},
        {"since left restricted by the anchor",
         R"(exists (x: Long). P::"p"::k { n: x } since within 5m P::"p"::k { n: x })", OK},
        {"equality over an aggregate before its reader is bound",
         R"(exists (x: Long). exists (n: Long). (count for (t: Timepoint). where (P::"p"::k { at: t, v: x })) == n && P::"p"::k { v: x })",
         message(9, {"n", "x"})},
        {"equality over an aggregate after its reader is bound",
         R"(exists (x: Long). exists (n: Long). P::"p"::k { v: x } && (count for (t: Timepoint). where (P::"p"::k { at: t, v: x })) == n)",
         OK},
        {"equality written the other way round",
         R"(exists (x: Long). exists (n: Long). n == (count for (t: Timepoint). where (P::"p"::k { at: t, v: x })) && P::"p"::k { v: x })",
         message(9, {"n", "x"})},
        {"formerly over a conjunction",
         R"(exists (x: Long). formerly within 5m (x > 3 && P::"p"::k { n: x }))", message(10, {"x"})},
        {"formerly over a conjunction in order",
         R"(exists (x: Long). formerly within 5m (P::"p"::k { n: x } && x > 3))", OK},
        {"inside an aggregation body",
         R"((count for (t: Timepoint). where (t > 3 && tp(t))) >= 1)", message(10, {"t"})},
        {"macro call among the conjuncts", R"(exists (x: Long). x > 3 && f(x))", OK},
        {"macro call anywhere in the chain", R"(exists (x: Long). x > 3 && P::"p"::k { n: x } && g())", OK},
    });
}

// The checks run in a fixed order, and only the first failure is reported: binder names, then
// closedness, then conjunct order.
TEST(TemporalChecks, FirstFailingCheckWins) {
    run({
        // check_binders before check_closed.
        {"binders over closed", R"(P::"p"::k { n: y } && exists (principal: User). P::"p"::k { u: principal })",
         message(2, {"principal"})},
        // check_closed before check_conjunct_order.
        {"closed over order", R"(y > 3 && P::"p"::k { n: y })", message(7, {"y"})},
    });
}

// `flatten_conjunction` lifts nested `&&` out of parentheses in source order. It stops at `!` and
// `exists`. In this example `d` is bound by its `exists`, so it is not free, while `e` inside the
// same body is.
TEST(TemporalChecks, SetsAndFlattening) {
    auto condition = parse_condition(R"(a == 1 && (b == 2 && !c == 3) && exists (d: Long). d == e)");
    ASSERT_TRUE(condition.has_value());
    std::vector<std::string> printed;
    for (const TemporalCondition* conjunct : flatten_conjunction(*condition)) {
        printed.push_back(print_condition(*conjunct));
    }
    EXPECT_EQ(printed, (std::vector<std::string>{"(== a 1)", "(== b 2)", "(not (== c 3))",
                                                 "(exists (d Long) (== d e))"}));
    EXPECT_EQ(free_variables(*condition), (VariableSet{"a", "b", "c", "e"}));
    // `a == 1` and `b == 2` bind; a negation and an equality of two variables do not.
    EXPECT_EQ(positive_variables(*condition), (VariableSet{"a", "b"}));
    EXPECT_FALSE(has_macro_residue(*condition));

    const Term x{Term::Variable{"x"}};
    const Term y{Term::Variable{"y"}};
    const Term one{Term::Integer{1}};
    const Term any{Term::Wildcard{}};
    // An equality binds its variable only against a concrete term, and the test shows the rule
    // holds for either operand order.
    EXPECT_EQ(equality_binding(x, one), "x");
    EXPECT_EQ(equality_binding(one, x), "x");
    // Two variables, a wildcard, or two constants bind nothing, so the result is empty.
    EXPECT_EQ(equality_binding(x, y), std::nullopt);
    EXPECT_EQ(equality_binding(x, any), std::nullopt);
    EXPECT_EQ(equality_binding(one, one), std::nullopt);
}

// The chain nests 200,000 `&&` nodes to the left. Flattening and all three checks must therefore
// walk it without recursing once per link. All spans are 0..1 because no message here depends on
// them.
TEST(TemporalChecks, LongChainsCostNoStack) {
    // Built by hand: deeper than the reader would accept.
    using C = TemporalCondition;
    const Term x{Term::Variable{"x"}};
    // The initial `x == 0` plus 199,999 `x > i` links gives the 200,000 conjuncts counted below.
    C chain(C::Compare{x, Term{Term::Integer{0}}, CmpOp::Eq}, 0, 1);
    for (int i = 1; i < 200000; ++i) {
        C next(C::Compare{x, Term{Term::Integer{i}}, CmpOp::Gt}, 0, 1);
        chain = C(C::And{Box<C>(std::move(chain)), Box<C>(std::move(next))}, 0, 1);
    }
    EXPECT_EQ(flatten_conjunction(chain).size(), 200000u);
    EXPECT_TRUE(check_binders(chain).has_value());
    // No binder binds `x`, so the closedness check fails, and the failure is named through
    // template 7.
    EXPECT_EQ(check_closed(chain).error(), message(7, {"x"}));
    EXPECT_TRUE(check_conjunct_order(chain).has_value());
}

}  // namespace
}  // namespace kestrum
