// Binding checks on a temporal condition. A temporal condition is a query
// over the event history, so every variable must be range-restricted (bound
// by an event predicate's field, a `tp`, or a binding equality) for the
// evaluator to enumerate its values:
//   check_binders         binder names, range restriction of `exists`
//                         variables, the rules of `sum`/`count`, where an
//                         aggregate may stand;
//   check_closed          no variable is free;
//   check_conjunct_order  read left to right, every filter, `since` left
//                         operand and equality over an aggregate uses only
//                         variables an earlier conjunct (or an enclosing
//                         scope) binds.
// Callers run them in this order and stop at the first failure. Macro forms
// (calls, `?x`, `$x`) are passed over where only expansion can decide; the
// run after expansion does. Failures are message texts without a position.
//
// Variable sets are ordered byte-wise; a check that finds several offenders
// names the first of the set it walks.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extension/temporal/ast.h"

namespace kestrum {

using VariableSet = std::set<std::string>;

std::expected<void, std::string> check_binders(const TemporalCondition& condition);
std::expected<void, std::string> check_closed(const TemporalCondition& condition);
std::expected<void, std::string> check_conjunct_order(const TemporalCondition& condition);

// The conjuncts of nested `And`s, left to right; any other node is one conjunct.
std::vector<const TemporalCondition*> flatten_conjunction(const TemporalCondition& condition);

// Whether something only macro expansion removes is still there.
bool has_macro_residue(const TemporalCondition& condition);
bool has_macro_residue(const Term& term);

VariableSet free_variables(const TemporalCondition& condition);
VariableSet term_variables(const Term& term);
// The variables a condition range-restricts.
VariableSet positive_variables(const TemporalCondition& condition);
// The variable an `==` between these operands binds: exactly one of them is a
// variable and the other is neither a variable nor a wildcard.
std::optional<std::string> equality_binding(const Term& left, const Term& right);

// Where a call of Cedar's `ip`, `datetime` or `duration` stands for a term:
// what to write instead. Nothing for any other call.
std::optional<std::string> extension_call_message(const Aggregate::Call& call);

}  // namespace kestrum
