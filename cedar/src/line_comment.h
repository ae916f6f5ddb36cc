// Where a `//` comment ends, for the policy and schema readers alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace cedar {

// The position of the line break that ends the comment starting at `at`, or
// the end of `text`. A carriage return ends a comment as a line feed does:
// text after a lone CR is read, not skipped.
inline std::size_t line_comment_end(std::string_view text, std::size_t at) {
    return std::min(text.find_first_of("\r\n", at), text.size());
}

}  // namespace cedar
