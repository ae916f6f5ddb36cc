#include "base/escape.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/utf8.h"

namespace base {

void append_escape_debug(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto decoded = decode_utf8(text, i);
        // A byte that starts no valid sequence is shown as two lowercase hex digits and skipped
        // alone, so decoding resumes at the very next byte: "\xFF" "a" gives \xffa.
        if (!decoded) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        const char32_t c = decoded->code_point;
        switch (c) {
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\'': out += "\\'"; break;
            default:
                if (c < 0x80 && c >= 0x20 && c != 0x7F) {
                    out.push_back(static_cast<char>(c));
                } else if (!is_printable(c) || (i == 0 && is_grapheme_extend(c))) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    out.append(text.substr(i, decoded->length));
                }
        }
        i += decoded->length;
    }
}

std::string escape_debug(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_escape_debug(out, text);
    return out;
}

void append_quoted_debug(std::string& out, std::string_view text) {
    out.push_back('"');
    append_escape_debug(out, text);
    out.push_back('"');
}

std::string quoted_debug(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted_debug(out, text);
    return out;
}

}  // namespace base
