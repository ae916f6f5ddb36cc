// Helpers for grammar tests: render match trees and errors as short texts.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "peg/peg.h"

namespace kestrum::testing {

// "rule start end" per match, pre-order, two spaces per depth, one per line.
inline void render_tree(const peg::Grammar& g, std::span<const peg::RuleMatch> ms, int depth, std::string& out) {
    for (const peg::RuleMatch& m : ms) {
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
        out += g.rule_name(m.rule);
        out += ' ';
        out += std::to_string(m.start);
        out += ' ';
        out += std::to_string(m.end);
        out += '\n';
        render_tree(g, m.children, depth + 1, out);
    }
}

inline std::string render_tree(const peg::Grammar& g, std::span<const peg::RuleMatch> ms) {
    std::string out;
    render_tree(g, ms, 0, out);
    return out;
}

inline std::string names(const peg::Grammar& g, const std::vector<std::uint16_t>& rules) {
    std::string out;
    for (std::uint16_t r : rules) {
        if (!out.empty()) out += ' ';
        out += g.rule_name(r);
    }
    return out;
}

// First match of `rule` in pre-order, or nullptr.
inline const peg::RuleMatch* find_match(std::span<const peg::RuleMatch> ms, std::uint16_t rule) {
    for (const peg::RuleMatch& m : ms) {
        if (m.rule == rule) return &m;
        if (const peg::RuleMatch* inner = find_match(m.children, rule)) return inner;
    }
    return nullptr;
}

}  // namespace kestrum::testing

namespace kestrum::testing {

// What a parse yields, in one line: "ok" or "error@POS: positives".
inline std::string outcome(const peg::Grammar& g, std::uint16_t start, std::string_view text) {
    auto r = g.parse(start, text);
    if (r) return "ok";
    std::string out = "error@";
    out += std::to_string(r.error().position);
    out += ": ";
    out += names(g, r.error().positives);
    return out;
}

// The text covered by the first match of `rule` (pre-order), or "<none>".
inline std::string covered(const peg::Grammar& g, std::uint16_t start, std::string_view text, std::uint16_t rule) {
    auto r = g.parse(start, text);
    if (!r) return "<error>\n" + r.error().display_text;
    const peg::RuleMatch* m = find_match(*r, rule);
    if (!m) return "<none>";
    return std::string(text.substr(m->start, m->end - m->start));
}

// The rule names of the children of the first match of `rule`, or "<none>".
inline std::string children_of(const peg::Grammar& g, std::uint16_t start, std::string_view text,
                               std::uint16_t rule) {
    auto r = g.parse(start, text);
    if (!r) return "<error>\n" + r.error().display_text;
    const peg::RuleMatch* m = find_match(*r, rule);
    if (!m) return "<none>";
    std::vector<std::uint16_t> kids;
    for (const peg::RuleMatch& c : m->children) kids.push_back(c.rule);
    return names(g, kids);
}

}  // namespace kestrum::testing
