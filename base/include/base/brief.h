// Quoting a literal briefly in a message: a text of any length may reach a
// message (a 10 MiB string where an address was expected), and the message
// should stay readable and small.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// How many bytes of a literal a message quotes before cutting it.
inline constexpr std::size_t BRIEF_LITERAL_BYTES = 200;

// The text itself when it has at most BRIEF_LITERAL_BYTES bytes; otherwise
// its first characters up to that many bytes (never half a character) and
// "…".
std::string brief(std::string_view text);

}  // namespace base
