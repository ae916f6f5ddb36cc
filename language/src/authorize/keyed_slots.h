// The table a window keeps per key of a predicate's keyed fields: for each
// key, the position of its newest event and what the window keeps beside
// it. A key counts only while its newest event lies inside the window, so a
// key that never comes back (a request id, say) must cost memory only while
// the window holds it: the keys that have left the window are dropped by one
// scan whenever the table has doubled since the last scan (as the table
// itself rehashes), so each new key pays a bounded share of the scans. The
// key's text is not kept but read again from the fields of its newest event,
// which the history keeps anyway; the table holds only its hash, a keyed
// one, as the keys come from requests. Once time has gone back nothing
// can be dropped, and a table made for that keeps every key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "authorize/predicate_keys.h"
#include "base/keyed_hash.h"
#include "interpreter/eval.h"

namespace kestrum::summaries {

template <typename Slot>
class KeyedSlots {
public:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    struct Cell {
        std::size_t newest = NONE;  // the position of the key's newest event
        Slot slot{};
    };

    KeyedSlots(KeyedFields keyed, std::int64_t length) : keyed_(std::move(keyed)), length_(length) {}

    // A table that keeps every key: once time has gone back, a later event
    // may look back to any earlier time point, so no key ever leaves.
    explicit KeyedSlots(KeyedFields keyed) : keyed_(std::move(keyed)), scan_at_(NEVER_SCAN) {}

    // The slot of `key`, the key of the event at `position`, which becomes
    // the key's newest event; value-initialised when new.
    Slot& at(History history, std::size_t position, const std::string& key) {
        if (cells_.size() >= scan_at_) drop_left(history, position);
        const std::size_t hash = base::TextHash{}(key);
        Cell* cell = find(history, key, hash);
        if (cell == nullptr) cell = &add(hash);
        cell->newest = position;
        return cell->slot;
    }

    // The cell of `key`; nullptr when the key has none.
    Cell* find(History history, const std::string& key) {
        return find(history, key, base::TextHash{}(key));
    }

    std::size_t size() const { return cells_.size(); }

private:
    Cell* find(History history, const std::string& key, std::size_t hash) {
        auto [first, last] = cells_.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            if (has_key(history, it->second.newest, key)) return &it->second;
        }
        return nullptr;
    }

    bool has_key(History history, std::size_t position, const std::string& key) {
        scratch_.clear();
        return append_keyed_fields(keyed_, history, position, scratch_) && scratch_ == key;
    }

    Cell& add(std::size_t hash) {
        if (spare_.empty()) return cells_.emplace(hash, Cell{})->second;
        auto node = std::move(spare_.back());
        spare_.pop_back();
        node.key() = hash;
        return cells_.insert(std::move(node))->second;
    }

    void drop_left(History history, std::size_t now) {
        for (auto it = cells_.begin(); it != cells_.end();) {
            if (in_window(history, now, it->second.newest, length_)) {
                ++it;
                continue;
            }
            const auto next = std::next(it);
            spare_.push_back(cells_.extract(it));
            spare_.back().mapped() = Cell{};
            it = next;
        }
        // No more spare nodes than live keys: memory still follows the window.
        if (spare_.size() > cells_.size()) spare_.resize(cells_.size());
        scan_at_ = std::max(FIRST_SCAN_SIZE, 2 * cells_.size());
    }

    // Tables this small are not scanned: what they keep is small anyway.
    static constexpr std::size_t FIRST_SCAN_SIZE = 4;
    static constexpr std::size_t NEVER_SCAN = static_cast<std::size_t>(-1);
    using Table = std::unordered_multimap<std::size_t, Cell>;  // by the hash of the key's text
    KeyedFields keyed_;
    std::int64_t length_ = 0;
    Table cells_;
    // The nodes of dropped keys, emptied, for new keys: a key that comes and
    // goes with the window then costs no allocation, and the heap is not
    // left with holes that other long-lived blocks fill imperfectly.
    std::vector<typename Table::node_type> spare_;
    std::size_t scan_at_ = FIRST_SCAN_SIZE;
    std::string scratch_;  // a key read back, kept to reuse its storage
};

}  // namespace kestrum::summaries
