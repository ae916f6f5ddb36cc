// The past-time monitor for conditions without binders whose predicates
// compare fields with sets of the decided request's terms that do not nest
// (`v` at one step, `n` at another): state is kept per valuation of the
// terms each step reads, as the runtime-verification monitors keep one slot
// per subformula and valuation, updated per event.
//
// Each step's value at an event, and each look-back's marks, is a function
// of the valuations of the terms it reads, kept as a tree that branches on
// one term at a time: the values events carried, each with its own subtree,
// and one subtree for every value no event there carried. A keyed predicate
// holds where the event carries the valuation's values, so an event changes
// a few branches per predicate, and a look-back's update reaches only
// those: where its operand reads the same for every other value the update
// either leaves the state as it was or sets it to one state for all (while
// time points never decrease a put only keeps the newest mark), and the
// branches it sets alike are dropped back into the shared one. A `since` is
// kept as two look-backs, the marks of its right operand and the newest
// break of its left, compared by position when asked, so that a break of
// one value of `v` does not visit every value of `n`.
//
// Cost per event: the branches the event's predicates carry, plus, for a
// look-back whose answer another look-back reads, the values it may hold
// for: for a `formerly`, those it keeps marks in the window for; for a
// `since` or a relativized `previous`, where every value has a break, those
// its newest few puts marked (a mark older than its value's newest break
// never answers again: forgotten while time points never decrease, passed
// over once they went back). Once a time point goes back every mark is kept
// (time_marks.h) and the monitor is built again from the history; then a
// look-back whose operand holds for every value at an event puts a mark in
// each value it keeps, but for the breaks of a relativized `since` no other
// look-back reads: where they hold for every value but those the event
// names, they are counted once for all, by time point in versions
// (time_sums.h), and the values named keep the difference. A `formerly` of
// a conjunction with another `formerly`, read by no other look-back, is
// kept instead as the positions of its operands' valuations
// (joined_look_back.h): an event adds a few, not a mark per pair of
// valuations alive in the windows. So is one whose conjunction holds a
// negation (`!V{v}`, with a pin or other operands beside it), kept by the
// positions where the negation fails, and whose inner look-back may then be
// a `previous` too.
#pragma once

#include <memory>

#include "authorize/window_summaries.h"
#include "extension/temporal/ast.h"

namespace kestrum {

// The monitor of `condition` kept per valuation, or nullptr when its sets of
// terms nest (the look-back monitor keeps those), when it has binders of its
// own, or when it reads more terms than MAX_VALUATION_TERMS.
std::unique_ptr<MonitorSummary> judge_per_valuation(const TemporalCondition& condition);

// Whether `summary` is a monitor judge_per_valuation made that still keeps
// its state per valuation: one whose operands made it visit most values it
// keeps at each event hands the condition over to the look-back monitor.
bool kept_per_valuation(const MonitorSummary& summary);

// The branches a monitor judge_per_valuation made has walked, over the
// events taken in, to hand its look-backs' answers to the steps that read
// them (0 for any other monitor): what those reads cost.
std::size_t answers_walked(const MonitorSummary& summary);

// Whether a monitor judge_per_valuation made keeps a `formerly` of a
// conjunction with another `formerly` as the positions of its operands'
// valuations (joined_look_back.h) still.
bool joins_look_backs(const MonitorSummary& summary);

// Terms (and comparisons of the decided request) one condition may read to
// be kept per valuation: its trees branch on them one after the other, walked
// recursively, so this bounds that depth.
inline constexpr std::size_t MAX_VALUATION_TERMS = 32;

}  // namespace kestrum
