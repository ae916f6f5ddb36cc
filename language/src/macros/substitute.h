// Puts the arguments of one `def temporal` call into a copy of the macro's
// body: each `?x` by the kind of position it stands in (whole condition,
// term, `within` window, binder), every `$x` binder under a fresh name
// "x$START" (START = the call's start offset, so two calls never share a
// variable and no user-written name can contain a `$`), and field-injection
// blocks (`base { field: term }`) folded into the predicate they refine.
// Once substituted, the body's own nodes take the call's span; the arguments
// keep theirs.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "extension/temporal/ast.h"
#include "parser/errors.h"

namespace kestrum {

// Caps the nodes that instantiation may create in one expansion run: a macro
// that uses a parameter twice doubles its argument, and nested calls compound
// that exponentially.
inline constexpr std::uint64_t MAX_EXPANSION_NODES = 200'000;

inline constexpr std::string_view EXPANSION_TOO_LARGE =
    "macro expansion is too large: it would create more than {} nodes (a macro that uses a "
    "parameter several times copies its argument each time, and nested calls multiply the "
    "copies); simplify the macro calls";

// Caps the bytes of text (strings, ids, names) that instantiation may copy in
// one expansion run: a node count alone lets one long string, used many
// times, take gigabytes. Real macro libraries copy a few kilobytes.
inline constexpr std::uint64_t MAX_EXPANSION_TEXT_BYTES = 16 * 1024 * 1024;

inline constexpr std::string_view EXPANSION_TEXT_TOO_LARGE =
    "expanding macro `{}` would copy more than {} bytes of text in all (each use of a parameter "
    "copies its argument, each call copies the body); pass shorter arguments or use the parameter "
    "fewer times";

// What one copy of a body or an argument costs the budget.
struct CopyCost {
    std::uint64_t nodes = 0;
    std::uint64_t text = 0;  // bytes of strings, ids and names
};

struct ExpansionBudget {
    std::uint64_t remaining = MAX_EXPANSION_NODES;
    std::uint64_t text_remaining = MAX_EXPANSION_TEXT_BYTES;

    // False once the total passes the cap.
    bool charge(std::uint64_t nodes) { return take(remaining, nodes); }

    // One copy of `macro`'s body or of an argument, against both caps: the
    // message of the cap it passes, if any.
    std::optional<std::string> charge(std::string_view macro, CopyCost cost);

private:
    static bool take(std::uint64_t& left, std::uint64_t amount) {
        if (amount > left) {
            left = 0;
            return false;
        }
        left -= amount;
        return true;
    }
};

// Where errors of one instantiation are reported. Call-site spans count in the
// text the call was read from and are shifted by `call_shift`; body spans
// count in the body text and are shifted by `body_shift`, or, when it is
// absent (a definition of the macro library), reported at the call.
struct ErrorPlacement {
    std::uint64_t call_shift = 0;
    std::optional<std::uint64_t> body_shift = 0;
};

struct ExpansionContext {
    std::string macro_name;
    std::map<std::string, CallArg> bindings;
    std::map<std::string, std::string> fresh_names;
    std::uint64_t call_start = 0;
    std::uint64_t call_end = 0;
    ErrorPlacement placement;
    ExpansionBudget* budget = nullptr;  // none: unlimited

    SpannedError at_call(std::string message) const;
    SpannedError at_body(std::string message, std::uint64_t start, std::uint64_t end) const;
};

using SubstituteResult = std::expected<void, SpannedError>;

SubstituteResult substitute_condition(TemporalCondition& condition, ExpansionContext& context);
SubstituteResult substitute_aggregate(Aggregate& aggregate, ExpansionContext& context);
// `start`/`end`: the condition or aggregate holding the term, window or slot.
SubstituteResult substitute_term(Term& term, ExpansionContext& context, std::uint64_t start,
                                 std::uint64_t end);
SubstituteResult substitute_within(WithinSpec& within, ExpansionContext& context, std::uint64_t start,
                                   std::uint64_t end);
SubstituteResult substitute_binder(BinderSlot& slot, ExpansionContext& context, std::uint64_t start,
                                   std::uint64_t end);

std::string rename_binder(ExpansionContext& context, const std::string& name);

// Appends `fields` to a predicate base; any other base fails over
// [start, end) (in whatever text the caller counts).
std::expected<TemporalCondition, SpannedError> apply_field_injection(TemporalCondition base,
                                                                     std::vector<NamedArg> fields,
                                                                     std::uint64_t start,
                                                                     std::uint64_t end);

// Node counts for the expansion budget (conditions, terms and aggregates).
std::uint64_t count_nodes(const TemporalCondition& condition);
std::uint64_t count_nodes(const Term& term);
std::uint64_t count_nodes(const Aggregate& aggregate);

// What a copy costs: its nodes and the bytes of text it holds, in one walk.
CopyCost copy_cost(const TemporalCondition& condition);
CopyCost copy_cost(const Term& term);
CopyCost copy_cost(const Aggregate& aggregate);

}  // namespace kestrum
