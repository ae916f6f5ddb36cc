/*
 * Term-level schema checks used by the temporal type checker, each appending `NodeFinding`s for a
 * condition node. Entity literals must name a schema entity type, and an id must be permitted
 * where the type is an enum. `principal.…`, `resource.…` and `context.…` paths must resolve for
 * the action. A context pin whose target a request may lack is reported. A `sum` must add a
 * `Long`-typed binder. `for_each_element` flattens array terms, so every check sees only non-array
 * terms. Field-access findings can be narrowed to the request environments where they hold,
 * through `add_of_environments`.
 */
#include "validate/term_checks.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/brief.h"
#include "base/join.h"

namespace kestrum {

namespace {

using base::join;

// These patterns are filled at run time through `fmt::runtime`, which skips compile-time checking.
// A call that passes fewer arguments than a pattern's placeholders makes fmt throw at run time, so
// a pattern and its call sites must change together.
constexpr std::string_view MSG_UNKNOWN_ENTITY_TYPE = "unknown entity type `{}`; {}";
constexpr std::string_view MSG_KNOWN_ENTITY_TYPES = "known entity types: {}";
constexpr std::string_view MSG_NO_ENTITY_TYPES = "the schema declares no entity types";
constexpr std::string_view MSG_ENUM_ID = "`{}` is an enum entity type; `\"{}\"` is not one of its permitted ids ({})";

// Indexed placeholders let the root (`{1}`) appear twice: once in the description and once in the
// suggested `is <type>` narrowing.
constexpr std::string_view MSG_SCOPE_UNDECLARED =
    "`{0}` does not resolve for every entity the rule's `{1}` may be: `{2}` declares no attribute `{3}`, so "
    "for those requests the comparison can never match and the condition is permanently false. Narrow the "
    "rule's scope (`{1} is <type>`) if only some types are meant.";
constexpr std::string_view MSG_SCOPE_NOT_RECORD = "`{}` accesses a field of a non-record type in `{}`";
constexpr std::string_view MSG_SCOPE_CONFLICTING =
    "`{}` has a different type on each entity the action's `{}` may be (`{}`), so the condition cannot be "
    "checked against one type; it is evaluated whichever entity the request carries";
// `{1}` is the first context segment, repeated in the `context.{1}` spelling.
constexpr std::string_view MSG_NO_CONTEXT_FIELD = "action `{0}` has no context field `{1}` for `context.{1}`";
constexpr std::string_view MSG_MISSING_FIELD = "record has no field `{}` in `context.{}` path";
constexpr std::string_view MSG_CONTEXT_NOT_RECORD = "`{}` accesses a field of a non-record type";

constexpr std::string_view MSG_OPTIONAL_PIN_TARGET =
    "action `{}` may be requested without `context.{}`, the target of a pin: such a request matches no event "
    "under the pin, so it escapes every look-back the pin scopes; {}";
constexpr std::string_view FIX_DECLARE_REQUIRED = "declare `{}` required";
// Has no placeholder: it is returned as the whole remedy for paths rooted at the output attribute.
constexpr std::string_view FIX_PIN_THE_REQUEST = "no request carries `context.output`; pin a field of the request";
// A look-back without predicates holds its pins nowhere else: the finding
// names the pin and the action, since several of each may share the place.
constexpr std::string_view MSG_UNRESOLVED_PIN_TARGET =
    "pin `{}` targets `context.{}`, which action `{}` cannot carry ({}): its requests match no event under the "
    "pin, so they escape every look-back the pin scopes";
// The three reasons below become the parenthesised `{}` of MSG_UNRESOLVED_PIN_TARGET.
constexpr std::string_view WHY_NO_CONTEXT_FIELD = "its context has no field `{}`";
constexpr std::string_view WHY_MISSING_FIELD = "`context.{}` has no field `{}`";
constexpr std::string_view WHY_NOT_RECORD = "`context.{}` is not a record";

constexpr std::string_view MSG_SUM_TIMEPOINT =
    "cannot sum `{0}`: sum requires a `Long` summand, but `{0}` is `Timepoint`. Timepoints are ordinal "
    "positions, not quantities \u2014 use a Timepoint in the `for (\u2026)` binders to keep per-timepoint rows, "
    "not as the value being summed.";
constexpr std::string_view MSG_SUM_DECIMAL =
    "cannot sum `{0}`: sum requires a `Long` summand, but `{0}` is `Decimal`. Kestrum arithmetic operates only "
    "on `Long` values, not decimals.";
constexpr std::string_view MSG_SUM_OTHER = "cannot sum `{0}`: sum requires a `Long` summand, but `{0}` is `{1}`.";

// Runs `check` on the term, or on each element of an array term (arrays of
// arrays included), in order.
template <typename Check>
void for_each_element(const Term& term, Check&& check) {
    // Recurses before calling `check`, so the check never sees an array term itself, only its
    // leaves. An empty array calls it zero times. For example, `[[a], b]` checks `a`, then `b`.
    if (const auto* array = std::get_if<Term::Array>(&term.value)) {
        for (const auto& element : array->elements) for_each_element(element, check);
        return;
    }
    check(term);
}

void check_one_entity_literal(const Term::Entity& entity, const cedar::Schema& schema,
                              const TemporalCondition& node, std::vector<NodeFinding>& findings) {
    // Literals of action types are not checked against the entity types: their last segment is
    // "Action".
    if (is_action_type_name(entity.type_path)) return;
    // The path splits at its last "::". For example, "A::B::User" gives namespace "A::B" and name
    // "User". With no "::", the namespace is absent and the name is the whole path.
    const std::size_t cut = entity.type_path.rfind("::");
    std::optional<std::string_view> ns;
    std::string_view name = entity.type_path;
    if (cut != std::string::npos) {
        // These views point into `entity.type_path`, which outlives the lookup below.
        ns = std::string_view(entity.type_path).substr(0, cut);
        name = std::string_view(entity.type_path).substr(cut + 2);
    }
    const cedar::SchemaEntityType* type = lookup_entity_type(schema, ns, name);
    if (type == nullptr) {
        std::vector<std::string> known;
        // The list of known types is built only when the lookup fails, so it is used only in the
        // message.
        for (const auto& [type_name, _] : schema.entity_types()) known.push_back(type_name.to_string());
        // An empty schema gets its own sentence instead of an empty list.
        const std::string second = known.empty()
                                       ? std::string(MSG_NO_ENTITY_TYPES)
                                       : fmt::format(fmt::runtime(MSG_KNOWN_ENTITY_TYPES), base::brief_list(known));
        findings.push_back(node_finding(
            FindingKind::UnknownEntityType,
            fmt::format(fmt::runtime(MSG_UNKNOWN_ENTITY_TYPE), base::brief(entity.type_path), second), node));
        return;
    }
    // Types with no enum id set accept any id.
    if (!type->enum_ids) return;
    for (const auto& id : *type->enum_ids) {
        // Any one matching id is enough: the check returns on the first match.
        if (id == entity.id) return;
    }
    std::vector<std::string> ids;
    for (const auto& id : *type->enum_ids) ids.push_back(fmt::format("\"{}\"", id));
    // A declared but empty id set rejects every id, and the message then lists "(none)".
    const std::string permitted = ids.empty() ? std::string("(none)") : base::brief_list(ids);
    findings.push_back(node_finding(FindingKind::EnumId,
                                    fmt::format(fmt::runtime(MSG_ENUM_ID), base::brief(entity.type_path),
                                                base::brief(entity.id), permitted),
                                    node));
}

// A field-access finding of some environments of the action, named before
// the message where the rule's other environments do not find it.
void add_of_environments(NodeFinding finding, const ActionEnvironments* environments, EnvironmentBlock block,
                         std::vector<NodeFinding>& findings) {
    // Without environments the finding is pushed unscoped, as holding for the whole rule. With
    // environments it gets the block and is marked to name that block before its message.
    if (environments != nullptr) {
        finding.where.push_back(std::move(block));
        finding.where_first = true;
    }
    findings.push_back(std::move(finding));
}

void check_scope_field(const Term::ScopeField& field, const SchemaActionRef& action,
                       const ScopeFilter& principal_filter, const ScopeFilter& resource_filter,
                       const TemporalCondition& node, const ActionEnvironments* environments,
                       std::vector<NodeFinding>& findings) {
    // A bare `principal` or `resource` has no attribute path to resolve.
    if (field.path.size() < 2) return;
    const std::string& root = field.path.front();
    // Roots other than the two scope variables, such as `context`, are handled by
    // check_context_field or not at all.
    if (root != "principal" && root != "resource") return;
    const std::string path_text = base::brief(join(field.path, "."));
    const ScopeFilter& filter = root == "principal" ? principal_filter : resource_filter;
    // The root is dropped: for example, `principal.dept.name` asks for `["dept", "name"]` on the
    // principal's types.
    const std::vector<std::string> rest(field.path.begin() + 1, field.path.end());
    const auto answer = scope_attr_path_type(action, root, rest, filter);
    // No answer means the path resolves, so there is nothing to report.
    if (!answer) return;
    EnvironmentBlock block;
    // The block starts as every principal and resource of the action. Only the Undeclared case
    // narrows it below.
    if (environments != nullptr) block = whole_action(*environments);
    if (const auto* undeclared = std::get_if<ScopeAttrType::Undeclared>(&answer->value)) {
        // It holds where the root is of a type that lacks the attribute.
        if (environments != nullptr) {
            auto& types = root == "principal" ? block.principals : block.resources;
            // This keeps only the root's types that lack the attribute. `binary_search` needs
            // `undeclared->entity_types` sorted in the order of `to_string`. For example, with
            // principals User and Admin and entity_types ["User"], only User remains.
            std::erase_if(types, [&](const cedar::EntityType* type) {
                return !std::ranges::binary_search(undeclared->entity_types, type->to_string());
            });
        }
        // The kind is Plain, so the message must explain itself: no hint is attached.
        add_of_environments(node_finding(FindingKind::Plain, fmt::format(fmt::runtime(MSG_SCOPE_UNDECLARED), path_text, root,
                                                     join(undeclared->entity_types, "`, `"), base::brief(undeclared->attribute)),
                                         node),
                            environments, std::move(block), findings);
    } else if (const auto* not_record = std::get_if<ScopeAttrType::NotRecord>(&answer->value)) {
        add_of_environments(
            node_finding(FindingKind::NotRecord, fmt::format(fmt::runtime(MSG_SCOPE_NOT_RECORD), base::brief(not_record->attribute), path_text), node),
            environments, std::move(block), findings);
    } else if (const auto* conflicting = std::get_if<ScopeAttrType::Conflicting>(&answer->value)) {
        // Conflicting types are reported on the whole action, because no single environment is
        // wrong on its own.
        add_of_environments(node_finding(FindingKind::Plain, fmt::format(fmt::runtime(MSG_SCOPE_CONFLICTING), path_text, root,
                                                     join(conflicting->types, "`, `")),
                                         node),
                            environments, std::move(block), findings);
    }
}

void check_context_field(const Term::ContextField& field, const SchemaActionRef& action,
                         const TemporalCondition& node, const ActionEnvironments* environments,
                         std::vector<NodeFinding>& findings) {
    // A bare `context` has no field to resolve.
    if (field.path.empty()) return;
    const auto answer = record_attr_path_type(action, field.path);
    // The message names the action itself.
    if (std::holds_alternative<ContextFieldType::NoContextField>(answer.value)) {
        findings.push_back(node_finding(
            FindingKind::Plain, fmt::format(fmt::runtime(MSG_NO_CONTEXT_FIELD), base::brief(action_display_name(action)), base::brief(field.path.front())), node));
        return;
    }
    EnvironmentBlock block;
    if (environments != nullptr) block = whole_action(*environments);
    // The remaining two cases are scoped to the whole action when environments are given.
    if (const auto* missing = std::get_if<ContextFieldType::MissingField>(&answer.value)) {
        add_of_environments(
            node_finding(FindingKind::MissingRecordField, fmt::format(fmt::runtime(MSG_MISSING_FIELD), base::brief(missing->field), base::brief(join(field.path, "."))), node),
            environments, std::move(block), findings);
    } else if (const auto* not_record = std::get_if<ContextFieldType::NotRecord>(&answer.value)) {
        add_of_environments(
            node_finding(FindingKind::NotRecord, fmt::format(fmt::runtime(MSG_CONTEXT_NOT_RECORD), base::brief(not_record->field)), node), environments,
            std::move(block), findings);
    }
}

// The remedy for a `context.<path>` that a request may lack, or none when
// every attribute along the path is required or the path does not resolve.
std::optional<std::string> optional_target_fix(const SchemaActionRef& action, const std::vector<std::string>& path) {
    // An empty path has no target and so no remedy.
    if (path.empty()) return std::nullopt;
    const cedar::RecordType* record = action.action->context.get();
    std::vector<std::string> optional;  // `context.`-rooted, outermost first
    // `reached` grows one segment at a time. For example, path ["a", "b"] with `b` optional
    // records "context.a.b" only.
    std::string reached = "context";
    for (const auto& segment : path) {
        const cedar::ResolvedAttribute* attribute = record == nullptr ? nullptr : record->find(segment);
        // A path that does not resolve gets no remedy here. Such a path is left to the
        // unresolved-target finding or to field access.
        if (attribute == nullptr) return std::nullopt;
        reached += "." + segment;
        if (!attribute->required) optional.push_back(reached);
        const bool is_record = attribute->type.kind == cedar::ResolvedType::Kind::Record;
        // A non-record attribute leaves `record` null, so any further segment fails at the lookup
        // above.
        record = is_record ? attribute->type.record.get() : nullptr;
    }
    // This test runs after the walk, so an output path gets this remedy only if it resolves. It
    // gets it whatever the required flags say.
    if (path.front() == OUTPUT_ATTRIBUTE) return std::string(FIX_PIN_THE_REQUEST);
    if (optional.empty()) return std::nullopt;
    // Every optional segment is listed, outermost first. For example, "declare `context.a``,
    // `context.a.b` required" comes from ["context.a", "context.a.b"].
    return fmt::format(fmt::runtime(FIX_DECLARE_REQUIRED), join(optional, "`, `"));
}

// Why `context.<path>` does not resolve for the action, or none when it does.
std::optional<std::string> unresolved_context_field(const SchemaActionRef& action,
                                                    const std::vector<std::string>& path) {
    const cedar::RecordType* record = action.action->context.get();
    for (std::size_t i = 0; i < path.size(); ++i) {
        // `reached` holds the segments before `i`, used to name the parent in the reasons.
        const std::vector<std::string> reached(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i));
        const cedar::ResolvedAttribute* attribute = record == nullptr ? nullptr : record->find(path[i]);
        // A first segment that is missing, or a context that is absent, is reported as a missing
        // context field.
        if (i == 0 && attribute == nullptr) return fmt::format(fmt::runtime(WHY_NO_CONTEXT_FIELD), path[i]);
        // A deeper segment under a non-record gives this reason. For example, ["a", "b"] with `a`
        // a Long gives "`context.a` is not a record".
        if (record == nullptr) return fmt::format(fmt::runtime(WHY_NOT_RECORD), join(reached, "."));
        // The parent record exists but does not declare this segment.
        if (attribute == nullptr) return fmt::format(fmt::runtime(WHY_MISSING_FIELD), join(reached, "."), path[i]);
        const bool is_record = attribute->type.kind == cedar::ResolvedType::Kind::Record;
        record = is_record ? attribute->type.record.get() : nullptr;
    }
    // Every segment resolved. An empty path also ends here, with no reason.
    return std::nullopt;
}

}  // namespace

// Only the last "::" segment counts: "Ns::Action" and "Action" are true, "MyAction" is false.
bool is_action_type_name(std::string_view type_path) {
    const std::size_t cut = type_path.rfind("::");
    const std::string_view last = cut == std::string_view::npos ? type_path : type_path.substr(cut + 2);
    return last == "Action";
}

void check_entity_literal(const Term& term, const cedar::Schema& schema, const TemporalCondition& node,
                          std::vector<NodeFinding>& findings) {
    for_each_element(term, [&](const Term& t) {
        if (const auto* entity = std::get_if<Term::Entity>(&t.value)) {
            check_one_entity_literal(*entity, schema, node, findings);
        }
    });
}

void check_field_access(const Term& term, const SchemaActionRef& action, const ScopeFilter& principal_filter,
                        const ScopeFilter& resource_filter, const TemporalCondition& node,
                        std::vector<NodeFinding>& findings, const ActionEnvironments* environments) {
    for_each_element(term, [&](const Term& t) {
        if (const auto* scope = std::get_if<Term::ScopeField>(&t.value)) {
            check_scope_field(*scope, action, principal_filter, resource_filter, node, environments, findings);
        } else if (const auto* context = std::get_if<Term::ContextField>(&t.value)) {
            check_context_field(*context, action, node, environments, findings);
        }
    });
}

void check_pin_targets(const std::vector<EventPin>& pins, const SchemaActionRef& action,
                       const TemporalCondition& node, std::vector<NodeFinding>& findings) {
    // A predicate holds its pins as arguments, whose targets field access
    // resolves; any other look-back holds them nowhere but here.
    const bool pins_attached = std::holds_alternative<TemporalCondition::Predicate>(node.kind);
    // Each pin is judged separately, so one look-back can produce several findings.
    for (const EventPin& pin : pins) {
        if (pin.target != PinTarget::Context) continue;  // the scope is in every request
        if (!pins_attached) {
            // Only look-backs without predicates report unresolved targets here. For predicates,
            // field access on the arguments already does it.
            if (auto why = unresolved_context_field(action, pin.target_path)) {
                findings.push_back(node_finding(
                    FindingKind::UnresolvedPinTarget, fmt::format(fmt::runtime(MSG_UNRESOLVED_PIN_TARGET), join(pin.field_path, "."),
                                join(pin.target_path, "."), action_display_name(action), *why),
                    node));
            }
        }
        // This runs for every context pin, attached or not. A target that does not resolve gets no
        // remedy, so it is reported at most once, by the branch above.
        const auto fix = optional_target_fix(action, pin.target_path);
        if (!fix) continue;
        findings.push_back(node_finding(FindingKind::Plain, fmt::format(fmt::runtime(MSG_OPTIONAL_PIN_TARGET),
                                                    action_display_name(action), join(pin.target_path, "."), *fix),
                                        node));
    }
}

void check_sum_summand(const Term& term, const BinderScope& around, std::vector<NodeFinding>& findings) {
    for_each_element(term, [&](const Term& t) {
        const auto* agg = std::get_if<Term::AggregateTerm>(&t.value);
        // Counts and aggregate terms without an aggregate are not checked here.
        if (agg == nullptr || !agg->aggregate) return;
        const auto* sum = std::get_if<Aggregate::Sum>(&agg->aggregate->kind);
        // Only a summand bound by a plain name can be looked up among the binders.
        if (sum == nullptr || sum->bound_var.kind != BinderSlot::Kind::Name) return;
        const std::string x = written_name(sum->bound_var.text);
        const TypedBinder* binder = summand_binder(*sum, around);
        // A summand with no binder in scope is left to other checks.
        if (binder == nullptr) return;
        std::string message;
        if (std::holds_alternative<BinderType::Timepoint>(binder->ty.value)) {
            message = fmt::format(fmt::runtime(MSG_SUM_TIMEPOINT), x);
        } else {
            // Any binder type that is not Timepoint is read as Named. Only its last segment
            // decides, so "Ns::Long" passes as Long.
            const auto& segments = std::get<BinderType::Named>(binder->ty.value).segments;
            const std::string last = segments.empty() ? std::string() : segments.back();
            if (last == "Long") return;
            // Both spellings of decimal get the dedicated message.
            if (last == "decimal" || last == "Decimal") {
                message = fmt::format(fmt::runtime(MSG_SUM_DECIMAL), x);
            } else {
                message = fmt::format(fmt::runtime(MSG_SUM_OTHER), x, binder_type_name(binder->ty));
            }
        }
        // The span is the aggregate's, not the whole comparison node's, so the report points at
        // the `sum`.
        findings.push_back(NodeFinding{FindingKind::Summand, std::move(message), agg->aggregate->start, agg->aggregate->end});
    });
}

}  // namespace kestrum
