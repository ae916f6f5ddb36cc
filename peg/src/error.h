// Builds a GrammarError: line, column, line text and the six-line display.
#pragma once

#include "program.h"

namespace peg {

GrammarError make_grammar_error(const Program& program, std::string_view text,
                                std::vector<std::uint16_t> positives,
                                std::vector<std::uint16_t> negatives, std::size_t position,
                                std::string limit_message);

}  // namespace peg
