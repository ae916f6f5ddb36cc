/*
 * Shared helpers for reading policy grammar matches into values. Names flow from a match's text
 * through split_name_path into build_entity_type. String literals flow through
 * string_literal_value into unescape_string_literal, which reads each escape with
 * base::read_cedar_escape and passes any escape Cedar refuses to read_refused_escape. MatchWalk is
 * the only type here that changes as it is used: first_child_with_rule moves it forward.
 */
#include "parser/reader_util.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/cedar_escape.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "parser/grammar.h"

namespace kestrum {

// Every sibling it passes is consumed, the found match included, so a later call starts just after
// it. When no sibling has the rule, the loop drains the walk and returns null.
const peg::RuleMatch* first_child_with_rule(MatchWalk& walk, std::uint16_t rule) {
    while (const peg::RuleMatch* match = walk.next()) {
        if (match->rule == rule) return match;
    }
    return nullptr;
}

std::optional<std::string> string_literal_value(const peg::RuleMatch& match,
                                                std::string_view text, std::uint16_t string_rule) {
    const peg::RuleMatch* current = &match;
    // A match that already has the string rule is unescaped as it stands; otherwise the loop
    // descends one only child at a time.
    while (current->rule != string_rule) {
        current = single_child(*current);
        if (!current) return std::nullopt;
    }
    // The text unescaped is that of the string-rule match reached by the descent, not of the outer
    // match.
    return unescape_string_literal(match_text(*current, text));
}

std::optional<std::string> string_literal_value(const peg::RuleMatch& match,
                                                std::string_view text) {
    return string_literal_value(match, text, PolicyRule::string);
}

// Example `A :: B`: "::" is found at 2, piece "A " trims to "A", from becomes 4, and the rest " B"
// trims to "B". Empty text gives one empty piece, so the result always holds at least one piece.
std::vector<std::string> split_name_path(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find("::", from);
        if (at == std::string_view::npos) {
            pieces.emplace_back(trim_white_space(text.substr(from)));
            return pieces;
        }
        pieces.emplace_back(trim_white_space(text.substr(from, at - from)));
        // Skips both colons. With `A:::B` the pieces are "A" and ":B".
        from = at + 2;
    }
}

namespace {

// An escape Cedar refuses, read as policies have always read it, so a stored
// policy compiles to what it did (validation reports the escape). Appends
// what the escape at `body[i]` reads as and returns the offset after it.
std::size_t read_refused_escape(std::string& out, std::string_view body, std::size_t i) {
    // The backslash is kept, and returning the body size ends the caller's loop.
    if (i + 1 >= body.size()) {  // a lone trailing backslash
        out.push_back('\\');
        return body.size();
    }
    // `\*` reads as a bare star, and both characters are consumed.
    switch (body[i + 1]) {
        case '*': out.push_back('*'); return i + 2;
        case 'u': break;
        default:
            // Unknown escape: both characters as written (the second may be
            // a multi-byte character; copying its lead byte here and the
            // rest on the next steps keeps it intact).
            out.push_back('\\');
            return i + 1;
    }
    // `\u`
    i += 2;
    if (i >= body.size() || body[i] != '{') {
        out += "\\u";  // what follows is read normally
        return i;
    }
    const std::size_t open = i;
    // Without a closing brace, the digits run to the end of the body and the whole rest is
    // consumed.
    const std::size_t close = body.find('}', open + 1);
    const bool closed = close != std::string_view::npos;
    const std::string_view digits = body.substr(open + 1, (closed ? close : body.size()) - open - 1);
    if (const auto code = base::braced_escape_code(digits)) {
        base::append_utf8(out, *code);
    } else {
        out += "\\u{";
        out += digits;
        out += '}';
    }
    return closed ? close + 1 : body.size();
}

}  // namespace

// The first and last characters are dropped as the quotes. Text shorter than two characters gives
// an empty body and an empty result.
std::string unescape_string_literal(std::string_view text) {
    std::string_view body = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view();
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        // Text between backslashes is copied in whole runs, and only escapes are handled one by
        // one.
        const std::size_t slash = body.find('\\', i);
        if (slash == std::string_view::npos) {
            out.append(body.substr(i));
            break;
        }
        out.append(body.substr(i, slash - i));
        const base::CedarEscape escape = base::read_cedar_escape(body, slash, false);
        if (escape.fault != base::EscapeFault::none) {
            // A refused escape is rewritten by read_refused_escape, which also gives the offset at
            // which reading resumes.
            i = read_refused_escape(out, body, slash);
            continue;
        }
        base::append_utf8(out, *escape.character);
        // The escape's length is counted from the backslash.
        i = slash + escape.length;
    }
    return out;
}

std::expected<cedar::EntityType, SpannedError> build_entity_type(
    const std::vector<std::string>& segments, std::uint64_t start, std::uint64_t end) {
    // split_name_path always returns at least one piece, so only callers that pass segments
    // directly can reach this.
    if (segments.empty()) return std::unexpected(SpannedError{"empty entity type name", start, end});
    auto name = cedar::Name::from_segments(segments);
    if (!name) {
        // The message rejoins the segments with `::`, so `A :: B` is shown as `A::B`.
        return std::unexpected(SpannedError{
            fmt::format("invalid entity type `{}`: {}", fmt::join(segments, "::"),
                        name.error().to_string()),
            start, end});
    }
    return std::move(*name);
}

std::expected<cedar::EntityType, SpannedError> entity_type_from_match(const peg::RuleMatch& match,
                                                                      std::string_view text,
                                                                      std::uint64_t start,
                                                                      std::uint64_t end) {
    // The error span comes from the caller, not from the match, so a failure is located wherever
    // the caller chooses.
    return build_entity_type(split_name_path(match_text(match, text)), start, end);
}

}  // namespace kestrum
