// Friendly messages for texts the temporal grammar rejects: the token found
// where the grammar stopped and, when the list is short, what it expected
// there, in words; plus a hint for the common misuse of `let`. Messages carry
// no position: the callers locate them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "extension/temporal/grammar.h"
#include "peg/peg.h"

namespace kestrum {

// What a rule stands for, as an author reads it ("temporal condition",
// "'within' clause", …). Several rules share a text.
std::string_view describe_temporal_rule(TemporalRule rule);

std::string describe_temporal_parse_error(const peg::GrammarError& error, std::string_view text);

// The token shown for a failure at `position`; empty at the end of the text.
std::string_view temporal_token_at(std::string_view text, std::size_t position);

}  // namespace kestrum
