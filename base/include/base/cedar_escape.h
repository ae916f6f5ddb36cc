// Reading one backslash escape of a quoted text as Cedar reads it, for every
// reader that must agree with Cedar: the policy engine's own, the policy
// language's and the trace reader's. `\n \r \t \\ \0 \' \"`, `\x` and two hex
// digits up to 7F, `\u{...}` with one to six hex digits (underscores after
// the first) naming a scalar value and, in a `like` pattern only, `\*` for a
// literal star. Anything else (a backslash before a line end too) is a fault
// the caller reports or reads in its own lenient way.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace base {

enum class EscapeFault {
    none,
    lone_backslash,    // the text ends right after the backslash
    unknown,           // a character Cedar never escapes, or `\*` outside a pattern
    hex_digits,        // `\x` without two hex digits after it
    hex_above_ascii,   // `\x80` to `\xFF`
    unicode_no_brace,  // `\u` without `{`
    unicode_unclosed,  // `\u{` without `}`
    unicode_value,     // `\u{...}`: empty, not hex, more than six digits, a surrogate or past 10FFFF
};

struct CedarEscape {
    EscapeFault fault = EscapeFault::none;
    std::optional<char32_t> character;  // none for a fault
    bool star = false;  // `\*` in a pattern: a literal star, not the wildcard
    // Bytes from the backslash to the escape's end; for a fault, the bytes to
    // name when quoting it (the backslash and what made it a fault).
    std::size_t length = 0;
};

// The escape whose backslash stands at `body[at]`.
CedarEscape read_cedar_escape(std::string_view body, std::size_t at, bool pattern);

}  // namespace base
