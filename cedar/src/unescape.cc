// Unescaping of string literals and `like` patterns.
#include "unescape.h"

#include <fmt/format.h>

#include "base/cedar_escape.h"
#include "base/internal_error.h"
#include "base/utf8.h"

namespace cedar::detail {
namespace {

// Reads the escape starting at body[i] == '\\'; advances i past it. A star
// escape is accepted only for patterns (reported through `star`).
std::expected<char32_t, Error> read_escape(std::string_view body, std::size_t& i, bool pattern, bool& star) {
    // Classifies the escape that starts at `i` without moving `i`, so on a fault `written` still
    // quotes the text from the backslash on.
    const base::CedarEscape escape = base::read_cedar_escape(body, i, pattern);
    const std::string_view written = body.substr(i, escape.length);
    star = escape.star;
    switch (escape.fault) {
        case base::EscapeFault::none:
            // `i` advances only on success; on a fault it stays at the backslash and the caller
            // returns at once.
            i += escape.length;
            return *escape.character;
        case base::EscapeFault::lone_backslash:
            return std::unexpected(Error{"the input `\\` is not a valid escape"});
        case base::EscapeFault::unknown:
            return std::unexpected(Error{fmt::format("the input `{}` is not a valid escape", written)});
        case base::EscapeFault::hex_digits:
            return std::unexpected(Error{"invalid `\\x` escape: expected two hex digits"});
        case base::EscapeFault::hex_above_ascii:
            return std::unexpected(Error{fmt::format(
                "invalid `\\x` escape `\\x{}`: the value must be at most 7f", written.substr(2))});
        case base::EscapeFault::unicode_no_brace:
            return std::unexpected(Error{"invalid `\\u` escape: expected `{`"});
        case base::EscapeFault::unicode_unclosed:
            return std::unexpected(Error{"invalid `\\u` escape: missing `}`"});
        case base::EscapeFault::unicode_value:
            return std::unexpected(Error{fmt::format("invalid `\\u` escape `{}`", written)});
    }
    // Reached only if `escape.fault` holds a value outside the cases above.
    base::internal_error("unhandled escape fault");
}

}  // namespace

std::expected<std::string, Error> unescape_string(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        const char c = body[i];
        // An unescaped `"` may not appear in the body; only an escape may produce one.
        if (c == '"') return std::unexpected(Error{"unexpected `\"` inside a string literal"});
        if (c != '\\') {
            // Bytes other than escapes are copied as they are, with no UTF-8 check here, unlike in
            // `unescape_pattern`.
            out.push_back(c);
            ++i;
            continue;
        }
        // `star` only matters for patterns; with `pattern` false it is ignored.
        bool star = false;
        auto ch = read_escape(body, i, false, star);
        if (!ch) return std::unexpected(ch.error());
        base::append_utf8(out, *ch);
    }
    return out;
}

std::expected<std::vector<PatternPiece>, Error> unescape_pattern(std::string_view body) {
    std::vector<PatternPiece> out;
    std::size_t i = 0;
    while (i < body.size()) {
        const char c = body[i];
        if (c == '\\') {
            bool star = false;
            auto ch = read_escape(body, i, true, star);
            if (!ch) return std::unexpected(ch.error());
            // Only `\*` is a literal star: an escape that spells one
            // (`\x2a`, `\u{2a}`) is the wildcard, as Cedar reads it.
            if (*ch == U'*' && !star) {
                // `{true, 0}` is a wildcard piece; its character is unused.
                out.push_back({true, 0});
            } else {
                out.push_back({false, *ch});
            }
            continue;
        }
        // An unescaped `*` is always the wildcard.
        if (c == '*') {
            out.push_back({true, 0});
            ++i;
            continue;
        }
        // Reads one whole code point so multibyte characters stay one piece; for example `é` gives
        // code point e9 with length 2, and `i` moves by 2.
        const auto decoded = base::decode_utf8(body, i);
        if (!decoded) return std::unexpected(Error{"invalid UTF-8 in a pattern"});
        out.push_back({false, decoded->code_point});
        i += decoded->length;
    }
    return out;
}

}  // namespace cedar::detail
