#include "validate/type_labels.h"

#include <string_view>

#include <fmt/format.h>

namespace kestrum {

namespace {

constexpr std::string_view ARRAY_OPEN = "array<";
constexpr std::string_view ENTITY_PREFIX = "entity:";

constexpr std::string_view MSG_ARGUMENT = "argument `{}` of `{}` expects `{}` but got `{}`";
constexpr std::string_view MSG_ORDERING = "comparison requires numeric operands on both sides, got `{}` and `{}`";
constexpr std::string_view MSG_EQUALITY = "equality requires both sides to have the same type, got `{}` and `{}`";
constexpr std::string_view MSG_TP =
    "`tp({0})` binds `{0}` to the current timepoint, but `{0}` is declared `{1}`; a `tp` variable must be "
    "declared `Timepoint`";

// "array<X>" with X its element label; false for anything else.
bool array_element(std::string_view label, std::string_view& element) {
    if (label.size() <= ARRAY_OPEN.size() || !label.starts_with(ARRAY_OPEN) || !label.ends_with('>')) return false;
    element = label.substr(ARRAY_OPEN.size(), label.size() - ARRAY_OPEN.size() - 1);
    return true;
}

bool is_entity(std::string_view label) { return label == "entity" || label.starts_with(ENTITY_PREFIX); }

// Shared by the argument and the equality match; array labels nest, so the
// element labels are compared in a loop.
bool labels_match(std::string_view expected, std::string_view actual, bool any_entities) {
    while (true) {
        if (expected == actual) return true;
        if (is_entity(expected) && is_entity(actual)) {
            if (any_entities) return true;
            if (expected == "entity" || actual == "entity") return true;
            return expected.substr(ENTITY_PREFIX.size()) == actual.substr(ENTITY_PREFIX.size());
        }
        std::string_view e_elem, a_elem;
        if (array_element(expected, e_elem) && array_element(actual, a_elem)) {
            if (e_elem == "?" || a_elem == "?") return false;
            expected = e_elem;
            actual = a_elem;
            continue;
        }
        if ((expected == "array" && actual.starts_with(ARRAY_OPEN)) ||
            (actual == "array" && expected.starts_with(ARRAY_OPEN))) {
            return true;
        }
        return false;
    }
}

std::optional<std::string> array_label(const Term::Array& array) {
    if (array.elements.empty()) return "array";
    static const VariableTypes no_variables;
    static const ScopeFilter no_filter;
    std::optional<std::string> first;
    for (std::size_t i = 0; i < array.elements.size(); ++i) {
        auto label = term_type_label(array.elements[i], no_variables, std::nullopt, no_filter, no_filter);
        if (!label) return "array<?>";
        if (i == 0) {
            first = std::move(label);
        } else if (*label != *first) {
            return "array<?>";
        }
    }
    return fmt::format("array<{}>", *first);
}

std::vector<std::string> split_dotted(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t dot = text.find('.', from);
        if (dot == std::string::npos) {
            out.push_back(text.substr(from));
            return out;
        }
        out.push_back(text.substr(from, dot - from));
        from = dot + 1;
    }
}

void check_predicate(const TemporalCondition::Predicate& predicate, TypingContext& context) {
    const auto ns = predicate_namespace(predicate.action_path);
    const auto own_action = lookup_action(context.schema, ns ? std::optional<std::string_view>(*ns) : std::nullopt,
                                          predicate.action_id);
    if (!own_action) return;
    for (const auto& arg : predicate.args) {
        const auto declared = record_attr_path_type(*own_action, split_dotted(arg.path));
        const auto* known = std::get_if<ContextFieldType::Known>(&declared.value);
        if (known == nullptr) continue;
        const auto actual = term_type_label(arg.value, context.variable_types, context.action,
                                            context.principal_filter, context.resource_filter);
        if (!actual) continue;
        if (!predicate_argument_matches(known->label, *actual)) {
            context.findings.push_back(NodeFinding{
                fmt::format(fmt::runtime(MSG_ARGUMENT), arg.path, predicate.action_id,
                            display_type_label(known->label), display_type_label(*actual)),
                predicate.start, predicate.end});
        }
    }
}

void check_compare(const TemporalCondition& node, const TemporalCondition::Compare& compare,
                   TypingContext& context) {
    const auto left = term_type_label(compare.left, context.variable_types, context.action,
                                      context.principal_filter, context.resource_filter);
    const auto right = term_type_label(compare.right, context.variable_types, context.action,
                                       context.principal_filter, context.resource_filter);
    if (!left || !right) return;
    const bool equality = compare.op == CmpOp::Eq || compare.op == CmpOp::Ne;
    if (equality ? equality_matches(*left, *right) : ordering_matches(*left, *right)) return;
    context.findings.push_back(node_finding(fmt::format(fmt::runtime(equality ? MSG_EQUALITY : MSG_ORDERING),
                                                        display_type_label(*left), display_type_label(*right)),
                                            node));
}

void check_tp(const TemporalCondition& node, const TemporalCondition::Tp& tp, TypingContext& context) {
    if (tp.slot.kind != BinderSlot::Kind::Name) return;
    const auto it = context.variable_types.find(tp.slot.text);
    if (it == context.variable_types.end() || it->second == "timepoint") return;
    context.findings.push_back(
        node_finding(fmt::format(fmt::runtime(MSG_TP), tp.slot.text, display_type_label(it->second)), node));
}

}  // namespace

std::optional<std::string> term_type_label(const Term& term, const VariableTypes& variable_types,
                                           const std::optional<SchemaActionRef>& action,
                                           const ScopeFilter& principal_filter,
                                           const ScopeFilter& resource_filter) {
    return std::visit(
        [&](const auto& t) -> std::optional<std::string> {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, Term::Entity>) {
                const std::size_t cut = t.type_path.rfind("::");
                return std::string(ENTITY_PREFIX) +
                       (cut == std::string::npos ? t.type_path : t.type_path.substr(cut + 2));
            } else if constexpr (std::is_same_v<T, Term::Integer> || std::is_same_v<T, Term::AggregateTerm>) {
                return "int";
            } else if constexpr (std::is_same_v<T, Term::Decimal>) {
                return "decimal";
            } else if constexpr (std::is_same_v<T, Term::Str>) {
                return "string";
            } else if constexpr (std::is_same_v<T, Term::Bool>) {
                return "boolean";
            } else if constexpr (std::is_same_v<T, Term::ContextField>) {
                if (!action) return std::nullopt;
                auto answer = record_attr_path_type(*action, t.path);
                if (auto* known = std::get_if<ContextFieldType::Known>(&answer.value)) return std::move(known->label);
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, Term::ScopeField>) {
                if (!action || t.path.empty()) return std::nullopt;
                const std::string& root = t.path.front();
                if (root != "principal" && root != "resource") return std::nullopt;
                const ScopeFilter& filter = root == "principal" ? principal_filter : resource_filter;
                if (t.path.size() == 1) {
                    return root == "principal" ? principal_scope_label(*action, filter)
                                               : resource_scope_label(*action, filter);
                }
                const std::vector<std::string> rest(t.path.begin() + 1, t.path.end());
                return resolved_scope_attr_type(*action, root, rest, filter);
            } else if constexpr (std::is_same_v<T, Term::Variable>) {
                const auto it = variable_types.find(t.name);
                if (it == variable_types.end()) return std::nullopt;
                return it->second;
            } else if constexpr (std::is_same_v<T, Term::Array>) {
                return array_label(t);
            } else {
                return std::nullopt;  // wildcard, macro parameter, macro binder
            }
        },
        term.value);
}

std::optional<std::pair<std::string, std::string>> binder_type_label(const TypedBinder& binder) {
    if (binder.slot.kind != BinderSlot::Kind::Name) return std::nullopt;
    if (std::holds_alternative<BinderType::Timepoint>(binder.ty.value)) {
        return std::pair<std::string, std::string>{binder.slot.text, "timepoint"};
    }
    const auto& segments = std::get<BinderType::Named>(binder.ty.value).segments;
    const std::string last = segments.empty() ? std::string() : segments.back();
    std::string label;
    if (last == "Boolean" || last == "Bool") {
        label = "boolean";
    } else if (last == "decimal" || last == "Decimal") {
        label = "decimal";
    } else if (last == "String") {
        label = "string";
    } else if (last == "Long") {
        label = "int";
    } else {
        label = std::string(ENTITY_PREFIX) + last;
    }
    return std::pair<std::string, std::string>{binder.slot.text, std::move(label)};
}

std::string display_type_label(const std::string& label) {
    std::string_view rest = label;
    std::size_t depth = 0;
    std::string inner;
    while (true) {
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
        inner = std::string(rest.starts_with(ENTITY_PREFIX) ? rest.substr(ENTITY_PREFIX.size()) : rest);
        break;
    }
    std::string out;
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

bool ordering_matches(const std::string& left, const std::string& right) { return left == "int" && right == "int"; }

std::optional<std::string> predicate_namespace(const std::vector<std::string>& action_path) {
    std::size_t count = action_path.size();
    if (count > 0 && action_path.back() == "Action") --count;
    if (count == 0) return std::nullopt;
    std::string out = action_path.front();
    for (std::size_t i = 1; i < count; ++i) out += "::" + action_path[i];
    return out;
}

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
