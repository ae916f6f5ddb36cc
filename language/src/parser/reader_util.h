// Small routines the policy-language readers share: cutting names at `::` and
// unescaping string literals. They keep no state and never stop the program;
// what they cannot read they copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// Trims characters with the Unicode White_Space property from both ends.
std::string_view trim_white_space(std::string_view text);

// `A :: B` gives `A`, `B`; `A` gives `A`; `A::` gives `A` and the empty text.
std::vector<std::string> split_name_path(std::string_view text);

// `text` is a whole literal with both quotes. Escapes: \" \' \* \0 \\ \n \r \t
// and \u{hex}; any other escape, an invalid \u{...} and a trailing backslash
// are copied unchanged.
std::string unescape_string_literal(std::string_view text);

}  // namespace kestrum
