// Unicode character properties, read from ICU's data so that every layer
// classifies characters the same way.
#pragma once

namespace base {

// The Unicode White_Space property (not C's isspace).
bool is_white_space(char32_t c);

// Printable: every assigned character except controls, format characters,
// surrogates, private-use characters and separators other than U+0020.
bool is_printable(char32_t c);

// The Unicode Grapheme_Extend property (combining marks and the like).
bool is_grapheme_extend(char32_t c);

}  // namespace base
