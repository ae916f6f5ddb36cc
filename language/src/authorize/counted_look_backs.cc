// Counts compared with a constant under `formerly`, `previous` and `since`
// (see counted_look_backs.h).
#include "authorize/counted_look_backs.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "interpreter/eval.h"

namespace kestrum::summaries {
namespace {

constexpr std::int64_t LEAST = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MOST = std::numeric_limits<std::int64_t>::max();

// Keys are kept while a look-back may still reach a time point where their
// events are counted.
std::int64_t kept_length(std::int64_t length, std::int64_t outer_length) {
    std::int64_t sum = 0;
    if (length == UNBOUNDED_WINDOW || outer_length == UNBOUNDED_WINDOW ||
        __builtin_add_overflow(length, outer_length, &sum)) {
        return UNBOUNDED_WINDOW;
    }
    return sum;
}

// Once time has gone back, a key is kept for good.
template <typename Slot>
KeyedSlots<Slot> keyed_slots(KeyedFields keyed, std::int64_t length, bool back) {
    return back ? KeyedSlots<Slot>(std::move(keyed)) : KeyedSlots<Slot>(std::move(keyed), length);
}

// Without a pin every event is an anchor, of one key.
std::vector<Pattern> every_event_without(std::vector<Pattern> anchors) {
    if (anchors.empty()) anchors.emplace_back();
    return anchors;
}

// The comparison that holds where `op` fails.
CmpOp negated(CmpOp op) {
    switch (op) {
        case CmpOp::Le: return CmpOp::Gt;
        case CmpOp::Lt: return CmpOp::Ge;
        case CmpOp::Ge: return CmpOp::Lt;
        case CmpOp::Gt: return CmpOp::Le;
        case CmpOp::Eq: return CmpOp::Ne;
        case CmpOp::Ne: return CmpOp::Eq;
    }
    return op;
}

// Of versions by position, in order, the newest at or before `position`.
VersionedCounts::Root version_upto(const std::vector<std::pair<std::size_t, VersionedCounts::Root>>& versions,
                                   std::size_t position) {
    const auto after = std::upper_bound(versions.begin(), versions.end(), position,
                                        [](std::size_t p, const auto& version) { return p < version.first; });
    return after == versions.begin() ? VersionedCounts::EMPTY : std::prev(after)->second;
}

}  // namespace

CountedLookBack::CountedLookBack(Outer outer, std::int64_t outer_length, std::vector<Pattern> anchors,
                                 Pattern pattern, std::int64_t length, CmpOp op, std::int64_t constant,
                                 TimeOrder order, Pattern released)
    : outer_(outer),
      outer_length_(outer_length),
      anchors_(every_event_without(std::move(anchors))),
      pattern_(std::move(pattern)),
      length_(length),
      op_(op),
      constant_(constant),
      zero_holds_(compared(0)),
      back_(order == TimeOrder::MayGoBack),
      keys_(keyed_slots<Key>(pattern_.keyed, kept_length(length, outer_length), back_)),
      anchor_keys_(keyed_slots<Anchor>(anchors_.front().keyed, outer_length, back_)),
      released_(std::move(released)),
      released_keys_(keyed_slots<Released>(released_.keyed, outer_length, back_)) {
    if (counted_in()) plan_lanes();
}

bool CountedLookBack::counted_in() const {
    return back_ && (outer_ == Outer::Formerly || since());
}

bool CountedLookBack::since() const {
    return outer_ == Outer::Since || outer_ == Outer::PlainSince;
}

// The index of the number `m` in thresholds_: START when every count
// reaches it, NEVER when none can.
int CountedLookBack::threshold(__int128 m) {
    if (m <= 0) return START;
    if (m > MOST) return NEVER;
    const auto value = static_cast<std::int64_t>(m);
    const auto it = std::ranges::find(thresholds_, value);
    if (it != thresholds_.end()) return static_cast<int>(it - thresholds_.begin());
    thresholds_.push_back(value);
    return static_cast<int>(thresholds_.size() - 1);
}

// An anchor holds where its position is at or after the one from which the
// key's count at its time point reaches m (`at_least`), before it
// (`below`), or between the two of c and c + 1; lower numbers are asked
// first, so thresholds_ ascend. The pinned `since` asks where anchors fail:
// where the opposite comparison holds.
void CountedLookBack::plan_lanes() {
    const __int128 c = constant_;
    auto lane = [&](int opened, int closed) {
        if (opened == NEVER || closed == START) return;  // it holds nowhere
        plans_.push_back({opened, closed});
        closing_ = closing_ || closed != NEVER;
    };
    auto at_least = [&](__int128 m) { lane(threshold(m), NEVER); };
    auto below = [&](__int128 m) { lane(START, threshold(m)); };
    switch (since() ? negated(op_) : op_) {
        case CmpOp::Ge: at_least(c); break;
        case CmpOp::Gt: at_least(c + 1); break;
        case CmpOp::Le: below(c + 1); break;
        case CmpOp::Lt: below(c); break;
        case CmpOp::Eq: {
            const int opened = threshold(c);
            lane(opened, threshold(c + 1));
            break;
        }
        case CmpOp::Ne:
            below(c);
            at_least(c + 1);
            break;
    }
}

// Formerly and the pinned `since`, once time has gone back: the key's event
// at `position`, at `now`, sets where its count reaches each number, opening and closing the
// key's cells there; `anchor` is the key's anchor key.
void CountedLookBack::count_in(Key& key, Anchor& anchor, std::int64_t now, std::size_t position) {
    auto newest = [&](std::int64_t first, std::int64_t last) { return times_.newest(anchor.tree, first, last); };
    if (!key.laid_out) {
        key.laid_out = true;
        for (std::size_t k = 0; k < thresholds_.size(); ++k) key.unreached[k] = reached_.everywhere();
        for (std::size_t l = 0; l < plans_.size(); ++l) {
            key.lanes[l] = cells_.lane();
            // Before the key's first event its count is 0 everywhere.
            if (plans_[l].opened == START) cells_.open(key.lanes[l], anchor.waiting, LEAST, MOST, 0, newest);
        }
    }
    const std::int64_t end = window_end(now, length_);
    for (std::size_t k = 0; k < thresholds_.size(); ++k) {
        reached_.add(key.unreached[k], now, end, thresholds_[k], [&](std::int64_t first, std::int64_t last) {
            for (std::size_t l = 0; l < plans_.size(); ++l) {
                if (plans_[l].opened == static_cast<int>(k)) {
                    cells_.open(key.lanes[l], anchor.waiting, first, last, position, newest);
                }
                if (plans_[l].closed == static_cast<int>(k)) {
                    cells_.close(key.lanes[l], anchor.waiting, first, last, newest,
                                 [&](std::int64_t a, std::int64_t b, std::size_t from) {
                                     if (from >= position) return;
                                     if (since()) {
                                         keep_failed(key, anchor, a, b, from, position - 1);
                                     } else {
                                         keep_span(key, anchor, a, b, from, position - 1);
                                     }
                                 });
                }
            }
        });
    }
}

// Keeps where the anchors at positions in [from, to] and time points in
// [first, last] held, if any lies there.
void CountedLookBack::keep_span(Key& key, const Anchor& anchor, std::int64_t first, std::int64_t last,
                                std::size_t from, std::size_t to) {
    if (anchors_in(anchor, from, to, first, last) == 0) return;
    const HeldSpans::Span whole{first, last, from, to};
    spans_.add(key.held, {nearest_anchor(anchor, whole, first, true), nearest_anchor(anchor, whole, last, false), from, to});
}

// Since: keeps where the anchors at positions in [from, to] and time
// points in [first, last] failed, if any lies there; all before `to` are
// taken in.
void CountedLookBack::keep_failed(Key& key, const Anchor& anchor, std::int64_t first, std::int64_t last,
                                  std::size_t from, std::size_t to) {
    const std::size_t newest = times_.newest(anchor.tree, first, last);
    if (newest == TimedPositions::NONE || newest < from) return;
    spans_.add(key.held, {first, last, from, to, newest});
}

bool CountedLookBack::compared(std::int64_t count) const {
    return compare_values(Value::of_long(count), op_, Value::of_long(constant_));
}

// The last time point at which at least `m` of the key's counted events are
// still inside the window: that of the m-th latest, plus the window; nullopt
// when fewer are counted.
std::optional<std::int64_t> CountedLookBack::last_with_at_least(const Key& key, __int128 m) const {
    if (m <= 0) return MOST;
    if (key.head == key.counted.size()) return std::nullopt;
    const std::uint64_t all = key.counted.back().total;
    if (m > static_cast<__int128>(all - key.base)) return std::nullopt;
    const std::uint64_t newer = all - static_cast<std::uint64_t>(m);
    const auto it = std::upper_bound(key.counted.begin() + static_cast<std::ptrdiff_t>(key.head), key.counted.end(),
                                     newer, [](std::uint64_t n, const Counted& c) { return n < c.total; });
    return window_end(it->timepoint, length_);
}

CountedLookBack::Ranges CountedLookBack::holding(const Key& key) const {
    struct Range {
        std::int64_t first = LEAST;
        std::int64_t last = MOST;
        bool empty = false;
    };
    auto at_least = [&](__int128 m) {
        const auto end = last_with_at_least(key, m);
        return end ? Range{LEAST, *end} : Range{0, 0, true};
    };
    auto fewer = [&](__int128 m) {
        const auto end = last_with_at_least(key, m);
        if (!end) return Range{};
        return *end == MOST ? Range{0, 0, true} : Range{*end + 1, MOST};
    };
    const __int128 c = constant_;
    Range ranges[2] = {{0, 0, true}, {0, 0, true}};
    switch (op_) {
        case CmpOp::Ge: ranges[0] = at_least(c); break;
        case CmpOp::Gt: ranges[0] = at_least(c + 1); break;
        case CmpOp::Le: ranges[0] = fewer(c + 1); break;
        case CmpOp::Lt: ranges[0] = fewer(c); break;
        case CmpOp::Eq: {
            const Range a = at_least(c);
            const Range b = fewer(c + 1);
            ranges[0] = {std::max(a.first, b.first), std::min(a.last, b.last), a.empty || b.empty};
            break;
        }
        case CmpOp::Ne:
            ranges[0] = fewer(c);
            ranges[1] = at_least(c + 1);
            break;
    }
    Ranges out;
    for (const Range& range : ranges) {
        if (range.empty || range.first > range.last) continue;
        out.first[out.size] = range.first;
        out.last[out.size] = range.last;
        ++out.size;
    }
    return out;
}

bool CountedLookBack::holds_at(const Key& key, std::int64_t timepoint) const {
    const Ranges ranges = holding(key);
    for (int k = 0; k < ranges.size; ++k) {
        if (ranges.first[k] <= timepoint && timepoint <= ranges.last[k]) return true;
    }
    return false;
}

// The time points where the comparison fails: the gaps between those where
// it holds.
CountedLookBack::Ranges CountedLookBack::failing(const Key& key) const {
    Ranges held = holding(key);
    if (held.size == 2 && held.first[1] < held.first[0]) {
        std::swap(held.first[0], held.first[1]);
        std::swap(held.last[0], held.last[1]);
    }
    Ranges out;
    std::int64_t from = LEAST;
    bool open = true;  // `from` not past the end of the range
    for (int k = 0; k < held.size; ++k) {
        if (open && from < held.first[k]) {
            out.first[out.size] = from;
            out.last[out.size] = held.first[k] - 1;
            ++out.size;
        }
        open = held.last[k] < MOST;
        if (open) from = held.last[k] + 1;
    }
    if (open) {
        out.first[out.size] = from;
        out.last[out.size] = MOST;
        ++out.size;
    }
    return out;
}

// In time order: the latest anchor, with its time point, at a position in
// [from, to] whose time point lies in [first, last]; nullptr when none.
const std::pair<std::size_t, std::int64_t>* CountedLookBack::latest_anchor(const Anchor& anchor, std::size_t from,
                                                                           std::size_t to, std::int64_t first,
                                                                           std::int64_t last) const {
    if (first > last) return nullptr;
    // Positions and time points both rise along the list: those up to `to`
    // and `last` are a prefix of it.
    const auto begin = anchor.kept.begin() + static_cast<std::ptrdiff_t>(anchor.head);
    const auto by_position = std::upper_bound(begin, anchor.kept.end(), to,
                                              [](std::size_t p, const auto& a) { return p < a.first; });
    const auto by_time = std::upper_bound(begin, anchor.kept.end(), last,
                                          [](std::int64_t t, const auto& a) { return t < a.second; });
    const auto end = std::min(by_position, by_time);
    if (end == begin) return nullptr;
    const auto& found = *std::prev(end);
    if (found.first < from || found.second < first) return nullptr;
    return &found;
}

// In time order: whether the comparison holds at an anchor of the current
// segment at a position in [from, to] and a time point in [earliest, now].
bool CountedLookBack::held_in_order(const Key& key, const Anchor& anchor, std::size_t from, std::size_t to,
                                    std::int64_t earliest, std::int64_t now) const {
    const Ranges ranges = holding(key);
    for (int k = 0; k < ranges.size; ++k) {
        if (latest_anchor(anchor, from, to, std::max(ranges.first[k], earliest), std::min(ranges.last[k], now)) != nullptr) {
            return true;
        }
    }
    return false;
}

// The anchors at positions in [from, to] and time points in [first, last]:
// those up to `to` less those before `from`.
std::int64_t CountedLookBack::anchors_in(const Anchor& anchor, std::size_t from, std::size_t to, std::int64_t first,
                                         std::int64_t last) const {
    const std::int64_t before = from == 0 ? 0 : versions_.count(version_upto(anchor.versions, from - 1), first, last);
    return versions_.count(version_upto(anchor.versions, to), first, last) - before;
}

// Whether an anchor of `span` lies at a time point in [first, last]; its
// own time points are those of anchors.
bool CountedLookBack::anchor_between(const Anchor& anchor, const HeldSpans::Span& span, std::int64_t first,
                                     std::int64_t last) const {
    first = std::max(first, span.first);
    last = std::min(last, span.last);
    if (first > last) return false;
    if (first == span.first || last == span.last) return true;
    return anchors_in(anchor, span.from, span.to, first, last) > 0;
}

// The time point of the latest anchor of `span` at or before `t` (`later`
// false), or of its earliest at or after it, knowing there is one. The
// nearest anchor from the span's first position on is the answer unless a
// later segment's lies nearer: then a binary search by time point.
std::int64_t CountedLookBack::nearest_anchor(const Anchor& anchor, const HeldSpans::Span& span, std::int64_t t,
                                             bool later) const {
    std::int64_t lo = later ? t : span.first;
    std::int64_t hi = later ? span.last : t;
    const auto near = later ? times_.first_from(anchor.tree, lo, span.from) : times_.last_upto(anchor.tree, hi, span.from);
    if (near && *near >= lo && *near <= hi) {
        if (anchors_in(anchor, span.from, span.to, *near, *near) > 0) return *near;
        (later ? lo : hi) = *near;
    }
    while (lo < hi) {
        const std::uint64_t half = (static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo)) / 2;
        if (later) {
            const auto mid = static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + half);
            if (anchors_in(anchor, span.from, span.to, lo, mid) > 0) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        } else {
            const auto mid = static_cast<std::int64_t>(static_cast<std::uint64_t>(hi) - half);
            if (anchors_in(anchor, span.from, span.to, mid, hi) > 0) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
    }
    return lo;
}

// Whether an anchor of a span kept for `key` lies at a time point in
// [first, last].
bool CountedLookBack::in_spans(Key& key, const Anchor& anchor, std::int64_t first, std::int64_t last) {
    return spans_.any(
        key.held, first, last,
        [&](const HeldSpans::Span& span) {
            ++walked_;
            return anchor_between(anchor, span, first, last);
        },
        [&](const HeldSpans::Span& span) {
            ++walked_;
            return std::pair{nearest_anchor(anchor, span, first - 1, false), nearest_anchor(anchor, span, last + 1, true)};
        });
}

// Since, in time order: whether the comparison fails at an anchor of the
// current segment at a position in [from, i].
bool CountedLookBack::fails_after(const Key& key, const Anchor& anchor, std::size_t from, std::size_t i) const {
    const Ranges ranges = failing(key);
    for (int k = 0; k < ranges.size; ++k) {
        if (latest_anchor(anchor, from, i, ranges.first[k], ranges.last[k]) != nullptr) return true;
    }
    return false;
}

// Ends the segment begun at `key.start` before the key's event at
// `position`; `anchor` is the key's anchor key, nullptr when it has none.
void CountedLookBack::close_segment(Key& key, Anchor* anchor, History history, std::size_t position) {
    // Once time has gone back, count_in keeps what `formerly` and `since`
    // read, and `previous` reads the key's events.
    if (back_) return;
    if (key.start == NO_POSITION) {
        // New, or forgotten once its events were out of every reach: the
        // count was 0 at every anchor before.
        key.held_before = zero_holds_;
        key.held_earlier = false;
        key.failed = NO_POSITION;
        const auto* before = anchor != nullptr && position > 0 ? latest_anchor(*anchor, 0, position - 1, LEAST, MOST)
                                                               : nullptr;
        if (before != nullptr && zero_holds_ && outer_ == Outer::Formerly) {
            key.held_earlier = true;
            key.latest = before->second;
        }
        if (before != nullptr && !zero_holds_ && since()) key.failed = before->first;
        return;
    }
    if (outer_ == Outer::Formerly || since()) {
        if (anchor == nullptr) return;
        const Ranges ranges = since() ? failing(key) : holding(key);
        for (int k = 0; k < ranges.size; ++k) {
            const auto* found = latest_anchor(*anchor, key.start, position - 1, ranges.first[k], ranges.last[k]);
            if (found == nullptr) continue;
            if (since()) {
                key.failed = key.failed == NO_POSITION ? found->first : std::max(key.failed, found->first);
            } else {
                key.latest = key.held_earlier ? std::max(key.latest, found->second) : found->second;
                key.held_earlier = true;
            }
        }
        return;
    }
    const std::size_t just_before = outer_ == Outer::Previous ? position - 1 : (anchor ? anchor->last : NO_POSITION);
    key.held_before = just_before != NO_POSITION && holds_at(key, history.timepoint(just_before));
}

CountedLookBack::Anchor* CountedLookBack::anchor_of(History history, std::size_t position) {
    for (const Pattern& anchor : anchors_) {
        const Value* bound = nullptr;
        if (auto key = event_key(anchor, history, position, &bound)) return &anchor_keys_.at(history, position, *key);
    }
    return nullptr;
}

void CountedLookBack::take_in_anchor(Anchor& anchor, History history, std::size_t position) {
    const std::int64_t now = history.timepoint(position);
    switch (outer_) {
        case Outer::Formerly:
        case Outer::Since:
        case Outer::PlainSince:
            if (back_) {
                times_.add(anchor.tree, now, position);
                if (closing_) {
                    const auto root = anchor.versions.empty() ? VersionedCounts::EMPTY : anchor.versions.back().second;
                    anchor.versions.emplace_back(position, versions_.add(root, now));
                }
                if (counted_in()) cells_.meet(anchor.waiting, now, position);
                return;
            }
            while (anchor.head < anchor.kept.size() && !gap_within(now, anchor.kept[anchor.head].second, outer_length_)) {
                ++anchor.head;
            }
            // Closing the gap once it is half the vector keeps trimming O(1) amortised.
            if (anchor.head > 0 && 2 * anchor.head >= anchor.kept.size()) {
                anchor.kept.erase(anchor.kept.begin(), anchor.kept.begin() + static_cast<std::ptrdiff_t>(anchor.head));
                anchor.head = 0;
            }
            anchor.kept.emplace_back(position, now);
            return;
        case Outer::Previous: return;
        case Outer::PinnedPrevious:
            if (back_) {
                pending_ = &anchor;
                pending_position_ = position;
                return;
            }
            anchor.before = anchor.last;
            anchor.last = position;
            return;
    }
}

void CountedLookBack::observe(History history, std::size_t position) {
    if (admits_nothing(outer_length_)) return;  // nothing looked back on
    if (pending_ != nullptr) {
        times_.add(pending_->tree, history.timepoint(pending_position_), pending_position_);
        pending_ = nullptr;
    }
    Anchor* own = anchor_of(history, position);
    const Value* bound = nullptr;
    auto text = admits_nothing(length_) ? std::nullopt : event_key(pattern_, history, position, &bound);
    if (text) {
        Key& key = keys_.at(history, position, *text);
        // The key carries the pins: its anchors are those of its event's pin values.
        Anchor* anchor = own;
        if (anchor == nullptr) {
            scratch_.clear();
            if (append_keyed_fields(anchors_.front().keyed, history, position, scratch_)) {
                // Counted in, the key's cells wait at its anchor key for anchors to come.
                auto* cell = counted_in() ? nullptr : anchor_keys_.find(history, scratch_);
                anchor = counted_in() ? &anchor_keys_.at(history, position, scratch_)
                                      : (cell != nullptr ? &cell->slot : nullptr);
            }
        }
        close_segment(key, anchor, history, position);
        const std::int64_t now = history.timepoint(position);
        if (counted_in()) {
            if (anchor != nullptr) count_in(key, *anchor, now, position);
        } else if (back_) {
            times_.add(key.times, now, position);
            if (outer_ == Outer::PinnedPrevious) {
                const auto root = key.versions.empty() ? VersionedCounts::EMPTY : key.versions.back().second;
                key.versions.emplace_back(position, versions_.add(root, now));
            }
        } else {
            while (key.head < key.counted.size() && !gap_within(now, key.counted[key.head].timepoint, length_)) {
                key.base = key.counted[key.head++].total;
            }
            // Closing the gap once it is half the vector keeps trimming O(1) amortised.
            if (key.head > 0 && 2 * key.head >= key.counted.size()) {
                key.counted.erase(key.counted.begin(), key.counted.begin() + static_cast<std::ptrdiff_t>(key.head));
                key.head = 0;
            }
            if (key.head < key.counted.size() && key.counted.back().timepoint == now) {
                ++key.counted.back().total;
            } else {
                key.counted.push_back({now, (key.head < key.counted.size() ? key.counted.back().total : key.base) + 1});
            }
        }
        key.start = position;
    }
    if (own != nullptr) take_in_anchor(*own, history, position);
    if (since()) {
        if (auto key = event_key(released_, history, position, &bound)) {
            Released& released = released_keys_.at(history, position, *key);
            released.newest = position;
            if (back_) times_.add(released.tree, history.timepoint(position), position);
        }
    }
}

// `previous`: the comparison at the position just before `i`, or at the
// anchor's newest before it, inside the window.
bool CountedLookBack::previous_held(const Key* key, const Anchor* anchor, History history, std::size_t i) {
    std::size_t j = NO_POSITION;
    if (outer_ == Outer::Previous) {
        j = i == 0 ? NO_POSITION : i - 1;
    } else if (anchor != nullptr && back_) {
        const std::int64_t now = history.timepoint(i);
        j = times_.newest(anchor->tree, window_start(now, outer_length_), now);
    } else if (anchor != nullptr) {
        j = anchor->last == i ? anchor->before : anchor->last;
    }
    if (j == NO_POSITION || !in_window(history, i, j, outer_length_)) return false;
    if (key == nullptr || key->start == NO_POSITION) return zero_holds_;
    if (!back_) return key->start == i ? key->held_before : holds_at(*key, history.timepoint(j));
    const std::int64_t then = history.timepoint(j);
    const std::int64_t start = window_start(then, length_);
    if (outer_ == Outer::PinnedPrevious) {
        // The key's events up to `j`.
        return compared(versions_.count(version_upto(key->versions, j), start, then));
    }
    // Without a pin `j` is the position just before: the key's events after
    // it are at most the decided one.
    std::int64_t count = times_.count(key->times, start, then);
    const std::int64_t now = history.timepoint(i);
    if (key->start == i && start <= now && now <= then) --count;
    return compared(count);
}

// `since`: R's newest event inside the window, and no anchor after it where
// the comparison failed.
bool CountedLookBack::since_held(const Key* key, Anchor* anchor, History history, std::size_t i,
                                 const Bindings& bindings) {
    auto text = decision_key(released_, bindings);
    const auto* cell = text ? released_keys_.find(history, *text) : nullptr;
    if (cell == nullptr) return false;
    std::size_t released = cell->slot.newest;
    if (back_) {
        const std::int64_t now = history.timepoint(i);
        released = times_.newest(cell->slot.tree, window_start(now, outer_length_), now);
        if (released == TimedPositions::NONE) return false;
    } else if (!in_window(history, i, released, outer_length_)) {
        return false;
    }
    if (anchor == nullptr) return true;  // no anchor: nothing to fail
    if (counted_in()) return held_after(key, *anchor, history, i, released);
    std::size_t failed = NO_POSITION;
    if (key == nullptr) {
        // A count of 0 at every anchor, the newest of which is the decided
        // event's or before it.
        if (zero_holds_) return true;
        failed = anchor->kept.empty() ? NO_POSITION : anchor->kept.back().first;
    } else {
        if (fails_after(*key, *anchor, std::max(key->start, released + 1), i)) return false;
        failed = key->failed;
    }
    return failed == NO_POSITION || released >= failed;
}

// `since`, once time has gone back: no anchor after R's newest event
// `released` where the comparison failed, pinned inside the window; without
// a pin every position after it is one, whatever its time point.
bool CountedLookBack::held_after(const Key* key, Anchor& anchor, History history, std::size_t i,
                                 std::size_t released) {
    const bool pinned = outer_ == Outer::Since;
    const std::int64_t now = pinned ? history.timepoint(i) : MOST;
    const std::int64_t earliest = pinned ? window_start(now, outer_length_) : LEAST;
    // No event of the key: a count of 0 at every anchor.
    if (key == nullptr || !key->laid_out) {
        if (zero_holds_) return true;
        const std::size_t newest = times_.newest(anchor.tree, earliest, now);
        return newest == TimedPositions::NONE || newest <= released;
    }
    auto newest = [&](std::int64_t first, std::int64_t last) { return times_.newest(anchor.tree, first, last); };
    for (std::size_t l = 0; l < plans_.size(); ++l) {
        if (cells_.any_after(key->lanes[l], anchor.waiting, earliest, now, released, newest)) return false;
    }
    if (!closing_) return true;
    // Where anchors failed until the count changed there.
    auto inside = [&](const HeldSpans::Span& span) {
        ++walked_;
        return anchors_in(anchor, std::max(span.from, released + 1), span.to, std::max(span.first, earliest),
                          std::min(span.last, now)) > 0;
    };
    return !spans_.any_after(key->held, earliest, now, released, inside);
}

bool CountedLookBack::holds(History history, std::size_t i, const Bindings& bindings) {
    if (admits_nothing(outer_length_)) return false;
    auto text = admits_nothing(length_) ? std::nullopt : decision_key(pattern_, bindings);
    auto* cell = text ? keys_.find(history, *text) : nullptr;
    Key* key = cell != nullptr ? &cell->slot : nullptr;
    if (key != nullptr && key->start == NO_POSITION) key = nullptr;
    auto anchor_text = decision_key(anchors_.front(), bindings);
    auto* anchor_cell = anchor_text ? anchor_keys_.find(history, *anchor_text) : nullptr;
    Anchor* anchor = anchor_cell != nullptr ? &anchor_cell->slot : nullptr;
    if (since()) return since_held(key, anchor, history, i, bindings);
    if (outer_ != Outer::Formerly) return previous_held(key, anchor, history, i);
    if (anchor == nullptr) return false;  // no anchor: the look-back finds none
    const std::int64_t now = history.timepoint(i);
    const std::int64_t earliest = window_start(now, outer_length_);
    if (back_) {
        // No event of the key: a count of 0 at every anchor.
        if (key == nullptr) return zero_holds_ && times_.count(anchor->tree, earliest, now) > 0;
        if (closing_ && in_spans(*key, *anchor, earliest, now)) return true;
        if (!key->laid_out) return false;
        auto newest = [&](std::int64_t first, std::int64_t last) { return times_.newest(anchor->tree, first, last); };
        for (std::size_t l = 0; l < plans_.size(); ++l) {
            if (cells_.any(key->lanes[l], earliest, now, newest)) return true;
        }
        return false;
    }
    if (key == nullptr) return zero_holds_ && latest_anchor(*anchor, 0, i, earliest, now) != nullptr;
    if (key->held_earlier && key->latest >= earliest) return true;
    return held_in_order(*key, *anchor, key->start, i, earliest, now);
}

}  // namespace kestrum::summaries
