// Authorization of one request.
#include "cedar/authorizer.h"

#include <fmt/format.h>

#include "cedar/evaluator.h"

namespace cedar {

std::string AuthorizationError::to_string() const {
    return fmt::format("while evaluating policy `{}`: {}", policy_id, message);
}

Response is_authorized(const Request& request, const PolicySet& policies, const Entities& entities) {
    const Evaluator evaluator(request, entities);
    std::vector<std::string> permits, forbids;
    Response response;
    // A policy stopped by the engine's own limit, not by the language's
    // rules, might have been a satisfied forbid: nothing can be allowed.
    bool undecided = false;
    for (const auto& policy : policies.policies()) {
        auto r = evaluator.satisfied(policy);
        if (!r) {
            undecided = undecided || r.error().kind == ErrorKind::TooDeep;
            response.errors.push_back({policy.id(), r.error().message});
            continue;
        }
        if (!*r) continue;
        (policy.effect() == Effect::Permit ? permits : forbids).push_back(policy.id());
    }
    if (forbids.empty() && !permits.empty() && !undecided) {
        response.decision = Decision::Allow;
        response.reasons = std::move(permits);
    } else {
        response.decision = Decision::Deny;
        response.reasons = std::move(forbids);
    }
    return response;
}

}  // namespace cedar
