// Test support: long and deeply nested inputs made of one piece repeated.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::testing {

inline std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// `first`, then `link` `times` times, then `last`: a long operator chain.
inline std::string chain(std::string_view first, std::string_view link, std::size_t times,
                         std::string_view last = "") {
    return std::string(first) + repeat(link, times) + std::string(last);
}

}  // namespace base::testing
