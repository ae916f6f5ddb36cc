// The actions a monitor or provider call applies to: the policy's action
// constraint made explicit against the policy schema. `in` constraints are
// expanded through the action hierarchy, the unconstrained scope to every
// declared action; declared actions that no request can name are dropped.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cedar/schema_fragment.h"
#include "cedarify/lowering.h"

namespace kestrum {

// Sorted by namespace text, then action id (bytes), without repeats. Pairs
// the schema does not declare are kept, for the augmentations to report.
// No input fails today; callers still treat the call as fallible.
std::expected<std::vector<ActionPair>, std::string> resolve_action_scope(const cedar::SchemaFragment& fragment,
                                                                        const ActionScope& scope);

// Whether the memberOf reference `ref`, held by an action of the namespace
// `holder_namespace`, names `pair`.
bool action_uid_matches(const cedar::ActionRef& ref, std::string_view holder_namespace, const ActionPair& pair);

}  // namespace kestrum
