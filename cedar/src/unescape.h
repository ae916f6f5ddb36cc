// Cedar string literal escapes, shared by the uid reader and the policy
// parser: `\n \r \t \\ \0 \" \'`, `\xHH` (at most 7F) and `\u{H...}` (one to
// six hex digits, a scalar value). `like` patterns add `\*` for a literal star;
// there any other escape of a star (`\x2a`, `\u{2a}`) is the wildcard.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cedar/names.h"

namespace cedar::detail {

// `body` is the text between the quotes. Refusals name the bad escape.
std::expected<std::string, Error> unescape_string(std::string_view body);

// One element of a `like` pattern: a character (as UTF-8) or the wildcard.
struct PatternPiece {
    bool wildcard = false;
    char32_t ch = 0;
};
std::expected<std::vector<PatternPiece>, Error> unescape_pattern(std::string_view body);

}  // namespace cedar::detail
