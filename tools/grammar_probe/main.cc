// grammar_probe GRAMMAR START_RULE FILE
// Parses FILE ("-" for stdin) with one of the language's grammars and prints
// the match tree (pre-order, two spaces per depth: rule start end) or the
// error (positives, negatives, position, display text).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>

#include "event_schema/grammar.h"
#include "extension/temporal/grammar.h"
#include "parser/grammar.h"

namespace {

// Picks one of three grammars by name, finds the start rule by comparing rule names, reads the
// whole input as bytes, and hands it to that grammar's parse. On success the returned match list
// is walked recursively, each child list one level deeper; on failure the rule sets, position and
// text from the error are printed.
const peg::Grammar* grammar_named(std::string_view name) {
    if (name == "policy") return &kestrum::PolicyGrammar::grammar();
    if (name == "temporal") return &kestrum::TemporalGrammar::grammar();
    if (name == "event") return &kestrum::EventSchemaGrammar::grammar();
    return nullptr;
}

// With depth 2, for example, four spaces come before the rule name; recursion stops at matches
// whose children span is empty.
void print_matches(const peg::Grammar& g, std::span<const peg::RuleMatch> matches, int depth) {
    for (const peg::RuleMatch& m : matches) {
        std::cout << std::string(static_cast<std::size_t>(depth) * 2, ' ') << g.rule_name(m.rule) << ' '
                  << m.start << ' ' << m.end << '\n';
        print_matches(g, m.children, depth + 1);
    }
}

// Rule ids print as names separated by single spaces; an empty list leaves just the label and
// colon.
void print_rules(const peg::Grammar& g, std::string_view label, const std::vector<std::uint16_t>& rules) {
    std::cout << label << ": ";
    for (std::size_t i = 0; i < rules.size(); ++i) std::cout << (i ? " " : "") << g.rule_name(rules[i]);
    std::cout << '\n';
}

int usage() {
    std::cerr << "usage: grammar_probe policy|temporal|event START_RULE FILE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return usage();
    const peg::Grammar* g = grammar_named(argv[1]);
    if (!g) return usage();
    std::optional<std::uint16_t> start;
    // A full scan with no break, so if several rules share the name, the last index wins.
    for (std::size_t r = 0; r < g->rule_count(); ++r)
        if (g->rule_name(static_cast<std::uint16_t>(r)) == argv[2]) start = static_cast<std::uint16_t>(r);
    if (!start) {
        std::cerr << "grammar_probe: unknown rule " << argv[2] << '\n';
        return 2;
    }
    std::string text;
    if (std::string_view(argv[3]) == "-") {
        // Like the file branch, istreambuf_iterator keeps all whitespace and newlines, so
        // positions match the raw input.
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        std::ifstream in(argv[3], std::ios::binary);
        if (!in) {
            std::cerr << "grammar_probe: cannot read " << argv[3] << '\n';
            return 2;
        }
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto result = g->parse(*start, text);
    if (result) {
        std::cout << "ok\n";
        print_matches(*g, *result, 0);
    } else {
        std::cout << "error\n";
        print_rules(*g, "positives", result.error().positives);
        print_rules(*g, "negatives", result.error().negatives);
        std::cout << "position: " << result.error().position << '\n' << result.error().display_text << '\n';
    }
    // A failed parse still exits 0; the first printed line, ok or error, carries the outcome, and
    // only argument or input problems return 2.
    return 0;
}
