// `formerly within W1 (A && formerly within W2 X)` where A and X hold for a
// few valuations of their terms at each event: the outer look-back holds for
// a valuation at i when some position p of A's valuation in W1's window of i
// has a position q of X's valuation in W2's window of p. Kept as the
// positions of each valuation of A and of X, and answered for the one
// valuation a decision asks by searches over its two lists: an event adds a
// position to a few lists, where marks of the outer look-back would be
// written for every valuation of X alive in its window.
//
// A may also be the negation of an operand that holds for one valuation at
// most at each event (`!V{v}`): it holds for every valuation but that one,
// so the positions where it fails are kept instead, and a decision asks
// whether the positions X's valuation reaches within W2 (a few stretches of
// the history) lie all among them. Beside `previous within W2 X` instead,
// X's valuation reaches one position from each of its own, so each position
// where A's operands and the `previous` hold is kept per pair of their
// valuations (and once more with the valuation the negation fails for), and
// a decision compares two counts in W1's window: no walk.
//
// While time points never decrease the windows are stretches of positions:
// sorted lists, binary searches, and the positions no later window reaches
// forgotten. Once a time point went back, every position is kept, in a
// treap per valuation by time point with the oldest and newest position at
// each, and a decision walks the time points of the shorter list in its
// window, each answered by a search of the other's tree. In order a walk is
// needed only where W2 is shorter than W1, over the stretch between W2's
// window of i and W1's; for a negated A, over the stretches X reaches that
// lie all among A's failures, each passed once per pair of valuations (the
// pair remembers where its last walk stopped). Once time went back, a
// negated A keeps every position too, in one treap by time point with the
// two newest positions of different failing valuations in each subtree, and
// a decision walks whichever is shorter: the time points of X in reach, or
// those of the window where A holds. The walks are counted (`walked`) so
// that a monitor can give the shape back to its general path where they
// grow.
#pragma once

#include <array>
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

    // What A and the inner look-back are: a conjunction not negated beside
    // `formerly` (`put_outer`, `put_inner`); a negation given by where its
    // operand holds, beside `formerly` (`put_negated`, `put_inner`) or
    // beside `previous` (`put_reached`).
    enum class Shape : std::uint8_t { Plain, Negated, NegatedPrevious };

    JoinedLookBack(std::int64_t outer, std::int64_t inner, Shape shape) : outer_(outer), inner_(inner), shape_(shape) {}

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
    // A negated A (with the operands beside its negation, if any) at
    // `position`, the newest taken in: those operands hold for the
    // valuation `world` (EVERY where there are none), and the negation
    // fails for `fails` alone (nullptr: for none).
    void put_negated(const std::string& world, const std::string* fails, std::size_t position, std::int64_t time);
    // The same beside `previous`, where it holds for `reached` (X's
    // valuation at the position before, within W2).
    void put_reached(const std::string& world, const std::string& reached, const std::string* fails,
                     std::size_t position, std::int64_t time);

    // At the newest position `i`, for the valuation whose keys are
    // `outer_key` and `inner_key` (nullptr: it names nothing, so only
    // marks of every valuation answer).
    // For a negated A, `outer_key` names the valuation of the operands
    // beside the negation and `fails_key` that of the negation's.
    bool holds(History history, std::size_t i, const std::string* outer_key, const std::string* inner_key,
               const std::string* fails_key = nullptr);

    // While time points never decrease: forgets the positions no later
    // window of the newest, `now`, reaches.
    void forget(History history, std::size_t now);

    Shape shape() const { return shape_; }
    std::size_t walked() const { return walked_; }
    std::size_t keys_kept() const {
        return outer_marks_.keys() + inner_marks_.keys() + fails_.keys() + worlds_.size() + walks_.size();
    }

private:
    using Root = std::uint32_t;  // as summaries::Treaps::Root
    static constexpr std::int64_t NONE_OLDER = std::numeric_limits<std::int64_t>::max();
    // A time point of one valuation: its oldest and newest position, and
    // those of its subtree with the time points there (`count`: positions).
    struct TimeNode : summaries::CountedNode {
        std::int64_t oldest = NONE_OLDER, newest = -1;
        std::int64_t subtree_oldest = NONE_OLDER, subtree_newest = -1;
        std::size_t subtree_times = 0;
    };
    // The newest position of a negated A's world, and the valuation that
    // fails there (an index of `ids_`; HOLDS_FOR_EVERY where none does).
    struct Newest {
        std::int64_t position = -1;
        std::uint32_t id = 0;
    };
    static constexpr std::uint32_t HOLDS_FOR_EVERY = 0;
    static constexpr std::uint32_t FAILS_NOWHERE = std::numeric_limits<std::uint32_t>::max();
    // The newest position, and the newest of another failing valuation:
    // whatever the valuation asked, one of the two is the newest where A holds.
    using TopTwo = std::array<Newest, 2>;
    // A time point of every position once time went back, for a negated A.
    struct WorldNode : summaries::CountedNode {
        TopTwo own{}, subtree{};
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
    bool pair_holds(History history, std::size_t i, const std::string& world_key, const std::string* fails_key,
                    const std::string& inner_key);
    bool in_order_apart(History history, std::size_t i, const std::vector<std::size_t>& world,
                        const std::vector<std::size_t>* fails, const std::vector<std::size_t>& inner, std::size_t& from);
    bool gone_back_apart(History history, std::size_t i, Root world, std::uint32_t id, Root fails, Root inner);
    bool reached_holds(History history, std::size_t i, const std::string& world_key, const std::string* fails_key,
                       const std::string& inner_key) const;
    std::int64_t counted(History history, std::size_t i, const Side& side, const std::string& key) const;
    // The key of two valuations' keys one after the other.
    static std::string joined_key(const std::string& first, const std::string& second) {
        return std::to_string(first.size()) + ":" + first + second;
    }

    static void keep(TopTwo& top, Newest n);
    static std::int64_t newest_but(const TopTwo& top, std::uint32_t id);
    void pull_world(Root n);
    template <class Each>
    bool any_held(Root n, std::int64_t from, std::int64_t to, std::uint32_t id, const Each& each) const;
    TopTwo world_between(Root world, std::int64_t from, std::int64_t to) const;

    void pull(Root n);
    Span own(Root n) const;
    Span subtree(Root n) const;
    Span between(Root n, std::int64_t from, std::int64_t to) const;
    template <class Each>
    bool any_between(Root n, std::int64_t from, std::int64_t to, const Each& each) const;

    std::int64_t outer_, inner_;
    Shape shape_;
    // A negated A: where the operands beside the negation hold (`outer_marks_`,
    // per valuation of theirs) and where the negation fails (`fails_`, per
    // valuation of both); beside `previous`, both per valuation of X too.
    Side outer_marks_, inner_marks_, fails_;
    summaries::Treaps<TimeNode> trees_;
    // A negated A, once time went back: the positions where the operands
    // beside it hold, per valuation of theirs, and the failing valuations' indices.
    summaries::Treaps<WorldNode> world_;
    ByKey<Root> worlds_;
    ByKey<std::uint32_t> ids_;
    // A negated A, in order: per pair of valuations asked, the position
    // before which every position X reaches in the window was found failing.
    ByKey<std::size_t> walks_;
    bool went_back_ = false;
    std::size_t added_ = 0;  // positions added since they were last forgotten
    std::size_t kept_ = 0;   // positions and keys kept then
    std::size_t walked_ = 0;
};

}  // namespace kestrum
