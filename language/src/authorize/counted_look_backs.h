// A count compared with a constant, looked back on: `formerly within V
// (count_within(W, P) op c)` and `previous within V (count_within(W, P) op
// c)`, kept per key of P's fields compared with the decided event's terms,
// for time points that never decrease.
//
// The comparison is judged at every earlier position, for the decided key,
// and most positions are not the key's events. Between two of the key's
// events (a segment) its count only falls, as events leave the window, so
// the comparison holds there on at most two ranges of time points, read
// from the times of the events counted at the segment's start. A position
// of the segment lies in such a range exactly when its time point does, and
// positions are in time order, so finding the latest one is a binary search
// over the history. Per key this keeps the counted events, the latest time
// point where the comparison held in an earlier segment and whether it held
// just before the current one: each of the key's events closes a segment in
// logarithmic time, and a decision reads the current segment in logarithmic
// time, whatever the length of the history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "authorize/keyed_slots.h"
#include "authorize/predicate_keys.h"
#include "authorize/summary_nodes.h"

namespace kestrum::summaries {

struct CountedLookBack final : Node {
    enum class Outer : std::uint8_t { Formerly, Previous };
    static constexpr std::size_t NO_POSITION = static_cast<std::size_t>(-1);

    // `count op constant`, the count's window `length`, the look-back's `outer_length`.
    CountedLookBack(Outer outer, std::int64_t outer_length, Pattern pattern, std::int64_t length, CmpOp op,
                    std::int64_t constant);

    void observe(History history, std::size_t position) override;
    bool holds(History history, std::size_t i, const Bindings& bindings) override;
    std::size_t keys_kept() const override { return keys_.size(); }

private:
    struct Counted {
        std::int64_t timepoint = 0;
        std::uint64_t total = 0;  // the events counted up to this time point, since the key's first
    };
    struct Key {
        std::vector<Counted> counted;  // the window at the segment's start, from `head` on
        std::size_t head = 0;
        std::uint64_t base = 0;        // `total` before counted[head]
        std::size_t start = NO_POSITION;  // the segment's first position, the key's newest event
        bool held_before = false;      // the comparison at the position before `start`
        bool held_earlier = false;     // it held at some position before `start`,
        std::int64_t latest = 0;       // the latest time point of which
    };
    // At most two ranges of time points, each [first, last].
    struct Ranges {
        std::int64_t first[2] = {0, 0};
        std::int64_t last[2] = {0, 0};
        int size = 0;
    };

    std::optional<std::int64_t> last_with_at_least(const Key& key, __int128 m) const;
    Ranges holding(const Key& key) const;
    bool holds_at(const Key& key, std::int64_t timepoint) const;
    void close_segment(Key& key, History history, std::size_t position) const;

    Outer outer_;
    std::int64_t outer_length_;
    Pattern pattern_;
    std::int64_t length_;
    CmpOp op_;
    std::int64_t constant_;
    bool zero_holds_;  // the comparison of a count of 0
    KeyedSlots<Key> keys_;
};

}  // namespace kestrum::summaries
