// A count compared with a constant, looked back on at the events of an
// anchor: `formerly within V (Π && (count_within(W, P) op c))` and the
// pinned forms of `previous within V (count_within(W, P) op c)` and of
// `(count_within(W, P) op c) since within V R`, as the pin rewrite writes
// them, Π the pin condition (an `||` of predicates of different events,
// each keyed by the decided event's pins); and the same without a pin,
// every event then an anchor of one key. P is a boolean over predicates of
// one event, read as a signed sum (signed_patterns.h); R a conjunction of
// predicates, keyed by any terms.
//
// The count at an earlier position depends on the decided event only
// through the terms P's fields are compared with. When each of them is one
// of the anchor's terms, the anchor's event at that position carries their
// values, so the comparison there is judged once, as the event is taken
// in, for the key that every later decision of the same anchor key asks.
// What is kept per anchor key is then what the look-back reads of those
// positions: in time order, the latest time point where the comparison held
// (`formerly`), the newest two positions (`previous`) or the newest where
// it failed (`since`, beside R's newest event per key); once time has gone
// back, the anchor's positions by time point (newest_by_time.h). The
// counts are kept per key of P's fields: in time order the time points
// inside W, trimmed as time moves on; once time has gone back, every time
// point in a tree (time_point_trees.h). An event costs a count per term of
// P's sum and a decision one lookup, logarithmic at most, whatever the
// length of the history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "authorize/keyed_slots.h"
#include "authorize/newest_by_time.h"
#include "authorize/predicate_keys.h"
#include "authorize/signed_patterns.h"
#include "authorize/summary_nodes.h"
#include "authorize/time_point_trees.h"

namespace kestrum::summaries {

class PinnedCountedLookBack final : public Node {
public:
    enum class Outer : std::uint8_t {
        Formerly,
        Previous,        // the anchor's newest position before the decided one, inside the window
        VeryPrevious,    // the position just before the decided one (no pin)
        Since,           // since an event of `released`, at the anchor's positions inside the window
        PlainSince,      // since an event of `released`, at every position after it (no pin)
    };

    // One term of P's sum, with, for each of its keyed fields, the index of
    // the anchor's keyed field compared with the same term.
    struct Counted {
        SignedPattern term;
        std::vector<std::size_t> from_anchor;
    };

    // `anchors`: patterns of different events with the same keyed fields,
    // or one pattern of every event (no predicate) without any.
    // `released`: for `since`, the right operand's pattern.
    PinnedCountedLookBack(Outer outer, std::int64_t outer_length, std::vector<Pattern> anchors,
                          std::vector<Counted> counted, std::int64_t length, CmpOp op, std::int64_t constant,
                          TimeOrder order, Pattern released = {});

    void observe(History history, std::size_t position) override;
    bool holds(History history, std::size_t i, const Bindings& bindings) override;
    std::size_t keys_kept() const override;

private:
    struct Times {
        std::vector<std::int64_t> inside;  // in time order: the time points inside the window, from `head`
        std::size_t head = 0;
        TimePointTrees<false>::Root tree = TimePointTrees<false>::EMPTY;  // once time has gone back
        void trim(std::int64_t now, std::int64_t length);
    };
    static constexpr std::size_t NO_POSITION = static_cast<std::size_t>(-1);
    struct Entry {
        std::size_t position = NO_POSITION;
        std::int64_t timepoint = 0;
        bool held = false;
    };
    struct Anchor {
        bool held_ever = false;  // formerly, in time order:
        std::int64_t latest = 0; // the latest time point where the comparison held
        Entry last, before;      // previous, in time order: the newest two positions
        std::size_t failed = NO_POSITION;  // since, in time order or without a pin: the newest where it failed
        NewestByTime::Root tree = NewestByTime::EMPTY;  // once time has gone back
    };
    // Since: the newest event of the right operand's key, or all of them by
    // time point once time has gone back.
    struct Released {
        std::size_t newest = NO_POSITION;
        NewestByTime::Root tree = NewestByTime::EMPTY;
    };
    struct Table {
        Counted counted;
        KeyedSlots<Times> keys;
        TimePointTrees<false> trees;
    };

    std::int64_t count_at(History history, std::size_t position, const Pattern& anchor);
    void take_in(Anchor& anchor, std::int64_t timepoint, std::size_t position, bool held);
    bool released_after(History history, std::size_t i, const Bindings& bindings, std::size_t failed);

    Outer outer_;
    std::int64_t outer_length_;
    std::vector<Pattern> anchors_;
    std::int64_t length_;
    CmpOp op_;
    std::int64_t constant_;
    bool back_;  // time may go back
    std::vector<Table> tables_;
    KeyedSlots<Anchor> anchor_keys_;
    Pattern released_;
    KeyedSlots<Released> released_keys_;
    NewestByTime newest_;
    // Previous, once time has gone back: the newest position's entry, added
    // to its anchor's tree only at the next event, so that a decision reads
    // the positions before it.
    Anchor* pending_ = nullptr;  // no key is dropped then, so the slot stays
    Entry pending_entry_;
    std::string scratch_;  // a count's key, kept to reuse its storage
};

}  // namespace kestrum::summaries
