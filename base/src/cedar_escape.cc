#include "base/cedar_escape.h"

#include <cstdint>

#include "base/hex.h"
#include "base/utf8.h"

namespace base {
namespace {

// A `\u{` body has at most this many digits, as in Cedar.
constexpr int MAX_UNICODE_DIGITS = 6;

CedarEscape fault(EscapeFault kind, std::size_t length) { return {kind, std::nullopt, false, length}; }

CedarEscape character(char32_t c, std::size_t length) { return {EscapeFault::none, c, false, length}; }

CedarEscape read_hex(std::string_view body, std::size_t at) {
    std::size_t digits = 0;
    while (digits < 2 && at + 2 + digits < body.size() && hex_digit_value(body[at + 2 + digits]) >= 0) ++digits;
    if (digits < 2) return fault(EscapeFault::hex_digits, 2 + digits);
    const int value = hex_digit_value(body[at + 2]) * 16 + hex_digit_value(body[at + 3]);
    if (value > 0x7F) return fault(EscapeFault::hex_above_ascii, 4);
    return character(static_cast<char32_t>(value), 4);
}

CedarEscape read_unicode(std::string_view body, std::size_t at) {
    const std::size_t open = at + 2;
    if (open >= body.size() || body[open] != '{') return fault(EscapeFault::unicode_no_brace, 2);
    const std::size_t close = body.find('}', open + 1);
    // Without a closing brace the fault spans from the backslash to the end of the text.
    if (close == std::string_view::npos) return fault(EscapeFault::unicode_unclosed, body.size() - at);
    const std::size_t length = close + 1 - at;
    std::uint32_t value = 0;
    int digits = 0;
    for (std::size_t k = open + 1; k < close; ++k) {
        if (body[k] == '_' && digits > 0) continue;
        const int digit = hex_digit_value(body[k]);
        // The digit count is checked before the value grows, so value holds at most 24 bits and
        // cannot overflow.
        if (digit < 0 || ++digits > MAX_UNICODE_DIGITS) return fault(EscapeFault::unicode_value, length);
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    if (digits == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return fault(EscapeFault::unicode_value, length);
    }
    return character(static_cast<char32_t>(value), length);
}

}  // namespace

CedarEscape read_cedar_escape(std::string_view body, std::size_t at, bool pattern) {
    if (at + 1 >= body.size()) return fault(EscapeFault::lone_backslash, 1);
    switch (body[at + 1]) {
        case 'n': return character(U'\n', 2);
        case 'r': return character(U'\r', 2);
        case 't': return character(U'\t', 2);
        case '\\': return character(U'\\', 2);
        case '0': return character(U'\0', 2);
        case '"': return character(U'"', 2);
        case '\'': return character(U'\'', 2);
        case 'x': return read_hex(body, at);
        case 'u': return read_unicode(body, at);
        case '*':
            if (pattern) return {EscapeFault::none, U'*', true, 2};
            return fault(EscapeFault::unknown, 2);
        default: {
            const auto decoded = decode_utf8(body, at + 1);
            // The fault names the backslash and the whole character after it, or a single byte
            // when that byte does not start valid UTF-8.
            return fault(EscapeFault::unknown, 1 + (decoded ? decoded->length : 1));
        }
    }
}

}  // namespace base
