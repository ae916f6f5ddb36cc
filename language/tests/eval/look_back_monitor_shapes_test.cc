// The look-back monitor (look_back_monitor.h) on the keyed shapes whose
// state per key is easy to make grow with every event: negated keyed
// operands (true for every key but one at each event), a `since` broken by
// the keys an event does not carry, look-backs nested in keyed or unkeyed
// ones, keys that change every few events. Against the meaning read from
// the definitions after every event, as written and relativized to the
// principal, with time points in order, one late event, jitter, ties, below
// 0 and near both ends of the 64-bit range; and, after one late event, the
// keys an event moves, which must not grow with the keys seen.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "authorize/look_back_meaning.h"
#include "authorize/look_back_monitor.h"
#include "builders.h"
#include "interpreter/bindings.h"

namespace kestrum {
namespace look_back_monitor_shapes_test {

using namespace kestrum::testing;

constexpr std::uint32_t SEED = 20261273;

// `action`'s event carrying the decided request's request id (and amount).
C keyed(const char* action) { return pred(action, {{"input.rid", ctx({"input", "rid"})}}); }
C keyed_both(const char* action) {
    return pred(action, {{"input.rid", ctx({"input", "rid"})}, {"input.n", ctx({"input", "n"})}});
}
// ... carrying the decided request id and amount 1: the key's own level, with a constant.
C keyed_one(const char* action) { return pred(action, {{"input.rid", ctx({"input", "rid"})}, {"input.n", lng(1)}}); }

// `predicate` as it stands at `start` of a policy's text.
C written_at(C predicate, std::uint64_t start) {
    auto& p = std::get<C::Predicate>(predicate.kind);
    p.start = start;
    p.end = start + 20;
    return predicate;
}

// The families, by a window each draws: `a` stands for a view, `b` for a login.
using Shape = std::function<C(const WithinSpec&, const WithinSpec&)>;
struct Family {
    const char* name;
    Shape shape;
};
const std::vector<Family>& families() {
    static const std::vector<Family> all{
        {"previous of a negated key", [](auto& w, auto&) { return previous(w, not_(keyed("a"))); }},
        {"formerly of a negated key", [](auto& w, auto&) { return formerly(w, not_(keyed("a"))); }},
        {"since broken by a key of two terms, after a login",
         [](auto& w, auto& v) { return since(w, not_(keyed_both("a")), formerly(v, keyed("b"))); }},
        {"formerly of a negated key and its formerly",
         [](auto& w, auto& v) { return formerly(w, and_(not_(keyed("a")), formerly(v, keyed("a")))); }},
        {"keyed since of an unkeyed event", [](auto& w, auto&) { return since(w, keyed("a"), pred("a", {{"input.n", lng(1)}})); }},
        {"unkeyed formerly of a keyed formerly",
         [](auto& w, auto& v) { return formerly(w, and_(pred("a"), formerly(v, keyed("a")))); }},
        {"keyed formerly of a keyed formerly", [](auto& w, auto& v) { return formerly(w, formerly(v, keyed("a"))); }},
        {"keyed since broken where the key is not carried", [](auto& w, auto&) { return since(w, not_(keyed("b")), pred("a")); }},
        {"keyed since whose right side reads the key too",
         [](auto& w, auto&) { return since(w, keyed("a"), keyed_one("a")); }},
        {"keyed since of the key's own logins, broken by its views of another amount",
         [](auto& w, auto&) { return since(w, not_(keyed_both("a")), keyed("b")); }},
        {"since broken by a key of two terms, after anything but a login",
         [](auto& w, auto& v) { return since(w, not_(keyed_both("a")), formerly(v, not_(keyed("b")))); }},
        {"formerly of a key of two terms after a login",
         [](auto& w, auto& v) { return formerly(w, and_(keyed_both("a"), formerly(v, keyed("b")))); }},
        {"keyed since whose right side reads the key or anyone's login",
         [](auto& w, auto&) { return since(w, keyed("a"), or_(keyed_one("a"), pred("b"))); }},
        {"formerly of the key's login after its views",
         [](auto& w, auto& v) { return formerly(w, and_(keyed("b"), formerly(v, keyed("a")))); }},
        {"formerly of a view of one amount after the key's views",
         [](auto& w, auto& v) { return formerly(w, and_(pred("a", {{"input.n", lng(1)}}), formerly(v, keyed("a")))); }},
        {"formerly of any event after the key's views",
         [](auto& w, auto& v) { return formerly(w, and_(or_(pred("a"), pred("b")), formerly(v, keyed("a")))); }},
        {"formerly of another key's view, the key's views within twice the window",
         [](auto& w, auto&) {
             const WithinSpec twice = within(2 * std::get<Interval>(w.value).amount, TimeUnit::s);
             return formerly(w, and_(not_(keyed("a")), formerly(twice, keyed("a"))));
         }},
        {"formerly of a negated key after its login", [](auto& w, auto& v) { return formerly(w, and_(not_(keyed("a")), formerly(v, keyed("b")))); }},
        {"formerly of a negated key and its previous",
         [](auto& w, auto& v) { return formerly(w, and_(not_(keyed("a")), previous(v, keyed("a")))); }},
        {"unkeyed formerly of a keyed previous", [](auto& w, auto& v) { return formerly(w, and_(pred("a"), previous(v, keyed("a")))); }},
    };
    return all;
}

enum class Time { InOrder, OneLate, Jitter, Ties, BelowZero, NearTheTop, NearTheBottom, Shuffled };
constexpr Time TIMES[] = {Time::InOrder,   Time::OneLate,    Time::Jitter,        Time::Ties,
                          Time::BelowZero, Time::NearTheTop, Time::NearTheBottom, Time::Shuffled};

Value user(int k) { return Value::of_entity("User", "u" + std::to_string(k)); }

// An event of principal `who` carrying request id `own` and amount `n`,
// whose decided request names `decided`.
TraceEvent shape_event(const char* action, std::int64_t time, int own, int decided, int who, int n) {
    ValueMap input;
    input["rid"] = Value::of_long(own);
    input["n"] = Value::of_long(n);
    TraceEvent e = event(action, time, fields({{"input", Value::of_record(input)}, {"callerPrincipal", user(who)}}));
    e.principal = user(who);
    input["rid"] = Value::of_long(decided);
    e.request_context["input"] = Value::of_record(input);
    return e;
}

std::int64_t time_at(Time time_points, int k, Random& r) {
    constexpr std::int64_t TOP = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t BOTTOM = std::numeric_limits<std::int64_t>::min();
    switch (time_points) {
        case Time::InOrder: return 100 + k;
        case Time::OneLate: return k == 1 ? 0 : 100 + k;  // the 2nd event at the earliest time point
        case Time::Jitter: return 100 + k - (k % 4 == 3 ? 1 + r.below(5) : 0);
        case Time::Ties: return 100 + k / 3 - (k % 7 == 6 ? 2 : 0);
        case Time::BelowZero: return -50 + k - (k % 5 == 4 ? 1 + r.below(3) : 0);
        case Time::NearTheTop: return TOP - 60 + k / 2 - (k % 6 == 5 ? 1 + r.below(3) : 0);
        case Time::NearTheBottom: return BOTTOM + 1 + k / 2 + (k % 6 == 5 ? 0 : 3);
        case Time::Shuffled: return 100 + r.below(40);  // back and forth at nearly every event
    }
    return 0;
}

// `length` events of `principals`, their request ids changing every
// `every` events over `keys`; decisions name the event's own id or an
// earlier one; one event in six is a login.
std::vector<TraceEvent> shape_history(Random& r, int length, int keys, int every, int principals, Time time_points) {
    std::vector<TraceEvent> events;
    for (int k = 0; k < length; ++k) {
        const int own = (k / every) % keys;
        const int decided = r.chance(60) ? own : r.below(keys);
        events.push_back(shape_event(r.chance(16) ? "b" : "a", time_at(time_points, k, r), own, decided,
                                     r.below(principals), r.below(2)));
    }
    return events;
}

WithinSpec window(Random& r) {
    const std::int64_t seconds[] = {0, 1, 3, 10, 3600};
    return within(r.pick(seconds), TimeUnit::s);
}

// The monitor of `written` (relativized to the principal or not) after every event, against its meaning.
void expect_meaning(const std::vector<TraceEvent>& events, const C& written, bool relativize, const std::string& name) {
    LookBackMeaning meaning = relativize ? LookBackMeaning(History(events), pinned_events(), principal_pins())
                                         : LookBackMeaning(History(events));
    const C judged = relativize ? relativized(written) : written;
    MonitorsOf monitors(judged);
    ASSERT_TRUE(monitors.made()) << print_condition(written);
    for (std::size_t k = 0; k < events.size(); ++k) {
        const History history(events.data(), k + 1);
        const Bindings bindings = event_bindings(history, k);
        const bool meant = meaning.holds(written, k, bindings, decision_text(bindings));
        const auto [judged_answer, tabled_answer] = monitors.at(history, k, bindings);
        ASSERT_EQ(judged_answer, meant) << name << ", after event " << k << ": " << print_condition(written);
        ASSERT_EQ(tabled_answer, meant) << name << ", after event " << k << ": " << print_condition(written);
    }
}

TEST(LookBackMonitorShapes, EachFamilyKeepsItsMeaningWhateverTheTimePoints) {
    Random r(SEED);
    for (int n = 0; n < 3 * static_cast<int>(families().size() * std::size(TIMES)); ++n) {
        const Family& family = families()[n % families().size()];
        const Time time_points = TIMES[(n / families().size()) % std::size(TIMES)];
        const bool relativize = n % 3 != 0;
        const std::vector<TraceEvent> events =
            shape_history(r, 40 + r.below(60), 2 + r.below(8), 1 + r.below(4), 1 + r.below(2), time_points);
        C written = family.shape(window(r), window(r));
        if (relativize && r.chance(70)) written = carrying_pins(written);
        expect_meaning(events, written, relativize,
                       std::string(family.name) + ", history " + std::to_string(n));
        if (HasFatalFailure()) return;
    }
}

// A condition, by what it stands for.
struct Row {
    const char* name;
    C condition;
};

// The key slots the monitor of `condition`, relativized as a compile writes
// it, moves per event over the second half of `count` events, the k-th of
// them `event_at(k)`.
std::size_t moved_per_event(const C& condition, int count, const std::function<TraceEvent(int)>& event_at) {
    const C judged = relativized(carrying_pins(condition));  // the monitor reads its terms
    auto monitor = judge_look_backs(judged);
    EXPECT_NE(monitor, nullptr);
    if (monitor == nullptr) return 0;
    std::vector<TraceEvent> events;
    std::size_t moved_before = 0;
    for (int k = 0; k < count; ++k) {
        events.push_back(event_at(k));
        const History history(events);
        const auto i = static_cast<std::size_t>(k);
        monitor->observe(history, i);
        monitor->holds(history, i, event_bindings(history, i));
        if (k == count / 2) moved_before = monitor->key_slots_moved();
    }
    return (monitor->key_slots_moved() - moved_before) / static_cast<std::size_t>(count / 2);
}

TEST(LookBackMonitorShapes, AfterOneLateEventAnEventMovesFewKeys) {
    // Relativized, as a compile writes them, over keys that change every two
    // events, one event in ten a login: past the first hundred keys, an event
    // moves about as many key slots as it does while the keys are few.
    const WithinSpec hour = within(1, TimeUnit::h);
    constexpr std::size_t MOVED_PER_EVENT = 6;
    struct BoundedRow {
        const char* name;
        C condition;
        std::size_t most_moved = MOVED_PER_EVENT;
    };
    const std::vector<BoundedRow> rows{
        {"previous of a negated key", previous(hour, not_(keyed("a")))},
        {"formerly of a negated key", formerly(hour, not_(keyed("a")))},
        {"keyed since of an unkeyed event", since(hour, keyed("a"), pred("a", {{"input.n", lng(1)}}))},
        {"keyed since whose right side reads the key too", since(hour, keyed("a"), keyed_one("a"))},
        // The keys that logged in within the minute move too, six of them.
        {"since broken by a key of two terms, after a login",
         since(hour, not_(keyed_both("a")), formerly(within(60, TimeUnit::s), keyed("b"))), 16},
    };
    constexpr int EVENTS = 1200;
    constexpr int KEYS = 400;
    for (const BoundedRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_LE(moved_per_event(row.condition, EVENTS,
                                  [](int k) {
                                      return shape_event(k % 10 == 9 ? "b" : "a", k == 1 ? 0 : 100 + k, (k / 2) % KEYS,
                                                         (k / 2) % KEYS, 0, k % 7 == 0 ? 1 : 0);
                                  }),
                  row.most_moved);
    }
}

TEST(LookBackMonitorShapes, AKeyedFormerlyUnderAFormerlyMovesOnlyTheEventsKeyAndTheWorld) {
    // A key's own events within the window before an event of the world:
    // that event must not mark every such key, in time order, after one
    // late event and with clocks a few seconds apart; nor may a busy key
    // cost more than one that changes every other event.
    const WithinSpec hour = within(1, TimeUnit::h);
    const std::vector<Row> rows{
        {"unkeyed formerly of a keyed formerly", formerly(hour, and_(pred("a"), formerly(hour, keyed("a"))))},
        {"formerly of a negated key and its formerly", formerly(hour, and_(not_(keyed("a")), formerly(hour, keyed("a"))))},
        // As a compile writes it: the two predicates stand at different places of the text.
        {"formerly of a negated key and its formerly, as written",
         formerly(hour, and_(not_(written_at(keyed("a"), 10)), formerly(hour, written_at(keyed("a"), 40))))},
    };
    enum class Order { InOrder, OneLate, Skewed };
    constexpr int EVENTS = 1200;
    constexpr int KEYS = 400;
    constexpr std::size_t MOVED_PER_EVENT = 3;  // the key's state and the world's events
    for (const Row& row : rows) {
        for (const Order order : {Order::InOrder, Order::OneLate, Order::Skewed}) {
            for (const int every : {2, 300}) {
                SCOPED_TRACE(std::string(row.name) + ", order " + std::to_string(static_cast<int>(order)) +
                             ", a key every " + std::to_string(every));
                EXPECT_LE(moved_per_event(row.condition, EVENTS,
                                          [&](int k) {
                                              const std::int64_t skew = order == Order::Skewed ? k % 3 * 3 - 2 : 0;
                                              const std::int64_t time =
                                                  order == Order::OneLate && k == 1 ? 0 : 100 + k + skew;
                                              const int own = (k / every) % KEYS;
                                              return shape_event(k % 5 == 4 ? "b" : "a", time, own, own, 0, 0);
                                          }),
                          MOVED_PER_EVENT);
            }
        }
    }
}

TEST(LookBackMonitorShapes, AKeyedFormerlyUnderAFormerlyDropsWhatCannotDecideAndStaysRightBelowIt) {
    // Long enough for what lies below the windows to be dropped many times,
    // keys forgotten and their ids given again; then events far below what
    // was dropped: once, later and later (rebuilt, then kept whole), and
    // back and forth.
    enum class Going { InOrder, FarBackOnce, LaterAndLater, BackAndForth, Ties, BelowZero, NearTheTop, NearTheBottom };
    constexpr Going GOINGS[] = {Going::InOrder,      Going::FarBackOnce, Going::LaterAndLater, Going::BackAndForth,
                                Going::Ties,         Going::BelowZero,   Going::NearTheTop,    Going::NearTheBottom};
    constexpr std::int64_t TOP = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t BOTTOM = std::numeric_limits<std::int64_t>::min();
    constexpr int EVENTS = 260;
    auto time_at = [&](Going going, int k, Random& r) -> std::int64_t {
        switch (going) {
            case Going::InOrder: return 100 + k;
            case Going::FarBackOnce: return k == 200 ? 110 : 100 + k;
            case Going::LaterAndLater: return 100 + k - (k == 120 ? 9 : k == 180 ? 40 : k == 200 ? 120 : k == 250 ? 240 : 0);
            case Going::BackAndForth: return 100 + k - r.below(k % 50 == 49 ? 60 : 4);
            case Going::Ties: return 100 + k / 4 - (k % 9 == 8 ? 3 : 0);
            case Going::BelowZero: return -1000 + 2 * k - (k % 40 == 39 ? 80 : 0);
            case Going::NearTheTop: return TOP - 2 * EVENTS + 2 * k - (k == 150 ? 200 : 0);
            case Going::NearTheBottom: return BOTTOM + k - (k % 70 == 69 ? k : 0);
        }
        return 0;
    };
    const WithinSpec whole = within(std::numeric_limits<std::int64_t>::max() / 2, TimeUnit::d);
    const std::vector<Family> shapes{
        {"unkeyed formerly of a keyed formerly", [](auto& w, auto& v) { return formerly(w, and_(pred("a"), formerly(v, keyed("a")))); }},
        {"formerly of a negated key and its formerly",
         [](auto& w, auto& v) { return formerly(w, and_(not_(keyed("a")), formerly(v, keyed("a")))); }},
        {"formerly of the key's login after its views",
         [](auto& w, auto& v) { return formerly(w, and_(keyed("b"), formerly(v, keyed("a")))); }},
        {"formerly of any event after the key's views",
         [](auto& w, auto& v) { return formerly(w, and_(or_(pred("a"), pred("b")), formerly(v, keyed("a")))); }},
    };
    Random r(SEED + 74);
    int n = 0;
    for (const Going going : GOINGS) {
        for (const Family& shape : shapes) {
            const bool relativize = n++ % 2 == 1;
            const std::int64_t seconds[] = {0, 1, 3, 10};
            const std::int64_t outer = r.pick(seconds);
            const WithinSpec w = r.chance(10) ? whole : within(outer, TimeUnit::s);
            const WithinSpec v = r.chance(10) ? whole : within(outer + r.below(12), TimeUnit::s);
            std::vector<TraceEvent> events;
            const int every = 1 + r.below(4);
            for (int k = 0; k < EVENTS; ++k) {
                const int own = (k / every) % 40;  // new keys while earlier ones are dropped
                events.push_back(shape_event(r.chance(20) ? "b" : "a", time_at(going, k, r), own,
                                             r.chance(70) ? own : r.below(40), 0, 0));
            }
            expect_meaning(events, shape.shape(w, v), relativize,
                           std::string(shape.name) + ", going " + std::to_string(static_cast<int>(going)));
            if (HasFatalFailure()) return;
        }
    }
}

TEST(LookBackMonitorShapes, AKeyedFormerlyUnderAFormerlyForgetsKeysOnceTheirEventsLeaveTheWindows) {
    // A new key at every event, in time order: the keys kept follow the
    // windows, not the history.
    const WithinSpec ten = within(10, TimeUnit::s);
    const C condition = formerly(ten, and_(not_(keyed("a")), formerly(ten, keyed("a"))));
    auto monitor = judge_look_backs(condition);
    ASSERT_NE(monitor, nullptr);
    constexpr int EVENTS = 3000;
    constexpr std::size_t KEPT = 300;  // twice the events of both windows, and what is looked over at once
    std::vector<TraceEvent> events;
    for (int k = 0; k < EVENTS; ++k) {
        events.push_back(shape_event("a", 100 + k, k, k, 0, 0));
        const History history(events);
        const auto i = static_cast<std::size_t>(k);
        monitor->observe(history, i);
        monitor->holds(history, i, event_bindings(history, i));
    }
    EXPECT_LE(monitor->keys_kept(), KEPT);
}

}  // namespace
}  // namespace kestrum
