// Monitors kept up to date as events arrive, so that judging them at the
// newest event costs the same whatever the length of the history.
//
// A monitor is summarised when it is built with `&&`, `||` and `!` from these
// pieces, each over a predicate whose fields are compared with constants, with
// the decided event's context or scope, or (for the aggregates) bound to the
// one variable the aggregate reads:
// - `formerly within W P`, and a predicate alone (it matches the newest event);
// - the built-in aggregates compared with a value: `count_within`
//   (`count for t. where (formerly within W (P && tp(t)))`), `sum_within`
//   (`sum a for a, t. where (formerly within W (P(a) && tp(t)))`) and
//   `count_distinct_within` (`count for k. where (formerly within W P(k))`),
//   and `bind` of one of them (`exists n. (aggregate == n && rest)`); P
//   may be a boolean over predicates of one event, read as a signed sum of
//   windows (signed_patterns.h), and for distinct values a conjunction;
// - `formerly` or `previous` of `count_within` compared with a constant,
//   or such a comparison `since` a conjunction of predicates,
//   P a boolean over predicates as above, pinned or not, in either order
//   (pinned_counted_look_backs.h), when P reads no term of the decided
//   event but the pins'; else of one predicate keyed by any terms, among
//   them the pins', in either order, but the pinned `since` in time order
//   only (counted_look_backs.h);
// - any look-back without binders of its own (no `exists` but the pinned
//   forms', no aggregate, no `tp`), nested to any depth: `formerly`,
//   `previous`, `since` and their pinned forms over `!`, `&&`, `||`,
//   comparisons and predicates whose fields are compared with constants or
//   with terms of the decided event, judged by the look-back monitor
//   (look_back_monitor.h).
// Per predicate it keeps, for each value of the compared fields, the events
// inside the window (one entry per time point, trimmed as time moves on) and
// what the monitor reads of them: their count, their sum or their distinct
// values. A value whose events have all left the window is forgotten, so
// memory follows the window, not the history (for nested look-backs, once
// the value's events have left every window). Windows are trimmed by time,
// so they hold only while time points never decrease. A summary made for
// time points that may go back keeps instead every time point of every
// value, in order, and reads a window as a range of them: a later event may
// look back to any earlier time point, so memory follows the history.
// Nested look-backs are the look-back monitor's either way, which handles
// any order.
#pragma once

#include <cstddef>
#include <memory>

#include "authorize/windows.h"
#include "extension/temporal/ast.h"
#include "interpreter/bindings.h"

namespace kestrum {

// Summaries are built and judged recursively: structure deeper than this is
// left to the look-back monitor, which walks it with a stack of its own.
inline constexpr int MAX_SUMMARY_DEPTH = 64;

class MonitorSummary {
public:
    virtual ~MonitorSummary() = default;
    // Takes in the event at `position`, the newest of the history.
    virtual void observe(History history, std::size_t position) = 0;
    // The monitor at the newest event `i`, whose environment is `bindings`.
    virtual bool holds(History history, std::size_t i, const Bindings& bindings) = 0;
    // The keys it keeps something for, over all its windows: what its memory
    // grows with. A key leaves some time after its events have left the window.
    virtual std::size_t keys_kept() const = 0;
    // How many times, over all events and decisions so far, the state kept
    // for a key, or for keys of equal state together, was brought up to
    // date: what keys cost besides their memory.
    virtual std::size_t key_slots_moved() const = 0;
};

// A summary of the condition, or nullptr when it is not of the shapes above;
// `order` tells whether the time points it will take in may go back.
std::unique_ptr<MonitorSummary> summarise(const TemporalCondition& condition,
                                          summaries::TimeOrder order = summaries::TimeOrder::NeverBack);

}  // namespace kestrum
