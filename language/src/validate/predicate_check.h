// Every predicate of a temporal condition must name an event that the
// expanded event schema derives for its action, and every field argument must
// be a declared leaf field of that event.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "event_schema/expand.h"
#include "extension/temporal/ast.h"
#include "validate/condition_walk.h"

namespace kestrum {

// `App::Action::"read"::request`, or `"read"::request` without a path; the id
// as it is.
std::string predicate_display(const std::vector<std::string>& action_path, const std::string& action_id,
                              const std::string& event_kind);

// The expanded event a predicate names (its action path, action id and event
// kind), or null.
const ExpandedEvent* find_predicate_event(const TemporalCondition::Predicate& predicate,
                                          const std::vector<ExpandedEvent>& events);

struct PredicateFinding {
    FindingKind kind;
    std::string message;

    bool operator==(const PredicateFinding&) const = default;
};

// The finding of the first failing predicate in walk order (operands left to
// right, the bodies of `sum`/`count` comparison operands included), or none.
std::optional<PredicateFinding> check_event_predicates(const TemporalCondition& condition,
                                                       const std::vector<ExpandedEvent>& events);

}  // namespace kestrum
