// Windows of matched events per key, trimmed as time moves on (see
// windows.h).
#include "authorize/windows.h"

#include <array>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "authorize/keyed_slots.h"
#include "authorize/predicate_keys.h"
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

template <typename Tally>
class Windowed final : public Window {
public:
    Windowed(Pattern pattern, std::int64_t length)
        : pattern_(std::move(pattern)), length_(length), groups_(pattern_.keyed, length) {}

    void observe(History history, std::size_t position) override {
        if (length_ < 0) return;  // a negative window admits nothing
        const Value* bound = nullptr;
        auto key = event_key(pattern_, history, position, &bound);
        if (!key) return;
        const std::int64_t now = history.timepoint(position);
        Group& group = groups_.at(history, position, *key);
        if (group.entries.empty() || group.entries.back().timepoint != now) group.entries.push_back().timepoint = now;
        group.tally.add(group.entries.back().point, bound);
        trim(group, now);
    }

    std::int64_t tally(History history, std::size_t i, const Bindings& bindings) override {
        if (length_ < 0) return 0;
        auto key = decision_key(pattern_, bindings);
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

    Pattern pattern_;
    std::int64_t length_;
    KeyedSlots<Group> groups_;
};

}  // namespace

WindowPtr window_of(TallyKind kind, const WithinSpec& within, const TemporalCondition::Predicate& predicate,
                    const std::string* variable) {
    const auto* interval = std::get_if<Interval>(&within.value);
    if (interval == nullptr) return nullptr;
    auto pattern = read_pattern(predicate, variable);
    if (!pattern) return nullptr;
    const std::int64_t length = window_length(*interval);
    switch (kind) {
        case TallyKind::Count: return std::make_unique<Windowed<EventCount>>(*std::move(pattern), length);
        case TallyKind::Sum: return std::make_unique<Windowed<LongSum>>(*std::move(pattern), length);
        case TallyKind::Distinct: return std::make_unique<Windowed<DistinctValues>>(*std::move(pattern), length);
    }
    return nullptr;
}

}  // namespace kestrum::summaries
