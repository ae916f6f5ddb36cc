// The temporal evaluator: whether a condition holds at one position of the
// event history, under the environment of the event being decided.
//
// `formerly`, `previous` and `since` look back from the position over the
// events inside their window; `exists` and the aggregates enumerate the ways a
// body holds (occurrences.h). This is the plain reference evaluator: every
// scan walks the whole history below the position.
//
// Recursion follows the nesting of the condition, which the grammar caps.
// Chains of `&&` and `!` are repetitions in the grammar, not nesting, so they
// (and left-nested disjunctions) are walked in loops; nothing recurses over
// the length of the history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "extension/temporal/ast.h"
#include "interpreter/bindings.h"

namespace kestrum {

// A window's length in seconds; a product beyond the 64-bit range saturates
// at the bound of the amount's sign.
std::int64_t window_length(const Interval& interval);

// Whether position `j` lies in the window of length `length` ending at `i`:
// not later than i, and at most `length` seconds before it.
bool in_window(History history, std::size_t i, std::size_t j, std::int64_t length);

// Whether `condition` holds at `position` under `bindings`.
bool eval(History history, std::size_t position, const Bindings& bindings,
          const TemporalCondition& condition);

// Judges each monitor's condition at `position`, in list order, under the same
// environment. A monitor is anything with a `key` text and a `condition`.
template <typename Monitors>
std::vector<std::pair<std::string, bool>> judge_monitors(History history, std::size_t position,
                                                         const Bindings& bindings,
                                                         const Monitors& monitors) {
    std::vector<std::pair<std::string, bool>> results;
    for (const auto& monitor : monitors) {
        results.emplace_back(monitor.key, eval(history, position, bindings, monitor.condition));
    }
    return results;
}

}  // namespace kestrum
