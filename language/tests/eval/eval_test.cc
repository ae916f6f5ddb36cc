/*
 * Tests the evaluator of temporal conditions over a history of trace events: window arithmetic,
 * look-back operators, comparisons, how bindings flow, context terms, `exists` and count terms,
 * and monitor judgement. `history_of` builds a history from action ids and time points. `eval_all`
 * renders a condition's value at every position as a string of 0 and 1, so most cases compare a
 * single string. Tests with very long or very deep conditions run inside `run_with_small_stack` to
 * check that evaluation fits a bounded stack. Each test builds its own history and bindings, so no
 * state is shared between them.
 */
#include "interpreter/eval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "builders.h"
#include "cedarify/lowering.h"

namespace kestrum {
namespace eval_test {

using namespace kestrum::testing;

// The int64 extremes, used to probe overflow when window lengths are computed and when time gaps
// are compared.
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();

// A history of events named by their action id, at the given time points.
std::vector<TraceEvent> history_of(std::initializer_list<std::pair<const char*, std::int64_t>> events) {
    std::vector<TraceEvent> history;
    // Positions follow list order, whatever the time points are, so a later time point can sit at
    // an earlier position.
    for (const auto& [id, timepoint] : events) history.push_back(event(id, timepoint));
    return history;
}

// The condition at every position, as a string of 0 and 1.
std::string eval_all(const std::vector<TraceEvent>& history, const C& condition, const Bindings& bindings = {}) {
    std::string out;
    // Each position is evaluated on its own, with the same bindings. Character k is the value at
    // position k, so "010" means only position 1 holds.
    for (std::size_t i = 0; i < history.size(); ++i) out += eval(history, i, bindings, condition) ? '1' : '0';
    return out;
}

// window_length turns an amount and a unit into seconds: 90 m gives 90 * 60 = 5400, and -1 d gives
// -86400. A product beyond int64 does not wrap. A positive overflow becomes UNBOUNDED_WINDOW, and
// a negative overflow becomes a length that admits_nothing reports.
TEST(WindowLength, MultipliesExactlyAndTellsOverflowingWindowsApart) {
    EXPECT_EQ(window_length({90, TimeUnit::m}), 5400);
    EXPECT_EQ(window_length({-1, TimeUnit::d}), -86400);
    EXPECT_EQ(window_length({0, TimeUnit::h}), 0);
    // 2^62 days times 86400 is far above MAX, so the result is the unbounded marker and not a
    // wrapped value.
    EXPECT_EQ(window_length({std::int64_t{1} << 62, TimeUnit::d}), UNBOUNDED_WINDOW);
    EXPECT_TRUE(admits_nothing(window_length({-(std::int64_t{1} << 62), TimeUnit::d})));
    EXPECT_TRUE(admits_nothing(window_length({MIN, TimeUnit::s})));
    // Seconds have a factor of 1, so MAX seconds stays exactly MAX and is still an ordinary finite
    // window.
    EXPECT_EQ(window_length({MAX, TimeUnit::s}), MAX);
    EXPECT_FALSE(admits_nothing(UNBOUNDED_WINDOW));
}

// in_window(history, 1, 0, length) asks whether the event at position 0 (then) lies in the window
// that ends at position 1 (now). It holds only when the gap now - then lies between 0 and length
// inclusive. A gap too large for int64 is outside every finite window.
TEST(InWindow, AdmitsEarlierOrEqualTimePointsWithinTheLength) {
    struct Case {
        std::int64_t now, then, length;
        bool inside;
    };
    // Traced gaps: {MAX, MIN} is 2^64 - 1, which fits no int64, so it is outside even MAX. {MAX,
    // 0} is exactly MAX, so it is inside. {-1, MIN} is -1 - MIN = MAX, so it is inside. Only
    // UNBOUNDED_WINDOW admits the {MAX, MIN} gap.
    const Case cases[] = {
        {100, 100, 0, true},    // zero length: only the same time point
        {100, 99, 0, false},
        {100, 40, 60, true},    // exactly at the edge
        {100, 39, 60, false},
        {100, 101, MAX, false},  // later time points never, however long the window
        {100, 100, -1, false},   // a negative length admits nothing
        {MAX, MIN, MAX, false},  // a gap beyond the range is beyond every window
        {MAX, MIN, MAX - 1, false},
        {MAX, -1, MAX, false},
        {0, MIN, MAX, false},
        {MAX, 0, MAX, true},     // the longest gap there is a window for
        {-1, MIN, MAX, true},
        {MIN, MAX, MAX, false},  // far later: never
        {MAX, MIN, UNBOUNDED_WINDOW, true},  // past the range: every earlier time point
        {MIN, MAX, UNBOUNDED_WINDOW, false},
    };
    for (const auto& c : cases) {
        // then is always at position 0 and now at position 1, so cases where then exceeds now
        // check that earlier positions with later times are rejected.
        const std::vector<TraceEvent> history{event("a", c.then), event("a", c.now)};
        EXPECT_EQ(in_window(history, 1, 0, c.length), c.inside) << c.now << " " << c.then << " " << c.length;
    }
}

TEST(Eval, LookBackOperatorsFollowTheirWindows) {
    const C P = pred("p");
    const C Q = pred("q");
    struct Case {
        const char* name;
        std::vector<TraceEvent> history;
        C condition;
        std::string expected;
    };
    // Since every case runs through eval_all, each expected string gives the operator's value per
    // position. In "scan does not stop", position 2 (time 60) passes over position 1 (time 5000,
    // which is later and so outside). It still finds p at time 50, a 10 s gap, giving "101".
    const Case cases[] = {
        {"formerly includes the current event", history_of({{"q", 0}, {"p", 10}}),
         formerly(within(1, TimeUnit::h), P), "01"},
        {"formerly within 0s: equal time points only", history_of({{"p", 5}, {"q", 5}, {"q", 6}}),
         formerly(within(0, TimeUnit::s), P), "110"},
        {"formerly at the window edge", history_of({{"p", 0}, {"q", 60}, {"q", 61}}),
         formerly(within(1, TimeUnit::m), P), "110"},
        {"a later time point at an earlier position is never inside", history_of({{"p", 1000}, {"q", 10}}),
         formerly(within(1, TimeUnit::d), P), "10"},
        {"scan does not stop at the first event outside", history_of({{"p", 50}, {"q", 5000}, {"q", 60}}),
         formerly(within(1, TimeUnit::m), P), "101"},
        {"overflowing window admits every earlier point", history_of({{"p", MIN}, {"q", MAX}}),
         formerly(within(std::int64_t{1} << 62, TimeUnit::d), P), "11"},
        {"a gap one past the longest exact window is outside it", history_of({{"p", -1}, {"q", MAX}}),
         formerly(within(MAX, TimeUnit::s), P), "10"},
        {"a gap of the longest exact window is inside it", history_of({{"p", 0}, {"q", MAX}}),
         formerly(within(MAX, TimeUnit::s), P), "11"},
        {"negative window admits nothing", history_of({{"p", 0}, {"p", 0}}),
         formerly(within(-1, TimeUnit::s), P), "00"},
        {"previous at 0 is false; 60s inside, 61s outside", history_of({{"p", 0}, {"q", 60}, {"p", 100}, {"q", 161}}),
         previous(within(1, TimeUnit::m), P), "0100"},
        {"previous looks at i - 1 only", history_of({{"p", 0}, {"q", 1}, {"q", 2}}),
         previous(within(1, TimeUnit::h), P), "010"},
        {"previous with a later previous time point", history_of({{"p", 10}, {"q", 5}}),
         previous(within(1, TimeUnit::h), P), "00"},
        // q since p: p at some j inside the window and q at every k after j.
        {"since holds where the right operand holds", history_of({{"p", 0}, {"p", 1}}),
         since(within(1, TimeUnit::h), no(), P), "11"},
        {"since with the left operand holding after", history_of({{"p", 0}, {"q", 1}, {"q", 2}}),
         since(within(1, TimeUnit::h), Q, P), "111"},
        {"since broken by a failing left operand", history_of({{"p", 0}, {"q", 1}, {"x", 2}, {"q", 3}}),
         since(within(1, TimeUnit::h), Q, P), "1100"},
        {"since restored by the right operand again", history_of({{"p", 0}, {"x", 1}, {"p", 2}, {"q", 3}}),
         since(within(1, TimeUnit::h), Q, P), "1011"},
        {"since whose right operand left the window", history_of({{"p", 0}, {"q", 30}, {"q", 61}}),
         since(within(1, TimeUnit::m), Q, P), "110"},
    };
    // Bindings are empty here, so these cases test windows and operator shapes alone.
    for (const auto& c : cases) EXPECT_EQ(eval_all(c.history, c.condition), c.expected) << c.name;
}

TEST(Eval, ComparisonsUseTheEvaluatorsEquality) {
    const std::vector<TraceEvent> history{event("a", 0)};
    const Bindings b{{"x", Value::of_long(3)}};
    struct Case {
        C condition;
        bool expected;
    };
    // The expectations pin the evaluator's own equality. A long never equals a decimal. "1.0"
    // equals "1.00", but "1" does not equal "1.0". Lt holds between longs but not between decimals
    // or strings. Any comparison with an unbound variable is false, whether Eq or Ne, and negating
    // it gives true. A wildcard equals nothing, not even another wildcard. Arrays compare element
    // by element, so 2.5 matches 2.50.
    const Case cases[] = {
        {cmp(lng(1), CmpOp::Eq, dec("1.0")), false},
        {cmp(dec("1.0"), CmpOp::Eq, dec("1.00")), true},
        {cmp(dec("1"), CmpOp::Eq, dec("1.0")), false},
        {cmp(lng(3), CmpOp::Lt, dec("4.0")), false},
        {cmp(dec("3.0"), CmpOp::Lt, dec("4.0")), false},
        {cmp(str("a"), CmpOp::Lt, str("b")), false},
        {cmp(lng(3), CmpOp::Le, var("x")), true},
        {cmp(lng(3), CmpOp::Lt, var("x")), false},
        {cmp(var("x"), CmpOp::Ge, lng(3)), true},
        {cmp(var("x"), CmpOp::Gt, lng(2)), true},
        {cmp(lng(MIN), CmpOp::Lt, lng(MAX)), true},
        {cmp(var("x"), CmpOp::Ne, lng(4)), true},
        {cmp(var("x"), CmpOp::Ne, var("unbound")), false},
        {not_(cmp(var("x"), CmpOp::Ne, var("unbound"))), true},
        {cmp(var("unbound"), CmpOp::Eq, var("unbound")), false},
        {cmp(arr({lng(1), dec("2.5")}), CmpOp::Eq, arr({lng(1), dec("2.50")})), true},
        {cmp(ent("User", "a"), CmpOp::Eq, str("User::\"a\"")), false},
        {cmp(wild(), CmpOp::Eq, wild()), false},
    };
    for (const auto& c : cases) EXPECT_EQ(eval(history, 0, b, c.condition), c.expected) << print_condition(c.condition);
}

TEST(Eval, TimePointsAreHistoryPositions) {
    // Time points 100.. differ from positions 0..: tp compares positions.
    const auto history = history_of({{"a", 100}, {"a", 101}, {"a", 102}, {"a", 103}, {"a", 104}});
    // An unbound t makes tp true everywhere. A long bound to t matches only the position with that
    // index, so 3 matches position 3 while the time point 103 matches nothing. A decimal matches
    // nothing.
    EXPECT_EQ(eval_all(history, tp("t")), "11111");
    EXPECT_EQ(eval_all(history, tp("t"), {{"t", Value::of_long(3)}}), "00010");
    EXPECT_EQ(eval_all(history, tp("t"), {{"t", Value::of_long(103)}}), "00000");
    EXPECT_EQ(eval_all(history, tp("t"), {{"t", Value::of_decimal("3.0")}}), "00000");
}

TEST(Eval, BindingsFlowFromAPredicateIntoItsRightNeighbourOnly) {
    // Only the event at position 0 carries v = 9, and every case below is evaluated at position 0.
    const std::vector<TraceEvent> history{event("p", 0, fields({{"v", Value::of_long(9)}})), event("q", 0)};
    const C P = pred("p", {NamedArg{"v", var("x")}});
    const C Q = pred("p");
    const C x_big = cmp(var("x"), CmpOp::Gt, lng(5));
    struct Case {
        const char* name;
        C condition;
        bool expected;
    };
    // The binding of x from P's field v reaches only a later operand of the same conjunction. It
    // is lost outside an inner conjunction, unseen by an earlier operand, and never produced by a
    // negation or a look-back. A look-back on the right still sees x, because the window includes
    // the current event. Q is pred("p") as written.
    const Case cases[] = {
        {"P(x) && x > 5", and_(P, x_big), true},
        {"P(x) && x > 10", and_(P, cmp(var("x"), CmpOp::Gt, lng(10))), false},
        {"(P(x) && Q) && x > 5: x does not leave the inner conjunction", and_(and_(P, Q), x_big), false},
        {"P(x) && (Q && x > 5)", and_(P, and_(Q, x_big)), true},
        {"!R && x > 5: a negation binds nothing", and_(not_(pred("r", {NamedArg{"v", var("x")}})), x_big), false},
        {"x > 5 && P(x)", and_(x_big, P), false},
        {"a look-back binds nothing", and_(formerly(within(1, TimeUnit::h), P), x_big), false},
        {"P(x) && formerly x > 5", and_(P, formerly(within(1, TimeUnit::h), x_big)), true},
        {"a bare predicate discards its variables", P, true},
    };
    for (const auto& c : cases) EXPECT_EQ(eval(history, 0, {}, c.condition), c.expected) << c.name;
}

TEST(Eval, ContextTermsNameTheDecidedEventAtEveryPosition) {
    // The decided event's context says user "bob"; only the older event by bob counts.
    std::vector<TraceEvent> history{event("login", 0, fields({{"user", Value::of_str("bob")}})),
                                    event("login", 1, fields({{"user", Value::of_str("eve")}})),
                                    event("pay", 2)};
    // The context belongs to the decided event at position 2. ctx({"user"}) reads it through the
    // bindings that event_bindings builds from that event.
    history[2].request_context = fields({{"user", Value::of_str("bob")}});
    const Bindings b = event_bindings(history, 2);
    const C bob_logged_in = formerly(within(1, TimeUnit::h), pred("login", {NamedArg{"user", ctx({"user"})}}));
    // The one-hour window at position 2 scans positions 0 to 2. The login by bob at position 0
    // matches, and eve's login at position 1 does not.
    EXPECT_TRUE(eval(history, 2, b, bob_logged_in));
    history[2].request_context = fields({{"user", Value::of_str("mallory")}});
    // The bindings are rebuilt after the context changes to mallory. No login carries that user,
    // so the look-back fails.
    EXPECT_FALSE(eval(history, 2, event_bindings(history, 2), bob_logged_in));
}

TEST(Eval, ExistsLooksForOccurrencesAtTheCurrentPosition) {
    const std::vector<TraceEvent> history{event("p", 0, fields({{"v", Value::of_long(7)}})), event("q", 1)};
    const C P = pred("p", {NamedArg{"v", var("n")}});
    // Without a look-back, the body can only match the current event: p holds at position 0 only,
    // giving "10". formerly lets position 1 reach back to p at 0. Since n is 7, n > 7 fails
    // everywhere.
    EXPECT_EQ(eval_all(history, exists("n", P)), "10");
    EXPECT_EQ(eval_all(history, exists("n", formerly(within(1, TimeUnit::h), P))), "11");
    EXPECT_EQ(eval_all(history, exists("n", and_(formerly(within(1, TimeUnit::h), P), cmp(var("n"), CmpOp::Gt, lng(7))))),
              "00");
    // The binder shadows an outer binding of the same name.
    EXPECT_EQ(eval_all(history, exists("n", P), {{"n", Value::of_long(1)}}), "10");
    EXPECT_EQ(eval_all(history, P, {{"n", Value::of_long(1)}}), "00");
}

TEST(Eval, OrAndNotCombineJudgements) {
    const auto history = history_of({{"p", 0}, {"q", 1}, {"r", 2}});
    const C P = pred("p"), Q = pred("q");
    // no() is constant false and yes() constant true. The history has one event each of p, q and
    // r, so position 2 (r) satisfies neither predicate.
    EXPECT_EQ(eval_all(history, or_(P, Q)), "110");
    EXPECT_EQ(eval_all(history, or_(or_(P, no()), Q)), "110");
    EXPECT_EQ(eval_all(history, not_(or_(P, Q))), "001");
    EXPECT_EQ(eval_all(history, not_(not_(P))), "100");
    EXPECT_EQ(eval_all(history, and_(and_(yes(), not_(P)), not_(Q))), "001");
}

TEST(Eval, LongOperatorChainsRunInLoops) {
    // Chains of `&&` and `!` are repetitions in the grammar, not nesting.
    constexpr int length = 20000;
    const std::vector<TraceEvent> history{event("p", 0, fields({{"v", Value::of_long(1)}}))};
    C conjunction = and_(pred("p", {NamedArg{"v", var("x")}}), cmp(var("x"), CmpOp::Eq, lng(1)));
    // The chain nests leftward 20001 levels deep, with P binding x at the innermost level. The
    // binding must reach the x == 1 comparison there, and the result must pass unchanged through
    // every yes() above it.
    for (int k = 0; k < length; ++k) conjunction = and_(std::move(conjunction), yes());
    C failing = and_(conjunction, no());
    C negation = pred("p");
    // 20001 negations is an odd count, so the chain equals !p, which is false at position 0, where
    // p holds.
    for (int k = 0; k < length + 1; ++k) negation = not_(std::move(negation));
    C disjunction = no();
    for (int k = 0; k < length; ++k) disjunction = or_(std::move(disjunction), no());
    C disjunction_true = or_(disjunction, yes());
    run_with_small_stack([&] {
        EXPECT_TRUE(eval(history, 0, {}, conjunction));
        EXPECT_FALSE(eval(history, 0, {}, failing));
        EXPECT_FALSE(eval(history, 0, {}, negation));
        EXPECT_FALSE(eval(history, 0, {}, disjunction));
        EXPECT_TRUE(eval(history, 0, {}, disjunction_true));
        // `exists` enumerates its body's occurrences: the same chains, folded.
        EXPECT_TRUE(eval(history, 0, {}, exists("x", conjunction)));
        EXPECT_FALSE(eval(history, 0, {}, exists("x", failing)));
        EXPECT_FALSE(eval(history, 0, {}, exists("x", negation)));
        EXPECT_TRUE(eval(history, 0, {}, exists("x", disjunction_true)));
    }, 128 * 1024);
}

TEST(Eval, LongHistoriesDoNotRecurse) {
    std::vector<TraceEvent> history;
    // Time points 0 to 4999 match the positions. p appears only at position 0, and q appears
    // everywhere after it.
    for (int k = 0; k < 5000; ++k) history.push_back(event(k == 0 ? "p" : "q", k));
    const C once = formerly(within(1, TimeUnit::d), pred("p"));
    const C held = since(within(1, TimeUnit::d), pred("q"), pred("p"));
    run_with_small_stack([&] {
        // At the last position, p lies 4999 s back, inside one day. formerly must scan all 5000
        // positions, and since must check q at each of the 4999 positions after p, all within 64
        // KiB.
        EXPECT_TRUE(eval(history, history.size() - 1, {}, once));
        EXPECT_TRUE(eval(history, history.size() - 1, {}, held));
    }, 64 * 1024);
}

TEST(Eval, JudgesMonitorsInListOrder) {
    const auto history = history_of({{"p", 0}});
    std::vector<TemporalMonitor> monitors(2);
    monitors[0].key = "m1";
    monitors[0].condition = pred("q");
    monitors[1].key = "m0";
    monitors[1].condition = pred("p");
    // Results come back in list order, not sorted by key, so m1 precedes m0.
    EXPECT_EQ(judge_monitors(history, 0, {}, monitors),
              (std::vector<std::pair<std::string, bool>>{{"m1", false}, {"m0", true}}));
}


TEST(Eval, NestingAsDeepAsTheGrammarAllowsFitsASmallStack) {
    // The grammar caps rule nesting at 1000 calls, a few hundred condition
    // levels; every kind of level here recurses through eval and occurrences.
    const std::vector<TraceEvent> history{event("p", 0, fields({{"v", Value::of_long(1)}})), event("q", 1)};
    C condition = pred("p", {NamedArg{"v", var("x")}});
    // Each group of five levels adds an exists binder, a one-hour look-back, a conjunction with
    // yes(), a double negation and a count term. Only the look-back shifts which events can match,
    // which lets position 1 reach p at position 0.
    for (int level = 0; level < 300; ++level) {
        switch (level % 5) {
            case 0: condition = exists("x", std::move(condition)); break;
            case 1: condition = formerly(within(1, TimeUnit::h), std::move(condition)); break;
            case 2: condition = and_(yes(), std::move(condition)); break;
            case 3: condition = not_(not_(std::move(condition))); break;
            // This wraps the condition, joined with tp("t"), in a count term over binder slot t
            // and requires the count to be at least 1. This adds a recursion through terms to each
            // group of levels.
            case 4: condition = cmp(count({binder(slot("t"))}, and_(std::move(condition), tp("t"))), CmpOp::Ge, lng(1)); break;
        }
    }
    run_with_small_stack([&] { EXPECT_TRUE(eval(history, 1, {}, condition)); }, 1024 * 1024);
}

}  // namespace
}  // namespace kestrum
