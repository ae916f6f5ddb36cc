// Occurrences: every way in which a temporal condition holds at a position, as
// rows of variable bindings. `exists` holds when there is a row; `count` and
// `sum` aggregate the distinct rows projected onto their `for` binders.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extension/temporal/ast.h"
#include "interpreter/bindings.h"

namespace kestrum {

// The variables a condition binds beyond the environment it was given, in the
// order they were bound. Empty: the condition holds without binding anything.
using BindingRow = std::vector<std::pair<std::string, Value>>;

// A copy of `bindings` with the row's pairs inserted (replacing).
Bindings with_row(const Bindings& bindings, const BindingRow& row);

// `r` followed by the pairs of `s` it lacks; nullopt when `s` rebinds one of
// its names to a different value.
std::optional<BindingRow> combine_rows(const BindingRow& r, const BindingRow& s);

// A sum's total, clamped once to the 64-bit range.
std::int64_t clamp_to_int64(__int128 total);

// A `count` or `sum` taken apart, with the environment its body is judged
// in: the bindings without the `for` binders. Stops on an unexpanded call.
struct AggregateParts {
    const Aggregate::Sum* sum = nullptr;
    const Aggregate::Count* count = nullptr;
    const std::vector<TypedBinder>* binders = nullptr;
    const TemporalCondition* body = nullptr;
    Bindings inner;
};
AggregateParts aggregate_parts(const Aggregate& aggregate, const Bindings& bindings);

// A text two rows share exactly when they are `rows_equal`: each name with
// its length, then the value's equality key.
std::string row_key(const BindingRow& row);

// Same length, and pairwise byte-equal names and `values_equal` values.
bool rows_equal(const BindingRow& a, const BindingRow& b);

// Every row of `condition` at `position` under `bindings`, in the order the
// operators produce them (without a work limit, like `eval`).
std::vector<BindingRow> match_occurrences(History history, std::size_t position,
                                          const Bindings& bindings,
                                          const TemporalCondition& condition);

// A comparison operand's value: an aggregate is computed, any other term is
// resolved with `resolve_term`.
std::optional<Value> resolve_operand(const Bindings& bindings, History history, std::size_t position,
                                     const Term& term);

// The rows projected onto the binders, duplicates dropped (first one kept).
std::vector<BindingRow> distinct_rows(std::span<const BindingRow> rows,
                                      std::span<const TypedBinder> binders);

// The row's first pair for each binder, in binder order; unbound ones left out.
BindingRow find_bound_values(std::span<const TypedBinder> binders, const BindingRow& row);

// The row's first pair named like the slot.
std::optional<std::pair<std::string, Value>> find_bound_value(const BindingRow& row,
                                                              const BinderSlot& slot);

// Removes every pair named `name`, keeping the others in order.
void remove_binding(BindingRow& row, std::string_view name);

// The bindings as a row, in name order.
BindingRow collect_binding_rows(const Bindings& bindings);

}  // namespace kestrum
