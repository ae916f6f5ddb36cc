// Validation that types every policy in every request environment, without
// selecting environments by the action scope: the plain path the selection
// must agree with. Internal to the validator and its tests.
#pragma once

#include "cedar/validator.h"

namespace cedar::detail {

ValidationResult validate_every_environment(const Validator& validator, const PolicySet& policies);
void validate_every_environment(const Validator& validator, const Template& policy, ValidationResult& out);

}  // namespace cedar::detail
