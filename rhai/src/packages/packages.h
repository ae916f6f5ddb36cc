// Native-function packages. Each package is one file holding a table of
// rows; a register function adds the table to a registry.
#pragma once

#include "rhai/native.h"

namespace rhai {

// What the language itself needs: type_of, to_string, to_debug, print and
// debug (output discarded), function-pointer properties.
void register_language_core(NativeRegistry& registry);

}  // namespace rhai
