// Helpers for grammar tests: render match trees and errors as short texts.
#pragma once

#include <string>
#include <vector>

#include "peg/peg.h"

namespace kestrum::testing {

// "rule start end" per match, pre-order, two spaces per depth, one per line.
inline void render_tree(const peg::Grammar& g, const std::vector<peg::RuleMatch>& ms, int depth, std::string& out) {
    for (const peg::RuleMatch& m : ms) {
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
        out += std::string(g.rule_name(m.rule)) + " " + std::to_string(m.start) + " " + std::to_string(m.end) + "\n";
        render_tree(g, m.children, depth + 1, out);
    }
}

inline std::string render_tree(const peg::Grammar& g, const std::vector<peg::RuleMatch>& ms) {
    std::string out;
    render_tree(g, ms, 0, out);
    return out;
}

inline std::string names(const peg::Grammar& g, const std::vector<std::uint16_t>& rules) {
    std::string out;
    for (std::uint16_t r : rules) out += (out.empty() ? "" : " ") + std::string(g.rule_name(r));
    return out;
}

// First match of `rule` in pre-order, or nullptr.
inline const peg::RuleMatch* find_match(const std::vector<peg::RuleMatch>& ms, std::uint16_t rule) {
    for (const peg::RuleMatch& m : ms) {
        if (m.rule == rule) return &m;
        if (const peg::RuleMatch* inner = find_match(m.children, rule)) return inner;
    }
    return nullptr;
}

}  // namespace kestrum::testing
