// Unescaping of string literals and `like` patterns.
#include "unescape.h"

#include <fmt/format.h>

#include "base/hex.h"
#include "base/utf8.h"

namespace cedar::detail {
namespace {

using base::hex_digit_value;

// Reads the escape starting at body[i] == '\\'; advances i past it. A star
// escape is accepted only for patterns (reported through `star`).
std::expected<char32_t, Error> read_escape(std::string_view body, std::size_t& i, bool pattern,
                                           bool& star) {
    star = false;
    if (i + 1 >= body.size()) return std::unexpected(Error{"the input `\\` is not a valid escape"});
    const char c = body[i + 1];
    i += 2;
    switch (c) {
        case 'n': return U'\n';
        case 'r': return U'\r';
        case 't': return U'\t';
        case '\\': return U'\\';
        case '0': return U'\0';
        case '"': return U'"';
        case '\'': return U'\'';
        case '*':
            if (pattern) {
                star = true;
                return U'*';
            }
            break;
        case 'x': {
            if (i + 2 > body.size() || hex_digit_value(body[i]) < 0 ||
                hex_digit_value(body[i + 1]) < 0)
                return std::unexpected(Error{"invalid `\\x` escape: expected two hex digits"});
            const int v = hex_digit_value(body[i]) * 16 + hex_digit_value(body[i + 1]);
            if (v > 0x7F)
                return std::unexpected(Error{fmt::format(
                    "invalid `\\x` escape `\\x{}`: the value must be at most 7f",
                    body.substr(i, 2))});
            i += 2;
            return static_cast<char32_t>(v);
        }
        case 'u': {
            if (i >= body.size() || body[i] != '{')
                return std::unexpected(Error{"invalid `\\u` escape: expected `{`"});
            const std::size_t close = body.find('}', i);
            if (close == std::string_view::npos)
                return std::unexpected(Error{"invalid `\\u` escape: missing `}`"});
            const std::string_view digits = body.substr(i + 1, close - i - 1);
            std::uint32_t v = 0;
            int count = 0;
            for (std::size_t k = 0; k < digits.size(); ++k) {
                if (digits[k] == '_' && k > 0) continue;
                const int h = hex_digit_value(digits[k]);
                if (h < 0 || ++count > 6)
                    return std::unexpected(
                        Error{fmt::format("invalid `\\u` escape `\\u{{{}}}`", digits)});
                v = v * 16 + static_cast<std::uint32_t>(h);
            }
            if (count == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
                return std::unexpected(
                    Error{fmt::format("invalid `\\u` escape `\\u{{{}}}`", digits)});
            i = close + 1;
            return static_cast<char32_t>(v);
        }
        default:
            break;
    }
    const auto decoded = base::decode_utf8(body, i - 1);
    const std::size_t len = decoded ? decoded->length : 1;
    return std::unexpected(Error{
        fmt::format("the input `\\{}` is not a valid escape", body.substr(i - 1, len))});
}

}  // namespace

std::expected<std::string, Error> unescape_string(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        const char c = body[i];
        if (c == '"') return std::unexpected(Error{"unexpected `\"` inside a string literal"});
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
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
            out.push_back({false, *ch});
            continue;
        }
        if (c == '*') {
            out.push_back({true, 0});
            ++i;
            continue;
        }
        const auto decoded = base::decode_utf8(body, i);
        if (!decoded) return std::unexpected(Error{"invalid UTF-8 in a pattern"});
        out.push_back({false, decoded->code_point});
        i += decoded->length;
    }
    return out;
}

}  // namespace cedar::detail
