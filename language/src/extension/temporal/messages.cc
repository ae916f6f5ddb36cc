/*
 * Turns a rejection from the temporal grammar into one line of text for an author.
 * describe_temporal_parse_error picks a message in a fixed order: the `let` hint, then the
 * grammar's own limit message, then a message built from the token at the failure point. The token
 * comes from temporal_token_at, has its bad UTF-8 bytes replaced and is passed through
 * base::brief. The rules the grammar expected or refused are turned into words through RULE_TEXTS,
 * which is indexed by rule number. They are then sorted and de-duplicated by rule_texts.
 */
#include "extension/temporal/messages.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/brief.h"
#include "base/utf8.h"
#include "parser/parse_messages.h"
#include "parser/reader_util.h"

namespace kestrum {
namespace {

// Indexed by rule number.
constexpr std::string_view RULE_TEXTS[] = {
    "end of input",                        // 0 EOI
    "whitespace",                          // 1 WHITESPACE
    "comment",                             // 2 COMMENT
    "identifier",                          // 3 ident
    "integer",                             // 4 integer
    "string literal",                      // 5 string
    "'true'",                              // 6 kw_true
    "'false'",                             // 7 kw_false
    "parameter reference",                 // 8 param_ref
    "binder reference",                    // 9 binder_ref
    "binder",                              // 10 binder_slot
    "temporal condition",                  // 11 condition_entry
    "temporal macro body",                 // 12 temporal_macro_body_entry
    "temporal condition",                  // 13 condition
    "temporal condition",                  // 14 conjunct_or_since
    "temporal condition",                  // 15 neg_conjunct
    "'!'",                                 // 16 bang
    "temporal condition",                  // 17 conjunct
    "macro parameter",                     // 18 sigil_cond
    "event predicate",                     // 19 refinable
    "field injection block",               // 20 field_block
    "'('",                                 // 21 parenthesized
    "'tp'",                                // 22 tp_op
    "'exists'",                            // 23 exists_op
    "'formerly' or 'previous'",            // 24 temporal_op
    "'formerly'",                          // 25 once_op
    "'previous'",                          // 26 previous_op
    "temporal condition",                  // 27 atom
    "qualified action",                    // 28 qualified_action
    "event predicate",                     // 29 predicate
    "event kind",                          // 30 event_kind
    "field binding",                       // 31 named_arg_list
    "field binding",                       // 32 named_arg
    "field name",                          // 33 field_path
    "comparison",                          // 34 comparison
    "comparison operator",                 // 35 cmp_op
    "aggregation",                         // 36 agg_expr
    "'sum'",                               // 37 sum_expr
    "'count'",                             // 38 count_expr
    "'for' clause",                        // 39 for_binders
    "typed binder",                        // 40 typed_binder
    "type",                                // 41 type_expr
    "'within' clause",                     // 42 within
    "window interval",                     // 43 within_payload
    "time unit ('s', 'm', 'h', or 'd')",   // 44 time_unit
    "macro call",                          // 45 call
    "argument list",                       // 46 call_arg_list
    "argument",                            // 47 call_arg
    "interval literal",                    // 48 interval_lit
    "value",                               // 49 term
    "'('",                                 // 50 paren_agg
    "entity reference",                    // 51 entity
    "'decimal(...)'",                      // 52 decimal_lit
    "'['",                                 // 53 array
    "'context' field",                     // 54 context_field
    "'principal' or 'resource'",           // 55 scope_field
    "'principal' or 'resource'",           // 56 scope_root
    "'*'",                                 // 57 wildcard
};
// Ties the table to the enum's rule count, so a rule added without a text here fails the build
// instead of reading past the array.
static_assert(std::size(RULE_TEXTS) == TEMPORAL_RULE_COUNT);

// Returned whole, in place of every other message, when the text before the failure point ends in
// the word `let`.
constexpr std::string_view LET_HINT =
    "`let` is not recognized; to bind an aggregation result, use "
    "`exists (var: Type). ((count/sum …) == var && …)`";

// True when the text before the failure ends in `let` as a whole word: "x && let" gives true,
// "outlet" gives false because the `t` before `let` is a word character, and a bare "let" gives
// true.
bool follows_let(std::string_view before) {
    const std::string_view trimmed = trim_white_space(before);
    if (trimmed.size() < 3 || trimmed.substr(trimmed.size() - 3) != "let") return false;
    // The size-3 case is tested first, so index size-4 is only read when a character exists before
    // `let`.
    return trimmed.size() == 3 || !is_word_char(trimmed[trimmed.size() - 4]);
}

// Messages travel on as UTF-8 text: a byte of the token that is no part of a
// well-formed character shows as U+FFFD.
std::string displayable(std::string_view token) {
    // Valid input is copied unchanged; only broken input pays for the byte-by-byte walk.
    if (base::is_valid_utf8(token)) return std::string(token);
    std::string out;
    std::size_t offset = 0;
    while (offset < token.size()) {
        // Each byte that does not begin a well-formed character is replaced on its own and skipped
        // by one, so two stray bytes give two U+FFFD characters.
        if (const auto decoded = base::decode_utf8(token, offset)) {
            out.append(token.substr(offset, decoded->length));
            offset += decoded->length;
        } else {
            base::append_utf8(out, U'\uFFFD');
            ++offset;
        }
    }
    return out;
}

// The rule texts, sorted byte-wise and without repeats.
std::vector<std::string_view> rule_texts(const std::vector<std::uint16_t>& rules) {
    // Several rules share a text (rules 13, 14, 15, 17 and 27 all read "temporal condition"), so
    // de-duplication keeps lists short. The byte-wise sort puts quoted texts such as "'tp'" before
    // plain ones such as "temporal condition".
    std::vector<std::string_view> texts;
    for (const std::uint16_t rule : rules) {
        texts.push_back(describe_temporal_rule(static_cast<TemporalRule>(rule)));
    }
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

}  // namespace

// A number outside the table yields "unknown rule" instead of an out-of-bounds read.
std::string_view describe_temporal_rule(TemporalRule rule) {
    const auto index = static_cast<std::size_t>(rule);
    return index < std::size(RULE_TEXTS) ? RULE_TEXTS[index] : std::string_view("unknown rule");
}

// Chooses the token by its first character: a word, a `?` or `$` name, an integer with an optional
// minus, a string, one of six two-character operators, or else a single UTF-8 character. For
// example, "-5x" gives "-5" while "-x" gives just "-".
std::string_view temporal_token_at(std::string_view text, std::size_t position) {
    if (position >= text.size()) return {};
    const std::string_view rest = text.substr(position);
    const char c = rest.front();
    // The first character is always kept. The run then grows from `from` while `accepts` holds, so
    // "?abc)" gives "?abc".
    auto run_after = [&](std::size_t from, auto accepts) {
        std::size_t end = from;
        while (end < rest.size() && accepts(rest[end])) ++end;
        return rest.substr(0, end);
    };
    if (is_ascii_letter(c) || c == '_') return run_after(1, is_word_char);
    if (c == '?' || c == '$') return run_after(1, is_word_char);
    // A minus starts a number only when a digit follows it; otherwise it falls through to the
    // one-character case.
    if (is_ascii_digit(c) || (c == '-' && rest.size() > 1 && is_ascii_digit(rest[1]))) {
        return run_after(1, is_ascii_digit);
    }
    // A closed string is shown up to and including its closing quote. An unclosed one is cut at
    // the length token_prefix_len gives.
    if (c == '"') {
        const std::size_t close = rest.find('"', 1);
        if (close != std::string_view::npos) return rest.substr(0, close + 1);
        return rest.substr(0, token_prefix_len(rest));
    }
    // Only these pairs are taken whole, so "<" followed by a space, or "=>", shows only its first
    // character.
    static constexpr std::string_view PAIRS[] = {"::", "==", "!=", "<=", ">=", "&&"};
    for (const std::string_view pair : PAIRS) {
        if (rest.starts_with(pair)) return rest.substr(0, 2);
    }
    // The lead byte's sequence length is clamped to at least 1 and to the bytes left, so a
    // truncated character at the end never reads past the text.
    const std::size_t length = base::utf8_sequence_length(static_cast<unsigned char>(c));
    return rest.substr(0, std::clamp<std::size_t>(length, 1, rest.size()));
}

std::string describe_temporal_parse_error(const peg::GrammarError& error, std::string_view text) {
    // Clamped so that the substr calls and the end-of-input test below stay inside the text,
    // whatever position the error reports.
    const std::size_t position = std::min(error.position, text.size());
    if (follows_let(text.substr(0, position))) return std::string(LET_HINT);
    // A non-empty limit message from the grammar replaces the token-based wording.
    if (!error.limit_message.empty()) return error.limit_message;

    const bool at_end = position == text.size();
    const std::string token = base::brief(displayable(temporal_token_at(text, position)));

    // Refused rules take precedence over expected ones. Mid-text only the token is named; at the
    // end the refused rules are listed in words.
    if (!error.negatives.empty()) {
        if (!at_end) return fmt::format("unexpected token `{}`", token);
        return fmt::format("unexpected {}", fmt::join(rule_texts(error.negatives), ", "));
    }
    const std::vector<std::string_view> expected =
        error.positives.empty() ? std::vector<std::string_view>() : rule_texts(error.positives);
    // An empty list, or more than three distinct texts, is reported without the list. With the
    // token `+` and expected texts "'('" and "identifier", the result is "unexpected token `+`,
    // expected '(', identifier".
    if (expected.empty() || expected.size() > 3) {
        if (at_end) return "unexpected end of input";
        return fmt::format("unexpected token `{}`", token);
    }
    if (at_end) return fmt::format("unexpected end of input, expected {}", fmt::join(expected, ", "));
    return fmt::format("unexpected token `{}`, expected {}", token, fmt::join(expected, ", "));
}

}  // namespace kestrum
