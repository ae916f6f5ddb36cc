#include "parser/nested_reading.h"

#include <array>
#include <vector>

namespace kestrum {
namespace {

// The bytes the scan looks at; most of a text is passed over.
constexpr std::array<bool, 256> MAY_NEST = [] {
    std::array<bool, 256> table{};
    for (const char c : std::string_view("\"/([{)]}iew")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

}  // namespace

bool may_nest_deeper_than(std::string_view text, std::size_t levels) {
    // A form that nests without brackets ends, at the latest, where the
    // bracket around it closes: the words are counted per open bracket.
    std::vector<std::size_t> words_in{0};
    std::size_t words = 0;
    const auto word = [&] {
        ++words_in.back();
        ++words;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!MAY_NEST[static_cast<unsigned char>(text[i])]) continue;
        switch (text[i]) {
            case '"':
                // A string runs to its closing quote; one left open runs to the end.
                for (++i; i < text.size() && text[i] != '"'; ++i) {
                    if (text[i] == '\\') ++i;
                }
                continue;
            case '/':
                if (text.substr(i, 2) == "//") {
                    while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
                }
                continue;
            case '(': case '[': case '{': words_in.push_back(0); break;
            case ')': case ']': case '}':
                if (words_in.size() > 1) {
                    words -= words_in.back();
                    words_in.pop_back();
                }
                continue;
            case 'i':
                if (text.substr(i, 2) != "if") continue;
                word();
                break;
            case 'e':
                if (text.substr(i, 6) != "exists") continue;
                word();
                break;
            case 'w':
                if (text.substr(i, 5) != "where") continue;
                word();
                break;
            default: continue;
        }
        if (words_in.size() - 1 + words > levels) return true;
    }
    return false;
}

}  // namespace kestrum
