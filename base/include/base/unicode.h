// Unicode character properties, read from ICU's data so that every layer
// classifies characters the same way.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// The Unicode White_Space property (not C's isspace).
bool is_white_space(char32_t c);

// Printable: every assigned character except controls, format characters,
// surrogates, private-use characters and separators other than U+0020.
bool is_printable(char32_t c);

// The Unicode Grapheme_Extend property (combining marks and the like).
bool is_grapheme_extend(char32_t c);

// The length in bytes of the White_Space character that starts at `at` in
// UTF-8 `text`, or 0 when none does.
std::size_t white_space_length(std::string_view text, std::size_t at);

// `text` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace base
