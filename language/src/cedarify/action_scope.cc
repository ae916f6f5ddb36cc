#include "cedarify/action_scope.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace kestrum {

namespace {

// The namespace a memberOf reference points into: that of its action type as
// written (all segments but the last), else the holder's own.
std::string_view reference_namespace(const cedar::ActionRef& ref, std::string_view holder_namespace) {
    if (ref.type) {
        const std::size_t cut = ref.type->rfind("::");
        if (cut != std::string::npos) return std::string_view(*ref.type).substr(0, cut);
    }
    return holder_namespace;
}

}  // namespace

bool action_uid_matches(const cedar::ActionRef& ref, std::string_view holder_namespace, const ActionPair& pair) {
    return reference_namespace(ref, holder_namespace) == pair.first && ref.id == pair.second;
}

namespace {

// The result is sorted and freed of repeats at the end, so the order in which
// members are found does not matter; a parent -> members index and a set of
// the pairs met keep large hierarchies linear.
void expand_list(const cedar::SchemaFragment& fragment, const std::vector<ActionPair>& listed,
                 std::vector<ActionPair>& out) {
    std::map<ActionPair, std::vector<ActionPair>> members;
    for (const auto& [ns_name, ns] : fragment.namespaces) {
        for (const auto& [action_id, action] : ns.actions) {
            if (!action.member_of) continue;
            std::set<ActionPair> parents;
            for (const cedar::ActionRef& ref : *action.member_of) {
                ActionPair parent{std::string(reference_namespace(ref, ns_name)), ref.id};
                if (parents.insert(parent).second) members[parent].emplace_back(ns_name, action_id);
            }
        }
    }
    std::set<ActionPair> met;
    for (const ActionPair& pair : listed) {
        out.push_back(pair);
        met.insert(pair);
        // Only pairs new to the result are pushed, so cycles end the loop.
        std::vector<ActionPair> worklist{pair};
        while (!worklist.empty()) {
            const ActionPair current = std::move(worklist.back());
            worklist.pop_back();
            auto it = members.find(current);
            if (it == members.end()) continue;
            for (const ActionPair& candidate : it->second) {
                if (!met.insert(candidate).second) continue;
                out.push_back(candidate);
                worklist.push_back(candidate);
            }
        }
    }
}

// A declared action that no request can name.
bool never_requested(const cedar::SchemaFragment& fragment, const ActionPair& pair) {
    if (!pair.first.empty() && !cedar::Name::parse(pair.first)) return false;
    const cedar::NamespaceDecl* ns = fragment.find_namespace(pair.first);
    if (!ns) return false;
    auto it = ns->actions.find(pair.second);
    if (it == ns->actions.end()) return false;
    const auto& applies_to = it->second.applies_to;
    return !applies_to || applies_to->principal_types.empty() || applies_to->resource_types.empty();
}

}  // namespace

std::expected<std::vector<ActionPair>, std::string> resolve_action_scope(const cedar::SchemaFragment& fragment,
                                                                        const ActionScope& scope) {
    std::vector<ActionPair> out;
    if (const auto* one = std::get_if<ActionScope::One>(&scope.value)) {
        out.emplace_back(one->namespace_text, one->action);
    } else if (const auto* list = std::get_if<ActionScope::List>(&scope.value)) {
        expand_list(fragment, list->actions, out);
    } else {
        for (const auto& [ns_name, ns] : fragment.namespaces)
            for (const auto& [action_id, _] : ns.actions) out.emplace_back(ns_name, action_id);
    }
    std::erase_if(out, [&](const ActionPair& pair) { return never_requested(fragment, pair); });
    // std::string orders by unsigned bytes, a prefix first.
    std::stable_sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace kestrum
