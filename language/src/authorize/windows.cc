// Windows of matched events per key, trimmed as time moves on, or kept
// whole in time order once time has gone back (see windows.h).
#include "authorize/windows.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "authorize/keyed_slots.h"
#include "authorize/predicate_keys.h"
#include "authorize/time_point_trees.h"
#include "authorize/window_tallies.h"
#include "interpreter/eval.h"

namespace kestrum::summaries {
namespace {

// The entries of a group, oldest first. Most groups hold one or two (a
// value seen at one or two time points inside the window), so those stay
// inline; from the third on the entries move to a vector read from `head`.
template <typename Entry>
class EntryQueue {
public:
    bool empty() const { return size_ == 0; }
    Entry& front() { return spilled_ ? spilled_->entries[spilled_->head] : inline_[0]; }
    Entry& back() { return spilled_ ? spilled_->entries.back() : inline_[size_ - 1]; }

    // Appends a value-initialised entry.
    Entry& push_back() {
        ++size_;
        if (!spilled_ && size_ <= inline_.size()) return inline_[size_ - 1] = Entry{};
        if (!spilled_) {
            spilled_ = std::make_unique<Spilled>();
            for (Entry& entry : inline_) spilled_->entries.push_back(std::exchange(entry, Entry{}));
        }
        return spilled_->entries.emplace_back();
    }

    void pop_front() {
        --size_;
        if (!spilled_) {
            inline_[0] = std::exchange(inline_[1], Entry{});
            return;
        }
        if (size_ == 0) {
            spilled_.reset();
            return;
        }
        Spilled& spilled = *spilled_;
        spilled.entries[spilled.head++] = Entry{};
        // Closing the gap once it is half the vector keeps popping O(1) amortised.
        if (2 * spilled.head >= spilled.entries.size()) {
            spilled.entries.erase(spilled.entries.begin(), spilled.entries.begin() + static_cast<std::ptrdiff_t>(spilled.head));
            spilled.head = 0;
        }
    }

private:
    struct Spilled {
        std::vector<Entry> entries;
        std::size_t head = 0;
    };
    std::array<Entry, 2> inline_{};
    std::size_t size_ = 0;
    std::unique_ptr<Spilled> spilled_;
};

// The key of the event at `position` for `disjunct`, as `event_key` reads
// it; nullopt also when it matches one of the patterns it must not.
std::optional<std::string> disjunct_key(const Disjunct& disjunct, History history, std::size_t position,
                                        const Value** bound) {
    auto key = event_key(disjunct.pattern, history, position, bound);
    if (!key) return std::nullopt;
    for (const Pattern& unless : disjunct.unless) {
        if (event_fits(*unless.predicate, unless.constants, unless.present, history, position)) return std::nullopt;
    }
    return key;
}

template <typename Tally>
class Windowed final : public Window {
public:
    Windowed(std::vector<Disjunct> disjuncts, std::int64_t length)
        : disjuncts_(std::move(disjuncts)), length_(length), groups_(disjuncts_.front().pattern.keyed, length) {}

    void observe(History history, std::size_t position) override {
        if (admits_nothing(length_)) return;  // a negative window admits nothing
        for (const Disjunct& disjunct : disjuncts_) {
            const Value* bound = nullptr;
            auto key = disjunct_key(disjunct, history, position, &bound);
            if (!key) continue;
            const std::int64_t now = history.timepoint(position);
            Group& group = groups_.at(history, position, *key);
            if (group.entries.empty() || group.entries.back().timepoint != now) group.entries.push_back().timepoint = now;
            group.tally.add(group.entries.back().point, bound);
            trim(group, now);
        }
    }

    __int128 exact_tally(History history, std::size_t i, const Bindings& bindings) override {
        if (admits_nothing(length_)) return 0;
        auto key = decision_key(disjuncts_.front().pattern, bindings);
        if (!key) return 0;
        auto* cell = groups_.find(history, *key);
        if (cell == nullptr) return 0;
        trim(cell->slot, history.timepoint(i));
        return cell->slot.tally.value();
    }

    std::size_t keys_kept() const override { return groups_.size(); }

private:
    // The events of one time point: they enter and leave the window together,
    // so one entry stands for all of them (in live use, for the whole history).
    struct Entry {
        std::int64_t timepoint = 0;
        typename Tally::Point point;
    };
    struct Group {
        EntryQueue<Entry> entries;
        Tally tally;
    };

    void trim(Group& group, std::int64_t now) {
        while (!group.entries.empty() && !gap_within(now, group.entries.front().timepoint, length_)) {
            group.tally.remove(group.entries.front().point);
            group.entries.pop_front();
        }
    }

    std::vector<Disjunct> disjuncts_;  // one with nothing it must not match, but for distinct values
    std::int64_t length_;
    KeyedSlots<Group> groups_;
};

// What a window kept in time order keeps per key, for each aggregate: the
// time points of its events, with the sum of the bound field's Longs, or per
// distinct value the time span its events keep it in the window.
struct OrderedCount {
    using Trees = TimePointTrees<false>;
    struct Group {
        Trees::Root times = Trees::EMPTY;
    };
    Trees trees;
    void add(Group& group, std::int64_t then, std::int64_t /*length*/, const Value* /*bound*/) {
        trees.add(group.times, then, 1);
    }
    std::int64_t value(const Group& group, std::int64_t now, std::int64_t length) const {
        return trees.between(group.times, window_start(now, length), now).count;
    }
};

struct OrderedSum {
    using Trees = TimePointTrees<true>;
    struct Group {
        Trees::Root times = Trees::EMPTY;
    };
    Trees trees;
    void add(Group& group, std::int64_t then, std::int64_t /*length*/, const Value* bound) {
        if (const auto* n = bound->if_long()) trees.add(group.times, then, 1, *n);  // other values add nothing
    }
    __int128 value(const Group& group, std::int64_t now, std::int64_t length) const {
        return trees.between(group.times, window_start(now, length), now).sum;
    }
};

// An event at `then` keeps its value in the windows ending in [then,
// window_end(then)]; per value those spans are merged where they
// overlap, so each `now` lies in at most one span of a value, and the values
// inside the window are the spans begun by `now` less those ended before it.
// Each event adds one span and merges away at most the ones it covers, so it
// costs a logarithmic time, amortised.
struct OrderedDistinct {
    using Trees = TimePointTrees<false>;
    using Spans = std::map<std::int64_t, std::int64_t>;  // first to last `now`, disjoint
    struct Group {
        Trees::Root starts = Trees::EMPTY;
        Trees::Root ends = Trees::EMPTY;
        // A tree, not a hash table, as values come from requests.
        std::map<std::string, Spans> values;  // by the distinct key of the value
    };
    Trees trees;
    void add(Group& group, std::int64_t then, std::int64_t length, const Value* bound) {
        std::string key;
        append_equality_key(key, *bound);
        Spans& spans = group.values[std::move(key)];
        std::int64_t first = then;
        std::int64_t last = window_end(then, length);
        auto it = spans.upper_bound(first);
        if (it != spans.begin() && std::prev(it)->second >= first) --it;
        if (it != spans.end() && it->first <= first && it->second >= last) return;  // already covered
        while (it != spans.end() && it->first <= last) {
            first = std::min(first, it->first);
            last = std::max(last, it->second);
            trees.add(group.starts, it->first, -1);
            trees.add(group.ends, it->second, -1);
            it = spans.erase(it);
        }
        spans.emplace(first, last);
        trees.add(group.starts, first, 1);
        trees.add(group.ends, last, 1);
    }
    std::int64_t value(const Group& group, std::int64_t now, std::int64_t /*length*/) const {
        return trees.up_to(group.starts, now, true).count - trees.up_to(group.ends, now, false).count;
    }
};

// A window whose events may come in any time order: per key, every time
// point is kept (a later event may look back to any of them), and so is
// every key.
template <typename Tally>
class Ordered final : public Window {
public:
    Ordered(std::vector<Disjunct> disjuncts, std::int64_t length)
        : disjuncts_(std::move(disjuncts)), length_(length), groups_(disjuncts_.front().pattern.keyed) {}

    void observe(History history, std::size_t position) override {
        if (admits_nothing(length_)) return;  // a negative window admits nothing
        for (const Disjunct& disjunct : disjuncts_) {
            const Value* bound = nullptr;
            auto key = disjunct_key(disjunct, history, position, &bound);
            if (!key) continue;
            tally_.add(groups_.at(history, position, *key), history.timepoint(position), length_, bound);
        }
    }

    __int128 exact_tally(History history, std::size_t i, const Bindings& bindings) override {
        if (admits_nothing(length_)) return 0;
        auto key = decision_key(disjuncts_.front().pattern, bindings);
        if (!key) return 0;
        const auto* cell = groups_.find(history, *key);
        if (cell == nullptr) return 0;
        return tally_.value(cell->slot, history.timepoint(i), length_);
    }

    std::size_t keys_kept() const override { return groups_.size(); }

private:
    std::vector<Disjunct> disjuncts_;  // as in Windowed
    std::int64_t length_;
    Tally tally_;
    KeyedSlots<typename Tally::Group> groups_;
};

template <template <typename> class Kept, typename Count, typename Sum, typename Distinct>
WindowPtr window_for(TallyKind kind, std::vector<Disjunct> disjuncts, std::int64_t length) {
    switch (kind) {
        case TallyKind::Count: return std::make_unique<Kept<Count>>(std::move(disjuncts), length);
        case TallyKind::Sum: return std::make_unique<Kept<Sum>>(std::move(disjuncts), length);
        case TallyKind::Distinct: return std::make_unique<Kept<Distinct>>(std::move(disjuncts), length);
    }
    return nullptr;
}

}  // namespace

std::int64_t Window::tally(History history, std::size_t i, const Bindings& bindings) {
    return clamp_to_int64(exact_tally(history, i, bindings));
}

WindowPtr window_of(TallyKind kind, const WithinSpec& within, const TemporalCondition::Predicate& predicate,
                    const std::string* variable, TimeOrder order) {
    auto pattern = read_pattern(predicate, variable);
    if (!pattern) return nullptr;
    return window_of(kind, within, *std::move(pattern), order);
}

WindowPtr window_of(TallyKind kind, const WithinSpec& within, Pattern pattern, TimeOrder order) {
    std::vector<Disjunct> one;
    one.push_back(Disjunct{std::move(pattern), {}});
    return window_of(kind, within, std::move(one), order);
}

WindowPtr window_of(TallyKind kind, const WithinSpec& within, std::vector<Disjunct> disjuncts, TimeOrder order) {
    const auto* interval = std::get_if<Interval>(&within.value);
    if (interval == nullptr || disjuncts.empty()) return nullptr;
    const std::int64_t length = window_length(*interval);
    if (order == TimeOrder::MayGoBack) {
        return window_for<Ordered, OrderedCount, OrderedSum, OrderedDistinct>(kind, std::move(disjuncts), length);
    }
    return window_for<Windowed, EventCount, LongSum, DistinctValues>(kind, std::move(disjuncts), length);
}

}  // namespace kestrum::summaries
