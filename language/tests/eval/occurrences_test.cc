/*
 * Checks match_occurrences on small fixed event histories, case by case. For each condition
 * operator it compares the binding rows the call produces, rendered as text by show. It also
 * checks the values that count and sum aggregates resolve to through resolve_operand, and the row
 * helpers for equality, projection, lookup and removal. Each case gives a position in the history
 * and the bindings already in force. The last test feeds eval and match_occurrences shapes that
 * expansion should have removed and compares the exact InternalError message each raises.
 */
#include "interpreter/occurrences.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/internal_error.h"
#include "builders.h"
#include "interpreter/eval.h"

namespace kestrum {
namespace occurrences_test {

using namespace kestrum::testing;

// Ends of the 64-bit range, used to show that sum clamps rather than wraps.
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();

// Short builders for long values and named predicate arguments, keeping the case tables compact.
Value L(std::int64_t n) { return Value::of_long(n); }
NamedArg arg(std::string path, Term value) { return NamedArg{std::move(path), std::move(value)}; }

// Longs render as digits and strings in quotes. Decimals render as "d" plus their text, so "d1.5"
// and "d1.50" stay apart in output. Any other kind renders as "?".
std::string show(const Value& value) {
    if (const auto* n = value.if_long()) return std::to_string(*n);
    if (const auto* d = value.if_decimal()) return "d" + d->text;
    if (const auto* s = value.if_str()) return "\"" + *s + "\"";
    return "?";
}

// Rows as "x=1,t=0 | y=2"; an empty row shows as "()".
std::string show(const std::vector<BindingRow>& rows) {
    // An empty vector renders as the empty string, which is how the cases below write "no rows". A
    // vector holding one empty row renders as "()".
    std::string out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r > 0) out += " | ";
        if (rows[r].empty()) out += "()";
        for (std::size_t k = 0; k < rows[r].size(); ++k) {
            if (k > 0) out += ",";
            out += rows[r][k].first + "=" + show(rows[r][k].second);
        }
    }
    return out;
}

// Event times read as seconds, as the window cases show. At position 3 (time 30) a 10 s window
// still reaches position 2 (time 20), while previous with a 5 s window finds nothing there.
TEST(MatchOccurrences, EachOperatorYieldsItsRows) {
    // 0: p{v:1, w:2}   1: p{v:1, w:1}   2: q{v:1}   3: q{v:2}
    const std::vector<TraceEvent> history{
        event("p", 0, fields({{"v", L(1)}, {"w", L(2)}})), event("p", 10, fields({{"v", L(1)}, {"w", L(1)}})),
        event("q", 20, fields({{"v", L(1)}})), event("q", 30, fields({{"v", L(2)}}))};
    // One hour covers the whole history, so cases using h1 are never cut by the window.
    const auto h1 = within(1, TimeUnit::h);
    // Pv and Pw both bind x, one from field v and one from field w, so their rows coincide at
    // position 1 and differ at position 0.
    const C Pv = pred("p", {arg("v", var("x"))});
    const C Pw = pred("p", {arg("w", var("x"))});
    const C Qv = pred("q", {arg("v", var("x"))});
    // Each case evaluates condition at position at, with bindings in force, and compares the
    // rendered rows.
    struct Case {
        const char* name;
        std::size_t at;
        Bindings bindings;
        C condition;
        std::string rows;
    };
    // tp binds the position index, not the time: at position 2 (time 20) it gives t=2. Trace of
    // the first "and" case at position 1: the left side yields y=2 from position 0 and y=1 from
    // position 1. Each of those is extended by both x=1 rows of formerly Pv, giving four rows,
    // ordered by left row first. In "or" at position 1, Pw's x=1 is not appended because it equals
    // a left row, yet the left's own two x=1 rows both stay.
    const Case cases[] = {
        {"predicate: its variables in name order", 0, {},
         pred("p", {arg("w", var("z")), arg("v", var("a"))}), "a=1,z=2"},
        {"predicate binding nothing", 0, {}, pred("p"), "()"},
        {"predicate not matching", 2, {}, pred("p"), ""},
        {"or: equal rows once", 1, {}, or_(Pv, Pw), "x=1"},
        {"or: distinct rows in order", 0, {}, or_(Pv, Pw), "x=1 | x=2"},
        {"or: duplicates of the left side kept", 1, {}, or_(formerly(h1, Pv), Pw), "x=1 | x=1"},
        {"formerly: oldest first, duplicates kept", 1, {}, formerly(h1, Pv), "x=1 | x=1"},
        {"formerly: only inside the window", 3, {}, formerly(within(10, TimeUnit::s), Qv), "x=1 | x=2"},
        {"previous at 0", 0, {}, previous(h1, Pv), ""},
        {"previous", 2, {}, previous(h1, Pw), "x=1"},
        {"previous outside the window", 3, {}, previous(within(5, TimeUnit::s), Qv), ""},
        {"and: each left row extends the right's environment", 1, {},
         and_(formerly(h1, pred("p", {arg("w", var("y"))})), formerly(h1, Pv)), "y=2,x=1 | y=2,x=1 | y=1,x=1 | y=1,x=1"},
        {"and: the right sees the left's variables", 0, {}, and_(Pw, formerly(h1, Pv)), ""},
        {"and: a shared variable is not repeated", 1, {}, and_(Pv, formerly(h1, Pw)), "x=1"},
        {"and: long chains fold left to right", 1, {}, and_(and_(tp("t"), Pv), tp("t")), "t=1,x=1"},
        {"not: one empty row when it holds", 2, {}, not_(Pv), "()"},
        {"not: none when it fails", 1, {}, not_(Pv), ""},
        {"tp unbound", 2, {}, tp("t"), "t=2"},
        {"tp bound here is bound again", 2, {{"t", L(2)}}, tp("t"), "t=2"},
        {"tp bound elsewhere", 2, {{"t", L(1)}}, tp("t"), ""},
        {"== binds an unbound variable on the left", 0, {}, cmp(var("n"), CmpOp::Eq, lng(5)), "n=5"},
        {"== binds an unbound variable on the right", 0, {}, cmp(dec("1.5"), CmpOp::Eq, var("n")), "n=d1.5"},
        {"== with a bound variable tests it", 0, {{"n", L(5)}}, cmp(var("n"), CmpOp::Eq, lng(5)), "()"},
        {"== of two unbound variables", 0, {}, cmp(var("n"), CmpOp::Eq, var("m")), ""},
        {"== with an unresolvable operand", 0, {}, cmp(var("n"), CmpOp::Eq, ctx({"missing"})), ""},
        {"!= never binds", 0, {}, cmp(var("n"), CmpOp::Ne, lng(5)), ""},
        {"< tests", 0, {}, cmp(lng(1), CmpOp::Lt, lng(5)), "()"},
        {"exists: its binder removed, duplicates dropped", 1, {},
         exists("x", and_(formerly(h1, Pv), tp("t"))), "t=1"},
        {"exists: binder shadows an outer one", 1, {{"x", L(9)}}, exists("x", Pv), "()"},
        // Since: the left operand is judged with the right operand's row.
        {"since: rows of the right operand, once", 2, {}, since(h1, yes(), Pv), "x=1"},
        {"since: left sees the row", 2, {}, since(h1, Qv, Pv), "x=1"},
        {"since: left fails for the row", 3, {}, since(h1, Qv, Pv), ""},
        {"since: right at i needs no left", 3, {}, since(h1, no(), Qv), "x=2"},
        {"since: only inside the window", 3, {}, since(within(5, TimeUnit::s), yes(), Qv), "x=2"},
    };
    // Trace of "since: left fails" at position 3: Pv holds at positions 0 and 1 with x=1. Qv with
    // x=1 must then hold at position 3, where v is 2, so no row survives.
    for (const auto& c : cases) {
        // The case name goes into the failure message so a failing expectation names its case.
        EXPECT_EQ(show(match_occurrences(history, c.at, c.bindings, c.condition)), c.rows) << c.name;
    }
    // eval judges the left operand of `since` without the right's row.
    EXPECT_TRUE(eval(history, 3, {}, since(h1, Qv, Pv)));
}

// Position 2 is a q event with no fields. Position 4 at time 4000 lies more than an hour after
// every other event, which the window case relies on.
TEST(Aggregates, CountDistinctProjections) {
    // 0: p{v:1, w:2}  1: p{v:1, w:1}  2: q  3: p{v:d1.5}  4: p{v:d1.50}
    const std::vector<TraceEvent> history{
        event("p", 0, fields({{"v", L(1)}, {"w", L(2)}})), event("p", 10, fields({{"v", L(1)}, {"w", L(1)}})),
        event("q", 20), event("p", 30, fields({{"v", Value::of_decimal("1.5")}})),
        event("p", 4000, fields({{"v", Value::of_decimal("1.50")}}))};
    const auto h1 = within(1, TimeUnit::h);
    // either binds k from v or from w. So position 0 yields k=1 and k=2, while position 1 yields
    // k=1 twice.
    const C either = or_(pred("p", {arg("v", var("k"))}), pred("p", {arg("w", var("k"))}));
    struct Case {
        const char* name;
        std::size_t at;
        Term aggregate;
        std::int64_t expected;
    };
    // Worked counts at position 2. Positions with a row are 0 and 1, giving 2. Distinct k are 1
    // and 2, giving 2. Distinct (k, t) pairs are (1,0), (2,0) and (1,1), giving 3. At position 4
    // within a day, k takes 1, d1.5 and d1.50, and the two decimals count once, giving 2. formerly
    // of q yields one empty row, which projects to one empty row and counts as 1.
    const Case cases[] = {
        {"positions: several rows at one position count once", 2,
         count({binder(slot("t"))}, formerly(h1, and_(either, tp("t")))), 2},
        {"distinct values", 2, count({binder("k")}, formerly(h1, either)), 2},
        {"distinct pairs", 2, count({binder("k"), binder(slot("t"))}, formerly(h1, and_(either, tp("t")))), 3},
        {"decimals compared by value", 4, count({binder("k")}, formerly(within(1, TimeUnit::d), pred("p", {arg("v", var("k"))}))), 2},
        {"window respected", 4, count({binder(slot("t"))}, formerly(h1, and_(pred("p"), tp("t")))), 1},
        {"no occurrences", 2, count({binder("k")}, pred("p", {arg("v", var("k"))})), 0},
        {"a body binding nothing counts one empty row", 2, count({binder("k")}, formerly(h1, pred("q"))), 1},
        {"a time point is never before itself", 2,
         count({binder(slot("t"))}, and_(formerly(h1, and_(pred("p"), tp("t"))), cmp(var("t"), CmpOp::Lt, var("t")))), 0},
        {"nor after itself", 2,
         count({binder(slot("t"))}, and_(formerly(h1, and_(pred("p"), tp("t"))), cmp(var("t"), CmpOp::Gt, var("t")))), 0},
        {"but at or before itself", 2,
         count({binder(slot("t"))}, and_(formerly(h1, and_(pred("p"), tp("t"))), cmp(var("t"), CmpOp::Le, var("t")))), 2},
    };
    for (const auto& c : cases) {
        // resolve_operand takes the outer bindings first, then history and position, and yields
        // the aggregate as a long Value.
        EXPECT_EQ(resolve_operand({}, history, c.at, c.aggregate), L(c.expected)) << c.name;
    }
}

// The outer k=1 does not restrict the body. Both v=1 and v=2 are counted, giving 2 rather than 1.
TEST(Aggregates, ForBindersAreFreshInsideTheBody) {
    const std::vector<TraceEvent> history{event("p", 0, fields({{"v", L(1)}})), event("p", 1, fields({{"v", L(2)}}))};
    const Term distinct_v = count({binder("k")}, formerly(within(1, TimeUnit::h), pred("p", {arg("v", var("k"))})));
    EXPECT_EQ(resolve_operand({{"k", L(1)}}, history, 1, distinct_v), L(2));
}

// A history of p events carrying v, one per second.
std::vector<TraceEvent> carrying(std::vector<Value> values) {
    // Times start at 0 and rise by one per value in input order. Each value is moved into its
    // event's fields.
    std::vector<TraceEvent> history;
    std::int64_t second = 0;
    for (auto& value : values) history.push_back(event("p", second++, fields({{"v", std::move(value)}})));
    return history;
}

// per_position projects onto (a, t), so equal values at different positions each add. per_value
// projects onto a alone. So 5, 5, 3 sums to 13 and 8 respectively.
TEST(Aggregates, SumAddsLongsOncePerDistinctProjection) {
    const auto h1 = within(1, TimeUnit::h);
    const Term per_position =
        sum("a", {binder("a"), binder(slot("t"))}, formerly(h1, and_(pred("p", {arg("v", var("a"))}), tp("t"))));
    const Term per_value = sum("a", {binder("a")}, formerly(h1, pred("p", {arg("v", var("a"))})));
    struct Case {
        const char* name;
        std::vector<Value> values;
        Term aggregate;
        std::int64_t expected;
    };
    // Clamp traces: MAX + MAX ends at MAX, and MIN + (-1) ends at MIN. MAX + 1 - 2 gives MAX - 1.
    // MAX + MAX + MIN is also MAX - 1, because MIN equals -MAX - 1.
    const Case cases[] = {
        {"same value at two positions counts twice", {L(5), L(5), L(3)}, per_position, 13},
        {"same value counts once without positions", {L(5), L(5), L(3)}, per_value, 8},
        {"decimals and strings add 0", {L(4), Value::of_decimal("2.5"), Value::of_str("9")}, per_position, 4},
        {"clamped at the top", {L(MAX), L(MAX)}, per_position, MAX},
        {"clamped at the bottom", {L(MIN), L(-1)}, per_position, MIN},
        // Wide accumulator: no step saturates or wraps before the end.
        {"back in range after passing the top", {L(MAX), L(1), L(-2)}, per_position, MAX - 1},
        {"back in range after passing both ends", {L(MAX), L(MAX), L(MIN)}, per_position, MAX - 1},
        {"no occurrences", {}, per_position, 0},
    };
    for (const auto& c : cases) {
        // The trailing q event at time 100 is the evaluation position. It adds no row of its own,
        // keeps every p event within the hour, and gives the empty case a valid position 0.
        auto history = carrying(c.values);
        history.push_back(event("q", 100));
        EXPECT_EQ(resolve_operand({}, history, history.size() - 1, c.aggregate), L(c.expected)) << c.name;
    }

    // Two rows at one position with the same a count once.
    const std::vector<TraceEvent> one{event("p", 0, fields({{"v", L(5)}, {"w", L(1)}, {"x", L(2)}}))};
    // Both branches bind a=5 from v, and b from w or from x, so one position yields two rows
    // differing only in b.
    const C two_rows = or_(pred("p", {arg("v", var("a")), arg("w", var("b"))}),
                           pred("p", {arg("v", var("a")), arg("x", var("b"))}));
    EXPECT_EQ(show(match_occurrences(one, 0, {}, and_(two_rows, tp("t")))), "a=5,b=1,t=0 | a=5,b=2,t=0");
    // Projected onto (a, t), both rows become a=5,t=0, so 5 is added once, not 10.
    EXPECT_EQ(resolve_operand({}, one, 0, sum("a", {binder("a"), binder(slot("t"))}, and_(two_rows, tp("t")))), L(5));
    // A summed variable missing from a row adds nothing.
    EXPECT_EQ(resolve_operand({}, one, 0, sum("c", {binder("a"), binder("c")}, two_rows)), L(0));
}

TEST(Aggregates, ExistsBindsAnAggregateThroughEquality) {
    // p events at positions 0, 1 and 2 carry v of 1, 2 and 3.
    const auto history = carrying({L(1), L(2), L(3)});
    const auto h1 = within(1, TimeUnit::h);
    // Builds a condition that holds when more than bound positions up to the current one carry p.
    // Equality with the unbound n binds n to the count, and the second comparison then tests n.
    auto at_least = [&](std::int64_t bound) {
        const Term n_positions = count({binder(slot("t"))}, formerly(h1, and_(pred("p"), tp("t"))));
        return exists("n", and_(cmp(n_positions, CmpOp::Eq, var("n")), cmp(var("n"), CmpOp::Gt, lng(bound))));
    };
    // At position 2 the count is 3: 3 > 2 holds and 3 > 3 fails. At position 1 the count is 2, and
    // 2 > 2 fails.
    EXPECT_TRUE(eval(history, 2, {}, at_least(2)));
    EXPECT_FALSE(eval(history, 2, {}, at_least(3)));
    EXPECT_FALSE(eval(history, 1, {}, at_least(2)));
    // Compared directly, the aggregate is an ordinary operand.
    const Term total = sum("a", {binder("a")}, formerly(h1, pred("p", {arg("v", var("a"))})));
    // The distinct v at position 2 are 1, 2 and 3, so total resolves to 6.
    EXPECT_TRUE(eval(history, 2, {}, cmp(total, CmpOp::Ge, lng(6))));
    EXPECT_FALSE(eval(history, 2, {}, cmp(total, CmpOp::Gt, lng(6))));
}

TEST(Rows, ProjectionAndEquality) {
    const BindingRow xy{{"x", L(1)}, {"y", L(2)}};
    const BindingRow yx{{"y", L(2)}, {"x", L(1)}};
    EXPECT_TRUE(rows_equal(xy, xy));
    EXPECT_FALSE(rows_equal(xy, yx));  // order matters
    // Decimals compare by value. A long and a decimal are unequal even when they denote the same
    // number.
    EXPECT_TRUE(rows_equal({{"d", Value::of_decimal("1.5")}}, {{"d", Value::of_decimal("1.50")}}));
    EXPECT_FALSE(rows_equal({{"d", L(1)}}, {{"d", Value::of_decimal("1.0")}}));

    const std::vector<BindingRow> rows{{{"k", L(1)}, {"t", L(0)}}, {{"k", L(2)}, {"t", L(0)}}, {{"k", L(1)}, {"t", L(3)}}};
    // distinct_rows keeps first appearances in input order, with each row's names in binder order.
    // A binder missing from every row yields a single empty row.
    EXPECT_EQ(show(distinct_rows(rows, std::vector{binder(slot("t"))})), "t=0 | t=3");
    EXPECT_EQ(show(distinct_rows(rows, std::vector{binder("k")})), "k=1 | k=2");
    EXPECT_EQ(show(distinct_rows(rows, std::vector{binder(slot("t")), binder("k")})), "t=0,k=1 | t=0,k=2 | t=3,k=1");
    EXPECT_EQ(show(distinct_rows(rows, std::vector{binder("z")})), "()");

    // find_bound_value returns the first pair with the name, and std::nullopt when there is none.
    // remove_binding drops every pair with the name.
    BindingRow repeated{{"x", L(1)}, {"y", L(2)}, {"x", L(3)}};
    EXPECT_EQ(find_bound_value(repeated, slot("x")), (std::pair<std::string, Value>{"x", L(1)}));
    EXPECT_EQ(find_bound_value(repeated, slot("z")), std::nullopt);
    remove_binding(repeated, "x");
    EXPECT_EQ(show({repeated}), "y=2");
    // collect_binding_rows turns bindings into one row sorted by name.
    EXPECT_EQ(show({collect_binding_rows({{"b", L(2)}, {"a", L(1)}})}), "a=1,b=2");
}

// ---- internal stops for shapes that expansion rules out ----

std::string stop_text(const std::function<void()>& run) {
    // Returns the message of a base::InternalError thrown by run, or "(no stop)" when run returns
    // normally. Any other exception propagates.
    try {
        run();
    } catch (const base::InternalError& e) {
        return e.message();
    }
    return "(no stop)";
}

// Each shape is one that expansion should have removed. These are a macro call, a ?cond or $cond
// sigil and a refinement. They also include a window given as a macro parameter and binder slots
// of parameter or binder kind.
TEST(InternalStops, UnexpandedShapesStopWithTheirTexts) {
    const std::vector<TraceEvent> history{event("p", 0), event("p", 1)};
    const C call = node(C::Call{"twice", {}, 0, 0});
    const C param_sigil = node(C::Sigil{"cond", false});
    // The boolean selects between the ?cond and $cond spellings, as the stop texts show.
    const C binder_sigil = node(C::Sigil{"cond", true});
    const C refine = node(C::Refine{{}, pred("p"), 0, 0});
    const WithinSpec param_window{WithinSpec::MacroParam{"w"}};
    const BinderSlot param_slot{BinderSlot::Kind::MacroParam, "x"};
    const BinderSlot binder_slot{BinderSlot::Kind::MacroBinder, "x"};
    const C exists_param = node(C::Exists{TypedBinder{param_slot, BinderType{BinderType::Timepoint{}}}, yes()});
    const C tp_binder = node(C::Tp{binder_slot});
    const Term aggregate_call = agg(Aggregate::Call{"count_within", {}, 0, 0});
    const Term count_param = count({binder(param_slot)}, yes());
    const Term sum_binder = agg(Aggregate::Sum{binder_slot, {binder("a")}, yes()});

    // Window and slot stops carry the same text whether eval or match_occurrences reaches them.
    // Call, sigil and refinement stops instead name the function that met them.
    const std::string window_stop =
        "WithinSpec::interval: still a ?w after expansion (parser bug or pre-expansion call)";
    const std::string param_stop = "BinderSlot::name: still a ?x after expansion (parser bug or pre-expansion call)";
    const std::string binder_stop = "BinderSlot::name: still a $x after expansion (parser bug or pre-expansion call)";
    struct Case {
        const char* name;
        std::size_t at;
        C condition;
        std::string eval_stop;
        std::string occurrences_stop;
    };
    // Under not_, match_occurrences hands its operand to eval, so both texts start with "eval". An
    // aggregate inside a comparison is likewise reported by eval. previous at position 0 reads
    // neither its window nor its operand, so even the call inside it does not stop. The position
    // check names whichever function runs it.
    const Case cases[] = {
        {"macro call", 0, call, "eval reached unresolved macro call `twice` — expansion did not run",
         "match_occurrences reached unresolved macro call `twice` — expansion did not run"},
        {"parameter sigil", 0, param_sigil, "eval reached unresolved condition sigil `?cond` — expansion did not run",
         "match_occurrences reached unresolved condition sigil `?cond` — expansion did not run"},
        {"binder sigil", 0, binder_sigil, "eval reached unresolved condition sigil `$cond` — expansion did not run",
         "match_occurrences reached unresolved condition sigil `$cond` — expansion did not run"},
        {"refinement", 0, refine, "eval reached an unfolded field-injection refinement — expansion did not run",
         "match_occurrences reached an unfolded field-injection refinement — expansion did not run"},
        {"negated macro call is judged by eval", 0, not_(call),
         "eval reached unresolved macro call `twice` — expansion did not run",
         "eval reached unresolved macro call `twice` — expansion did not run"},
        {"formerly window", 0, node(C::Formerly{param_window, no()}), window_stop, window_stop},
        {"since window", 0, node(C::Since{param_window, no(), no()}), window_stop, window_stop},
        {"previous window at 0 is not read", 0, node(C::Previous{param_window, call}), "(no stop)", "(no stop)"},
        {"previous window above 0", 1, node(C::Previous{param_window, yes()}), window_stop, window_stop},
        {"exists binder", 0, exists_param, param_stop, param_stop},
        {"tp slot", 0, tp_binder, binder_stop, binder_stop},
        {"aggregate macro call", 0, cmp(aggregate_call, CmpOp::Eq, lng(0)),
         "eval reached unresolved macro call `count_within` — expansion did not run",
         "eval reached unresolved macro call `count_within` — expansion did not run"},
        {"count binder", 0, cmp(count_param, CmpOp::Eq, lng(0)), param_stop, param_stop},
        {"summed variable", 0, cmp(sum_binder, CmpOp::Eq, lng(0)), binder_stop, binder_stop},
        {"position outside the history", 2, yes(), "eval: position 2 lies outside a history of 2 events",
         "match_occurrences: position 2 lies outside a history of 2 events"},
    };
    for (const auto& c : cases) {
        // Both entry points run against the same shape, position and empty starting bindings, each
        // checked against its own expected text.
        EXPECT_EQ(stop_text([&] { eval(history, c.at, {}, c.condition); }), c.eval_stop) << c.name;
        EXPECT_EQ(stop_text([&] { match_occurrences(history, c.at, {}, c.condition); }), c.occurrences_stop) << c.name;
    }
}

}  // namespace
}  // namespace kestrum
