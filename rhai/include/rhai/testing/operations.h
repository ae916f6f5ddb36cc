// Test support: measures what a script costs in counted operations, so that
// tests can pin costs without timing anything.
#pragma once

#include <cstdint>
#include <string>

#include "rhai/rhai.h"

namespace rhai::testing {

// The smallest operation limit under which the script's `evaluate` succeeds on
// `engine` (searching up to `ceiling`), or 0 when it never does. The engine's
// operation limit is left changed.
inline std::uint64_t operations_needed(Engine& engine, const std::string& text,
                                       std::uint64_t ceiling) {
    auto script = engine.compile(text);
    if (!script) return 0;
    auto succeeds = [&](std::uint64_t limit) {
        engine.limits().max_operations = limit;
        return engine.call_script_function(*script, "evaluate", {}).has_value();
    };
    if (!succeeds(ceiling)) return 0;
    std::uint64_t lo = 1, hi = ceiling;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (succeeds(mid)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// `evaluate` on a text of `bytes` times "a", made by `pad` (an operation per
// KiB it makes), then `body`: scripts on texts of one length differ in cost
// only by their bodies.
inline std::string on_text(std::size_t bytes, const std::string& body) {
    return "fn evaluate() { let s = \"\"; s.pad(" + std::to_string(bytes) + ", \"a\"); " + body + " }";
}

}  // namespace rhai::testing
