// UTF-8 helpers shared by every layer: sequence lengths, decoding, validity,
// encoding and code-point columns. Offsets are byte offsets throughout.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Length of the UTF-8 sequence that starts with `lead`, or 0 when `lead` can
// not start a sequence (a continuation byte or a byte never used by UTF-8).
std::size_t utf8_sequence_length(unsigned char lead);

struct DecodedChar {
    char32_t code_point;
    std::size_t length;  // bytes taken from the text
};

// Decodes the character at `offset`; nullopt for a malformed, overlong,
// surrogate or truncated sequence, or when `offset` is at the end.
std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t offset);

bool is_valid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t code_point);

// The code point of a `\u{...}` escape body: an optional `+`, then hex digits
// whose value fits 32 bits and is a Unicode scalar value; none otherwise.
std::optional<char32_t> braced_escape_code(std::string_view digits);

// Number of characters in `text[from, to)`; malformed bytes count one each.
std::size_t count_code_points(std::string_view text, std::size_t from, std::size_t to);

// Whether `offset` lies on a character boundary of valid UTF-8 text.
inline bool is_char_boundary(std::string_view text, std::size_t offset) {
    return offset == 0 || offset >= text.size() ||
           (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

}  // namespace base
