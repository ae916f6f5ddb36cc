// Relativization of temporal monitors to the universal pins: past-time
// operators are rewritten so that they only look at time points whose event
// agrees with the current request on every universal pin. `formerly` gets
// the pin condition conjoined to its body (unless an event predicate already
// anchors it); `previous` and `since` become conditions over fresh time-point
// variables ("__pin_{base}{n}") built from `exists`, `tp`, `formerly`,
// comparisons and `count`.
#pragma once

#include <cstdint>
#include <vector>

#include "event_schema/expand.h"
#include "extension/temporal/ast.h"

namespace kestrum {

// One per monitor; the counter numbers the fresh names and starts at 0.
struct RelativizationContext {
    const std::vector<ExpandedEvent>& events;
    const std::vector<EventPin>& universal_pins;
    std::uint64_t counter = 0;
};

// The rewritten condition; `condition` is only read. Operator chains are
// walked with an explicit stack, so their length is not limited.
TemporalCondition relativize_condition(RelativizationContext& context,
                                       const TemporalCondition& condition);

// Whether the pin's field mirrors its target: a context pin whose field path
// equals its target path, or `callerPrincipal` = `principal`, or
// `callerResource` = `resource`.
bool is_canonical_pin(const EventPin& pin);

// Whether an event predicate pins the condition to the event at its point:
// a predicate, an `and` with one anchored side, an `or` with two, an
// `exists` around an anchored body.
bool is_event_anchored(const TemporalCondition& condition);

}  // namespace kestrum
