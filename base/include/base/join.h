// Joining texts with a separator, as names, paths and lists are printed.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace base {

inline std::string join(std::span<const std::string> parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace base
