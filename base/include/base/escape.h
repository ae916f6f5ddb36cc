// Debug escaping of texts, as entity ids and annotation values are printed:
// `\t \r \n \\ \" \'` and `\0` by their escapes, other non-printable
// characters (and a grapheme-extending character in first position) as
// `\u{hex}`, everything else as it is. Bytes that are not valid UTF-8 are
// written as `\x` and two hex digits so that nothing is silently lost.
#pragma once

#include <string>
#include <string_view>

namespace base {

void append_escape_debug(std::string& out, std::string_view text);
std::string escape_debug(std::string_view text);

// The text debug-escaped between double quotes, as quoted ids and strings are
// printed everywhere.
void append_quoted_debug(std::string& out, std::string_view text);
std::string quoted_debug(std::string_view text);

}  // namespace base
