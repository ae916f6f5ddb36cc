// Type labels of temporal terms and binders, how labels are written in
// messages, and the typing pass that the checker runs once per action of a
// monitor: predicate arguments against the types their event declares, both
// operands of every comparison, and every `tp` binder.
//
// A label is "boolean", "int", "string", "decimal", "object", "never",
// "timepoint", "entity", "entity:<Name>", "array", "array<label>" or
// "array<?>" (elements with missing or differing labels).
//
// Beside them, declared labels: the same, except that a value the schema
// declares `ipaddr`, `datetime` or `duration` (a field, an attribute, a binder
// of that type, a string literal read as that type) is labelled by that name.
// The labels call these "string" and so cannot tell that such a value is
// never equal to a string or to another of them; the declared labels judge
// only those comparisons, and their findings are written with the types as
// the schema declares them.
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

// Labels of a rule's `principal.` and `resource.` attributes, by the
// attribute's text and the action: each asked once however many comparisons
// read the attribute. The filters are the rule's.
struct LabelMemo {
    using Key = std::pair<std::string, const cedar::SchemaAction*>;
    // The declared label in each environment of the action.
    std::map<Key, std::vector<std::optional<std::string>>> declared;
    // The label over the action's admitted types (`term_type_label`).
    std::map<Key, std::optional<std::string>> labels;
};

struct TypingContext {
    const cedar::Schema& schema;
    const VariableTypes& variable_types;
    std::optional<SchemaActionRef> action;
    const ScopeFilter& principal_filter;
    const ScopeFilter& resource_filter;
    std::vector<NodeFinding>& findings;
    // The declared labels of variables; absent: none has one.
    const VariableTypes* declared_types = nullptr;
    // The environments of `action`; absent: found from the filters.
    const ActionEnvironments* environments = nullptr;
    LabelMemo* memo = nullptr;
};

std::optional<std::string> term_type_label(const Term& term, const VariableTypes& variable_types,
                                           const std::optional<SchemaActionRef>& action,
                                           const ScopeFilter& principal_filter,
                                           const ScopeFilter& resource_filter);

// (name, label) of a binder whose slot is a plain name.
std::optional<std::pair<std::string, std::string>> binder_type_label(const TypedBinder& binder);

// The declared label of a term; variables read `declared_variables`.
std::optional<std::string> term_declared_label(const Term& term, const VariableTypes& declared_variables,
                                               const std::optional<SchemaActionRef>& action,
                                               const ScopeFilter& principal_filter,
                                               const ScopeFilter& resource_filter);
// (name, declared label) of a binder whose slot is a plain name: a binder
// declared `ipaddr`, `datetime` or `duration` (last segment) is labelled so.
std::optional<std::pair<std::string, std::string>> binder_declared_label(const TypedBinder& binder);
// Whether a binder with a plain name is declared `String`.
bool is_string_binder(const TypedBinder& binder);
// Enters a binder into both maps, as `binder_type_label` and
// `binder_declared_label` label it; a later entry of a name replaces an
// earlier one. A `String` binder gets no declared label: bound at an address
// it holds an address, so only what it joins can be judged (see
// `BinderJoins`).
void enter_typed_binder(const TypedBinder& binder, VariableTypes& variable_types, VariableTypes& declared_types);

// A declared label as the schema writes the type: `String`, `Long`, `Bool`,
// `decimal`, `ipaddr`, `User`, `Set<ipaddr>`, `record`; a type name brief, as
// a message quotes it.
std::string schema_type_text(const std::string& declared_label);

// What declared labels say of two terms met in a predicate argument or an
// `==` / `!=`: nothing when a label is absent or neither names `ipaddr`,
// `datetime` or `duration` (the labels judge those alone); else whether
// values of the two can ever be equal.
enum class DeclaredMatch { Unknown, Match, Never };
DeclaredMatch declared_match(const std::optional<std::string>& left, const std::optional<std::string>& right,
                             bool equality);

// A term as a message names it: `context.input.ip`, `principal.addr`, `a`,
// `$w` for a macro's binder (`written_term`).
std::string operand_text(const Term& term);

// "mixed-type array" for "array<?>", `User` for "entity:User", element labels
// written the same way inside "array<...>"; a type name brief, as a message
// quotes it.
std::string display_type_label(const std::string& label);

bool is_entity_label(const std::string& label);
bool predicate_argument_matches(const std::string& expected, const std::string& actual);
bool equality_matches(const std::string& left, const std::string& right);
bool ordering_matches(const std::string& left, const std::string& right);

// The namespace a predicate's action path names: its segments without a last
// "Action", joined with "::"; absent when none remain.
std::optional<std::string> predicate_namespace(const std::vector<std::string>& action_path);

// The typing rules of one node (predicates, comparisons, `tp`); other nodes
// give nothing. A finding that holds in some environments of the action
// only carries them (`NodeFinding::where`); any other holds in all of them.
void check_condition_types(const TemporalCondition& node, TypingContext& context);

}  // namespace kestrum
