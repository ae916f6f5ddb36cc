// Helpers for lowering tests: read a policy source, lower every condition the
// way the compile pipeline does (ids "policy_{}", the counter reset per
// policy) and print the results as Cedar text.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cedar/printer.h"
#include "cedarify/lowering.h"
#include "cedarify/to_ast.h"
#include "parser/parse.h"

namespace kestrum::testing {

struct Lowered {
    std::vector<cedar::ExprPtr> conditions;  // every condition of every policy, in order
    LoweringContext context;

    std::string text(std::size_t i = 0) const { return cedar::to_cedar(*conditions.at(i)); }
};

struct LoweringFailure {
    LoweringError error;
    LoweringContext context;
};

inline std::expected<Lowered, LoweringFailure> lower_source(
    const SharedSource& source, const ProviderDeclarations* declarations = nullptr) {
    auto file = parse_policy_source(source);
    if (!file) {
        ADD_FAILURE() << "does not parse: " << file.error().front().message;
        return std::unexpected(LoweringFailure{});
    }
    Lowered out;
    out.context.source = source;
    out.context.provider_declarations = declarations;
    for (std::size_t i = 0; i < file->policies.size(); ++i) {
        const Policy& policy = file->policies[i];
        out.context.policy_id = fmt::format("policy_{}", i);
        out.context.next_entry = 0;
        out.context.principal_filter = scope_filter_of(policy.principal);
        out.context.resource_filter = scope_filter_of(policy.resource);
        const ActionScope scope = action_scope_of(policy.action);
        for (const auto& condition : policy.conditions) {
            auto lowered = lower_expr(condition.body, scope, out.context, source);
            if (!lowered) return std::unexpected(LoweringFailure{lowered.error(), std::move(out.context)});
            out.conditions.push_back(*lowered);
        }
    }
    return out;
}

inline std::expected<Lowered, LoweringFailure> lower_source(
    std::string_view text, const ProviderDeclarations* declarations = nullptr) {
    return lower_source(share_source(std::string(text)), declarations);
}

// `when { <condition> }` in an unconstrained policy.
inline std::string when(std::string_view condition) {
    return fmt::format("permit(principal, action, resource) when {{ {} }};", condition);
}

// The Cedar text of one lowered condition, or "error <covered text>: <message>".
inline std::string lower_one(std::string_view condition,
                             const ProviderDeclarations* declarations = nullptr) {
    const std::string text = when(condition);
    auto lowered = lower_source(text, declarations);
    if (lowered) return lowered->text();
    const LoweringError& error = lowered.error().error;
    if (!error.span) return "error (no span): " + error.message;
    return fmt::format("error {}: {}", text.substr(error.span->start, error.span->end - error.span->start),
                       error.message);
}

}  // namespace kestrum::testing
