// The monitor kept per valuation (valuation_monitor.h) against the meaning
// read from the definitions and against the plain evaluator, after every
// event: conditions whose predicates compare fields with sets of terms that
// do not nest (`v` in one, `n` in another, both in a third), at any depth,
// as written and relativized to the principal; time points that advance,
// stay, go back once or jitter, below 0 and near both 64-bit edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "authorize/look_back_meaning.h"
#include "authorize/look_back_monitor.h"
#include "authorize/valuation_monitor.h"
#include "builders.h"
#include "interpreter/bindings.h"
#include "interpreter/reference_eval.h"

namespace kestrum {
namespace valuation_monitor_test {

using namespace kestrum::testing;

constexpr std::uint32_t SEED = 20261215;

NamedArg by_v() { return NamedArg{"input.v", ctx({"input", "v"})}; }
NamedArg by_n() { return NamedArg{"input.n", ctx({"input", "n"})}; }

C predicate(Random& r) {
    std::vector<NamedArg> args;
    switch (r.below(7)) {
        case 0:
        case 1: args.push_back(by_v()); break;
        case 2:
        case 3: args.push_back(by_n()); break;
        case 4: args = {by_v(), by_n()}; break;
        case 5: args.push_back(NamedArg{"input.n", lng(r.below(3))}); break;
        default: break;
    }
    if (r.chance(15)) args.push_back(NamedArg{"callerPrincipal", scope({"principal"})});
    return pred(r.pick(ACTIONS), std::move(args), r.chance(85) ? "request" : "response");
}

WithinSpec window(Random& r) {
    // 2^62 days overflows: every earlier time point is inside.
    if (r.chance(8)) return within(std::int64_t{1} << 62, TimeUnit::d);
    const std::int64_t amounts[] = {0, 1, 2, 5, 60, -1};
    return within(r.pick(amounts), TimeUnit::s);
}

C condition(Random& r, int depth) {
    if (depth == 0 || r.chance(15)) {
        return r.chance(90) ? predicate(r) : cmp(ctx({"input", "n"}), CmpOp::Gt, lng(r.below(3)));
    }
    const WithinSpec w = window(r);
    switch (r.below(11)) {
        // A negated right operand marks the values no event carried, and
        // its breaks cut marks kept for others.
        case 9: return since(w, condition(r, depth - 1), not_(predicate(r)));
        case 10: return since(w, not_(predicate(r)), r.chance(50) ? previous(w, predicate(r)) : not_(predicate(r)));
        case 0: return and_(condition(r, depth - 1), condition(r, depth - 1));
        case 1: return or_(condition(r, depth - 1), condition(r, depth - 1));
        case 2: return not_(condition(r, depth - 1));
        case 3:
        case 4: return formerly(w, condition(r, depth - 1));
        case 5: return previous(w, condition(r, depth - 1));
        case 6: return since(w, condition(r, depth - 1), condition(r, depth - 1));
        case 7: return since(w, not_(predicate(r)), condition(r, depth - 1));
        default: return formerly(w, not_(condition(r, depth - 1)));
    }
}

// A look-back whose sets of terms do not nest.
C drawn(Random& r, int depth) {
    while (true) {
        const WithinSpec w = window(r);
        C written = r.chance(40)   ? formerly(w, condition(r, depth - 1))
                    : r.chance(50) ? since(w, condition(r, depth - 1), condition(r, depth - 1))
                                   : previous(w, condition(r, depth - 1));
        if (judge_per_valuation(written) != nullptr) return written;
    }
}

// A shape of condition, and whether its monitor keeps state per valuation.
struct Family {
    const char* name;
    C condition;
    bool per_valuation;
};

enum class Time { Advances, Stays, LateOnce, Jitter, BelowZero, NearLargest, NearSmallest, Shuffled };

std::vector<TraceEvent> history_of(Random& r, int length, Time time_points) {
    constexpr std::int64_t LARGEST = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t SMALLEST = std::numeric_limits<std::int64_t>::min();
    std::int64_t time = time_points == Time::NearLargest    ? LARGEST - 3 * length
                        : time_points == Time::NearSmallest ? SMALLEST + 2
                        : time_points == Time::BelowZero    ? -2 * length
                                                            : 40;
    std::vector<TraceEvent> events;
    for (int k = 0; k < length; ++k) {
        std::int64_t t = time;
        switch (time_points) {
            case Time::Stays: break;
            case Time::LateOnce: t = k == 1 ? 0 : time; break;
            case Time::Jitter:
            case Time::BelowZero: t = time - r.below(4); break;
            case Time::NearSmallest: t = r.chance(20) ? SMALLEST : time; break;
            case Time::Shuffled: t = 40 + r.below(2 * length); break;  // back and forth at nearly every event
            default: break;
        }
        if (time_points != Time::Stays) time += r.below(3);
        ValueMap input;
        input["v"] = Value::of_str("k" + std::to_string(r.below(4)));
        input["n"] = Value::of_long(r.below(3));
        ValueMap args;
        if (!r.chance(8)) args["input"] = Value::of_record(input);
        const int who = r.below(2);
        args["callerPrincipal"] = Value::of_entity("User", "u" + std::to_string(r.chance(10) ? 1 - who : who));
        TraceEvent e = event(r.pick(ACTIONS), t, std::move(args), r.chance(85) ? "request" : "response");
        e.principal = Value::of_entity("User", "u" + std::to_string(who));
        ValueMap decided;
        decided["v"] = Value::of_str("k" + std::to_string(r.below(5)));
        decided["n"] = Value::of_long(r.below(3));
        // A decision without the terms: they name nothing.
        if (!r.chance(8)) e.request_context["input"] = Value::of_record(decided);
        events.push_back(std::move(e));
    }
    return events;
}

// Takes in `events` one by one, deciding at each (as a replay does), and
// checks the decision against the meaning at every `checked`-th, and
// against the plain evaluator too where `plain` (its scans cost the square
// of the history).
void decide_at_every_event(MonitorSummary& monitor, const C& condition, const std::vector<TraceEvent>& events,
                           std::size_t checked = 1, bool plain = false) {
    LookBackMeaning meaning{History(events)};
    for (std::size_t k = 0; k < events.size(); ++k) {
        const History history(events.data(), k + 1);
        monitor.observe(history, k);
        const Bindings bindings = event_bindings(history, k);
        const bool held = monitor.holds(history, k, bindings);
        if (k % checked != 0) continue;
        ASSERT_EQ(held, meaning.holds(condition, k, bindings, decision_text(bindings))) << "after event " << k;
        if (plain) ASSERT_EQ(held, reference::eval(history, k, bindings, condition)) << "after event " << k;
    }
}

TEST(ValuationMonitor, AgreesWithTheMeaningAndThePlainEvaluatorAfterEveryEvent) {
    Random r(SEED);
    const Time times[] = {Time::Advances, Time::Stays,       Time::LateOnce,    Time::Jitter,
                          Time::BelowZero, Time::NearLargest, Time::NearSmallest};
    for (int n = 0; n < 700; ++n) {
        const Time time_points = times[n % 7];
        // Short histories against the plain evaluator too, whose scans cost
        // the square of the history; long ones against the meaning alone.
        const bool short_history = n % 2 == 0;
        const std::vector<TraceEvent> events =
            history_of(r, short_history ? 1 + r.below(14) : 60 + r.below(60), time_points);
        const C judged = drawn(r, 2 + r.below(4));
        auto monitor = judge_look_backs(judged);
        ASSERT_NE(monitor, nullptr);
        ASSERT_TRUE(kept_per_valuation(*monitor)) << print_condition(judged);
        SCOPED_TRACE(::testing::Message() << "case " << n << ": " << print_condition(judged));
        ASSERT_NO_FATAL_FAILURE(decide_at_every_event(*monitor, judged, events, 1, short_history));
    }
}

// Draws `cases` conditions with `draw`, relativizes each to the principal
// and checks its monitor after every event against the meaning of the one
// written over the pins, and where `plain` every other one, over a short
// history, against the plain evaluator of the relativized one too; `joined`
// counts those that kept a joined look-back (joined_look_back.h) to the end.
template <class Draw>
void relativized_agree(Random& r, int cases, const Draw& draw, std::size_t& joined,
                       const std::vector<Time>& times = {Time::Advances, Time::LateOnce, Time::Jitter,
                                                         Time::BelowZero, Time::NearLargest},
                       bool plain = false) {
    for (int n = 0; n < cases; ++n) {
        const bool short_history = plain && n % 2 == 0;
        const std::vector<TraceEvent> events =
            history_of(r, short_history ? 1 + r.below(14) : 40 + r.below(60), times[n % times.size()]);
        C written;
        C judged;
        do {
            written = draw(r);
            judged = relativized(written);
        } while (judge_per_valuation(judged) == nullptr);
        auto monitor = judge_look_backs(judged);
        ASSERT_TRUE(monitor != nullptr && kept_per_valuation(*monitor)) << print_condition(judged);
        LookBackMeaning meaning(History(events), pinned_events(), principal_pins());
        for (std::size_t k = 0; k < events.size(); ++k) {
            const History history(events.data(), k + 1);
            const Bindings bindings = event_bindings(history, k);
            monitor->observe(history, k);
            SCOPED_TRACE(::testing::Message() << "case " << n << " after event " << k << ": " << print_condition(written));
            const bool held = monitor->holds(history, k, bindings);
            ASSERT_EQ(held, meaning.holds(written, k, bindings, decision_text(bindings)));
            if (short_history) {
                ASSERT_EQ(held, reference::eval(history, k, bindings, judged));
            }
        }
        joined += joins_look_backs(*monitor) ? 1 : 0;
    }
}

TEST(ValuationMonitor, RelativizedConditionsAgreeWithTheirMeaningOverThePins) {
    Random r(SEED + 1);
    std::size_t joined = 0;
    ASSERT_NO_FATAL_FAILURE(relativized_agree(r, 150, [](Random& d) { return drawn(d, 2 + d.below(3)); }, joined));
}

// A `since` whose left operand fails for every value of `v` but the
// event's (its breaks counted once for all, once time went back), or for
// values of `v` read with `n` (marked per value as before), or for none.
C since_broken_for_values_not_named(Random& r) {
    const WithinSpec w = window(r);
    const C v = pred(r.pick(ACTIONS), {by_v()});
    const C n = pred(r.pick(ACTIONS), {by_n()});
    C left;
    switch (r.below(7)) {
        case 0:
        case 1: left = v; break;
        case 2: left = or_(v, n); break;
        case 3: left = and_(v, not_(n)); break;
        case 4: left = pred(r.pick(ACTIONS), {by_v(), by_n()}); break;
        case 5: left = not_(v); break;
        default: left = condition(r, 2); break;
    }
    C right = r.chance(50) ? previous(window(r), predicate(r)) : condition(r, 2);
    return since(w, std::move(left), std::move(right));
}

TEST(ValuationMonitor, ARelativizedSinceBrokenForValuesTheEventDoesNotNameAgreesWithItsMeaningInAnyOrder) {
    Random r(SEED + 4);
    std::size_t joined = 0;
    ASSERT_NO_FATAL_FAILURE(relativized_agree(r, 280, since_broken_for_values_not_named, joined,
                                              {Time::Advances, Time::Stays, Time::LateOnce, Time::Jitter,
                                               Time::BelowZero, Time::NearLargest, Time::NearSmallest},
                                              true));
}

TEST(ValuationMonitor, LookBacksWhoseTermsDoNotNestAreKeptPerValuationNotJudgedByTheEvaluator) {
    const WithinSpec hour = within(1, TimeUnit::h);
    const C v = pred("view", {by_v()});
    const C n = pred("view", {by_n()});
    const std::vector<Family> rows{
        {"`since` of one term over `previous` of another", since(hour, v, previous(hour, n)), true},
        {"`formerly` of one term over `formerly` of another",
         formerly(hour, and_(v, formerly(hour, and_(n, previous(hour, pred("login")))))), true},
        {"a negated keyed operand beside another term", formerly(hour, and_(not_(v), formerly(hour, n))), true},
        {"`since` broken by one term, of the other", since(hour, not_(v), n), true},
        {"relativized", relativized(since(hour, v, previous(hour, n))), true},
        {"both terms in one predicate and one alone",
         formerly(hour, or_(pred("view", {by_v(), by_n()}), previous(hour, n))), false},
        {"one term alone", formerly(hour, and_(v, previous(hour, v))), false},
    };
    for (const Family& row : rows) {
        auto monitor = judge_look_backs(row.condition);
        ASSERT_NE(monitor, nullptr) << row.name;
        EXPECT_EQ(kept_per_valuation(*monitor), row.per_valuation) << row.name;
    }
}

// Views of `input.v` and `input.n` cycling over `values` each, one second apart.
std::vector<TraceEvent> cycling_views(int length, int values) {
    std::vector<TraceEvent> events;
    for (int k = 0; k < length; ++k) {
        ValueMap input;
        input["v"] = Value::of_str("k" + std::to_string(k % values));
        input["n"] = Value::of_long(k * 7 % values);
        TraceEvent e = event("view", k, fields({{"input", Value::of_record(input)}}));
        e.request_context["input"] = Value::of_record(input);
        events.push_back(std::move(e));
    }
    return events;
}

TEST(ValuationMonitor, OperandsThatMoveEveryValueKeptAtEachEventHandTheConditionToTheTables) {
    // `!V{v}` holds for every value of `v` but the event's, and beside it
    // a `since` of `n`, or `previous V{n}` under an `||`, for values of `n`
    // before: each event would move every pair kept. `since` over the same
    // terms moves the event's own.
    const WithinSpec hour = within(1, TimeUnit::h);
    const C v = pred("view", {by_v()});
    const C n = pred("view", {by_n()});
    const std::vector<Family> rows{
        {"a negated keyed operand beside a `since` of another term",
         formerly(hour, and_(not_(v), since(hour, pred("view"), n))), false},
        {"a negated keyed operand beside an `||` of another term's look-back",
         formerly(hour, and_(not_(v), or_(previous(hour, n), pred("login")))), false},
        {"`since` of one term over `previous` of another", since(hour, v, previous(hour, n)), true},
    };
    const std::vector<TraceEvent> events = cycling_views(700, 40);
    for (const Family& row : rows) {
        SCOPED_TRACE(row.name);
        auto monitor = judge_look_backs(row.condition);
        ASSERT_TRUE(monitor != nullptr && kept_per_valuation(*monitor));
        LookBackMeaning meaning{History(events)};
        for (std::size_t k = 0; k < events.size(); ++k) {
            const History history(events.data(), k + 1);
            const Bindings bindings = event_bindings(history, k);
            monitor->observe(history, k);
            ASSERT_EQ(monitor->holds(history, k, bindings),
                      meaning.holds(row.condition, k, bindings, decision_text(bindings)))
                << "after event " << k;
        }
        EXPECT_EQ(kept_per_valuation(*monitor), row.per_valuation);
    }
}

// A request of `action` carrying `input.v` = `key` and `input.n` = 7, decided for `decided`.
TraceEvent keyed_request(const char* action, std::int64_t time, const std::string& key, const std::string& decided) {
    ValueMap input;
    input["v"] = Value::of_str(key);
    input["n"] = Value::of_long(7);
    TraceEvent e = event(action, time, fields({{"input", Value::of_record(input)}}));
    ValueMap asked = input;
    asked["v"] = Value::of_str(decided);
    e.request_context["input"] = Value::of_record(asked);
    return e;
}

TEST(ValuationMonitor, BreaksOfValuesTheMarksDoNotNameCutOnlyTheirOwnMarks) {
    // At e0 `!a{v} && a{}` marks every value but k0; at e1 `b{v}` breaks k1
    // alone: k2, named by neither, keeps its mark, which `previous` reads at e2.
    const WithinSpec hour = within(1, TimeUnit::h);
    const C a = pred("a", {by_v()});
    const C b = pred("b", {by_v()});
    const C marked_but_own = since(hour, not_(b), and_(not_(a), pred("a")));
    // A predicate of `n` beside, so that the terms do not nest.
    const C n = pred("c", {by_n()});
    const std::vector<C> rows{previous(hour, or_(marked_but_own, n)), formerly(hour, and_(n, marked_but_own))};
    const std::vector<TraceEvent> events{keyed_request("a", 1, "k0", "k2"), keyed_request("b", 2, "k1", "k2"),
                                         keyed_request("c", 3, "k2", "k2"), keyed_request("b", 4, "k2", "k0")};
    for (const C& row : rows) {
        auto monitor = judge_look_backs(row);
        ASSERT_TRUE(monitor != nullptr && kept_per_valuation(*monitor)) << print_condition(row);
        LookBackMeaning meaning{History(events)};
        for (std::size_t k = 0; k < events.size(); ++k) {
            const History history(events.data(), k + 1);
            const Bindings bindings = event_bindings(history, k);
            monitor->observe(history, k);
            ASSERT_EQ(monitor->holds(history, k, bindings), meaning.holds(row, k, bindings, decision_text(bindings)))
                << print_condition(row) << " after event " << k;
        }
    }
}

// Requests of `a` by one principal, one second apart, `input.v` cycling over 100
// keys and `input.n` a new value at each; the second at the earliest time
// point when `late`.
std::vector<TraceEvent> new_value_per_event(int length, bool late) {
    std::vector<TraceEvent> events;
    for (int k = 0; k < length; ++k) {
        ValueMap input;
        input["v"] = Value::of_str("k" + std::to_string(k % 100));
        input["n"] = Value::of_long(k);
        ValueMap args;
        args["input"] = Value::of_record(input);
        args["callerPrincipal"] = Value::of_entity("User", "u0");
        TraceEvent e = event("a", late && k == 1 ? 0 : k + 1, std::move(args));
        e.principal = Value::of_entity("User", "u0");
        e.request_context["input"] = Value::of_record(input);
        events.push_back(std::move(e));
    }
    return events;
}

// The monitor of `judged` after new_value_per_event(length, late), deciding
// at every event where `each_event` (else at every 50th, whose reads are
// what is measured then), every 50th decision checked against the meaning
// of `written` over the pins; nullptr where it is not kept per valuation.
std::unique_ptr<MonitorSummary> fed_new_values(const C& judged, const C& written, int length, bool late,
                                               bool each_event) {
    const std::vector<TraceEvent> events = new_value_per_event(length, late);
    auto monitor = judge_look_backs(judged);
    if (monitor == nullptr || !kept_per_valuation(*monitor)) return nullptr;
    LookBackMeaning meaning(History(events), pinned_events(), principal_pins());
    for (std::size_t k = 0; k < events.size(); ++k) {
        const History history(events.data(), k + 1);
        monitor->observe(history, k);
        if (!each_event && k % 50 != 0) continue;
        const Bindings bindings = event_bindings(history, k);
        const bool held = monitor->holds(history, k, bindings);
        if (k % 50 == 0) {
            EXPECT_EQ(held, meaning.holds(written, k, bindings, decision_text(bindings))) << "after event " << k;
        }
    }
    return monitor;
}

TEST(ValuationMonitor, ASinceOfAPreviousReadsAndMovesAFewValuationsPerEventNotEveryValueInTheWindow) {
    // Every value of `n` stays in the hour: a read of the `previous`'s
    // answers that walked every value kept would walk about half the
    // history at each event.
    const WithinSpec hour = within(1, TimeUnit::h);
    const NamedArg pin{"callerPrincipal", scope({"principal"})};
    const C written = since(hour, pred("a", {by_v(), pin}), previous(hour, pred("a", {by_n(), pin})));
    const std::vector<Family> rows{
        {"as written", written, true},
        {"relativized", relativized(written), true},
    };
    constexpr int LENGTH = 1'000;
    constexpr std::size_t WALKED_PER_EVENT = 16;
    constexpr std::size_t MOVED_PER_EVENT = 8;
    for (const Family& row : rows) {
        for (const bool late : {false, true}) {
            SCOPED_TRACE(::testing::Message() << row.name << (late ? ", one late event" : ", in time order"));
            auto monitor = fed_new_values(row.condition, written, LENGTH, late, false);
            ASSERT_TRUE(monitor != nullptr);
            EXPECT_TRUE(kept_per_valuation(*monitor));
            EXPECT_LE(answers_walked(*monitor), WALKED_PER_EVENT * LENGTH);
            // Once time went back, the relativized `since` breaks for every
            // value of `v` but the event's at each event: counted once, not
            // marked in each of the hundred values kept.
            EXPECT_LE(monitor->key_slots_moved(), MOVED_PER_EVENT * LENGTH);
        }
    }
}

// `formerly W1 (A && formerly W2 X)` with A and X keyed by terms of their
// own, and its near variants: a `previous` inside or outside, operands that
// hold for every value or for values no event carried, X reading A's term.
C joined_or_near(Random& r) {
    const auto keyed = [&](bool outer) {
        const NamedArg own = outer ? by_v() : by_n();
        switch (r.below(9)) {
            case 0: return pred(r.pick(ACTIONS));
            case 1:
            case 7: return not_(pred(r.pick(ACTIONS), {own}));
            case 2: return pred(r.pick(ACTIONS), {by_v(), by_n()});
            case 3: return or_(pred(r.pick(ACTIONS), {own}), pred(r.pick(ACTIONS), {own}));
            case 4: return and_(pred(r.pick(ACTIONS), {own}), cmp(ctx({"input", "n"}), CmpOp::Gt, lng(r.below(3))));
            case 5: return and_(pred(r.pick(ACTIONS), {own}), previous(window(r), pred(r.pick(ACTIONS))));
            // A negation beside a conjunct of its own, or of the other term.
            case 6:
                if (outer) return and_(pred(r.pick(ACTIONS), {r.chance(50) ? by_n() : own}), not_(pred(r.pick(ACTIONS), {own})));
                [[fallthrough]];
            default: return pred(r.pick(ACTIONS), {own}, r.chance(85) ? "request" : "response");
        }
    };
    C a = keyed(true);
    C x = keyed(false);
    C inner = r.chance(85) ? formerly(window(r), std::move(x)) : previous(window(r), std::move(x));
    C both = r.chance(50) ? and_(std::move(a), std::move(inner)) : and_(std::move(inner), std::move(a));
    return r.chance(90) ? formerly(window(r), std::move(both)) : previous(window(r), std::move(both));
}

// Draws `cases` conditions with `draw`, each over a history whose time
// points go as `times` say in turn, and checks its monitor after every
// event against the meaning, every other one over a short history against
// the plain evaluator too; `joined` counts those that kept a joined
// look-back (joined_look_back.h) to the end.
template <class Draw>
void drawn_agree(Random& r, int cases, const Draw& draw, const std::vector<Time>& times, std::size_t& joined) {
    for (int n = 0; n < cases; ++n) {
        const bool short_history = n % 2 == 0;
        const std::vector<TraceEvent> events =
            history_of(r, short_history ? 1 + r.below(14) : 60 + r.below(60), times[n % times.size()]);
        C judged = draw(r);
        while (judge_per_valuation(judged) == nullptr) judged = draw(r);
        auto monitor = judge_look_backs(judged);
        ASSERT_TRUE(monitor != nullptr && kept_per_valuation(*monitor)) << print_condition(judged);
        SCOPED_TRACE(::testing::Message() << "case " << n << ": " << print_condition(judged));
        ASSERT_NO_FATAL_FAILURE(decide_at_every_event(*monitor, judged, events, 1, short_history));
        joined += joins_look_backs(*monitor) ? 1 : 0;
    }
}

TEST(ValuationMonitor, AFormerlyOfAConjunctionWithAFormerlyAgreesWithTheMeaningInAnyOrderOfTimePoints) {
    Random r(SEED + 2);
    std::size_t joined = 0;
    ASSERT_NO_FATAL_FAILURE(drawn_agree(r, 700, joined_or_near,
                                        {Time::Advances, Time::Stays, Time::LateOnce, Time::Jitter, Time::BelowZero,
                                         Time::NearLargest, Time::NearSmallest},
                                        joined));
    // Most draws are the joined form, kept so to the end whatever their time points.
    EXPECT_GT(joined, 300U);
}

TEST(ValuationMonitor, AFormerlyOfAConjunctionWithAFormerlyRelativizedAgreesWithItsMeaningOverThePins) {
    Random r(SEED + 3);
    std::size_t joined = 0;
    ASSERT_NO_FATAL_FAILURE(relativized_agree(r, 150, joined_or_near, joined));
    // Relativized `previous`es inside stay steps of X: the form is kept as such still.
    EXPECT_GT(joined, 20U);
}

TEST(ValuationMonitor, AFormerlyOfAConjunctionWithAFormerlyMovesAFewPositionsPerEventNotOnePerPairOfValues) {
    // Every value of `n` stays in the hour: marks of the outer `formerly`
    // per pair would be written for about half the history at each event,
    // and the inner one's answers read for as many.
    const WithinSpec hour = within(1, TimeUnit::h);
    const C inner = formerly(hour, and_(pred("a", {by_n()}), previous(hour, pred("a"))));
    const C condition = formerly(hour, and_(pred("a", {by_v()}), inner));
    constexpr int LENGTH = 1'000;
    constexpr std::size_t WALKED_PER_EVENT = 16;
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "one late event" : "in time order");
        const std::vector<TraceEvent> events = new_value_per_event(LENGTH, late);
        auto monitor = judge_look_backs(condition);
        ASSERT_TRUE(monitor != nullptr && kept_per_valuation(*monitor));
        ASSERT_NO_FATAL_FAILURE(decide_at_every_event(*monitor, condition, events, 50));
        EXPECT_TRUE(joins_look_backs(*monitor));
        EXPECT_LE(answers_walked(*monitor), WALKED_PER_EVENT * LENGTH);
        EXPECT_LE(monitor->key_slots_moved(), WALKED_PER_EVENT * LENGTH);
    }
}

TEST(ValuationMonitor, AJoinedFormerlyWhoseDecisionsWalkLongStretchesIsGivenBackToTheMarksPerPair) {
    // `a{v}` every 10 seconds and `b{n}` 5 seconds after each, asked for the
    // same pair at each event: no `a` comes within the inner second after a
    // `b`, so each decision would walk one of the two lists over the hour.
    const C condition = formerly(within(1, TimeUnit::h),
                                 and_(pred("a", {by_v()}), formerly(within(1, TimeUnit::s), pred("b", {by_n()}))));
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "one late event" : "in time order");
        std::vector<TraceEvent> events;
        for (int k = 0; k < 1'200; ++k) {
            events.push_back(keyed_request(k % 2 == 0 ? "a" : "b", late && k == 1 ? 0 : 5 * k + 5, "k0", "k0"));
        }
        auto monitor = judge_look_backs(condition);
        ASSERT_TRUE(monitor != nullptr && joins_look_backs(*monitor));
        ASSERT_NO_FATAL_FAILURE(decide_at_every_event(*monitor, condition, events, 25));
        EXPECT_FALSE(joins_look_backs(*monitor));
        EXPECT_TRUE(kept_per_valuation(*monitor));
    }
}

// `formerly` of an `||` of predicates each keyed by a term of its own.
C reading_terms(std::size_t count) {
    C body = pred("a", {NamedArg{"input.f0", ctx({"input", "f0"})}});
    for (std::size_t k = 1; k < count; ++k) {
        const std::string field = "f" + std::to_string(k);
        body = or_(std::move(body), pred("a", {NamedArg{"input." + field, ctx({"input", field})}}));
    }
    return formerly(within(5, TimeUnit::s), std::move(body));
}

TEST(ValuationMonitor, ConditionsReadingMoreTermsThanTheLimitAreLeftToTheLookBackMonitor) {
    EXPECT_NE(judge_per_valuation(reading_terms(MAX_VALUATION_TERMS)), nullptr);
    const C over = reading_terms(MAX_VALUATION_TERMS + 1);
    EXPECT_EQ(judge_per_valuation(over), nullptr);
    // Judged all the same, by the look-back monitor's tables and the evaluator.
    auto monitor = judge_look_backs(over);
    ASSERT_NE(monitor, nullptr);
    std::vector<TraceEvent> events;
    for (int k = 0; k < 12; ++k) {
        ValueMap input;
        for (std::size_t f = 0; f <= MAX_VALUATION_TERMS; ++f) input["f" + std::to_string(f)] = Value::of_long((k + f) % 3);
        TraceEvent e = event(k % 2 == 0 ? "a" : "b", k, fields({{"input", Value::of_record(input)}}));
        e.request_context["input"] = Value::of_record(input);
        events.push_back(std::move(e));
        const History history(events);
        const auto i = static_cast<std::size_t>(k);
        const Bindings bindings = event_bindings(history, i);
        monitor->observe(history, i);
        ASSERT_EQ(monitor->holds(history, i, bindings), reference::eval(history, i, bindings, over)) << "after event " << k;
    }
}

TEST(ValuationMonitor, AFormerlyOfANegationBesideALookBackOfAnotherTermWalksAFewPositionsPerEvent) {
    // `!a{v}` holds for every value of `v` but the event's and `a{n}` for a
    // new value of `n` at each event: no decision finds a position, so each
    // would read back over the hour, or move a mark per pair of values kept.
    const WithinSpec hour = within(1, TimeUnit::h);
    const NamedArg pin{"callerPrincipal", scope({"principal"})};
    const C negation = not_(pred("a", {by_v(), pin}));
    const C beside_formerly = formerly(hour, and_(negation, formerly(hour, pred("a", {by_n(), pin}))));
    const C beside_previous = formerly(hour, and_(negation, previous(hour, pred("a", {by_n(), pin}))));
    // The condition judged, and the one written over the pins.
    const std::vector<std::pair<C, C>> rows{
        {beside_formerly, beside_formerly},
        {relativized(beside_formerly), beside_formerly},
        {beside_previous, beside_previous},
        {relativized(beside_previous), beside_previous},
    };
    constexpr int LENGTH = 1'000;
    constexpr std::size_t WALKED_PER_EVENT = 16;
    for (const auto& [judged, written] : rows) {
        for (const bool late : {false, true}) {
            SCOPED_TRACE(::testing::Message() << print_condition(judged)
                                              << (late ? ", one late event" : ", in time order"));
            auto monitor = fed_new_values(judged, written, LENGTH, late, true);
            ASSERT_TRUE(monitor != nullptr);
            EXPECT_TRUE(joins_look_backs(*monitor));
            EXPECT_LE(answers_walked(*monitor), WALKED_PER_EVENT * LENGTH);
            EXPECT_LE(monitor->key_slots_moved(), WALKED_PER_EVENT * LENGTH);
        }
    }
}

// `formerly W1 (A && look-back W2 X)` where A holds a negation of an
// operand reading terms, beside conjuncts of its own term, the other's, a
// pin, an unkeyed negation or none; X reads either term, both, a pin or
// none, under a `formerly` or a `previous`; the conjuncts in any order.
C negation_beside_a_look_back(Random& r) {
    const NamedArg pin{"callerPrincipal", scope({"principal"})};
    const auto args = [&](int drawn) -> std::vector<NamedArg> {
        switch (drawn) {
            case 0: return {by_v()};
            case 1: return {by_n()};
            case 2: return {by_v(), by_n()};
            case 3: return {pin};
            case 4: return {by_v(), pin};
            default: return {};
        }
    };
    C negated = r.chance(90) ? pred(r.pick(ACTIONS), args(r.chance(60) ? 0 : r.below(5)))
                             : or_(pred(r.pick(ACTIONS), {by_v()}), pred(r.pick(ACTIONS), {by_v()}));
    C a = not_(std::move(negated));
    switch (r.below(6)) {
        case 0: a = and_(std::move(a), pred(r.pick(ACTIONS), args(r.below(6)))); break;
        case 1: a = and_(not_(formerly(window(r), pred(r.pick(ACTIONS)))), std::move(a)); break;
        case 2: a = and_(std::move(a), cmp(ctx({"input", "n"}), CmpOp::Gt, lng(r.below(3)))); break;
        default: break;
    }
    C x = r.chance(85) ? pred(r.pick(ACTIONS), args(1 + r.below(5)), r.chance(85) ? "request" : "response")
                       : or_(pred(r.pick(ACTIONS), {by_n()}), pred(r.pick(ACTIONS)));
    C inner = r.chance(50) ? previous(window(r), std::move(x)) : formerly(window(r), std::move(x));
    C both = r.chance(50) ? and_(std::move(a), std::move(inner)) : and_(std::move(inner), std::move(a));
    return formerly(window(r), std::move(both));
}

TEST(ValuationMonitor, AFormerlyOfANegationBesideALookBackAgreesWithTheMeaningInAnyOrderOfTimePoints) {
    Random r(SEED + 5);
    const std::vector<Time> times{Time::Advances,  Time::Stays,       Time::LateOnce,     Time::Jitter,
                                  Time::BelowZero, Time::NearLargest, Time::NearSmallest, Time::Shuffled};
    std::size_t joined = 0;
    ASSERT_NO_FATAL_FAILURE(drawn_agree(r, 400, negation_beside_a_look_back, times, joined));
    EXPECT_GT(joined, 150U);
    std::size_t relativized_joined = 0;
    ASSERT_NO_FATAL_FAILURE(relativized_agree(r, 120, negation_beside_a_look_back, relativized_joined, times));
}

TEST(ValuationMonitor, AJoinedNegationRemembersEachWalkForItsOwnValuationsOnly) {
    // `c{pin}` beside `!a{v}`, decided without `input`: `v` names nothing,
    // so the negation fails nowhere and only the pin tells two decisions
    // apart. u0's walk at e2 finds nothing; u1's at e3 must still find e2.
    const NamedArg pin{"callerPrincipal", scope({"principal"})};
    const C condition = formerly(within(1, TimeUnit::h), and_(and_(pred("c", {pin}), not_(pred("a", {by_v()}))),
                                                              formerly(within(1, TimeUnit::h), pred("b"))));
    const auto request = [](const char* action, std::int64_t time, const char* caller, const char* decider) {
        TraceEvent e = event(action, time, fields({{"callerPrincipal", Value::of_entity("User", caller)}}));
        e.principal = Value::of_entity("User", decider);
        return e;
    };
    const std::vector<TraceEvent> events{request("c", 1, "u0", "u0"), request("b", 2, "u0", "u0"),
                                         request("c", 3, "u1", "u0"), request("b", 4, "u1", "u1")};
    auto monitor = judge_look_backs(condition);
    ASSERT_TRUE(monitor != nullptr && joins_look_backs(*monitor));
    ASSERT_NO_FATAL_FAILURE(decide_at_every_event(*monitor, condition, events));
    EXPECT_TRUE(joins_look_backs(*monitor));
}

TEST(ValuationMonitor, AJoinedNegationAskedForOnePairAtEveryEventPassesEachFilledStretchOnce) {
    // Bursts of `a{v: k0}` then of `b{v: k1}`: the inner `a{n}` reaches
    // within its second only the burst of k0 it falls in, where `!a{v}`
    // fails for k0, asked at every event; in time order each decision goes
    // on from where the pair's last one stopped, not from the hour's start.
    const C condition = formerly(within(1, TimeUnit::h),
                                 and_(not_(pred("a", {by_v()})), formerly(within(1, TimeUnit::s), pred("a", {by_n()}))));
    constexpr int LENGTH = 1'200;
    std::vector<TraceEvent> events;
    for (int k = 0; k < LENGTH; ++k) {
        const bool first = k / 3 % 2 == 0;
        events.push_back(keyed_request(first ? "a" : "b", 2 * k + 2, first ? "k0" : "k1", "k0"));
    }
    auto monitor = judge_look_backs(condition);
    ASSERT_TRUE(monitor != nullptr && joins_look_backs(*monitor));
    ASSERT_NO_FATAL_FAILURE(decide_at_every_event(*monitor, condition, events, 25));
    EXPECT_TRUE(joins_look_backs(*monitor));
    EXPECT_LE(answers_walked(*monitor), 8U * LENGTH);
}

}  // namespace
}  // namespace kestrum
