#include "cedarify/context_types.h"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cedar/schema.h"

namespace kestrum {
namespace {

using cedar::json;

constexpr std::string_view NESTING_MESSAGE = "context type nests deeper than {} levels";
constexpr std::string_view CONTAINS_ITSELF_MESSAGE = "common type `{}` contains itself";
constexpr std::string_view BUDGET_MESSAGE =
    "action contexts grow past {} type nodes in all; a context type is likely shared by many actions or fans "
    "out exponentially";

struct Resolver {
    const JsonTypeDefinitions& definitions;
    const std::vector<std::string>& extension_names;
    ContextTypeBudget& budget;

    bool is_extension(const std::string& name) const {
        return std::find(extension_names.begin(), extension_names.end(), name) != extension_names.end();
    }

    // The common types whose definitions enclose the current position, in
    // the order they were entered: meeting one of them again means it
    // contains itself, which would otherwise nest without end.
    std::vector<std::string> enclosing;

    // Each position starts its own chain of references; positions nest fewer
    // than CONTEXT_MAX_NESTING deep. The recursion keeps only iterators and a
    // count in its frame; the work at one position is done out of line.
    std::expected<json, std::string> resolve(json v, std::size_t depth) {
        std::size_t entered = 0;
        if (auto failed = resolve_position(v, depth, entered)) return std::unexpected(std::move(*failed));
        if (v.is_object()) {
            if (auto attrs = v.find("attributes"); attrs != v.end() && attrs->is_object()) {
                // In place, member by member: looking each name up again
                // would be quadratic in a wide record.
                for (auto member = attrs->begin(); member != attrs->end(); ++member) {
                    auto resolved = resolve(std::move(member.value()), depth + 1);
                    if (!resolved) return resolved;
                    member.value() = std::move(*resolved);
                }
            }
            if (auto element = v.find("element"); element != v.end()) {
                auto resolved = resolve(std::move(*element), depth + 1);
                if (!resolved) return resolved;
                *element = std::move(*resolved);
            }
        }
        enclosing.resize(enclosing.size() - entered);
        return v;
    }

    // The checks and the chain of references at one position; the message
    // when it fails. `entered` counts the definitions it entered.
    [[gnu::noinline]] std::optional<std::string> resolve_position(json& v, std::size_t depth, std::size_t& entered) {
        if (depth >= CONTEXT_MAX_NESTING) return fmt::format(fmt::runtime(NESTING_MESSAGE), CONTEXT_MAX_NESTING);
        if (!budget.take(1)) return context_budget_message();

        std::optional<json> required, annotations;
        if (v.is_object()) {
            if (auto it = v.find("required"); it != v.end()) required = *it;
            if (auto it = v.find("annotations"); it != v.end()) annotations = *it;
        }
        bool replaced = false;
        std::set<std::string> met;
        while (v.is_object()) {
            auto type = v.find("type");
            if (type == v.end() || !type->is_string()) break;
            const std::string name = type->get<std::string>();
            if (auto def = definitions.find(name); def != definitions.end()) {
                if (!met.insert(name).second) return "context type reference chain is cyclic and cannot be resolved";
                if (std::find(enclosing.begin(), enclosing.end() - entered, name) != enclosing.end() - entered) {
                    return fmt::format(fmt::runtime(CONTAINS_ITSELF_MESSAGE), name);
                }
                enclosing.push_back(name);
                ++entered;
                v = def->second;
                replaced = true;
                continue;
            }
            if (is_extension(name)) *type = "__cedar::" + name;
            break;
        }
        if (replaced && v.is_object()) {
            if (required) v["required"] = std::move(*required);
            if (annotations) v["annotations"] = std::move(*annotations);
        }
        return std::nullopt;
    }
};

bool has_reference_context(const cedar::ActionDecl& action) {
    return action.applies_to && action.applies_to->context.reference_name().has_value();
}

}  // namespace

std::string context_budget_message() {
    return fmt::format(fmt::runtime(BUDGET_MESSAGE), CONTEXT_TYPE_NODE_BUDGET);
}

std::expected<json, std::string> resolve_json_type_refs(json value, const JsonTypeDefinitions& definitions,
                                                        const std::vector<std::string>& extension_names,
                                                        ContextTypeBudget& budget) {
    Resolver resolver{definitions, extension_names, budget, {}};
    return resolver.resolve(std::move(value), 0);
}

std::expected<json, std::string> resolve_json_type_refs(json value, const JsonTypeDefinitions& definitions,
                                                        const std::vector<std::string>& extension_names) {
    ContextTypeBudget budget;
    return resolve_json_type_refs(std::move(value), definitions, extension_names, budget);
}

std::expected<void, std::string> inline_action_contexts(cedar::SchemaFragment& fragment) {
    ContextTypeBudget budget;
    return inline_action_contexts(fragment, budget);
}

std::expected<void, std::string> inline_action_contexts(cedar::SchemaFragment& fragment, ContextTypeBudget& budget) {
    // 1. Nothing to do unless some context is given by name. The qualified
    // copy turns a name that denotes an entity type into that entity type, so
    // the contexts to replace are chosen here, on the fragment as written.
    std::set<std::pair<std::string, std::string>> by_name;
    for (const auto& [ns_name, ns] : fragment.namespaces)
        for (const auto& [action_id, action] : ns.actions)
            if (has_reference_context(action)) by_name.emplace(ns_name, action_id);
    if (by_name.empty()) return {};

    // 2. The qualified copy.
    auto qualified = cedar::qualified_copy(fragment);
    if (!qualified)
        return std::unexpected(fmt::format("resolve schema type references: {}", qualified.error().message));

    // 3. Common types by qualified name.
    std::map<std::string, const cedar::SchemaType*> index;
    for (const auto& [ns_name, ns] : qualified->namespaces)
        for (const auto& [name, decl] : ns.common_types)
            index[ns_name.empty() ? name : fmt::format("{}::{}", ns_name, name)] = &decl.type;

    // 4. Their JSON forms (writing a type to JSON cannot fail here).
    JsonTypeDefinitions definitions;
    for (const auto& [key, type] : index) definitions.emplace(key, cedar::type_to_json(*type));

    // 5. The new contexts, all computed before any is stored.
    const std::vector<std::string>& extensions = cedar::extension_type_names();
    std::vector<std::tuple<std::string, std::string, cedar::SchemaType>> replacements;
    for (const auto& [ns_name, ns] : qualified->namespaces) {
        for (const auto& [action_id, action] : ns.actions) {
            if (!action.applies_to || !by_name.contains({ns_name, action_id})) continue;
            const cedar::SchemaType* current = &action.applies_to->context;
            std::size_t steps = 0;
            while (auto name = current->reference_name()) {
                if (++steps > index.size() + 1)
                    return std::unexpected(
                        fmt::format("action `{}` context reference is cyclic and cannot be resolved", action_id));
                auto it = index.find(*name);
                if (it == index.end()) break;
                current = it->second;
            }
            auto resolved = resolve_json_type_refs(cedar::type_to_json(*current), definitions, extensions, budget);
            if (!resolved) return std::unexpected(fmt::format("action `{}`: {}", action_id, resolved.error()));
            auto type = cedar::type_from_json(*resolved);
            if (!type) return std::unexpected(fmt::format("convert resolved context type: {}", type.error().message));
            replacements.emplace_back(ns_name, action_id, std::move(*type));
        }
    }

    // 6. Store them.
    for (auto& [ns_name, action_id, type] : replacements) {
        cedar::NamespaceDecl* ns = fragment.find_namespace(ns_name);
        auto action = ns ? ns->actions.find(action_id) : decltype(ns->actions.end()){};
        if (!ns || action == ns->actions.end())
            return std::unexpected(std::string("internal: action vanished between phases"));
        if (!action->second.applies_to)
            return std::unexpected(std::string("internal: appliesTo vanished between phases"));
        action->second.applies_to->context = std::move(type);
    }
    return {};
}

}  // namespace kestrum
