// The regular-expression functions offered to provider scripts. Each call
// compiles its pattern anew (nothing is cached or shared between calls) with
// Unicode-aware classes, leftmost-first alternation and bounded memory and
// nesting. A pattern that does not compile is no error for the script: the
// functions answer false, "" and 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum {

// Deepest nesting of groups, classes and repetitions a pattern may have.
inline constexpr int REGEX_MAX_NESTING = 250;
// Memory budget of one compiled pattern: program plus lazy-DFA cache.
inline constexpr std::int64_t REGEX_MAX_PROGRAM_BYTES = 10 << 20;
inline constexpr std::int64_t REGEX_MAX_DFA_BYTES = 2 << 20;

bool regex_is_match(std::string_view pattern, std::string_view text);
std::string regex_find(std::string_view pattern, std::string_view text);
std::int64_t regex_count(std::string_view pattern, std::string_view text);

}  // namespace kestrum
