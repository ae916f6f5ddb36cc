#include "authorize/reach_index.h"

#include <algorithm>
#include <iterator>

#include "base/keyed_hash.h"
#include "interpreter/eval.h"

namespace kestrum {

// The priorities come from a stream seeded with the process's secret hash
// key, as in treaps.h: a trace cannot line its time points up with them.
ReachIndex::ReachIndex() : state_(base::process_hash_key().k0 ^ base::process_hash_key().k1) { nodes_.emplace_back(); }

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
    nodes_.resize(1);
    free_.clear();
    root_ = NONE;
    by_owner_.clear();
}

void ReachIndex::pull(Index n) {
    Node& node = nodes_[n];
    node.latest = node.end;
    if (node.left != NONE) node.latest = std::max(node.latest, nodes_[node.left].latest);
    if (node.right != NONE) node.latest = std::max(node.latest, nodes_[node.right].latest);
}

void ReachIndex::split(Index tree, std::int64_t start, Owner owner, Index& below, Index& rest) {
    if (tree == NONE) {
        below = rest = NONE;
        return;
    }
    if (before(start, owner, nodes_[tree])) {
        Index left = NONE;
        split(nodes_[tree].left, start, owner, below, left);
        nodes_[tree].left = left;
        rest = tree;
    } else {
        Index right = NONE;
        split(nodes_[tree].right, start, owner, right, rest);
        nodes_[tree].right = right;
        below = tree;
    }
    pull(tree);
}

ReachIndex::Index ReachIndex::join(Index below, Index rest) {
    if (below == NONE) return rest;
    if (rest == NONE) return below;
    if (nodes_[below].priority > nodes_[rest].priority) {
        const Index right = join(nodes_[below].right, rest);
        nodes_[below].right = right;
        pull(below);
        return below;
    }
    const Index left = join(below, nodes_[rest].left);
    nodes_[rest].left = left;
    pull(rest);
    return rest;
}

void ReachIndex::insert(std::int64_t start, std::int64_t end, Owner owner) {
    Index n = NONE;
    if (free_.empty()) {
        n = static_cast<Index>(nodes_.size());
        nodes_.emplace_back();
    } else {
        n = free_.back();
        free_.pop_back();
    }
    nodes_[n] = Node{start, end, end, owner, next_priority(), NONE, NONE};
    Index below = NONE;
    Index rest = NONE;
    split(root_, start, owner, below, rest);
    root_ = join(join(below, n), rest);
}

void ReachIndex::erase(std::int64_t start, Owner owner) { root_ = erase(root_, start, owner); }

ReachIndex::Index ReachIndex::erase(Index n, std::int64_t start, Owner owner) {
    if (n == NONE) return NONE;  // not kept: nothing to forget
    Node& node = nodes_[n];
    if (node.start == start && node.owner == owner) {
        free_.push_back(n);
        return join(node.left, node.right);
    }
    if (before(start, owner, node)) {
        const Index left = erase(node.left, start, owner);
        nodes_[n].left = left;
    } else {
        const Index right = erase(node.right, start, owner);
        nodes_[n].right = right;
    }
    pull(n);
    return n;
}

void ReachIndex::holding(Index n, std::int64_t now, std::vector<Owner>& found) const {
    // Subtrees ending before `now` hold nothing; those starting after it neither.
    while (n != NONE && nodes_[n].latest >= now) {
        const Node& node = nodes_[n];
        holding(node.left, now, found);
        if (node.start > now) return;
        if (node.end >= now) found.push_back(node.owner);
        n = node.right;
    }
}

// splitmix64, as in treaps.h.
std::uint32_t ReachIndex::next_priority() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
}

}  // namespace kestrum
