/*
 * Keeps, per owner, a map of disjoint intervals, and one treap of every owner's intervals ordered
 * by (start, owner), where each node knows the latest end in its subtree. `add` merges a new
 * window with the intervals it meets and replaces them in both structures, and `forget` removes
 * all of an owner's intervals from both. `holding` reads only the treap, pruning subtrees by
 * latest end and by start. Each change to an owner's map must therefore be mirrored in the treap,
 * or lookups go stale.
 */
#include "authorize/reach_index.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "interpreter/eval.h"

namespace kestrum {

void ReachIndex::add(Owner owner, std::int64_t t, std::int64_t length) {
    if (admits_nothing(length)) return;
    std::int64_t start = t;
    std::int64_t end = window_end(t, length);
    auto& mine = by_owner_[owner];
    // The intervals it meets are merged into one: the first starting after
    // its end is past them, and those before it meet it while they end at
    // or after its start.
    auto it = mine.upper_bound(end);
    while (it != mine.begin()) {
        auto met = std::prev(it);
        if (met->second < start) break;
        start = std::min(start, met->first);
        end = std::max(end, met->second);
        // The treap node is erased first, since that needs `met->first` before the map entry goes
        // away.
        erase(met->first, owner);
        it = mine.erase(met);
    }
    mine.emplace(start, end);
    insert(start, end, owner);
}

void ReachIndex::forget(Owner owner) {
    auto found = by_owner_.find(owner);
    if (found == by_owner_.end()) return;
    for (const auto& [start, end] : found->second) erase(start, owner);
    by_owner_.erase(found);
}

void ReachIndex::holding(std::int64_t now, std::vector<Owner>& found) const { holding(root_, now, found); }

void ReachIndex::clear() {
    trees_ = Trees();
    root_ = Trees::EMPTY;
    by_owner_.clear();
}

// Orders nodes by start, then by owner through `std::less`, which gives pointers a total order.
// Within an owner the starts are unique because its intervals are disjoint.
bool ReachIndex::precedes(const Node& node, std::int64_t start, Owner owner) {
    return node.key != start ? node.key < start : std::less<Owner>()(node.owner, owner);
}

// Recomputes `latest` from the node's own end and its children's values. Split and join call it on
// every node they relink.
void ReachIndex::pull(Trees::Root n) {
    Node& node = trees_.nodes[n];
    node.latest = node.end;
    if (node.left != Trees::EMPTY) node.latest = std::max(node.latest, trees_.nodes[node.left].latest);
    if (node.right != Trees::EMPTY) node.latest = std::max(node.latest, trees_.nodes[node.right].latest);
}

void ReachIndex::insert(std::int64_t start, std::int64_t end, Owner owner) {
    const Trees::Root n = trees_.make(start);
    Node& node = trees_.nodes[n];
    node.end = node.latest = end;
    node.owner = owner;
    auto pull = [this](Trees::Root m) { this->pull(m); };
    Trees::Root before = Trees::EMPTY;
    Trees::Root after = Trees::EMPTY;
    trees_.split_where(root_, [&](const Node& other) { return precedes(other, start, owner); },
                       before, after, pull);
    root_ = trees_.join(trees_.join(before, n, pull), after, pull);
}

void ReachIndex::erase(std::int64_t start, Owner owner) {
    auto pull = [this](Trees::Root m) { this->pull(m); };
    Trees::Root before = Trees::EMPTY;
    Trees::Root rest = Trees::EMPTY;
    trees_.split_where(root_, [&](const Node& other) { return precedes(other, start, owner); },
                       before, rest, pull);
    Trees::Root erased = Trees::EMPTY;
    Trees::Root after = Trees::EMPTY;
    // After the first split, the matching node is the least one in `rest`, and this split cuts off
    // just that node. It is left out of the join and stays unused in the pool.
    trees_.split_where(rest, [&](const Node& other) { return other.key == start && other.owner == owner; }, erased, after,
                       pull);
    root_ = trees_.join(before, after, pull);
}

void ReachIndex::holding(Trees::Root n, std::int64_t now, std::vector<Owner>& found) const {
    // Subtrees ending before `now` hold nothing; those starting after it neither.
    while (n != Trees::EMPTY && trees_.nodes[n].latest >= now) {
        const Node& node = trees_.nodes[n];
        holding(node.left, now, found);
        if (node.key > now) return;
        if (node.end >= now) found.push_back(node.owner);
        n = node.right;
    }
}

}  // namespace kestrum
