// Counts compared with a constant under `formerly` and `previous` (see
// counted_look_backs.h).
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

// The time point of the last position in [from, to] whose time point lies
// in [first, last]; positions are in time order.
std::optional<std::int64_t> latest_between(History history, std::size_t from, std::size_t to, std::int64_t first,
                                           std::int64_t last) {
    if (first > last) return std::nullopt;
    std::size_t low = from;
    std::size_t high = to + 1;  // the first position later than `last` lies in [low, high]
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (history.timepoint(middle) <= last) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == from) return std::nullopt;
    const std::int64_t found = history.timepoint(low - 1);
    if (found < first) return std::nullopt;
    return found;
}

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

}  // namespace

CountedLookBack::CountedLookBack(Outer outer, std::int64_t outer_length, Pattern pattern, std::int64_t length,
                                 CmpOp op, std::int64_t constant)
    : outer_(outer),
      outer_length_(outer_length),
      pattern_(std::move(pattern)),
      length_(length),
      op_(op),
      constant_(constant),
      zero_holds_(compare_values(Value::of_long(0), op, Value::of_long(constant))),
      keys_(pattern_.keyed, kept_length(length, outer_length)) {}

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

// Ends the segment begun at `key.start` before the key's event at `position`.
void CountedLookBack::close_segment(Key& key, History history, std::size_t position) const {
    const Ranges ranges = holding(key);
    for (int k = 0; k < ranges.size; ++k) {
        if (auto found = latest_between(history, key.start, position - 1, ranges.first[k], ranges.last[k])) {
            key.latest = key.held_earlier ? std::max(key.latest, *found) : *found;
            key.held_earlier = true;
        }
    }
    key.held_before = holds_at(key, history.timepoint(position - 1));
}

void CountedLookBack::observe(History history, std::size_t position) {
    if (admits_nothing(length_) || admits_nothing(outer_length_)) return;  // nothing counted, or nothing looked back on
    const Value* bound = nullptr;
    auto text = event_key(pattern_, history, position, &bound);
    if (!text) return;
    Key& key = keys_.at(history, position, *text);
    if (key.start == NO_POSITION) {
        // New, or forgotten once its events were out of every reach: the
        // count was 0 at every position before.
        key.held_before = key.held_earlier = zero_holds_ && position > 0;
        if (key.held_earlier) key.latest = history.timepoint(position - 1);
    } else {
        close_segment(key, history, position);
    }
    const std::int64_t now = history.timepoint(position);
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
    key.start = position;
}

bool CountedLookBack::holds(History history, std::size_t i, const Bindings& bindings) {
    if (admits_nothing(outer_length_)) return false;
    if (outer_ == Outer::Previous && (i == 0 || !in_window(history, i, i - 1, outer_length_))) return false;
    auto text = decision_key(pattern_, bindings);
    const auto* cell = text && !admits_nothing(length_) ? keys_.find(history, *text) : nullptr;
    // No event of the key: a count of 0 at every position.
    if (cell == nullptr || cell->slot.start == NO_POSITION) return zero_holds_;
    const Key& key = cell->slot;
    if (outer_ == Outer::Previous) {
        return key.start == i ? key.held_before : holds_at(key, history.timepoint(i - 1));
    }
    const std::int64_t now = history.timepoint(i);
    const std::int64_t earliest = window_start(now, outer_length_);
    if (key.held_earlier && key.latest >= earliest) return true;
    const Ranges ranges = holding(key);
    for (int k = 0; k < ranges.size; ++k) {
        if (latest_between(history, key.start, i, std::max(ranges.first[k], earliest), std::min(ranges.last[k], now))) {
            return true;
        }
    }
    return false;
}

}  // namespace kestrum::summaries
