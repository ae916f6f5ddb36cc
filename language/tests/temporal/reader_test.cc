// The temporal condition reader: tree shapes (in the printed form), spans,
// literals, and what it refuses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <vector>

#include <string>

#include "extension/temporal/blocks.h"
#include "extension/temporal/check.h"
#include "extension/temporal/parse.h"
#include "test_util.h"

namespace kestrum {
namespace reader_test {

using C = TemporalCondition;

// The EXPECT's stream is evaluated only when it fails, so `error()` is never read from a success.
// On failure a default condition is returned, so the test can go on.
C read(const std::string& text) {
    auto condition = parse_condition(text);
    EXPECT_TRUE(condition.has_value()) << text << ": " << condition.error().message;
    return condition ? std::move(*condition) : C();
}

// Turns a failure into "error: " plus its message, so a shape table can compare successes and
// failures as plain strings.
std::string printed(const std::string& text) {
    auto condition = parse_condition(text);
    if (!condition) return "error: " + condition.error().message;
    return print_condition(*condition);
}

struct Shape {
    const char* text;
    const char* tree;
};

// Some points the printed forms pin down: `_` and `*` both print as `*`, while `__` stays a name.
// Empty `{}` injection blocks vanish. A predicate with an injection block becomes a `refine`. `!`
// binds tighter than `since`. An aggregate written without parentheses still forms the
// comparison's left operand.
TEST(TemporalReader, TreeShapes) {
    const Shape cases[] = {
        // `&&` chains nest to the left; `!` binds tighter than `since`.
        {"a == 1 && b == 2 && c == 3", "(and (and (== a 1) (== b 2)) (== c 3))"},
        {"!!P::\"p\"::k {}", "(not (not (pred P::\"p\"::k)))"},
        {"!P::\"a\"::k {} since within 5m P::\"b\"::k {}",
         "(since 5m (not (pred P::\"a\"::k)) (pred P::\"b\"::k))"},
        {"(a == 1 && b == 2)", "(and (== a 1) (== b 2))"},
        {"formerly within 10m (a == 1 && b == 2)", "(formerly 10m (and (== a 1) (== b 2)))"},
        // Windows: a macro parameter, zero, negative.
        {"formerly within ?w P::\"p\"::k {}", "(formerly ?w (pred P::\"p\"::k))"},
        {"previous within 0s P::\"p\"::k {}", "(previous 0s (pred P::\"p\"::k))"},
        {"formerly within -3h ?s", "(formerly -3h ?s)"},
        // Predicates and field injection.
        {"Ns::Action::\"read\"::request { a.b: 1, c: x }", "(pred Ns::Action::\"read\"::request (a.b 1) (c x))"},
        {"Ns::Action::\"read\"::request {} {}", "(pred Ns::Action::\"read\"::request)"},
        {"?s {a: 1} {b: 2}", "(refine ?s (a 1) (b 2))"},
        {"?s", "?s"},
        {"Ns::A::\"r\"::k { a: 1 } { b: 2 }", "(refine (pred Ns::A::\"r\"::k (a 1)) (b 2))"},
        // Terms.
        {"P::\"p\"::k { a: _, b: __, c: *, d: [1, -2, \"s\"], e: true, f: false }",
         "(pred P::\"p\"::k (a *) (b __) (c *) (d [1 -2 \"s\"]) (e true) (f false))"},
        {"P::\"p\"::k { a: context.a.b, b: principal, c: context, d: resource.owner.id }",
         "(pred P::\"p\"::k (a context.a.b) (b principal) (c context) (d resource.owner.id))"},
        {"P::\"p\"::k { a: decimal(\"1.25\"), b: Ns::User::\"alice\", c: ?p, d: $b }",
         "(pred P::\"p\"::k (a (decimal \"1.25\")) (b Ns::User::\"alice\") (c ?p) (d $b))"},
        {"x <= 1 && x < 1 && x >= 1 && x > 1 && x == 1 && x != 1",
         "(and (and (and (and (and (<= x 1) (< x 1)) (>= x 1)) (> x 1)) (== x 1)) (!= x 1))"},
        // Binders, time points, aggregates, calls.
        {"exists (x: Timepoint). tp(x)", "(exists (x Timepoint) (tp x))"},
        {"exists (x: Ns::Timepoint). tp(x)", "(exists (x Ns::Timepoint) (tp x))"},
        {"exists ($x: Long). tp(?y)", "(exists ($x Long) (tp ?y))"},
        {"(count for (t: Timepoint). where (tp(t))) >= 3",
         "(>= (count ((t Timepoint)) (tp t)) 3)"},
        {"sum v for (v: Long), (t: Timepoint). where (P::\"p\"::k { v: v, at: t }) > 10",
         "(> (sum v ((v Long) (t Timepoint)) (pred P::\"p\"::k (v v) (at t))) 10)"},
        {"count_within(1h, ?s) >= 3", "(>= (call count_within 1h ?s) 3)"},
        {"f(10m, P::\"p\"::k {}, \"s\") && g()", "(and (call f 10m (pred P::\"p\"::k) \"s\") (call g))"},
        {"tp($t) < tp($u)", "(< (call tp $t) (call tp $u))"},
    };
    for (const Shape& c : cases) EXPECT_EQ(printed(c.text), c.tree) << c.text;
}

TEST(TemporalReader, ChainSpansRunFromFirstToLastOperand) {
    //                 0         1         2
    //                 012345678901234567890123456
    const C chain = read("a == 1 && b == 2 && c == 3");
    EXPECT_EQ(chain.start, 0u);
    // The chain's span ends at 26, the text's length, one past the final `3`.
    EXPECT_EQ(chain.end, 26u);
    const auto& outer = std::get<C::And>(chain.kind);
    EXPECT_EQ(outer.left->start, 0u);
    // The inner `&&` ends where its right operand `b == 2` ends, at 16.
    EXPECT_EQ(outer.left->end, std::get<C::And>(outer.left->kind).right->end);
    EXPECT_EQ(outer.right->start, 20u);
    EXPECT_EQ(outer.right->end, 26u);
}

// Each `!` in a run takes the run's start. The outer and inner `Not` nodes both cover 0..14, while
// the predicate under them starts at 2, after both bangs.
TEST(TemporalReader, NegationsShareTheSpanOfTheirRun) {
    const C negated = read("!!P::\"p\"::k {}");
    const auto& outer = std::get<C::Not>(negated.kind);
    const auto& inner = std::get<C::Not>(outer.body->kind);
    EXPECT_EQ(negated.start, 0u);
    EXPECT_EQ(negated.end, 14u);
    EXPECT_EQ(outer.body->start, 0u);
    EXPECT_EQ(outer.body->end, 14u);
    EXPECT_EQ(inner.body->start, 2u);
    EXPECT_EQ(inner.body->end, 14u);
    const auto& predicate = std::get<C::Predicate>(inner.body->kind);
    EXPECT_EQ(predicate.start, 2u);
    EXPECT_EQ(predicate.end, 14u);
}

TEST(TemporalReader, ParenthesesAreNotPartOfTheSpan) {
    const C grouped = read("(a == 1 && b == 2)");
    // The 18-byte text loses its opening and closing parentheses, leaving 1..17.
    EXPECT_EQ(grouped.start, 1u);
    EXPECT_EQ(grouped.end, 17u);

    const C counted = read("(count for (t: Timepoint). where (tp(t))) >= 3");
    const auto& compare = std::get<C::Compare>(counted.kind);
    const auto& aggregate = *std::get<Term::AggregateTerm>(compare.left.value).aggregate;
    EXPECT_EQ(aggregate.start, 1u);
    // The span stops at 40, before the `)` at byte 40 that closes the aggregate's group.
    EXPECT_EQ(aggregate.end, 40u);
}

TEST(TemporalReader, RefineAndCallCarryTheirOwnSpans) {
    const C refined = read("?s {a: 1} {b: 2}");
    const auto& refine = std::get<C::Refine>(refined.kind);
    EXPECT_EQ(refined.start, 0u);
    // The refinement covers both injection blocks, through byte 16.
    EXPECT_EQ(refined.end, 16u);
    EXPECT_EQ(refine.start, 0u);
    EXPECT_EQ(refine.end, 16u);

    const C called = read("f(1) && g()");
    const auto& g = std::get<C::Call>(std::get<C::And>(called.kind).right->kind);
    // `g()` starts at 8, after "f(1) && ".
    EXPECT_EQ(g.start, 8u);
    EXPECT_EQ(g.end, 11u);
}

TEST(TemporalReader, StringLiteralsLoseOneQuoteEachEndAndDecodeEscapes) {
    struct Case {
        const char* text;
        const char* tree;
    };
    const Case cases[] = {
        {R"(P::"p"::k { s: "a\"b" })", R"((pred P::"p"::k (s "a\"b")))"},
        // An escaped quote at the end of the content stays.
        {R"(P::"p"::k { s: "ab\"" })", R"((pred P::"p"::k (s "ab\"")))"},
        {R"(P::"p"::k { s: "" })", R"((pred P::"p"::k (s "")))"},
        {R"(P::"p"::k { s: "tab\tnl\n\u{41}\q" })", R"((pred P::"p"::k (s "tab\tnl\nA\\q")))"},
        {R"(Ns::A::"r\"x"::k { e: U::"a\\b", d: decimal("1\u{2E}5") })",
         R"((pred Ns::A::"r\"x"::k (e U::"a\\b") (d (decimal "1.5"))))"},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(c.text), c.tree) << c.text;

    const C one = read(R"(P::"p"::k { s: "a\"b" })");
    const auto& arg = std::get<C::Predicate>(one.kind).args.at(0);
    // The stored text is the three decoded bytes, with no backslash.
    EXPECT_EQ(std::get<Term::Str>(arg.value.value).text, "a\"b");
}

TEST(TemporalReader, IntegersKeepTheExtremesAndRefuseWhatDoesNotFit) {
    // Both limits of a signed 64-bit integer are accepted, and `-0` reads as 0.
    EXPECT_EQ(printed("x > 9223372036854775807"), "(> x 9223372036854775807)");
    EXPECT_EQ(printed("x > -9223372036854775808"), "(> x -9223372036854775808)");
    EXPECT_EQ(printed("x > -0"), "(> x 0)");

    struct Case {
        const char* text;
        const char* literal;
        std::uint64_t start;
    };
    // The error spans the literal with its sign but without a duration unit. In `formerly within
    // 99999999999999999999m` the span starts at 16 and covers the 20 digits only.
    const Case cases[] = {
        {"x > 9223372036854775808", "9223372036854775808", 4},
        {"x > -9223372036854775809", "-9223372036854775809", 4},
        {"x > 123456789012345678901234567890", "123456789012345678901234567890", 4},
        {"formerly within 99999999999999999999m ?s", "99999999999999999999", 16},
        {"f(99999999999999999999s)", "99999999999999999999", 2},
        // The first one found is reported.
        {"x > 1 && y < 99999999999999999999 && z == 88888888888888888888", "99999999999999999999", 13},
    };
    for (const Case& c : cases) {
        auto result = parse_condition(c.text);
        ASSERT_FALSE(result.has_value()) << c.text;
        const std::string literal = c.literal;
        EXPECT_EQ(result.error(),
                  (SpannedError{"integer literal `" + literal + "` is out of range", c.start, c.start + literal.size()}))
            << c.text;
    }
}

// A body is an aggregation when the whole text is one aggregate: a `count`/`sum` or a macro call
// alone. Anything else, even a comparison starting with a constant, is a condition.
TEST(TemporalReader, MacroBodiesAreConditionsOrAggregations) {
    struct Case {
        const char* text;
        const char* kind;  // "condition", "aggregation"
        const char* tree;
    };
    const Case cases[] = {
        {"count_within(?w, ?s)", "aggregation", "(call count_within ?w ?s)"},
        {"count for (t: Timepoint). where (tp(t) && ?s)", "aggregation",
         "(count ((t Timepoint)) (and (tp t) ?s))"},
        {"formerly within ?w ?s", "condition", "(formerly ?w ?s)"},
        {"?s", "condition", "?s"},
        {"3 <= count_within(1h, ?s)", "condition", "(<= 3 (call count_within 1h ?s))"},
        // No binding check runs on a body: `$x` binders are expansion's business.
        {"exists ($x: Long). x > 1", "condition", "(exists ($x Long) (> x 1))"},
    };
    for (const Case& c : cases) {
        auto body = parse_temporal_macro_body(c.text);
        ASSERT_TRUE(body.has_value()) << c.text << ": " << body.error().message;
        if (std::string(c.kind) == "condition") {
            const auto* condition = std::get_if<MacroBody::ConditionBody>(&body->value);
            ASSERT_NE(condition, nullptr) << c.text;
            EXPECT_EQ(print_condition(condition->condition), c.tree);
        } else {
            const auto* aggregation = std::get_if<MacroBody::AggregationBody>(&body->value);
            ASSERT_NE(aggregation, nullptr) << c.text;
            EXPECT_EQ(print_aggregate(aggregation->aggregate), c.tree);
        }
    }
}

TEST(TemporalReader, MacroBodyFailuresSpanTheBodyText) {
    const std::string after_call = "f(x) && p";
    auto rejected = parse_temporal_macro_body(after_call);
    ASSERT_FALSE(rejected.has_value());
    // After a leading call the reader stops and expects end of input. A grammar failure in a body
    // spans the whole body text.
    EXPECT_EQ(rejected.error(), (SpannedError{"unexpected token `&&`, expected end of input", 0, after_call.size()}));

    auto aggregate_then_more = parse_temporal_macro_body("count_within(1h, ?s) >= 3");
    ASSERT_FALSE(aggregate_then_more.has_value());
    EXPECT_EQ(aggregate_then_more.error().message, "unexpected token `>=`, expected end of input");

    auto too_big = parse_temporal_macro_body("?x > 99999999999999999999");
    ASSERT_FALSE(too_big.has_value());
    // An out-of-range literal is located at the literal itself, bytes 5..25, as in a block.
    EXPECT_EQ(too_big.error(), (SpannedError{"integer literal `99999999999999999999` is out of range", 5, 25}));
}

// The depth of a condition as the later walks meet it.
std::size_t depth_of(const TemporalCondition& c) {
    std::size_t deepest = 0;
    std::vector<std::pair<const TemporalCondition*, std::size_t>> pending{{&c, 1}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (const auto* both = std::get_if<TemporalCondition::And>(&node->kind)) {
            pending.push_back({both->left.get(), depth + 1});
            pending.push_back({both->right.get(), depth + 1});
        } else if (const auto* negation = std::get_if<TemporalCondition::Not>(&node->kind)) {
            pending.push_back({negation->body.get(), depth + 1});
        }
    }
    return deepest;
}

TEST(TemporalReader, RefusesTreesNestedTooDeeply) {
    const std::string message = "temporal condition is nested too deeply (more than 1000 levels)";
    // 5000 bangs are far past the limit. Both the condition reader and the body reader refuse
    // them, and the condition error spans the whole text.
    const std::string bangs = std::string(5000, '!') + "?s";
    ASSERT_FALSE(parse_condition(bangs).has_value());
    EXPECT_EQ(parse_condition(bangs).error(), (SpannedError{message, 0, bangs.size()}));

    auto body = parse_temporal_macro_body(bangs);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().message, message);

    // `!` nests: at the limit and one over (the predicate's terms are the innermost level).
    EXPECT_TRUE(parse_condition(std::string(MAX_CONDITION_DEPTH - 2, '!') + "x == 1").has_value());
    EXPECT_FALSE(parse_condition(std::string(MAX_CONDITION_DEPTH - 1, '!') + "x == 1").has_value());
}

// A chain nests nothing: `!P0 && ... && !Pn` reads at any length, its
// conjuncts in order, and adds only a few levels to the tree the later walks
// recurse over (runs of CONJUNCTION_RUN as written, joined pairwise).
TEST(TemporalReader, ChainsReadAtAnyLengthAndStayShallow) {
    // The lengths include 999, 1000 and 1001, around the 1000 levels named in the depth message,
    // so a chain longer than the nesting limit must still read.
    for (const std::size_t n : {2u, 16u, 17u, 999u, 1000u, 1001u, 100'000u}) {
        std::string chain;
        for (std::size_t i = 0; i < n; ++i) {
            if (i) chain += " && ";
            // `{{}}` in fmt prints a literal `{}`, so each conjunct is an empty predicate under
            // `!`.
            chain += fmt::format("!Action::\"v{}\"::request{{}}", i);
        }
        auto read = parse_condition(chain);
        ASSERT_TRUE(read.has_value()) << n << ": " << read.error().message;
        const auto conjuncts = flatten_conjunction(*read);
        ASSERT_EQ(conjuncts.size(), n);
        // A step of n / 7 + 1 samples about seven conjuncts spread over the chain, including the
        // first; for n = 2 both are checked.
        for (std::size_t i = 0; i < n; i += n / 7 + 1) {
            const auto* negation = std::get_if<TemporalCondition::Not>(&conjuncts[i]->kind);
            ASSERT_NE(negation, nullptr);
            const auto* predicate = std::get_if<TemporalCondition::Predicate>(&negation->body->kind);
            ASSERT_NE(predicate, nullptr);
            EXPECT_EQ(predicate->action_id, fmt::format("v{}", i));
        }
        EXPECT_EQ(read->start, 0u);
        EXPECT_EQ(read->end, chain.size());
        // As written up to a run; past it, one level per doubling.
        const std::size_t links = n <= CONJUNCTION_RUN ? n - 1 : CONJUNCTION_RUN + std::bit_width(n / CONJUNCTION_RUN);
        EXPECT_LE(depth_of(*read), links + 2) << n;
    }
    // The same chain deep inside nesting still meets the limit there.
    const std::string nested = std::string(MAX_CONDITION_DEPTH - 2, '!') + "(x == 1 && x == 2)";
    EXPECT_FALSE(parse_condition(nested).has_value());
}

}  // namespace
}  // namespace kestrum
