#include "base/brief.h"

#include "base/utf8.h"

namespace base {

std::string brief(std::string_view text) {
    if (text.size() <= BRIEF_LITERAL_BYTES) return std::string(text);
    std::size_t cut = BRIEF_LITERAL_BYTES;
    while (cut > 0 && !is_char_boundary(text, cut)) --cut;
    std::string out(text.substr(0, cut));
    out += "\u2026";
    return out;
}

}  // namespace base
