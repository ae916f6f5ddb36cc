/*
 * Scans raw policy text in one pass, before any parsing, to bound how deep reading can recurse.
 * may_nest_deeper_than estimates the nesting of the text, and comparison_chain_past and
 * bang_run_past find where a comparison chain or a `!` run goes past a limit. Each of them skips
 * string literals and `//` comments. The two that count per bracket keep a stack whose bottom
 * entry is never popped, so stray closing brackets cannot empty it.
 */
#include "parser/nested_reading.h"

#include <algorithm>
#include <array>
#include <vector>

namespace kestrum {
namespace {

// The bytes the scan looks at; most of a text is passed over.
constexpr std::array<bool, 256> MAY_NEST = [] {
    // Marks the quote, the slash, the six brackets and the first letters of `if`, `exists` and
    // `where`.
    std::array<bool, 256> table{};
    for (const char c : std::string_view("\"/([{)]}iew")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

}  // namespace

bool may_nest_deeper_than(std::string_view text, std::size_t levels) {
    // A form that nests without brackets ends, at the latest, where the
    // bracket around it closes: the words are counted per open bracket.
    std::vector<std::size_t> words_in{0};
    // The total of words_in over every open bracket, so a closing bracket can subtract its own
    // words in one step.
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
                    // A backslash skips the character after it, so an escaped quote does not end
                    // the string.
                    if (text[i] == '\\') ++i;
                }
                continue;
            case '/':
                // A lone `/` is passed over; only `//` starts a comment running to the end of the
                // line.
                if (text.substr(i, 2) == "//") {
                    while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
                }
                continue;
            case '(': case '[': case '{': words_in.push_back(0); break;
            case ')': case ']': case '}':
                // A closing bracket with no open one is ignored, so the bottom counter stays.
                if (words_in.size() > 1) {
                    words -= words_in.back();
                    words_in.pop_back();
                }
                continue;
            case 'i':
                // Matches are not checked for word boundaries, so the `if` inside `diff` also
                // counts. This can only raise the estimate.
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
        // Checked only after an opening bracket or a word, the only steps that raise the count.
        // Example: in `if a then (if b then c else d) else e` the count peaks at 3: two words plus
        // one open bracket.
        if (words_in.size() - 1 + words > levels) return true;
    }
    return false;
}

namespace {

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Words after which a new relation starts.
bool ends_a_relation(std::string_view word) {
    for (const std::string_view keyword : {"if", "then", "else", "when", "unless", "like", "has", "is"}) {
        if (word == keyword) return true;
    }
    return false;
}

// Past the string literal or `//` comment that starts at `i`; `i` itself
// when none does.
std::size_t past_string_or_comment(std::string_view text, std::size_t i) {
    // The +1 steps past the closing quote, and the min keeps an unclosed literal at the end of the
    // text.
    if (text[i] == '"') return std::min(string_literal_end(text, i) + 1, text.size());
    if (text.substr(i, 2) == "//") {
        while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
    }
    return i;
}

}  // namespace

std::size_t string_literal_end(std::string_view text, std::size_t quote) {
    std::size_t at = quote + 1;
    while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
    return std::min(at, text.size());
}

std::optional<std::size_t> comparison_chain_past(std::string_view text, std::size_t links) {
    std::vector<std::size_t> chain{0};  // links so far, per open bracket
    std::size_t i = 0;
    // Counts a link at the innermost open bracket and reports when that count goes past `links`.
    const auto link = [&] { return ++chain.back() > links; };
    while (i < text.size()) {
        const char c = text[i];
        if (const std::size_t after = past_string_or_comment(text, i); after != i) {
            i = after;
            continue;
        }
        // Digits are word characters, so a whole number is consumed as one word and never starts
        // an operator check.
        if (is_word_char(c)) {
            const std::size_t from = i;
            while (i < text.size() && is_word_char(text[i])) ++i;
            const std::string_view word = text.substr(from, i - from);
            if (word == "in") {
                if (link()) return from;
            } else if (ends_a_relation(word)) {
                chain.back() = 0;
            }
            continue;
        }
        const std::string_view two = text.substr(i, 2);
        // Two-character operators are tested before single ones, so `<=` counts as one link, not
        // two.
        if (two == "==" || two == "!=" || two == "<=" || two == ">=") {
            if (link()) return i;
            i += 2;
            continue;
        }
        if (two == "&&" || two == "||") {
            chain.back() = 0;
            i += 2;
            continue;
        }
        switch (c) {
            case '<': case '>': case '=':
                // Example: `a == b == c` with links 1 returns 7, the offset of the second `==`.
                if (link()) return i;
                break;
            case ',': case ':': case ';': chain.back() = 0; break;
            case '(': case '[': case '{': chain.push_back(0); break;
            case ')': case ']': case '}':
                // An unmatched closing bracket resets the bottom count instead of popping it.
                if (chain.size() > 1) chain.pop_back();
                else chain.back() = 0;
                break;
            default: break;
        }
        ++i;
    }
    return std::nullopt;
}

std::optional<std::size_t> bang_run_past(std::string_view text, std::size_t signs) {
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (const std::size_t after = past_string_or_comment(text, i); after != i) {
            // A string breaks the run, but a comment does not.
            if (c == '"') run = 0;  // a comment leaves the run going
            i = after;
            continue;
        }
        // At `!=` the else branch runs and resets the run. Example: `!!!x` with signs 2 returns 2,
        // the third `!`; `! ! x` with signs 1 returns 2.
        if (c == '!' && text.substr(i, 2) != "!=") {
            if (++run > signs) return i;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            run = 0;
        }
        ++i;
    }
    return std::nullopt;
}

}  // namespace kestrum
