// The lowering half of the build: every expanded policy becomes one static
// Cedar policy under its id, its temporal blocks and provider calls recorded
// in the lowering context for the assembly half (assemble.cc).
#include <fmt/format.h>

#include <utility>

#include "api/assemble.h"
#include "api/compile.h"
#include "api/entry_stack.h"
#include "cedar/expr.h"
#include "cedar/policy.h"
#include "cedarify/to_ast.h"

namespace kestrum {
namespace {

// A Cedarify error located at a byte span of the source, for failures that belong to one policy.
Error located_cedarify(std::string message, std::uint64_t start, std::uint64_t end, const SharedSource& source) {
    return cedarify_error(to_cedarify_error(SpannedError{std::move(message), start, end}, source));
}

// Nesting counted as `cedar::Expr::depth` counts it: chains of binary
// operators count once, however long.
constexpr std::string_view POLICY_TOO_DEEP =
    "policy `{}` is nested too deeply: its condition nests deeper than {} levels once macros are expanded";

// Annotation keys the engine does not take are dropped; a later key wins.
cedar::Annotations convert_annotations(const std::vector<Annotation>& annotations) {
    cedar::Annotations out;
    for (const Annotation& annotation : annotations) {
        // Keys that are not identifiers are skipped. insert_or_assign lets a later annotation with
        // the same key replace an earlier one, and an annotation with no value is stored as an
        // empty string.
        if (!cedar::is_any_identifier(annotation.key)) continue;
        out.insert_or_assign(annotation.key, annotation.value.value_or(std::string()));
    }
    return out;
}

std::expected<CompiledProgram, Error> lower_and_build_here(const ExpandedProgram& program,
                                                           std::string_view policy_schema_text,
                                                           std::optional<std::string_view> distincter) {
    // The distincter becomes the prefix of every policy id, so it must itself parse as a Cedar id
    // before anything is lowered.
    if (distincter && !cedar::Id::parse(*distincter)) {
        return std::unexpected(Error(Error::InvalidDistincter{std::string(*distincter)}));
    }
    // Events are expanded against the policy schema text once, before the loop, and handed to
    // assembly together with the lowered policies.
    auto expanded_events = expand_event_schema(program.schema.event_schema, policy_schema_text);
    if (!expanded_events) return std::unexpected(event_schema_error(std::move(expanded_events.error())));

    const SharedSource& source = program.source;
    // One context serves all policies. Per-policy fields are reset at the top of each iteration,
    // while monitors and provider calls accumulate across all of them.
    LoweringContext context;
    context.source = source;
    if (program.schema.provider_declarations) context.provider_declarations = &*program.schema.provider_declarations;

    LoweredPolicies lowered;
    lowered.expanded_events = std::move(*expanded_events);
    const auto& policies = program.parsed.policies;
    for (std::size_t i = 0; i < policies.size(); ++i) {
        const Policy& policy = policies[i];
        // For example, the third policy (i = 2) gets "policy_2", or "d_2" with distincter "d".
        std::string id = distincter ? fmt::format("{}_{}", *distincter, i) : fmt::format("policy_{}", i);
        context.policy_id = id;
        // Entry numbering restarts for each policy.
        context.next_entry = 0;
        const ActionScope action_scope = action_scope_of(policy.action);
        context.principal_filter = scope_filter_of(policy.principal);
        context.resource_filter = scope_filter_of(policy.resource);
        // The location covers the policy's span. An end before the start gives a zero length
        // instead of an unsigned wraparound.
        const cedar::Location policy_loc(source, policy.start,
                                         policy.end >= policy.start ? policy.end - policy.start : 0);

        cedar::ExprPtr joined;
        for (const PolicyCondition& condition : policy.conditions) {
            auto lowered_condition = lower_expr(condition.body, action_scope, context, source);
            if (!lowered_condition) {
                return std::unexpected(cedarify_error(to_cedarify_error(lowered_condition.error(), source)));
            }
            cedar::ExprPtr expr = std::move(*lowered_condition);
            if (condition.keyword == ConditionKeyword::Unless) expr = cedar::Expr::not_(std::move(expr), policy_loc);
            // Conditions chain left to right with and, each unless condition negated first. So
            // "when A unless B" becomes A && !B.
            joined = joined ? cedar::Expr::and_node(std::move(joined), std::move(expr), policy_loc) : std::move(expr);
        }
        // A policy with no conditions lowers to the literal true.
        if (!joined) joined = cedar::Expr::lit(true, policy_loc);
        // Checked here, once: no tree that compiles meets the evaluator's
        // depth limit while deciding.
        if (joined->depth() > cedar::MAX_EXPR_DEPTH) {
            return std::unexpected(located_cedarify(fmt::format(POLICY_TOO_DEEP, id, cedar::MAX_EXPR_DEPTH),
                                                    policy.start, policy.end, source));
        }

        const cedar::Template policy_template = cedar::Template::from_parts(
            id, convert_annotations(policy.annotations), policy.effect, policy.principal, policy.action,
            policy.resource, std::move(joined), policy_loc);
        auto static_policy = policy_template.to_policy();
        // A template with a slot cannot become a static policy and is rejected, located at the
        // policy's span.
        if (!static_policy) {
            return std::unexpected(located_cedarify(
                fmt::format("policy is not static (contains a template slot): {}", static_policy.error().message),
                policy.start, policy.end, source));
        }
        if (auto added = lowered.policy_set.add(std::move(*static_policy)); !added) {
            return std::unexpected(cedarify_error(
                CedarifyError{fmt::format("duplicate policy id `{}`: {}", id, added.error().message), std::nullopt}));
        }
        lowered.policy_ids.push_back(std::move(id));
        lowered.policy_spans.push_back(ByteSpan{policy.start, policy.end});
    }
    // Monitors and provider calls from all policies are moved out only after every policy has
    // lowered. Assembly then takes over with everything collected.
    lowered.monitors = std::move(context.monitors);
    lowered.provider_calls = std::move(context.provider_calls);
    return assemble_program(std::move(lowered), program, policy_schema_text);
}

}  // namespace

std::expected<CompiledProgram, Error> lower_and_build(const ExpandedProgram& program,
                                                      std::string_view policy_schema_text,
                                                      std::optional<std::string_view> distincter) {
    // Lowering and assembly run together as one entry, on a stack with enough room.
    return run_entry([&] { return lower_and_build_here(program, policy_schema_text, distincter); });
}

}  // namespace kestrum
