// Shared by the temporal tests.
#pragma once

#include <ostream>

#include "parser/errors.h"

namespace kestrum {

inline void PrintTo(const SpannedError& error, std::ostream* os) { *os << debug_string(error); }

}  // namespace kestrum
