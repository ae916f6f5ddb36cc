/*
 * Decodes, checks, encodes and counts UTF-8, and reads the hex digits of a braced escape into a
 * code point. Decoding refuses overlong forms, surrogates and values past U+10FFFF, and the
 * checking and counting functions build on decode_utf8.
 */
#include "base/utf8.h"

#include <cstdint>

#include "base/hex.h"

namespace base {

std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC2) return 0;  // continuation byte or overlong two-byte lead
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF5) return 4;
    // Lead bytes 0xF5 and above would start values past U+10FFFF.
    return 0;
}

std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
    const unsigned char lead = byte(0);
    const std::size_t length = utf8_sequence_length(lead);
    if (length == 0 || offset + length > text.size()) return std::nullopt;
    if (length == 1) return DecodedChar{lead, 1};

    // Keeps the lead byte's payload bits: 0x7F >> length masks 5, 4 or 3 bits for lengths 2, 3 and
    // 4. C3 A9 gives 0x03 << 6 | 0x29 = U+00E9.
    char32_t cp = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(i);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // An overlong form fails the minimum for its length: E0 80 AF decodes to 0x2F, which is below
    // 0x800.
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    return DecodedChar{cp, length};
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII bytes are stepped over without a decode.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto decoded = decode_utf8(text, i);
        if (!decoded) return false;
        i += decoded->length;
    }
    return true;
}

// Encodes by range into one to four bytes; U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t count_code_points(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t count = 0;
    std::size_t i = from;
    while (i < to && i < text.size()) {
        const auto decoded = decode_utf8(text, i);
        // A byte that does not decode counts as one code point and advances by one. A character
        // that straddles to is counted whole.
        i += decoded ? decoded->length : 1;
        ++count;
    }
    return count;
}

std::optional<char32_t> braced_escape_code(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        const int digit = hex_digit_value(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        // The check runs after each digit, so a long run of digits is refused before the 64-bit
        // value can wrap: 1FFFFFFFF fails at its ninth digit.
        if (value > 0xFFFFFFFFu) return std::nullopt;  // must fit 32 bits
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(value);
}

}  // namespace base
