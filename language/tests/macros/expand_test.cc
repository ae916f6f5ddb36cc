/*
 * Checks macro expansion end to end: each case builds a policy source with the `when` or `block`
 * helpers, runs it through `expand_source` (parse, merge the built-in macro library, expand), and
 * compares the outcome. Success is compared as the printed condition bodies and failure as
 * "message @ spanned text", so a single string checks both the result and where an error points.
 * The tests cover cedar and temporal macro calls, misuse in each position, binder hygiene and
 * source spans, and leftover macro forms. They also cover caps on expansion size, copied text and
 * nesting depth, and deep inputs expanded on a small stack.
 */
#include <pthread.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/repeat.h"
#include "base/testing/small_stack.h"

#include "macro_test_util.h"
#include "macros/substitute.h"

namespace kestrum {
namespace expand_test {

using testing::block;
using testing::expand_source;
using testing::when;

// One source paired with the single string its expansion must render to.
struct Case {
    std::string source;
    std::string expected;  // the printed conditions, or "message @ spanned text"
};

// Chooses the rendering by whether expansion succeeded; on success `error()` would only say "no
// error", so the printed conditions are used instead.
std::string outcome(const testing::Expanded& expanded) {
    return expanded.result ? expanded.conditions() : expanded.error();
}

// Each case is checked with EXPECT, so a failing case does not stop the rest, and its source is
// streamed as context for the failure.
void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(outcome(expand_source(c.source)), c.expected) << c.source;
}

// A one-parameter cedar macro definition to prefix onto a policy source; the trailing newline
// separates it from the policy text that follows.
const std::string IS_ADMIN = "def cedar is_admin(?p) { ?p.role == \"admin\" };\n";
// The simplest temporal predicate, with an empty refinement, used wherever a condition argument is
// needed.
const std::string REQ = "A::\"a\"::request{}";

// Error spans cover only the offending call, e.g. "is_admin(principal, 1)", not the whole `when`
// clause. In the `nosuch(is_admin(1, 2))` case the bad inner call is reported rather than the
// unknown outer name, because arguments are expanded before the callee is looked up.
TEST(CedarMacros, CallsExpandOrFailWithTheirMessage) {
    run({
        {IS_ADMIN + when("is_admin(principal)"), "(== (. principal \"role\") \"admin\")\n"},
        {IS_ADMIN + when("is_admin(principal, 1)"),
         "macro `is_admin` expects 1 argument(s), got 2 @ is_admin(principal, 1)"},
        {when("nosuch(1)"),
         "unknown function or macro `nosuch` (not a Cedar built-in and not a declared macro) @ nosuch(1)"},
        {when("ext::lookup(1) == 2"), "(== (call ext::lookup 1) 2)\n"},
        {when("count_within(1, 2)"),
         "macro `count_within` is a temporal macro and cannot be called in a cedar expression position @ "
         "count_within(1, 2)"},
        {when("?x == 1"), "stray macro parameter reference `?x` outside a macro body @ ?x"},
        // Arguments are expanded first, in source order.
        {IS_ADMIN + when("is_admin(is_admin(principal))"),
         "(== (. (== (. principal \"role\") \"admin\") \"role\") \"admin\")\n"},
        {IS_ADMIN + when("nosuch(is_admin(1, 2))"), "macro `is_admin` expects 1 argument(s), got 2 @ is_admin(1, 2)"},
        // A parameter declared twice takes its later argument.
        {"def cedar pick(?a, ?a) { ?a };\n" + when("pick(1, 2) == 2"), "(== 2 2)\n"},
        {"def cedar both(?a, ?b) { if ?a then ?b else ?a };\n" + when("both(principal.x, [1, {k: 2}])"),
         "(if (. principal \"x\") [1 (record (\"k\" 2))] (. principal \"x\"))\n"},
    });
}

// Walks the expanded tree: the body is a `==` whose left side is an attribute access. That
// access's receiver is the substituted argument, and its span slices the source back to the
// call-site text "principal" rather than pointing into the macro body. The empty `macro_defs`
// shows the definitions are removed once expansion is done.
TEST(CedarMacros, ArgumentsKeepTheirCallSiteSpans) {
    const auto expanded = expand_source(IS_ADMIN + when("is_admin(principal)"));
    ASSERT_TRUE(expanded.result);
    const Expr& body = expanded.result->policies[0].conditions[0].body;
    const auto& eq = std::get<Expr::Binary>(body.kind);
    const Expr& receiver = *std::get<Expr::GetAttr>(eq.left->kind).expr;
    EXPECT_EQ(expanded.source.substr(receiver.start, receiver.end - receiver.start), "principal");
    EXPECT_TRUE(expanded.result->macro_defs.empty());
}

TEST(TemporalMacros, PositionsAndMisuseHaveTheirMessages) {
    // `m` is a condition macro (its body is a predicate), so the case that uses it as a comparison
    // operand is refused while `m(1)` in condition position expands.
    const std::string m = "def temporal m(?x) { A::\"a\"::request{ f: ?x } };\n";
    run({
        {block("count_within(1h, " + REQ + ")"),
         "macro `count_within` is an aggregation macro; it must appear as a comparison operand (e.g. `exists (n: "
         "Long). ((…) == n && n > 0)`), not as a standalone condition @ count_within(1h, A::\"a\"::request{})"},
        {block("(count_within(1h, " + REQ + ")) >= 3"),
         "(temporal (>= (count ((t$1 Timepoint)) (formerly 1h (and (pred A::\"a\"::request) (tp t$1)))) 3))\n"},
        {m + block("(m(1)) == 3"),
         "macro `m` is a condition macro and cannot be used as an aggregation value (a comparison operand); use "
         "it in a condition position instead @ m(1)"},
        {IS_ADMIN + block("(is_admin(1)) == 3"),
         "macro `is_admin` is a cedar macro and cannot be called in an aggregation position @ is_admin(1)"},
        {IS_ADMIN + block("is_admin(1)"),
         "macro `is_admin` is a cedar macro and cannot be called in a temporal condition position @ is_admin(1)"},
        {block("nosuch(1)"), "unknown macro `nosuch` (no declared `def temporal`) @ nosuch(1)"},
        {block("(nosuch(1)) > 2"), "unknown macro `nosuch` (no declared `def temporal`) @ nosuch(1)"},
        {block("?s"), "stray macro parameter reference `?s` outside a macro body @ ?s"},
        {block("formerly within ?w " + REQ),
         "stray macro parameter reference `?w` in a `within` position outside a macro body @ formerly within ?w "
         "A::\"a\"::request{} "},
        {block(REQ + " since within ?w " + REQ),
         "stray macro parameter reference `?w` in a `within` position outside a macro body @ A::\"a\"::request{} "
         "since within ?w A::\"a\"::request{} "},
        {m + block("m(1, 2)"), "macro `m` expects 1 argument(s), got 2 @ m(1, 2)"},
        {m + block("m(1)"), "(temporal (pred A::\"a\"::request (f 1)))\n"},
        // Aggregates written in the block: binders must be plain names.
        {block("(count for ($t: Timepoint). where (tp($t))) > 1"),
         "stray macro binder reference `$t` in a binder position outside a macro body @ count for ($t: "
         "Timepoint). where (tp($t))"},
        {block("(sum ?a for (?a: Long). where (" + REQ + ")) > 1"),
         "stray macro parameter reference `?a` in a binder position outside a macro body @ sum ?a for (?a: "
         "Long). where (A::\"a\"::request{})"},
        // Condition macros inside a written aggregate's body are expanded.
        {"def temporal req() { " + REQ + " };\n" + block("(count for (t: Timepoint). where (req() && tp(t))) > 1"),
         "(temporal (> (count ((t Timepoint)) (and (pred A::\"a\"::request) (tp t))) 1))\n"},
        // Refinements in a policy's own block fold into their predicate.
        {block(REQ + " { amount: 5 }"), "(temporal (pred A::\"a\"::request (amount 5)))\n"},
    });
}

TEST(TemporalMacros, BlocksAreCheckedAgainAfterExpansion) {
    const std::string m = "def temporal m(?x) { A::\"a\"::request{ f: ?x } };\n";
    const std::string inner = "m(y)";
    // `y` is a plain name that nothing binds, so the expanded block is not closed even though the
    // source before expansion parsed.
    const std::string source = m + block(inner);
    const auto expanded = expand_source(source);
    ASSERT_FALSE(expanded.result);
    // The error span is the block's inner text; it ends in a space because `block` writes one on
    // each side of the inner text, giving " @ m(y) ".
    EXPECT_EQ(expanded.result.error().message,
              "temporal binding check failed after expansion: variable `y` is free in this temporal condition "
              "(bound by no `exists` binder or aggregation `for` list); a temporal condition must be closed — "
              "wrap it as `exists (y: <type>). (…)`, or use `*` to match any value");
    // Over the block's inner text.
    EXPECT_EQ(expanded.error().substr(expanded.error().find(" @ ")), " @ m(y) ");

    // Binders before closedness: an unrestricted `exists` and a free `y`.
    const std::string two = "def temporal e(?x) { exists (n: Long). (A::\"a\"::request{ f: ?x } && n > 1) };\n" +
                            block("e(y)");
    // This source has two faults: `n` is not range-restricted and `y` is free. The message names
    // `n`, so the binder check runs before the closedness check.
    const auto both = expand_source(two);
    ASSERT_FALSE(both.result);
    EXPECT_TRUE(both.result.error().message.starts_with(
        "temporal binding check failed after expansion: existential variable `n` is not range-restricted"))
        << both.result.error().message;
}

// The example calls of the library's own macros, and hygiene: `$t` becomes
// "t$N" with N the call's start in the block's inner text.
TEST(TemporalMacros, LibraryMacrosExpandHygienically) {
    // Refines `amount` with the plain identifier `amount`, so `sum_within`'s binder argument is a
    // single identifier, as its body requires.
    const std::string c = "A::\"a\"::request{ amount: amount }";
    // Worked hygiene number: in the first case the inner text starts with "(", so the first call
    // starts at 1 (t$1). Add "count_within(1h, " (17 characters), REQ (17) and ")) >= 2 && ("
    // (12): the second call starts at 47 (t$47). In the `bind` case `count_within` starts after
    // "bind(n, ", at 8.
    run({
        {block("(count_within(1h, " + REQ + ")) >= 2 && (count_within(2h, " + REQ + ")) >= 1"),
         "(temporal (and (>= (count ((t$1 Timepoint)) (formerly 1h (and (pred A::\"a\"::request) (tp t$1)))) 2) "
         "(>= (count ((t$47 Timepoint)) (formerly 2h (and (pred A::\"a\"::request) (tp t$47)))) 1)))\n"},
        {block("(sum_within(amount, 1h, " + c + ")) > 100"),
         "(temporal (> (sum amount ((amount Long) (t$1 Timepoint)) (formerly 1h (and (pred A::\"a\"::request "
         "(amount amount)) (tp t$1)))) 100))\n"},
        {block("(sum_within(5, 1h, " + REQ + ")) > 100"),
         "macro `sum_within` parameter `?a` is used in a binder position, so the call-site argument must be a "
         "single identifier @ sum_within(5, 1h, A::\"a\"::request{})"},
        {block("(count_distinct_within(k, 1h, A::\"a\"::request{ session: k })) >= 2"),
         "(temporal (>= (count ((k String)) (formerly 1h (pred A::\"a\"::request (session k)))) 2))\n"},
        // The inner call is expanded first; its binder is named after its own start.
        {block("bind(n, count_within(1h, " + REQ + "), n > 2)"),
         "(temporal (exists (n Long) (and (== (count ((t$8 Timepoint)) (formerly 1h (and (pred A::\"a\"::request) "
         "(tp t$8)))) n) (> n 2))))\n"},
        // A library body reports argument misuse at the call.
        {block("(count_within(" + REQ + ", 1h)) >= 2"),
         "macro `count_within` parameter `?w` is used in a `within` position; the call-site argument must be an "
         "interval literal `<n><unit>` (e.g. `1h`) @ count_within(A::\"a\"::request{}, 1h)"},
        {block("(count_within(1h, 2h)) >= 2"),
         "macro `count_within` parameter `?s` is used in a condition position, so the call-site argument must "
         "be a temporal condition (got a different shape) @ count_within(1h, 2h)"},
        {block("bind(n, 1h, n > 2)"),
         "macro `bind` parameter `?A` used in a term position; the call-site argument has the wrong shape @ "
         "bind(n, 1h, n > 2)"},
    });
}

// What an instantiated body brought in stands at the call (in the block's
// inner text); what the call passed keeps its own place.
TEST(TemporalMacros, InstantiatedNodesAreLocatedAtTheCall) {
    // The call text is kept so spans can be compared against it.
    const std::string call = "count_within(1h, " + REQ + ")";
    const auto expanded = expand_source(block("(" + call + ") >= 2"));
    ASSERT_TRUE(expanded.result) << expanded.error();
    // Node spans inside a temporal block are offsets into the block's inner text, so the block's
    // own source span is sliced out first.
    const auto& temporal = std::get<Expr::Temporal>(expanded.result->policies[0].conditions[0].body.kind).block;
    const std::string_view inner = std::string_view(expanded.source).substr(temporal.start, temporal.end - temporal.start);
    // Turns an inner-relative [start, end) pair into text.
    const auto text = [&](std::uint64_t start, std::uint64_t end) { return std::string(inner.substr(start, end - start)); };

    const auto& compare = std::get<TemporalCondition::Compare>(temporal.condition.kind);
    EXPECT_EQ(text(temporal.condition.start, temporal.condition.end), "(" + call + ") >= 2");
    // The aggregate is the comparison's left term; its span is the whole call because the library
    // body introduced it.
    const Aggregate& count = *std::get<Term::AggregateTerm>(compare.left.value).aggregate;
    EXPECT_EQ(text(count.start, count.end), call);
    // The count body, the `formerly` under it and the `&&` under that all come from the body, so
    // each spans the call. Only the passed predicate keeps REQ's own place; the body's `tp` term
    // spans the call.
    const TemporalCondition& formerly = *std::get<Aggregate::Count>(count.kind).body;
    EXPECT_EQ(text(formerly.start, formerly.end), call);
    const TemporalCondition& conjunction = *std::get<TemporalCondition::Formerly>(formerly.kind).body;
    EXPECT_EQ(text(conjunction.start, conjunction.end), call);
    const auto& [argument, tp] = std::get<TemporalCondition::And>(conjunction.kind);
    EXPECT_EQ(text(argument->start, argument->end), REQ);
    const auto& predicate = std::get<TemporalCondition::Predicate>(argument->kind);
    EXPECT_EQ(text(predicate.start, predicate.end), REQ);
    EXPECT_EQ(text(tp->start, tp->end), call);
}

// A policy's own definition reports errors inside its body at the body text
// in the policy source.
TEST(TemporalMacros, OwnDefinitionsReportInsideTheirBody) {
    // Same shape as the library's count macro but with parameters in the order (?w, ?s). Passing
    // REQ first puts a predicate where `within` needs an interval, and the error points at the
    // body text in this source, not at the call.
    const std::string cw =
        "def temporal cw(?w, ?s) { count for ($t: Timepoint). where (formerly within ?w (?s && tp($t))) };\n";
    // Injects `amount: 5` into the argument. A predicate that already has a refinement merges into
    // `(b 1) (amount 5)`; a conjunction has no single predicate to refine and is refused at the
    // injection.
    const std::string inj = "def temporal inj(?s) { ?s { amount: 5 } };\n";
    run({
        {cw + block("(cw(" + REQ + ", 1h)) >= 2"),
         "macro `cw` parameter `?w` is used in a `within` position; the call-site argument must be an interval "
         "literal `<n><unit>` (e.g. `1h`) @ formerly within ?w (?s && tp($t))"},
        {inj + block("inj(" + REQ + ")"), "(temporal (pred A::\"a\"::request (amount 5)))\n"},
        {inj + block("inj(" + REQ + " { b: 1 })"), "(temporal (pred A::\"a\"::request (b 1) (amount 5)))\n"},
        {inj + block("inj(" + REQ + " && " + REQ + ")"),
         "a `{ … }` field-injection applies only to a single predicate, but the refined term is a conjunction "
         "(`&&`) @ ?s { amount: 5 }"},
        {"def cedar f(?a) { ?a.x };\ndef cedar g() { ?q };\n" + when("f(1)"),
         "in `def cedar` body: `?q` does not name a declared parameter (declared: ) @ ?q"},
    });
}

// Nothing a later stage would stop on may survive: leftovers are refused at
// the block.
TEST(TemporalMacros, NoMacroFormSurvivesExpansion) {
    const std::string m = "def temporal m(?x) { A::\"a\"::request{ f: ?x } };\n";
    const std::string at_block = " @ ";
    // The message is compared exactly; the span is checked separately against the block's bounds.
    struct Leftover {
        std::string source;
        std::string message;
    };
    const std::vector<Leftover> cases = {
        {block("A::\"a\"::request{ f: ?x }"),
         "stray macro parameter reference `?x` in a term position outside a macro body"},
        {block("A::\"a\"::request{ f: [1, $x] }"),
         "stray macro binder reference `$x` in a term position outside a macro body"},
        {block("exists (t: Timepoint). (tp(?t) && tp(t))"),
         "stray macro parameter reference `?t` in a binder position outside a macro body"},
        {m + block("m(?y)"), "stray macro parameter reference `?y` outside a macro body"},
        {block("?x == 1"), "stray macro parameter reference `?x` in a comparison-operand position outside a macro body"},
        {block("1 == $x"), "stray macro binder reference `$x` in a comparison-operand position outside a macro body"},
    };
    for (const Leftover& c : cases) {
        const auto expanded = expand_source(c.source);
        ASSERT_FALSE(expanded.result) << c.source;
        EXPECT_EQ(expanded.result.error().message, c.message) << c.source;
        // Located inside the policy source, within the block.
        const std::size_t block_start = c.source.find("temporal {") + 10;
        // The span must start inside the block and end within the source.
        EXPECT_GE(expanded.result.error().start, block_start) << c.source;
        EXPECT_LE(expanded.result.error().end, c.source.size()) << c.source;
    }
}

// A macro that doubles its argument, nested, must fail with a message rather
// than exhaust memory.
TEST(TemporalMacros, BlowUpIsRefused) {
    // Forty nested calls of a body that lists its argument twice would hold 2^40 copies of
    // `principal`; expansion must stop with an error instead.
    std::string nested = "principal";
    for (int i = 0; i < 40; ++i) nested = "d(" + nested + ")";
    const auto cedar = expand_source("def cedar d(?p) { [?p, ?p] };\n" + when(nested + " == 1"));
    ASSERT_FALSE(cedar.result);
    EXPECT_TRUE(cedar.result.error().message.starts_with("macro expansion is too large")) << cedar.error();

    std::string condition = REQ;
    // Seven levels of a body that uses its argument eight times would give 8^7 = 2,097,152 copies
    // of the predicate.
    for (int i = 0; i < 7; ++i) condition = "dd(" + condition + ")";
    const auto temporal =
        expand_source("def temporal dd(?s) { ?s && ?s && ?s && ?s && ?s && ?s && ?s && ?s };\n" + block(condition));
    ASSERT_FALSE(temporal.result);
    EXPECT_TRUE(temporal.result.error().message.starts_with("macro expansion is too large")) << temporal.error();
}

// One long argument used many times copies its text each time; the text cap
// refuses that by name, just past it and not at it.
TEST(Macros, TextCopiedByExpansionIsCapped) {
    // The argument appears this many times in the body, so its text is charged once per use.
    constexpr std::size_t uses = 64;
    std::string body = "?x == \"\"";
    for (std::size_t i = 1; i < uses; ++i) body += " || ?x == \"\"";
    const std::string def = "def cedar m(?x) { " + body + " };\n";
    // Integer division makes at_cap * 64 no greater than the cap, while (at_cap + 1) * 64 exceeds
    // it; so the first call should pass and the second should fail.
    const std::size_t at_cap = MAX_EXPANSION_TEXT_BYTES / uses;
    const auto argument = [](std::size_t length) { return "m(\"" + std::string(length, 'a') + "\")"; };
    EXPECT_TRUE(expand_source(def + when(argument(at_cap))).result);
    const auto over = expand_source(def + when(argument(at_cap + 1)));
    ASSERT_FALSE(over.result);
    // The refusal names the macro and the cap through the shared message format.
    EXPECT_EQ(over.result.error().message, fmt::format(EXPANSION_TEXT_TOO_LARGE, "m", MAX_EXPANSION_TEXT_BYTES));

    // A temporal macro's term argument is charged alike.
    std::string predicates = "A::\"a\"::request{ input.name: ?x }";
    // Sixty-four predicates, each carrying the term argument in a refinement.
    for (std::size_t i = 1; i < uses; ++i) predicates += " && A::\"a\"::request{ input.name: ?x }";
    const std::string temporal = "def temporal t(?x) { " + predicates + " };\n";
    const auto call = [](std::size_t length) { return "t(\"" + std::string(length, 'a') + "\")"; };
    // The passing call stays 1024 bytes below the per-use share, and the failing one is one byte
    // past it.
    EXPECT_TRUE(expand_source(temporal + block(call(at_cap - 1024))).result);
    const auto temporal_over = expand_source(temporal + block(call(at_cap + 1)));
    ASSERT_FALSE(temporal_over.result);
    EXPECT_EQ(temporal_over.result.error().message,
              fmt::format(EXPANSION_TEXT_TOO_LARGE, "t", MAX_EXPANSION_TEXT_BYTES));
}

TEST(TemporalMacros, DeepExpansionIsRefused) {
    // Each level adds the body's depth; the reader's cap counts the source only.
    std::string condition = REQ;
    // Twelve nested calls, each adding the body's 100 negations, give over 1200 levels after
    // expansion, while the source itself stays shallow.
    for (int i = 0; i < 12; ++i) condition = "w(" + condition + ")";
    const auto expanded =
        expand_source("def temporal w(?s) { " + std::string(100, '!') + "?s };\n" + block(condition));
    ASSERT_FALSE(expanded.result);
    EXPECT_TRUE(expanded.result.error().message.starts_with("temporal condition is nested too deeply after macro "
                                                             "expansion"))
        << expanded.result.error().message;
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace expand_test {

// Runs `body` with a 512 KiB stack and fails the test unless the run reports success; an ASSERT
// here returns only from this helper.
void on_small_stack(std::function<void()> body) {
    ASSERT_TRUE(base::testing::run_on_small_stack(512 * 1024, body));
}

using base::testing::repeat;

// Long chains and the deepest accepted nesting expand on a small stack;
// nesting that expansion multiplies is refused with a message.
TEST(Expansion, DeepInputOnASmallStack) {
    // `f` adds one to its argument; `s` wraps its argument in 25 list brackets, so each nested
    // call adds 25 levels.
    const std::string f = "def cedar f(?p) { ?p + 1 };\ndef cedar s(?p) { " + repeat("[", 25) + "?p" + repeat("]", 25) + " };\n";
    const std::string m = "def temporal m(?s) { !?s };\n";
    // These are a 20,001-term chain of `f` calls, 60 nested `f` calls, 991 conjoined `m` calls and
    // 12 nested `m` calls; all must expand.
    const std::string cases[] = {
        f + when(repeat("f(1) + ", 20'000) + "f(1) == 2"),
        f + when(repeat("f(", 60) + "1" + repeat(")", 60) + " == 2"),
        m + testing::block(repeat("m(A::\"a\"::request{}) && ", 990) + "m(A::\"a\"::request{})"),
        m + testing::block(repeat("m(", 12) + "A::\"a\"::request{}" + repeat(")", 12)),
    };
    for (const std::string& text : cases) {
        // The result is written from inside the callback, so an empty optional means the body
        // never finished.
        std::optional<testing::Expanded> expanded;
        on_small_stack([&] { expanded = expand_source(text); });
        ASSERT_TRUE(expanded);
        // Failures are truncated to 200 characters because these sources are very long.
        EXPECT_TRUE(expanded->result) << expanded->error().substr(0, 200);
    }

    std::optional<testing::Expanded> deep;
    // Sixty nested `s` calls give 1500 bracket levels after expansion, past the accepted depth,
    // and must be refused with a message rather than recursing without limit.
    on_small_stack([&] { deep = expand_source(f + when(repeat("s(", 60) + "1" + repeat(")", 60) + " == 2")); });
    ASSERT_TRUE(deep);
    ASSERT_FALSE(deep->result);
    EXPECT_TRUE(deep->result.error().message.starts_with("expression is nested too deeply after macro expansion"))
        << deep->result.error().message;
}

}  // namespace
}  // namespace kestrum
