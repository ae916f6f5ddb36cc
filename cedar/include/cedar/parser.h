// Reader of Cedar policy text: policies and templates, policy sets and single
// expressions. Errors carry the location of the offending text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cedar/expr.h"
#include "cedar/policy.h"

namespace cedar {

// Nesting of parentheses, brackets, braces and conditionals beyond this
// depth is refused ("expression is nested too deeply"). Cedar's own reader
// takes 500 levels. Twice MAX_EXPR_DEPTH: a printed tree spends up to two
// levels per level of depth (an `if` branch, then its parentheses), so every
// tree the depth limit admits reads back once printed. The stack never runs
// short below this limit, whatever thread reads (the reader moves to a stack
// of its own when it must).
inline constexpr std::size_t MAX_PARSE_NESTING = 2 * MAX_EXPR_DEPTH;

struct ParseError {
    std::string message;
    Location loc;
    const std::string& to_string() const { return message; }
};

// Every policy of the text, in order, with ids "policy0", "policy1", ...
// (templates are counted too).
std::expected<std::vector<Template>, ParseError> parse_templates(std::string_view text);
std::expected<std::vector<Template>, ParseError> parse_templates(
    std::shared_ptr<const std::string> text);

// A policy set of static policies; a template with a slot is refused.
std::expected<PolicySet, ParseError> parse_policy_set(std::string_view text);

// An entity uid in Cedar syntax (`NS::Type::"id"`; blanks and comments
// between the parts are allowed, unlike EntityUid::parse).
std::expected<EntityUid, ParseError> parse_entity_uid(std::string_view text);

// One expression (no slots allowed outside a policy scope).
std::expected<ExprPtr, ParseError> parse_expression(std::string_view text);

}  // namespace cedar
