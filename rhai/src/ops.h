// The built-in operators on simple values: arithmetic with overflow and
// division checks, comparison (with the tolerant float rule), string
// concatenation, ranges and `in`.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "ast.h"
#include "rhai/error.h"
#include "rhai/value.h"

namespace rhai {

std::expected<Value, EvalError> binary_op(Op op, const Value& a, const Value& b);
std::expected<Value, EvalError> unary_op(Op op, const Value& a);
// `a op= b` where a built-in in-place form exists (array push/append,
// string append); false when the plain operator must be used.
bool op_assign_in_place(Op op, Value& target, const Value& b);
// `needle in haystack`.
std::expected<bool, EvalError> contains(const Value& haystack, const Value& needle);
// Equality used by `==`, `in`, `contains` and `index_of`: different types
// are unequal; two values of one type without an `==` (function pointers,
// blobs), or a float against a decimal, are the function-not-found error.
std::expected<bool, EvalError> values_equal(const Value& a, const Value& b);
// The same with such errors read as "not equal" (switch cases).
bool values_same(const Value& a, const Value& b);

// "name (i64, &str | ImmutableString | String)" for not-found messages.
std::string call_signature(std::string_view name, std::span<const Value* const> args);
EvalError function_not_found(std::string_view name, std::span<const Value* const> args,
                             Position pos);

}  // namespace rhai
