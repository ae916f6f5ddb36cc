// Three term checks of the temporal type checker, run on the terms of every
// comparison and predicate (array elements one by one):
//   check_entity_literal  an entity literal names a schema entity type, and an
//                         enumerated type's literal uses a permitted id;
//   check_field_access    `principal.<path>`, `resource.<path>` and
//                         `context.<path>` resolve for the action under test;
//   check_sum_summand     the variable a `sum` adds up is declared `Long`.
// Plus `check_pin_targets`, beside field access: the pins a predicate's event
// attaches to it, whose targets a request may lack.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cedar/schema.h"
#include "cedarify/lowering.h"
#include "event_schema/expand.h"
#include "extension/temporal/schema_info.h"
#include "request_context.h"
#include "validate/condition_walk.h"

namespace kestrum {

// Whether the last "::" segment of a type path (or the whole path) is "Action".
bool is_action_type_name(std::string_view type_path);

// Findings carry the span of the node holding the term.
void check_entity_literal(const Term& term, const cedar::Schema& schema, const TemporalCondition& node,
                          std::vector<NodeFinding>& findings);
// With the action's `environments`, a finding carries those it holds in
// (see `NodeFinding::where`), but one whose message names the action.
void check_field_access(const Term& term, const SchemaActionRef& action, const ScopeFilter& principal_filter,
                        const ScopeFilter& resource_filter, const TemporalCondition& node,
                        std::vector<NodeFinding>& findings, const ActionEnvironments* environments = nullptr);

// Each context pin of a look-back whose target a request of `action` may
// lack: an optional attribute along the path, or the `output` entry no
// request carries. Such a request matches no event under the pin. `node` is
// the predicate whose event carries the pins, where a target that does not
// resolve is left to `check_field_access` (the pins are its arguments), or a
// look-back without predicates, judged under the pins every event declares,
// where such a target is reported here, naming the pin and the action.
// Findings carry the span of `node`.
void check_pin_targets(const std::vector<EventPin>& pins, const SchemaActionRef& action,
                       const TemporalCondition& node, std::vector<NodeFinding>& findings);

// The summand's type is its nearest binder's; `around` holds the binders in
// force at the comparison. Findings carry the span of the aggregate.
void check_sum_summand(const Term& term, const BinderScope& around, std::vector<NodeFinding>& findings);

}  // namespace kestrum
