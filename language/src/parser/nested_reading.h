// Where the readers of policy text run. Reading recurses as deep as the text
// nests, up to the grammars' level limit (peg::MAX_NESTING_LEVELS), which is
// more than an embedder's thread may hold. A text that may nest deeper than
// IN_PLACE_LEVELS is read on a stack of its own (base/deep_stack.h); the
// rest, nearly every policy, is read in place at no extra cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include <optional>

#include "base/deep_stack.h"
#include "cedar/expr.h"
#include "parser/errors.h"

namespace kestrum {

// Levels every reader takes on CALLER_STACK_BYTES of stack with room to spare.
inline constexpr std::size_t IN_PLACE_LEVELS = 32;

// Whether `text` may nest more than `levels` deep: at some point, its open
// brackets (`(`, `[`, `{`, outside string literals and comments) plus every
// `if`, `exists` and `where` inside them, the forms that nest without
// brackets. Never less than the nesting the grammars find.
bool may_nest_deeper_than(std::string_view text, std::size_t levels);

// Where the string literal opening at `text[quote]` closes, as the policy
// grammar reads it (a backslash takes the character after it); the end of
// the text for one left open.
std::size_t string_literal_end(std::string_view text, std::size_t quote);

// A run of `!` or `-` nests one level per sign, and a chain of comparisons
// (`a == b == c ...`) one per link: past the depth a policy may have, neither
// can compile. Both are counted before anything is built, so a chain of a
// million costs what one at the limit does.
inline constexpr std::size_t MAX_RUN_NESTING = cedar::MAX_EXPR_DEPTH;
inline constexpr std::string_view CHAIN_TOO_DEEP =
    "nesting too deep: a chain of more than {} comparisons (each link nests one level); join them with `&&`";

// The offset of the first comparison operator of `text` that makes a chain of
// more than `links` links, counted as the policy grammar chains them: between
// brackets, `&&`, `||`, `,`, `:`, `;` and the keywords that start or end a
// relation, outside string literals and comments. Never fewer links than the
// grammar finds.
std::optional<std::size_t> comparison_chain_past(std::string_view text, std::size_t links);

// The offset of the `!` of `text` that makes a run of more than `signs`
// (signs with only blanks and comments between them; `!=` is no sign),
// outside string literals and comments. For the readers whose grammar makes
// a match per sign, so that a long run is refused before it is parsed.
std::optional<std::size_t> bang_run_past(std::string_view text, std::size_t signs);

// `read()`, on a deep stack when `text` may nest deeper than IN_PLACE_LEVELS;
// `unread()` when that stack could not be had.
template <class Read, class Unread>
auto read_nested(std::string_view text, Read&& read, Unread&& unread) -> decltype(read()) {
    if (!may_nest_deeper_than(text, IN_PLACE_LEVELS)) return read();
    return base::read_on_deep_stack(read, unread);
}

// A reader that found no thread to read a nested text on.
template <class T>
std::expected<T, SpannedError> not_read(std::uint64_t start, std::uint64_t end) {
    return std::unexpected(SpannedError{std::string(base::NO_DEEP_STACK), start, end});
}

}  // namespace kestrum
