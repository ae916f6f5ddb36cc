// The scope of one policy, `(principal in G::"a", action in [A::"r"], resource
// is Doc)`, read into the policy engine's three scope constraints. Operands are
// read as general expressions and then matched against what a scope can hold;
// anything else gets a message of its own. The first failure ends the scope.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "cedar/names.h"
#include "parser/ast.h"
#include "parser/errors.h"
#include "peg/peg.h"

namespace kestrum {

struct ScopeConstraints {
    cedar::PrincipalConstraint principal;
    cedar::ActionConstraint action;
    cedar::ResourceConstraint resource;
};

// `text` is what the grammar ran over; `source` is the shared text that
// entity references point into (the same offsets).
std::expected<ScopeConstraints, SpannedError> build_scope(const peg::RuleMatch& scope,
                                                          std::string_view text,
                                                          const SharedSource& source);

// An action uid from an entity-uid literal, located at the operand; other
// operands fail at [start, end).
std::expected<cedar::EntityUid, SpannedError> build_action_ref(const Expr& operand, std::uint64_t start,
                                                               std::uint64_t end,
                                                               const SharedSource& source);

// An entity uid or the template slot of `word`'s own position (`principal` or
// `resource`); other operands fail at [start, end).
std::expected<cedar::EntityRef, SpannedError> build_slot_ref(const Expr& operand, std::uint64_t start,
                                                             std::uint64_t end, const SharedSource& source,
                                                             std::string_view word);

}  // namespace kestrum
