// Provider arguments as lowering records them, and their resolution against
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

#include "interpreter/value.h"

namespace kestrum {

// One converted argument of a provider call or of a method in its chain.
struct ProviderArg {
    // An attribute path rooted at `context`, `principal` or `resource`.
    struct Path {
        std::vector<std::string> segments;
        bool operator==(const Path&) const = default;
    };
    struct Str {
        std::string text;
        bool operator==(const Str&) const = default;
    };
    // The text inside `decimal("...")`, unchecked.
    struct Decimal {
        std::string text;
        bool operator==(const Decimal&) const = default;
    };
    struct Set {
        std::vector<ProviderArg> elements;
        bool operator==(const Set&) const = default;
    };

    std::variant<Path, Str, std::int64_t, Decimal, bool, Set> form;

    bool operator==(const ProviderArg&) const = default;
};

// One step of a call's method chain.
struct ProviderMethod {
    std::string name;
    std::vector<ProviderArg> args;
    std::size_t start = 0;  // byte span of the method call in the policy source
    std::size_t end = 0;

    bool operator==(const ProviderMethod&) const = default;
};

Value resolve_provider_argument(const ProviderArg& arg, const TraceEvent& event);
std::vector<Value> resolve_provider_arguments(const std::vector<ProviderArg>& args,
                                              const TraceEvent& event);
// (method name, resolved arguments) per method, in chain order.
std::vector<std::pair<std::string, std::vector<Value>>> resolve_method_arguments(
    const std::vector<ProviderMethod>& methods, const TraceEvent& event);

}  // namespace kestrum
