// Macro expansion: every macro call in every policy condition is replaced by
// the body of the macro it names, with the call's (already expanded)
// arguments in place of the body's parameters. `def cedar` macros are called
// in policy expressions; `def temporal` macros inside `temporal { … }` blocks,
// as a whole condition (condition macros) or as a comparison operand
// (aggregation macros). Bodies call no macro (the table checks refuse it), so
// one pass suffices; a node budget stops arguments from multiplying without
// bound.
//
// Every expanded block is checked again (binders, closedness, conjunct order)
// and then scanned for any macro form left behind, so later stages never meet
// one. Errors are located in the policy source: nodes of a block are shifted
// by the block's start; errors inside a body of the policy's own definitions
// by the body's start; errors inside a body of the macro library are reported
// at the call. After expansion every node a body brought in has the call's
// span, so what later stages find there points at the call in the policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <vector>

#include "macros/substitute.h"
#include "macros/table.h"
#include "parser/ast.h"
#include "parser/errors.h"

namespace kestrum {

using ExpandResult = std::expected<void, SpannedError>;

struct ExpandOptions {
    // Definitions at this index and after came from the macro library.
    std::size_t own_definitions = std::numeric_limits<std::size_t>::max();
};

// Expands every condition in place and empties the definition list. On
// failure the file is left part-expanded.
ExpandResult expand_macros(PolicyFile& file, const ExpandOptions& options = {});

// The steps of `expand_macros`, for callers holding a table of the policy's
// own definitions.
ExpandResult expand_condition(Expr& expr, const MacroTable& table);
// In place; spans of errors count in the block's inner text.
ExpandResult expand_temporal_condition(TemporalCondition& condition, const MacroTable& table);
ExpandResult expand_comparison_operand(Term& term, const MacroTable& table);
std::expected<Aggregate, SpannedError> expand_aggregate(const Aggregate::Call& call, const MacroTable& table);
ExpandResult expand_call_args(std::vector<CallArg>& args, const MacroTable& table);

ExpandResult check_macro_arity(const MacroDef& def, std::size_t argument_count, std::uint64_t start,
                               std::uint64_t end);
// The body with the arguments in place; errors count in the policy source
// (body spans shifted by `body_start`).
std::expected<Expr, SpannedError> instantiate_cedar_macro(const MacroDef& def, const std::vector<Expr>& args);

// Any macro form left in an expanded condition (window or binder parameter,
// `?x`/`$x` term, call, sigil, refinement): the stray-reference message, over
// [start, end).
ExpandResult reject_macro_leftovers(const TemporalCondition& condition, std::uint64_t start, std::uint64_t end);

// Merges the macro library's definitions under the policy's own: a library
// definition named like one of the policy's is dropped. Returns the number of
// the policy's own definitions (the `own_definitions` of `ExpandOptions`).
std::size_t merge_macro_library(PolicyFile& file, std::vector<MacroDef> library);

}  // namespace kestrum
