// The Rhai script engine: compile a script text, then run it or call one of
// its own functions by name, within limits on operations, call depth and
// data sizes.
//
//   rhai::Engine engine;                       // language built-ins only
//   auto script = engine.compile(text);        // or a ParseError
//   auto result = engine.call_script_function(*script, "evaluate", {1, 2});
//
// A compiled Script refers to the engine's native functions: it must not
// outlive the engine that compiled it. Compiling and calling never change
// the engine, so one engine may serve many threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "rhai/decimal.h"
#include "rhai/error.h"
#include "rhai/native.h"
#include "rhai/value.h"

namespace rhai {

struct Limits {
    std::uint64_t max_operations = 1'000'000;
    int max_call_levels = 64;
    int max_modules = 0;
    std::size_t max_string_size = 65'536;
    std::size_t max_array_size = 4'096;
    std::size_t max_map_size = 4'096;
    int max_expr_depth = 64;
    int max_function_expr_depth = 32;
    // Bytes all the values of one call may hold at once (every variable of
    // every running function, captured cells, copies): the size limits above
    // bound one value, this bounds how many of them a call keeps. 0: none.
    std::size_t max_data_held = 64 << 20;
};

struct ScriptData;

class Script {
public:
    explicit Script(std::shared_ptr<const ScriptData> data) : data_(std::move(data)) {}
    const ScriptData& data() const { return *data_; }

private:
    std::shared_ptr<const ScriptData> data_;
};

class Engine {
public:
    Engine();
    explicit Engine(Limits limits);

    Limits& limits() { return limits_; }
    const Limits& limits() const { return limits_; }
    NativeRegistry& natives() { return natives_; }
    const NativeRegistry& natives() const { return natives_; }

    std::expected<Script, ParseError> compile(std::string_view text) const;

    // Runs the top-level statements; the value of the last one.
    std::expected<Value, EvalError> run(const Script& script) const;

    // Runs the top-level statements in a fresh scope, then the script's own
    // function of that name and arity with the arguments.
    std::expected<Value, EvalError> call_script_function(const Script& script,
                                                         std::string_view name,
                                                         std::vector<Value> args) const;

private:
    Limits limits_;
    NativeRegistry natives_;
};

}  // namespace rhai
