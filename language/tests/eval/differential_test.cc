// The evaluator against the plain one (reference_eval.h): random conditions
// over random histories, seeded, every answer equal. The conditions mix the
// shapes the built-in macros and the pin rewrite produce with arbitrary
// nestings; histories repeat and reverse time points.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "builders.h"
#include "authorize/backends.h"
#include "authorize/look_back_meaning.h"
#include "cedarify/lowering.h"
#include "event_schema/relativize.h"
#include "interpreter/bindings.h"
#include "interpreter/eval.h"
#include "interpreter/occurrences.h"
#include "interpreter/reference_eval.h"

namespace kestrum {
namespace differential_test {

using namespace kestrum::testing;

constexpr std::uint32_t SEED = 20261213;
constexpr int CASES = 3000;

const char* const USERS[] = {"u0", "u1", "u2"};

Value user_entity(const std::string& id) { return Value::of_entity("User", id); }

Value amount(Random& r) {
    switch (r.below(6)) {
        case 0: return Value::of_decimal("1.0");
        case 1: return Value::of_decimal("1.00");
        default: return Value::of_long(r.below(4));
    }
}

// `origin`: where its time points start, from `time_origins`.
std::vector<TraceEvent> random_history(Random& r, std::int64_t origin = 100) {
    const int length = 1 + r.below(24);
    std::vector<TraceEvent> history;
    std::int64_t time = origin;
    for (int k = 0; k < length; ++k) {
        // Mostly forward in small steps, sometimes repeated, now and then back.
        time += r.chance(10) ? -r.below(3) : r.below(3);
        ValueMap args;
        const std::string user = r.pick(USERS);
        // Now and then an event names another principal than the one in scope.
        args["callerPrincipal"] = user_entity(r.chance(15) ? r.pick(USERS) : user);
        if (!r.chance(10)) args["user"] = Value::of_str(r.pick(USERS));
        if (!r.chance(10)) args["amount"] = amount(r);
        TraceEvent e = event(r.pick(ACTIONS), time, std::move(args), r.pick(KINDS));
        e.principal = user_entity(user);
        e.request_context["user"] = Value::of_str(r.pick(USERS));
        e.request_context["limit"] = Value::of_long(r.below(4));
        history.push_back(std::move(e));
    }
    return history;
}

// Where histories start: below 0 and near both ends of the 64-bit range too.
const std::vector<std::int64_t> ORIGINS = time_origins(100, 100);

// Each time point raised to the latest before it, so that none goes back.
void in_time_order(std::vector<TraceEvent>& events) {
    std::int64_t time = std::numeric_limits<std::int64_t>::min();
    for (TraceEvent& e : events) e.timepoint = time = std::max(time, e.timepoint);
}

WithinSpec random_window(Random& r) {
    switch (r.below(7)) {
        case 0: return within(0, TimeUnit::s);
        case 1: return within(1, TimeUnit::s);
        case 2: return within(2, TimeUnit::s);
        case 3: return within(4, TimeUnit::s);
        case 4: return within(-1, TimeUnit::s);
        case 5: return within(1, TimeUnit::m);
        default: return within(1, TimeUnit::d);
    }
}

Term user_term(Random& r, bool may_bind) {
    switch (r.below(may_bind ? 6 : 4)) {
        case 0: return str(r.pick(USERS));
        case 1: return ctx({"user"});
        case 2: return wild();
        case 3: return scope({"principal", "id"});
        default: return var(r.chance(70) ? "x" : "y");
    }
}

Term amount_term(Random& r, bool may_bind) {
    switch (r.below(may_bind ? 5 : 3)) {
        case 0: return lng(r.below(4));
        case 1: return dec("1.000");
        case 2: return ctx({"limit"});
        default: return var("a");
    }
}

C random_predicate(Random& r, bool may_bind = true) {
    std::vector<NamedArg> args;
    if (r.chance(50)) args.push_back(NamedArg{"user", user_term(r, may_bind)});
    if (r.chance(40)) args.push_back(NamedArg{"amount", amount_term(r, may_bind)});
    if (r.chance(20)) args.push_back(NamedArg{"callerPrincipal", scope({"principal"})});
    return pred(r.pick(ACTIONS), std::move(args), r.pick(KINDS));
}

const char* random_variable(Random& r) {
    const char* const names[] = {"x", "y", "a", "t", "u", "n"};
    return r.pick(names);
}

CmpOp random_op(Random& r) {
    const CmpOp ops[] = {CmpOp::Le, CmpOp::Lt, CmpOp::Ge, CmpOp::Gt, CmpOp::Eq, CmpOp::Ne};
    return r.pick(ops);
}

// A comparison after a counted look-back: t with itself, with another bound
// or unbound variable, or with a constant, on either side.
C time_comparison(Random& r) {
    const char* const names[] = {"t", "t", "t", "u", "x", "a"};
    auto side = [&]() { return r.chance(85) ? var(r.pick(names)) : lng(r.below(4) - 1); };
    Term left = side();
    const CmpOp op = random_op(r);
    return cmp(std::move(left), op, side());
}

C random_condition(Random& r, int depth);

// `count for (t). where (formerly W (body && tp(t)) && comparison) op k`,
// its body as often closed (taken whole by the counted form) as arbitrary.
C counted(Random& r, int depth) {
    C body = r.chance(50) ? random_predicate(r, false) : random_condition(r, depth);
    C look_back = formerly(random_window(r), and_(std::move(body), tp("t")));
    Term total = count({binder(slot("t"))}, and_(std::move(look_back), time_comparison(r)));
    return cmp(std::move(total), random_op(r), lng(r.below(4)));
}

// The shapes of the built-in macros.
C macro_shape(Random& r) {
    const WithinSpec w = random_window(r);
    Term aggregate = lng(0);
    switch (r.below(3)) {
        case 0:  // count_within
            aggregate = count({binder(slot("t"))}, formerly(w, and_(random_predicate(r, false), tp("t"))));
            break;
        case 1:  // sum_within
            aggregate = sum("a", {binder("a"), binder(slot("t"))},
                            formerly(w, and_(pred(r.pick(ACTIONS), {NamedArg{"amount", var("a")}}, r.pick(KINDS)),
                                             tp("t"))));
            break;
        default:  // count_distinct_within
            aggregate = count({binder("x", "String")},
                              formerly(w, pred(r.pick(ACTIONS), {NamedArg{"user", var("x")}}, r.pick(KINDS))));
            break;
    }
    if (r.chance(30)) {  // bind
        return exists("n", and_(cmp(aggregate, CmpOp::Eq, var("n")), cmp(var("n"), random_op(r), lng(r.below(4)))));
    }
    return cmp(std::move(aggregate), random_op(r), lng(r.below(5)));
}

C random_condition(Random& r, int depth) {
    if (depth == 0 || r.chance(20)) {
        switch (r.below(8)) {
            case 0:
            case 1:
            case 2: return random_predicate(r);
            case 3: return cmp(var(random_variable(r)), random_op(r), lng(r.below(4)));
            case 4: return cmp(var(random_variable(r)), random_op(r), var(random_variable(r)));
            case 5: return tp(r.chance(50) ? "t" : "u");
            case 6: return cmp(ctx({"limit"}), random_op(r), lng(r.below(4)));
            default: return r.chance(50) ? yes() : no();
        }
    }
    switch (r.below(11)) {
        case 0: return and_(random_condition(r, depth - 1), random_condition(r, depth - 1));
        case 1: return or_(random_condition(r, depth - 1), random_condition(r, depth - 1));
        case 2: return not_(random_condition(r, depth - 1));
        case 3: return formerly(random_window(r), random_condition(r, depth - 1));
        case 4: return previous(random_window(r), random_condition(r, depth - 1));
        case 5: return since(random_window(r), random_condition(r, depth - 1), random_condition(r, depth - 1));
        case 6: return exists(random_variable(r), random_condition(r, depth - 1));
        case 7: return macro_shape(r);
        case 8: return formerly(random_window(r), and_(random_condition(r, depth - 1), tp(r.chance(50) ? "t" : "u")));
        case 9: return counted(r, depth - 1);
        default: return since(random_window(r), not_(random_predicate(r)), random_predicate(r));
    }
}

// Look-backs and macro shapes at the top more often than chance would put them.
C top_condition(Random& r) {
    switch (r.below(7)) {
        case 0: return macro_shape(r);
        case 1: return since(random_window(r), random_condition(r, 1 + r.below(2)), random_condition(r, 1 + r.below(2)));
        case 2: return previous(random_window(r), random_condition(r, 1 + r.below(2)));
        case 3: return counted(r, 1);
        default: return random_condition(r, 1 + r.below(3));
    }
}


// The condition relativized to the pinned principal; left as it is when that
// makes it too large for the plain evaluator, which repeats every nested scan
// (relativizing `since` inside `since` multiplies both).
C pinned(const C& condition) {
    static const std::vector<EventPin> pins{EventPin{{"callerPrincipal"}, {"principal"}, PinTarget::Scope}};
    constexpr std::size_t MAX_PINNED_TEXT = 6000;
    RelativizationContext context{pinned_events(), pins, 0};
    C relativized = relativize_condition(context, condition).value();
    if (print_condition(relativized).size() > MAX_PINNED_TEXT) return condition;
    return relativized;
}

::testing::AssertionResult same_rows(const std::vector<BindingRow>& fast, const std::vector<BindingRow>& plain) {
    if (fast.size() != plain.size()) {
        return ::testing::AssertionFailure() << fast.size() << " rows, expected " << plain.size();
    }
    for (std::size_t k = 0; k < fast.size(); ++k) {
        if (!rows_equal(fast[k], plain[k])) return ::testing::AssertionFailure() << "row " << k << " differs";
    }
    return ::testing::AssertionSuccess();
}

TEST(Differential, RandomConditionsAgreeWithThePlainEvaluator) {
    Random r(SEED);
    int relativized = 0;
    int held = 0;
    int failed = 0;
    for (int n = 0; n < CASES; ++n) {
        const std::vector<TraceEvent> history = random_history(r, ORIGINS[n % ORIGINS.size()]);
        C condition = top_condition(r);
        if (r.chance(40)) {
            condition = pinned(condition);
            ++relativized;
        }
        const std::size_t i = r.chance(70) ? history.size() - 1 : static_cast<std::size_t>(r.below(static_cast<int>(history.size())));
        Bindings bindings = event_bindings(history, i);
        if (r.chance(20)) bindings["t"] = Value::of_long(r.below(static_cast<int>(history.size())));
        if (r.chance(10)) bindings["x"] = Value::of_str(r.pick(USERS));
        if (r.chance(30)) bindings["u"] = Value::of_long(r.below(static_cast<int>(history.size())) - 1);
        SCOPED_TRACE(::testing::Message() << "case " << n << " at " << i << " of " << history.size() << ": "
                                          << print_condition(condition));
        const bool holds = reference::eval(history, i, bindings, condition);
        ASSERT_EQ(eval(history, i, bindings, condition), holds);
        ++(holds ? held : failed);
        ASSERT_TRUE(same_rows(match_occurrences(history, i, bindings, condition),
                              reference::match_occurrences(history, i, bindings, condition)));
        if (i + 1 == history.size()) {
            // Judged at the newest event, the history engine's compact store reads the same.
            EventStore store;
            for (const TraceEvent& e : history) store.push_back(e);
            ASSERT_EQ(eval(History(store), i, bindings, condition), holds);
            ASSERT_TRUE(same_rows(match_occurrences(History(store), i, bindings, condition),
                                  reference::match_occurrences(history, i, bindings, condition)));
        }
    }
    EXPECT_GT(relativized, CASES / 4);
    // Both answers are common, so neither is right by accident.
    EXPECT_GT(held, CASES / 5);
    EXPECT_GT(failed, CASES / 5);
}

TEST(Differential, MonitorsJudgedTogetherAgreeWithEachJudgedAlone) {
    // One judge serves all monitors of a decision: what it keeps from one
    // must not leak into another.
    Random r(SEED + 1);
    for (int n = 0; n < CASES / 10; ++n) {
        const std::vector<TraceEvent> history = random_history(r, ORIGINS[n % ORIGINS.size()]);
        std::vector<TemporalMonitor> monitors(4);
        for (std::size_t k = 0; k < monitors.size(); ++k) {
            monitors[k].key = "m" + std::to_string(k);
            monitors[k].condition = r.chance(50) ? pinned(macro_shape(r)) : pinned(top_condition(r));
        }
        if (r.chance(50)) monitors[3].condition = monitors[0].condition;
        const std::size_t i = history.size() - 1;
        const Bindings bindings = event_bindings(history, i);
        const auto together = judge_monitors(history, i, bindings, monitors);
        ASSERT_TRUE(together.has_value());
        for (std::size_t k = 0; k < monitors.size(); ++k) {
            SCOPED_TRACE(::testing::Message() << "case " << n << ": " << print_condition(monitors[k].condition));
            ASSERT_EQ((*together)[k].second, reference::eval(history, i, bindings, monitors[k].condition));
        }
    }
}

// Predicates of the kinds summaries read: fields compared with constants,
// with the decided event's context or scope, or merely present.
C summarisable_predicate(Random& r) {
    std::vector<NamedArg> args;
    if (r.chance(50)) args.push_back(NamedArg{"user", user_term(r, false)});
    if (r.chance(30)) args.push_back(NamedArg{"amount", amount_term(r, false)});
    if (r.chance(40)) args.push_back(NamedArg{"callerPrincipal", scope({"principal"})});
    return pred(r.pick(ACTIONS), std::move(args), r.pick(KINDS));
}

C summarisable_monitor(Random& r, int depth) {
    if (depth > 0 && r.chance(40)) {
        switch (r.below(3)) {
            case 0: return and_(summarisable_monitor(r, depth - 1), summarisable_monitor(r, depth - 1));
            case 1: return or_(summarisable_monitor(r, depth - 1), summarisable_monitor(r, depth - 1));
            default: return not_(summarisable_monitor(r, depth - 1));
        }
    }
    const WithinSpec w = random_window(r);
    const Term bound = r.chance(70) ? lng(r.below(5)) : ctx({"limit"});
    switch (r.below(11)) {
        case 10:
            return exists("n", and_(cmp(count({binder(slot("t"))}, formerly(w, and_(summarisable_predicate(r), tp("t")))),
                                        CmpOp::Eq, var("n")),
                                    or_(cmp(var("n"), random_op(r), bound), cmp(ctx({"limit"}), CmpOp::Eq, var("n")))));
        case 7: return pinned(previous(w, summarisable_predicate(r)));
        case 8: return pinned(since(w, summarisable_predicate(r), summarisable_predicate(r)));
        case 9: return since(w, not_(summarisable_predicate(r)), summarisable_predicate(r));
        case 0: return formerly(w, summarisable_predicate(r));
        case 1: return summarisable_predicate(r);
        case 2: return cmp(count({binder(slot("t"))}, formerly(w, and_(summarisable_predicate(r), tp("t")))), random_op(r), bound);
        case 3: {
            C p = summarisable_predicate(r);
            std::get<C::Predicate>(p.kind).args.push_back(NamedArg{"amount", var("a")});
            return cmp(bound, random_op(r), sum("a", {binder("a"), binder(slot("t"))}, formerly(w, and_(std::move(p), tp("t")))));
        }
        case 4: {
            C p = summarisable_predicate(r);
            std::get<C::Predicate>(p.kind).args.push_back(NamedArg{r.chance(50) ? "user" : "amount", var("k")});
            return cmp(count({binder("k", "String")}, formerly(w, std::move(p))), random_op(r), bound);
        }
        case 5: return cmp(ctx({"limit"}), random_op(r), lng(r.below(4)));
        default: return random_condition(r, 2);  // mostly left to the evaluator
    }
}

// Feeds `events` to a history engine prepared with `monitors` after the
// first `early` of them, and checks every monitor against the plain
// evaluator after each event from then on.
void expect_engine_agrees(const std::vector<TraceEvent>& events, const std::vector<TemporalMonitor>& monitors,
                          std::size_t early, int n) {
    HistoryTemporalEngine engine;
    for (std::size_t k = 0; k < early; ++k) engine.observe(events[k]);
    ASSERT_TRUE(engine.prepare(monitors, cedar::Schema(), {}).has_value());
    for (std::size_t k = 0; k < events.size(); ++k) {
        if (k >= early) engine.observe(events[k]);
        if (k + 1 < early) continue;
        const History history(events.data(), k + 1);
        const Bindings bindings = event_bindings(history, k);
        auto results = engine.evaluate_monitors();
        ASSERT_TRUE(results.has_value());
        for (const TemporalMonitor& monitor : monitors) {
            SCOPED_TRACE(::testing::Message() << "case " << n << " after event " << k << ": "
                                              << print_condition(monitor.condition));
            ASSERT_EQ(results->at(monitor.key), reference::eval(history, k, bindings, monitor.condition));
        }
    }
}

std::vector<TemporalMonitor> summarisable_monitors(Random& r, int* summarised) {
    std::vector<TemporalMonitor> monitors(1 + r.below(4));
    for (std::size_t k = 0; k < monitors.size(); ++k) {
        monitors[k].key = "m" + std::to_string(k);
        monitors[k].condition = summarisable_monitor(r, 2);
        if (r.chance(30)) monitors[k].condition = pinned(monitors[k].condition);
        if (summarise(monitors[k].condition)) ++*summarised;
    }
    return monitors;
}

TEST(Differential, HistoryEngineAgreesWithThePlainEvaluatorAfterEveryEvent) {
    // Summarised monitors and the evaluator's, over histories that keep time
    // order and some that go back in time part way.
    Random r(SEED + 2);
    int summarised = 0;
    int monitors_made = 0;
    for (int n = 0; n < CASES / 3; ++n) {
        std::vector<TraceEvent> events = random_history(r, ORIGINS[n % ORIGINS.size()]);
        if (r.chance(80)) in_time_order(events);
        const std::vector<TemporalMonitor> monitors = summarisable_monitors(r, &summarised);
        monitors_made += static_cast<int>(monitors.size());
        // Some events may arrive before the monitors are known.
        const std::size_t early = r.chance(30) ? static_cast<std::size_t>(r.below(static_cast<int>(events.size()))) : 0;
        expect_engine_agrees(events, monitors, early, n);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Most monitors take the summaries' road, some the evaluator's.
    EXPECT_GT(summarised, monitors_made / 2);
    EXPECT_LT(summarised, monitors_made);
}

TEST(Differential, MovingEveryTimePointByOneConstantMovesNoSummarisedAnswer) {
    // The window aggregates and the look-backs summaries keep answer alike
    // wherever a history's time points lie: below 0, across it or near
    // either end of the 64-bit range, in time order or going back.
    Random r(SEED + 8);
    int summarised = 0;
    for (int n = 0; n < CASES / 10; ++n) {
        std::vector<TraceEvent> events = random_history(r);
        if (r.chance(50)) in_time_order(events);
        expect_shifts_move_nothing(summarisable_monitors(r, &summarised), events, "history " + std::to_string(n));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Moves some predicate fields into a nested record: `user` becomes
// `input.user`, now and then through a value that is no record.
void nest_paths(C& condition, Random& r) {
    auto nest_term = [&](Term& term) {
        if (auto* aggregate = std::get_if<Term::AggregateTerm>(&term.value)) {
            std::visit([&](auto& kind) {
                if constexpr (requires { kind.body; }) nest_paths(*kind.body, r);
            }, aggregate->aggregate->kind);
        }
    };
    std::visit([&](auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, C::Predicate>) {
            for (NamedArg& arg : kind.args) {
                if (r.chance(50)) arg.path = (r.chance(90) ? "input." : "flat.") + arg.path;
                nest_term(arg.value);
            }
        } else if constexpr (std::is_same_v<K, C::Compare>) {
            nest_term(kind.left);
            nest_term(kind.right);
        } else if constexpr (requires { kind.left; kind.right; }) {
            nest_paths(*kind.left, r);
            nest_paths(*kind.right, r);
        } else if constexpr (requires { kind.body; }) {
            nest_paths(*kind.body, r);
        }
    }, condition.kind);
}

TEST(Differential, HistoryKeptToTheMonitorsFieldsJudgesLikeTheWholeOne) {
    // An engine promised fixed monitors keeps only the fields they read; its
    // results must be those of the engine that keeps every event whole.
    Random r(SEED + 3);
    int nested_reads = 0;
    for (int n = 0; n < CASES / 3; ++n) {
        std::vector<TraceEvent> events = random_history(r, ORIGINS[n % ORIGINS.size()]);
        if (r.chance(70)) in_time_order(events);
        for (TraceEvent& e : events) {
            ValueMap input;
            for (const auto& [name, value] : e.args) {
                if (r.chance(80)) input.emplace(name, value);
            }
            input.emplace("noise", Value::of_long(r.below(1000)));
            e.args["input"] = Value::of_record(std::move(input));
            e.args["flat"] = Value::of_long(1);
        }
        std::vector<TemporalMonitor> monitors(static_cast<std::size_t>(r.below(4)));
        for (std::size_t k = 0; k < monitors.size(); ++k) {
            monitors[k].key = "m" + std::to_string(k);
            monitors[k].condition = r.chance(50) ? summarisable_monitor(r, 2) : top_condition(r);
            nest_paths(monitors[k].condition, r);
            if (r.chance(30)) monitors[k].condition = pinned(monitors[k].condition);
            std::vector<std::string> paths;
            append_fields_read(monitors[k].condition, paths);
            for (const std::string& path : paths) nested_reads += path.starts_with("input.");
        }
        HistoryTemporalEngine whole;
        HistoryTemporalEngine fixed(HistoryTemporalEngine::Monitors::Fixed);
        const std::size_t early = r.chance(30) ? static_cast<std::size_t>(r.below(static_cast<int>(events.size()))) : 0;
        for (std::size_t k = 0; k < events.size(); ++k) {
            if (k == early) {
                ASSERT_TRUE(whole.prepare(monitors, cedar::Schema(), {}).has_value());
                ASSERT_TRUE(fixed.prepare(monitors, cedar::Schema(), {}).has_value());
            }
            whole.observe(events[k]);
            fixed.observe(events[k]);
            if (k < early) continue;
            SCOPED_TRACE(::testing::Message() << "case " << n << " after event " << k);
            ASSERT_EQ(fixed.evaluate_monitors(), whole.evaluate_monitors());
        }
    }
    EXPECT_GT(nested_reads, CASES / 3);
}

// Longer histories over many values: each summary's table holds more values
// than it keeps before it first forgets those that have left the window, and
// values come back after they have left it, in small steps or after a jump
// past the longer windows. Decisions mostly ask for a value of a recent
// event, which may be just inside the window or just outside it.
std::vector<TraceEvent> history_over_many_values(Random& r) {
    constexpr int VALUES = 40;
    auto any_value = [&] { return "v" + std::to_string(r.below(VALUES)); };
    std::vector<std::string> callers;  // each event's
    std::vector<std::string> users;
    auto recent = [&](const std::vector<std::string>& seen) {
        if (seen.empty() || r.chance(40)) return any_value();
        return seen[seen.size() - 1 - static_cast<std::size_t>(r.below(std::min(8, static_cast<int>(seen.size()))))];
    };
    const int length = 100 + r.below(60);
    std::vector<TraceEvent> history;
    std::int64_t time = 100;
    for (int k = 0; k < length; ++k) {
        time += r.chance(4) ? 5 + r.below(70) : r.below(3);
        ValueMap args;
        callers.push_back(any_value());
        users.push_back(any_value());
        args["callerPrincipal"] = user_entity(callers.back());
        if (!r.chance(10)) args["user"] = Value::of_str(users.back());
        if (!r.chance(10)) args["amount"] = amount(r);
        TraceEvent e = event(r.chance(60) ? "a" : r.pick(ACTIONS), time, std::move(args), r.pick(KINDS));
        e.principal = user_entity(recent(callers));
        e.request_context["user"] = Value::of_str(recent(users));
        e.request_context["limit"] = Value::of_long(r.below(4));
        history.push_back(std::move(e));
    }
    return history;
}

TEST(Differential, SummariesThatForgetValuesAgreeWithThePlainEvaluator) {
    Random r(SEED + 4);
    int summarised = 0;
    for (int n = 0; n < 60; ++n) {
        const std::vector<TraceEvent> events = history_over_many_values(r);
        const std::vector<TemporalMonitor> monitors = summarisable_monitors(r, &summarised);
        expect_engine_agrees(events, monitors, 0, n);
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(summarised, 60);
}

TEST(Differential, SummariesKeepOnlyTheValuesTheWindowHolds) {
    // One `a` event a second (or all at time point 0), its user and principal
    // never seen before: a summary keeps about one minute of values, not the
    // whole history, yet at time point 0 it must keep them all.
    const WithinSpec minute = within(1, TimeUnit::m);
    const NamedArg own_user{"user", ctx({"user"})};
    struct Case {
        const char* name;
        C monitor;
        // At time point 0, the values whose state stays that of a value
        // never seen: nothing sets them apart.
        std::size_t live_alike = 0;
    };
    const std::vector<Case> cases{
        {"formerly", formerly(minute, pred("a", {own_user}))},
        {"count", cmp(count({binder(slot("t"))}, formerly(minute, and_(pred("a", {own_user}), tp("t")))), CmpOp::Ge,
                      lng(1))},
        {"sum", cmp(sum("n", {binder("n"), binder(slot("t"))},
                        formerly(minute, and_(pred("a", {own_user, NamedArg{"amount", var("n")}}), tp("t")))),
                    CmpOp::Ge, lng(0))},
        {"distinct", cmp(count({binder("k")}, formerly(minute, pred("a", {own_user, NamedArg{"amount", var("k")}}))),
                         CmpOp::Ge, lng(1))},
        {"since", since(minute, not_(pred("b", {own_user})), pred("a", {own_user}))},
        {"pinned previous", pinned(previous(minute, pred("a", {NamedArg{"callerPrincipal", scope({"principal"})}})))},
        {"pinned since", pinned(since(minute, pred("a"), pred("a", {own_user})))},
        {"pinned previous of a negation", pinned(previous(minute, not_(pred("b"))))},
        // The first principal's `a` has no `a` before it, so its `formerly`
        // never holds, as for a principal never seen.
        {"formerly of a pinned previous", pinned(formerly(minute, previous(minute, pred("a")))), 1},
    };
    constexpr std::size_t EVENTS = 1000;
    constexpr std::size_t SECONDS = 61;  // time points a one-minute window holds
    for (const Case& c : cases) {
        for (const bool live : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (live ? ", live" : ", one a second"));
            auto summary = summarise(c.monitor);
            ASSERT_NE(summary, nullptr);
            std::vector<TraceEvent> events;
            for (std::size_t k = 0; k < EVENTS; ++k) {
                const std::string value = "v" + std::to_string(k);
                TraceEvent e = event("a", live ? 0 : static_cast<std::int64_t>(k),
                                     fields({{"user", Value::of_str(value)},
                                             {"amount", Value::of_long(1)},
                                             {"callerPrincipal", user_entity(value)}}));
                e.principal = user_entity(value);
                e.request_context["user"] = Value::of_str(value);
                events.push_back(std::move(e));
                const History history(events);
                summary->observe(history, k);
                summary->holds(history, k, event_bindings(history, k));
            }
            if (live) {
                EXPECT_GE(summary->keys_kept(), EVENTS - c.live_alike);
            } else {
                // A table is scanned once it has doubled: up to twice a window of keys.
                EXPECT_LE(summary->keys_kept(), 2 * 2 * SECONDS);
            }
        }
    }
}

TEST(Differential, HandPickedHistoriesForTheSummaries) {
    // Each row: events (action, time point, user, amount), the monitor, and
    // its value at the last event; the plain evaluator must agree.
    struct Step {
        const char* action;
        std::int64_t time;
        const char* user;
        Value amount;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        C monitor;
        bool expected;
    };
    const Term at_least_2 = lng(2);
    auto count_a = [](WithinSpec w) {
        return count({binder(slot("t"))}, formerly(w, and_(pred("a"), tp("t"))));
    };
    std::vector<Case> cases;
    cases.push_back({"an event exactly one window old still counts",
                     {{"a", 0, "u0", Value::of_long(1)}, {"a", 60, "u0", Value::of_long(1)}},
                     cmp(count_a(within(1, TimeUnit::m)), CmpOp::Ge, at_least_2), true});
    cases.push_back({"one second more and it has left the window",
                     {{"a", 0, "u0", Value::of_long(1)}, {"a", 61, "u0", Value::of_long(1)}},
                     cmp(count_a(within(1, TimeUnit::m)), CmpOp::Ge, at_least_2), false});
    cases.push_back({"a negative window holds nothing, not even the newest event",
                     {{"a", 5, "u0", Value::of_long(1)}},
                     formerly(within(-1, TimeUnit::s), pred("a")), false});
    cases.push_back({"decimal amounts add nothing to a sum",
                     {{"a", 0, "u0", Value::of_decimal("5.0")}, {"a", 1, "u0", Value::of_long(2)}},
                     cmp(sum("a", {binder("a"), binder(slot("t"))},
                             formerly(within(1, TimeUnit::h), and_(pred("a", {NamedArg{"amount", var("a")}}), tp("t")))),
                         CmpOp::Eq, lng(2)),
                     true});
    cases.push_back({"a sum past 64 bits comes back exactly as its events leave the window",
                     {{"a", 0, "u0", Value::of_long(std::numeric_limits<std::int64_t>::max())},
                      {"a", 0, "u0", Value::of_long(std::numeric_limits<std::int64_t>::max())},
                      {"a", 61, "u0", Value::of_long(-5)}},
                     cmp(sum("a", {binder("a"), binder(slot("t"))},
                             formerly(within(1, TimeUnit::m), and_(pred("a", {NamedArg{"amount", var("a")}}), tp("t")))),
                         CmpOp::Eq, lng(-5)),
                     true});
    cases.push_back({"1.0 and 1.00 are one distinct value",
                     {{"a", 0, "u0", Value::of_decimal("1.0")}, {"a", 1, "u1", Value::of_decimal("1.00")}},
                     cmp(count({binder("k", "Decimal")},
                               formerly(within(1, TimeUnit::h), pred("a", {NamedArg{"amount", var("k")}}))),
                         CmpOp::Eq, lng(1)),
                     true});
    cases.push_back({"only the decided event's own user counts",
                     {{"a", 0, "u1", Value::of_long(1)}, {"a", 1, "u1", Value::of_long(1)}, {"a", 2, "u0", Value::of_long(1)}},
                     cmp(count({binder(slot("t"))},
                               formerly(within(1, TimeUnit::h), and_(pred("a", {NamedArg{"user", ctx({"user"})}}), tp("t")))),
                         CmpOp::Ge, at_least_2),
                     false});
    cases.push_back({"a user back after all its events left the window counts only its new ones",
                     {{"a", 0, "u0", Value::of_long(1)},
                      {"a", 0, "u0", Value::of_long(1)},
                      {"a", 0, "u1", Value::of_long(1)},
                      {"a", 0, "u2", Value::of_long(1)},
                      {"a", 0, "u3", Value::of_long(1)},
                      {"a", 100, "u4", Value::of_long(1)},
                      {"a", 100, "u0", Value::of_long(1)}},
                     cmp(count({binder(slot("t"))},
                               formerly(within(1, TimeUnit::m), and_(pred("a", {NamedArg{"user", ctx({"user"})}}), tp("t")))),
                         CmpOp::Eq, lng(1)),
                     true});
    cases.push_back({"after time goes back the evaluator takes over",
                     {{"a", 100, "u0", Value::of_long(1)}, {"a", 50, "u0", Value::of_long(1)}, {"a", 60, "u0", Value::of_long(1)}},
                     cmp(count_a(within(1, TimeUnit::h)), CmpOp::Ge, at_least_2), true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TraceEvent> events;
        for (const Step& step : c.steps) {
            TraceEvent e = event(step.action, step.time, fields({{"user", Value::of_str(step.user)}, {"amount", step.amount}}));
            e.request_context["user"] = Value::of_str(step.user);
            events.push_back(std::move(e));
        }
        std::vector<TemporalMonitor> monitors(1);
        monitors[0].key = "m";
        monitors[0].condition = c.monitor;
        HistoryTemporalEngine engine;
        ASSERT_TRUE(engine.prepare(monitors, cedar::Schema(), {}).has_value());
        for (const TraceEvent& e : events) engine.observe(e);
        const std::size_t last = events.size() - 1;
        EXPECT_EQ(reference::eval(events, last, event_bindings(events, last), c.monitor), c.expected);
        EXPECT_EQ(engine.evaluate_monitors()->at("m"), c.expected);
    }
}


// ---- nested look-backs without binders ----

// Predicates over constants, present fields and the pinned principal.
C binder_free_predicate(Random& r) {
    std::vector<NamedArg> args;
    if (r.chance(30)) args.push_back(NamedArg{"user", r.chance(70) ? str(r.pick(USERS)) : wild()});
    if (r.chance(20)) args.push_back(NamedArg{"amount", lng(r.below(4))});
    if (r.chance(30)) args.push_back(NamedArg{"callerPrincipal", scope({"principal"})});
    return pred(r.pick(ACTIONS), std::move(args), r.pick(KINDS));
}

// Look-backs nested to `depth` over those predicates, without binders.
C binder_free(Random& r, int depth) {
    if (depth == 0 || r.chance(15)) return r.chance(95) ? binder_free_predicate(r) : (r.chance(50) ? yes() : no());
    const WithinSpec w = random_window(r);
    switch (r.below(8)) {
        case 0: return and_(binder_free(r, depth - 1), binder_free(r, depth - 1));
        case 1: return or_(binder_free(r, depth - 1), binder_free(r, depth - 1));
        case 2: return not_(binder_free(r, depth - 1));
        case 3:
        case 4: return formerly(w, binder_free(r, depth - 1));
        case 5: return previous(w, binder_free(r, depth - 1));
        case 6: return since(w, binder_free(r, depth - 1), binder_free(r, depth - 1));
        default: return since(w, not_(binder_free_predicate(r)), binder_free(r, depth - 1));
    }
}

// A look-back at the top, nested one to five deep.
C binder_free_monitor(Random& r) {
    const int depth = r.chance(70) ? 1 + r.below(3) : 4 + r.below(2);
    const WithinSpec w = random_window(r);
    switch (r.below(3)) {
        case 0: return formerly(w, binder_free(r, depth - 1));
        case 1: return previous(w, binder_free(r, depth - 1));
        default: return since(w, binder_free(r, depth - 1), binder_free(r, depth - 1));
    }
}

TEST(Differential, NestedLookBacksWithoutBindersAgreeWithThePlainEvaluatorAfterEveryEvent) {
    // Short histories that keep time order, repeat time points or go back,
    // several principals; the conditions as written and relativized.
    Random r(SEED + 5);
    int summarised = 0;
    int monitors_made = 0;
    for (int n = 0; n < CASES / 6; ++n) {
        std::vector<TraceEvent> events = random_history(r, ORIGINS[n % ORIGINS.size()]);
        if (r.chance(80)) in_time_order(events);
        std::vector<TemporalMonitor> monitors(1 + r.below(3));
        for (std::size_t k = 0; k < monitors.size(); ++k) {
            monitors[k].key = "m" + std::to_string(k);
            monitors[k].condition = binder_free_monitor(r);
            if (r.chance(60)) monitors[k].condition = pinned(monitors[k].condition);
            summarised += summarise(monitors[k].condition) != nullptr;
        }
        monitors_made += static_cast<int>(monitors.size());
        const std::size_t early = r.chance(20) ? static_cast<std::size_t>(r.below(static_cast<int>(events.size()))) : 0;
        expect_engine_agrees(events, monitors, early, n);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Only conditions that relativizing made too large for the plain
    // evaluator's test are not summarised.
    EXPECT_GT(summarised, monitors_made * 9 / 10);
}

TEST(Differential, NestedLookBacksWithoutBindersKeepTheirMeaningOverLongHistories) {
    // Histories long enough for the kept state to matter, time points that
    // stay or advance, two principals or nine; each monitor checked after
    // every event against the meaning read directly (look_back_meaning.h),
    // the plain evaluator being too slow here. One history for all, and one
    // per principal.
    Random r(SEED + 6);
    constexpr int HISTORIES = 40;
    const char* const PRINCIPALS[] = {"u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8"};
    static const std::vector<EventPin> PINS{EventPin{{"callerPrincipal"}, {"principal"}, PinTarget::Scope}};
    int checked = 0;
    int long_partitions = 0;  // checks of a partition's summaries
    for (int n = 0; n < HISTORIES; ++n) {
        std::vector<TraceEvent> events;
        const auto origins = time_origins(0, 1000);
        std::int64_t time = origins[n % origins.size()];
        const int length = 100 + r.below(200);
        for (int k = 0; k < length; ++k) {
            time += r.chance(60) ? 0 : r.below(3);
            // Nine: more principals than the few a table of keys keeps
            // without checking; two: histories per principal long enough to
            // be summarised.
            const int principals = n % 2 == 0 ? 2 : 9;
            const std::string user = PRINCIPALS[r.below(principals)];
            ValueMap args;
            args["callerPrincipal"] = user_entity(r.chance(10) ? PRINCIPALS[r.below(principals)] : user);
            if (!r.chance(10)) args["user"] = Value::of_str(r.pick(USERS));
            if (!r.chance(10)) args["amount"] = Value::of_long(r.below(4));
            TraceEvent e = event(r.pick(ACTIONS), time, std::move(args), r.pick(KINDS));
            e.principal = user_entity(user);
            events.push_back(std::move(e));
        }
        const bool relativized = r.chance(70);
        std::vector<C> written;
        std::vector<TemporalMonitor> monitors;
        for (int k = 0; k < 3; ++k) {
            C condition = binder_free_monitor(r);
            C judged = condition;
            if (relativized) {
                RelativizationContext context{pinned_events(), PINS, 0};
                judged = relativize_condition(context, condition).value();
            }
            ASSERT_NE(summarise(judged), nullptr) << print_condition(condition);
            TemporalMonitor monitor;
            monitor.key = "m" + std::to_string(k);
            monitor.condition = std::move(judged);
            monitors.push_back(std::move(monitor));
            written.push_back(std::move(condition));
        }
        HistoryTemporalEngine engine;
        ASSERT_TRUE(engine.prepare(monitors, cedar::Schema(), {}).has_value());
        LookBackMeaning meaning = relativized ? LookBackMeaning(History(events), pinned_events(), PINS)
                                              : LookBackMeaning(History(events));
        for (std::size_t k = 0; k < events.size(); ++k) {
            engine.observe(events[k]);
            const Bindings bindings = event_bindings(History(events.data(), k + 1), k);
            auto results = engine.evaluate_monitors();
            ASSERT_TRUE(results.has_value());
            for (std::size_t m = 0; m < monitors.size(); ++m) {
                SCOPED_TRACE(::testing::Message() << "history " << n << " after event " << k << ": "
                                                  << print_condition(written[m]));
                std::string principal;
                append_equality_key(principal, bindings.at("@principal"));
                ASSERT_EQ(results->at(monitors[m].key), meaning.holds(written[m], k, bindings, principal));
                ++checked;
            }
        }

        HistoryTemporalEngine partitioned;
        partitioned.set_partitions(PINS);
        std::vector<TemporalMonitor> scoped = monitors;
        for (std::size_t m = 0; m < scoped.size(); ++m) scoped[m].condition = written[m];
        ASSERT_TRUE(partitioned.prepare(scoped, cedar::Schema(), {}).has_value());
        auto key_of = [](const TraceEvent& e) {
            std::string key;
            append_equality_key(key, e.args.at("callerPrincipal"));
            return key;
        };
        std::map<std::string, std::vector<TraceEvent>> by_key;
        for (const TraceEvent& e : events) by_key[key_of(e)].push_back(e);
        std::map<std::string, LookBackMeaning> meanings;
        for (const auto& [key, own] : by_key) meanings.emplace(key, LookBackMeaning(History(own)));
        std::map<std::string, std::size_t> taken;
        for (std::size_t k = 0; k < events.size(); ++k) {
            partitioned.observe(events[k]);
            const std::string key = key_of(events[k]);
            const std::size_t position = taken[key]++;
            const std::vector<TraceEvent>& own = by_key.at(key);
            const Bindings bindings = event_bindings(History(own.data(), position + 1), position);
            auto results = partitioned.evaluate_monitors();
            ASSERT_TRUE(results.has_value()) << results.error();
            for (std::size_t m = 0; m < scoped.size(); ++m) {
                SCOPED_TRACE(::testing::Message() << "history " << n << " partitioned, after event " << k << ": "
                                                  << print_condition(written[m]));
                std::string principal;
                append_equality_key(principal, bindings.at("@principal"));
                ASSERT_EQ(results->at(scoped[m].key), meanings.at(key).holds(written[m], position, bindings, principal));
                long_partitions += position >= HistoryTemporalEngine::SUMMARISED_PARTITION_EVENTS;
            }
        }
    }
    EXPECT_GT(checked, HISTORIES * 3 * 100);
    // About a hundred per history on average; how many exactly depends on
    // the draws, which differ between compilers (argument order).
    EXPECT_GT(long_partitions, HISTORIES * 25);
}


TEST(Differential, AKeySetApartTakesNothingFromItsOwnEvent) {
    // "An `a` response by someone else": at u0's own `a` response it fails
    // for u0 but holds for every other key. u0's state, set apart from that
    // of a key never seen at that event, must not take that position.
    const C condition = formerly(within(1, TimeUnit::h),
                                 and_(pred("a", {}, "response"),
                                      not_(pred("a", {NamedArg{"callerPrincipal", scope({"principal"})}}, "response"))));
    auto by = [](const char* user, const char* action, const char* kind) {
        TraceEvent e = event(action, 0, fields({{"callerPrincipal", user_entity(user)}}), kind);
        e.principal = user_entity(user);
        return e;
    };
    const std::vector<TraceEvent> events{by("u0", "a", "response"), by("u1", "b", "request"), by("u0", "b", "request"),
                                         by("u1", "a", "response"), by("u0", "b", "request")};
    std::vector<TemporalMonitor> monitors(1);
    monitors[0].key = "m";
    monitors[0].condition = condition;
    ASSERT_NE(summarise(condition), nullptr);
    expect_engine_agrees(events, monitors, 0, 0);
    EXPECT_FALSE(reference::eval(events, 2, event_bindings(events, 2), condition));
    EXPECT_TRUE(reference::eval(events, 4, event_bindings(events, 4), condition));
}

// Many principals, every one with an event now and then: live (every event
// at time point 0, so nothing leaves a window), with time points that
// advance, so that windows empty again, or that advance and now and then go
// back, so that every mark is kept.
constexpr int MANY_PRINCIPALS = 200;

enum class Moves { Live, Advancing, Jitter };

std::vector<TraceEvent> many_principals_history(Random& r, Moves moves) {
    constexpr int EVENTS = 1000;
    std::vector<TraceEvent> events;
    std::int64_t time = 0;
    for (int k = 0; k < EVENTS; ++k) {
        if (moves != Moves::Live) time += r.below(20);
        if (moves == Moves::Jitter && r.chance(3)) time = std::max<std::int64_t>(0, time - 1 - r.below(300));
        const std::string user = "u" + std::to_string(r.below(MANY_PRINCIPALS));
        TraceEvent e = event(r.pick(ACTIONS), time,
                             fields({{"callerPrincipal", user_entity(user)},
                                     {"user", Value::of_str(r.pick(USERS))},
                                     {"amount", Value::of_long(r.below(4))}}),
                             r.pick(KINDS));
        e.principal = user_entity(user);
        events.push_back(std::move(e));
    }
    return events;
}

// Nested look-backs whose keys an event moves, with how many key states
// (the event's own, and each class of keys of equal state) it may move on
// average at most: a few, not the 200 keys seen. The first rows carry the
// pinned principal in every predicate, as a compile writes them.
struct KeyMoves {
    C condition;
    bool kept_apart;        // at time point 0 every principal's state differs from a key never seen
    std::size_t live;       // at time point 0
    std::size_t advancing;  // with time advancing, were a key moved only at its own events and decisions
};

std::vector<KeyMoves> nested_rows_with_key_moves() {
    const WithinSpec hour = within(1, TimeUnit::h);
    const WithinSpec minute = within(1, TimeUnit::m);
    auto own = [](const char* action, const char* kind) {
        return pred(action, {NamedArg{"callerPrincipal", scope({"principal"})}}, kind);
    };
    return {
        {formerly(hour, and_(own("a", "request"), previous(minute, own("b", "response")))), true, 3, 3},
        {since(hour, not_(own("a", "request")), and_(own("b", "request"), previous(minute, own("c", "response")))), true, 3, 3},
        {formerly(hour, and_(own("a", "request"), formerly(minute, own("c", "response")))), true, 3, 3},
        {previous(hour, formerly(hour, since(minute, pred("b", {}, "request"), pred("c", {}, "response")))), true, 3, 3},
        {formerly(hour, previous(minute, formerly(within(1, TimeUnit::d), pred("c", {}, "response")))), true, 3, 3},
        // Settled at the next `b` response, by anyone: one event in six.
        {formerly(hour, and_(pred("a", {}, "request"), previous(minute, pred("b", {}, "response")))), false, 12, 12},
        {since(hour, not_(pred("a", {}, "request")), and_(pred("b", {}, "request"), previous(minute, pred("c", {}, "response")))),
         false, 12, 12},
    };
}

// The summary of the row relativized to the pinned principal, taking in
// every event; every `DECIDE_EVERY`th decision checked against the meaning
// read directly.
std::unique_ptr<MonitorSummary> judge_many_principals(const C& condition, const std::vector<TraceEvent>& events) {
    static const std::vector<EventPin> PINS{EventPin{{"callerPrincipal"}, {"principal"}, PinTarget::Scope}};
    constexpr int DECIDE_EVERY = 7;
    LookBackMeaning meaning(History(events), pinned_events(), PINS);
    RelativizationContext context{pinned_events(), PINS, 0};
    const C judged = relativize_condition(context, condition).value();
    auto summary = summarise(judged);
    if (summary == nullptr) {
        ADD_FAILURE() << "not summarised";
        return nullptr;
    }
    for (std::size_t k = 0; k < events.size(); ++k) {
        const History history(events.data(), k + 1);
        summary->observe(history, k);
        if (k % DECIDE_EVERY != 0) continue;
        const Bindings bindings = event_bindings(history, k);
        std::string principal;
        append_equality_key(principal, bindings.at("@principal"));
        const bool meant = meaning.holds(condition, k, bindings, principal);
        if (summary->holds(history, k, bindings) != meant) {
            ADD_FAILURE() << "after event " << k << ": expected " << meant;
            return nullptr;
        }
    }
    return summary;
}

TEST(Differential, NestedPinnedLookBacksWithManyPrincipalsKeepTheirMeaningAndMoveFewKeysAtOneTimePoint) {
    // Each principal's keys differ from a key never seen; at time point 0
    // those of equal state move together, so an event moves a few key
    // states, whatever the number of principals. Random nested conditions
    // besides, for their decisions only.
    Random r(SEED + 7);
    std::vector<KeyMoves> rows = nested_rows_with_key_moves();
    for (int k = 0; k < 6; ++k) rows.push_back({binder_free_monitor(r), false, 0, 0});
    for (const Moves moves : {Moves::Live, Moves::Advancing, Moves::Jitter}) {
        const bool live = moves == Moves::Live;
        const std::vector<TraceEvent> events = many_principals_history(r, moves);
        for (const KeyMoves& row : rows) {
            SCOPED_TRACE(::testing::Message() << (live ? "live: " : moves == Moves::Jitter ? "going back: " : "advancing: ")
                                              << print_condition(row.condition));
            auto summary = judge_many_principals(row.condition, events);
            if (summary == nullptr) return;
            if (!live) continue;
            if (row.kept_apart) {
                EXPECT_GT(summary->keys_kept(), MANY_PRINCIPALS / 2);
            }
            if (row.live != 0) {
                EXPECT_LE(summary->key_slots_moved(), row.live * events.size());
            }
        }
    }
}

TEST(Differential, NestedPinnedLookBacksWithManyPrincipalsMoveOnlyTheKeysAnEventServesAsTimeAdvances) {
    // With time points that advance, keys whose marks differ in time stay
    // apart; an event moves the keys it serves, and the others only where
    // it can change what they keep, not at another principal's `c`
    // response that every key's `since` takes alike.
    Random r(SEED + 7);
    const std::vector<TraceEvent> events = many_principals_history(r, Moves::Advancing);
    for (const KeyMoves& row : nested_rows_with_key_moves()) {
        SCOPED_TRACE(print_condition(row.condition));
        auto summary = judge_many_principals(row.condition, events);
        if (summary == nullptr) return;
        EXPECT_LE(summary->key_slots_moved(), row.advancing * events.size());
    }
}

}  // namespace
}  // namespace kestrum
