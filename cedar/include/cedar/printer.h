// Cedar text of expressions, policies and policy sets.
//
// Expressions print on one line. An operand prints bare when it is a
// literal, a variable, a slot, a set or a record, and in parentheses
// otherwise, except along chains longer than 32 links (`a || b || …`,
// `1 + 2 - …`, `e.contains(a).contains(b)…`) and every chain of a tree deeper
// than CEDAR_FORM_MAX_DEPTH, which print flat so that they read back;
// negative integer literals always print in parentheses, unary minus as
// `-(x)`, arguments of calls and elements of sets and records bare.
// Policies print as
//   @key("value")            one line per annotation, in key order
//   permit(
//     principal == T::"a",
//     action in [A::"x",A::"y"],
//     resource
//   ) when {
//     <condition>
//   };
// and a policy set as its policies joined by one line break.
#pragma once

#include <string>

#include "cedar/expr.h"
#include "cedar/policy.h"

namespace cedar {

// Trees up to this depth print their short chains as Cedar does, a pair of
// parentheses per link (at most 33 reader levels per level of depth, within
// MAX_PARSE_NESTING).
inline constexpr std::size_t CEDAR_FORM_MAX_DEPTH = 50;

std::string to_cedar(const Expr& expr);
std::string to_cedar(const PolicyParts& policy);
std::string to_cedar(const Template& t);
std::string to_cedar(const Policy& p);
std::string to_cedar(const PolicySet& set);

// `x.f` when `f` is an identifier, else `x["f"]`; record keys and `has`
// names likewise bare or quoted.
bool prints_bare(std::string_view name);

}  // namespace cedar
