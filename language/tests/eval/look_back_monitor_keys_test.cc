// The look-back monitor (look_back_monitor.h) over many keys, against the
// meaning read from the definitions after every event, and against the
// plain evaluator while histories are short: request ids each seen for a
// few events, decisions that mostly name an earlier key than their event's,
// unkeyed conjuncts that gate a keyed look-back's value, `since` whose right
// operand reads no key (the world's marks, keys resting after a break),
// and time points that stay, advance, go back once early, jitter or go back
// often. These are the histories where the monitor skips work: classes of
// equal keys, groups an event cannot change, resting classes caught up at
// a decision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "authorize/look_back_meaning.h"
#include "authorize/look_back_monitor.h"
#include "authorize/valuation_monitor.h"
#include "authorize/window_summaries.h"
#include "builders.h"
#include "interpreter/bindings.h"
#include "interpreter/reference_eval.h"

namespace kestrum {
namespace look_back_monitor_keys_test {

using namespace kestrum::testing;

constexpr std::uint32_t SEED = 20261241;
// Histories the plain evaluator also judges, after every event; shorter
// ones relativized, as it scans their look-backs within each other.
constexpr std::size_t PLAIN_UP_TO = 24;
constexpr std::size_t PLAIN_RELATIVIZED_UP_TO = 10;

Value user(int k) { return Value::of_entity("User", "u" + std::to_string(k)); }
Value doc(int k) { return Value::of_entity("Doc", "d" + std::to_string(k)); }

C rid(const char* action) { return pred(action, {{"input.rid", ctx({"input", "rid"})}}); }
C resource(const char* action) { return pred(action, {{"callerResource", scope({"resource"})}}); }

// An event of `who` with request id `own`, whose decided request names `decided`.
TraceEvent keyed_event(const char* action, std::int64_t time, int own, int decided, int who = 0, int n = 0,
                       const char* kind = "request") {
    ValueMap input;
    input["rid"] = Value::of_long(own);
    input["n"] = Value::of_long(n);
    TraceEvent e = event(action, time,
                         fields({{"input", Value::of_record(input)},
                                 {"callerPrincipal", user(who)},
                                 {"callerResource", doc(own)}}),
                         kind);
    e.principal = user(who);
    e.resource = doc(decided);
    input["rid"] = Value::of_long(decided);
    e.request_context["input"] = Value::of_record(input);
    return e;
}

// `e` with its pinned field naming principal `who`, not the scope's.
TraceEvent pinned_elsewhere(TraceEvent e, int who) {
    e.args["callerPrincipal"] = user(who);
    return e;
}

// Each condition judged by the monitor after every event, against its
// meaning, and while the history is short against the plain evaluator.
void expect_meaning(const std::vector<TraceEvent>& events, const std::vector<C>& written, bool relativize,
                    const std::string& name) {
    LookBackMeaning meaning = relativize ? LookBackMeaning(History(events), pinned_events(), principal_pins())
                                         : LookBackMeaning(History(events));
    std::vector<C> judged;
    std::vector<MonitorsOf> monitors;
    for (const C& c : written) {
        judged.push_back(relativize ? relativized(c) : c);
        monitors.emplace_back(judged.back());
        ASSERT_TRUE(monitors.back().made()) << print_condition(c);
    }
    const bool plain = events.size() <= (relativize ? PLAIN_RELATIVIZED_UP_TO : PLAIN_UP_TO);
    for (std::size_t k = 0; k < events.size(); ++k) {
        const History history(events.data(), k + 1);
        const Bindings bindings = event_bindings(history, k);
        for (std::size_t m = 0; m < monitors.size(); ++m) {
            SCOPED_TRACE(::testing::Message() << name << (relativize ? ", relativized" : "") << ", after event " << k
                                              << ": " << print_condition(written[m]));
            const auto [judged_answer, tabled_answer] = monitors[m].at(history, k, bindings);
            const bool meant = meaning.holds(written[m], k, bindings, decision_text(bindings));
            ASSERT_EQ(judged_answer, meant);
            ASSERT_EQ(tabled_answer, meant);
            if (plain) {
                ASSERT_EQ(reference::eval(history, k, bindings, judged[m]), meant);
            }
        }
    }
}

TEST(LookBackMonitorKeys, HandMadeHistoriesKeepTheirMeaning) {
    const WithinSpec minute = within(1, TimeUnit::m);
    struct Case {
        std::string name;
        C condition;
        std::vector<TraceEvent> events;
    };
    const Case cases[] = {
        {"a key resting after its break wakes at the world's `a` put at an event quiet for it",
         formerly(minute, and_(pred("c"), since(minute, not_(rid("b")), pred("a")))),
         {keyed_event("a", 0, 5, 7), keyed_event("b", 1, 1, 1), keyed_event("c", 2, 5, 7), keyed_event("a", 3, 5, 7),
          keyed_event("c", 4, 5, 7), keyed_event("b", 5, 5, 1)}},
        {"keys no event carried rest while the world keeps no mark, and wake at the `a` put at a quiet event",
         formerly(within(2, TimeUnit::s), and_(pred("c"), since(within(1, TimeUnit::s), not_(rid("b")), pred("a")))),
         {keyed_event("c", 0, 0, 0), keyed_event("b", 7, 1, 0), keyed_event("a", 10, 1, 1), keyed_event("c", 11, 2, 1),
          keyed_event("c", 13, 2, 2)}},
        // Asked before the first step back, which the engine meets with a new
        // monitor; the monitor's own reading again must answer alike.
        {"a key resting once the world's marks left the window, when time goes back and the history is read again",
         formerly(within(5, TimeUnit::s), and_(pred("c"), since(within(0, TimeUnit::s), not_(rid("b")), pred("a")))),
         {keyed_event("a", 6, 3, 2), keyed_event("c", 6, 3, 4), keyed_event("c", 10, 4, 4), keyed_event("c", 9, 4, 4)}},
        {"`previous` of the principal's event on the resource, after another principal's event",
         carrying_pins(previous(within(0, TimeUnit::s), resource("b"))),
         {keyed_event("c", 0, 1, 0, 2), keyed_event("b", 0, 3, 3, 1), keyed_event("b", 0, 4, 3, 1)}},
        {"`previous` read by a group of keys made anew, whose pins came at an event of another principal's scope",
         carrying_pins(since(within(1, TimeUnit::s), not_(rid("c")),
                             and_(pred("c", {{"input.rid", ctx({"input", "rid"})}, {"input.n", ctx({"input", "n"})}}),
                                  previous(within(1, TimeUnit::s), and_(pred("c"), cmp(ctx({"input", "n"}), CmpOp::Gt, lng(0))))))),
         {pinned_elsewhere(keyed_event("c", 102, 0, 0, 1, 1), 0), keyed_event("c", 103, 0, 0, 0, 1)}},
        {"`previous` of the principal's event on the request id, after an event whose pinned field names another",
         carrying_pins(previous(minute, rid("c"))),
         {pinned_elsewhere(keyed_event("b", 1, 0, 0, 1), 0), keyed_event("c", 4, 0, 0, 1), keyed_event("c", 22, 1, 0, 1)}},
    };
    // Each case on its own, so that every one that fails is reported.
    for (const Case& c : cases) {
        for (const bool relativize : {false, true}) expect_meaning(c.events, {c.condition}, relativize, c.name);
    }
}

// ---- random histories over many keys ----

enum class Time { Stays, Advances, BackOnceEarly, Jitter, BackOften };

// `length` events over `keys` request ids, each id the events' own for a
// run of a few events and then seldom again; decided requests name an
// earlier id more often than the event's own, now and then one not seen yet
// or none.
std::vector<TraceEvent> many_keys_history(Random& r, int length, int keys, int principals, Time time_points,
                                          std::int64_t origin = 100) {
    std::vector<TraceEvent> events;
    std::int64_t time = origin;
    const int run = std::max(1, length / keys);
    const int back_at = 1 + r.below(3);
    const int every = 3 + r.below(4);
    const char* const actions[] = {"a", "a", "b", "b", "c", "c", "c"};
    for (int k = 0; k < length; ++k) {
        switch (time_points) {
            case Time::Stays: break;
            case Time::Advances: time += r.below(3); break;
            case Time::BackOnceEarly: time += k == back_at ? -1 - r.below(3) : r.below(2); break;
            case Time::Jitter: time = origin + k - (k % every == every - 1 ? 1 + r.below(4) : 0); break;
            case Time::BackOften: time += r.chance(30) ? -1 - r.below(6) : r.below(4); break;
        }
        const int current = std::min(k / run, keys - 1);
        const int own = r.chance(10) ? r.below(current + 1) : current;
        int decided = current;
        if (r.chance(65)) {
            decided = r.below(current + 1);
        } else if (r.chance(30)) {
            decided = current + 1 + r.below(3);
        }
        const int who = r.below(principals);
        TraceEvent e = keyed_event(r.pick(actions), time, own, decided, who, r.below(2),
                                   r.chance(85) ? "request" : "response");
        if (r.chance(10)) e.args["callerPrincipal"] = user(r.below(principals));
        // Keys that name nothing: an event without the field, a decision without the term.
        if (r.chance(5)) e.args.erase("input");
        if (r.chance(5)) e.request_context.erase("input");
        events.push_back(std::move(e));
    }
    return events;
}

WithinSpec window(Random& r) {
    const std::int64_t seconds[] = {0, 1, 2, 5, 60, 60, -1};
    return within(r.pick(seconds), TimeUnit::s);
}

C unkeyed_event(Random& r) {
    if (r.chance(20)) return pred(r.pick(ACTIONS), {{"input.n", lng(r.below(2))}});
    return pred(r.pick(ACTIONS), {}, r.chance(85) ? "request" : "response");
}

C keyed_event(Random& r) {
    const int kind = r.below(10);
    if (kind < 6) return rid(r.pick(ACTIONS));
    if (kind < 8) return resource(r.pick(ACTIONS));
    if (kind < 9) {
        return pred(r.pick(ACTIONS),
                    {{"input.rid", ctx({"input", "rid"})}, {"callerResource", scope({"resource"})}});
    }
    return pred(r.pick(ACTIONS), {{"input.rid", ctx({"input", "rid"})}, {"input.n", ctx({"input", "n"})}});
}

// A condition that reads no key: an event, a look-back of events, or an
// event under a comparison of the decided request.
C gate(Random& r) {
    const WithinSpec w = window(r);
    switch (r.below(6)) {
        case 0: return formerly(w, unkeyed_event(r));
        case 1: return previous(w, unkeyed_event(r));
        case 2: return and_(unkeyed_event(r), cmp(ctx({"input", "n"}), CmpOp::Gt, lng(0)));
        default: return unkeyed_event(r);
    }
}

// A keyed look-back of the shapes that the monitor's shortcuts serve: an
// unkeyed conjunct gating a keyed look-back below it, a `since` broken by a
// keyed event whose right operand reads no key, `previous` of the unkeyed
// beside a keyed event.
C keyed_look_back(Random& r, int depth) {
    const WithinSpec w = window(r);
    if (depth <= 1) {
        switch (r.below(4)) {
            case 0: return since(w, not_(keyed_event(r)), gate(r));
            case 1: return previous(w, keyed_event(r));
            default: return formerly(w, keyed_event(r));
        }
    }
    switch (r.below(8)) {
        case 0:
        case 1: return formerly(w, and_(gate(r), keyed_look_back(r, depth - 1)));
        case 2: return since(w, not_(keyed_event(r)), gate(r));
        case 3: return since(w, not_(keyed_event(r)), and_(gate(r), keyed_look_back(r, depth - 1)));
        case 4: return since(w, not_(keyed_event(r)), and_(keyed_event(r), previous(window(r), gate(r))));
        case 5: return formerly(w, and_(keyed_event(r), previous(window(r), gate(r))));
        case 6: return previous(w, or_(keyed_look_back(r, depth - 1), gate(r)));
        default: return formerly(w, not_(and_(gate(r), keyed_look_back(r, depth - 1))));
    }
}

// Four fixed shapes (an unkeyed event gating a keyed `since` or a nested keyed
// look-back, `previous` beside a keyed event), their windows drawn, or
// drawn shapes.
C drawn_condition(Random& r) {
    switch (r.below(8)) {
        case 0: return formerly(window(r), and_(pred("c"), since(window(r), not_(rid("b")), pred("a"))));
        case 1: return formerly(window(r), and_(pred("a"), formerly(window(r), and_(pred("b"), formerly(window(r), rid("a"))))));
        case 2: return formerly(window(r), and_(pred("a"), previous(window(r), rid("b"))));
        case 3: return since(window(r), not_(rid("a")), and_(rid("b"), previous(window(r), pred("c"))));
        default: return keyed_look_back(r, 1 + r.below(3));
    }
}

struct Draw {
    int keys;
    int length;
    int principals;
    // As a compile writes them: every predicate carrying the pins, the
    // conditions relativized to the principal.
    bool pinned = false;
};

void expect_drawn_histories_keep_their_meaning(std::uint32_t seed, const std::vector<Draw>& draws) {
    Random r(seed);
    const Time times[] = {Time::Stays, Time::Advances, Time::BackOnceEarly, Time::Jitter, Time::BackOften};
    for (std::size_t n = 0; n < draws.size(); ++n) {
        const Draw& d = draws[n];
        // Histories that move a few seconds an event, wherever in the 64-bit range they start.
        const auto origins = time_origins(100, 8 * std::int64_t{d.length} + 100);
        const std::vector<TraceEvent> events =
            many_keys_history(r, d.length, d.keys, d.principals, times[n % 5], origins[(n / 5) % origins.size()]);
        std::vector<C> written;
        for (int k = 0; k < 3; ++k) {
            written.push_back(drawn_condition(r));
            if (d.pinned || (d.principals > 1 && r.chance(50))) written.back() = carrying_pins(written.back());
        }
        expect_meaning(events, written, d.pinned || r.chance(40),
                       "history " + std::to_string(n) + " (" + std::to_string(d.keys) + " keys)");
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(LookBackMonitorKeys, KeysOfTermsThatDoNotNestAreKeptPerValuation) {
    // The request id in one predicate, the amount alone in another: no
    // table serves keys alike, so a key asked about at a `b`, whose values
    // the `a` before carried, would have to be read from the whole history.
    // State is kept per valuation instead, however deep the look-backs (three
    // deep over a `c` that never comes, the evaluator's work grows with the
    // square of the history).
    const WithinSpec hour = within(1, TimeUnit::h);
    const C amount_b = pred("b", {{"input.n", ctx({"input", "n"})}});
    const C amount_c = pred("c", {{"input.n", ctx({"input", "n"})}});
    struct Row {
        const char* name;
        C condition;
    };
    const std::vector<Row> rows{
        {"cheap to judge", formerly(hour, and_(rid("a"), formerly(hour, amount_b)))},
        {"costly to judge", formerly(hour, and_(rid("a"), formerly(hour, and_(pred("b"), formerly(hour, amount_c)))))},
    };
    constexpr int EVENTS = 400;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto monitor = judge_look_backs(row.condition);
        ASSERT_NE(monitor, nullptr);
        EXPECT_TRUE(kept_per_valuation(*monitor));
        std::vector<TraceEvent> events;
        for (int k = 0; k < EVENTS; ++k) {
            events.push_back(keyed_event(k % 2 == 0 ? "a" : "b", 0, k / 10, k / 10, 0, k % 3));
            const History history(events);
            const auto i = static_cast<std::size_t>(k);
            const Bindings bindings = event_bindings(history, i);
            monitor->observe(history, i);
            if (k % 2 == 0) continue;
            const bool held = monitor->holds(history, i, bindings);
            if (k % 100 == 99) {
                ASSERT_EQ(held, reference::eval(history, i, bindings, row.condition)) << "after event " << k;
            }
        }
    }
}

TEST(LookBackMonitorKeys, ShortHistoriesAgreeWithThePlainEvaluatorAfterEveryEvent) {
    std::vector<Draw> draws;
    for (int n = 0; n < 1500; ++n) draws.push_back({1 + n % 9, 6 + n % 19, 1 + n % 3});
    expect_drawn_histories_keep_their_meaning(SEED, draws);
}

TEST(LookBackMonitorKeys, ManyKeysKeepTheirMeaningAfterEveryEvent) {
    std::vector<Draw> draws;
    const int key_counts[] = {1, 4, 20, 60, 200};
    for (int n = 0; n < 40; ++n) draws.push_back({key_counts[n % 5], 80 + n % 7 * 20, 1 + n % 4});
    expect_drawn_histories_keep_their_meaning(SEED + 1, draws);
}

TEST(LookBackMonitorKeys, KeysOfSeveralPrincipalsKeepTheirMeaningRelativized) {
    std::vector<Draw> draws;
    for (int n = 0; n < 600; ++n) draws.push_back({1 + n % 7, 6 + n % 13, 2 + n % 4, true});
    expect_drawn_histories_keep_their_meaning(SEED + 2, draws);
}

}  // namespace
}  // namespace kestrum
