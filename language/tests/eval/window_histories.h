// Histories and predicates drawn for the differential tests of windows
// and summaries: time points in order, with one late event, jitter, ties,
// far apart and at the ends of the 64-bit range; predicates keyed by the
// decided event's terms or not.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "builders.h"

namespace kestrum::testing::windows {

inline constexpr std::int64_t MOST = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t LEAST = std::numeric_limits<std::int64_t>::min();

// Pool of user ids shared by event principals, event arguments, request contexts and predicate
// constants, so that drawn predicates can match drawn events.
inline const char* const USERS[] = {"u0", "u1", "u2", "u3"};

// Each shape of time sequence that `time_points` draws; `ALL_TIMES` lists all seven so a test can
// run each shape.
enum class Times { Sorted, OneLate, FirstLater, Jitter, Ties, FarApart, Edges };
inline const Times ALL_TIMES[] = {Times::Sorted, Times::OneLate, Times::FirstLater, Times::Jitter,
                           Times::Ties,   Times::FarApart, Times::Edges};

inline const char* name_of(Times times) {
    switch (times) {
        case Times::Sorted: return "sorted";
        case Times::OneLate: return "one late event";
        case Times::FirstLater: return "the first later than the rest";
        case Times::Jitter: return "jitter";
        case Times::Ties: return "ties";
        case Times::FarApart: return "far apart";
        case Times::Edges: return "64-bit edges";
    }
    // Reached only for a value outside the enumerators, since every enumerator returns above.
    return "";
}

// Starts from 100 and builds `length` points one by one; shapes that add to `time` depend on the
// previous point, while the others overwrite it.
inline std::vector<std::int64_t> time_points(Random& r, Times times, int length) {
    std::vector<std::int64_t> out;
    std::int64_t time = 100;
    for (int k = 0; k < length; ++k) {
        switch (times) {
            case Times::Sorted:
            // `OneLate` draws the same sequence as `Sorted`; its single late point is set after
            // the loop.
            case Times::OneLate: time += r.below(3); break;
            // Gives 10 first and 0 after, e.g. length 3 yields {10, 0, 0}.
            case Times::FirstLater: time = k == 0 ? 10 : 0; break;
            // Subtracting 4 from `r.below(9)` lets a step move time backwards as well as forwards.
            case Times::Jitter: time += r.below(9) - 4; break;
            case Times::Ties: {
                // 100 fills four of the six entries, so equal time points are common.
                const std::int64_t points[] = {100, 100, 100, 100, 99, 103};
                time = r.pick(points);
                break;
            }
            case Times::FarApart: {
                const std::int64_t points[] = {-4'000'000'000'000, -4000, 0, 3, 4000, 1LL << 40, 4'000'000'000'000};
                // The small `r.below(3)` offset keeps points near each spread-out anchor from
                // always being equal.
                time = r.pick(points) + r.below(3);
                break;
            }
            case Times::Edges: {
                const std::int64_t points[] = {LEAST, LEAST + 1, LEAST + 2, -1, 0, 1, MOST - 2, MOST - 1, MOST};
                // Nothing is added to these anchors, so the sum cannot overflow at either end of
                // the 64-bit range.
                time = r.pick(points);
                break;
            }
        }
        out.push_back(time);
    }
    // The guard keeps the argument of `r.below` positive and the index in range; `late` is never
    // 0, so a predecessor exists, e.g. length 4 with a draw of 2 gives late 3 and out[3] = out[2]
    // - 1 - r.below(6).
    if (times == Times::OneLate && length > 1) {
        const std::size_t late = 1 + static_cast<std::size_t>(r.below(length - 1));
        out[late] = out[late - 1] - 1 - r.below(6);
    }
    return out;
}

// Most draws are small longs; the rest hit the 64-bit bounds or give a decimal or a string in
// place of a long.
inline Value amount(Random& r) {
    switch (r.below(10)) {
        case 0: return Value::of_long(MOST);
        case 1: return Value::of_long(LEAST);
        case 2: return Value::of_long(MOST - r.below(3));
        case 3: return Value::of_decimal("1.0");
        case 4: return Value::of_str("7");
        default: return Value::of_long(r.below(5) - 1);
    }
}

inline std::vector<TraceEvent> history(Random& r, Times times, int length) {
    std::vector<TraceEvent> events;
    for (const std::int64_t time : time_points(r, times, length)) {
        ValueMap args;
        const std::string user = r.pick(USERS);
        // With `r.chance(15)` the caller is drawn again, so it can differ from the event's
        // principal.
        args["callerPrincipal"] = Value::of_entity("User", r.chance(15) ? r.pick(USERS) : user);
        // The `user` and `amount` arguments are sometimes left out, so predicates also meet events
        // without these fields.
        if (!r.chance(10)) args["user"] = Value::of_str(r.pick(USERS));
        if (!r.chance(10)) args["amount"] = amount(r);
        TraceEvent e = event(r.pick(ACTIONS), time, std::move(args), r.pick(KINDS));
        e.principal = Value::of_entity("User", user);
        e.request_context["user"] = Value::of_str(r.pick(USERS));
        e.request_context["limit"] = Value::of_long(r.below(4));
        events.push_back(std::move(e));
    }
    return events;
}

inline WithinSpec window(Random& r) {
    // Draws include a zero-length window, a negative one and windows at or near the largest
    // length; ten and eleven fall to the default.
    switch (r.below(12)) {
        case 0: return within(0, TimeUnit::s);
        case 1: return within(1, TimeUnit::s);
        case 2: return within(2, TimeUnit::s);
        case 3: return within(5, TimeUnit::s);
        case 4: return within(-1, TimeUnit::s);
        case 5: return within(1, TimeUnit::m);
        case 6: return within(1, TimeUnit::h);
        case 7: return within(MOST, TimeUnit::s);      // the longest window
        case 8: return within(MOST - 1, TimeUnit::s);  // one short of it
        case 9: return within(1LL << 62, TimeUnit::d);  // its length saturates
        default: return within(4, TimeUnit::s);
    }
}

// A predicate whose fields are compared with constants, or keyed by the
// decided event's context or principal, or merely present.
inline C predicate(Random& r) {
    std::vector<NamedArg> args;
    // The `user` field, when present, is a constant, a request-context lookup, the principal's id,
    // or a wildcard.
    if (r.chance(45)) {
        switch (r.below(4)) {
            case 0: args.push_back(NamedArg{"user", str(r.pick(USERS))}); break;
            case 1: args.push_back(NamedArg{"user", ctx({"user"})}); break;
            case 2: args.push_back(NamedArg{"user", scope({"principal", "id"})}); break;
            default: args.push_back(NamedArg{"user", wild()}); break;
        }
    }
    if (r.chance(15)) args.push_back(NamedArg{"amount", lng(r.below(3))});
    if (r.chance(35)) args.push_back(NamedArg{"callerPrincipal", scope({"principal"})});
    // "a" appears twice, so it is drawn more often than "b" or "c".
    const char* const actions[] = {"a", "a", "b", "c"};
    return pred(r.pick(actions), std::move(args), r.chance(80) ? "request" : "response");
}

}  // namespace kestrum::testing::windows
