// The escapes of a policy text that Cedar refuses. A policy still compiles
// with them (each reads as it always has), but Cedar would refuse the text, so
// validation reports each one: the escape, where it stands and what to write
// instead. Strings are found as the policy grammar reads them (a backslash
// takes the character after it; `//` outside a string starts a comment); `\*`
// is refused except in a `like` pattern, which stands after `like` and any
// blanks and comments, as Cedar reads it. A pattern the policy reads in
// parentheses (`like ("a\*")`) is read as one, and reported as well: Cedar
// takes only a literal there.
#pragma once

#include <string_view>
#include <vector>

#include "parser/errors.h"

namespace kestrum {

// One entry per refused escape (and per bare carriage return inside a
// string, and per parenthesised `like` pattern), in text order, spanning it.
std::vector<SpannedError> refused_escapes(std::string_view source);

}  // namespace kestrum
