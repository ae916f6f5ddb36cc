// Type labels of temporal terms and binders, how labels are written in
// messages, and the typing pass that the checker runs once per action of a
// monitor: predicate arguments against the types their event declares, both
// operands of every comparison, and every `tp` binder.
//
// A label is "boolean", "int", "string", "decimal", "object", "never",
// "timepoint", "entity", "entity:<Name>", "array", "array<label>" or
// "array<?>" (elements with missing or differing labels).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cedar/schema.h"
#include "cedarify/lowering.h"
#include "extension/temporal/schema_info.h"
#include "validate/condition_walk.h"

namespace kestrum {

using VariableTypes = std::map<std::string, std::string>;

struct TypingContext {
    const cedar::Schema& schema;
    const VariableTypes& variable_types;
    std::optional<SchemaActionRef> action;
    const ScopeFilter& principal_filter;
    const ScopeFilter& resource_filter;
    std::vector<NodeFinding>& findings;
};

std::optional<std::string> term_type_label(const Term& term, const VariableTypes& variable_types,
                                           const std::optional<SchemaActionRef>& action,
                                           const ScopeFilter& principal_filter,
                                           const ScopeFilter& resource_filter);

// (name, label) of a binder whose slot is a plain name.
std::optional<std::pair<std::string, std::string>> binder_type_label(const TypedBinder& binder);

// "mixed-type array" for "array<?>", `User` for "entity:User", element labels
// written the same way inside "array<...>".
std::string display_type_label(const std::string& label);

bool is_entity_label(const std::string& label);
bool predicate_argument_matches(const std::string& expected, const std::string& actual);
bool equality_matches(const std::string& left, const std::string& right);
bool ordering_matches(const std::string& left, const std::string& right);

// The namespace a predicate's action path names: its segments without a last
// "Action", joined with "::"; absent when none remain.
std::optional<std::string> predicate_namespace(const std::vector<std::string>& action_path);

// The typing rules of one node (predicates, comparisons, `tp`); other nodes
// give nothing.
void check_condition_types(const TemporalCondition& node, TypingContext& context);

}  // namespace kestrum
