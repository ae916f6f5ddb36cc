// The look-back monitor (look_back_monitor.h) against the plain evaluator
// and against the meaning read from the definitions, after every event:
// conditions without binders whose predicates compare fields with terms of
// the decided request (its input, its resource, the pinned principal) and
// whose comparisons read it alone, at any depth; time points that stay,
// advance and go back; one history and one per principal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "authorize/backends.h"
#include "authorize/look_back_meaning.h"
#include "authorize/look_back_monitor.h"
#include "authorize/time_marks.h"
#include "authorize/window_summaries.h"
#include "builders.h"
#include "event_schema/relativize.h"
#include "interpreter/bindings.h"
#include "interpreter/reference_eval.h"

namespace kestrum {
namespace look_back_monitor_test {

using namespace kestrum::testing;

constexpr std::uint32_t SEED = 20261214;

using kestrum::testing::ACTIONS;
using kestrum::testing::KINDS;

const std::vector<EventPin>& pins() { return principal_pins(); }

Value user(int k) { return Value::of_entity("User", "u" + std::to_string(k)); }
Value doc(int k) { return Value::of_entity("Doc", "d" + std::to_string(k)); }

// A predicate whose fields are compared with constants, or with the
// decided request's input, resource or principal.
C keyed_predicate(Random& r) {
    std::vector<NamedArg> args;
    if (r.chance(35)) args.push_back(NamedArg{"input.rid", ctx({"input", "rid"})});
    if (r.chance(20)) args.push_back(NamedArg{"input.n", r.chance(50) ? ctx({"input", "n"}) : lng(r.below(3))});
    if (r.chance(20)) args.push_back(NamedArg{"callerResource", scope({"resource"})});
    if (r.chance(25)) args.push_back(NamedArg{"callerPrincipal", scope({"principal"})});
    if (r.chance(10)) args.push_back(NamedArg{"input.rid", wild()});
    return pred(r.pick(ACTIONS), std::move(args), r.pick(KINDS));
}

// A comparison that reads the decided request alone.
C decided_comparison(Random& r) {
    const CmpOp ops[] = {CmpOp::Gt, CmpOp::Eq, CmpOp::Le};
    if (r.chance(20)) return cmp(ctx({"input", "rid"}), CmpOp::Eq, ctx({"input", "n"}));
    return cmp(ctx({"input", "n"}), r.pick(ops), lng(r.below(3)));
}

WithinSpec window(Random& r) {
    const std::int64_t amounts[] = {0, 1, 2, 5, 60, -1};
    return within(r.pick(amounts), TimeUnit::s);
}

C keyed(Random& r, int depth) {
    if (depth == 0 || r.chance(15)) return r.chance(85) ? keyed_predicate(r) : decided_comparison(r);
    const WithinSpec w = window(r);
    switch (r.below(9)) {
        case 0: return and_(keyed(r, depth - 1), keyed(r, depth - 1));
        case 1: return or_(keyed(r, depth - 1), keyed(r, depth - 1));
        case 2: return not_(keyed(r, depth - 1));
        case 3: return and_(keyed(r, depth - 1), decided_comparison(r));
        case 4:
        case 5: return formerly(w, keyed(r, depth - 1));
        case 6: return previous(w, keyed(r, depth - 1));
        case 7: return since(w, keyed(r, depth - 1), keyed(r, depth - 1));
        default: return since(w, not_(keyed_predicate(r)), keyed(r, depth - 1));
    }
}

C keyed_monitor(Random& r, int depth) {
    const WithinSpec w = window(r);
    switch (r.below(3)) {
        case 0: return formerly(w, keyed(r, depth - 1));
        case 1: return previous(w, keyed(r, depth - 1));
        default: return since(w, keyed(r, depth - 1), keyed(r, depth - 1));
    }
}

enum class Time { Stays, Advances, GoesBackOnce, GoesBackOften };

// Events of `principals` users over a few request ids, amounts and
// documents, each event's decided request reading its own input.
std::vector<TraceEvent> keyed_history(Random& r, int length, int principals, Time time_points,
                                      std::int64_t origin = 50) {
    std::vector<TraceEvent> events;
    std::int64_t time = origin;
    const int back_at = r.below(length);
    for (int k = 0; k < length; ++k) {
        switch (time_points) {
            case Time::Stays: break;
            case Time::Advances: time += r.chance(50) ? 0 : r.below(3); break;
            case Time::GoesBackOnce: time += k == back_at ? -1 - r.below(4) : r.below(2); break;
            case Time::GoesBackOften: time += r.chance(20) ? -r.below(4) : r.below(3); break;
        }
        const int who = r.below(principals);
        ValueMap input;
        input["rid"] = Value::of_long(r.below(4));
        input["n"] = Value::of_long(r.below(3));
        ValueMap args;
        if (!r.chance(10)) args["input"] = Value::of_record(input);
        args["callerPrincipal"] = user(r.chance(10) ? r.below(principals) : who);
        args["callerResource"] = doc(r.below(3));
        TraceEvent e = event(r.pick(ACTIONS), time, std::move(args), r.pick(KINDS));
        e.principal = user(who);
        e.resource = doc(r.below(3));
        ValueMap decided;
        decided["rid"] = Value::of_long(r.below(4));
        decided["n"] = Value::of_long(r.below(3));
        if (!r.chance(10)) e.request_context["input"] = Value::of_record(decided);
        events.push_back(std::move(e));
    }
    return events;
}

// Hands `check` the engine's results after each event, with the history up
// to it and its bindings; stops at the first fatal failure.
template <class Check>
void after_each_event(HistoryTemporalEngine& engine, const std::vector<TraceEvent>& events, Check check) {
    for (std::size_t k = 0; k < events.size(); ++k) {
        engine.observe(events[k]);
        const History history(events.data(), k + 1);
        const Bindings bindings = event_bindings(history, k);
        auto results = engine.evaluate_monitors();
        ASSERT_TRUE(results.has_value()) << results.error();
        check(history, k, bindings, *results);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(LookBackMonitor, KeyedConditionsAgreeWithThePlainEvaluatorAfterEveryEvent) {
    Random r(SEED);
    const Time times[] = {Time::Stays, Time::Advances, Time::GoesBackOnce, Time::GoesBackOften};
    for (int n = 0; n < 600; ++n) {
        const Time time_points = times[n % 4];
        const auto origins = time_origins(50, 100);
        std::vector<TraceEvent> events =
            keyed_history(r, 1 + r.below(22), 1 + r.below(3), time_points, origins[(n / 4) % origins.size()]);
        std::vector<TemporalMonitor> monitors(1 + r.below(2));
        for (std::size_t k = 0; k < monitors.size(); ++k) {
            monitors[k].key = "m" + std::to_string(k);
            monitors[k].condition = keyed_monitor(r, 1 + r.below(3));
            // Relativized conditions the plain evaluator judges by nested
            // scans: shallow ones only.
            if (r.chance(40)) monitors[k].condition = relativized(keyed_monitor(r, 1 + r.below(2)));
            ASSERT_NE(summarise(monitors[k].condition), nullptr) << print_condition(monitors[k].condition);
        }
        HistoryTemporalEngine engine;
        ASSERT_TRUE(engine.prepare(monitors, cedar::Schema(), {}).has_value());
        after_each_event(engine, events, [&](History history, std::size_t k, const Bindings& bindings,
                                             const TemporalResults& results) {
            for (const TemporalMonitor& monitor : monitors) {
                SCOPED_TRACE(::testing::Message() << "case " << n << " after event " << k << ": "
                                                  << print_condition(monitor.condition));
                ASSERT_EQ(results.at(monitor.key), reference::eval(history, k, bindings, monitor.condition));
            }
        });
        if (HasFatalFailure()) return;
    }
}

// Each monitor after every event against its meaning, over one history and
// over one per principal, which must answer alike.
void expect_meaning(const std::vector<TraceEvent>& events, const std::vector<C>& written, bool relativize,
                    const std::string& name) {
    std::vector<TemporalMonitor> monitors;
    for (std::size_t m = 0; m < written.size(); ++m) {
        TemporalMonitor monitor;
        monitor.key = "m" + std::to_string(m);
        monitor.condition = relativize ? relativized(written[m]) : written[m];
        monitors.push_back(std::move(monitor));
    }
    HistoryTemporalEngine engine;
    ASSERT_TRUE(engine.prepare(monitors, cedar::Schema(), {}).has_value());
    LookBackMeaning meaning =
        relativize ? LookBackMeaning(History(events), pinned_events(), pins()) : LookBackMeaning(History(events));
    std::vector<std::vector<bool>> single(events.size());
    after_each_event(engine, events, [&](History, std::size_t k, const Bindings& bindings,
                                         const TemporalResults& results) {
        for (std::size_t m = 0; m < monitors.size(); ++m) {
            SCOPED_TRACE(::testing::Message() << name << " after event " << k << ": " << print_condition(written[m]));
            const bool meant = meaning.holds(written[m], k, bindings, decision_text(bindings));
            ASSERT_EQ(results.at(monitors[m].key), meant);
            single[k].push_back(meant);
        }
    });
    if (::testing::Test::HasFatalFailure()) return;
    if (!relativize) return;
    if (std::any_of(written.begin(), written.end(), [](const C& c) { return !(carrying_pins(c) == c); })) return;

    // One history per principal, the conditions as written: the single
    // history's answers, whatever the time points do.
    HistoryTemporalEngine partitioned;
    partitioned.set_partitions(pins());
    std::vector<TemporalMonitor> scoped = monitors;
    for (std::size_t m = 0; m < scoped.size(); ++m) scoped[m].condition = written[m];
    ASSERT_TRUE(partitioned.prepare(scoped, cedar::Schema(), pinned_descriptors()).has_value());
    for (std::size_t k = 0; k < events.size(); ++k) {
        partitioned.observe(events[k]);
        // Where the pinned field names another principal than the scope's,
        // the two readings differ by design: Π reads the scope.
        if (!values_equal(events[k].args.at("callerPrincipal"), *events[k].principal)) continue;
        auto results = partitioned.evaluate_monitors();
        ASSERT_TRUE(results.has_value()) << results.error();
        for (std::size_t m = 0; m < scoped.size(); ++m) {
            SCOPED_TRACE(::testing::Message() << name << " partitioned, after event " << k << ": "
                                              << print_condition(written[m]));
            ASSERT_EQ(results->at(scoped[m].key), single[k][m]);
        }
    }
}

TEST(LookBackMonitor, KeyedConditionsKeepTheirMeaningOverLongHistories) {
    Random r(SEED + 1);
    const Time times[] = {Time::Stays, Time::Advances, Time::GoesBackOnce, Time::GoesBackOften};
    for (int n = 0; n < 32; ++n) {
        const Time time_points = times[n % 4];
        const auto origins = time_origins(50, 1000);
        std::vector<TraceEvent> events = keyed_history(r, 150 + r.below(150), n % 8 < 4 ? 1 : 5, time_points,
                                                       origins[(n / 4) % origins.size()]);
        if (n % 8 >= 4) {
            // Pinned fields that name the scope's principal, so that one
            // history per principal is the single history's partition.
            for (TraceEvent& e : events) e.args["callerPrincipal"] = *e.principal;
        }
        std::vector<C> written;
        for (int k = 0; k < 3; ++k) {
            written.push_back(keyed_monitor(r, 2 + r.below(4)));
            if (n % 2 == 1 && r.chance(70)) written.back() = carrying_pins(written.back());
        }
        expect_meaning(events, written, n % 2 == 1, "history " + std::to_string(n));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(LookBackMonitor, MovingEveryTimePointByOneConstantMovesNoAnswer) {
    // Only the gaps between time points count: a history below 0, crossing
    // it or near either end of the 64-bit range answers as the same history
    // at small positive time points, in time order or going back, over one
    // history and over one per principal.
    Random r(SEED + 7);
    const Time times[] = {Time::Stays, Time::Advances, Time::GoesBackOnce, Time::GoesBackOften};
    const WithinSpec w = within(2, TimeUnit::s);
    const C rid = pred("a", {{"input.rid", ctx({"input", "rid"})}});
    const C other = pred("b");
    // The shapes users write, keyed and not: beside the drawn ones in every history.
    const std::vector<C> shapes{
        formerly(w, rid),
        formerly(w, not_(rid)),
        previous(w, rid),
        previous(w, not_(rid)),
        since(w, not_(rid), other),
        since(w, rid, other),
        since(w, not_(other), rid),
        formerly(w, and_(not_(rid), formerly(w, rid))),
        formerly(w, and_(other, formerly(w, rid))),
        not_(previous(w, and_(other, previous(w, not_(rid))))),
    };
    for (int n = 0; n < 160; ++n) {
        std::vector<TraceEvent> events = keyed_history(r, 1 + r.below(40), 1 + r.below(3), times[n % 4]);
        const bool partitioned = n % 3 == 2;
        if (partitioned) {
            for (TraceEvent& e : events) e.args["callerPrincipal"] = *e.principal;
        }
        std::vector<TemporalMonitor> monitors(3);
        for (std::size_t k = 0; k < monitors.size(); ++k) {
            monitors[k].key = "m" + std::to_string(k);
            C written = keyed_monitor(r, 1 + r.below(4));
            if (partitioned || r.chance(50)) written = carrying_pins(written);
            monitors[k].condition = partitioned || r.chance(50) ? written : relativized(written);
        }
        for (std::size_t k = 0; k < shapes.size(); ++k) {
            const C written = partitioned || n % 2 == 1 ? carrying_pins(shapes[k]) : shapes[k];
            monitors.push_back(TemporalMonitor{});
            monitors.back().key = "shape" + std::to_string(k);
            monitors.back().condition = partitioned || n % 4 != 1 ? written : relativized(written);
        }
        expect_shifts_move_nothing(monitors, events, "history " + std::to_string(n),
                                   partitioned ? &pins() : nullptr,
                                   partitioned ? pinned_descriptors() : std::vector<EventDescriptor>{});
        if (HasFatalFailure()) return;
    }
}

TEST(LookBackMonitor, EveryConditionWithoutBindersIsJudgedIncrementally) {
    Random r(SEED + 2);
    for (int n = 0; n < 2000; ++n) {
        const C written = keyed_monitor(r, 1 + r.below(5));
        ASSERT_NE(judge_look_backs(written), nullptr) << print_condition(written);
        ASSERT_NE(judge_look_backs(relativized(written)), nullptr) << print_condition(written);
    }
    // Binders of its own are the evaluator's.
    EXPECT_EQ(judge_look_backs(exists("x", formerly(within(1, TimeUnit::s), pred("a", {{"n", var("x")}})))), nullptr);
    EXPECT_EQ(judge_look_backs(formerly(within(1, TimeUnit::s), tp("t"))), nullptr);
}

TEST(LookBackMonitor, APartitionAnswersAsTheSingleHistoryWhenTimeGoesBack) {
    // `previous` of the login: alice's edit @20 is not inside its window, so
    // it does not stand between the login and the view @10.
    const C condition = previous(within(1, TimeUnit::s), pred("a", {}, "request"));
    std::vector<TraceEvent> events;
    for (auto [action, time] : {std::pair{"a", 10}, {"b", 20}, {"c", 10}}) {
        TraceEvent e = event(action, time, fields({{"callerPrincipal", user(0)}}), "request");
        e.principal = user(0);
        events.push_back(std::move(e));
    }
    const History history(events);
    EXPECT_TRUE(reference::eval(history, 2, event_bindings(history, 2), relativized(condition)));
    expect_meaning(events, {condition}, true, "view, edit, login");
}


TEST(LookBackMonitor, KeysWhoseLookBackNeverSettlesMoveTogether) {
    // Without pins: each principal's `b` breaks its `since` until the next
    // `a`, which never comes, so every such key differs from a key never
    // seen for good. Their states are equal, so an event moves them as one,
    // however many they are.
    const WithinSpec hour = within(1, TimeUnit::h);
    const C condition = formerly(hour, since(hour, not_(pred("b", {{"callerPrincipal", scope({"principal"})}})), pred("a")));
    constexpr std::size_t AFTER = 1000;
    for (const int keys : {1, 64, 65, 1000}) {
        SCOPED_TRACE(::testing::Message() << keys << " keys that never settle");
        auto summary = summarise(condition);
        ASSERT_NE(summary, nullptr);
        std::vector<TraceEvent> events;
        auto take = [&](const char* action, int who) {
            TraceEvent e = event(action, 0, fields({{"callerPrincipal", user(who)}}));
            e.principal = user(who);
            events.push_back(std::move(e));
            const History history(events);
            summary->observe(history, events.size() - 1);
            return summary->holds(history, events.size() - 1, event_bindings(history, events.size() - 1));
        };
        EXPECT_TRUE(take("a", 0));
        for (int k = 1; k <= keys; ++k) EXPECT_TRUE(take("b", k));
        const std::size_t moved = summary->key_slots_moved();
        for (std::size_t k = 0; k < AFTER; ++k) EXPECT_TRUE(take("c", 1 + static_cast<int>(k % 3)));
        EXPECT_LE((summary->key_slots_moved() - moved) / AFTER, 8U);
    }
}

TEST(LookBackMonitor, KeysWhoseSinceSeesNoMarkAreLeftAsTheyWereAsTimeAdvances) {
    // Without pins, one `a` first, then each event a new principal's `b`,
    // one second apart: each `b` breaks its principal's `since` for good,
    // and its `formerly` keeps the time point before, its own, so every such
    // key stays apart for an hour. An event at which no `a` happens changes
    // none of them: it moves its own key, not the hundreds kept. A second
    // `a` later wakes them all.
    const WithinSpec hour = within(1, TimeUnit::h);
    const C condition = formerly(hour, since(hour, not_(pred("b", {{"callerPrincipal", scope({"principal"})}})), pred("a")));
    constexpr int EVENTS = 2000;
    constexpr int CHECK_EVERY = 97;
    constexpr int AGAIN = 1500;
    auto summary = summarise(condition);
    ASSERT_NE(summary, nullptr);
    std::vector<TraceEvent> events;
    for (int k = 0; k < EVENTS; ++k) {
        const bool a = k == 0 || k == AGAIN;
        TraceEvent e = event(a ? "a" : "b", k, fields({{"callerPrincipal", user(k)}}));
        e.principal = user(k % 7 == 3 ? k - 1 : k);
        events.push_back(std::move(e));
        const History history(events);
        const std::size_t i = events.size() - 1;
        summary->observe(history, i);
        const Bindings bindings = event_bindings(history, i);
        const bool held = summary->holds(history, i, bindings);
        if (k % CHECK_EVERY == 0 || (k >= AGAIN - 2 && k < AGAIN + 5)) {
            ASSERT_EQ(held, reference::eval(history, i, bindings, condition)) << "after event " << k;
        }
    }
    EXPECT_GT(summary->keys_kept(), 100U);
    EXPECT_LE(summary->key_slots_moved() / events.size(), 3U);
}

TEST(LookBackMonitor, ARestingKeySeesTheMarkOfASinceThatCameAtAnEventQuietForIt) {
    // Key 1's `b` breaks its `since`; with no `a` after its break it rests.
    // The `a` @3 comes at an event that changes no key (no `c`), so the
    // resting key is not visited there, yet it sees that `a` from then on:
    // the `c` @4 must mark its `formerly`.
    const WithinSpec minute = within(1, TimeUnit::m);
    const C rid_b = pred("b", {{"input.rid", ctx({"input", "rid"})}});
    const C condition = formerly(minute, and_(pred("c"), since(minute, not_(rid_b), pred("a"))));
    auto at = [](const char* action, std::int64_t time, int rid, int decided_rid) {
        TraceEvent e = event(action, time, fields({{"input", Value::of_record(ValueMap{{"rid", Value::of_long(rid)}})}}));
        e.request_context["input"] = Value::of_record(ValueMap{{"rid", Value::of_long(decided_rid)}});
        return e;
    };
    const std::vector<TraceEvent> events{at("a", 0, 5, 7), at("b", 1, 1, 1), at("c", 2, 5, 7),
                                         at("a", 3, 5, 7), at("c", 4, 5, 7), at("b", 5, 5, 1)};
    LookBackMeaning meaning{History(events)};
    EXPECT_TRUE(meaning.holds(condition, 5, event_bindings(History(events), 5), ""));
    expect_meaning(events, {condition}, false, "a resting key");
}

// How time points move in a history of many keys.
enum class Jumps {
    BackAtStart,        // one step back at the second event, then every event at one time point
    BackAtStartMoving,  // one step back at the second event, then one second per event
    BackOften,          // around one time point, now and then a few seconds back or on
    Jitter,             // one second per event, now and then a few back
    FarApart,           // a hundred seconds per event, past every window, once a hundred and fifty back
};

// Events over `keys` request ids, resources and, when `principals` is not
// one, as many principals; each key's events in a run when `in_runs` (a key
// never seen again once its run ends), else keys drawn at random.
std::vector<TraceEvent> many_keys_history(Random& r, int length, int keys, int principals, bool in_runs, Jumps jumps,
                                          std::int64_t origin = 0) {
    std::vector<TraceEvent> events;
    std::int64_t time = 100;
    const int run = std::max(1, length / keys);
    for (int k = 0; k < length; ++k) {
        switch (jumps) {
            case Jumps::BackAtStart: time = k == 1 ? 99 : (k == 0 ? 100 : 99); break;
            case Jumps::BackAtStartMoving: time = k == 1 ? 99 : 100 + k; break;
            case Jumps::BackOften: time = r.chance(80) ? 100 : 100 + r.below(7) - 3; break;
            case Jumps::Jitter: time = 100 + k - (r.chance(15) ? 1 + r.below(3) : 0); break;
            case Jumps::FarApart: time = 100 + 100 * k - (k == 2 ? 350 : 0); break;
        }
        time += origin;
        const int key = in_runs ? (k / run) % keys : r.below(keys);
        const int who = principals == 1 ? 0 : (in_runs ? key : r.below(principals)) % principals;
        ValueMap input;
        input["rid"] = Value::of_long(key);
        input["n"] = Value::of_long(r.below(2));
        ValueMap args;
        args["input"] = Value::of_record(input);
        args["callerPrincipal"] = user(who);
        args["callerResource"] = doc(key);
        TraceEvent e = event(r.pick(ACTIONS), time, std::move(args), r.pick(KINDS));
        e.principal = user(who);
        e.resource = doc(r.chance(80) ? key : r.below(keys));
        ValueMap decided;
        decided["rid"] = Value::of_long(r.chance(80) ? key : r.below(keys));
        decided["n"] = Value::of_long(r.below(2));
        e.request_context["input"] = Value::of_record(decided);
        events.push_back(std::move(e));
    }
    return events;
}

TEST(LookBackMonitor, ManyKeysKeepTheirMeaningWhenTimeGoesBack) {
    Random r(SEED + 4);
    const Jumps jumps[] = {Jumps::BackAtStart, Jumps::BackAtStartMoving, Jumps::BackOften, Jumps::Jitter};
    const int key_counts[] = {1, 7, 40, 1000};
    for (int n = 0; n < 48; ++n) {
        const int keys = key_counts[n % 4];
        const int principals = n % 3 == 0 ? 1 : (n % 3 == 1 ? 3 : keys);
        const auto origins = time_origins(0, 1000);
        std::vector<TraceEvent> events = many_keys_history(r, 120 + r.below(120), keys, principals, r.chance(50),
                                                           jumps[(n / 4) % 4], origins[n % origins.size()]);
        const bool relativize = n % 2 == 1;
        // Every fourth history, as a compile writes them, to be judged over
        // one history per principal too.
        const bool partitioned = n % 4 == 1;
        std::vector<C> written;
        for (int k = 0; k < 3; ++k) {
            written.push_back(keyed_monitor(r, 2 + r.below(3)));
            if (partitioned || r.chance(50)) written.back() = carrying_pins(written.back());
        }
        LookBackMeaning meaning =
            relativize ? LookBackMeaning(History(events), pinned_events(), pins()) : LookBackMeaning(History(events));
        std::vector<C> judged;
        std::vector<MonitorsOf> monitors;
        for (const C& c : written) {
            judged.push_back(relativize ? relativized(c) : c);
            monitors.emplace_back(judged.back());
            ASSERT_TRUE(monitors.back().made());
        }
        for (std::size_t k = 0; k < events.size(); ++k) {
            const History history(events.data(), k + 1);
            const Bindings bindings = event_bindings(history, k);
            for (std::size_t m = 0; m < monitors.size(); ++m) {
                SCOPED_TRACE(::testing::Message() << "history " << n << " (" << keys << " keys) after event " << k
                                                  << ": " << print_condition(written[m]));
                const auto [judged_answer, tabled_answer] = monitors[m].at(history, k, bindings);
                const bool meant = meaning.holds(written[m], k, bindings, decision_text(bindings));
                ASSERT_EQ(judged_answer, meant);
                ASSERT_EQ(tabled_answer, meant);
            }
        }
        if (partitioned) expect_meaning(events, written, true, "history " + std::to_string(n));
        if (HasFatalFailure()) return;
    }
}

TEST(LookBackMonitor, KeyedSinceOverThePrincipalsEventsKeepsItsMeaningWhateverTheTimePoints) {
    // A `since` whose right operand reads the principal's events and whose
    // left reads a request id's: once time went back its marks are the
    // principal's, kept once, and each id keeps its cut. Shapes around it
    // read the answer in other look-backs, beside decided comparisons.
    Random r(SEED + 11);
    const Term rid = ctx({"input", "rid"});
    auto own = [&](const char* action) { return pred(action, {{"input.rid", rid}}); };
    auto principals = [&](const char* action) { return pred(action, {{"callerPrincipal", scope({"principal"})}}); };
    const std::vector<std::pair<std::string, std::function<C(const WithinSpec&)>>> shapes{
        {"since", [&](const WithinSpec& w) { return since(w, not_(own("a")), principals("b")); }},
        {"since of a conjunction",
         [&](const WithinSpec& w) { return since(w, or_(not_(own("a")), own("c")), and_(principals("b"), pred("c"))); }},
        {"since read by formerly",
         [&](const WithinSpec& w) { return formerly(within(2, TimeUnit::s), since(w, not_(own("a")), principals("b"))); }},
        {"since read by previous",
         [&](const WithinSpec& w) { return previous(w, since(w, not_(own("a")), principals("c"))); }},
        {"since beside a comparison",
         [&](const WithinSpec& w) { return and_(since(w, not_(own("b")), principals("a")), decided_comparison(r)); }},
        {"since within since",
         [&](const WithinSpec& w) { return since(w, not_(own("c")), since(w, not_(own("a")), principals("b"))); }},
        // Right operands that hold at events carrying no value of theirs:
        // each principal's group keeps their marks.
        {"since of a look-back",
         [&](const WithinSpec& w) {
             return since(w, or_(not_(own("a")), own("c")), formerly(within(2, TimeUnit::s), principals("b")));
         }},
        {"since of a negation",
         [&](const WithinSpec& w) { return since(w, or_(not_(own("a")), own("c")), not_(principals("b"))); }},
        {"since of previous, read by formerly",
         [&](const WithinSpec& w) {
             return formerly(w, since(w, or_(not_(own("b")), pred("c")), and_(principals("a"), previous(w, pred("c")))));
         }},
    };
    const Jumps jumps[] = {Jumps::BackAtStart, Jumps::BackAtStartMoving, Jumps::BackOften, Jumps::Jitter,
                           Jumps::FarApart};
    for (int n = 0; n < 72; ++n) {
        const auto& [name, shape] = shapes[n % shapes.size()];
        const int keys = n % 2 == 0 ? 6 : 60;
        std::vector<TraceEvent> events =
            many_keys_history(r, 150 + r.below(100), keys, n % 3 == 0 ? 1 : 3, r.chance(50), jumps[n % 5]);
        // Now and then the principals' first events carry no request id, so
        // that the ids' tables are made once the principal has marks.
        if (n % 2 == 1) {
            for (std::size_t k = 0; k < 40; ++k) events[k].args.erase("input");
        }
        const C written = carrying_pins(shape(window(r)));
        MonitorsOf monitors(written);
        ASSERT_TRUE(monitors.made());
        LookBackMeaning meaning{History(events)};
        for (std::size_t k = 0; k < events.size(); ++k) {
            const History history(events.data(), k + 1);
            const Bindings bindings = event_bindings(history, k);
            SCOPED_TRACE(::testing::Message() << "history " << n << " (" << name << ") after event " << k << ": "
                                              << print_condition(written));
            const auto [judged_answer, tabled_answer] = monitors.at(history, k, bindings);
            const bool meant = meaning.holds(written, k, bindings, decision_text(bindings));
            ASSERT_EQ(judged_answer, meant);
            ASSERT_EQ(tabled_answer, meant);
        }
    }
}

TEST(LookBackMonitor, AnEventMovesOnlyTheKeysItCanChange) {
    // Relativized to the principal, with every predicate carrying it as a
    // compile writes them, a look-back's operands hold only at the
    // principal's own events: another's event leaves its state as it was,
    // whatever the time points, so that 300 principals with one second per
    // event (each keeping marks of its own times) cost an event its own key
    // and the keys whose `previous` bits turn, not all 300.
    const WithinSpec hour = within(1, TimeUnit::h);
    const WithinSpec minute = within(1, TimeUnit::m);
    const C conditions[] = {
        formerly(hour, and_(pred("a"), previous(minute, pred("b", {}, "response")))),
        since(hour, not_(pred("a")), and_(pred("b"), previous(minute, pred("c", {}, "response")))),
        previous(hour, formerly(hour, since(minute, pred("b"), pred("c", {}, "response")))),
        formerly(hour, and_(pred("a"), formerly(minute, pred("c", {}, "response")))),
    };
    constexpr int PRINCIPALS = 300;
    constexpr int EVENTS = 3000;
    Random r(SEED + 5);
    std::vector<TraceEvent> events;
    for (int k = 0; k < EVENTS; ++k) {
        const int who = r.below(PRINCIPALS);
        TraceEvent e = event(r.pick(ACTIONS), k, fields({{"callerPrincipal", user(who)}}), r.pick(KINDS));
        e.principal = user(who);
        events.push_back(std::move(e));
    }
    for (const C& condition : conditions) {
        SCOPED_TRACE(print_condition(condition));
        const C judged = relativized(carrying_pins(condition));
        auto monitor = judge_look_backs(judged);
        ASSERT_NE(monitor, nullptr);
        for (std::size_t k = 0; k < events.size(); ++k) {
            const History history(events.data(), k + 1);
            monitor->observe(history, k);
            monitor->holds(history, k, event_bindings(history, k));
        }
        EXPECT_LE(monitor->key_slots_moved() / events.size(), 3U);
    }
}

// The monitor of `judged` after taking in every event of `events`, its
// answer after every `check_every`-th event checked against `meaning` of
// `written`; nullptr when there is no monitor.
std::unique_ptr<MonitorSummary> checked_monitor(const C& judged, const C& written, LookBackMeaning& meaning,
                                                const std::vector<TraceEvent>& events, std::size_t check_every) {
    auto monitor = judge_look_backs(judged);
    EXPECT_NE(monitor, nullptr);
    if (monitor == nullptr) return nullptr;
    for (std::size_t k = 0; k < events.size(); ++k) {
        const History history(events.data(), k + 1);
        const Bindings bindings = event_bindings(history, k);
        monitor->observe(history, k);
        const bool held = monitor->holds(history, k, bindings);
        if (k % check_every == 0) {
            EXPECT_EQ(held, meaning.holds(written, k, bindings, decision_text(bindings))) << "after event " << k;
        }
    }
    return monitor;
}

// The key slots `condition`, relativized to the principal with every
// predicate carrying it, moves per event over `events`, its answers checked
// against the meaning every `check_every` events.
std::size_t moves_per_event(const C& condition, const std::vector<TraceEvent>& events, std::size_t check_every) {
    const C written = carrying_pins(condition);
    const C judged = relativized(written);  // the monitor reads it as it goes
    LookBackMeaning meaning(History(events), pinned_events(), pins());
    auto monitor = checked_monitor(judged, written, meaning, events, check_every);
    return monitor == nullptr ? 0 : monitor->key_slots_moved() / events.size();
}

// One principal's events over request ids and resources that change every
// ten events and never come back, one step back in time at the second
// event, then one second per event: each key's marks differ from every
// other's, so each keeps a state of its own.
std::vector<TraceEvent> one_step_back_over_new_keys(int length) {
    Random r(SEED + 9);
    std::vector<TraceEvent> events;
    for (int k = 0; k < length; ++k) {
        ValueMap input;
        input["rid"] = Value::of_long(k / 10);
        TraceEvent e = event(r.pick(ACTIONS), k == 1 ? 0 : k + 1,
                             fields({{"input", Value::of_record(input)}, {"callerPrincipal", user(0)},
                                     {"callerResource", doc(k / 10)}}),
                             r.pick(KINDS));
        e.principal = user(0);
        e.resource = doc(k / 10);
        e.request_context["input"] = Value::of_record(input);
        events.push_back(std::move(e));
    }
    return events;
}

TEST(LookBackMonitor, KeysOfOnePrincipalKeepOnceWhatTheyReadOfThePrincipalAlone) {
    // `previous pay` reads the principal's events alone: one answer for
    // every request id of the principal, kept once for them, so that a
    // `pay` moves it once, not once per request id kept apart since time
    // went back.
    const WithinSpec hour = within(1, TimeUnit::h);
    const Term rid = ctx({"input", "rid"});
    const C condition = since(hour, not_(pred("a", {{"input.rid", rid}})),
                              and_(pred("b", {{"input.rid", rid}}), previous(within(1, TimeUnit::m), pred("c", {}, "response"))));
    EXPECT_LE(moves_per_event(condition, one_step_back_over_new_keys(3000), 97), 3U);
}

TEST(LookBackMonitor, KeysOfOnePrincipalReadItsPinsOnce) {
    // Relativized, `previous view{rid}` marks every request id at each of
    // the principal's events (a position of the pin condition). Those
    // marks are the principal's, kept once, and each id keeps only its own
    // views, so that an event moves the ids it carries, not every id kept
    // apart since time went back.
    const C condition = formerly(within(1, TimeUnit::h),
                                 and_(pred("a"), previous(within(1, TimeUnit::m), pred("b", {{"input.rid", ctx({"input", "rid"})}}))));
    EXPECT_LE(moves_per_event(condition, one_step_back_over_new_keys(3000), 97), 3U);
}

TEST(LookBackMonitor, AKeyMadeAfterTimeWentBackCopiesNoneOfTheMarksItShares) {
    // Each request id, new every ten events, reads the principal's marks
    // since its own last event. Once time went back every mark is kept:
    // were each id to start from a copy of its principal's marks, memory
    // would grow with the square of the events. Marks are shared, or kept
    // once for the principal, so they grow with the events.
    const Term rid = ctx({"input", "rid"});
    const std::vector<std::pair<std::string, C>> conditions{
        {"since", carrying_pins(since(within(1, TimeUnit::h), not_(pred("a", {{"input.rid", rid}})), pred("b")))},
        {"formerly of the principal's and the id's",
         carrying_pins(formerly(within(1, TimeUnit::h), and_(pred("b"), formerly(within(1, TimeUnit::m),
                                                                                 pred("a", {{"input.rid", rid}})))))},
    };
    constexpr int EVENTS = 3000;
    const std::vector<TraceEvent> events = one_step_back_over_new_keys(EVENTS);
    for (const auto& [name, condition] : conditions) {
        SCOPED_TRACE(name);
        const std::size_t before = TimeMarks::nodes_alive();
        LookBackMeaning meaning{History(events)};
        auto monitor = checked_monitor(condition, condition, meaning, events, 97);
        ASSERT_NE(monitor, nullptr);
        EXPECT_LE(TimeMarks::nodes_alive() - before, 4U * EVENTS);
        EXPECT_LE(monitor->key_slots_moved() / EVENTS, 3U);
    }
}

TEST(LookBackMonitor, AnIdFirstSeenLateReadsThePrincipalsMarksFromBeforeIt) {
    // `formerly b` held at the principal's events up to 6 s. Request id 7
    // is first carried by a `d` at 12 s, where its table is made, once
    // time had gone back; at 13 s its `since` still reads the principal's
    // marks from before its table, though `formerly b` no longer holds.
    const Term rid = ctx({"input", "rid"});
    const C condition = carrying_pins(
        since(within(1, TimeUnit::m), or_(not_(pred("a", {{"input.rid", rid}})), pred("d", {{"input.rid", rid}})),
              formerly(within(2, TimeUnit::s), pred("b"))));
    std::vector<TraceEvent> events;
    auto add = [&](const char* action, std::int64_t time, std::optional<int> id) {
        ValueMap args{{"callerPrincipal", user(0)}};
        ValueMap input;
        input["rid"] = Value::of_long(id.value_or(7));
        if (id) args["input"] = Value::of_record(input);
        TraceEvent e = event(action, time, std::move(args));
        e.principal = user(0);
        e.request_context["input"] = Value::of_record(input);
        events.push_back(std::move(e));
    };
    add("c", 1, std::nullopt);
    add("b", 0, std::nullopt);  // time goes back
    for (std::int64_t t = 2; t <= 4; ++t) add("b", t, std::nullopt);
    for (std::int64_t t = 5; t <= 11; ++t) add("c", t, std::nullopt);
    add("d", 12, 7);
    add("c", 13, 7);
    add("a", 14, 7);  // id 7 breaks
    add("c", 15, 7);
    const History history(events);
    LookBackMeaning meaning{history};
    auto meant = [&](std::size_t k) {
        return meaning.holds(condition, k, event_bindings(history, k), decision_text(event_bindings(history, k)));
    };
    EXPECT_TRUE(meant(13));
    EXPECT_FALSE(meant(15));
    expect_meaning(events, {condition}, false, "an id first seen late");
}

TEST(LookBackMonitor, AKeysOwnMarkStillAnswersAtTheEventThatPutsTheNextPin) {
    // Request id 1 with amount 0 marks its own `previous` at the `c` @105;
    // the `a` @105 puts the principal's next pin, which the key's mark does
    // not lose to until the event after: at the `a` the key must still read
    // its mark, though the keys kept are compared there.
    const C condition = previous(within(2, TimeUnit::s),
                                 not_(or_(pred("a", {{"input.rid", ctx({"input", "rid"})}, {"input.n", ctx({"input", "n"})}}, "response"),
                                          pred("a", {}, "response"))));
    struct Row {
        const char* action;
        std::int64_t time;
        int rid, n;                  // the event's input
        int decided_rid, decided_n;  // the decided request's
    };
    const Row rows[] = {{"c", 66, 3, 1, 3, 1},  {"a", 66, 3, 0, 1, 1},  {"a", 67, 2, 1, 0, 2},   {"a", 70, 1, 0, 2, 0},
                        {"a", 71, 2, 2, 3, 2},  {"a", 94, 1, 0, 1, 1},  {"c", 105, 2, 2, 3, 1}, {"a", 105, 0, 0, 1, 0}};
    std::vector<TraceEvent> events;
    for (const Row& row : rows) {
        auto input = [](int rid, int n) {
            return Value::of_record(ValueMap{{"rid", Value::of_long(rid)}, {"n", Value::of_long(n)}});
        };
        TraceEvent e = event(row.action, row.time, fields({{"input", input(row.rid, row.n)}, {"callerPrincipal", user(0)}}),
                             "response");
        e.principal = user(0);
        e.request_context["input"] = input(row.decided_rid, row.decided_n);
        events.push_back(std::move(e));
    }
    expect_meaning(events, {carrying_pins(condition)}, true, "the next pin");
}

TEST(LookBackMonitor, AKeyWhoseMarksLieOutsideTheWindowsIsNotVisited) {
    // The inner `formerly` of each resource answers only within a minute of
    // its edits; at a `b` only the resources edited in the last minute can
    // mark the middle one, so once time went back the hundreds of resources
    // kept apart are not visited, only those whose marks reach the event.
    const WithinSpec minute = within(1, TimeUnit::m);
    const C edited = pred("a", {{"callerResource", scope({"resource"})}});
    const C condition = formerly(within(1, TimeUnit::h),
                                 and_(pred("a"), formerly(minute, and_(pred("b"), formerly(minute, edited)))));
    EXPECT_LE(moves_per_event(condition, one_step_back_over_new_keys(3000), 97), 8U);
}

TEST(LookBackMonitor, TheEventBeforeTheFirstStepBackIsTakenInAgain) {
    // Once time goes back the monitor reads the history again keeping every
    // mark: the `b` @20 just before the step back must be among them.
    const C condition = formerly(within(1, TimeUnit::h), pred("b"));
    std::vector<TraceEvent> events;
    for (auto [action, time] : {std::pair{"a", 0}, {"b", 20}, {"c", 10}, {"d", 30}}) events.push_back(event(action, time));
    LookBackMeaning meaning{History(events)};
    EXPECT_NE(checked_monitor(condition, condition, meaning, events, 1), nullptr);
    EXPECT_TRUE(meaning.holds(condition, 3, event_bindings(History(events), 3), ""));
}

TEST(LookBackMonitor, KeysOfAlikeHistoriesShareTheirStateOnceTimeWentBack) {
    // A request id never seen again after its ten events, one step back in
    // time at the start: each id's marks differ from the unseen key's for
    // good, but the ids whose events came alike keep one state, moved once.
    const WithinSpec hour = within(1, TimeUnit::h);
    const C condition = since(hour, not_(pred("a", {{"input.rid", ctx({"input", "rid"})}})),
                              and_(pred("b", {{"input.rid", ctx({"input", "rid"})}}),
                                   previous(within(1, TimeUnit::m), pred("c", {}, "response"))));
    constexpr int EVENTS = 3000;
    constexpr int AFTER = 1000;
    for (const bool back : {false, true}) {
        SCOPED_TRACE(back ? "one step back" : "time points that stay");
        auto monitor = judge_look_backs(condition);
        ASSERT_NE(monitor, nullptr);
        std::vector<TraceEvent> events;
        std::size_t moved = 0;
        for (int k = 0; k < EVENTS; ++k) {
            ValueMap input;
            input["rid"] = Value::of_long(k / 10);
            const char* const actions[] = {"a", "b", "c"};
            TraceEvent e = event(actions[(k * 7 + k / 3) % 3], back && k == 0 ? 1 : 0,
                                 fields({{"input", Value::of_record(input)}}), k % 2 == 0 ? "request" : "response");
            e.request_context["input"] = Value::of_record(input);
            events.push_back(std::move(e));
            const History history(events);
            monitor->observe(history, events.size() - 1);
            monitor->holds(history, events.size() - 1, event_bindings(history, events.size() - 1));
            if (k == EVENTS - AFTER) moved = monitor->key_slots_moved();
        }
        EXPECT_LE((monitor->key_slots_moved() - moved) / AFTER, 8U);
    }
}

// `x` under `wrappers` layers of `!`, `&&`, `||` with shallow keyed
// conditions beside it, and every tenth layer or so a look-back.
C deeply_nested(Random& r, C x, int wrappers) {
    for (int k = 0; k < wrappers; ++k) {
        const WithinSpec w = window(r);
        switch (r.below(20)) {
            case 0: x = formerly(w, std::move(x)); break;
            case 1: x = since(w, keyed(r, 1), std::move(x)); break;
            case 2: x = previous(w, std::move(x)); break;
            case 3:
            case 4:
            case 5: x = not_(std::move(x)); break;
            case 6:
            case 7:
            case 8:
            case 9:
            case 10: x = or_(keyed(r, 1), std::move(x)); break;
            default: x = and_(std::move(x), r.chance(50) ? keyed(r, 1) : decided_comparison(r)); break;
        }
    }
    return x;
}

// `formerly` of a balanced `||` of `predicates` predicates, each comparing
// the fields g0 ... g8 of one set of its own with the decided request's:
// one set of terms per predicate.
C one_set_of_terms_each(int predicates) {
    std::vector<C> leaves;
    for (int k = 1; k <= predicates; ++k) {
        std::vector<NamedArg> args;
        for (int g = 0; g < 9; ++g) {
            if ((k >> g & 1) != 0) args.push_back(NamedArg{"g" + std::to_string(g), ctx({"g" + std::to_string(g)})});
        }
        leaves.push_back(pred(k % 2 == 0 ? "a" : "b", std::move(args)));
    }
    while (leaves.size() > 1) {
        std::vector<C> joined;
        for (std::size_t k = 0; k + 1 < leaves.size(); k += 2) joined.push_back(or_(leaves[k], leaves[k + 1]));
        if (leaves.size() % 2 == 1) joined.push_back(leaves.back());
        leaves = std::move(joined);
    }
    return formerly(within(2, TimeUnit::s), leaves.front());
}

TEST(LookBackMonitor, DeepAndWideConditionsAreJudgedByTheMonitor) {
    // Past the summaries' depth, or with more than 255 sets of terms, these
    // were left to the evaluator and its work limit.
    Random r(SEED + 3);
    struct Case {
        std::string name;
        C condition;
        bool plain_too;  // shallow enough in look-backs for the plain evaluator
    };
    std::vector<Case> cases;
    for (int n = 0; n < 4; ++n) {
        C chain = keyed(r, 2);
        for (int k = 0; k < 200; ++k) chain = and_(std::move(chain), keyed(r, 1 + r.below(2)));
        cases.push_back({"a chain of 200 `&&`", formerly(window(r), std::move(chain)), true});
        cases.push_back({"300 layers deep", deeply_nested(r, keyed_monitor(r, 2), 300), false});
    }
    for (const int predicates : {255, 256, 400}) {
        cases.push_back({std::to_string(predicates) + " sets of terms", one_set_of_terms_each(predicates), true});
        cases.push_back({std::to_string(predicates) + " sets of terms, nested",
                         previous(within(3, TimeUnit::s), since(within(5, TimeUnit::s), keyed(r, 1),
                                                                one_set_of_terms_each(predicates))),
                         true});
    }
    const Time times[] = {Time::Stays, Time::Advances, Time::GoesBackOnce, Time::GoesBackOften};
    int held = 0;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].name);
        const C& condition = cases[c].condition;
        ASSERT_NE(judge_look_backs(condition), nullptr);
        ASSERT_NE(summarise(condition), nullptr);
        std::vector<TraceEvent> events = keyed_history(r, 24, 2, times[c % 4]);
        for (TraceEvent& e : events) {
            for (int g = 0; g < 9; ++g) {
                e.args["g" + std::to_string(g)] = Value::of_long(r.below(2));
                e.request_context["g" + std::to_string(g)] = Value::of_long(r.below(2));
            }
        }
        std::vector<TemporalMonitor> monitors(1);
        monitors[0].key = "m";
        monitors[0].condition = condition;
        HistoryTemporalEngine engine;
        ASSERT_TRUE(engine.prepare(monitors, cedar::Schema(), {}).has_value());
        LookBackMeaning meaning{History(events)};
        after_each_event(engine, events, [&](History history, std::size_t k, const Bindings& bindings,
                                             const TemporalResults& results) {
            SCOPED_TRACE(::testing::Message() << "after event " << k);
            const bool meant = meaning.holds(condition, k, bindings, decision_text(bindings));
            ASSERT_EQ(results.at("m"), meant);
            if (cases[c].plain_too) {
                ASSERT_EQ(meant, reference::eval(history, k, bindings, condition));
            }
            held += meant;
        });
        if (HasFatalFailure()) return;
    }
    // Both answers come up, or the cases test little.
    EXPECT_GT(held, 0);
    EXPECT_LT(held, static_cast<int>(24 * cases.size()));
}

}  // namespace
}  // namespace kestrum
