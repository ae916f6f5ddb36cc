// The front of the compile step: the policy source and the macro library are
// read, the library's definitions are checked and merged under the policy's
// own, every macro call is expanded, and array terms in temporal blocks are
// refused before anything is lowered.
#include <utility>
#include <vector>

#include "api/compile.h"
#include "api/entry_stack.h"
#include "macros/capture.h"
#include "macros/expand.h"
#include "macros/expr_walk.h"
#include "macros/table.h"
#include "parser/parse.h"

namespace kestrum {
namespace {

constexpr std::string_view ARRAY_CONSTANT_MESSAGE =
    "temporal predicate arguments cannot contain array constants (e.g. `field: [\"a\", \"b\"]`); use "
    "scalar values or `context` field references instead";

// Reads `source` (policy source or library text); errors are located in it.
std::expected<PolicyFile, Error> read_source(const SharedSource& source) {
    auto parsed = parse_policy_source(source);
    if (!parsed) return std::unexpected(parse_error(attach_parse_error_sources(parsed.error(), source)));
    return std::move(*parsed);
}

// Whether the term is an array, or a `sum`/`count` whose body must be looked
// into (pushed on `pending`). Aggregation macro calls are not looked into.
bool term_is_array(const Term& term, std::vector<const TemporalCondition*>& pending) {
    if (std::holds_alternative<Term::Array>(term.value)) return true;
    if (const auto* aggregate = std::get_if<Term::AggregateTerm>(&term.value)) {
        if (!aggregate->aggregate) return false;
        if (const auto* sum = std::get_if<Aggregate::Sum>(&aggregate->aggregate->kind)) {
            if (sum->body) pending.push_back(sum->body.get());
        } else if (const auto* count = std::get_if<Aggregate::Count>(&aggregate->aggregate->kind)) {
            if (count->body) pending.push_back(count->body.get());
        }
    }
    return false;
}

// Walked with an explicit stack: operator chains may be arbitrarily long.
bool holds_array_term(const TemporalCondition& root) {
    std::vector<const TemporalCondition*> pending{&root};
    auto push = [&pending](const Box<TemporalCondition>& child) {
        if (child) pending.push_back(child.get());
    };
    while (!pending.empty()) {
        const TemporalCondition* node = pending.back();
        pending.pop_back();
        bool found = false;
        std::visit(
            [&](const auto& kind) {
                using T = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<T, TemporalCondition::And> ||
                              std::is_same_v<T, TemporalCondition::Or>) {
                    push(kind.left);
                    push(kind.right);
                } else if constexpr (std::is_same_v<T, TemporalCondition::Since>) {
                    push(kind.left);
                    push(kind.right);
                } else if constexpr (std::is_same_v<T, TemporalCondition::Not> ||
                                     std::is_same_v<T, TemporalCondition::Formerly> ||
                                     std::is_same_v<T, TemporalCondition::Previous> ||
                                     std::is_same_v<T, TemporalCondition::Exists>) {
                    push(kind.body);
                } else if constexpr (std::is_same_v<T, TemporalCondition::Predicate>) {
                    for (const NamedArg& arg : kind.args) found = found || term_is_array(arg.value, pending);
                } else if constexpr (std::is_same_v<T, TemporalCondition::Refine>) {
                    for (const NamedArg& arg : kind.fields) found = found || term_is_array(arg.value, pending);
                    push(kind.base);
                } else if constexpr (std::is_same_v<T, TemporalCondition::Compare>) {
                    found = term_is_array(kind.left, pending) || term_is_array(kind.right, pending);
                }
                // Tp, Call and Sigil hold no term that could be an array.
            },
            node->kind);
        if (found) return true;
    }
    return false;
}

// The `temporal` block expressions of one condition body, depth first,
// children in field order.
void collect_temporal_blocks(const Expr& body, std::vector<const Expr*>& out) {
    std::vector<const Expr*> pending{&body};
    std::vector<const Expr*> children;
    while (!pending.empty()) {
        const Expr* node = pending.back();
        pending.pop_back();
        if (std::holds_alternative<Expr::Temporal>(node->kind)) out.push_back(node);
        children.clear();
        macros::for_each_child(*node, [&children](const Expr& child) { children.push_back(&child); });
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
}

std::expected<ExpandedProgram, Error> parse_and_expand_here(std::string_view policy_source,
                                                            const ServiceSchema& schema) {
    SharedSource source = share_source(std::string(policy_source));
    auto file = read_source(source);
    if (!file) return std::unexpected(std::move(file.error()));

    ExpandOptions options;
    if (!is_blank_text(schema.macro_library)) {
        SharedSource library_source = share_source(schema.macro_library);
        auto library = read_source(library_source);
        if (!library) return std::unexpected(std::move(library.error()));
        if (auto valid = validate_macro_library(library->macro_defs); !valid) {
            return std::unexpected(macro_error(to_macro_error(valid.error(), library_source)));
        }
        // Policies in the library text are ignored; only definitions merge.
        options.own_definitions = merge_macro_library(*file, std::move(library->macro_defs));
    }
    // Captures can only be seen before expansion, which puts a body's plain
    // names in place as written.
    std::vector<SpannedError> captures = find_macro_captures(*file);
    if (auto expanded = expand_macros(*file, options); !expanded) {
        return std::unexpected(macro_error(to_macro_error(expanded.error(), source)));
    }
    return ExpandedProgram{
        .parsed = std::move(*file), .schema = schema, .source = std::move(source), .macro_captures = std::move(captures)};
}

std::expected<void, Error> reject_array_constants_here(const ExpandedProgram& program) {
    std::vector<const Expr*> blocks;
    for (const Policy& policy : program.parsed.policies) {
        blocks.clear();
        for (const PolicyCondition& condition : policy.conditions) collect_temporal_blocks(condition.body, blocks);
        for (const Expr* block : blocks) {
            if (!holds_array_term(std::get<Expr::Temporal>(block->kind).block.condition)) continue;
            SpannedError error{std::string(ARRAY_CONSTANT_MESSAGE), block->start, block->end};
            return std::unexpected(cedarify_error(to_cedarify_error(error, program.source)));
        }
    }
    return {};
}

}  // namespace

std::expected<ExpandedProgram, Error> parse_and_expand(std::string_view policy_source,
                                                       const ServiceSchema& schema) {
    return run_entry([&] { return parse_and_expand_here(policy_source, schema); });
}

std::expected<void, Error> reject_array_constants(const ExpandedProgram& program) {
    return run_entry([&] { return reject_array_constants_here(program); });
}

}  // namespace kestrum
