// Small routines the policy-language readers share: walking sibling matches,
// reading a lone string literal, cutting names at `::`, unescaping string
// literals and reading entity type names. They keep no state and never stop the program;
// what they cannot read they copy.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/unicode.h"
#include "cedar/names.h"
#include "parser/errors.h"
#include "peg/peg.h"

namespace kestrum {

// The text a match covers in the text the grammar was given.
inline std::string_view match_text(const peg::RuleMatch& match, std::string_view text) {
    return text.substr(match.start, match.end - match.start);
}

// The match's only child, or null when it has none or several.
inline const peg::RuleMatch* single_child(const peg::RuleMatch& match) {
    return match.children.size() == 1 ? &match.children.front() : nullptr;
}

// A walk over sibling matches, taken in order; what is passed over is gone.
class MatchWalk {
public:
    explicit MatchWalk(std::span<const peg::RuleMatch> siblings) : siblings_(siblings) {}
    explicit MatchWalk(const peg::RuleMatch& parent) : siblings_(parent.children) {}

    const peg::RuleMatch* next() { return pos_ < siblings_.size() ? &siblings_[pos_++] : nullptr; }
    bool done() const { return pos_ >= siblings_.size(); }

private:
    std::span<const peg::RuleMatch> siblings_;
    std::size_t pos_ = 0;
};

// The first remaining sibling with `rule`, consuming every match up to and
// including it; null (and the walk exhausted) when there is none.
const peg::RuleMatch* first_child_with_rule(MatchWalk& walk, std::uint16_t rule);

template <typename Rule>
    requires std::is_enum_v<Rule>
const peg::RuleMatch* first_child_with_rule(MatchWalk& walk, Rule rule) {
    return first_child_with_rule(walk, static_cast<std::uint16_t>(rule));
}

// Descends through matches with exactly one child until a `string_rule`
// match, and unescapes it; none when a match on the way has no or several
// children.
std::optional<std::string> string_literal_value(const peg::RuleMatch& match,
                                                std::string_view text, std::uint16_t string_rule);

template <typename Rule>
    requires std::is_enum_v<Rule>
std::optional<std::string> string_literal_value(const peg::RuleMatch& match,
                                                std::string_view text, Rule string_rule) {
    return string_literal_value(match, text, static_cast<std::uint16_t>(string_rule));
}

// Over the policy grammar's matches (record keys, index keys).
std::optional<std::string> string_literal_value(const peg::RuleMatch& match,
                                                std::string_view text);

using base::trim_white_space;

// `A :: B` gives `A`, `B`; `A` gives `A`; `A::` gives `A` and the empty text.
std::vector<std::string> split_name_path(std::string_view text);

// `text` is a whole literal with both quotes. Escapes read as Cedar reads
// them (`base::read_cedar_escape`). Those Cedar refuses read as they always
// have: `\*` as a star, `\u{+41}` and longer codes as their character, any
// other one, an invalid `\u{...}` and a trailing backslash copied unchanged.
std::string unescape_string_literal(std::string_view text);

// The policy engine's entity type from name segments (namespace path, then the
// base name). Failures ("empty entity type name", "invalid entity type `{}`:
// {}") are located at [start, end).
std::expected<cedar::EntityType, SpannedError> build_entity_type(
    const std::vector<std::string>& segments, std::uint64_t start, std::uint64_t end);

// `build_entity_type` of the match's text cut at `::`.
std::expected<cedar::EntityType, SpannedError> entity_type_from_match(const peg::RuleMatch& match,
                                                                      std::string_view text,
                                                                      std::uint64_t start,
                                                                      std::uint64_t end);

}  // namespace kestrum
