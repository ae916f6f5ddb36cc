#include "authorize/counted_breaks.h"

#include <algorithm>
#include <optional>

namespace kestrum {
namespace {

// The version, among `roots` put at ascending `positions`, after those at
// or before `position`.
TimeSums::Root version_after(const std::vector<std::size_t>& positions, const std::vector<TimeSums::Root>& roots,
                             std::size_t position) {
    const auto up_to = static_cast<std::size_t>(std::ranges::upper_bound(positions, position) - positions.begin());
    return up_to == 0 ? TimeSums::NONE : roots[up_to - 1];
}

}  // namespace

void Breaks::hold(std::int64_t now, std::size_t position, std::uint8_t tag) {
    held.put(now, held_at.size(), tag, true);
    held_at.push_back(position);
    held_root.push_back(root);
}

void Breaks::break_at(TimeSums& sums, std::int64_t now, std::size_t position) {
    root = sums.add(root, now, 1);
    broke_at.push_back(position);
    broke_root.push_back(root);
}

TimeSums::Root Breaks::root_after(std::size_t position) const { return version_after(broke_at, broke_root, position); }

void BreakDiffs::differ(TimeSums& sums, std::int64_t now, std::size_t position, std::int32_t weight) {
    roots.push_back(sums.add(newest(), now, weight));
    positions.push_back(position);
    weights.push_back(static_cast<std::int8_t>(weight));
}

TimeSums::Root BreakDiffs::root_after(std::size_t position) const { return version_after(positions, roots, position); }

bool counted_holds(const TimeSums& sums, const Breaks& breaks, const BreakDiffs& diffs, const TimeMarks& own,
                   std::int64_t now, std::int64_t length) {
    // The newest right-operand mark in the window, the group's or the key's,
    // and the group's breaks' version once it was put: no break of the
    // group's stands at a mark of its own.
    std::optional<std::size_t> at;
    TimeSums::Root group_then = TimeSums::NONE;
    if (const auto held = breaks.held.newest_within(now, length)) {
        at = breaks.held_at[held->position];
        group_then = breaks.held_root[held->position];
    }
    if (const auto mine = own.newest_within(now, length); mine && (!at || mine->position > *at)) {
        at = mine->position;
        group_then = breaks.root_after(mine->position);
    }
    if (!at) return false;
    // A key's own mark stands where the group broke: the difference there
    // (one fewer) is counted with the group's break, before the mark.
    const std::int64_t after = sums.within(breaks.root, now, length) - sums.within(group_then, now, length) +
                               sums.within(diffs.newest(), now, length) -
                               sums.within(diffs.root_after(*at), now, length);
    return after == 0;
}

}  // namespace kestrum
