// Small builders for hand-made conditions, terms and histories.
#pragma once

#include <gtest/gtest.h>

#include "base/testing/small_stack.h"


#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "authorize/backends.h"
#include "authorize/look_back_monitor.h"
#include "event_schema/expand.h"
#include "event_schema/relativize.h"
#include "extension/temporal/ast.h"
#include "interpreter/bindings.h"
#include "interpreter/value.h"

namespace kestrum::testing {

using C = TemporalCondition;

// The actions and kinds of the differential tests' histories.
inline const char* const ACTIONS[] = {"a", "b", "c"};
inline const char* const KINDS[] = {"request", "response"};

// The principal pinned, as the built-in event schema pins it.
inline const std::vector<EventPin>& principal_pins() {
    static const std::vector<EventPin> pins{EventPin{{"callerPrincipal"}, {"principal"}, PinTarget::Scope}};
    return pins;
}

// The pin rewrite's expanded events: every action and kind, the principal pinned.
inline const std::vector<ExpandedEvent>& pinned_events() {
    static const std::vector<ExpandedEvent> events = [] {
        std::vector<ExpandedEvent> out;
        for (const char* action : ACTIONS) {
            for (const char* kind : KINDS) {
                ExpandedEvent e;
                e.action_id = action;
                e.kind = kind;
                e.pins = principal_pins();
                out.push_back(std::move(e));
            }
        }
        return out;
    }();
    return events;
}

// The descriptors of those events, as a program hands them to an engine.
inline std::vector<EventDescriptor> pinned_descriptors() {
    std::vector<EventDescriptor> out;
    for (const ExpandedEvent& e : pinned_events()) {
        EventDescriptor d;
        d.action_path = e.action_path;
        d.action_id = e.action_id;
        d.kind = e.kind;
        d.pins = e.pins;
        out.push_back(std::move(d));
    }
    return out;
}

// Seeded draws for the differential tests.
class Random {
public:
    explicit Random(std::uint32_t seed) : engine_(seed) {}
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine_); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N]) { return items[below(static_cast<int>(N))]; }

private:
    std::mt19937 engine_;
};

inline C node(C::Kind kind) { return C(std::move(kind), 0, 0); }

// ---- terms ----
inline Term var(std::string name) { return Term{Term::Variable{std::move(name)}}; }
inline Term lng(std::int64_t n) { return Term{Term::Integer{n}}; }
inline Term dec(std::string text) { return Term{Term::Decimal{std::move(text)}}; }
inline Term str(std::string text) { return Term{Term::Str{std::move(text)}}; }
inline Term boolean(bool b) { return Term{Term::Bool{b}}; }
inline Term ent(std::string type_path, std::string id) {
    return Term{Term::Entity{std::move(type_path), std::move(id)}};
}
inline Term ctx(std::vector<std::string> path) { return Term{Term::ContextField{std::move(path)}}; }
inline Term scope(std::vector<std::string> path) { return Term{Term::ScopeField{std::move(path)}}; }
inline Term wild() { return Term{Term::Wildcard{}}; }
inline Term arr(std::vector<Term> elements) { return Term{Term::Array{std::move(elements)}}; }

inline BinderSlot slot(std::string name) { return BinderSlot{BinderSlot::Kind::Name, std::move(name)}; }
inline TypedBinder binder(std::string name, std::string type = "Long") {
    return TypedBinder{slot(std::move(name)), BinderType{BinderType::Named{{std::move(type)}}}};
}
inline TypedBinder binder(BinderSlot s) { return TypedBinder{std::move(s), BinderType{BinderType::Timepoint{}}}; }

using AggregateKind = decltype(Aggregate::kind);
inline Term agg(AggregateKind kind) {
    return Term{Term::AggregateTerm{Aggregate{std::move(kind), 0, 0}}};
}
inline Term count(std::vector<TypedBinder> binders, C body) {
    return agg(Aggregate::Count{std::move(binders), std::move(body)});
}
inline Term sum(std::string bound, std::vector<TypedBinder> binders, C body) {
    return agg(Aggregate::Sum{slot(std::move(bound)), std::move(binders), std::move(body)});
}

// ---- conditions ----
// A predicate on the action `id` (no namespace) and event kind `kind`.
inline C pred(std::string id, std::vector<NamedArg> args = {}, std::string kind = "request",
              std::vector<std::string> path = {}) {
    return node(C::Predicate{std::move(path), std::move(id), std::move(kind), std::move(args), 0, 0});
}
inline C and_(C a, C b) { return node(C::And{std::move(a), std::move(b)}); }
inline C or_(C a, C b) { return node(C::Or{std::move(a), std::move(b)}); }
inline C not_(C a) { return node(C::Not{std::move(a)}); }
inline WithinSpec within(std::int64_t amount, TimeUnit unit) { return WithinSpec{Interval{amount, unit}}; }
inline C formerly(WithinSpec w, C body) { return node(C::Formerly{std::move(w), std::move(body)}); }
inline C previous(WithinSpec w, C body) { return node(C::Previous{std::move(w), std::move(body)}); }
inline C since(WithinSpec w, C left, C right) {
    return node(C::Since{std::move(w), std::move(left), std::move(right)});
}
inline C cmp(Term left, CmpOp op, Term right) { return node(C::Compare{std::move(left), std::move(right), op}); }
inline C exists(std::string name, C body) { return node(C::Exists{binder(std::move(name)), std::move(body)}); }
inline C tp(std::string name) { return node(C::Tp{slot(std::move(name))}); }
inline C yes() { return cmp(lng(1), CmpOp::Eq, lng(1)); }
inline C no() { return cmp(lng(1), CmpOp::Eq, lng(2)); }

// ---- events ----
inline TraceEvent event(std::string action_id, std::int64_t timepoint, ValueMap args = {},
                        std::string kind = "request") {
    TraceEvent e = new_event({}, std::move(action_id), std::move(kind));
    e.timepoint = timepoint;
    e.args = std::move(args);
    return e;
}
inline ValueMap fields(std::initializer_list<std::pair<const std::string, Value>> entries) {
    return ValueMap(entries);
}

// Where generated histories start: the usual time point, 0, just below 0 so
// that a history crosses it, far below, and near both ends of the 64-bit
// range, leaving `reach` seconds of room for the history to move either way.
inline std::vector<std::int64_t> time_origins(std::int64_t usual, std::int64_t reach) {
    constexpr std::int64_t LOWEST = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t HIGHEST = std::numeric_limits<std::int64_t>::max();
    return {usual, 0, -3, -reach / 2, -1'100'000, -(std::int64_t{1} << 62), std::int64_t{1} << 62,
            LOWEST + reach, HIGHEST - reach};
}

// `events` with every time point moved by `delta`. Only the gaps between
// time points count, so no answer may move with them.
inline std::vector<TraceEvent> shifted(std::vector<TraceEvent> events, std::int64_t delta) {
    for (TraceEvent& e : events) e.timepoint += delta;
    return events;
}

// The moves that take `events` to just above the lowest time point, just
// below the highest, below 0 and near -2^62 and 2^62.
inline std::vector<std::int64_t> shifts_to_the_edges(const std::vector<TraceEvent>& events) {
    constexpr std::int64_t LOWEST = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t HIGHEST = std::numeric_limits<std::int64_t>::max();
    if (events.empty()) return {};
    const auto [first, last] = std::ranges::minmax(events, {}, &TraceEvent::timepoint);
    const std::int64_t low = first.timepoint, high = last.timepoint;
    return {(LOWEST + 1) - low, (HIGHEST - 1) - high, -1'100'000 - high, -(std::int64_t{1} << 62) - low,
            (std::int64_t{1} << 62) - high};
}

// The answers of a history engine prepared with `monitors` after each of
// `events`; one history per principal when `partitions` name the pins.
inline std::vector<TemporalResults> answers_after_each_event(const std::vector<TemporalMonitor>& monitors,
                                                             const std::vector<TraceEvent>& events,
                                                             const std::vector<EventPin>* partitions = nullptr,
                                                             std::vector<EventDescriptor> descriptors = {}) {
    HistoryTemporalEngine engine;
    if (partitions != nullptr) engine.set_partitions(*partitions);
    EXPECT_TRUE(engine.prepare(monitors, cedar::Schema(), std::move(descriptors)).has_value());
    std::vector<TemporalResults> answers;
    for (const TraceEvent& e : events) {
        engine.observe(e);
        auto results = engine.evaluate_monitors();
        EXPECT_TRUE(results.has_value()) << results.error();
        answers.push_back(results.value_or(TemporalResults{}));
    }
    return answers;
}

// Checks that moving every time point of `events` to the edges of the
// 64-bit range and below 0 moves none of the engine's answers.
inline void expect_shifts_move_nothing(const std::vector<TemporalMonitor>& monitors,
                                       const std::vector<TraceEvent>& events, const std::string& name,
                                       const std::vector<EventPin>* partitions = nullptr,
                                       const std::vector<EventDescriptor>& descriptors = {}) {
    const auto answers = answers_after_each_event(monitors, events, partitions, descriptors);
    for (const std::int64_t delta : shifts_to_the_edges(events)) {
        const auto moved = answers_after_each_event(monitors, shifted(events, delta), partitions, descriptors);
        for (std::size_t k = 0; k < events.size(); ++k) {
            ASSERT_EQ(moved[k], answers[k]) << name << ", every time point moved by " << delta << ", after event "
                                            << k;
        }
    }
}

// ---- look-backs relativized to the principal ----
inline C relativized(const C& condition) {
    RelativizationContext context{pinned_events(), principal_pins(), 0};
    return relativize_condition(context, condition).value();
}

// Every predicate comparing the pinned field with the principal, as a
// compile writes them: a predicate without it is anchored to its event but
// not to the principal, and reads other principals' events.
inline C carrying_pins(C condition) {
    std::vector<C*> pending{&condition};
    while (!pending.empty()) {
        C* c = pending.back();
        pending.pop_back();
        std::visit(
            [&](auto& node) {
                using Node = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<Node, C::Predicate>) {
                    const bool carries = std::any_of(node.args.begin(), node.args.end(),
                                                     [](const NamedArg& arg) { return arg.path == "callerPrincipal"; });
                    if (!carries) node.args.push_back(NamedArg{"callerPrincipal", scope({"principal"})});
                } else if constexpr (std::is_same_v<Node, C::Not>) {
                    pending.push_back(node.body.get());
                } else if constexpr (std::is_same_v<Node, C::And> || std::is_same_v<Node, C::Or>) {
                    pending.push_back(node.left.get());
                    pending.push_back(node.right.get());
                } else if constexpr (std::is_same_v<Node, C::Formerly> || std::is_same_v<Node, C::Previous>) {
                    pending.push_back(node.body.get());
                } else if constexpr (std::is_same_v<Node, C::Since>) {
                    pending.push_back(node.left.get());
                    pending.push_back(node.right.get());
                }
            },
            c->kind);
    }
    return condition;
}

// The decided request, as the meaning's memo needs it: all of it, as
// conditions may read any of its fields.
inline std::string decision_text(const Bindings& bindings) {
    std::string text;
    for (const auto& [name, value] : bindings) {
        text += name;
        append_equality_key(text, value);
    }
    return text;
}

// A condition's look-back monitor as the engine makes it, and one keeping a
// state for every key asked about: where the sets of terms compared do not
// nest, the engine's judges a key by the evaluator first. Both read the
// condition's terms where they stand: it must outlive them.
struct MonitorsOf {
    explicit MonitorsOf(const C& condition)
        : judged(judge_look_backs(condition)), tabled(judge_look_backs(condition, false)) {}
    bool made() const { return judged != nullptr && tabled != nullptr; }
    // Both take in the event at `k`; their answers there.
    std::pair<bool, bool> at(History history, std::size_t k, const Bindings& bindings) {
        judged->observe(history, k);
        tabled->observe(history, k);
        return {judged->holds(history, k, bindings), tabled->holds(history, k, bindings)};
    }
    std::unique_ptr<MonitorSummary> judged, tabled;
};

// Deep conditions run on a small stack, so that recursion over anything long
// overflows here rather than passing on a roomy main stack.
using base::testing::run_with_small_stack;

}  // namespace kestrum::testing
