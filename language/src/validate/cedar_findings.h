// The Cedar validator's findings as report entries: the strict validator runs
// over the lowered policies and the augmented schema, every error becomes a
// `CedarFinding` placed at its first labelled span (or at its whole policy),
// every warning a `CedarWarning`. Nothing is filtered, merged or rewritten.
#pragma once

#include <string>
#include <vector>

#include "cedar/policy.h"
#include "cedar/schema.h"
#include "cedar/validator.h"
#include "cedarify/lowering.h"
#include "validate/diagnostics.h"

namespace kestrum {

// What the step reads of a compiled program.
struct CedarValidationInput {
    const cedar::PolicySet& policy_set;
    const std::vector<std::string>& policy_ids;
    const std::vector<ByteSpan>& policy_spans;
    SharedSource source;
};

// Where an error goes: its first labelled span (length at least 1), else the
// span of the policy it concerns, else {0, 1}.
SourceSpan cedar_error_span(const cedar::ValidationError& error, const std::vector<std::string>& policy_ids,
                            const std::vector<ByteSpan>& policy_spans);

CedarFinding cedar_finding(const cedar::ValidationError& error, const CedarValidationInput& input);

// Appends one entry per validator error and warning; a set without policies
// is not validated at all.
void cedar_validation_diagnostics(const CedarValidationInput& input, const cedar::Schema& schema,
                                  std::vector<Diagnostic>& errors, std::vector<Diagnostic>& warnings);

}  // namespace kestrum
