// Lowering of one policy condition to a Cedar expression. Most forms map one
// to one; a `temporal` block becomes the Boolean `context.<key>` with a
// `TemporalMonitor` recorded under that key, and a provider call becomes
// `context.providers.<key>` (see provider_lowering.h). Every Cedar node is
// located at the span of the expression whose lowering built it.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "cedar/expr.h"
#include "cedarify/lowering.h"
#include "parser/ast.h"

namespace kestrum {

// Lowers a macro-expanded condition body. Appends the monitors and provider
// calls it meets to `context`, numbered in evaluation order. The tree is
// walked with an explicit stack, so operator and member chains of any length
// are safe.
std::expected<cedar::ExprPtr, LoweringError> lower_expr(const Expr& expr,
                                                        const ActionScope& action_scope,
                                                        LoweringContext& context,
                                                        const SharedSource& source);

// The Cedar form of an operator over operands already lowered; every node
// built here is located at `start`..`end`.
cedar::ExprPtr lower_unary(UnaryOp op, cedar::ExprPtr operand, const SharedSource& source,
                           std::uint64_t start, std::uint64_t end);
cedar::ExprPtr lower_binary(BinaryOp op, cedar::ExprPtr left, cedar::ExprPtr right,
                            const SharedSource& source, std::uint64_t start, std::uint64_t end);

// Application of the extension function `name` to the arguments (receiver
// first). The names the operators use always resolve; any other name is an
// internal error.
cedar::ExprPtr build_extension_call(std::string_view name, std::vector<cedar::ExprPtr> args,
                                    const SharedSource& source, std::uint64_t start,
                                    std::uint64_t end);

}  // namespace kestrum
