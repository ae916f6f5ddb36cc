// Conversions between the interpreter's values and the script engine's.
// Entities enter scripts as their uid text and never come back as entities;
// decimals cross as the engine's fixed-point numbers when their text reads
// as one. Script values the interpreter has no form for (characters,
// floating-point numbers, function pointers, ...) are refused, as is any
// array or map holding one.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "interpreter/value.h"
#include "rhai/value.h"

namespace kestrum {

// Arrays and records nested deeper than this are refused on the way into a
// script: the engine's own values stop at this depth, since printing,
// comparing and freeing them recurse through every level.
inline constexpr int SCRIPT_MAX_VALUE_DEPTH = 256;

// The script form of `value`. Refused, with the reason as a phrase such as
// "holds text that is not valid UTF-8", when its arrays and records nest
// deeper than SCRIPT_MAX_VALUE_DEPTH or any text in it (a string, a field
// name, an entity, an unreadable decimal) is not valid UTF-8: the engine's
// string functions rely on valid text.
std::expected<rhai::Value, std::string> value_to_dynamic(const Value& value);

// The interpreter form of a script value; nullopt when the value, or
// anything inside it, has no interpreter form, or when it nests deeper
// than SCRIPT_MAX_VALUE_DEPTH.
std::optional<Value> dynamic_to_value(const rhai::Value& value);

}  // namespace kestrum
