// Substring search in linear time whatever the texts: scripts choose both
// the text and what is searched for, and a naive search on long repetitive
// texts takes time proportional to the product of their lengths.
#pragma once

#include <string.h>  // memmem

#include <cstddef>
#include <string>
#include <string_view>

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
    std::size_t i = 0;
    while (true) {
        std::size_t j = find_text(text, from, i);
        if (j == std::string_view::npos) break;
        out.append(text, i, j - i);
        out += to;
        i = j + from.size();
        if (max_bytes && out.size() > max_bytes) return false;
    }
    out.append(text, i);
    return !max_bytes || out.size() <= max_bytes;
}

}  // namespace rhai
