// The standard packages. Each adds its table of native functions to a
// registry; load them in the order listed for the usual script engine.
#pragma once

#include "rhai/native.h"

namespace rhai {

// Language core, arithmetic helpers, basic strings, iteration, function pointers.
void register_core_package(NativeRegistry& registry);
// Minimum and maximum (comparison operators are built in).
void register_logic_package(NativeRegistry& registry);
// Trigonometry, exponentials, rounding, parsing and number conversions.
void register_basic_math_package(NativeRegistry& registry);
void register_basic_array_package(NativeRegistry& registry);
void register_basic_map_package(NativeRegistry& registry);
void register_bit_field_package(NativeRegistry& registry);
// Searching, slicing, case conversion, trimming, padding, splitting.
void register_more_string_package(NativeRegistry& registry);

// All seven, in order.
void register_standard_packages(NativeRegistry& registry);

}  // namespace rhai
