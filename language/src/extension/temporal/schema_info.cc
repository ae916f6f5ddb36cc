/*
 * Answers the temporal checker's schema questions by walking Cedar schema records one attribute at
 * a time. `walk_record_path` does the descent; `walk_entity_path` and `walk_context_path` turn its
 * stopping point into per-candidate or per-context answers. Scope questions first pass each
 * candidate entity type through `filter_admits_type`, then merge the candidates' answers into one
 * result. For environments, `action_environments` keeps the admitted principal and resource types
 * of one action, `RuleEnvironments::one_per_answer` picks one environment per distinct answer, and
 * `declared_type_in` answers one term in one environment. Each function only reads the schema, and
 * `SchemaActionRef` pointers are dereferenced as given.
 */
#include "extension/temporal/schema_info.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/escape.h"
#include "event_schema/expand.h"

namespace kestrum {

namespace {

// An empty namespace counts as absent, so "" yields "Action" rather than "::Action".
std::string action_type_text(std::optional<std::string_view> namespace_text) {
    if (namespace_text && !namespace_text->empty()) return fmt::format("{}::Action", *namespace_text);
    return "Action";
}

// Only the basename is kept, so `App::User` is labelled "entity:User".
std::string unqualified_name(const cedar::EntityType& type) { return type.basename.str(); }

// Any root other than "principal" selects the resource types, so callers must reject other roots
// before calling this.
const std::vector<cedar::EntityType>& candidates_of(const SchemaActionRef& action, std::string_view root) {
    return root == "principal" ? action.action->principal_types : action.action->resource_types;
}

// A Record kind whose record pointer is null counts as no record, so a walk stops there rather
// than dereferencing it.
bool is_record(const cedar::ResolvedType& type) {
    return type.kind == cedar::ResolvedType::Kind::Record && type.record != nullptr;
}

// How one candidate entity type answers a scope path.
struct CandidateAnswer {
    // Label means the path resolved (or fell back to the uid's `id`/`type`); Missing means a
    // record lacked the segment; NotRecord means the segment follows a type that is no record.
    enum class Kind { Label, Missing, NotRecord };
    Kind kind = Kind::Label;
    std::string name;       // Missing / NotRecord: the candidate's printed name
    std::string label;      // Label
    std::size_t index = 0;  // Missing / NotRecord: the failing segment
};

// How far a path reaches into a record: the type at its end, or the segment
// where it stops and why.
struct PathWalk {
    const cedar::ResolvedType* type = nullptr;  // set when every segment is declared
    std::size_t index = 0;                      // else the segment it stops at,
    bool not_record = false;                    // as the type before it is no record, or the record lacks it
};

// Example: for `{address, city}` with `address` a record holding `city: String`, step 0 finds
// `address` and descends, and step 1 returns city's type. For `{name, x}` with `name` a string,
// step 1 sees a null level and returns {nullptr, 1, true}. An empty path returns {nullptr, 0,
// false}, which looks like a miss at segment 0, so callers reject empty paths first.
PathWalk walk_record_path(const cedar::RecordType& record, std::span<const std::string> path) {
    const cedar::RecordType* level = &record;
    const cedar::ResolvedType* type = nullptr;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // A null level means the previous segment's type is no record, and the failure is charged
        // to this segment.
        if (level == nullptr) return {nullptr, i, true};
        const cedar::ResolvedAttribute* attribute = level->find(path[i]);
        if (attribute == nullptr) return {nullptr, i, false};
        type = &attribute->type;
        level = is_record(*type) ? type->record.get() : nullptr;
    }
    return {type, 0, false};
}

// Reads `path.front()`, so the path must be non-empty, which `admitted_answers` ensures.
CandidateAnswer walk_entity_path(const cedar::SchemaEntityType& entity, const std::vector<std::string>& path) {
    CandidateAnswer answer;
    const PathWalk walk = walk_record_path(*entity.attributes, path);
    if (walk.type != nullptr) {
        answer.label = type_label(*walk.type);
    } else if (walk.index == 0 && (path.front() == "id" || path.front() == "type")) {
        // An undeclared `id` or `type` is the uid's own text.
        if (path.size() == 1) {
            // A bare `principal.id` or `principal.type` reads as a string.
            answer.label = "string";
        } else {
            // `principal.id.x` goes past the uid's string text, so it is reported as no record at
            // segment 1.
            answer.kind = CandidateAnswer::Kind::NotRecord;
            answer.index = 1;
        }
    } else {
        // Any other failure, including an undeclared first segment, keeps the walk's own index and
        // reason.
        answer.kind = walk.not_record ? CandidateAnswer::Kind::NotRecord : CandidateAnswer::Kind::Missing;
        answer.index = walk.index;
    }
    // Named in messages only; printing every candidate's name made each
    // question cost a text per entity type.
    if (answer.kind != CandidateAnswer::Kind::Label) answer.name = entity.name.to_string();
    return answer;
}

// The answer of every candidate the filter admits; absent for no admitted
// candidate or one the schema does not declare.
std::optional<std::vector<CandidateAnswer>> admitted_answers(const SchemaActionRef& action, std::string_view root,
                                                             const std::vector<std::string>& path,
                                                             const ScopeFilter& filter) {
    // An empty path has no first segment to walk, so the answer is absent.
    if (path.empty()) return std::nullopt;
    if (root != "principal" && root != "resource") return std::nullopt;
    std::vector<CandidateAnswer> answers;
    for (const auto& candidate : candidates_of(action, root)) {
        if (!filter_admits_type(action, filter, candidate)) continue;
        const cedar::SchemaEntityType* entity = action.schema->entity_type(candidate);
        // One admitted candidate the schema lacks makes the whole answer absent; it is not merely
        // skipped.
        if (entity == nullptr) return std::nullopt;
        answers.push_back(walk_entity_path(*entity, path));
    }
    if (answers.empty()) return std::nullopt;
    return answers;
}

// What `context.<path>` reaches, or why it reaches nothing.
struct ContextWalk {
    const cedar::ResolvedType* type = nullptr;
    ContextFieldType failure;
};

// A first segment the context lacks is NoContextField, and a deeper failure names the segment.
// Example: with context `{req: {ip}}`, the path `{req, port}` stops at index 1 of a record, giving
// MissingField{"port"}, while `{foo}` gives NoContextField.
ContextWalk walk_context_path(const SchemaActionRef& action, const std::vector<std::string>& path) {
    const cedar::RecordType* context = action.action->context.get();
    if (path.empty() || context == nullptr) return {nullptr, {ContextFieldType::NoContextField{}}};
    const PathWalk walk = walk_record_path(*context, path);
    if (walk.type != nullptr) return {walk.type, {}};
    if (walk.index == 0) return {nullptr, {ContextFieldType::NoContextField{}}};
    if (walk.not_record) return {nullptr, {ContextFieldType::NotRecord{path[walk.index]}}};
    return {nullptr, {ContextFieldType::MissingField{path[walk.index]}}};
}

}  // namespace

const cedar::SchemaEntityType* lookup_entity_type(const cedar::Schema& schema,
                                                  std::optional<std::string_view> namespace_text,
                                                  std::string_view name) {
    const std::string text = namespace_text && !namespace_text->empty()
                                 ? fmt::format("{}::{}", *namespace_text, name)
                                 : std::string(name);
    // Text that is not a valid Cedar name finds no type rather than failing.
    auto parsed = cedar::Name::parse(text);
    if (!parsed) return nullptr;
    return schema.entity_type(*parsed);
}

std::optional<SchemaActionRef> lookup_action(const cedar::Schema& schema,
                                             std::optional<std::string_view> namespace_text,
                                             std::string_view id) {
    // The uid is built from its parts, not parsed from text: an id holding
    // quotes or backslashes needs no escaping that way.
    auto type = cedar::Name::parse(action_type_text(namespace_text));
    if (!type) return std::nullopt;
    // The id goes in verbatim as the uid's id.
    const cedar::SchemaAction* action = schema.action(cedar::EntityUid{std::move(*type), std::string(id), {}});
    if (action == nullptr) return std::nullopt;
    return SchemaActionRef{&schema, action};
}

// Example: type `App::Action`, id `read` gives "App::read". For type `Action`, its 6 characters
// are not longer than the 8 of "::Action", so only the escaped id "read" remains.
std::string action_display_name(const SchemaActionRef& action) {
    const cedar::EntityUid& uid = action.action->uid;
    const std::string type = uid.type.to_string();
    const std::string id = base::escape_debug(uid.id);
    constexpr std::string_view suffix = "::Action";
    if (type.size() > suffix.size() && type.ends_with(suffix)) {
        return fmt::format("{}::{}", type.substr(0, type.size() - suffix.size()), id);
    }
    return id;
}

// `Any` admits every type, and `Is` admits the one type whose printed name matches. `Uid` admits
// its own type, plus, when `descendants` is set, a declared type that the named type's schema
// entry lists among its descendants.
bool filter_admits_type(const SchemaActionRef& action, const ScopeFilter& filter, const cedar::EntityType& type) {
    if (std::holds_alternative<ScopeFilter::Any>(filter.value)) return true;
    const std::string printed = type.to_string();
    if (const auto* is = std::get_if<ScopeFilter::Is>(&filter.value)) return printed == is->entity_type;
    const auto& uid = std::get<ScopeFilter::Uid>(filter.value);
    if (printed == uid.entity_type) return true;
    if (!uid.descendants || action.schema->entity_type(type) == nullptr) return false;
    // Looked up by name: scanning every entity type here made each check
    // grow with the schema.
    const cedar::SchemaEntityType* ancestor = action.schema->entity_type(std::string_view(uid.entity_type));
    // The found type must print exactly as the filter's text before its descendant set is trusted.
    return ancestor != nullptr && ancestor->name.to_string() == uid.entity_type &&
           ancestor->descendants.contains(type);
}

bool scope_admits_type(const SchemaActionRef& action, const ScopeFilter& principal_filter,
                       const ScopeFilter& resource_filter) {
    // `any_of` over an empty list is false, so an action with no principal or resource types
    // admits nothing.
    const auto admits_one = [&](const std::vector<cedar::EntityType>& types, const ScopeFilter& filter) {
        return std::any_of(types.begin(), types.end(),
                           [&](const cedar::EntityType& t) { return filter_admits_type(action, filter, t); });
    };
    return admits_one(action.action->principal_types, principal_filter) &&
           admits_one(action.action->resource_types, resource_filter);
}

// Example: with candidates `User` and `App::Admin` both admitted, `passing` is 2 and the label is
// "entity". With only `App::Admin` admitted, it is "entity:Admin".
std::optional<std::string> scope_type_label(const std::vector<cedar::EntityType>& candidates,
                                            const SchemaActionRef& action, const ScopeFilter& filter) {
    const cedar::EntityType* only = nullptr;
    std::size_t passing = 0;
    for (const auto& candidate : candidates) {
        if (!filter_admits_type(action, filter, candidate)) continue;
        // Only the first admitted candidate is kept; it matters only when it is the single one.
        if (++passing == 1) only = &candidate;
    }
    if (passing == 0) return std::nullopt;
    if (passing == 1) return "entity:" + unqualified_name(*only);
    return "entity";
}

std::optional<std::string> principal_scope_label(const SchemaActionRef& action, const ScopeFilter& filter) {
    return scope_type_label(action.action->principal_types, action, filter);
}

std::optional<std::string> resource_scope_label(const SchemaActionRef& action, const ScopeFilter& filter) {
    return scope_type_label(action.action->resource_types, action, filter);
}

std::optional<ScopeAttrType> scope_attr_path_type(const SchemaActionRef& action, std::string_view root,
                                                  const std::vector<std::string>& path,
                                                  const ScopeFilter& filter) {
    auto admitted = admitted_answers(action, root, path, filter);
    if (!admitted) return std::nullopt;
    const std::vector<CandidateAnswer>& answers = *admitted;

    // Any failing candidate outweighs every label, so a path that is undeclared somewhere is never
    // reported as Known.
    std::vector<const CandidateAnswer*> failures;
    for (const auto& answer : answers) {
        if (answer.kind != CandidateAnswer::Kind::Label) failures.push_back(&answer);
    }
    if (!failures.empty()) {
        // A stable sort by printed name makes the chosen failure, and the order of `entity_types`,
        // independent of the schema's candidate order.
        std::stable_sort(failures.begin(), failures.end(),
                         [](const CandidateAnswer* a, const CandidateAnswer* b) { return a->name < b->name; });
        const CandidateAnswer& first = *failures.front();
        // If the first failure by name is NotRecord, it alone is reported, and other failures are
        // dropped.
        if (first.kind == CandidateAnswer::Kind::NotRecord) {
            return ScopeAttrType{ScopeAttrType::NotRecord{path[first.index]}};
        }
        ScopeAttrType::Undeclared undeclared{{}, path[first.index]};
        // Collects only Missing failures at the first one's segment. Example: `User` and `Group`
        // both lacking `dept` at segment 0 give Undeclared{["Group", "User"], "dept"}. A candidate
        // missing a deeper segment is left out.
        for (const CandidateAnswer* failure : failures) {
            if (failure->kind == CandidateAnswer::Kind::Missing && failure->index == first.index) {
                undeclared.entity_types.push_back(failure->name);
            }
        }
        return ScopeAttrType{std::move(undeclared)};
    }

    // The set sorts and deduplicates the labels; its views point into `answers`, which outlives
    // it. Example: `User` giving "long" and `Group` giving "string" yields Conflicting{["long",
    // "string"]}.
    std::set<std::string_view> labels;
    for (const auto& answer : answers) labels.insert(answer.label);
    if (labels.size() == 1) return ScopeAttrType{ScopeAttrType::Known{std::string(*labels.begin())}};
    return ScopeAttrType{ScopeAttrType::Conflicting{{labels.begin(), labels.end()}}};
}

std::optional<std::string> resolved_scope_attr_type(const SchemaActionRef& action, std::string_view root,
                                                    const std::vector<std::string>& path,
                                                    const ScopeFilter& filter) {
    auto answer = scope_attr_path_type(action, root, path, filter);
    if (!answer) return std::nullopt;
    // Conflicting, Undeclared and NotRecord answers all collapse to absent here.
    if (auto* known = std::get_if<ScopeAttrType::Known>(&answer->value)) return std::move(known->label);
    return std::nullopt;
}

ContextFieldType record_attr_path_type(const SchemaActionRef& action, const std::vector<std::string>& path) {
    ContextWalk walk = walk_context_path(action, path);
    // Failures pass through unchanged. Success uses plain `type_label`, unlike
    // `declared_context_field_label`, which keeps extension names.
    if (walk.type == nullptr) return std::move(walk.failure);
    return {ContextFieldType::Known{type_label(*walk.type)}};
}

std::string declared_type_label(const cedar::ResolvedType& type) {
    return type_label(type, StringReadLabel::ByName);
}

std::optional<std::string> declared_context_field_label(const SchemaActionRef& action,
                                                        const std::vector<std::string>& path) {
    const ContextWalk walk = walk_context_path(action, path);
    if (walk.type == nullptr) return std::nullopt;
    return declared_type_label(*walk.type);
}

std::optional<std::string> declared_scope_attr_label(const SchemaActionRef& action, std::string_view root,
                                                     const std::vector<std::string>& path,
                                                     const ScopeFilter& filter) {
    // Example: root "principal" with path `{dept}` builds the term `principal.dept`. That term
    // goes to `declared_type_in` per candidate, so this label matches what each environment
    // declares.
    if (path.empty() || (root != "principal" && root != "resource")) return std::nullopt;
    Term::ScopeField field{{std::string(root)}};
    field.path.insert(field.path.end(), path.begin(), path.end());
    const Term term{std::move(field)};
    // The type each admitted entity type declares, by the one function that
    // answers it per environment.
    std::optional<std::string> agreed;
    for (const auto& candidate : candidates_of(action, root)) {
        if (!filter_admits_type(action, filter, candidate)) continue;
        if (action.schema->entity_type(candidate) == nullptr) return std::nullopt;
        // Only the root's side of the environment is set, since `declared_type_in` reads only that
        // side for a scope field.
        RequestEnvironment environment{action};
        (root == "principal" ? environment.principal : environment.resource) = &candidate;
        std::string label;
        if (const cedar::ResolvedType* type = declared_type_in(environment, term)) {
            label = declared_type_label(*type);
        } else if (path.size() == 1 && (path.front() == "id" || path.front() == "type") &&
                   action.schema->entity_type(candidate)->attributes->find(path.front()) == nullptr) {
            // Repeats the uid fallback of `walk_entity_path`, but only for a single segment that
            // the entity does not declare itself.
            label = "string";
        } else {
            // A candidate that declares nothing for the path makes the whole answer absent.
            return std::nullopt;
        }
        // Two admitted candidates with different labels leave no single declared label. With no
        // admitted candidate, `agreed` stays empty and the result is absent.
        if (agreed && *agreed != label) return std::nullopt;
        agreed = std::move(label);
    }
    return agreed;
}

// The product is ordered principal first. Example: 2 principals by 3 resources give 6
// environments: p0r0, p0r1, p0r2, p1r0, p1r1, p1r2.
std::vector<RequestEnvironment> request_environments(const SchemaActionRef& action,
                                                     const ScopeFilter& principal_filter,
                                                     const ScopeFilter& resource_filter) {
    std::vector<RequestEnvironment> out;
    const auto found = action_environments(action, principal_filter, resource_filter);
    if (!found) return out;
    out.reserve(found->size());
    for (std::size_t p = 0; p < found->principals.size(); ++p) {
        for (std::size_t r = 0; r < found->resources.size(); ++r) out.push_back(found->at(p, r));
    }
    return out;
}

std::optional<ActionEnvironments> action_environments(const SchemaActionRef& action,
                                                      const ScopeFilter& principal_filter,
                                                      const ScopeFilter& resource_filter) {
    ActionEnvironments out{action, {}, {}};
    for (const cedar::EntityType& principal : action.action->principal_types) {
        if (filter_admits_type(action, principal_filter, principal)) out.principals.push_back(&principal);
    }
    for (const cedar::EntityType& resource : action.action->resource_types) {
        if (filter_admits_type(action, resource_filter, resource)) out.resources.push_back(&resource);
    }
    // `size()` is the product of the two lists, so either list being empty leaves the action
    // without environments.
    if (out.size() == 0) return std::nullopt;
    return out;
}

// A scope field rooted anywhere but `principal` or `resource`, or a term of any other kind,
// depends on no axis.
TermAxis term_axis(const Term& term) {
    if (std::holds_alternative<Term::ContextField>(term.value)) return TermAxis::Action;
    const auto* field = std::get_if<Term::ScopeField>(&term.value);
    if (field == nullptr || field->path.empty()) return TermAxis::None;
    if (field->path.front() == "principal") return TermAxis::Principal;
    if (field->path.front() == "resource") return TermAxis::Resource;
    return TermAxis::None;
}

RuleEnvironments rule_environments(const cedar::Schema& schema, const std::vector<ActionPair>& actions,
                                   const ScopeFilter& principal_filter, const ScopeFilter& resource_filter) {
    RuleEnvironments out;
    for (const auto& [namespace_text, id] : actions) {
        const auto action = lookup_action(schema, std::string_view(namespace_text), id);
        // Actions the schema lacks, or that the filters leave empty, are dropped, so every kept
        // entry has at least one principal and one resource.
        if (!action) continue;
        if (auto found = action_environments(*action, principal_filter, resource_filter)) {
            out.actions.push_back(*std::move(found));
        }
    }
    return out;
}

std::vector<RequestEnvironment> RuleEnvironments::one_per_answer(const Term& term) const {
    std::vector<RequestEnvironment> out;
    const TermAxis axis = term_axis(term);
    if (axis == TermAxis::None) return out;
    if (axis == TermAxis::Action) {
        // `at(0, 0)` is in range because `action_environments` only keeps actions whose lists are
        // both non-empty; a context field's answer depends only on the action.
        for (const ActionEnvironments& action : actions) out.push_back(action.at(0, 0));
        return out;
    }
    // Ordered by name: a schema may have many types, and many actions share them.
    std::set<cedar::EntityType> met;
    // An attribute's declared type depends only on the entity type, so each type is judged once,
    // in the first action that admits it. It is paired with that action's first resource (or
    // principal).
    for (const ActionEnvironments& action : actions) {
        const bool principal = axis == TermAxis::Principal;
        const auto& types = principal ? action.principals : action.resources;
        for (std::size_t k = 0; k < types.size(); ++k) {
            if (met.insert(*types[k]).second) out.push_back(principal ? action.at(k, 0) : action.at(0, k));
        }
    }
    return out;
}

// `Is` matches by printed name, so this filter admits exactly the types printing as `type` does.
ScopeFilter only_type(const cedar::EntityType& type) { return ScopeFilter{ScopeFilter::Is{type.to_string()}}; }

const cedar::ResolvedType* declared_type_in(const RequestEnvironment& environment, const Term& term) {
    // A default environment with no action declares nothing.
    if (environment.action.action == nullptr) return nullptr;
    if (const auto* field = std::get_if<Term::ContextField>(&term.value)) {
        return walk_context_path(environment.action, field->path).type;
    }
    const auto* field = std::get_if<Term::ScopeField>(&term.value);
    // A bare `principal` or `resource` has no attribute to look up, so paths shorter than two
    // declare nothing.
    if (field == nullptr || field->path.size() < 2) return nullptr;
    const std::string& root = field->path.front();
    const cedar::EntityType* type = root == "principal" ? environment.principal
                                    : root == "resource" ? environment.resource
                                                         : nullptr;
    if (type == nullptr) return nullptr;
    const cedar::SchemaEntityType* entity = environment.action.schema->entity_type(*type);
    if (entity == nullptr || entity->attributes == nullptr) return nullptr;
    // `subspan(1)` drops the root, so only the attribute segments are walked in the entity's
    // record.
    return walk_record_path(*entity->attributes, std::span(field->path).subspan(1)).type;
}

std::string_view literal_type_of(const cedar::ResolvedType* type) {
    // Only extension types that `is_string_read_extension` accepts yield a name. The view points
    // into the schema's type, so it lives as long as the schema.
    if (type == nullptr || type->kind != cedar::ResolvedType::Kind::Extension) return {};
    return is_string_read_extension(type->name) ? std::string_view(type->name) : std::string_view();
}

}  // namespace kestrum
