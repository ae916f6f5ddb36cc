// A line-per-part form of a `PolicyFile`, for tests and probes: one header
// line per policy or definition with its span, then its parts indented by two
// spaces; expressions in their one-line s-expression form.
#pragma once

#include <string>

#include "parser/ast.h"

namespace kestrum {

std::string print_policy_file(const PolicyFile& file);

}  // namespace kestrum
