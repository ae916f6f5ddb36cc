// The walk that every node check of the temporal type checker shares, and the
// finding those checks make before the checker moves it into the policy
// source. Conditions may hold very long `&&` and `!` chains, so the walk keeps
// its own stack instead of recursing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "extension/temporal/ast.h"
#include "extension/temporal/schema_info.h"

namespace kestrum {

// Some environments of one action: each of `principals` with each of
// `resources`.
struct EnvironmentBlock {
    SchemaActionRef action;
    std::vector<const cedar::EntityType*> principals;
    std::vector<const cedar::EntityType*> resources;

    std::size_t size() const { return principals.size() * resources.size(); }
    bool operator==(const EnvironmentBlock& other) const {
        return action.action == other.action.action && principals == other.principals &&
               resources == other.resources;
    }
};

// The environments of an action.
inline EnvironmentBlock whole_action(const ActionEnvironments& action) {
    return EnvironmentBlock{action.action, action.principals, action.resources};
}

// A node check's finding; the span counts from the start of the temporal
// block's text.
struct NodeFinding {
    std::string message;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Where the finding holds, when it holds in some environments of its
    // action only, or in all of them (so that, where the rule's other
    // actions do not find it, the message names where it does); empty for a
    // finding of the condition itself.
    std::vector<EnvironmentBlock> where = {};
    // The place is named before the message rather than after it.
    bool where_first = false;

    bool operator==(const NodeFinding&) const = default;
};

inline NodeFinding node_finding(std::string message, const TemporalCondition& node) {
    return NodeFinding{std::move(message), node.start, node.end};
}

// The body of a `sum` or `count` term, or null for any other term (a macro
// call left as an aggregate included).
const TemporalCondition* aggregate_body(const Term& term);

// The `for` binders of a `sum` or `count` term, or null.
const std::vector<TypedBinder>* aggregate_binders(const Term& term);

// The children the checker's walk enters, in order: both sides of `&&`, `||`
// and `since`, the body of `!`, `formerly`, `previous` and `exists`, the base
// of a refinement, and the bodies of the `sum`/`count` operands of a
// comparison (left first).
std::vector<const TemporalCondition*> walk_children(const TemporalCondition& node);

// The terms a node holds: a comparison's operands (left first), a
// predicate's argument values; none for other nodes.
std::vector<const Term*> node_terms(const TemporalCondition& node);

// Visits every node in pre-order (a node, then its children in the order of
// `walk_children`).
template <typename Visit>
void for_each_node(const TemporalCondition& root, Visit&& visit) {
    std::vector<const TemporalCondition*> stack{&root};
    while (!stack.empty()) {
        const TemporalCondition* node = stack.back();
        stack.pop_back();
        visit(*node);
        auto children = walk_children(*node);
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
}

}  // namespace kestrum
