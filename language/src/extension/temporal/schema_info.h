// The questions the temporal type checker asks of the Cedar policy schema:
// finding entity types and actions, naming an action in messages, which
// entity types a monitor's scope admits for an action, and the type labels of
// `principal.<path>`, `resource.<path>` and `context.<path>` terms.
//
// Every question only reads the schema and never fails: what cannot be
// answered is absent, and the checker decides what that means.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cedar/schema.h"
#include "cedarify/lowering.h"
#include "extension/temporal/ast.h"

namespace kestrum {

// One action of a schema, with the schema it came from.
struct SchemaActionRef {
    const cedar::Schema* schema = nullptr;
    const cedar::SchemaAction* action = nullptr;
};

// `{ns}::{name}` (or the name alone for an absent or empty namespace), parsed
// as an entity type name and looked up; absent when either fails.
const cedar::SchemaEntityType* lookup_entity_type(const cedar::Schema& schema,
                                                  std::optional<std::string_view> namespace_text,
                                                  std::string_view name);

// The action `{ns}::Action` (or `Action`) with the raw id (escapes decoded, as
// action scopes and predicates hold it); absent when the namespace text is not
// a Cedar name or the schema lacks the action.
std::optional<SchemaActionRef> lookup_action(const cedar::Schema& schema,
                                             std::optional<std::string_view> namespace_text,
                                             std::string_view id);

// `App::read` for App::Action::"read", `read` for Action::"read"; the id
// debug-escaped.
std::string action_display_name(const SchemaActionRef& action);

bool filter_admits_type(const SchemaActionRef& action, const ScopeFilter& filter,
                        const cedar::EntityType& type);

// Whether some principal type and some resource type of the action pass the
// monitor's filters; an action without principal (resource) types never does.
bool scope_admits_type(const SchemaActionRef& action, const ScopeFilter& principal_filter,
                       const ScopeFilter& resource_filter);

// "entity:<Name>" for exactly one admitted candidate, "entity" for several,
// absent for none.
std::optional<std::string> scope_type_label(const std::vector<cedar::EntityType>& candidates,
                                            const SchemaActionRef& action, const ScopeFilter& filter);
std::optional<std::string> principal_scope_label(const SchemaActionRef& action, const ScopeFilter& filter);
std::optional<std::string> resource_scope_label(const SchemaActionRef& action, const ScopeFilter& filter);

// The type of `principal.<path>` / `resource.<path>` over every admitted
// candidate entity type.
struct ScopeAttrType {
    struct Known {
        std::string label;
        bool operator==(const Known&) const = default;
    };
    struct Undeclared {
        std::vector<std::string> entity_types;  // printed names, sorted
        std::string attribute;
        bool operator==(const Undeclared&) const = default;
    };
    struct NotRecord {
        std::string attribute;
        bool operator==(const NotRecord&) const = default;
    };
    struct Conflicting {
        std::vector<std::string> types;  // distinct labels, sorted
        bool operator==(const Conflicting&) const = default;
    };
    std::variant<Known, Undeclared, NotRecord, Conflicting> value;

    bool operator==(const ScopeAttrType&) const = default;
};

// Absent for an empty path, a root other than "principal"/"resource", no
// admitted candidate, or a candidate the schema does not declare.
std::optional<ScopeAttrType> scope_attr_path_type(const SchemaActionRef& action, std::string_view root,
                                                  const std::vector<std::string>& path,
                                                  const ScopeFilter& filter);
// The label of a `Known` answer; absent otherwise.
std::optional<std::string> resolved_scope_attr_type(const SchemaActionRef& action, std::string_view root,
                                                    const std::vector<std::string>& path,
                                                    const ScopeFilter& filter);

// The type of `context.<path>` for one action.
struct ContextFieldType {
    struct Known {
        std::string label;
        bool operator==(const Known&) const = default;
    };
    struct NoContextField {
        bool operator==(const NoContextField&) const = default;
    };
    struct MissingField {
        std::string field;
        bool operator==(const MissingField&) const = default;
    };
    struct NotRecord {
        std::string field;
        bool operator==(const NotRecord&) const = default;
    };
    std::variant<Known, NoContextField, MissingField, NotRecord> value;

    bool operator==(const ContextFieldType&) const = default;
};

ContextFieldType record_attr_path_type(const SchemaActionRef& action, const std::vector<std::string>& path);

// Labels as the schema declares a type: the `type_label` of the type, except
// that `ipaddr`, `datetime` and `duration` keep their own names ("ipaddr",
// "array<datetime>", ...). `type_label` calls them all "string", which a
// string literal beside them may stand for; a value of another type never is.
std::string declared_type_label(const cedar::ResolvedType& type);
// The declared label of `context.<path>` where `record_attr_path_type` is
// `Known`; absent otherwise.
std::optional<std::string> declared_context_field_label(const SchemaActionRef& action,
                                                        const std::vector<std::string>& path);
// The declared label of `principal.<path>` / `resource.<path>` where every
// admitted candidate declares it with the same one; absent otherwise.
std::optional<std::string> declared_scope_attr_label(const SchemaActionRef& action, std::string_view root,
                                                     const std::vector<std::string>& path,
                                                     const ScopeFilter& filter);

// One request environment a rule is judged in, as Cedar's validator judges a
// policy once per environment: an action of the rule's scope with one
// principal type and one resource type that action applies to and the rule's
// scope (`is T`, `== T::"id"`, `is T in ...`, `in T::"id"`) admits.
struct RequestEnvironment {
    SchemaActionRef action;
    const cedar::EntityType* principal = nullptr;
    const cedar::EntityType* resource = nullptr;
};

// The environments of `action` the filters admit, by principal type, then
// resource type, in the schema's order.
std::vector<RequestEnvironment> request_environments(const SchemaActionRef& action,
                                                     const ScopeFilter& principal_filter,
                                                     const ScopeFilter& resource_filter);

// The environments of one action: every admitted principal type with every
// admitted resource type. Each question about a term reads one of these
// lists at most: a context field the action alone, an attribute its root's
// types.
struct ActionEnvironments {
    SchemaActionRef action;
    std::vector<const cedar::EntityType*> principals;  // in the schema's order
    std::vector<const cedar::EntityType*> resources;

    std::size_t size() const { return principals.size() * resources.size(); }
    // The environment of one principal and one resource of the lists.
    RequestEnvironment at(std::size_t principal, std::size_t resource) const {
        return RequestEnvironment{action, principals[principal], resources[resource]};
    }
};

// Absent where the filters leave the action no environment.
std::optional<ActionEnvironments> action_environments(const SchemaActionRef& action,
                                                      const ScopeFilter& principal_filter,
                                                      const ScopeFilter& resource_filter);

// What a term's declared type hangs on in an environment: the action (a
// context field), the principal type, the resource type, or none of them.
enum class TermAxis { None, Action, Principal, Resource };
TermAxis term_axis(const Term& term);

// The environments of a rule's actions (those the schema lacks or the scope
// leaves without environments are left out), in the rule's order.
struct RuleEnvironments {
    std::vector<ActionEnvironments> actions;

    // One environment for each distinct answer the question of `term` may
    // have: one per action for a context field, one per distinct principal
    // (resource) type for a principal (resource) attribute, first met first;
    // none for any other term.
    std::vector<RequestEnvironment> one_per_answer(const Term& term) const;
};

RuleEnvironments rule_environments(const cedar::Schema& schema, const std::vector<ActionPair>& actions,
                                   const ScopeFilter& principal_filter, const ScopeFilter& resource_filter);

// The filter that admits exactly `type`, to judge one environment with the
// questions above.
ScopeFilter only_type(const cedar::EntityType& type);

// The type the schema declares, in `environment`, for `context.<path>` (in
// the action's context) or `principal.<path>` / `resource.<path>` (in that
// environment's entity type); nullptr where it declares none, and for any
// other term. Literal typing, validation and so the run time all take a
// field's or attribute's type from here.
const cedar::ResolvedType* declared_type_in(const RequestEnvironment& environment, const Term& term);

// The name of the type a string literal is read as beside a value of `type`:
// "ipaddr", "datetime" or "duration", else empty (a string).
std::string_view literal_type_of(const cedar::ResolvedType* type);

}  // namespace kestrum
