// The validation pass behind `validate_policy`: what is wrong with a compiled
// program, as a report. Five sources feed it, always in this order: the
// escapes of the policy text that Cedar refuses, the macro binders that would
// capture a caller's variable (labelled "macro", found before expansion), the
// Cedar validator (lowered policies against the augmented schema), the
// temporal type checker (temporal blocks against the schema and the expanded
// events) and the provider-call checks (calls against their declarations).
//
// Compiling and authorizing never run it: a program with findings still
// compiles, prints and authorizes. The pass has no state or options, never
// fails, and only reads the program.
#pragma once

#include "api/program.h"
#include "validate/diagnostics.h"

namespace kestrum {

ValidationReport validate(const CompiledProgram& program);
ValidationReport validate_policy_set(const CompiledProgram& program);

// The Cedar step over a program's own policy set, ids, spans and source.
void cedar_validation_diagnostics(const CompiledProgram& program, const cedar::Schema& schema,
                                  std::vector<Diagnostic>& errors, std::vector<Diagnostic>& warnings);

}  // namespace kestrum
