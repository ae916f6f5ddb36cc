// The validator's warnings about string literals and identifiers that may
// hide their meaning: BIDI controls, characters outside the identifier
// profile, and mixed scripts.
#pragma once

#include <string_view>
#include <vector>

#include "cedar/policy.h"
#include "cedar/validator.h"

namespace cedar {

// Appends at most one warning per string literal, `like` pattern and
// identifier of the policy, in the order they occur.
void string_warnings(const PolicyParts& policy, std::vector<ValidationWarning>& out);

// The single-script test on a UTF-8 text: the scripts of its characters
// (Common and Inherited fit any) have one in common.
bool is_single_script(std::string_view text);

}  // namespace cedar
