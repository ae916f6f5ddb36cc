// A count compared with a constant, looked back on: `formerly within V
// (count_within(W, P) op c)`, `previous within V (count_within(W, P) op
// c)` and `(count_within(W, P) op c) since within V R`, P one predicate
// whose fields are compared with the decided event's terms, kept per key of
// those fields, R a conjunction of predicates; with or without the pin
// condition Π in front (the pinned forms: `formerly` at the events of Π,
// `previous` the newest of them, `since` failing at none of them after R),
// when P's key carries the pins, so that a key's anchors are the events of
// one pin key.
//
// The comparison is judged at earlier anchors, for the decided key, and
// most of them are not the key's events. Between two of the key's events (a
// segment) the key's counted events are fixed, so the count at an anchor of
// the segment is a function of the anchor's time point alone.
//
// In time order, that count only falls within a segment, as events leave the
// window, so the comparison holds there on at most two ranges of time
// points, read from the times of the events counted at the segment's start.
// An anchor of the segment lies in such a range exactly when its time point
// does, and anchors are in time order, so finding the latest one is a
// binary search. Per key this keeps the counted events, the latest time point
// where the comparison held in an earlier segment (`formerly`), the newest
// anchor where it failed (`since`) and whether it held at the anchor just
// before the current one (`previous`): each of the key's events closes a
// segment in logarithmic time, and a decision reads the current segment in
// logarithmic time, whatever the length of the history.
//
// Once time has gone back, `formerly` keeps, per key and per number m the
// comparison turns on (c or c + 1), the position from which the key's count
// at each time point reaches m: set once per range of time points, as the
// key's events come (unreached_counts.h). An anchor holds where its
// position lies on the right side of those: from the position on (`>=`),
// before it (`<`), or between the two (`==`, `!=`). The ranges where anchors
// still to come hold are cells (open_cells.h): each anchor meets the cells
// waiting at its time point, of whichever key, once; the ranges where only
// anchors already seen hold, once a count has reached m over them, become
// spans (held_spans.h): the time points of their first and last anchor and
// the positions that held, standing for every anchor between them. A
// decision asks the key's cells and spans that meet its window: a
// logarithm each, and one or two of each but for spans whose anchors lie
// on both sides of the window and none inside, which are then cut (only
// time going back by more than the window makes them). A span's anchors
// are told apart by counts per position (versioned_counts.h). Each event
// costs a logarithm per range it sets, per cell it opens, closes or meets:
// whatever the order of the time points and the number of keys.
//
// `since`, once time has gone back, fails at an anchor after R's newest
// event where the comparison fails (pinned, an anchor inside the window;
// without a pin, any position after it, whatever its time point): where the
// opposite comparison holds, so its lanes are planned as `formerly`'s of
// the opposite. Where anchors fail for good (`<`, `<=`: from the position
// where the key's count at its time point reaches c (c + 1) on) the cells
// stay open, and a decision asks the key's cells inside the window for an
// anchor after R's event (open_cells.h). Where they fail only until the
// count reaches a number (`>`, `>=`, `==`; `!=` from c to c + 1), a cell
// closed there becomes a span that keeps its newest failing anchor, and a
// decision asks the key's spans for one after R's event: a logarithm, and
// at most the two spans across the window's ends are asked of the anchors.
// Without a pin every cell and span lies inside the whole axis: a decision
// reads the newest anchor seen at a tree's root, and asks the anchors only
// of met cells whose anchor seen is too old, each then waiting to be met
// again. The worst case is many keys whose cells hold the same time points,
// met by each anchor and asked by each key's decisions: about the events
// times their square root, which no structure can much improve on, as it
// answers, for each key, whether any of the anchors since R lies in its
// cells.
//
// `previous` reads the count from the key's events by time point
// (timed_positions.h); pinned, from the key's events up to its anchor,
// kept for each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "authorize/held_spans.h"
#include "authorize/keyed_slots.h"
#include "authorize/open_cells.h"
#include "authorize/predicate_keys.h"
#include "authorize/summary_nodes.h"
#include "authorize/timed_positions.h"
#include "authorize/unreached_counts.h"
#include "authorize/versioned_counts.h"
#include "authorize/windows.h"

namespace kestrum::summaries {

struct CountedLookBack final : Node {
    enum class Outer : std::uint8_t {
        Formerly,
        Previous,        // the position just before the decided one (no pin)
        PinnedPrevious,  // the anchor's newest position before the decided one
        Since,           // at the anchors after R's newest event inside the window (in time order)
        PlainSince,      // at every position after R's newest event inside the window (no pin)
    };
    static constexpr std::size_t NO_POSITION = static_cast<std::size_t>(-1);

    // `count op constant`, the count's window `length`, the look-back's
    // `outer_length`; `anchors`: the pin condition's patterns (of different
    // events with the same keyed fields), none without a pin; `released`:
    // for `since`, R's pattern.
    CountedLookBack(Outer outer, std::int64_t outer_length, std::vector<Pattern> anchors, Pattern pattern,
                    std::int64_t length, CmpOp op, std::int64_t constant, TimeOrder order, Pattern released = {});

    void observe(History history, std::size_t position) override;
    bool holds(History history, std::size_t i, const Bindings& bindings) override;
    std::size_t keys_kept() const override { return keys_.size() + anchor_keys_.size(); }
    // The ranges set, the cells moved and the spans visited.
    std::size_t key_slots_moved() const override { return walked_ + reached_.taken() + cells_.moved(); }

private:
    struct Counted {
        std::int64_t timepoint = 0;
        std::uint64_t total = 0;  // the events counted up to this time point, since the key's first
    };
    struct Key {
        // In time order:
        std::vector<Counted> counted;  // the window at the segment's start, from `head` on
        std::size_t head = 0;
        std::uint64_t base = 0;        // `total` before counted[head]
        bool held_before = false;      // the comparison at the anchor before `start`
        bool held_earlier = false;     // it held at some anchor before `start`,
        std::int64_t latest = 0;       // the latest time point of which
        // Once time has gone back:
        TimedPositions::Root times = TimedPositions::EMPTY;  // the key's events (previous)
        // Formerly and the pinned since: where its count has not reached
        // each number, its cells, and the spans where anchors already seen
        // held.
        UnreachedCounts::Root unreached[2] = {UnreachedCounts::EMPTY, UnreachedCounts::EMPTY};
        OpenCells::Lane lanes[2] = {0, 0};
        bool laid_out = false;
        HeldSpans::Root held = HeldSpans::EMPTY;
        std::size_t failed = NO_POSITION;  // since: the newest anchor where it failed, before `start`
        // The pinned previous: the key's events up to each of them, by position.
        std::vector<std::pair<std::size_t, VersionedCounts::Root>> versions;
        std::size_t start = NO_POSITION;  // the segment's first position, the key's newest event
    };
    struct Anchor {
        std::vector<std::pair<std::size_t, std::int64_t>> kept;  // in time order: (position, time point), from `head`
        std::size_t head = 0;
        std::size_t last = NO_POSITION, before = NO_POSITION;  // the newest two positions
        TimedPositions::Root tree = TimedPositions::EMPTY;     // once time has gone back
        // Once time has gone back: the anchors up to each, by position,
        // where a cell may close, and the cells no anchor has met.
        std::vector<std::pair<std::size_t, VersionedCounts::Root>> versions;
        OpenCells::Waiting waiting = OpenCells::EMPTY;
    };
    // Formerly and the pinned since, once time has gone back: a key's lane
    // of cells is opened over every time point at the key's first event
    // (START) or over the ranges where its count reaches thresholds_[k]
    // (k), and closed over those where it reaches thresholds_[k] (k), or
    // never.
    static constexpr int START = -1, NEVER = -2;
    struct LanePlan {
        int opened = NEVER, closed = NEVER;
    };
    // Since: R's newest event, or all of them by time point once time has gone back.
    struct Released {
        std::size_t newest = NO_POSITION;
        TimedPositions::Root tree = TimedPositions::EMPTY;
    };
    // At most three ranges of time points, each [first, last], in order.
    struct Ranges {
        std::int64_t first[3] = {0, 0, 0};
        std::int64_t last[3] = {0, 0, 0};
        int size = 0;
    };

    std::optional<std::int64_t> last_with_at_least(const Key& key, __int128 m) const;
    Ranges holding(const Key& key) const;
    Ranges failing(const Key& key) const;
    bool holds_at(const Key& key, std::int64_t timepoint) const;
    bool compared(std::int64_t count) const;
    const std::pair<std::size_t, std::int64_t>* latest_anchor(const Anchor& anchor, std::size_t from, std::size_t to,
                                                              std::int64_t first, std::int64_t last) const;
    bool held_in_order(const Key& key, const Anchor& anchor, std::size_t from, std::size_t to,
                       std::int64_t earliest, std::int64_t now) const;
    std::int64_t anchors_in(const Anchor& anchor, std::size_t from, std::size_t to, std::int64_t first,
                            std::int64_t last) const;
    bool anchor_between(const Anchor& anchor, const HeldSpans::Span& span, std::int64_t first,
                        std::int64_t last) const;
    std::int64_t nearest_anchor(const Anchor& anchor, const HeldSpans::Span& span, std::int64_t t, bool later) const;
    bool in_spans(Key& key, const Anchor& anchor, std::int64_t first, std::int64_t last);
    void close_segment(Key& key, Anchor* anchor, History history, std::size_t position);
    bool counted_in() const;
    bool since() const;
    void plan_lanes();
    bool held_after(const Key* key, Anchor& anchor, History history, std::size_t i, std::size_t released);
    int threshold(__int128 m);
    void count_in(Key& key, Anchor& anchor, std::int64_t now, std::size_t position);
    void keep_span(Key& key, const Anchor& anchor, std::int64_t first, std::int64_t last, std::size_t from,
                   std::size_t to);
    void keep_failed(Key& key, const Anchor& anchor, std::int64_t first, std::int64_t last, std::size_t from,
                     std::size_t to);
    Anchor* anchor_of(History history, std::size_t position);
    void take_in_anchor(Anchor& anchor, History history, std::size_t position);
    bool previous_held(const Key* key, const Anchor* anchor, History history, std::size_t i);
    bool since_held(const Key* key, Anchor* anchor, History history, std::size_t i, const Bindings& bindings);
    bool fails_after(const Key& key, const Anchor& anchor, std::size_t from, std::size_t i) const;

    Outer outer_;
    std::int64_t outer_length_;
    std::vector<Pattern> anchors_;  // one of every event without a pin
    Pattern pattern_;
    std::int64_t length_;
    CmpOp op_;
    std::int64_t constant_;
    bool zero_holds_;  // the comparison of a count of 0
    bool back_;        // time may go back
    KeyedSlots<Key> keys_;
    KeyedSlots<Anchor> anchor_keys_;
    Pattern released_;
    KeyedSlots<Released> released_keys_;
    TimedPositions times_;    // the keys' events and the anchors, once time has gone back
    VersionedCounts versions_;
    HeldSpans spans_;
    std::vector<std::int64_t> thresholds_;  // ascending, each at least 1
    std::vector<LanePlan> plans_;
    bool closing_ = false;  // some lane closes: spans are kept
    UnreachedCounts reached_;
    OpenCells cells_;
    Anchor* pending_ = nullptr;  // previous, once time has gone back: the newest anchor, added at the next event
    std::size_t pending_position_ = NO_POSITION;
    std::string scratch_;
    std::size_t walked_ = 0;  // the spans visited
};

}  // namespace kestrum::summaries
