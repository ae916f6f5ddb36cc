// A small Cedar policy schema and shorthands shared by the compile tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/compile.h"

namespace kestrum::testing {

// `User.level` feeds `lookup::score(principal.level)`, and `view` carries `context.input.n` for
// conditions in the compile tests. `edit` has no context of its own.
inline constexpr std::string_view SCHEMA = R"(
entity User { level: Long };
entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input: { n: Long } } };
action edit appliesTo { principal: User, resource: Doc };
)";

// This compiles against the default event schema together with the small policy schema above.
inline std::expected<CompiledProgram, Error> compile_default(std::string_view source) {
    return compile(source, default_service_schema(), SCHEMA);
}

// This returns the scoped monitors' keys in program order.
inline std::vector<std::string> monitor_keys(const CompiledProgram& program) {
    std::vector<std::string> keys;
    for (const TemporalMonitor& monitor : program.scoped_monitors) keys.push_back(monitor.key);
    return keys;
}

}  // namespace kestrum::testing
