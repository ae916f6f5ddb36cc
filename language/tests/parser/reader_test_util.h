// Helpers for reader tests: read a text with the expression or policy reader
// and render the outcome as one short text.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "parser/expr_reader.h"
#include "parser/grammar.h"
#include "parser/parse.h"
#include "parser/policy_print.h"

namespace kestrum::testing {

inline std::string render(const SpannedError& error) {
    return fmt::format("error {} {} {}", error.start, error.end, error.message);
}

// The printed tree of one expression (spans counted in `text`), or its error.
inline std::string read_expr(std::string_view text) {
    auto matches = PolicyGrammar::parse(PolicyRule::expr_entry, text);
    if (!matches) return "grammar error";
    const peg::RuleMatch& entry = matches->front();
    auto built = build_expr(entry.children.front(), text);
    return built ? print_expr(*built) : render(built.error());
}

inline ExprResult build_one(std::string_view text) {
    auto matches = PolicyGrammar::parse(PolicyRule::expr_entry, text);
    if (!matches) return std::unexpected(SpannedError{"grammar error", 0, 0});
    return build_expr(matches->front().children.front(), text);
}

// The printed policy file, or its errors one per line.
inline std::string read_source(std::string_view text) {
    auto result = parse_policy_source(text);
    if (result) return print_policy_file(*result);
    std::string out;
    for (const SpannedError& error : result.error()) out += render(error) + "\n";
    return out;
}

}  // namespace kestrum::testing
