// The temporal condition reader: runs the temporal grammar over a text and
// builds the `TemporalCondition` (or, for a macro body, the `Aggregate`) from
// the match tree, one step per grammar rule.
//
// The grammar fixes every match's shape, so building refuses only what the
// grammar cannot: an integer literal outside the signed 64-bit range, and a
// tree nested deeper than MAX_CONDITION_DEPTH (every later stage walks the
// tree recursively; `!!!…` runs count as nesting). A chain `a && b && …` nests
// nothing: it is read as written up to CONJUNCTION_RUN conjuncts, and a
// longer one as such runs joined pairwise, so that it adds a level per
// doubling of its length rather than one per conjunct.
// Failures are `SpannedError`s whose offsets count in the text the reader was
// given; a grammar error spans the whole text.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "extension/temporal/ast.h"
#include "parser/errors.h"
#include "peg/peg.h"

namespace kestrum {

inline constexpr std::size_t MAX_CONDITION_DEPTH = 1000;

// "temporal condition is nested too deeply (more than 1000 levels)", over
// the whole of `text`.
SpannedError condition_nesting_error(std::string_view text);
inline constexpr std::size_t CONJUNCTION_RUN = 16;

// The text of one `temporal { … }` block (its inner text).
std::expected<TemporalCondition, SpannedError> parse_condition(std::string_view text);

// A `condition` match of the temporal grammar run over `text`.
std::expected<TemporalCondition, SpannedError> build_condition(const peg::RuleMatch& condition,
                                                               std::string_view text);

// An `agg_expr` match of the temporal grammar run over `text`.
std::expected<Aggregate, SpannedError> build_aggregate(const peg::RuleMatch& agg_expr,
                                                       std::string_view text);

}  // namespace kestrum
