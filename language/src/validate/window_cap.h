// The `within` windows of `formerly`, `previous` and `since` against the event
// schema's `max_window` cap: a window must be positive, fit 64-bit seconds and
// be no longer than the cap. Windows are compared by length, not by unit.
#pragma once

#include <cstdint>
#include <vector>

#include "extension/temporal/ast.h"
#include "validate/condition_walk.h"

namespace kestrum {

// The cap's length in seconds; saturates to the 64-bit range by the amount's
// sign, so no window can exceed an overflowing cap.
std::int64_t window_cap_seconds(const Interval& cap);

// At most one finding for a `formerly`, `previous` or `since` node whose window
// is an interval; other nodes give nothing.
void check_window_cap(const TemporalCondition& node, const Interval& cap, std::int64_t cap_seconds,
                      std::vector<NodeFinding>& findings);

}  // namespace kestrum
