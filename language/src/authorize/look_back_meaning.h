// What a condition without binders means over a history, read directly from
// the definitions of its operators, as written or relativized to pins (for
// tests and fuzz targets: the incremental judging of window_summaries.h is
// checked against it where the plain evaluator is too slow, over long
// histories of relativized conditions, whose rewritten form the plain
// evaluator judges by nested scans).
//
// Relativized to pins, with Π the condition that an event is one of the
// expanded events and carries the decided event's pin values:
// - `formerly within W X` looks for a position inside the window where X
//   holds, and Π too unless X is anchored by an event predicate;
// - `previous within W X` holds when some earlier position inside the window
//   satisfies X (and Π unless anchored) with no position satisfying Π inside
//   the window strictly between it and the decided one;
// - `L since within W R` holds when some position inside the window satisfies
//   R (and Π unless anchored) and L holds at every position after it up to
//   the decided one that lies inside the window and satisfies Π; when L is
//   `!H` with H anchored, at every position after it.
// Written plainly, the operators mean what the plain evaluator says.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <tuple>

#include "event_schema/expand.h"
#include "extension/temporal/ast.h"
#include "interpreter/bindings.h"

namespace kestrum {

class LookBackMeaning {
public:
    // As written.
    explicit LookBackMeaning(History history) : history_(history) {}
    // Relativized to `pins` over `events` (both non-empty).
    LookBackMeaning(History history, std::span<const ExpandedEvent> events, std::span<const EventPin> pins);

    // Whether `condition` (no binders, no aggregates) holds at `position` for
    // the decision whose environment is `bindings`. Answers are remembered
    // per position and `decision`, a text that must differ between
    // environments that differ in what the condition or the pins read.
    bool holds(const TemporalCondition& condition, std::size_t position, const Bindings& bindings,
               const std::string& decision);

private:
    bool judge(const TemporalCondition& condition, std::size_t j, const Bindings& bindings, const std::string& decision);
    bool pinned_here(std::size_t j, const Bindings& bindings, const std::string& decision);
    // X, with Π in front unless X is anchored.
    bool pinned_body(const TemporalCondition& body, std::size_t j, const Bindings& bindings,
                     const std::string& decision);

    History history_;
    std::optional<TemporalCondition> pins_;  // Π, when relativized
    std::map<std::tuple<const TemporalCondition*, std::size_t, std::string>, bool> known_;
};

}  // namespace kestrum
