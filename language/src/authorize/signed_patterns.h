// An aggregate's operand that is a boolean over predicates of one event,
// read as a signed sum of single patterns. The operand holds at an event
// exactly when its polynomial in the predicates' 0/1 values is 1 (`!a` is
// `1 - a`, `a && b` is `a * b`, `a || b` is `a + b - a * b`), so a count of
// the events where it holds is the same signed sum of the counts of the
// events each product matches, and so is a sum of a field. A product of
// predicates is one pattern: predicates of different actions or kinds match
// no event together, and those of the same action add up their fields'
// constraints (two different constants for one field match nothing). Each
// pattern is a window the summaries keep anyway.
//
// Distinct values are not a signed sum (a union of values is not one): they
// are read as a union of disjuncts instead, each one pattern that binds the
// variable, less the events of patterns it must not match (`distinct_disjuncts`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "authorize/predicate_keys.h"
#include "extension/temporal/ast.h"

namespace kestrum::summaries {

// Operands with more predicates, or whose sum has more terms, are left to
// the evaluator: each term is a window kept at every event.
inline constexpr std::size_t MAX_OPERAND_PREDICATES = 48;
inline constexpr std::size_t MAX_SIGNED_PATTERNS = 64;

// Whether two predicates name the same action and kind: predicates that
// do not match no event together.
bool same_event(const TemporalCondition::Predicate& a, const TemporalCondition::Predicate& b);

struct SignedPattern {
    std::int64_t sign = 1;
    Pattern pattern;
};

// The signed sum for `operand`, whose predicates compare fields with
// constants and the decided event's terms; with `variable`, exactly one of
// them, a conjunct of the whole operand, binds it in one field, the field
// summed or counted. nullopt for any other shape, or past the limits.
std::optional<std::vector<SignedPattern>> signed_patterns(const TemporalCondition& operand,
                                                          const std::string* variable);

// The same for the conjunction of `conjuncts`.
std::optional<std::vector<SignedPattern>> signed_patterns(std::span<const TemporalCondition* const> conjuncts,
                                                          const std::string* variable);

// The pattern of a conjunction of predicates, as above, with sign 1 (none
// when no event can match them all); nullopt when the operand is not a
// conjunction of predicates.
std::optional<std::vector<SignedPattern>> conjoined_patterns(const TemporalCondition& operand,
                                                             const std::string* variable);

// One disjunct of an operand whose distinct values are counted: the events
// `pattern` matches but none of `unless` does (patterns of the same action
// and kind, read without the variable, and without the decided event's terms
// but those `pattern` compares the same fields with, which hold anyway).
struct Disjunct {
    Pattern pattern;
    std::vector<Pattern> unless;
};

// The disjuncts of `operand`, a boolean over predicates of one event, put in
// disjunctive form: each a conjunction of predicates, one of them binding
// `variable` in one field, and of negated predicates reading constants,
// present fields or the fields it keys alike; all compare the same fields
// with the same terms of the decided event, so that one key reads them all.
// None when no event matches any disjunct; nullopt for any other shape, or
// past the limits (each disjunct a signed pattern, each conjunction a
// product of predicates).
std::optional<std::vector<Disjunct>> distinct_disjuncts(const TemporalCondition& operand, const std::string& variable);

}  // namespace kestrum::summaries
