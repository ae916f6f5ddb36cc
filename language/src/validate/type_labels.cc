/*
 * Gives terms short type labels and checks predicates, comparisons and `tp` binders with them,
 * appending `NodeFinding`s to the typing context. A plain label comes from `term_type_label`, and
 * a declared label from `term_declared_label`. The declared label keeps `ipaddr`, `datetime` and
 * `duration` where a field, binder or string literal is read as one. `labels_match` is used for
 * argument and equality compatibility. `declared_match` finds declared pairs that are never equal.
 * `judge_declared` applies that check in every request environment of the action. Principal and
 * resource types that give both sides the same labels are grouped, so each distinct pair is judged
 * once. Labels of scope attributes are cached per operand text and action in the context's memo.
 */
#include "validate/type_labels.h"

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>
#include <string_view>

#include <fmt/format.h>

#include "base/brief.h"
#include "base/escape.h"
#include "event_schema/expand.h"

namespace kestrum {

namespace {

// Array labels nest as "array<…>" and entity labels are "entity:" plus the type's last name
// segment. The parsers below rely on these exact spellings.
constexpr std::string_view ARRAY_OPEN = "array<";
constexpr std::string_view ENTITY_PREFIX = "entity:";

// The patterns below are filled through `fmt::runtime`, so a call must supply at least as many
// arguments as placeholders.
constexpr std::string_view MSG_ARGUMENT = "argument `{}` of `{}` expects `{}` but got `{}`";
constexpr std::string_view MSG_ORDERING = "comparison requires numeric operands on both sides, got `{}` and `{}`";
constexpr std::string_view MSG_EQUALITY = "equality requires both sides to have the same type, got `{}` and `{}`";
constexpr std::string_view MSG_TP =
    "`tp({0})` binds `{0}` to the current timepoint, but `{0}` is declared `{1}`; a `tp` variable must be "
    "declared `Timepoint`";

// Where the labels agree but the declared types never hold equal values.
constexpr std::string_view MSG_ARGUMENT_NEVER_EQUAL =
    "argument `{}` of `{}` is declared `{}` but its value is of type `{}`; values of these types are never equal, "
    "so the predicate never matches";
// The last `{}` is filled with NEVER_HOLDS for `==` and ALWAYS_HOLDS for `!=`.
constexpr std::string_view MSG_EQUALITY_NEVER_EQUAL =
    "`{}` compares values of types `{}` and `{}`, which are never equal, so the comparison {}";
constexpr std::string_view NEVER_HOLDS = "never holds";
constexpr std::string_view ALWAYS_HOLDS = "always holds";
// A string literal read as its field's type that spells no value of it.
constexpr std::string_view MSG_SPELLS_NOTHING =
    "`{0}` is declared `{1}`, and \"{2}\" spells no `{1}`; it matches nothing";

// "array<X>" with X its element label; false for anything else.
bool array_element(std::string_view label, std::string_view& element) {
    // Only one level is unwrapped. For example, "array<array<int>>" gives "array<int>". A plain
    // "array" returns false.
    if (label.size() <= ARRAY_OPEN.size() || !label.starts_with(ARRAY_OPEN) || !label.ends_with('>')) return false;
    element = label.substr(ARRAY_OPEN.size(), label.size() - ARRAY_OPEN.size() - 1);
    return true;
}

// Whether a declared label names `ipaddr`, `datetime` or `duration`, also as
// the element of a set.
bool names_string_read(const std::optional<std::string>& label) {
    if (!label) return false;
    std::string_view rest = *label;
    std::string_view element;
    while (array_element(rest, element)) rest = element;
    return is_string_read_extension(rest);
}

// A bare "entity" stands for an entity of unknown type and matches any entity label below.
bool is_entity(std::string_view label) { return label == "entity" || label.starts_with(ENTITY_PREFIX); }

// Shared by the argument and the equality match; array labels nest, so the
// element labels are compared in a loop.
bool labels_match(std::string_view expected, std::string_view actual, bool any_entities) {
    while (true) {
        // Equal labels match outright, including "array<?>" against itself.
        if (expected == actual) return true;
        if (is_entity(expected) && is_entity(actual)) {
            // Equality passes `any_entities`, so any two entity labels compare. Arguments instead
            // need the same type name, unless one side is the bare "entity".
            if (any_entities) return true;
            if (expected == "entity" || actual == "entity") return true;
            // Both labels carry the prefix here, so their remainders are compared. For example,
            // "entity:User" against "entity:Group" is false.
            return expected.substr(ENTITY_PREFIX.size()) == actual.substr(ENTITY_PREFIX.size());
        }
        std::string_view e_elem, a_elem;
        if (array_element(expected, e_elem) && array_element(actual, a_elem)) {
            // A mixed-type array never matches a typed one, for example "array<?>" against
            // "array<int>".
            if (e_elem == "?" || a_elem == "?") return false;
            expected = e_elem;
            actual = a_elem;
            continue;
        }
        // The label of an empty array, "array", matches any typed array on either side.
        if ((expected == "array" && actual.starts_with(ARRAY_OPEN)) ||
            (actual == "array" && expected.starts_with(ARRAY_OPEN))) {
            return true;
        }
        return false;
    }
}

// The label of a term, or with `declared` its declared label.
std::optional<std::string> term_label(const Term& term, const VariableTypes& variable_types,
                                      const std::optional<SchemaActionRef>& action,
                                      const ScopeFilter& principal_filter, const ScopeFilter& resource_filter,
                                      bool declared);

std::optional<std::string> array_label(const Term::Array& array, bool declared) {
    // An empty array has no element type to report.
    if (array.elements.empty()) return "array";
    // The elements are labelled without variables, action or filters. A variable or field inside
    // an array therefore has no label, and the array becomes "array<?>".
    static const VariableTypes no_variables;
    static const ScopeFilter no_filter;
    std::optional<std::string> first;
    for (std::size_t i = 0; i < array.elements.size(); ++i) {
        auto label = term_label(array.elements[i], no_variables, std::nullopt, no_filter, no_filter, declared);
        if (!label) return "array<?>";
        if (i == 0) {
            first = std::move(label);
        } else if (*label != *first) {
            return "array<?>";
        }
    }
    // Nested arrays label recursively: [[1], [2]] gives "array<array<int>>".
    return fmt::format("array<{}>", *first);
}

// The declared label of a term in one request environment: a field's or an
// attribute's by the type declared there, a literal's by the one type it is
// read as everywhere; absent for a literal read by what it meets, which is
// of that type in each environment.
std::optional<std::string> declared_label_in(const Term& term, const RequestEnvironment* environment,
                                             const TypingContext& context) {
    if (const auto* literal = std::get_if<Term::Str>(&term.value)) {
        // A literal with no readings is a plain string everywhere.
        if (literal->readings.empty()) return "string";
        // One reading that is not also a string fixes the literal's type. Any other mix gives no
        // declared label, because the literal then takes the type of what it meets.
        if (literal->readings.size() == 1 && !literal->also_string) return literal->readings.front().type;
        return std::nullopt;
    }
    if (environment != nullptr) {
        // The type declared in this environment takes precedence over the action-wide declared
        // label.
        if (const cedar::ResolvedType* type = declared_type_in(*environment, term)) return declared_type_label(*type);
    }
    static const VariableTypes no_variables;
    // The context may hold no declared types. An empty set then stands in, so every variable is
    // unlabelled.
    const VariableTypes& declared_types = context.declared_types ? *context.declared_types : no_variables;
    if (environment == nullptr) {
        return term_declared_label(term, declared_types, context.action, context.principal_filter,
                                   context.resource_filter);
    }
    // In one environment the filters narrow to that environment's single principal and resource
    // types.
    return term_declared_label(term, declared_types, context.action, only_type(*environment->principal),
                               only_type(*environment->resource));
}

// The environments of the context's action, from the checker or found
// here, and where the labels of attributes in them are kept.
struct EnvironmentsOf {
    std::optional<ActionEnvironments> found;
    const ActionEnvironments* environments = nullptr;
    LabelMemo local;
    LabelMemo* memo = nullptr;

    // The context's shared memo is used when present, otherwise this object's own. Copying is
    // deleted because `environments` may point into `found` and `memo` into `local`, and a copy
    // would keep pointing at the original's members.
    explicit EnvironmentsOf(const TypingContext& context)
        : environments(context.environments), memo(context.memo != nullptr ? context.memo : &local) {
        // Environments from the checker are used as they are. Without an action, none are sought.
        if (environments != nullptr || !context.action) return;
        found = action_environments(*context.action, context.principal_filter, context.resource_filter);
        // If `action_environments` yields nothing, `environments` stays null and callers judge the
        // terms as a whole.
        if (found) environments = &*found;
    }
    EnvironmentsOf(const EnvironmentsOf&) = delete;
    EnvironmentsOf& operator=(const EnvironmentsOf&) = delete;
};

// The declared labels of one side of a comparison over the environments of
// an action: one label for a side that hangs on no entity type, else one
// per principal (resource) type of the action, kept in the memo.
struct SideLabels {
    TermAxis axis = TermAxis::None;
    std::optional<std::string> single;
    const std::vector<std::optional<std::string>>* labels = nullptr;

    // Each side indexes only its own axis. A side on no entity axis returns its single label for
    // every pair.
    const std::optional<std::string>& at(std::size_t principal, std::size_t resource) const {
        if (axis == TermAxis::Principal) return (*labels)[principal];
        if (axis == TermAxis::Resource) return (*labels)[resource];
        return single;
    }
};

// Valid while `of` is.
SideLabels side_labels(const Term& term, const EnvironmentsOf& of, const TypingContext& context) {
    // Callers must first check that `of.environments` is non-null.
    const ActionEnvironments& environments = *of.environments;
    SideLabels side;
    side.axis = term_axis(term);
    if (side.axis != TermAxis::Principal && side.axis != TermAxis::Resource) {
        // A label that hangs on no entity type is the same in every environment, so the first one
        // is enough.
        const RequestEnvironment any = environments.at(0, 0);
        side.single = declared_label_in(term, &any, context);
        side.axis = TermAxis::None;  // a context field: one action at a time
        return side;
    }
    auto [entry, fresh] = of.memo->declared.try_emplace({operand_text(term), environments.action.action});
    side.labels = &entry->second;
    // A vector already in the memo is reused: labels are computed once per operand text and
    // action.
    if (!fresh) return side;
    const bool principal = side.axis == TermAxis::Principal;
    const std::size_t count = principal ? environments.principals.size() : environments.resources.size();
    entry->second.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        // The other axis is held at index 0, because a principal attribute's label depends only on
        // the principal type, and the same holds for resources.
        const RequestEnvironment one = principal ? environments.at(k, 0) : environments.at(0, k);
        entry->second.push_back(declared_label_in(term, &one, context));
    }
    return side;
}

// The environments of an action where two sides have one pair of declared
// labels, and what that pair says.
struct PairClass {
    std::optional<std::string> left;
    std::optional<std::string> right;
    DeclaredMatch match = DeclaredMatch::Unknown;
    EnvironmentBlock block;
};

// What the declared labels of two terms say over the environments of the
// context's action, judged once per distinct pair of labels: the pairs that
// are never equal with where they are, and whether another pair lets the
// sides be equal.
struct DeclaredVerdict {
    std::vector<PairClass> never;
    bool may_hold = false;
    bool matched = false;
    bool whole = false;  // judged without environments: no action

    bool some_never() const { return !never.empty(); }
    bool all_never() const { return some_never() && !may_hold; }
};

// The principal (resource) types of an action grouped by the labels the
// sides have on them: a side on another axis contributes nothing.
struct AxisGroup {
    std::optional<std::string> left;
    std::optional<std::string> right;
    std::vector<std::size_t> members;
    bool reads_string = false;  // a label of the group names `ipaddr`, `datetime` or `duration`
};

std::vector<AxisGroup> group_axis(TermAxis axis, std::size_t count, const SideLabels& left, const SideLabels& right) {
    using Key = std::pair<const std::optional<std::string>*, const std::optional<std::string>*>;
    static const std::optional<std::string> none;
    const auto before = [](const Key& a, const Key& b) {
        return std::tie(*a.first, *a.second) < std::tie(*b.first, *b.second);
    };
    std::vector<AxisGroup> groups;
    std::map<Key, std::size_t, decltype(before)> index(before);
    for (std::size_t k = 0; k < count; ++k) {
        // A side not on this axis contributes the shared empty label. For example, with the left
        // side on principals and the right on context, principals group by the left side's labels
        // alone.
        const Key key{left.axis == axis ? &(*left.labels)[k] : &none, right.axis == axis ? &(*right.labels)[k] : &none};
        // Groups keep the order in which they are first seen. For example, principal labels
        // [ipaddr, string, ipaddr] give group 0 with members 0 and 2, and group 1 with member 1.
        auto [entry, fresh] = index.try_emplace(key, groups.size());
        if (fresh) {
            groups.push_back(AxisGroup{*key.first, *key.second, {},
                                       names_string_read(*key.first) || names_string_read(*key.second)});
        }
        groups[entry->second].members.push_back(k);
    }
    return groups;
}

template <typename T>
std::vector<const T*> pick(const std::vector<const T*>& all, const std::vector<std::size_t>& members) {
    std::vector<const T*> out;
    out.reserve(members.size());
    for (const std::size_t k : members) out.push_back(all[k]);
    return out;
}

DeclaredVerdict judge_declared(const Term& left, const Term& right, bool equality, TypingContext& context,
                               const std::optional<std::optional<std::string>>& left_label = std::nullopt) {
    DeclaredVerdict verdict;
    const EnvironmentsOf of(context);
    // Without environments, one judgement over the action-wide labels is made. `whole` then keeps
    // the findings unscoped.
    if (of.environments == nullptr) {
        verdict.whole = true;
        PairClass one;
        one.left = left_label ? *left_label : declared_label_in(left, nullptr, context);
        one.right = declared_label_in(right, nullptr, context);
        one.match = declared_match(one.left, one.right, equality);
        if (one.match == DeclaredMatch::Never) {
            verdict.never.push_back(std::move(one));
        } else {
            verdict.may_hold = true;
            // Only an actual Match sets `matched`. An Unknown pair still counts as possibly
            // holding.
            verdict.matched = one.match == DeclaredMatch::Match;
        }
        return verdict;
    }
    const ActionEnvironments& environments = *of.environments;
    SideLabels left_side;
    if (left_label) {
        // A supplied left label sits on no axis, so it is the same in every environment.
        left_side.single = *left_label;
    } else {
        left_side = side_labels(left, of, context);
    }
    const SideLabels right_side = side_labels(right, of, context);
    const auto principals =
        group_axis(TermAxis::Principal, environments.principals.size(), left_side, right_side);
    const auto resources = group_axis(TermAxis::Resource, environments.resources.size(), left_side, right_side);

    // Only a pair naming `ipaddr`, `datetime` or `duration` can be never
    // equal; the others are judged together.
    const bool constant_reads_string =
        (left_side.axis == TermAxis::None && names_string_read(left_side.single)) ||
        (right_side.axis == TermAxis::None && names_string_read(right_side.single));
    // Every member of a group has the same labels, so the first member stands for the whole group.
    const auto judge = [&](const AxisGroup& principal, const AxisGroup& resource) {
        const std::size_t p = principal.members.front();
        const std::size_t r = resource.members.front();
        PairClass one{left_side.at(p, r), right_side.at(p, r), DeclaredMatch::Unknown, {}};
        one.match = declared_match(one.left, one.right, equality);
        if (one.match != DeclaredMatch::Never) {
            verdict.may_hold = true;
            verdict.matched = verdict.matched || one.match == DeclaredMatch::Match;
            return;
        }
        // A never-equal pair is scoped to exactly the principals and resources of the two groups.
        one.block = EnvironmentBlock{environments.action, pick(environments.principals, principal.members),
                                     pick(environments.resources, resource.members)};
        verdict.never.push_back(std::move(one));
    };
    // Resource groups are split by whether they involve an extension type, so plain groups need
    // not be judged one by one.
    std::vector<const AxisGroup*> resources_reading;
    bool some_resource_plain = false;
    for (const AxisGroup& resource : resources) {
        if (resource.reads_string) {
            resources_reading.push_back(&resource);
        } else {
            some_resource_plain = true;
        }
    }
    for (const AxisGroup& principal : principals) {
        // An extension type on a constant side, or on this principal group, makes every resource
        // group worth judging.
        if (constant_reads_string || principal.reads_string) {
            for (const AxisGroup& resource : resources) judge(principal, resource);
            continue;
        }
        // Plain pairs cannot be Never, because `declared_match` gives Unknown when neither label
        // names an extension type. So any plain resource group marks the verdict as possibly
        // holding without judging it.
        for (const AxisGroup* resource : resources_reading) judge(principal, *resource);
        if (some_resource_plain) verdict.may_hold = true;  // neither side reads a string as a value
    }
    return verdict;
}

// `term_type_label` of a term in the context's action; an attribute's asked
// once per action.
std::optional<std::string> context_type_label(const Term& term, TypingContext& context) {
    // The label is computed only when the memo does not already hold it.
    const auto label = [&] {
        return term_type_label(term, context.variable_types, context.action, context.principal_filter,
                               context.resource_filter);
    };
    const auto* field = std::get_if<Term::ScopeField>(&term.value);
    // Only scope attributes (`principal.x`, `resource.x` and deeper) are cached, and only when
    // there is a memo and an action. All other terms are labelled on each call.
    if (field == nullptr || field->path.size() < 2 || context.memo == nullptr || !context.action) return label();
    // The key pairs the operand text with the action, so the same text under another action is
    // labelled afresh.
    auto [entry, fresh] = context.memo->labels.try_emplace({operand_text(term), context.action->action});
    if (fresh) entry->second = label();
    return entry->second;
}

// The findings of a comparison that never holds, one per pair of declared
// types it is never equal under, each holding where that pair is met.
void add_never_findings(const DeclaredVerdict& verdict, const std::function<std::string(const PairClass&)>& message,
                        std::uint64_t start, std::uint64_t end, TypingContext& context) {
    // Each never-equal pair gives one finding. Only a verdict judged per environment attaches a
    // `where` block.
    for (const PairClass& one : verdict.never) {
        NodeFinding finding{FindingKind::NeverEqual, message(one), start, end};
        if (!verdict.whole) finding.where.push_back(one.block);
        context.findings.push_back(std::move(finding));
    }
}

// Each string literal of `term` (array elements too) read as a type it
// meets somewhere that spells no value of that type. Beside a field or an
// attribute (`other`), said of the environments that declare it that type.
void check_spellings(const Term& term, std::string_view field, const Term* other, std::uint64_t start,
                     std::uint64_t end, TypingContext& context) {
    // Array elements are checked one by one, and each is reported under the same span.
    if (const auto* array = std::get_if<Term::Array>(&term.value)) {
        for (const auto& element : array->elements) check_spellings(element, field, other, start, end, context);
        return;
    }
    const auto* str = std::get_if<Term::Str>(&term.value);
    if (str == nullptr) return;
    const EnvironmentsOf of(context);
    std::optional<SideLabels> declared;
    // Scoping needs the other side to be an entity attribute with known environments. Otherwise
    // the finding is left unscoped.
    if (other != nullptr && term_axis(*other) != TermAxis::None && of.environments != nullptr) {
        declared = side_labels(*other, of, context);
    }
    for (const Term::TypedReading& reading : str->readings) {
        // Readings with `extension` set are skipped. Only the other readings are reported.
        if (reading.extension) continue;
        // Escaping may lengthen the brief text eightfold: it is cut again.
        NodeFinding finding{FindingKind::SpellsNothing,
                            fmt::format(fmt::runtime(MSG_SPELLS_NOTHING), base::brief(field), base::brief(reading.type),
                                        base::brief(base::escape_debug(base::brief(str->text)))),
                            start, end};
        if (declared) {
            const ActionEnvironments& environments = *of.environments;
            EnvironmentBlock block = whole_action(environments);
            std::vector<std::size_t> members;
            const std::size_t count = declared->axis == TermAxis::Principal ? environments.principals.size()
                                      : declared->axis == TermAxis::Resource ? environments.resources.size()
                                                                             : 1;
            for (std::size_t k = 0; k < count; ++k) {
                // `at(k, k)` reads only the side's own axis, so the unused index is ignored.
                if (declared->at(k, k) == reading.type) members.push_back(k);
            }
            if (members.empty()) continue;  // not declared so in this action
            // The block is narrowed only on the axis that carries the declaration. The other axis
            // keeps all of its types.
            if (declared->axis == TermAxis::Principal) block.principals = pick(environments.principals, members);
            if (declared->axis == TermAxis::Resource) block.resources = pick(environments.resources, members);
            finding.where.push_back(std::move(block));
        }
        context.findings.push_back(std::move(finding));
    }
}

void check_predicate(const TemporalCondition::Predicate& predicate, TypingContext& context) {
    // The trailing "Action" segment is dropped before looking up the predicate's action.
    const auto ns = predicate_namespace(predicate.action_path);
    const auto own_action = lookup_action(context.schema, ns ? std::optional<std::string_view>(*ns) : std::nullopt,
                                          predicate.action_id);
    // Arguments of a predicate whose action does not resolve are not type-checked here.
    if (!own_action) return;
    for (const auto& arg : predicate.args) {
        const auto path = arg.path_segments();
        const auto declared = record_attr_path_type(*own_action, path);
        const auto* known = std::get_if<ContextFieldType::Known>(&declared.value);
        // An argument whose field has no known declared type is skipped.
        if (known == nullptr) continue;
        const auto actual = context_type_label(arg.value, context);
        // A value with no label, such as a wildcard or an unknown variable, is skipped.
        if (!actual) continue;
        const bool matches = predicate_argument_matches(known->label, *actual);
        const auto expected_declared = declared_context_field_label(*own_action, path);
        // The value stands on both sides, but the field's declared label replaces the left. The
        // judgement is therefore field against value in each environment.
        const DeclaredVerdict verdict =
            judge_declared(arg.value, arg.value, false, context, std::optional(expected_declared));
        // Never in some environments and not in others: said of those,
        // whatever the labels, which judge all of them as one.
        if (verdict.some_never() && (matches || !verdict.all_never())) {
            add_never_findings(
                verdict,
                [&](const PairClass& one) {
                    return fmt::format(fmt::runtime(MSG_ARGUMENT_NEVER_EQUAL), base::brief(arg.path),
                                       base::brief(predicate.action_id),
                                       schema_type_text(*one.left), schema_type_text(*one.right));
                },
                predicate.start, predicate.end, context);
        } else if (!verdict.matched && !matches) {
            // Another action's requests may still match: the checker then
            // names this action.
            context.findings.push_back(NodeFinding{
                FindingKind::Argument,
                fmt::format(fmt::runtime(MSG_ARGUMENT), base::brief(arg.path), base::brief(predicate.action_id),
                            names_string_read(expected_declared) ? schema_type_text(*expected_declared)
                                                                 : display_type_label(known->label),
                            display_type_label(*actual)),
                predicate.start, predicate.end});
        }
        // Spellings are checked only for arguments that passed the field and label checks above.
        // The field is named by the argument path, and the finding is left unscoped.
        check_spellings(arg.value, arg.path, nullptr, predicate.start, predicate.end, context);
    }
}

void check_compare(const TemporalCondition& node, const TemporalCondition::Compare& compare,
                   TypingContext& context) {
    const bool equality = compare.op == CmpOp::Eq || compare.op == CmpOp::Ne;
    if (equality) {
        // Each side is checked against the other's written text. This runs before labelling, so
        // bad spellings are reported even when a label is unknown.
        check_spellings(compare.left, operand_text(compare.right), &compare.right, node.start, node.end, context);
        check_spellings(compare.right, operand_text(compare.left), &compare.left, node.start, node.end, context);
    }
    const auto left = context_type_label(compare.left, context);
    const auto right = context_type_label(compare.right, context);
    // Without both labels, no type finding is made.
    if (!left || !right) return;
    if (!equality) {
        // Ordering passes only when both labels are exactly "int". For example, "decimal" against
        // "int" gives an Ordering finding.
        if (ordering_matches(*left, *right)) return;
        context.findings.push_back(node_finding(
            FindingKind::Ordering, fmt::format(fmt::runtime(MSG_ORDERING), display_type_label(*left), display_type_label(*right)), node));
        return;
    }
    const bool matches = equality_matches(*left, *right);
    const DeclaredVerdict verdict = judge_declared(compare.left, compare.right, true, context);
    // This is the same rule as for predicate arguments: a never-equal verdict gives per-pair
    // findings unless it covers every environment while the plain labels disagree.
    if (verdict.some_never() && (matches || !verdict.all_never())) {
        add_never_findings(
            verdict,
            [&](const PairClass& one) {
                return fmt::format(fmt::runtime(MSG_EQUALITY_NEVER_EQUAL), cmp_op_text(compare.op),
                                   schema_type_text(*one.left), schema_type_text(*one.right),
                                   compare.op == CmpOp::Eq ? NEVER_HOLDS : ALWAYS_HOLDS);
            },
            node.start, node.end, context);
    } else if (!verdict.matched && !matches) {
        context.findings.push_back(node_finding(
            FindingKind::Equality,
            fmt::format(fmt::runtime(MSG_EQUALITY), display_type_label(*left), display_type_label(*right)), node));
    }
}

void check_tp(const TemporalCondition& node, const TemporalCondition::Tp& tp, TypingContext& context) {
    // Only a named slot can be looked up in the variable types.
    if (tp.slot.kind != BinderSlot::Kind::Name) return;
    const auto it = context.variable_types.find(tp.slot.text);
    // An unknown variable, or one already labelled "timepoint", gives no finding.
    if (it == context.variable_types.end() || it->second == "timepoint") return;
    context.findings.push_back(
        node_finding(FindingKind::TpNotTimepoint, fmt::format(fmt::runtime(MSG_TP), base::brief(written_name(tp.slot.text)), display_type_label(it->second)), node));
}

}  // namespace

namespace {

std::optional<std::string> term_label(const Term& term, const VariableTypes& variable_types,
                                      const std::optional<SchemaActionRef>& action,
                                      const ScopeFilter& principal_filter, const ScopeFilter& resource_filter,
                                      bool declared) {
    return std::visit(
        [&](const auto& t) -> std::optional<std::string> {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, Term::Entity>) {
                const std::size_t cut = t.type_path.rfind("::");
                // The namespace is dropped: "A::User" becomes "entity:User".
                return std::string(ENTITY_PREFIX) +
                       (cut == std::string::npos ? t.type_path : t.type_path.substr(cut + 2));
            } else if constexpr (std::is_same_v<T, Term::Integer> || std::is_same_v<T, Term::AggregateTerm>) {
                // Aggregates count or sum, so their value is labelled as an integer.
                return "int";
            } else if constexpr (std::is_same_v<T, Term::Decimal>) {
                return "decimal";
            } else if constexpr (std::is_same_v<T, Term::Str>) {
                // Only the declared mode uses a literal's single reading. The plain mode always
                // calls a string literal "string".
                if (declared && t.readings.size() == 1 && !t.also_string) return t.readings.front().type;
                return "string";
            } else if constexpr (std::is_same_v<T, Term::Bool>) {
                return "boolean";
            } else if constexpr (std::is_same_v<T, Term::ContextField>) {
                if (!action) return std::nullopt;
                // The declared mode asks for the field's declared label. The plain mode below
                // gives a label only for a Known field type.
                if (declared) return declared_context_field_label(*action, t.path);
                auto answer = record_attr_path_type(*action, t.path);
                if (auto* known = std::get_if<ContextFieldType::Known>(&answer.value)) return std::move(known->label);
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, Term::ScopeField>) {
                if (!action || t.path.empty()) return std::nullopt;
                const std::string& root = t.path.front();
                if (root != "principal" && root != "resource") return std::nullopt;
                const ScopeFilter& filter = root == "principal" ? principal_filter : resource_filter;
                // A bare `principal` or `resource` is labelled by the scope's entity type under
                // its filter.
                if (t.path.size() == 1) {
                    return root == "principal" ? principal_scope_label(*action, filter)
                                               : resource_scope_label(*action, filter);
                }
                const std::vector<std::string> rest(t.path.begin() + 1, t.path.end());
                if (declared) return declared_scope_attr_label(*action, root, rest, filter);
                return resolved_scope_attr_type(*action, root, rest, filter);
            } else if constexpr (std::is_same_v<T, Term::Variable>) {
                const auto it = variable_types.find(t.name);
                if (it == variable_types.end()) return std::nullopt;
                return it->second;
            } else if constexpr (std::is_same_v<T, Term::Array>) {
                return array_label(t, declared);
            } else {
                return std::nullopt;  // wildcard, macro parameter, macro binder
            }
        },
        term.value);
}

}  // namespace

std::optional<std::string> term_type_label(const Term& term, const VariableTypes& variable_types,
                                           const std::optional<SchemaActionRef>& action,
                                           const ScopeFilter& principal_filter,
                                           const ScopeFilter& resource_filter) {
    // The plain labelling: string literals stay "string" and fields use their resolved types.
    return term_label(term, variable_types, action, principal_filter, resource_filter, false);
}

std::optional<std::string> term_declared_label(const Term& term, const VariableTypes& declared_variables,
                                               const std::optional<SchemaActionRef>& action,
                                               const ScopeFilter& principal_filter,
                                               const ScopeFilter& resource_filter) {
    // The declared labelling, with `declared_variables` supplying the variables' declared labels.
    return term_label(term, declared_variables, action, principal_filter, resource_filter, true);
}

std::optional<std::pair<std::string, std::string>> binder_type_label(const TypedBinder& binder) {
    // Binders in slots other than a plain name get no entry.
    if (binder.slot.kind != BinderSlot::Kind::Name) return std::nullopt;
    if (std::holds_alternative<BinderType::Timepoint>(binder.ty.value)) {
        return std::pair<std::string, std::string>{binder.slot.text, "timepoint"};
    }
    const auto& segments = std::get<BinderType::Named>(binder.ty.value).segments;
    const std::string last = segments.empty() ? std::string() : segments.back();
    std::string label;
    // Only the last segment is read, and both spellings of the boolean and decimal types are
    // accepted.
    if (last == "Boolean" || last == "Bool") {
        label = "boolean";
    } else if (last == "decimal" || last == "Decimal") {
        label = "decimal";
    } else if (last == "String") {
        label = "string";
    } else if (last == "Long") {
        label = "int";
    } else {
        // Any other name is taken as an entity type. For example, `ipaddr` gets "entity:ipaddr"
        // here, and the declared label replaces that.
        label = std::string(ENTITY_PREFIX) + last;
    }
    return std::pair<std::string, std::string>{binder.slot.text, std::move(label)};
}

std::optional<std::pair<std::string, std::string>> binder_declared_label(const TypedBinder& binder) {
    auto entry = binder_type_label(binder);
    if (!entry) return std::nullopt;
    if (const auto* named = std::get_if<BinderType::Named>(&binder.ty.value)) {
        // Extension names keep their own name as the declared label.
        if (!named->segments.empty() && is_string_read_extension(named->segments.back())) {
            entry->second = named->segments.back();
        }
    }
    return entry;
}

bool is_string_binder(const TypedBinder& binder) {
    if (binder.slot.kind != BinderSlot::Kind::Name) return false;
    const auto* named = std::get_if<BinderType::Named>(&binder.ty.value);
    return named != nullptr && !named->segments.empty() && named->segments.back() == "String";
}

void enter_typed_binder(const TypedBinder& binder, VariableTypes& variable_types, VariableTypes& declared_types) {
    // insert_or_assign lets an inner binder replace an outer one of the same name.
    if (auto entry = binder_type_label(binder)) variable_types.insert_or_assign(entry->first, entry->second);
    auto entry = binder_declared_label(binder);
    if (!entry) return;
    // A String binder is removed from the declared types, so in declared labelling its variable
    // has no label and takes the type of what it meets.
    if (is_string_binder(binder)) {
        declared_types.erase(entry->first);
    } else {
        declared_types.insert_or_assign(entry->first, entry->second);
    }
}

std::string schema_type_text(const std::string& declared_label) {
    std::string_view rest = declared_label;
    std::size_t depth = 0;
    std::string_view element;
    // `depth` counts the array levels stripped. For example, "array<array<int>>" gives depth 2 and
    // "int".
    while (array_element(rest, element)) {
        ++depth;
        rest = element;
    }
    std::string inner;
    // The "?" belongs to the innermost array, so one level is taken back. "array<?>" gives
    // "mixed-type Set" and "array<array<?>>" gives "Set<mixed-type Set>".
    if (rest == "?") {  // "array<?>": the set itself is of mixed type
        --depth;
        inner = "mixed-type Set";
    } else if (rest == "string") {
        inner = "String";
    } else if (rest == "int") {
        inner = "Long";
    } else if (rest == "boolean") {
        inner = "Bool";
    } else if (rest == "object") {
        inner = "record";
    } else if (rest == "array") {
        inner = "Set";
    } else if (rest == "timepoint") {
        inner = "Timepoint";
    } else {
        // Entity labels lose their prefix. Extension names such as `ipaddr` pass through
        // unchanged.
        inner = base::brief(rest.starts_with(ENTITY_PREFIX) ? rest.substr(ENTITY_PREFIX.size()) : rest);
    }
    std::string out;
    // Each level is rewrapped as a Set: "array<int>" gives "Set<Long>".
    for (std::size_t i = 0; i < depth; ++i) out += "Set<";
    out += inner;
    out.append(depth, '>');
    return out;
}

DeclaredMatch declared_match(const std::optional<std::string>& left, const std::optional<std::string>& right,
                             bool equality) {
    // A missing label on either side leaves the pair undecided.
    if (!left || !right) return DeclaredMatch::Unknown;
    // Only pairs involving an extension type can be never equal. For example, "int" against
    // "string" is Unknown here and is left to `equality_matches`.
    if (!names_string_read(left) && !names_string_read(right)) return DeclaredMatch::Unknown;
    // For equality, any two entity labels count as matching (`any_entities`). For arguments, the
    // types must agree.
    return labels_match(*left, *right, equality) ? DeclaredMatch::Match : DeclaredMatch::Never;
}

std::string operand_text(const Term& term) { return written_term(term); }

std::string display_type_label(const std::string& label) {
    std::string_view rest = label;
    std::size_t depth = 0;
    std::string inner;
    while (true) {
        // A mixed array is recognised before unwrapping, so "array<array<?>>" gives
        // "array<mixed-type array>".
        if (rest == "array<?>") {
            inner = "mixed-type array";
            break;
        }
        std::string_view element;
        if (array_element(rest, element)) {
            ++depth;
            rest = element;
            continue;
        }
        inner = base::brief(rest.starts_with(ENTITY_PREFIX) ? rest.substr(ENTITY_PREFIX.size()) : rest);
        break;
    }
    std::string out;
    // This reserves room for the inner text plus an "array<" and a ">" per level.
    out.reserve(inner.size() + depth * (ARRAY_OPEN.size() + 1));
    for (std::size_t i = 0; i < depth; ++i) out += ARRAY_OPEN;
    out += inner;
    out.append(depth, '>');
    return out;
}

bool is_entity_label(const std::string& label) { return is_entity(label); }

bool predicate_argument_matches(const std::string& expected, const std::string& actual) {
    return labels_match(expected, actual, false);
}

bool equality_matches(const std::string& left, const std::string& right) { return labels_match(left, right, true); }

// Only integers order, so decimals, strings and entities all fail.
bool ordering_matches(const std::string& left, const std::string& right) { return left == "int" && right == "int"; }

std::optional<std::string> predicate_namespace(const std::vector<std::string>& action_path) {
    std::size_t count = action_path.size();
    // For example, ["A", "B", "Action"] gives "A::B", while ["Action"] alone gives no namespace.
    if (count > 0 && action_path.back() == "Action") --count;
    if (count == 0) return std::nullopt;
    std::string out = action_path.front();
    for (std::size_t i = 1; i < count; ++i) out += "::" + action_path[i];
    return out;
}

// Only predicates, comparisons and `tp` nodes are type-checked. Every other kind of node is passed
// over.
void check_condition_types(const TemporalCondition& node, TypingContext& context) {
    if (const auto* predicate = std::get_if<TemporalCondition::Predicate>(&node.kind)) {
        check_predicate(*predicate, context);
    } else if (const auto* compare = std::get_if<TemporalCondition::Compare>(&node.kind)) {
        check_compare(node, *compare, context);
    } else if (const auto* tp = std::get_if<TemporalCondition::Tp>(&node.kind)) {
        check_tp(node, *tp, context);
    }
}

}  // namespace kestrum
