// What a `String` binder joins. Bound at a field declared `ipaddr`, a binder
// declared `String` holds an address, so the typing pass lets it pass there
// (and beside any other field). But within its scope it stands for one value:
// bound at an `ipaddr` field and at a `String` field (or a `datetime` one, or
// compared with a string literal), it needs an address equal to a string,
// and what it binds never holds. Reported once per binder, at the first use
// that meets an earlier one of such a type.
#pragma once

#include "extension/temporal/ast.h"
#include "validate/type_labels.h"

namespace kestrum {

// Runs over the whole condition for the context's action, with the same
// labels as the typing pass; appends to the context's findings.
void check_binder_joins(const TemporalCondition& condition, TypingContext& context);

}  // namespace kestrum
