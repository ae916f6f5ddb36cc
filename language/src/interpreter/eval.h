// The temporal evaluator: whether a condition holds at one position of the
// event history, under the environment of the event being decided.
//
// `formerly`, `previous` and `since` look back from the position over the
// events inside their window; `exists` and the aggregates enumerate the ways a
// body holds (occurrences.h). Every look-back judges its body under the same
// environment, so context and scope terms always name the decided event while
// predicates match the event at the position being examined. Scans do not
// stop at the window's edge: time points need not follow positions.
//
// The results are those of the plain evaluator (reference_eval.h); the work
// is shared through a `Judge` (judge.h).
//
// Recursion follows the nesting of the condition, which the grammar caps.
// Chains of `&&` and `!` are repetitions in the grammar, not nesting, so they
// (and left-nested disjunctions) are walked in loops; nothing recurses over
// the length of the history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <limits>
#include <utility>
#include <vector>

#include "extension/temporal/ast.h"
#include "interpreter/bindings.h"
#include "interpreter/judge.h"

namespace kestrum {

// A window's length in seconds, compared with gaps exactly. A product beyond
// the 64-bit range is longer than any gap between two time points: such a
// window admits every earlier or equal time point, and its length is
// `UNBOUNDED_WINDOW`. A negative amount admits nothing; its length is
// negative (the smallest one past the range is `INT64_MIN + 1`).
std::int64_t window_length(const Interval& interval);

// The length of a window beyond every gap. Negative, so that it stands
// apart from every exact length: `admits_nothing` and the bounds below
// tell it from the windows of negative amounts.
inline constexpr std::int64_t UNBOUNDED_WINDOW = std::numeric_limits<std::int64_t>::min();

// Whether a window of `length` admits no time point at all.
constexpr bool admits_nothing(std::int64_t length) { return length < 0 && length != UNBOUNDED_WINDOW; }

// The earliest time point inside the window of `length` (admitting
// something) that ends at `now`. Inline: summaries ask it at every event.
inline std::int64_t window_start(std::int64_t now, std::int64_t length) {
    constexpr std::int64_t EARLIEST = std::numeric_limits<std::int64_t>::min();
    std::int64_t start = 0;
    // A length that admits something is not negative: the difference can only fall below the range.
    if (length == UNBOUNDED_WINDOW || __builtin_sub_overflow(now, length, &start)) return EARLIEST;
    return start;
}

// The latest time point whose window of `length` (admitting something)
// still holds `then`.
inline std::int64_t window_end(std::int64_t then, std::int64_t length) {
    constexpr std::int64_t LATEST = std::numeric_limits<std::int64_t>::max();
    std::int64_t end = 0;
    if (length == UNBOUNDED_WINDOW || __builtin_add_overflow(then, length, &end)) return LATEST;
    return end;
}

// Whether time point `then`, not later than `now`, is at most `length`
// seconds before it.
bool gap_within(std::int64_t now, std::int64_t then, std::int64_t length);

// Whether position `j` lies in the window of length `length` ending at `i`:
// not later than i, and at most `length` seconds before it.
bool in_window(History history, std::size_t i, std::size_t j, std::int64_t length);

// A comparison of two resolved operands: `==` and `!=` by `values_equal`,
// the orderings between two Longs only (any other pair: false).
bool compare_values(const Value& left, CmpOp op, const Value& right);

// The internal stops for shapes macro expansion removes; `who` names the
// rule that met one ("eval", "match_occurrences").
[[noreturn]] void stop_unexpanded(std::string_view who, const TemporalCondition::Call& node);
[[noreturn]] void stop_unexpanded(std::string_view who, const TemporalCondition::Sigil& node);
[[noreturn]] void stop_unexpanded(std::string_view who, const TemporalCondition::Refine& node);

// `tp(t)` at position i: true when t is unbound, else whether it is bound to i.
bool tp_holds(const Bindings& bindings, const BinderSlot& slot, std::size_t i);

// Whether `condition` holds at `position` under `bindings`, without a work
// limit.
bool eval(History history, std::size_t position, const Bindings& bindings,
          const TemporalCondition& condition);

// Judges each monitor's condition at `position`, in list order, under the same
// environment. A monitor is a `TemporalMonitor`, or anything else with a `key`
// text and a `condition`; taking it by template keeps the lowering types out
// of the evaluator.
// One `Judge` serves every monitor, so work shared between them is done once;
// past its work limit the decision fails with `work_limit_message`.
template <typename Monitors>
std::expected<std::vector<std::pair<std::string, bool>>, std::string> judge_monitors(
    History history, std::size_t position, const Bindings& bindings, const Monitors& monitors,
    std::uint64_t work_limit = JUDGE_WORK_LIMIT) {
    Judge judge(history, work_limit);
    std::vector<std::pair<std::string, bool>> results;
    for (const auto& monitor : monitors) {
        const bool holds = judge.holds(position, bindings, monitor.condition);
        if (judge.exhausted()) return std::unexpected(work_limit_message(monitor.key, work_limit));
        results.emplace_back(monitor.key, holds);
    }
    return results;
}

}  // namespace kestrum
