// The two ways temporal text reaches the language: a `temporal { … }` block
// (a policy condition, or any operand of a policy expression) and the body of
// a `def temporal` definition.
//
// A block's condition is read and checked at once (binders, closedness,
// conjunct order, first failure wins); a macro body is only read, since its
// `?p` parameters and `$x` binders are resolved by expansion, which checks the
// result. Spans inside a block's condition count from the start of its inner
// text, spans inside a body from the start of the body text.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "extension/temporal/ast.h"
#include "parser/ast.h"
#include "parser/errors.h"
#include "peg/peg.h"

namespace kestrum {

// An `extension_marker` match of the policy grammar run over `source`, read
// into an `Expr` of kind `Temporal` spanning the marker. Failures are located
// in `source`.
std::expected<Expr, SpannedError> build_extension_marker(const peg::RuleMatch& marker,
                                                         std::string_view source);

// `text` is a block's inner text, found at [start, end) of the policy source.
// Failures are located in the policy source: at the whole inner text, or, for
// an out-of-range integer literal, at the literal.
std::expected<TemporalBlock, SpannedError> parse_temporal_block(std::string_view text,
                                                                std::uint64_t start,
                                                                std::uint64_t end);

// `text` is the body of one `def temporal` definition. Failure offsets count in
// `text`: the whole text, or an out-of-range integer literal. The caller adds
// the body's start and the "in `def temporal` body: " prefix.
std::expected<MacroBody, SpannedError> parse_temporal_macro_body(std::string_view text);

}  // namespace kestrum
