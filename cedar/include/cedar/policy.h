// Policies: templates built from their parts, static policies (templates
// without slots) and policy sets that keep insertion order.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/keyed_hash.h"
#include "cedar/expr.h"
#include "cedar/names.h"

namespace cedar {

// Annotation key -> value (an annotation written without a value has the
// empty text). Printed in key order.
using Annotations = std::map<std::string, std::string>;

struct PolicyParts {
    std::string id;
    Annotations annotations;
    Effect effect = Effect::Permit;
    PrincipalConstraint principal;
    ActionConstraint action;
    ResourceConstraint resource;
    ExprPtr condition;  // never null; `true` for a policy without conditions
    Location loc;       // the whole policy, when read from a text
};

class Template {
public:
    // A null condition stands for `true`.
    static Template from_parts(std::string id, Annotations annotations, Effect effect,
                               PrincipalConstraint principal, ActionConstraint action,
                               ResourceConstraint resource, ExprPtr condition, Location loc = {});
    explicit Template(PolicyParts parts);

    const PolicyParts& parts() const { return parts_; }
    const std::string& id() const { return parts_.id; }
    // Whether a slot remains in the scope or in the condition.
    bool has_slot() const;
    // Policy::from_template of this template.
    std::expected<class Policy, Error> to_policy() const;

private:
    PolicyParts parts_;
};

// A policy without template slots, ready for evaluation.
class Policy {
public:
    // Refused while a slot remains: "policy `{}` is not static: it contains
    // the template slot `{}`".
    static std::expected<Policy, Error> from_template(const Template& t);

    const PolicyParts& parts() const { return parts_; }
    const std::string& id() const { return parts_.id; }
    Effect effect() const { return parts_.effect; }
    const PrincipalConstraint& principal() const { return parts_.principal; }
    const ActionConstraint& action() const { return parts_.action; }
    const ResourceConstraint& resource() const { return parts_.resource; }
    const ExprPtr& condition() const { return parts_.condition; }
    const Annotations& annotations() const { return parts_.annotations; }

private:
    explicit Policy(PolicyParts parts) : parts_(std::move(parts)) {}
    PolicyParts parts_;
};

class PolicySet {
public:
    // Refuses an id already present: "duplicate policy id `{}`".
    std::expected<void, Error> add(Policy policy);

    const std::vector<Policy>& policies() const { return policies_; }
    const Policy* find(std::string_view id) const;
    std::vector<std::string> ids() const;
    std::size_t size() const { return policies_.size(); }
    bool empty() const { return policies_.empty(); }

private:
    std::vector<Policy> policies_;
    std::unordered_map<std::string, std::size_t, base::TextHash> index_;
};

}  // namespace cedar
