// Provider calls in policy conditions: `ns::f(args)` optionally followed by a
// chain of provider methods. Cedar cannot call them, so each call site is
// recorded as a `ProviderCall` and replaced by `context.providers.<key>`; the
// runtime evaluates the call and supplies the value with every request.
// Arguments are not lowered to Cedar but converted to `ProviderArg`s that the
// runtime resolves against the request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cedar/expr.h"
#include "cedarify/lowering.h"
#include "parser/ast.h"

namespace kestrum {

// A provider call whose name is split and whose arguments are converted.
struct PreparedProviderCall {
    std::vector<std::string> path;
    std::vector<ProviderArg> args;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// The pieces of `text` between occurrences of "::", empty pieces kept
// ("a::" gives "a" and ""; "" gives one empty piece).
std::vector<std::string> split_path_segments(std::string_view text);

// `principal`, `resource` or `context` followed by the attribute names read
// off it; nothing for any other expression.
std::optional<std::vector<std::string>> attribute_path(const Expr& expr);

// Converts one argument; failures span `start`..`end` (the whole call).
std::expected<ProviderArg, LoweringError> check_provider_argument(const Expr& arg,
                                                                  std::uint64_t start,
                                                                  std::uint64_t end);

std::expected<PreparedProviderCall, LoweringError> prepare_provider_call(
    std::string_view name, const std::vector<Expr>& args, std::uint64_t start, std::uint64_t end);

// Records the call and returns `context.providers.<key>` located at
// `start`..`end` (the replaced expression). Advances the entry counter.
cedar::ExprPtr lower_provider_call(PreparedProviderCall call, std::vector<ProviderMethod> methods,
                                   const ActionScope& action_scope, LoweringContext& context,
                                   const SharedSource& source, std::uint64_t start,
                                   std::uint64_t end);

// A `MethodCall` expression: the provider call at its base with the methods
// applied to it, or a failure when the chain does not start at a provider.
std::expected<cedar::ExprPtr, LoweringError> lower_method_chain(const Expr& chain,
                                                                const ActionScope& action_scope,
                                                                LoweringContext& context,
                                                                const SharedSource& source);

// The Cedar schema text of a declared type ("Long", "Set<String>",
// "{ a?: Long, b: String }", ...).
std::string render_schema_type_text(const ProviderType& type);

}  // namespace kestrum
