/*
 * Turns a grammar error (its farthest position, the rules expected or refused there, or a limit
 * message) into one readable message. `describe_parse_error` returns a limit message unchanged;
 * otherwise it tries a few targeted diagnoses in a fixed order and falls back to
 * `general_message`. The targeted cases are a `def temporal` item reported at its kind word, a
 * `def` item, a `permit`/`forbid` with no `(`, and a `{` or end of text right after a `)`.
 * `token_at` cuts the quoted token, and `describe_policy_rule` maps rule numbers through
 * `DESCRIPTIONS`. The scans decode UTF-8, so multi-byte white space counts as white space and a
 * malformed byte moves the scan on by one.
 */
#include "parser/parse_messages.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/brief.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace kestrum {
namespace {

using R = PolicyRule;

// One text per rule, in rule-number order.
constexpr std::array<std::string_view, POLICY_RULE_COUNT> DESCRIPTIONS = {
    "end of input",                                  // EOI
    "whitespace",                                    // WHITESPACE
    "comment",                                       // COMMENT
    "identifier",                                    // ident_start
    "identifier",                                    // ident_cont
    "identifier",                                    // ident
    "'def'",                                         // kw_def
    "'cedar'",                                       // kw_def_cedar
    "'temporal'",                                    // kw_def_temporal
    "'true'",                                        // kw_true
    "'false'",                                       // kw_false
    "'if'",                                          // kw_if
    "'then'",                                        // kw_then
    "'else'",                                        // kw_else
    "'in'",                                          // kw_in
    "'has'",                                         // kw_has
    "'like'",                                        // kw_like
    "'is'",                                          // kw_is
    "'permit'",                                      // kw_permit
    "'forbid'",                                      // kw_forbid
    "'when'",                                        // kw_when
    "'unless'",                                      // kw_unless
    "'principal'",                                   // kw_principal
    "'action'",                                      // kw_action
    "'resource'",                                    // kw_resource
    "'context'",                                     // kw_context
    "number",                                        // number
    "string literal",                                // string
    "'?principal'",                                  // slot_principal
    "'?resource'",                                   // slot_resource
    "template slot",                                 // slot_other
    "identifier",                                    // common_ident
    "identifier",                                    // special_ident
    "identifier",                                    // any_ident
    "identifier",                                    // bare_ident
    "policy",                                        // policy_entry
    "expression",                                    // expr_entry
    "`permit`, `forbid`, or a macro definition",     // policies
    "macro definition",                              // def_decl
    "'cedar' or 'temporal'",                         // def_kind
    "parameter list",                                // param_list
    "parameter",                                     // param
    "policy",                                        // policy
    "'permit' or 'forbid'",                          // effect
    "scope",                                         // scope
    "annotation",                                    // annotation
    "scope variable",                                // variable_def
    "condition clause",                              // cond
    "'when' or 'unless'",                            // cond_kw
    "temporal block",                                // extension_marker
    "`temporal`",                                    // dialect_tag
    "`{`",                                           // guardrails_tag
    "block body",                                    // block_inner
    "expression",                                    // expr
    "'if' expression",                               // if_expr
    "expression",                                    // or
    "expression",                                    // and
    "expression",                                    // rel
    "comparison",                                    // rel_op_tail
    "'has'",                                         // has_tail
    "attribute name",                                // has_rhs
    "attribute name",                                // has_if_rhs
    "'like'",                                        // like_tail
    "'is'",                                          // is_tail
    "comparison operator",                           // rel_op
    "expression",                                    // add
    "expression",                                    // mult
    "'+' or '-'",                                    // add_op
    "'*'",                                           // mult_op
    "expression",                                    // unary
    "'!'",                                           // bang_run
    "'-'",                                           // dash_run
    "expression",                                    // member
    "'.', '(', or '['",                              // mem_access
    "'.'",                                           // access_field
    "'('",                                           // access_call
    "'['",                                           // access_index
    "expression",                                    // primary
    "'('",                                           // paren_expr
    "'['",                                           // list
    "'{'",                                           // record
    "record entry",                                  // rec_init
    "'if' record key",                               // rec_init_if
    "record entry",                                  // rec_init_expr
    "name",                                          // name
    "entity reference",                              // ref_
    "entity record",                                 // ref_record
    "entity record field",                           // ref_init
    "template slot",                                 // slot
    "literal",                                       // literal
};

// The first placeholder takes the macro name and the second takes the first character found after
// it; both are passed through `base::brief` before formatting.
constexpr std::string_view MACRO_NAME_WITHOUT_PAREN =
    "expected `(` after macro name `{}`, found `{}`";
// Filled with the effect word as written and with the whole token that follows it, for example
// `principal` in `permit principal`.
constexpr std::string_view EFFECT_WITHOUT_SCOPE =
    "expected `(` after `{}` to begin the scope, found `{}`";
constexpr std::string_view BODY_WITHOUT_KEYWORD =
    "expected `when` or `unless` before `{`; condition bodies must be preceded by a keyword";
// Chosen when there is no token at the error position and the last significant character before it
// is `)`, as in `permit(principal, action, resource)` followed by nothing.
constexpr std::string_view POLICY_CUT_OFF =
    "unexpected end of input; expected `;` to end the policy, or `when`/`unless` to add a "
    "condition";
// Stands where a found token is quoted but the text has already ended.
constexpr std::string_view END_OF_INPUT = "end of input";

// Bytes of the character at `offset` (one for a malformed byte).
std::size_t char_length(std::string_view text, std::size_t offset) {
    const auto decoded = base::decode_utf8(text, offset);
    return decoded ? decoded->length : 1;
}

// Writes `length` only when it returns true, so callers read `length` only after a true result; a
// malformed byte is never white space.
bool white_space_at(std::string_view text, std::size_t offset, std::size_t& length) {
    const auto decoded = base::decode_utf8(text, offset);
    if (!decoded || !base::is_white_space(decoded->code_point)) return false;
    length = decoded->length;
    return true;
}

// Stops at the first character that is not white space, including a malformed byte, and returns
// the rest of the text as a suffix view.
std::string_view trim_leading_white_space(std::string_view text) {
    std::size_t i = 0, length = 0;
    while (i < text.size() && white_space_at(text, i, length)) i += length;
    return text.substr(i);
}

// Counts only ASCII letters, digits and `_`, so any non-ASCII byte ends the word.
std::size_t word_end(std::string_view text, std::size_t from) {
    while (from < text.size() && is_word_char(text[from])) ++from;
    return from;
}

// The last character before `end` that is neither white space nor part of a
// `//` comment, read forwards so that string literals hide what they hold.
std::optional<char32_t> last_significant_char(std::string_view text, std::size_t end) {
    end = std::min(end, text.size());
    std::optional<char32_t> last;
    std::size_t i = 0, length = 0;
    while (i < end) {
        const char c = text[i];
        // A string literal is consumed whole so that `)` or `//` inside it is ignored; a backslash
        // skips the next byte, an unterminated literal runs to `end`, and the literal counts as a
        // single `"`.
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < end && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            last = U'"';
            // After a backslash just before `end`, `j` can pass `end` by one; the clamp keeps `i`
            // from going past `end`.
            i = std::min(j + 1, end);
        } else if (c == '/' && i + 1 < end && text[i + 1] == '/') {
            while (i < end && text[i] != '\n' && text[i] != '\r') ++i;
        } else if (white_space_at(text, i, length)) {
            i += length;
        } else {
            const auto decoded = base::decode_utf8(text, i);
            // A malformed byte counts as its own byte value, so it still replaces any earlier
            // significant character.
            last = decoded ? decoded->code_point : static_cast<unsigned char>(c);
            i += decoded ? decoded->length : 1;
        }
    }
    return last;
}

bool contains_rule(const std::vector<std::uint16_t>& rules, R rule) {
    // Rule numbers in a grammar error are stored as 16-bit values, so the enum is cast before the
    // search.
    return std::find(rules.begin(), rules.end(), static_cast<std::uint16_t>(rule)) != rules.end();
}

// `def <kind> <name>` not followed by `(`. The name is the third blank-separated
// word after `def`; what follows is read right after it.
std::optional<std::string> diagnose_macro_name(std::string_view text, std::size_t position) {
    const std::string_view rest = trim_leading_white_space(text.substr(position));
    // Up to four pieces, cut at single white-space characters.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // offset, length
    std::size_t from = 0, i = 0, length = 0;
    // Splits at every single white-space character, so two blanks in a row give an empty piece.
    // For `def cedar foo {` the loop stops after `def`, `cedar` and `foo`, and the line below adds
    // `{` as a fourth piece.
    while (i < rest.size() && pieces.size() < 3) {
        if (white_space_at(rest, i, length)) {
            pieces.emplace_back(from, i - from);
            i += length;
            from = i;
        } else {
            i += char_length(rest, i);
        }
    }
    pieces.emplace_back(from, rest.size() - from);
    // Fewer than three pieces means fewer than two white-space characters follow `def`, so there
    // is no name to quote and the caller falls back to a general message.
    if (pieces.size() < 3) return std::nullopt;
    auto piece = [&](std::size_t k) { return rest.substr(pieces[k].first, pieces[k].second); };
    if (piece(0) != "def" || (piece(1) != "temporal" && piece(1) != "cedar")) return std::nullopt;
    const std::string_view name = piece(2);
    // The name is empty when the text ends just after the kind word and its blank, or when a
    // second blank follows the kind word.
    if (name.empty()) return std::nullopt;
    const std::string_view after =
        trim_leading_white_space(rest.substr(pieces[2].first + pieces[2].second));
    // A `(` after the name means the header is well formed, so this diagnosis does not apply.
    if (!after.empty() && after.front() == '(') return std::nullopt;
    // Only the first character after the name is quoted. For `def cedar foo {` the message reads:
    // expected `(` after macro name `foo`, found `{`.
    const std::string_view found = after.empty() ? END_OF_INPUT : after.substr(0, char_length(after, 0));
    return fmt::format(MACRO_NAME_WITHOUT_PAREN, base::brief(name), base::brief(found));
}

// `permit` or `forbid` not followed by `(`.
std::optional<std::string> diagnose_effect(std::string_view text, std::size_t position,
                                           std::string_view effect) {
    // The clamp keeps `substr` in range when the effect word runs to the end of the text.
    const std::size_t from = std::min(position + effect.size(), text.size());
    const std::string_view after = trim_leading_white_space(text.substr(from));
    if (!after.empty() && after.front() == '(') return std::nullopt;
    // `after` is a suffix of `text`, so subtracting its length from the text's length gives its
    // offset for `token_at`.
    const auto found = token_at(text, text.size() - after.size());
    return fmt::format(EFFECT_WITHOUT_SCOPE, effect, base::brief(found ? std::string_view(*found) : END_OF_INPUT));
}

std::string general_message(const peg::GrammarError& error, const std::optional<std::string>& token) {
    const std::string unexpected =
        token ? fmt::format("unexpected token `{}`", base::brief(*token)) : std::string("unexpected end of input");
    // Refused rules take precedence over expected ones. With a token present the message only
    // names that token; at the end of the text it lists the refused rules' descriptions in their
    // stored order.
    if (!error.negatives.empty()) {
        if (token) return unexpected;
        std::vector<std::string_view> texts;
        for (const auto rule : error.negatives) texts.push_back(describe_policy_rule(static_cast<R>(rule)));
        return fmt::format("unexpected {}", fmt::join(texts, ", "));
    }
    if (error.positives.empty()) return unexpected;
    std::vector<std::string_view> texts;
    for (const auto rule : error.positives) texts.push_back(describe_policy_rule(static_cast<R>(rule)));
    // Sorting and removing duplicates merges rules that share a text. For example, `or`, `and` and
    // `add` all become a single `expression`, so a `}` there yields "unexpected token `}`,
    // expected expression".
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    // More than three distinct expectations are dropped as too many to help, leaving only the
    // unexpected part.
    if (texts.size() > 3) return unexpected;
    return fmt::format("{}, expected {}", unexpected, fmt::join(texts, ", "));
}

}  // namespace

std::string_view describe_policy_rule(PolicyRule rule) {
    const auto index = static_cast<std::size_t>(rule);
    // A rule number past the table gives "unknown rule" instead of indexing out of bounds.
    return index < DESCRIPTIONS.size() ? DESCRIPTIONS[index] : std::string_view("unknown rule");
}

std::size_t token_prefix_len(std::string_view text) {
    constexpr std::size_t PREFIX = 21;
    if (text.size() <= PREFIX) return text.size();
    std::size_t end = PREFIX;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return end;
}

std::optional<std::string> token_at(std::string_view text, std::size_t position) {
    if (position >= text.size()) return std::nullopt;
    const char c = text[position];
    // A continuation byte means the position falls inside a character, so no token is returned.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) return std::nullopt;
    if (is_ascii_letter(c) || c == '_' || is_ascii_digit(c)) {
        // A token that starts with a digit takes only digits, so `12ab` gives `12`; one that
        // starts with a letter or `_` takes all word characters.
        const std::size_t end = is_ascii_digit(c) ? [&] {
            std::size_t e = position;
            while (e < text.size() && is_ascii_digit(text[e])) ++e;
            return e;
        }() : word_end(text, position);
        return std::string(text.substr(position, end - position));
    }
    // A slot is `?` plus the word characters after it, or `?` alone if none follow.
    if (c == '?') return std::string(text.substr(position, word_end(text, position + 1) - position));
    if (c == '"') {
        // The closing quote is the next `"`, with no regard to escapes. An unterminated literal is
        // cut by `token_prefix_len` to about 21 bytes.
        const std::size_t close = text.find('"', position + 1);
        if (close == std::string_view::npos) {
            const std::string_view rest = text.substr(position);
            return std::string(rest.substr(0, token_prefix_len(rest)));
        }
        return std::string(text.substr(position, close + 1 - position));
    }
    // Two-character operators are checked before the single-character fallback, so `==` is quoted
    // whole and not as `=`.
    static constexpr std::string_view PAIRS[] = {"::", "==", "!=", "<=", ">=", "||", "&&"};
    const std::string_view two = text.substr(position, 2);
    for (const std::string_view pair : PAIRS) {
        if (two == pair) return std::string(pair);
    }
    return std::string(text.substr(position, char_length(text, position)));
}

std::string describe_parse_error(const peg::GrammarError& error, std::string_view text) {
    // A limit message, when present, is returned exactly as the grammar produced it.
    if (!error.limit_message.empty()) return error.limit_message;
    const std::size_t position = error.position;
    const auto token = token_at(text, position);
    // `def temporal`: the `cedar` alternative that failed at the kind word is
    // the farthest attempt the grammar records, hiding where the definition
    // really went wrong. Read it as a failed item starting at `def`.
    if (token && *token == "temporal" && error.positives.size() == 1 &&
        contains_rule(error.positives, R::kw_def_cedar)) {
        const std::string_view before = text.substr(0, position);
        // Only ASCII blanks are skipped back over here. The preceding word must be exactly `def`,
        // either at the start of the text or after a non-word character; for `x def temporal m {`,
        // `def` begins at offset 2.
        const std::size_t def = before.find_last_not_of(" \t\r\n");
        if (def != std::string_view::npos && def >= 2 && before.substr(def - 2, 3) == "def" &&
            (def == 2 || !is_word_char(before[def - 3]))) {
            if (auto message = diagnose_macro_name(text, def - 2)) return *message;
        }
    }
    // True when a whole policy or definition could begin at the error position, so a `def`,
    // `permit` or `forbid` found there starts a new item.
    const bool item_expected = contains_rule(error.positives, R::policies);
    if (token && *token == "def" && item_expected) {
        if (auto message = diagnose_macro_name(text, position)) return *message;
    }
    if (token && (*token == "permit" || *token == "forbid") && item_expected) {
        if (auto message = diagnose_effect(text, position, *token)) return *message;
    }
    if (!token || *token == "{") {
        // A `{` or the end of the text right after a `)` usually follows a scope. For example,
        // `permit(principal, action, resource) { true };` gets `BODY_WITHOUT_KEYWORD`.
        if (last_significant_char(text, position) == U')') {
            return std::string(token ? BODY_WITHOUT_KEYWORD : POLICY_CUT_OFF);
        }
    }
    return general_message(error, token);
}

}  // namespace kestrum
