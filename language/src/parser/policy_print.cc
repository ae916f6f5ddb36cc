/*
 * Renders a `PolicyFile` as plain text: all policies first, then all macro definitions. Each item
 * gets a header line with its start and end offsets, followed by its parts indented by two spaces.
 * A policy lists its annotations, its effect, its principal, action and resource scopes, and then
 * each condition with its keyword, span and expression. A definition's header gives its kind, name
 * and `?`-prefixed parameters, and the next line gives its body according to which body variant it
 * holds.
 */
#include "parser/policy_print.h"

#include <fmt/format.h>

#include "extension/temporal/ast.h"

namespace kestrum {

std::string print_policy_file(const PolicyFile& file) {
    std::string out;
    for (const Policy& policy : file.policies) {
        out += fmt::format("policy {} {}\n", policy.start, policy.end);
        for (const Annotation& annotation : policy.annotations) {
            out += "  @" + annotation.key;
            // A value-less annotation prints only `@key`; a value is printed through
            // `cedar::quoted` inside parentheses.
            if (annotation.value) out += "(" + cedar::quoted(*annotation.value) + ")";
            out += '\n';
        }
        out += fmt::format("  {}\n", cedar::effect_name(policy.effect));
        out += "  " + cedar::to_string(policy.principal, "principal") + '\n';
        out += "  " + cedar::to_string(policy.action) + '\n';
        out += "  " + cedar::to_string(policy.resource, "resource") + '\n';
        for (const PolicyCondition& condition : policy.conditions) {
            out += fmt::format("  {} {} {} {}\n",
                               condition.keyword == ConditionKeyword::When ? "when" : "unless",
                               condition.start, condition.end, print_expr(condition.body));
        }
    }
    for (const MacroDef& def : file.macro_defs) {
        // Only a `CedarBody` prints as `cedar`; condition and aggregate bodies both print as
        // `temporal`.
        const bool cedar_body = std::holds_alternative<MacroBody::CedarBody>(def.body.value);
        std::string params;
        // Parameters are joined as `?a, ?b`; with none, the parentheses stay empty.
        for (const MacroParamDecl& param : def.params) params += (params.empty() ? "?" : ", ?") + param.name;
        out += fmt::format("def {} {}({}) {} {}\n", cedar_body ? "cedar" : "temporal", def.name, params,
                           def.start, def.end);
        std::visit(
            [&](const auto& body) {
                using T = std::decay_t<decltype(body)>;
                if constexpr (std::is_same_v<T, MacroBody::CedarBody>) {
                    out += "  " + print_expr(body.expr) + '\n';
                } else if constexpr (std::is_same_v<T, MacroBody::ConditionBody>) {
                    out += "  condition " + print_condition(body.condition) + '\n';
                } else {
                    out += "  aggregate " + print_aggregate(body.aggregate) + '\n';
                }
            },
            def.body.value);
    }
    return out;
}

}  // namespace kestrum
