/*
 * Builds the single script engine with its packages, limits and the three regular-expression
 * natives, and wraps compiling and calling scripts on it. Each regex native makes a ScriptMeter
 * over its call context and runs the budgeted regex function with it. An empty answer becomes the
 * error the meter recorded: either the spent operation budget from `charge` or the `refuse`
 * message. The meter also hands out a RegexPatterns kept in the call's state, so a pattern
 * compiled earlier in the same call is found again by any of the three natives.
 * ScriptEngineCell::get builds the engine once, and after that it is only read.
 */
#include "extension/provider/script_engine.h"

#include <span>

#include "extension/provider/regex_functions.h"
#include "rhai/packages.h"

namespace kestrum {
namespace {

using NativeArgs = std::span<rhai::Value*>;
using NativeResult = std::expected<rhai::Value, rhai::EvalError>;

// Argument i as text. It is read through `read()`, so a shared argument yields the string it
// holds; the registered signatures accept only two strings.
const std::string& text_arg(NativeArgs args, std::size_t i) { return args[i]->read().as_string(); }

// Counts the regular-expression work against the script's operation limit.
class ScriptMeter final : public RegexMeter {
public:
    explicit ScriptMeter(rhai::CallContext& ctx) : ctx_(ctx) {}
    bool charge(std::uint64_t ops) override {
        // A zero charge succeeds without touching the context, so a free step never records an
        // error.
        if (ops == 0) return true;
        auto r = ctx_.charge(ops);
        // The context's error is kept so that take_error can return it as the native's result; the
        // regex function sees only false.
        if (!r) error_ = std::move(r.error());
        return r.has_value();
    }
    // Not catchable by `try`, as the operation limit is not.
    void refuse(std::string message) override {
        // Only records the error. The regex function then answers nullopt, and metered turns that
        // into this error.
        error_ = rhai::EvalError::make(rhai::ErrorKind::DataTooLarge, std::move(message));
    }
    std::uint64_t operations_left() const override { return ctx_.operations_left(); }
    // Moves the recorded error out; metered calls it once, after a nullopt answer.
    rhai::EvalError take_error() { return std::move(error_); }
    RegexPatterns* patterns() override {
        // The address of this function-local static is a key unique in the process, under which
        // the call context keeps state. The first request in a call makes an empty RegexPatterns,
        // and later requests in that call, from any of the three natives, find the same one.
        static const char key = 0;
        std::shared_ptr<void>& state = ctx_.call_state(&key);
        if (!state) state = std::make_shared<RegexPatterns>();
        // The cast matches what is stored, because the key cannot be reached outside this function
        // and this function stores only a RegexPatterns under it.
        return static_cast<RegexPatterns*>(state.get());
    }

private:
    rhai::CallContext& ctx_;
    rhai::EvalError error_;
};

template <class T>
NativeResult metered(ScriptMeter& meter, std::optional<T> result) {
    // nullopt means the meter recorded an error. Any real answer, including false, "" or 0 for a
    // pattern that does not compile, becomes a script value.
    if (!result) return std::unexpected(meter.take_error());
    return rhai::Value(std::move(*result));
}

NativeResult native_regex_is_match(rhai::CallContext& ctx, NativeArgs args) {
    ScriptMeter meter(ctx);
    return metered(meter, regex_is_match(text_arg(args, 0), text_arg(args, 1), meter));
}

NativeResult native_regex_find(rhai::CallContext& ctx, NativeArgs args) {
    ScriptMeter meter(ctx);
    return metered(meter, regex_find(text_arg(args, 0), text_arg(args, 1), meter));
}

NativeResult native_regex_count(rhai::CallContext& ctx, NativeArgs args) {
    ScriptMeter meter(ctx);
    return metered(meter, regex_count(text_arg(args, 0), text_arg(args, 1), meter));
}

// (pattern, text); the registry offers no function for other argument types.
const rhai::NativeRow REGEX_FUNCTIONS[] = {
    {"regex_is_match", {rhai::STR, rhai::STR}, native_regex_is_match},
    {"regex_find", {rhai::STR, rhai::STR}, native_regex_find},
    {"regex_count", {rhai::STR, rhai::STR}, native_regex_count},
};

}  // namespace

void register_regex_functions(rhai::Engine& engine) { engine.natives().add_package(REGEX_FUNCTIONS); }

rhai::Engine build_script_engine() {
    rhai::Engine engine;
    rhai::NativeRegistry& natives = engine.natives();
    // Seven packages; the regex natives are added last, after the limits are set.
    rhai::register_core_package(natives);
    rhai::register_logic_package(natives);
    rhai::register_basic_math_package(natives);
    rhai::register_basic_array_package(natives);
    rhai::register_basic_map_package(natives);
    rhai::register_bit_field_package(natives);
    rhai::register_more_string_package(natives);

    rhai::Limits& limits = engine.limits();
    limits.max_operations = SCRIPT_MAX_OPERATIONS;
    limits.max_call_levels = SCRIPT_MAX_CALL_LEVELS;
    limits.max_modules = SCRIPT_MAX_MODULES;
    limits.max_string_size = SCRIPT_MAX_STRING_SIZE;
    limits.max_array_size = SCRIPT_MAX_ARRAY_SIZE;
    limits.max_map_size = SCRIPT_MAX_MAP_SIZE;
    limits.max_data_held = SCRIPT_MAX_DATA_HELD;

    register_regex_functions(engine);
    return engine;
}

const rhai::Engine& ScriptEngineCell::get() const {
    // Never destroyed: scripts compiled on it may still run on other threads
    // while the process exits.
    static const rhai::Engine* const engine = new rhai::Engine(build_script_engine());
    return *engine;
}

std::expected<rhai::Script, rhai::ParseError> compile_script(std::string_view text) {
    return SCRIPT_ENGINE->compile(text);
}

std::expected<rhai::Value, rhai::EvalError> call_script_function(const rhai::Script& script,
                                                                 std::string_view name,
                                                                 std::vector<rhai::Value> args) {
    auto result = SCRIPT_ENGINE->call_script_function(script, name, std::move(args));
    // A Shared result is replaced by a value built from what it holds, so the caller never
    // receives the shared wrapper.
    if (result && result->is(rhai::Type::Shared)) return rhai::Value(result->read());
    return result;
}

}  // namespace kestrum
