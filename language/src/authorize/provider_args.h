// Resolution of the provider arguments that lowering records against
// the event being decided: paths read the event, literals become values.
// Resolution never fails; whatever is missing becomes Null, and a provider
// that needs the input rejects it itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cedarify/lowering.h"
#include "interpreter/value.h"

namespace kestrum {

Value resolve_provider_argument(const ProviderArg& arg, const TraceEvent& event);
// Puts every set among `args` that holds constants only (at any depth) in
// the order a set's values take, each value once, and marks it so, so that
// calls take it as it is instead of ordering it each time. A set that reads
// the event is ordered at each call.
void order_constant_sets(std::vector<ProviderArg>& args);
std::vector<Value> resolve_provider_arguments(const std::vector<ProviderArg>& args,
                                              const TraceEvent& event);
// (method name, resolved arguments) per method, in chain order.
std::vector<std::pair<std::string, std::vector<Value>>> resolve_method_arguments(
    const std::vector<ProviderMethod>& methods, const TraceEvent& event);

}  // namespace kestrum
