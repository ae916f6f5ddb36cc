// `formerly within W (A && formerly within V B)`, B an event predicate
// keyed by terms of the decided request (the key's own events), A an event
// of the world: a predicate or a disjunction of them (the pin condition)
// reading only terms B reads, or nothing, possibly with `!B` beside it (an
// event that is not the key's own). V is at least W.
//
// The look-back monitor keeps such a condition per key and marks, at every
// event of the world, each key whose own events lie within V before it:
// every key at nearly every event, and once time points went back, marks
// that differ per key forever. Here an event moves only its own key and the
// world's events, in either order of time points (see the .cc).
#pragma once

#include <memory>

#include "authorize/window_summaries.h"
#include "extension/temporal/ast.h"

namespace kestrum {

// The monitor of `condition`, or nullptr when it is not of that shape.
std::unique_ptr<MonitorSummary> judge_formerly_after_own_events(const TemporalCondition& condition);

}  // namespace kestrum
