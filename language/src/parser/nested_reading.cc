#include "parser/nested_reading.h"

#include <algorithm>

namespace kestrum {

bool may_nest_deeper_than(std::string_view text, std::size_t levels) {
    std::size_t open = 0, deepest = 0, unbracketed = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // A string runs to its closing quote; one left open runs to the end.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
        } else if (c == '(' || c == '[' || c == '{') {
            deepest = std::max(deepest, ++open);
        } else if ((c == ')' || c == ']' || c == '}') && open > 0) {
            --open;
        } else if (text.substr(i, 2) == "if" || text.substr(i, 6) == "exists" || text.substr(i, 5) == "where") {
            ++unbracketed;
        }
        if (deepest + unbracketed > levels) return true;
    }
    return false;
}

}  // namespace kestrum
