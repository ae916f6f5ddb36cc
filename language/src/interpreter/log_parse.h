// The trace text reader: one recorded event per line,
//
//   @<time point> [scope(...)] [entities(...)] [request_context(...)]
//       Ns::Action::"id"::kind(name: value, ...)
//
// Reading is strict and stops at the first error, reported as
// "line {}: {}" with the physical line number. Logged values nest at most
// MAX_LOGGED_VALUE_DEPTH levels, which also bounds the reader's recursion.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interpreter/value.h"

namespace kestrum {

inline constexpr std::size_t MAX_LOGGED_VALUE_DEPTH = 128;

// Every event of the text in line order, or "line {}: {}".
std::expected<std::vector<TraceEvent>, std::string> parse_trace(std::string_view text);

// The events of a trace text one at a time, in line order, so that a long
// trace can be checked or replayed while holding only the event at hand.
// It reads exactly as `parse_trace` does.
class TraceReader {
public:
    explicit TraceReader(std::string_view text);

    // The next event; nothing once the text is used up; "line {}: {}" at the
    // first line that does not read, and nothing after that.
    std::expected<std::optional<TraceEvent>, std::string> next();

private:
    std::string_view text_;
    std::size_t start_ = 0;  // where the next line begins; past the end when done
    std::size_t line_number_ = 0;
};

// The inside of a named-argument list: `name: value, ...`.
std::expected<ValueMap, std::string> parse_arg_list(std::string_view inside);

// One logged value read at `depth` (0 for values a section reads directly).
std::expected<Value, std::string> parse_logged_value(std::string_view text, std::size_t depth);

// "Top-level" below means outside double quotes (where a backslash makes the
// next character ordinary) and at bracket depth 0, counting `( [ {` up and
// `) ] }` down without matching kinds.

// The untrimmed pieces between top-level commas; an empty text gives one
// empty piece.
std::vector<std::string_view> split_top_level_commas(std::string_view text);
// The text before and after the first top-level colon.
std::optional<std::pair<std::string_view, std::string_view>> split_top_level_colon(
    std::string_view text);
// The position of the ")" closing a group whose "(" came just before `text`.
std::optional<std::size_t> find_closing_paren(std::string_view text);

// Trims, drops one double quote at each end where present, unescapes.
std::string unquote_unescape(std::string_view text);

}  // namespace kestrum
