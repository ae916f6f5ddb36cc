// Friendly messages for texts the policy grammar rejects. A few frequent
// mistakes get a diagnosis of their own (a macro name without `(`, an effect
// without its scope, a body without `when`/`unless`, a policy cut off after
// its scope); anything else names the token found and, when they are few,
// what the grammar expected there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "parser/grammar.h"
#include "peg/peg.h"

namespace kestrum {

// One readable message for a grammar error over `text`. Never fails.
std::string describe_parse_error(const peg::GrammarError& error, std::string_view text);

// What a rule stands for in messages ("expression", "'('", ...).
std::string_view describe_policy_rule(PolicyRule rule);

// A short copy of the text at `position`: a word, a `?slot`, a number, a
// string literal, a two-character operator or one character. None at the end
// of the text or inside a character.
std::optional<std::string> token_at(std::string_view text, std::size_t position);

// ASCII classes for cutting the word a message quotes.
inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_word_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// The byte length of the text's first 21 bytes, widened to the end of a
// character that starts inside them, and no more than the text.
std::size_t token_prefix_len(std::string_view text);

}  // namespace kestrum
