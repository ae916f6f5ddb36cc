// The authorizer: every policy of a set is evaluated against the request;
// forbid overrides permit, and without a satisfied permit the answer is Deny.
#pragma once

#include <string>
#include <vector>

#include "cedar/entities.h"
#include "cedar/policy.h"
#include "cedar/request.h"

namespace cedar {

enum class Decision { Allow, Deny };

struct AuthorizationError {
    std::string policy_id;
    std::string message;  // the evaluation error's own text
    // "while evaluating policy `{}`: {}"
    std::string to_string() const;
};

struct Response {
    Decision decision = Decision::Deny;
    // The determining policies: the satisfied permits on Allow, the satisfied
    // forbids on Deny; in policy-set order.
    std::vector<std::string> reasons;
    // Policies whose evaluation failed, in policy-set order; they count
    // neither way, except that one stopped by the evaluator's depth limit
    // (an engine limit, not an error of the language) makes the answer Deny.
    std::vector<AuthorizationError> errors;
};

Response is_authorized(const Request& request, const PolicySet& policies, const Entities& entities);

}  // namespace cedar
