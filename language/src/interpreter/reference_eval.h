// The plain temporal evaluator: the rules as written, with no index, memo or
// shortcut. The evaluator in eval.h gives the same results at a lower cost;
// tests and benchmarks compare the two.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "extension/temporal/ast.h"
#include "interpreter/bindings.h"
#include "interpreter/occurrences.h"

namespace kestrum::reference {

bool eval(History history, std::size_t position, const Bindings& bindings,
          const TemporalCondition& condition);

std::vector<BindingRow> match_occurrences(History history, std::size_t position,
                                          const Bindings& bindings,
                                          const TemporalCondition& condition);

std::optional<Value> resolve_operand(const Bindings& bindings, History history, std::size_t position,
                                     const Term& term);

}  // namespace kestrum::reference
