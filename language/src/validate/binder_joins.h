// What a `String` binder joins. Bound at a field declared `ipaddr`, a binder
// declared `String` holds an address, so the typing pass lets it pass there
// (and beside any other field). But within its scope it stands for one value:
// bound at an `ipaddr` field and at a `String` field (or a `datetime` one, or
// compared with a string literal), it needs an address equal to a string,
// and what it binds never holds. Reported once per binder, at the first use
// that meets an earlier one of such a type.
//
// Beside it, the labels of the names in force that the typing pass and this
// check read, kept by the scoped walk of `condition_walk.h`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "extension/temporal/ast.h"
#include "validate/condition_walk.h"
#include "validate/type_labels.h"

namespace kestrum {

// The labels and declared labels of the names in force at one node: a
// name's nearest binder labels it; a name no binder takes keeps the label
// it started with (an action's `context.input` fields). A scope of
// `for_each_node_in_scope`.
class ScopeLabels {
public:
    ScopeLabels(VariableTypes labels, VariableTypes declared)
        : labels_(std::move(labels)), declared_(std::move(declared)) {}

    // Kept up to date as the walk moves: a context holding them reads the
    // labels of the node being visited.
    const VariableTypes& labels() const { return labels_; }
    const VariableTypes& declared() const { return declared_; }
    const BinderScope& binders() const { return binders_; }

    void enter(const TypedBinder& binder);
    void leave(const TypedBinder& binder);

private:
    // What a binder's entry replaced, restored when the walk leaves it.
    struct Hidden {
        std::optional<std::string> label;
        std::optional<std::string> declared;
    };

    VariableTypes labels_;
    VariableTypes declared_;
    BinderScope binders_;
    std::vector<Hidden> hidden_;
};

// Fed node by node by the scoped walk for the context's action, with the
// same labels as the typing pass (the context reads the scope's live
// labels); keeps its findings apart until `take`.
class BinderJoins {
public:
    explicit BinderJoins(TypingContext& context) : context_(context) {}

    void visit(const TemporalCondition& node, const ScopeLabels& scope);

    std::vector<NodeFinding> take() { return std::move(findings_); }

private:
    // A place a binder's value meets: a predicate's field, or the other
    // operand of an `==` / `!=`.
    struct Use {
        std::string place;
        std::string label;
        std::string declared;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool unequal = false;  // the other operand of an `!=`
    };
    struct Joined {
        std::vector<Use> uses;  // the first use of each declared label
        bool reported = false;
    };

    Joined* string_binder(const Term& term, const ScopeLabels& scope);
    void predicate_uses(const TemporalCondition::Predicate& predicate, const ScopeLabels& scope);
    void operand_use(const Term& variable, const Term& other, const TemporalCondition& node, bool unequal,
                     const ScopeLabels& scope);
    void add_use(const std::string& name, Joined& binder, Use use);

    TypingContext& context_;
    std::map<const TypedBinder*, Joined> joined_;
    std::vector<NodeFinding> findings_;
};

}  // namespace kestrum
