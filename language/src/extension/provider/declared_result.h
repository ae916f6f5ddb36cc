// Whether a provider's result is a value of its declared output type, read
// the way the schema reads it for `context.providers`. A result of another
// type would make every policy that reads it fail to evaluate, and the policy
// engine skips such a policy, a `forbid` as much as a `permit`: the call fails
// instead, and with it the decision.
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
// its element type.
std::optional<ResultMismatch> declared_result_mismatch(const Value& value, const ProviderType& declared);

}  // namespace kestrum
