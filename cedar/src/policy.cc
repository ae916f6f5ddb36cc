// Templates, static policies and policy sets.
#include "cedar/policy.h"

#include <fmt/format.h>

namespace cedar {

Template::Template(PolicyParts parts) : parts_(std::move(parts)) {
    // A missing condition becomes the literal true at the policy's location, so has_slot,
    // from_template and the printer can dereference condition without a null check.
    if (!parts_.condition) parts_.condition = Expr::lit(true, parts_.loc);
}

Template Template::from_parts(std::string id, Annotations annotations, Effect effect,
                              PrincipalConstraint principal, ActionConstraint action,
                              ResourceConstraint resource, ExprPtr condition, Location loc) {
    return Template(PolicyParts{std::move(id), std::move(annotations), effect, std::move(principal),
                                std::move(action), std::move(resource), std::move(condition),
                                std::move(loc)});
}

bool Template::has_slot() const {
    return parts_.principal.has_slot() || parts_.resource.has_slot() || parts_.condition->has_slot();
}

std::expected<Policy, Error> Template::to_policy() const { return Policy::from_template(*this); }

std::expected<Policy, Error> Policy::from_template(const Template& t) {
    const auto& p = t.parts();
    std::string_view slot;
    // The first slot found in the scope decides the message; a slot that occurs only in the
    // condition gets a placeholder that the search below replaces.
    if (p.principal.has_slot()) slot = "?principal";
    else if (p.resource.has_slot()) slot = "?resource";
    else if (p.condition->has_slot()) slot = "?principal";
    if (!slot.empty()) {
        if (p.condition->has_slot() && !p.principal.has_slot() && !p.resource.has_slot()) {
            // Name the slot that actually occurs in the condition.
            std::vector<const Expr*> stack{p.condition.get()};
            // Depth-first search with an explicit stack over the condition's arguments, stopping
            // at the first Slot node.
            while (!stack.empty()) {
                const Expr* e = stack.back();
                stack.pop_back();
                if (e->kind() == ExprKind::Slot) {
                    slot = slot_name(e->slot());
                    break;
                }
                for (const auto& a : e->args()) stack.push_back(a.get());
            }
        }
        return std::unexpected(
            Error{fmt::format("policy `{}` is not static: it contains the template slot `{}`", p.id, slot)});
    }
    // Reached only when no part holds a slot.
    return Policy(p);
}

std::expected<void, Error> PolicySet::add(Policy policy) {
    // Duplicates are rejected before anything changes, so a failed add leaves the set as it was.
    if (index_.contains(policy.id()))
        return std::unexpected(Error{fmt::format("duplicate policy id `{}`", policy.id())});
    // The size is taken before the push, so it equals the index the new policy will occupy.
    index_.emplace(policy.id(), policies_.size());
    policies_.push_back(std::move(policy));
    return {};
}

const Policy* PolicySet::find(std::string_view id) const {
    auto it = index_.find(std::string(id));
    // The pointer refers into policies_, so a later add that reallocates the vector can invalidate
    // it.
    return it == index_.end() ? nullptr : &policies_[it->second];
}

std::vector<std::string> PolicySet::ids() const {
    std::vector<std::string> out;
    for (const auto& p : policies_) out.push_back(p.id());
    return out;
}

}  // namespace cedar
