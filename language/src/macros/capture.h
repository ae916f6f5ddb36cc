// Finds the calls where a plain-named binder of a `def temporal` body
// (`exists (d: T)`, `count for (d: T)`, `sum … for (d: T)`) encloses a
// parameter whose argument uses a variable of the same name. Expansion puts a
// body's plain names in place as written, so such a binder takes the caller's
// variable for its own and the condition means something the caller did not
// write; a `$d` binder is renamed at every call and never meets the caller's
// names. A name a body uses without binding it stays the caller's, and so
// counts as used by the call.
//
// Runs on a file before its macros are expanded and only reads it; expansion
// keeps its rule. Validation reports what it finds.
#pragma once

#include <vector>

#include "parser/ast.h"
#include "parser/errors.h"

namespace kestrum {

// Every capture, located at its call in the policy source, in source order;
// none when the file's macros cannot be expanded (expansion reports why).
std::vector<SpannedError> find_macro_captures(const PolicyFile& file);

}  // namespace kestrum
