#include "parser/nested_reading.h"

#include <vector>

namespace kestrum {

bool may_nest_deeper_than(std::string_view text, std::size_t levels) {
    // A form that nests without brackets ends, at the latest, where the
    // bracket around it closes: the words are counted per open bracket.
    std::vector<std::size_t> words_in{0};
    std::size_t words = 0;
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
            words_in.push_back(0);
        } else if ((c == ')' || c == ']' || c == '}') && words_in.size() > 1) {
            words -= words_in.back();
            words_in.pop_back();
        } else if (text.substr(i, 2) == "if" || text.substr(i, 6) == "exists" || text.substr(i, 5) == "where") {
            ++words_in.back();
            ++words;
        }
        if (words_in.size() - 1 + words > levels) return true;
    }
    return false;
}

}  // namespace kestrum
