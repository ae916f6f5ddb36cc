// `formerly within W1 (A && formerly within W2 X)` where A and X hold for a
// few valuations of their terms at each event: the outer look-back holds for
// a valuation at i when some position p of A's valuation in W1's window of i
// has a position q of X's valuation in W2's window of p. Kept as the sorted
// positions of each valuation of A and of X, and answered for the one
// valuation a decision asks by binary searches over its two lists: an event
// adds a position to a few lists, where marks of the outer look-back would
// be written for every valuation of X alive in its window.
//
// Only while time points never decrease: the windows are then stretches of
// positions. Cost of a decision: a few binary searches, plus, where W2 is
// shorter than W1, a walk of the shorter of the two lists' stretches between
// W2's window of i and W1's; the walks are counted (`walked`) so that a
// monitor can give the shape back to its general path where they grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/keyed_hash.h"
#include "interpreter/history.h"

namespace kestrum {

class JoinedLookBack {
public:
    // The key of a valuation that holds at every valuation of its terms
    // (an operand reading none, or holding for all): no other key is empty.
    static constexpr const char* EVERY = "";

    JoinedLookBack(std::int64_t outer, std::int64_t inner) : outer_(outer), inner_(inner) {}

    // A of the valuation `key` holds at `position`, the newest taken in.
    void put_outer(const std::string& key, std::size_t position) { add(outer_marks_, key, position); }
    // X of the valuation `key` holds at `position`, the newest taken in.
    void put_inner(const std::string& key, std::size_t position) { add(inner_marks_, key, position); }

    // At the newest position `i`, for the valuation whose keys are
    // `outer_key` and `inner_key` (nullptr: it names nothing, so only
    // marks of every valuation answer).
    bool holds(History history, std::size_t i, const std::string* outer_key, const std::string* inner_key);

    // Forgets the positions no later window of the newest, `now`, reaches.
    void forget(History history, std::size_t now);

    std::size_t walked() const { return walked_; }
    std::size_t keys_kept() const { return outer_marks_.size() + inner_marks_.size(); }

private:
    using Marks = std::unordered_map<std::string, std::vector<std::size_t>, base::TextHash, std::equal_to<>>;

    void add(Marks& marks, const std::string& key, std::size_t position);
    bool joined(History history, std::size_t i, const std::vector<std::size_t>& outer,
                const std::vector<std::size_t>& inner);

    std::int64_t outer_, inner_;
    Marks outer_marks_, inner_marks_;
    std::size_t added_ = 0;  // positions added since they were last forgotten
    std::size_t kept_ = 0;   // positions and keys kept then
    std::size_t walked_ = 0;
};

}  // namespace kestrum
