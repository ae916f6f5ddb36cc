// The engine's public operations: compile, run, call a script function.
#include "interpreter.h"
#include "packages/packages.h"
#include "parser.h"

namespace rhai {

Engine::Engine() : Engine(Limits{}) {}

Engine::Engine(Limits limits) : limits_(limits) { register_language_core(natives_); }

std::expected<Script, ParseError> Engine::compile(std::string_view text) const {
    auto data = parse_script(text, *this);
    if (!data) return std::unexpected(std::move(data.error()));
    return Script(std::move(*data));
}

std::expected<Value, EvalError> Engine::run(const Script& script) const {
    Interpreter it(*this, script.data());
    return it.run_top_level();
}

std::expected<Value, EvalError> Engine::call_script_function(const Script& script,
                                                             std::string_view name,
                                                             std::vector<Value> args) const {
    const ScriptData& data = script.data();
    Interpreter it(*this, data);
    auto top = it.run_top_level();
    if (!top) return std::unexpected(std::move(top.error()));
    std::int32_t f = data.find(name, args.size());
    if (f < 0) {
        return std::unexpected(EvalError::make(ErrorKind::FunctionNotFound,
                                               "Function not found: " + std::string(name)));
    }
    return it.call_from_host(f, std::move(args));
}

}  // namespace rhai
