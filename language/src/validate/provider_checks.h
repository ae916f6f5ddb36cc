// Provider calls against their declarations: a declaration must exist, the
// arguments must agree with its `argumentTypes` in number and (for literals)
// type, and each method of the chain must be declared, must not shadow a
// built-in Cedar extension method, must get the input its `inputType` asks
// for and arguments of the declared number and types. Every finding is an
// error labelled "provider".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cedarify/lowering.h"
#include "cedarify/provider_declaration.h"
#include "validate/diagnostics.h"

namespace kestrum {

struct ResolvedProviderCall;

// What a provider finding is about, set where it is made; its help follows
// from this alone, never from the message, which holds the names of
// providers and methods.
enum class ProviderFindingKind : std::uint8_t {
    Undeclared,
    Arity,
    ArgumentType,
    MethodUndeclared,
    Collision,
    InputType,
};

using ProviderFinding = KindedFinding<ProviderFindingKind>;

// What the checks read of one call site.
struct ProviderCallSite {
    const std::vector<std::string>& path;
    const std::vector<ProviderArg>& args;
    const std::vector<ProviderMethod>& methods;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t span_offset = 0;
    const ProviderDeclaration* declaration = nullptr;
};

// The names no declared method may take.
inline constexpr std::string_view CEDAR_EXTENSION_METHODS[] = {
    "hasTag",     "getTag",      "isIpv4",        "isIpv6",         "offset",          "toDate",
    "toTime",     "toDays",      "isEmpty",       "toHours",        "lessThan",        "contains",
    "isInRange",  "toSeconds",   "toMinutes",     "isLoopback",     "greaterThan",     "containsAll",
    "containsAny", "isMulticast", "durationSince", "toMilliseconds", "lessThanOrEqual", "greaterThanOrEqual",
};

// "string", "integer", "decimal", "bool" or "set" for a literal argument;
// absent for an attribute path, which Cedar's own validation types.
std::optional<std::string_view> provider_argument_type_name(const ProviderArg& arg);

// Exact, case-sensitive: "integer" takes "integer" or "long", "bool" takes
// "bool" or "boolean", the others only their own name.
bool provider_argument_type_matches(std::string_view declared, std::string_view argument);

// Appends the findings of one call site, in check order.
void check_provider_call_site(const ProviderCallSite& call, std::vector<ProviderFinding>& findings);

std::vector<ProviderFinding> check_provider_call(const std::vector<ResolvedProviderCall>& calls);

std::pair<Severity, Diagnostic> render_provider_finding(const ProviderFinding& finding, const SharedSource& source);

DiagnosticLists check_provider_calls(const std::vector<ResolvedProviderCall>& calls, const CheckContext& context);

}  // namespace kestrum
