// The one Rhai engine that runs provider scripts. It is built on first use
// (the first script compiled), never changed afterwards and shared by every
// thread: compiling and calling only read it. Each call starts from a fresh
// scope and operation count, so nothing a script does survives the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "rhai/rhai.h"

namespace kestrum {

// Runaway scripts stop at these bounds; the error fails the one call.
inline constexpr std::uint64_t SCRIPT_MAX_OPERATIONS = 1'000'000;
inline constexpr int SCRIPT_MAX_CALL_LEVELS = 64;
inline constexpr int SCRIPT_MAX_MODULES = 0;  // no `import` succeeds
inline constexpr std::size_t SCRIPT_MAX_STRING_SIZE = 65'536;  // bytes
inline constexpr std::size_t SCRIPT_MAX_ARRAY_SIZE = 4'096;
inline constexpr std::size_t SCRIPT_MAX_MAP_SIZE = 4'096;
// All the data one call holds at once (variables of every running function,
// copies, captured values), in bytes.
inline constexpr std::size_t SCRIPT_MAX_DATA_HELD = 64 << 20;

// A fresh engine with the seven standard packages (no byte-array or time
// package), the limits above, no output handler, no module resolver and the
// regular-expression functions. Only SCRIPT_ENGINE should need it.
rhai::Engine build_script_engine();

// Adds `regex_is_match`, `regex_find` and `regex_count`, each taking
// (pattern, text) as two strings; other argument types find no function.
void register_regex_functions(rhai::Engine& engine);

// Access to the process-wide engine: `SCRIPT_ENGINE->compile(...)`. The
// first access builds it; a caller arriving meanwhile waits for it.
class ScriptEngineCell {
public:
    const rhai::Engine& get() const;
    const rhai::Engine& operator*() const { return get(); }
    const rhai::Engine* operator->() const { return &get(); }
};
inline constexpr ScriptEngineCell SCRIPT_ENGINE{};

// Compiles a script text on SCRIPT_ENGINE, anew on every call.
std::expected<rhai::Script, rhai::ParseError> compile_script(std::string_view text);

// Runs the script's top-level statements in a fresh scope, then the script's
// own function `name` taking exactly `args.size()` parameters. An `exit`
// gives the result; an error raised in that function comes back unwrapped.
// `script` must come from compile_script.
std::expected<rhai::Value, rhai::EvalError> call_script_function(const rhai::Script& script,
                                                                 std::string_view name,
                                                                 std::vector<rhai::Value> args);

}  // namespace kestrum
