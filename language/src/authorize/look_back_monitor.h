// The past-time monitor for every condition without binders of its own: no
// `exists` but the relativized forms of `previous` and `since`, no
// aggregate, no `tp`. Built from event predicates, comparisons, `!`, `&&`,
// `||`, `formerly`, `previous` and `since` at any nesting, it is judged at
// every event from the values its sub-conditions took at earlier ones, so a
// decision costs the size of the condition (times a logarithm once time
// points go back), never the length of the history. Where the sets of
// terms its predicates compare with do not nest, the state is kept per
// valuation of the terms each step reads instead (valuation_monitor.h);
// such a condition whose operands would move every valuation kept at each
// event is handed back to tables per key, whose keys are judged from the
// history by the evaluator, within the work of a few readings of it.
//
// What the meanings are, operator by operator, is in look_back_monitor.cc,
// beside the code that keeps them.
#pragma once

#include <memory>

#include "authorize/window_summaries.h"
#include "extension/temporal/ast.h"

namespace kestrum {

// The monitor of `condition`, or nullptr when it has binders of its own.
// `judge_new_keys`: where the sets of terms its predicates compare with do
// not nest, whether a key no state is kept for is judged by the evaluator
// first (tests turn it off to keep a state for every key asked about).
std::unique_ptr<MonitorSummary> judge_look_backs(const TemporalCondition& condition, bool judge_new_keys = true);

// The monitor of `condition` by the tables above alone, never kept per
// valuation (valuation_monitor.h hands such conditions over to it).
std::unique_ptr<MonitorSummary> judge_look_backs_by_tables(const TemporalCondition& condition);

}  // namespace kestrum
