// Once time points went back, a relativized `since` of a key of the deepest
// level is broken alike for every key of a group (the keys that agree on
// the level below) but at each key's own events: a key none of whose
// events came yet breaks wherever the group's reading does. The group
// counts those breaks once, by time point, in versions kept for good
// (TimeSums); each key keeps only the events where its own breaks differ,
// so that an event moves the keys it carries and no other.
//
// The right operand's marks are the group's where it reads only the level
// below (every key of the group holds there alike), or the key's own where
// it reads the key's level and holds only at the key's events. A key
// answers where the newest of them in the window has no break of its own
// after it there: the group's breaks in the window since that mark, less or
// more the key's differences since then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "authorize/time_marks.h"
#include "authorize/time_sums.h"

namespace kestrum {

// What a group keeps once for such a `since`, as read by a key none of its
// events carried at the group's level.
struct Breaks {
    TimeMarks held;                         // the right operand's; positions: the numbers of the puts
    std::vector<std::size_t> held_at;       // the position of each put
    std::vector<TimeSums::Root> held_root;  // the breaks' version at each put
    TimeSums::Root root = TimeSums::NONE;   // the breaks' newest version
    std::vector<std::size_t> broke_at;      // the positions of the breaks, ascending
    std::vector<TimeSums::Root> broke_root;  // the version after each
    std::size_t at = static_cast<std::size_t>(-1);  // the position taken in last
    bool broke = false;                             // a break put there

    // The right operand held at `position`, at time point `now`.
    void hold(std::int64_t now, std::size_t position, std::uint8_t tag);
    // The group's reading broke at `position`.
    void break_at(TimeSums& sums, std::int64_t now, std::size_t position);
    // The breaks' version once the event at `position` was taken in.
    TimeSums::Root root_after(std::size_t position) const;
};

// Where a key's breaks differ from its group's: at some of its own events,
// one more (+1) or one fewer (-1), with the version of their sum after each.
struct BreakDiffs {
    std::vector<std::size_t> positions;  // ascending
    std::vector<std::int8_t> weights;
    std::vector<TimeSums::Root> roots;
    bool operator==(const BreakDiffs&) const = default;

    void differ(TimeSums& sums, std::int64_t now, std::size_t position, std::int32_t weight);
    TimeSums::Root root_after(std::size_t position) const;
    TimeSums::Root newest() const { return roots.empty() ? TimeSums::NONE : roots.back(); }
};

// Whether a key whose breaks differ from its group's by `diffs`, and whose
// own right-operand marks are `own` (positions: the events' own), has a
// right-operand mark in the window [now - length, now] with no break of its
// own after it there.
bool counted_holds(const TimeSums& sums, const Breaks& breaks, const BreakDiffs& diffs, const TimeMarks& own,
                   std::int64_t now, std::int64_t length);

}  // namespace kestrum
