// The temporal type checker: every temporal block of a compiled program
// against the Cedar policy schema and the expanded event schema. It runs only
// inside validation; compiling and authorizing never do.
//
// Per monitor, in this order: the predicate check (one message at most,
// spanning the whole block), window caps, entity literals, field access and
// the pin targets a request may lack (per action in scope), conjuncts that do
// not vary with the current timepoint, typing and what `String` binders join
// (per action), and sums. A field-access or typing message found at one place
// for several actions is one finding; where it holds in some request
// environments only, it names them (see `EnvironmentFindings`), and once
// unqualified where it holds in all.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "cedarify/lowering.h"
#include "parser/errors.h"
#include "validate/condition_walk.h"
#include "validate/diagnostics.h"

namespace kestrum {

using CurrentVariables = std::set<std::string>;

using TemporalFinding = KindedFinding<FindingKind>;

// Findings in the policy source, monitors in order.
std::vector<TemporalFinding> check_temporal_monitors(const std::vector<TemporalMonitor>& monitors,
                                                     const CheckContext& context);

// Whether a conjunct depends on the event at the current timepoint. Appends a
// finding for every operator body, `since` side, `exists` body and aggregate
// body that does not.
bool varies_with_timepoint(const TemporalCondition& condition, const CurrentVariables& current_variables,
                           std::vector<NodeFinding>& findings);

// Adds the variables that predicates bind below `condition` through `&&`,
// `||`, past-time operators, `exists` bodies and refinement bases (not through
// `!` or aggregates).
void collect_predicate_variables(const TemporalCondition& condition, CurrentVariables& current_variables);

}  // namespace kestrum
