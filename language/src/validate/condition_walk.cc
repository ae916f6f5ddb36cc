#include "validate/condition_walk.h"

#include <variant>

namespace kestrum {

const TemporalCondition* aggregate_body(const Term& term) {
    const auto* agg = std::get_if<Term::AggregateTerm>(&term.value);
    if (agg == nullptr || !agg->aggregate) return nullptr;
    if (const auto* sum = std::get_if<Aggregate::Sum>(&agg->aggregate->kind)) return sum->body.get();
    if (const auto* count = std::get_if<Aggregate::Count>(&agg->aggregate->kind)) return count->body.get();
    return nullptr;
}

const std::vector<TypedBinder>* aggregate_binders(const Term& term) {
    const auto* agg = std::get_if<Term::AggregateTerm>(&term.value);
    if (agg == nullptr || !agg->aggregate) return nullptr;
    if (const auto* sum = std::get_if<Aggregate::Sum>(&agg->aggregate->kind)) return &sum->binders;
    if (const auto* count = std::get_if<Aggregate::Count>(&agg->aggregate->kind)) return &count->binders;
    return nullptr;
}

std::vector<const TemporalCondition*> walk_children(const TemporalCondition& node) {
    using C = TemporalCondition;
    std::vector<const TemporalCondition*> out;
    const auto add = [&out](const Box<TemporalCondition>& child) {
        if (child) out.push_back(child.get());
    };
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, C::And> || std::is_same_v<K, C::Or> || std::is_same_v<K, C::Since>) {
                add(k.left);
                add(k.right);
            } else if constexpr (std::is_same_v<K, C::Not> || std::is_same_v<K, C::Formerly> ||
                                 std::is_same_v<K, C::Previous> || std::is_same_v<K, C::Exists>) {
                add(k.body);
            } else if constexpr (std::is_same_v<K, C::Refine>) {
                add(k.base);
            } else if constexpr (std::is_same_v<K, C::Compare>) {
                if (const auto* body = aggregate_body(k.left)) out.push_back(body);
                if (const auto* body = aggregate_body(k.right)) out.push_back(body);
            }
        },
        node.kind);
    return out;
}

std::vector<const Term*> node_terms(const TemporalCondition& node) {
    std::vector<const Term*> out;
    if (const auto* compare = std::get_if<TemporalCondition::Compare>(&node.kind)) {
        out.push_back(&compare->left);
        out.push_back(&compare->right);
    } else if (const auto* predicate = std::get_if<TemporalCondition::Predicate>(&node.kind)) {
        for (const auto& arg : predicate->args) out.push_back(&arg.value);
    }
    return out;
}

}  // namespace kestrum
