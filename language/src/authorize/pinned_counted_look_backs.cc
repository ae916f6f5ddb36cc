// Counts compared with a constant, judged at the events of an anchor (see
// pinned_counted_look_backs.h).
#include "authorize/pinned_counted_look_backs.h"

#include <iterator>
#include <utility>

#include "interpreter/eval.h"

namespace kestrum::summaries {
namespace {

// Keys are kept while a look-back may still reach a time point where their
// events are counted; once time has gone back, for good.
template <typename Slot>
KeyedSlots<Slot> keyed_slots(KeyedFields keyed, std::int64_t length, bool back) {
    return back ? KeyedSlots<Slot>(std::move(keyed)) : KeyedSlots<Slot>(std::move(keyed), length);
}

}  // namespace

// Drops the time points that have left the window ending at `now`.
void PinnedCountedLookBack::Times::trim(std::int64_t now, std::int64_t length) {
    while (head < inside.size() && !gap_within(now, inside[head], length)) ++head;
    // Closing the gap once it is half the vector keeps trimming O(1) amortised.
    if (head > 0 && 2 * head >= inside.size()) {
        inside.erase(inside.begin(), inside.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
}

PinnedCountedLookBack::PinnedCountedLookBack(Outer outer, std::int64_t outer_length, std::vector<Pattern> anchors,
                                             std::vector<Counted> counted, std::int64_t length, CmpOp op,
                                             std::int64_t constant, TimeOrder order, Pattern released)
    : outer_(outer),
      outer_length_(outer_length),
      anchors_(std::move(anchors)),
      length_(length),
      op_(op),
      constant_(constant),
      back_(order == TimeOrder::MayGoBack),
      anchor_keys_(keyed_slots<Anchor>(anchors_.front().keyed, outer_length, back_)),
      released_(std::move(released)),
      // Without a pin, the right operand's newest event counts however old
      // the left operand's failures after it are.
      released_keys_(keyed_slots<Released>(released_.keyed, outer_length, back_)) {
    tables_.reserve(counted.size());
    for (Counted& c : counted) {
        KeyedFields keyed = c.term.pattern.keyed;
        tables_.push_back(Table{std::move(c), keyed_slots<Times>(std::move(keyed), length, back_), {}});
    }
}

std::size_t PinnedCountedLookBack::keys_kept() const {
    std::size_t kept = anchor_keys_.size();
    for (const Table& table : tables_) kept += table.keys.size();
    return kept;
}

// The count at `position`, an event of `anchor`, for the key its anchor
// fields give: that of every decision of the same anchor key.
std::int64_t PinnedCountedLookBack::count_at(History history, std::size_t position, const Pattern& anchor) {
    if (admits_nothing(length_)) return 0;
    const std::int64_t now = history.timepoint(position);
    std::int64_t total = 0;
    for (Table& table : tables_) {
        scratch_.clear();
        for (const std::size_t k : table.counted.from_anchor) {
            append_equality_key(scratch_, *history.field(position, *anchor.keyed[k].first));
        }
        auto* cell = table.keys.find(history, scratch_);
        if (cell == nullptr) continue;
        Times& times = cell->slot;
        std::int64_t n = 0;
        if (back_) {
            n = table.trees.between(times.tree, window_start(now, length_), now).count;
        } else {
            times.trim(now, length_);
            n = static_cast<std::int64_t>(times.inside.size() - times.head);
        }
        total += table.counted.term.sign * n;
    }
    return total;
}

void PinnedCountedLookBack::take_in(Anchor& anchor, std::int64_t timepoint, std::size_t position, bool held) {
    const Entry entry{position, timepoint, held};
    switch (outer_) {
        case Outer::Formerly:
            if (!held) return;
            if (back_) {
                newest_.add(anchor.tree, timepoint, position, true);
            } else {
                anchor.held_ever = true;
                anchor.latest = timepoint;
            }
            return;
        case Outer::Previous:
            if (back_) {
                pending_ = &anchor;
                pending_entry_ = entry;
                return;
            }
            [[fallthrough]];
        case Outer::VeryPrevious:
            anchor.before = anchor.last;
            anchor.last = entry;
            return;
        case Outer::Since:
        case Outer::PlainSince:
            if (held) return;
            if (back_ && outer_ == Outer::Since) {
                newest_.add(anchor.tree, timepoint, position, false);
            } else {
                anchor.failed = position;
            }
            return;
    }
}

// Whether an event of the right operand's key lies inside the window ending
// at `i`, at `failed` or after it (NO_POSITION: anywhere).
bool PinnedCountedLookBack::released_after(History history, std::size_t i, const Bindings& bindings,
                                           std::size_t failed) {
    auto key = decision_key(released_, bindings);
    const auto* cell = key ? released_keys_.find(history, *key) : nullptr;
    if (cell == nullptr) return false;
    std::size_t newest = cell->slot.newest;
    if (back_) {
        const std::int64_t now = history.timepoint(i);
        const auto found = newest_.newest(cell->slot.tree, window_start(now, outer_length_), now);
        if (!found) return false;
        newest = found->position;
    } else if (!in_window(history, i, newest, outer_length_)) {
        return false;
    }
    return failed == NO_POSITION || newest >= failed;
}

void PinnedCountedLookBack::observe(History history, std::size_t position) {
    if (admits_nothing(outer_length_)) return;  // nothing looked back on
    const std::int64_t now = history.timepoint(position);
    if (!admits_nothing(length_)) {
        for (Table& table : tables_) {
            const Value* bound = nullptr;
            auto key = event_key(table.counted.term.pattern, history, position, &bound);
            if (!key) continue;
            Times& times = table.keys.at(history, position, *key);
            if (back_) {
                table.trees.add(times.tree, now, 1);
                continue;
            }
            times.trim(now, length_);
            times.inside.push_back(now);
        }
    }
    if (outer_ == Outer::Since || outer_ == Outer::PlainSince) {
        const Value* bound = nullptr;
        if (auto key = event_key(released_, history, position, &bound)) {
            Released& released = released_keys_.at(history, position, *key);
            released.newest = position;
            if (back_) newest_.add(released.tree, now, position, true);
        }
    }
    if (pending_ != nullptr) {
        newest_.add(pending_->tree, pending_entry_.timepoint, pending_entry_.position, pending_entry_.held);
        pending_ = nullptr;
    }
    for (const Pattern& anchor : anchors_) {
        const Value* bound = nullptr;
        auto key = event_key(anchor, history, position, &bound);
        if (!key) continue;
        const bool held = compare_values(Value::of_long(count_at(history, position, anchor)), op_, Value::of_long(constant_));
        take_in(anchor_keys_.at(history, position, *key), now, position, held);
        return;  // the anchors are of different events
    }
}

bool PinnedCountedLookBack::holds(History history, std::size_t i, const Bindings& bindings) {
    if (admits_nothing(outer_length_)) return false;
    auto key = decision_key(anchors_.front(), bindings);
    auto* cell = key ? anchor_keys_.find(history, *key) : nullptr;
    const std::int64_t now = history.timepoint(i);
    const std::int64_t earliest = window_start(now, outer_length_);
    if (outer_ == Outer::Since || outer_ == Outer::PlainSince) {
        // The left operand failed nowhere after the right operand's newest event.
        std::size_t failed = NO_POSITION;
        if (cell != nullptr && back_ && outer_ == Outer::Since) {
            if (const auto found = newest_.newest(cell->slot.tree, earliest, now)) failed = found->position;
        } else if (cell != nullptr) {
            failed = cell->slot.failed;
        }
        return released_after(history, i, bindings, failed);
    }
    if (cell == nullptr) return false;  // no event of the anchor: the look-back finds none
    const Anchor& anchor = cell->slot;
    if (back_ && outer_ != Outer::VeryPrevious) {
        // The tree holds the positions before `i` (previous), or those up to it where the comparison held.
        const auto newest = newest_.newest(anchor.tree, earliest, now);
        return newest && newest->flag;
    }
    if (outer_ == Outer::Formerly) return anchor.held_ever && anchor.latest >= earliest;
    const Entry& entry = anchor.last.position == i ? anchor.before : anchor.last;
    if (entry.position == NO_POSITION || !in_window(history, i, entry.position, outer_length_)) return false;
    return entry.held && (outer_ == Outer::Previous || entry.position + 1 == i);
}

}  // namespace kestrum::summaries
