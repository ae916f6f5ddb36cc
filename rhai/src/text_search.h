// Substring search in linear time whatever the texts: scripts choose both
// the text and what is searched for, and a naive search on long repetitive
// texts takes time proportional to the product of their lengths.
#pragma once

#include <string.h>  // memmem

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace rhai {

// Byte offset of the first occurrence of `needle` at or after `from`, or npos.
inline std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from = 0) {
    if (from > text.size()) return std::string_view::npos;
    if (needle.empty()) return from;
    const void* p = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - text.data()) : std::string_view::npos;
}

// Every occurrence of `from` replaced by `to`, scanning left to right; false
// (and `out` incomplete) as soon as the result would exceed `max_bytes`
// (0: no limit).
inline bool replace_text(std::string_view text, std::string_view from, std::string_view to,
                         std::size_t max_bytes, std::string& out) {
    out.clear();
    if (from.empty()) {
        out.assign(text);
        return true;
    }
    if (from.size() == 1) {  // one byte: no search call per occurrence
        out.reserve(text.size());
        for (char c : text) {
            if (c == from[0]) {
                out += to;
                if (max_bytes && out.size() > max_bytes) return false;
            } else {
                out += c;
            }
        }
        return !max_bytes || out.size() <= max_bytes;
    }
    std::size_t i = 0;
    while (true) {
        // Adjacent occurrences are taken without a search call.
        std::size_t j = text.compare(i, from.size(), from) == 0 ? i : find_text(text, from, i);
        if (j == std::string_view::npos) break;
        out.append(text, i, j - i);
        out += to;
        i = j + from.size();
        if (max_bytes && out.size() > max_bytes) return false;
    }
    out.append(text, i);
    return !max_bytes || out.size() <= max_bytes;
}

// The character starting at byte `offset`; U+FFFD for bytes that are not UTF-8.
inline char32_t char_at(std::string_view text, std::size_t offset) {
    auto d = base::decode_utf8(text, offset);
    return d ? d->code_point : char32_t(0xFFFD);
}

// Byte offsets of the character boundary just after / just before the one
// at `at` (a character starts at every byte that is not a continuation
// byte); `at` must not be the text's end / start.
inline std::size_t next_char_start(std::string_view text, std::size_t at) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
}
inline std::size_t previous_char_start(std::string_view text, std::size_t at) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

// Character positions in UTF-8 text, found by scanning instead of from a
// table: a character starts at every byte that is not a continuation byte
// (and at byte 0). Positions are what scripts index by; texts run to 64 KiB,
// so a table per call would cost far more than the scans.
class CharBounds {
public:
    explicit CharBounds(std::string_view text) : text_(text) {
        std::size_t n = 0;
        for (unsigned char c : text) n += (c & 0xC0) != 0x80;
        if (!text.empty() && (static_cast<unsigned char>(text[0]) & 0xC0) == 0x80) ++n;
        count_ = n;
    }
    // Characters plus one, like a table of starts with the end appended.
    std::size_t size() const { return count_ + 1; }
    // Byte offset where character k starts; the text's length for k >= count.
    std::size_t operator[](std::size_t k) const { return offset_after(0, k); }
    // Byte offset `k` characters after the character starting at `from`.
    std::size_t offset_after(std::size_t from, std::size_t k) const {
        std::size_t i = from;
        for (; k > 0 && i < text_.size(); --k) i = next_char_start(text_, i);
        return i;
    }

private:
    std::string_view text_;
    std::size_t count_ = 0;
};

}  // namespace rhai
