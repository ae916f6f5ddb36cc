// Relativization of temporal monitors to the universal pins: past-time
// operators are rewritten so that they only look at time points whose event
// agrees with the current request on every universal pin. `formerly` gets
// the pin condition conjoined to its body (unless an event predicate already
// anchors it); `previous` and `since` become conditions over fresh time-point
// variables ("__pin_{base}{n}") built from `exists`, `tp`, `formerly`,
// comparisons and `count`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "event_schema/expand.h"
#include "extension/temporal/ast.h"

namespace kestrum {

// Condition nodes that relativization may build for one monitor. Each nested
// `previous` doubles its rewritten body and each `since` triples it, so a
// short text could otherwise exhaust memory. A compile also bounds the nodes
// of all monitors together, in proportion to its input (api/assemble.h).
inline constexpr std::uint64_t RELATIVIZATION_NODE_BUDGET = 1'000'000;

// One per monitor; the counter numbers the fresh names and starts at 0.
// `nodes_built` counts against `node_limit`, which a compile lowers below
// RELATIVIZATION_NODE_BUDGET when less is left of its whole-program limit.
// The pin condition names every expanded event; it is built once, on first
// need, and every place that needs it shares it. A compile hands it on from
// one monitor's context to the next, so the program holds one pin condition
// however many monitors it has. Its nodes are not in `nodes_built`: it grows
// with the schema, not with the monitor.
struct RelativizationContext {
    const std::vector<ExpandedEvent>& events;
    const std::vector<EventPin>& universal_pins;
    std::uint64_t counter = 0;
    std::uint64_t nodes_built = 0;
    std::uint64_t node_limit = RELATIVIZATION_NODE_BUDGET;
    std::shared_ptr<const TemporalCondition> pin_condition = nullptr;
};

// The rewritten condition; `condition` is only read. Operator chains are
// walked with an explicit stack, so their length is not limited. Fails with
// a message naming `node_limit` when the nodes built would pass it.
std::expected<TemporalCondition, std::string> relativize_condition(RelativizationContext& context,
                                                                   const TemporalCondition& condition);

// Number of condition nodes the tree holds, those inside `sum` and `count`
// bodies included; a shared subtree (the pin condition) counts nothing.
std::uint64_t condition_node_count(const TemporalCondition& condition);

// Whether the pin's field mirrors its target: a context pin whose field path
// equals its target path, or `callerPrincipal` = `principal`, or
// `callerResource` = `resource`.
bool is_canonical_pin(const EventPin& pin);

// Whether an event predicate pins the condition to the event at its point:
// a predicate, an `and` with one anchored side, an `or` with two, an
// `exists` around an anchored body.
bool is_event_anchored(const TemporalCondition& condition);

}  // namespace kestrum
