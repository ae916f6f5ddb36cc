// The expression readers: from a match of the policy grammar's `expr` rule to
// an `Expr`. One builder per level, loosest first: conditional, `||`, `&&`,
// relations (comparisons, `has`, `like`, `is`), `+`/`-`, `*`, prefix runs of
// `!`/`-`, member accesses and calls, primaries. The first error anywhere ends
// the whole expression.
//
// Recursion follows the match tree, whose depth the grammar caps; long
// operator chains are repetitions and are folded in loops.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "parser/ast.h"
#include "parser/errors.h"
#include "parser/grammar.h"
#include "peg/peg.h"

namespace kestrum {

using ExprResult = std::expected<Expr, SpannedError>;

// `text` is the text the grammar ran over; every span counts in it.
ExprResult build_expr(const peg::RuleMatch& expr, std::string_view text);
ExprResult build_or(const peg::RuleMatch& match, std::string_view text);
ExprResult build_and(const peg::RuleMatch& match, std::string_view text);
ExprResult build_rel(const peg::RuleMatch& match, std::string_view text);
ExprResult build_add(const peg::RuleMatch& match, std::string_view text);
ExprResult build_mult(const peg::RuleMatch& match, std::string_view text);
ExprResult build_unary(const peg::RuleMatch& match, std::string_view text);
ExprResult build_member(const peg::RuleMatch& match, std::string_view text);
ExprResult build_primary(const peg::RuleMatch& match, std::string_view text);

// Builds every `expr` child of `match`, in order; the first failure ends it.
std::expected<std::vector<Expr>, SpannedError> collect_exprs(const peg::RuleMatch& match,
                                                             std::string_view text);

// The name an `access_field` match reads (`.name`).
std::string_view access_field_name(const peg::RuleMatch& access_field, std::string_view text);

// The match itself or its first descendant with `rule`, depth first in source
// order.
const peg::RuleMatch* find_first_rule(const peg::RuleMatch& match, PolicyRule rule);

// Set while a scope operand is read, so that a bare type name gets the hint to
// write an entity reference. One flag per thread; `ScopeExpressionGuard` sets
// it for its lifetime.
bool scope_expression_flag();

class ScopeExpressionGuard {
public:
    ScopeExpressionGuard();
    ~ScopeExpressionGuard();
    ScopeExpressionGuard(const ScopeExpressionGuard&) = delete;
    ScopeExpressionGuard& operator=(const ScopeExpressionGuard&) = delete;
};

}  // namespace kestrum
