// The identifier rule shared by the temporal and event-schema grammars: both
// tables carry this one row as their rule 3.
#pragma once

#include "peg/peg.h"

namespace kestrum {

inline constexpr peg::RuleRow IDENT_ROW{3, "ident", peg::RuleKind::atomic,
                                        R"~(("a".."z" / "A".."Z" / "_") ("a".."z" / "A".."Z" / "0".."9" / "_")*)~"};

}  // namespace kestrum
