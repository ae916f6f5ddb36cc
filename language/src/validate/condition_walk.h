// The walk that every node check of the temporal type checker shares, and the
// finding those checks make before the checker moves it into the policy
// source. Conditions may hold very long `&&` and `!` chains, so the walk keeps
// its own stack instead of recursing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// What a finding of the temporal checker is about, set where it is made;
// its hint follows from this alone. The message cannot tell: it holds names
// the authors of the schema and the policy chose, which may read like any
// other finding's words.
enum class FindingKind : std::uint8_t {
    Plain,  // no hint
    Ordering,
    Equality,
    Argument,
    Summand,
    UnknownEntityType,
    EnumId,
    MissingRecordField,
    NotRecord,
    WindowExceeds,
    TpNotTimepoint,
    DoesNotVary,
    UndeclaredEvent,
    UndeclaredField,
    NeverEqual,
    SpellsNothing,
    UnresolvedPinTarget,
    // Kinds no check makes today (the binding rules' messages refuse a
    // program when it is compiled); their hints stay for a check that does.
    ContextInputForm,
    InputField,
    ExistsUnrestricted,
    FilterUnrestricted,
    AggregatePosition,
    SummandNotInFor,
    BodyVariableUnbound,
};

// A node check's finding; the span counts from the start of the temporal
// block's text.
struct NodeFinding {
    FindingKind kind;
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

inline NodeFinding node_finding(FindingKind kind, std::string message, const TemporalCondition& node) {
    return NodeFinding{kind, std::move(message), node.start, node.end};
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

// A child of the walk with the binders it opens for itself and what lies
// below it: an `exists` body its binder, a `sum`/`count` body its `for` list.
struct ScopedChild {
    const TemporalCondition* node;
    std::span<const TypedBinder> binders;
};

// `walk_children` with the binders each child opens.
std::vector<ScopedChild> scoped_children(const TemporalCondition& node);

// For each plain name, the nearest binder of it around a node of
// `for_each_node_in_scope`.
class BinderScope {
public:
    const TypedBinder* nearest(std::string_view name) const;

    void enter(const TypedBinder& binder);
    void leave(const TypedBinder& binder);

private:
    std::map<std::string, std::vector<const TypedBinder*>, std::less<>> by_name_;
};

// The nearest binder of the variable a `sum` adds up: in its own `for` list,
// else around the comparison holding it.
const TypedBinder* summand_binder(const Aggregate::Sum& sum, const BinderScope& around);

// Visits every node in pre-order (as `for_each_node`) with the binders in
// force around it. Every check that reads a binder is fed from here, so an
// inner binder hides an outer one of its name for each of them alike.
// `scope` is told of each binder as the walk enters its scope
// (`enter(binder)`) and as it leaves it (`leave(binder)`, innermost first);
// `visit(node, scope)` sees the scope of the node (the binders a node opens
// count for its children, not for the node itself).
template <typename Scope, typename Visit>
void for_each_node_in_scope(const TemporalCondition& root, Scope& scope, Visit&& visit) {
    struct Frame {
        const TemporalCondition* node;
        std::span<const TypedBinder> binders;
        bool leaving = false;
    };
    std::vector<Frame> stack{{&root, {}, false}};
    while (!stack.empty()) {
        const Frame frame = stack.back();
        stack.pop_back();
        if (frame.leaving) {
            for (auto it = frame.binders.rbegin(); it != frame.binders.rend(); ++it) scope.leave(*it);
            continue;
        }
        for (const TypedBinder& binder : frame.binders) scope.enter(binder);
        if (!frame.binders.empty()) stack.push_back(Frame{frame.node, frame.binders, true});
        visit(*frame.node, std::as_const(scope));
        const auto children = scoped_children(*frame.node);
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(Frame{it->node, it->binders});
    }
}

}  // namespace kestrum
