/*
 * Evaluates one provider call for an authorize request and gives back its value or an error
 * message. `evaluate_provider_call` guards `evaluate_call`, which asks the resolver first and
 * otherwise runs the declaration's rhai `evaluate` function. It then checks the value against the
 * declared output type and feeds it through any method chain of the same script. Values cross into
 * the script through `value_to_dynamic` and back through `dynamic_to_value`. Each failure on this
 * path is returned as a message that names the provider.
 */
#include "extension/provider/eval.h"

#include <fmt/format.h>

#include <new>

#include "authorize/provider_args.h"
#include "extension/provider/declared_result.h"
#include "extension/provider/script_engine.h"
#include "extension/provider/script_values.h"

namespace kestrum {
namespace {

// These templates are formatted with `fmt::runtime`, so their placeholders are checked only at run
// time and must match the arguments given where each one is used.
constexpr const char* NO_IMPLEMENTATION =
    "provider `{}` has no `implementation`; cannot evaluate it at authorize time";
// Passed to `script_text` as its `no_implementation` message, so that a missing implementation in
// a chain is reported as a chain error.
constexpr const char* CHAIN_WITHOUT_IMPLEMENTATION =
    "provider `{}` has a method chain but no `implementation`; its methods cannot be evaluated";
constexpr const char* NO_SCRIPT =
    "provider `{}`: rhai implementation has no script (a `scriptFile` reference was not "
    "resolved \u2014 load the declarations with `from_json_file`)";
constexpr const char* COMPILE_ERROR = "provider `{}`: script compile error: {}";
constexpr const char* EVALUATE_ERROR = "provider `{}`: script error calling `evaluate`: {}";
constexpr const char* EVALUATE_UNSUPPORTED =
    "provider `{}`: script returned an unsupported value type";
constexpr const char* METHOD_ERROR = "provider `{}`: script error calling method `{}`: {}";
constexpr const char* METHOD_UNSUPPORTED =
    "provider `{}`: method `{}` returned an unsupported value type";
// A result its declaration does not allow would make the policies reading it
// fail to evaluate, and an erroring `forbid` is skipped: it fails the call.
constexpr const char* RESULT_MISMATCH = "provider `{}` returned {} where its declaration says {}";
constexpr const char* METHOD_RESULT_MISMATCH =
    "provider `{}`: method `{}` returned {} where its declaration says {}";
// Values the engine could not hold safely never reach a script.
// The last placeholder is the reason value_to_dynamic gives.
constexpr const char* ARGUMENT_REFUSED = "provider `{}`: argument {} {}";
constexpr const char* METHOD_ARGUMENT_REFUSED = "provider `{}`: argument {} of method `{}` {}";
constexpr const char* METHOD_INPUT_REFUSED = "provider `{}`: the value passed to method `{}` {}";
// A call of a program whose provider has no declaration; only a resolver
// can give it a value.
constexpr const char* UNDECLARED =
    "provider `{}` was not declared (no entry in the providers declarations), so it has no "
    "implementation to evaluate";
constexpr const char* CHAIN_UNDECLARED =
    "provider `{}` has a method chain but is not declared, so its methods cannot be evaluated";

// Joins the path segments with "::": {"a", "b"} gives "a::b", and an empty path gives an empty
// name.
std::string join_path(std::span<const std::string> path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out += "::";
        out += path[i];
    }
    return out;
}

// The script text of the declaration, or the message for its absence.
std::expected<std::string_view, std::string> script_text(std::string_view provider_name,
                                                         const ProviderDeclaration& declaration,
                                                         const char* no_implementation) {
    // The message for a missing implementation comes from the caller, so `evaluate_provider` and
    // `evaluate_method_chain` can word it differently.
    if (!declaration.implementation) {
        return std::unexpected(fmt::format(fmt::runtime(no_implementation), provider_name));
    }
    // An implementation can exist without script text. The script error is reported here rather
    // than as a missing implementation.
    if (!declaration.implementation->script) {
        return std::unexpected(fmt::format(fmt::runtime(NO_SCRIPT), provider_name));
    }
    return *declaration.implementation->script;
}

// Prefixes the engine's compile error with the provider name, so that compile failures read like
// the other provider messages.
std::expected<rhai::Script, std::string> compile(std::string_view provider_name,
                                                 std::string_view text) {
    auto script = compile_script(text);
    if (!script) {
        return std::unexpected(
            fmt::format(fmt::runtime(COMPILE_ERROR), provider_name, script.error().display()));
    }
    return std::move(*script);
}

}  // namespace

std::expected<Value, std::string> evaluate_provider(std::span<const std::string> path,
                                                    const ProviderDeclaration& declaration,
                                                    std::span<const Value> arguments) {
    // Built once and used in every message this call may return.
    const std::string name = join_path(path);
    auto text = script_text(name, declaration, NO_IMPLEMENTATION);
    if (!text) return std::unexpected(std::move(text.error()));
    auto script = compile(name, *text);
    if (!script) return std::unexpected(std::move(script.error()));

    // Arguments are converted in order, and the first one refused stops the call before any script
    // runs.
    std::vector<rhai::Value> args;
    args.reserve(arguments.size());
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        auto arg = value_to_dynamic(arguments[i]);
        if (!arg) {
            // Arguments are numbered from 1, so `arguments[2]` is reported as "argument 3".
            return std::unexpected(
                fmt::format(fmt::runtime(ARGUMENT_REFUSED), name, i + 1, arg.error()));
        }
        args.push_back(std::move(*arg));
    }

    // Only the script's `evaluate` function is called here. The check against the declared type
    // happens in `evaluate_call`, which covers resolver results too.
    auto result = call_script_function(*script, "evaluate", std::move(args));
    if (!result) {
        return std::unexpected(
            fmt::format(fmt::runtime(EVALUATE_ERROR), name, result.error().display()));
    }
    auto value = dynamic_to_value(*result);
    // The result is an unsupported value when `dynamic_to_value` gives nothing for it, and then no
    // value reaches the caller.
    if (!value) return std::unexpected(fmt::format(fmt::runtime(EVALUATE_UNSUPPORTED), name));
    return std::move(*value);
}

// The value moves along the chain: each method gets the current value as its first argument, then
// its own arguments, and its result becomes the next value. With no methods, `value` comes back
// unchanged.
std::expected<Value, std::string> evaluate_method_chain(std::string_view provider_name,
                                                        const ProviderDeclaration& declaration,
                                                        Value value,
                                                        std::span<const MethodArguments> methods) {
    auto text = script_text(provider_name, declaration, CHAIN_WITHOUT_IMPLEMENTATION);
    if (!text) return std::unexpected(std::move(text.error()));
    // One compilation serves the whole chain; every call re-runs the
    // top-level statements in a fresh scope all the same.
    auto script = compile(provider_name, *text);
    if (!script) return std::unexpected(std::move(script.error()));

    for (const auto& [method, arguments] : methods) {
        std::vector<rhai::Value> args;
        // One extra slot is reserved for the chained value, which always comes first.
        args.reserve(arguments.size() + 1);
        // The input is converted again at each step, because the previous method has replaced
        // `value`.
        auto input = value_to_dynamic(value);
        if (!input) {
            return std::unexpected(fmt::format(fmt::runtime(METHOD_INPUT_REFUSED), provider_name,
                                               method, input.error()));
        }
        args.push_back(std::move(*input));
        // Here too the method's arguments are numbered from 1, and the chained input is not
        // counted among them.
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            auto arg = value_to_dynamic(arguments[i]);
            if (!arg) {
                return std::unexpected(fmt::format(fmt::runtime(METHOD_ARGUMENT_REFUSED),
                                                   provider_name, i + 1, method, arg.error()));
            }
            args.push_back(std::move(*arg));
        }

        auto result = call_script_function(*script, method, std::move(args));
        if (!result) {
            return std::unexpected(fmt::format(fmt::runtime(METHOD_ERROR), provider_name, method,
                                               result.error().display()));
        }
        auto next = dynamic_to_value(*result);
        if (!next) {
            return std::unexpected(
                fmt::format(fmt::runtime(METHOD_UNSUPPORTED), provider_name, method));
        }
        // The result is checked only for methods listed in `available_methods`. The result of an
        // unlisted method is passed on unchecked.
        if (const auto declared = declaration.available_methods.find(method);
            declared != declaration.available_methods.end()) {
            // `fit_declared_result` may rewrite a decimal in `*next` into the engine's form before
            // it is stored as the next value.
            if (auto mismatch = fit_declared_result(*next, declared->second.output_type)) {
                return std::unexpected(fmt::format(fmt::runtime(METHOD_RESULT_MISMATCH), provider_name,
                                                   method, mismatch->returned, mismatch->declared));
            }
        }
        value = std::move(*next);
    }
    return value;
}

namespace {

// The order is: resolver, then script fallback, then the declared-type check, then the method
// chain. A resolved value skips the script but still gets the type check and the chain.
std::expected<Value, std::string> evaluate_call(const ResolvedProviderCall& call, const TraceEvent& event,
                                                ProviderResolver* resolver) {
    const std::string name = call.provider_name();
    const ProviderDeclaration* declaration = call.declaration ? &*call.declaration : nullptr;
    // The arguments are resolved from the event once and shared by the resolver and the script.
    const std::vector<Value> arguments = resolve_provider_arguments(call.args, event);
    std::optional<Value> value;
    if (resolver) {
        ProviderResolution resolution = resolver->resolve(call.path, arguments);
        // A failed resolution ends the call with the resolver's own message. The script is not
        // tried.
        if (auto* failed = std::get_if<ProviderResolution::Failed>(&resolution.outcome)) {
            return std::unexpected(std::move(failed->error));
        }
        // Any outcome other than Resolved or Failed leaves `value` empty, so the call falls
        // through to the script.
        if (auto* resolved = std::get_if<ProviderResolution::Resolved>(&resolution.outcome)) {
            value = std::move(resolved->value);
        }
    }
    if (!value) {
        // With no resolver value and no declaration, nothing can produce a value.
        if (!declaration) return std::unexpected(fmt::format(fmt::runtime(UNDECLARED), name));
        auto start = evaluate_provider(call.path, *declaration, arguments);
        // `start` already has the caller's result type, so an error is returned as it is.
        if (!start) return start;
        value = std::move(*start);
    }
    if (declaration) {
        // Values from a resolver or a script are checked the same way. An undeclared provider's
        // resolver value passes unchecked.
        if (auto mismatch = fit_declared_result(*value, declaration->output_type)) {
            return std::unexpected(fmt::format(fmt::runtime(RESULT_MISMATCH), name, mismatch->returned,
                                               mismatch->declared));
        }
    }
    // A chain needs a declaration even when the resolver supplied the starting value, because the
    // method scripts come from it.
    if (call.methods.empty()) return std::move(*value);
    if (!declaration) return std::unexpected(fmt::format(fmt::runtime(CHAIN_UNDECLARED), name));
    // Method arguments are resolved from the same event as the call's own arguments.
    return evaluate_method_chain(name, *declaration, std::move(*value),
                                 resolve_method_arguments(call.methods, event));
}

// An allocation that fails anywhere in a call (its arguments, its script,
// its result) fails that call: a Deny, never the end of the process.
constexpr const char* OUT_OF_MEMORY = "provider `{}`: out of memory";

}  // namespace

std::expected<Value, std::string> evaluate_provider_call(const ResolvedProviderCall& call,
                                                         const TraceEvent& event,
                                                         ProviderResolver* resolver) {
    // Only `std::bad_alloc` is caught. It turns into an error message for this call, and any other
    // exception still leaves this function.
    try {
        return evaluate_call(call, event, resolver);
    } catch (const std::bad_alloc&) {
        return std::unexpected(fmt::format(fmt::runtime(OUT_OF_MEMORY), call.provider_name()));
    }
}

}  // namespace kestrum
