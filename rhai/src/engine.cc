// The engine's public operations: compile, run, call a script function.
#include <new>

#include "interpreter.h"
#include "packages/packages.h"
#include "parser.h"

namespace rhai {

namespace {

// The size limits keep a call's data far below what a process may allocate;
// should an allocation fail all the same, the call fails with this error and
// the process goes on (the call's interpreter and its values are freed on the
// way out).
constexpr const char* OUT_OF_MEMORY = "Out of memory";

template <class Body>
std::expected<Value, EvalError> guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return std::unexpected(EvalError::make(ErrorKind::DataTooLarge, OUT_OF_MEMORY));
    }
}

}  // namespace

Engine::Engine() : Engine(Limits{}) {}

Engine::Engine(Limits limits) : limits_(limits) { register_language_core(natives_); }

std::expected<Script, ParseError> Engine::compile(std::string_view text) const {
    auto data = parse_script(text, *this);
    if (!data) return std::unexpected(std::move(data.error()));
    return Script(std::move(*data));
}

std::expected<Value, EvalError> Engine::run(const Script& script) const {
    return guarded([&]() {
        Interpreter it(*this, script.data());
        return it.run_top_level();
    });
}

std::expected<Value, EvalError> Engine::call_script_function(const Script& script,
                                                             std::string_view name,
                                                             std::vector<Value> args) const {
    return guarded([&]() -> std::expected<Value, EvalError> {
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
    });
}

}  // namespace rhai
