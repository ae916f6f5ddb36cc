// The macro table: every `def cedar` / `def temporal` definition by name, with
// the checks each definition passes before any call is expanded: its name is
// not reserved and not defined twice, and its body uses only the parameters it
// declares and calls no macro (so expansion is one pass and cannot recurse).
//
// Body errors carry spans that count from the start of the body text; callers
// that report into a whole source add the definition's `body_start`.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "parser/ast.h"
#include "parser/errors.h"

namespace kestrum {

// Refers to definitions held elsewhere (the policy file's list); it must not
// outlive them.
using MacroTable = std::map<std::string, const MacroDef*, std::less<>>;

inline constexpr std::array<std::string_view, 16> RESERVED_MACRO_NAMES = {
    "ip",    "in",    "tp",    "let",     "for",      "sum",      "true",     "where",
    "count", "since", "false", "decimal", "datetime", "duration", "formerly", "previous",
};

bool is_reserved_macro_name(std::string_view name);

// Parameter names of one definition, byte-ordered, each once.
using DeclaredParams = std::set<std::string, std::less<>>;

DeclaredParams declared_params(const MacroDef& def);
// "?a, ?b" in set order; empty for no parameters.
std::string declared_param_names(const DeclaredParams& params);

// Reserved or duplicate names fail over the offending definition's span.
std::expected<MacroTable, SpannedError> build_macro_table(const std::vector<MacroDef>& defs);

// Body checks; spans count in the body text.
std::expected<void, SpannedError> validate_macro_def(const MacroDef& def);
std::expected<void, SpannedError> validate_cedar_macro_body(const Expr& body,
                                                            const DeclaredParams& params);
std::expected<void, SpannedError> validate_temporal_condition_body(const TemporalCondition& body,
                                                                   const DeclaredParams& params);
std::expected<void, SpannedError> validate_temporal_aggregate_body(const Aggregate& body,
                                                                   const DeclaredParams& params);

// The table checks, then every body in list order. Body errors are moved into
// the library text (shifted by the definition's `body_start`).
std::expected<void, SpannedError> validate_macro_library(const std::vector<MacroDef>& defs);

}  // namespace kestrum
