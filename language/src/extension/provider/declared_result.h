// Whether a provider's result is a value of its declared output type, read
// the way the schema reads it for `context.providers`. A result of another
// type would make every policy that reads it fail to evaluate, and the policy
// engine skips such a policy, a `forbid` as much as a `permit`: the call fails
// instead, and with it the decision. A decimal the engine cannot hold would
// fail the context itself, so it is refused here with the reason.
#pragma once

#include <optional>
#include <string>

#include "cedarify/provider_declaration.h"
#include "interpreter/value.h"

namespace kestrum {

// The first place where a result leaves its declared type, as the two
// phrases of "returned {} where its declaration says {}": the labels of the
// value and of the type there ("string", "int", "array<int>", "object", ...),
// followed by " at `path`" when the place lies inside the result, or an
// attribute the record lacks ("object without `x`" / "object with `x`") or
// has without declaring it ("object with `x`" / "object without `x`").
struct ResultMismatch {
    std::string returned;
    std::string declared;

    bool operator==(const ResultMismatch&) const = default;
};

// Nothing when `value` fits `declared`: a record must have its required
// attributes and may have only declared ones; a set's elements must all fit
// its element type; a decimal must be one the policy engine holds exactly
// (at most four fraction digits, within its 64-bit range). A fitting decimal
// the engine would not read as written ("5", "1.50000") is rewritten in
// place to the engine's form ("5.0", "1.5000"); other texts stay as they are.
// After a mismatch the value may be partly rewritten.
std::optional<ResultMismatch> fit_declared_result(Value& value, const ProviderType& declared);

}  // namespace kestrum
