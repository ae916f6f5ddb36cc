// The node that judges a look-back without binders of its own, by its
// slots per key (look_back_slots.cc) or by the look-back monitor.
#pragma once

#include "authorize/summary_nodes.h"
#include "extension/temporal/ast.h"

namespace kestrum::summaries {

// nullptr when the condition has binders of its own.
NodePtr look_backs(const TemporalCondition& condition);

}  // namespace kestrum::summaries
