// Evaluation of provider calls through their declared Rhai scripts: the
// script's `evaluate` gives the call's value, and each method of a chain is
// the script's own function of that name, called with the current value
// first. Every failure is one error text, which the authorizer reports
// unchanged as the only error of a Deny. Nothing is cached: the script is
// compiled anew for every evaluation.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/program.h"
#include "authorize/backends.h"
#include "cedarify/provider_declaration.h"
#include "interpreter/value.h"

namespace kestrum {

// A method of a chain with its resolved argument values, as
// `resolve_method_arguments` gives them.
using MethodArguments = std::pair<std::string, std::vector<Value>>;

// The value of `evaluate` in the declaration's script, called with the
// argument values. `path` is the provider name split at "::".
std::expected<Value, std::string> evaluate_provider(std::span<const std::string> path,
                                                    const ProviderDeclaration& declaration,
                                                    std::span<const Value> arguments);

// Passes `value` through the script functions named by the methods, in
// order; the first failure ends the chain, and so does a result that is not
// of the output type the declaration gives its method. `provider_name` is
// already joined with "::".
std::expected<Value, std::string> evaluate_method_chain(std::string_view provider_name,
                                                        const ProviderDeclaration& declaration,
                                                        Value value,
                                                        std::span<const MethodArguments> methods);

// One provider call of a program decided against `event`, as the authorizer
// computes it: the arguments are resolved from the event; the start value is
// the resolver's answer when it has one, and the script's `evaluate`
// otherwise; then the call's method chain runs on it. A call without a
// declaration fails unless the resolver supplied its value and it has no
// methods. With a declaration, the start value and each method's result must
// be of their declared output types. No resolver: every call runs its script.
std::expected<Value, std::string> evaluate_provider_call(const ResolvedProviderCall& call,
                                                         const TraceEvent& event,
                                                         ProviderResolver* resolver = nullptr);

}  // namespace kestrum
