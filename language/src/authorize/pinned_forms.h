// The relativized forms of `previous` and `since` read back from the trees
// relativization writes (with time-point variables and counts), so that
// they can be judged for what they mean rather than as written.
//
// With Π the pin condition (an `||` of the expanded events' predicates that
// carry the decided event's pin values):
// - `previous within W X` becomes
//     exists ti. exists tj. tp(ti) && R && tj < ti &&
//       !(exists tk. formerly within W (Π && tp(tk)) && R && tp(ti) && tj < tk && tk < ti)
//   with R = formerly within W (X && tp(tj));
// - `L since within W R` becomes
//     exists ti. exists tj. exists na. exists nb.
//       tp(ti) && R' && (count ... Π ...) == na && (count ... Π && L ...) == nb && na == nb
//   with R' = formerly within W (R && tp(tj)).
#pragma once

#include <optional>

#include "extension/temporal/ast.h"

namespace kestrum {

struct PinnedPreviousParts {
    const TemporalCondition* body;  // X, with Π in front unless anchored
    const TemporalCondition* pins;  // Π
    const WithinSpec* within;
};

struct PinnedSinceParts {
    const TemporalCondition* right;  // R, with Π in front unless anchored
    const TemporalCondition* pins;   // Π
    const TemporalCondition* left;   // L
    const WithinSpec* within;
};

// The pieces of the pinned form of `previous`, or nullopt when `condition` is not one.
std::optional<PinnedPreviousParts> pinned_previous_parts(const TemporalCondition& condition);
// The pieces of the pinned form of `since`, or nullopt when `condition` is not one.
std::optional<PinnedSinceParts> pinned_since_parts(const TemporalCondition& condition);

}  // namespace kestrum
