// `formerly within W1 (A && formerly within W2 X)` where A and X hold for a
// few valuations of their terms at each event: the outer look-back holds for
// a valuation at i when some position p of A's valuation in W1's window of i
// has a position q of X's valuation in W2's window of p. Kept as the
// positions of each valuation of A and of X, and answered for the one
// valuation a decision asks by searches over its two lists: an event adds a
// position to a few lists, where marks of the outer look-back would be
// written for every valuation of X alive in its window.
//
// While time points never decrease the windows are stretches of positions:
// sorted lists, binary searches, and the positions no later window reaches
// forgotten. Once a time point went back, every position is kept, in a
// treap per valuation by time point with the oldest and newest position at
// each, and a decision walks the time points of the shorter list in its
// window, each answered by a search of the other's tree. In order a walk is
// needed only where W2 is shorter than W1, over the stretch between W2's
// window of i and W1's. The walks are counted (`walked`) so that a monitor
// can give the shape back to its general path where they grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "authorize/treaps.h"
#include "base/keyed_hash.h"
#include "interpreter/history.h"

namespace kestrum {

class JoinedLookBack {
public:
    // The key of a valuation that holds at every valuation of its terms
    // (an operand reading none, or holding for all): no other key is empty.
    static constexpr const char* EVERY = "";

    JoinedLookBack(std::int64_t outer, std::int64_t inner) : outer_(outer), inner_(inner) {}

    // Forgets everything, to take in the history again from its first
    // event; `went_back`: its time points go back somewhere.
    void restart(bool went_back);

    // A of the valuation `key` holds at `position`, the newest taken in.
    void put_outer(const std::string& key, std::size_t position, std::int64_t time) {
        add(outer_marks_, key, position, time);
    }
    // X of the valuation `key` holds at `position`, the newest taken in.
    void put_inner(const std::string& key, std::size_t position, std::int64_t time) {
        add(inner_marks_, key, position, time);
    }

    // At the newest position `i`, for the valuation whose keys are
    // `outer_key` and `inner_key` (nullptr: it names nothing, so only
    // marks of every valuation answer).
    bool holds(History history, std::size_t i, const std::string* outer_key, const std::string* inner_key);

    // While time points never decrease: forgets the positions no later
    // window of the newest, `now`, reaches.
    void forget(History history, std::size_t now);

    std::size_t walked() const { return walked_; }
    std::size_t keys_kept() const { return outer_marks_.keys() + inner_marks_.keys(); }

private:
    using Root = std::uint32_t;  // as summaries::Treaps::Root
    static constexpr std::int64_t NONE_OLDER = std::numeric_limits<std::int64_t>::max();
    // A time point of one valuation: its oldest and newest position, and
    // those of its subtree with the time points there.
    struct TimeNode {
        std::int64_t key = 0;
        std::int64_t oldest = NONE_OLDER, newest = -1;
        std::int64_t subtree_oldest = NONE_OLDER, subtree_newest = -1;
        std::size_t subtree_times = 0;
        Root left = 0, right = 0;
        std::uint32_t priority = 0;
    };
    // What a range of time points holds: oldest and newest position, and how many time points.
    struct Span {
        std::int64_t oldest = NONE_OLDER, newest = -1;
        std::size_t times = 0;
    };
    template <class Value>
    using ByKey = std::unordered_map<std::string, Value, base::TextHash, std::equal_to<>>;
    struct Side {
        ByKey<std::vector<std::size_t>> positions;  // while time points never decrease
        ByKey<Root> trees;                          // once they went back
        std::size_t keys() const { return positions.size() + trees.size(); }
    };

    void add(Side& side, const std::string& key, std::size_t position, std::int64_t time);
    bool in_order(History history, std::size_t i, const std::vector<std::size_t>& outer,
                  const std::vector<std::size_t>& inner);
    bool gone_back(History history, std::size_t i, Root outer, Root inner);

    void pull(Root n);
    Span own(Root n) const;
    Span subtree(Root n) const;
    Span between(Root n, std::int64_t from, std::int64_t to) const;
    template <class Each>
    bool any_between(Root n, std::int64_t from, std::int64_t to, const Each& each) const;

    std::int64_t outer_, inner_;
    Side outer_marks_, inner_marks_;
    summaries::Treaps<TimeNode> trees_;
    bool went_back_ = false;
    std::size_t added_ = 0;  // positions added since they were last forgotten
    std::size_t kept_ = 0;   // positions and keys kept then
    std::size_t walked_ = 0;
};

}  // namespace kestrum
