/*
 * Reads the shape of a temporal condition for the checker's walk: which child nodes a node leads
 * to, which binders each child brings into scope, and which terms a node holds. aggregate_body and
 * aggregate_binders look inside a comparison operand that is a sum or count, and walk_children and
 * scoped_children build on them so an aggregate's body is walked like any other child. BinderScope
 * keeps, per plain name, a stack of binders that the scoped walk pushes on enter and pops on
 * leave, so nearest returns the innermost one. summand_binder looks in a sum's own for list before
 * that scope.
 */
#include "validate/condition_walk.h"

#include <variant>

namespace kestrum {

const TemporalCondition* aggregate_body(const Term& term) {
    const auto* agg = std::get_if<Term::AggregateTerm>(&term.value);
    // A term that is not an aggregate and an aggregate term whose pointer is empty both give null,
    // as does any aggregate kind other than Sum or Count.
    if (agg == nullptr || !agg->aggregate) return nullptr;
    if (const auto* sum = std::get_if<Aggregate::Sum>(&agg->aggregate->kind)) return sum->body.get();
    if (const auto* count = std::get_if<Aggregate::Count>(&agg->aggregate->kind)) return count->body.get();
    return nullptr;
}

// Has the same cases as aggregate_body, so whenever that returns a body this returns non-null;
// scoped_children dereferences this result on that basis.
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
    // Empty children are skipped, so the result holds only non-null pointers.
    const auto add = [&out](const Box<TemporalCondition>& child) {
        if (child) out.push_back(child.get());
    };
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            // Left is added before right; for_each_node pushes the children in reverse, so the
            // left side is visited first.
            if constexpr (std::is_same_v<K, C::And> || std::is_same_v<K, C::Or> || std::is_same_v<K, C::Since>) {
                add(k.left);
                add(k.right);
            } else if constexpr (std::is_same_v<K, C::Not> || std::is_same_v<K, C::Formerly> ||
                                 std::is_same_v<K, C::Previous> || std::is_same_v<K, C::Exists>) {
                add(k.body);
            } else if constexpr (std::is_same_v<K, C::Refine>) {
                add(k.base);
            } else if constexpr (std::is_same_v<K, C::Compare>) {
                // A comparison has no child conditions of its own: only operands that are
                // sum/count terms with a body add one, left before right. Kinds not listed, such
                // as Predicate, add nothing and are leaves of the walk.
                if (const auto* body = aggregate_body(k.left)) out.push_back(body);
                if (const auto* body = aggregate_body(k.right)) out.push_back(body);
            }
        },
        node.kind);
    return out;
}

std::vector<ScopedChild> scoped_children(const TemporalCondition& node) {
    std::vector<ScopedChild> out;
    if (const auto* exists = std::get_if<TemporalCondition::Exists>(&node.kind)) {
        // The span views the binder field itself as a one-element list, so it stays valid as long
        // as the node does.
        if (exists->body) out.push_back(ScopedChild{exists->body.get(), std::span(&exists->binder, 1)});
    } else if (const auto* compare = std::get_if<TemporalCondition::Compare>(&node.kind)) {
        // The same operands in the same order as the Compare case of walk_children, each body
        // paired with its for list; the dereference holds because a body was found.
        for (const Term* operand : {&compare->left, &compare->right}) {
            const TemporalCondition* body = aggregate_body(*operand);
            if (body == nullptr) continue;
            out.push_back(ScopedChild{body, *aggregate_binders(*operand)});
        }
    } else {
        // Every other kind opens no binders; its children are those of walk_children with an empty
        // span.
        for (const TemporalCondition* child : walk_children(node)) out.push_back(ScopedChild{child, {}});
    }
    return out;
}

const TypedBinder* BinderScope::nearest(std::string_view name) const {
    const auto found = by_name_.find(name);
    // Null when the name was never entered or all its binders have been left; otherwise the last
    // one entered, the innermost.
    return found == by_name_.end() || found->second.empty() ? nullptr : found->second.back();
}

void BinderScope::enter(const TypedBinder& binder) {
    // Only Name slots are tracked, here and in leave, so the two stay paired. Entering an outer
    // `x` and then an inner `x` gives the stack [outer, inner], and nearest("x") gives the inner
    // one until leave pops it.
    if (binder.slot.kind == BinderSlot::Kind::Name) by_name_[binder.slot.text].push_back(&binder);
}

void BinderScope::leave(const TypedBinder& binder) {
    if (binder.slot.kind != BinderSlot::Kind::Name) return;
    const auto found = by_name_.find(binder.slot.text);
    // Pops the top whichever binder is passed, so callers must leave in the reverse order of
    // entering, as for_each_node_in_scope does.
    if (found != by_name_.end() && !found->second.empty()) found->second.pop_back();
}

const TypedBinder* summand_binder(const Aggregate::Sum& sum, const BinderScope& around) {
    if (sum.bound_var.kind != BinderSlot::Kind::Name) return nullptr;
    // Searching from the back lets a later binder of the same name hide an earlier one; the outer
    // scope answers only when the for list has none.
    for (auto it = sum.binders.rbegin(); it != sum.binders.rend(); ++it) {
        if (it->slot.kind == BinderSlot::Kind::Name && it->slot.text == sum.bound_var.text) return &*it;
    }
    return around.nearest(sum.bound_var.text);
}

std::vector<const Term*> node_terms(const TemporalCondition& node) {
    std::vector<const Term*> out;
    if (const auto* compare = std::get_if<TemporalCondition::Compare>(&node.kind)) {
        out.push_back(&compare->left);
        out.push_back(&compare->right);
    } else if (const auto* predicate = std::get_if<TemporalCondition::Predicate>(&node.kind)) {
        // Each argument contributes its value term, in argument order.
        for (const auto& arg : predicate->args) out.push_back(&arg.value);
    }
    return out;
}

}  // namespace kestrum
