// The regular-expression functions offered to provider scripts. A pattern
// is compiled with Unicode-aware classes (inside brackets too), classes
// nested as unions, leftmost-first alternation and bounded memory and
// nesting. A pattern that
// does not compile is no error for the script: the functions answer false,
// "" and 0. A pattern past the limits below stops the call with the meter's
// `refuse`, as a spent budget does: no answer.
//
// A script's call keeps the patterns it compiled (a RegexPatterns of the
// call), so a loop compiles its pattern once; the process keeps recently
// compiled ones for every call and thread. Either way a call pays for
// compiling a pattern the first time it uses it, as if it compiled it
// itself: what a call may do never depends on what other calls did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/keyed_hash.h"

namespace kestrum {

struct CompiledPattern;

// Patterns one call has compiled, by their text.
class RegexPatterns {
public:
    std::shared_ptr<const CompiledPattern> find(std::string_view pattern) const;
    // Kept while the call holds fewer than REGEX_CALL_PATTERNS patterns and
    // REGEX_CALL_INSTRUCTIONS instructions; past that, patterns are
    // compiled (and paid for) on every use.
    void keep(std::string_view pattern, std::shared_ptr<const CompiledPattern> compiled);

private:
    std::unordered_map<std::string, std::shared_ptr<const CompiledPattern>, base::TextHash> by_text_;
    std::uint64_t instructions_ = 0;
};
// Each compiled pattern holds its program and a cache of up to
// REGEX_MAX_DFA_BYTES for searching: these bound what kept patterns hold.
inline constexpr std::size_t REGEX_CALL_PATTERNS = 16;
inline constexpr std::uint64_t REGEX_CALL_INSTRUCTIONS = 1 << 18;
// Patterns the process keeps for all calls, the most recently compiled.
inline constexpr std::size_t REGEX_SHARED_PATTERNS = 32;
inline constexpr std::uint64_t REGEX_SHARED_INSTRUCTIONS = 1 << 19;

// Deepest nesting of groups, classes and repetitions a pattern may have.
inline constexpr int REGEX_MAX_NESTING = 250;
// Memory budget of one compiled pattern: program plus lazy-DFA cache.
inline constexpr std::int64_t REGEX_MAX_PROGRAM_BYTES = 10 << 20;
inline constexpr std::int64_t REGEX_MAX_DFA_BYTES = 2 << 20;
// The pattern as handed to the engine, once \d \w \s and their negations
// are spelled out as Unicode classes (a negated one inside a negated class spells
// every character outside it): bounds the memory and time of that step.
inline constexpr std::size_t REGEX_MAX_PREPARED_BYTES = 1 << 20;

// The work of a call, counted against the calling script's operation
// limit. Compiling a pattern costs REGEX_COMPILE_OPERATIONS for making any
// pattern, plus the larger of what reading it costs (below) and
// REGEX_OPERATIONS_PER_INSTRUCTION operations per instruction of the
// compiled program, once per call and pattern (a pattern refused as too
// large costs as much as the largest program: building it up to the limit
// took that long). These are measured in a process that has compiled none
// of the patterns before (`bench/rhai/regex_charge`, `regex_cold.py`):
// making the smallest pattern takes a few microseconds, about a hundred
// plain operations; Unicode classes make even short patterns compile to
// thousands of instructions, and compiling takes up to about a microsecond
// per instruction, some thirty plain operations. So a loop compiling a new
// pattern every round reaches the limit in about the time of a plain loop.
// Every search costs one operation, plus one per
// REGEX_SCAN_WORK_PER_OPERATION of the bytes it may scan (from where it
// starts to the end: a leftmost-first search may look that far ahead even
// for a short match) times the instructions of the program (a search that
// cannot keep its automaton in the cache steps through the program at
// every byte). At the operation limit this bounds regex work to under a
// second. `charge` answers false once the budget is spent, and the
// function then stops and answers nothing.
class RegexMeter {
public:
    virtual ~RegexMeter() = default;
    virtual bool charge(std::uint64_t ops) = 0;
    // The pattern passes a limit (the message says which); the call stops.
    virtual void refuse(std::string message) = 0;
    // The patterns of the running call, or null to keep none.
    virtual RegexPatterns* patterns() { return nullptr; }
    // Operations `charge` still grants: a new pattern's program is built
    // only as far as they pay for (below).
    virtual std::uint64_t operations_left() const { return UINT64_MAX; }
};
inline constexpr std::uint64_t REGEX_COMPILE_OPERATIONS = 100;
inline constexpr std::uint64_t REGEX_OPERATIONS_PER_INSTRUCTION = 32;
// Reading a pattern is paid before the engine reads it, by the pattern as
// the engine gets it (classes spelled out): the engine takes some tens of
// nanoseconds per byte, and up to a few hundred microseconds per Unicode
// property class (`\pL` reads over a thousand ranges; the largest class
// costs REGEX_PROPERTY_CLASS_OPERATIONS), about as long as that many plain
// operations, whether or not the pattern compiles. A pattern that compiles
// costs the larger of that and its instructions. Either way making the
// pattern costs REGEX_COMPILE_OPERATIONS, paid with the reading.
inline constexpr std::size_t REGEX_PREPARED_BYTES_PER_OPERATION = 1;
inline constexpr std::uint64_t REGEX_PROPERTY_CLASS_OPERATIONS = 4800;
inline constexpr std::uint64_t REGEX_SCAN_WORK_PER_OPERATION = 256;  // bytes times instructions

// Counted repetitions multiply a program (`\w{400}` is over half a million
// instructions), so a new pattern that has one is first built under a
// memory budget the engine checks as it adds instructions (`set_max_mem`),
// sized from the operations the call has left: building stops as soon as
// the program costs more than the call can pay, and the call stops after
// about as much work as it could pay for, not after building all of it. A
// program that fits is built again under the usual budget, which also
// holds the engine's search cache (searches are charged as if they keep
// their automaton in it).

std::optional<bool> regex_is_match(std::string_view pattern, std::string_view text, RegexMeter& meter);
std::optional<std::string> regex_find(std::string_view pattern, std::string_view text, RegexMeter& meter);
std::optional<std::int64_t> regex_count(std::string_view pattern, std::string_view text, RegexMeter& meter);

// Without a budget; nullopt for a pattern past the limits.
std::optional<bool> regex_is_match(std::string_view pattern, std::string_view text);
std::optional<std::string> regex_find(std::string_view pattern, std::string_view text);
std::optional<std::int64_t> regex_count(std::string_view pattern, std::string_view text);

}  // namespace kestrum
