// The nodes and the balancing of the trees that keep time points in order
// (time_point_trees.h, newest_by_time.h): treaps whose nodes live in one
// pool per owner, so that a key's tree costs a root index and its nodes,
// not an allocation each. The priorities come from a stream seeded with
// the process's secret hash key: a trace that picks the order of its time
// points cannot line them up with the priorities and make a tree a list.
//
// `Node` has `key`, `left`, `right` and `priority`; what a node totals
// over its subtree is its owner's, brought up to date by the `pull` it
// passes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/internal_error.h"
#include "base/keyed_hash.h"

namespace kestrum::summaries {

template <typename Node>
class Treaps {
public:
    using Root = std::uint32_t;  // a tree; EMPTY when it has no node
    static constexpr Root EMPTY = 0;

    Treaps() : state_(base::process_hash_key().k0 ^ base::process_hash_key().k1) {
        nodes.emplace_back();  // index 0 stands for no node
    }

    // A new node at time point `t`, its other fields value-initialised.
    Root make(std::int64_t t) {
        if (nodes.size() > std::numeric_limits<Root>::max()) {
            base::internal_error("Treaps: more time points than a tree index holds");
        }
        Node& node = nodes.emplace_back();
        node.key = t;
        node.priority = next_priority();
        return static_cast<Root>(nodes.size() - 1);
    }

    // The node at time point `t` in the tree at `n`; EMPTY when none.
    Root find(Root n, std::int64_t t) const {
        while (n != EMPTY && nodes[n].key != t) n = t < nodes[n].key ? nodes[n].left : nodes[n].right;
        return n;
    }

    // Inserts the node `x`. Nodes at its time point may stay on either side
    // of it: each left subtree is earlier than its node, each right one not.
    template <typename Pull>
    Root insert(Root n, Root x, Pull pull) {
        if (n == EMPTY) return x;
        if (nodes[x].priority > nodes[n].priority) {
            Root before = EMPTY;
            Root after = EMPTY;
            split(n, nodes[x].key, before, after, pull);
            nodes[x].left = before;
            nodes[x].right = after;
            pull(x);
            return x;
        }
        if (nodes[x].key < nodes[n].key) {
            const Root left = insert(nodes[n].left, x, pull);
            nodes[n].left = left;
        } else {
            const Root right = insert(nodes[n].right, x, pull);
            nodes[n].right = right;
        }
        pull(n);
        return n;
    }

    // For nodes that keep `count` and `subtree_count`: how many lie at time
    // points up to `t` in the tree at `n`, `t` itself included when `inclusive`.
    std::int64_t counted_up_to(Root n, std::int64_t t, bool inclusive) const {
        std::int64_t total = 0;
        while (n != EMPTY) {
            const Node& node = nodes[n];
            if (node.key < t || (inclusive && node.key == t)) {
                total += nodes[node.left].subtree_count + node.count;
                n = node.right;
            } else {
                n = node.left;
            }
        }
        return total;
    }

    // Splits the tree at `n` into the nodes `first(node)` holds for, which
    // come first in its order, and the others.
    template <typename First, typename Pull>
    void split_where(Root n, First first, Root& before, Root& after, Pull pull) {
        if (n == EMPTY) {
            before = after = EMPTY;
            return;
        }
        if (first(nodes[n])) {
            Root right = EMPTY;
            split_where(nodes[n].right, first, right, after, pull);
            nodes[n].right = right;
            before = n;
        } else {
            Root left = EMPTY;
            split_where(nodes[n].left, first, before, left, pull);
            nodes[n].left = left;
            after = n;
        }
        pull(n);
    }

    // The tree of the nodes of `before` followed by those of `after`.
    template <typename Pull>
    Root join(Root before, Root after, Pull pull) {
        if (before == EMPTY) return after;
        if (after == EMPTY) return before;
        if (nodes[before].priority > nodes[after].priority) {
            const Root right = join(nodes[before].right, after, pull);
            nodes[before].right = right;
            pull(before);
            return before;
        }
        const Root left = join(before, nodes[after].left, pull);
        nodes[after].left = left;
        pull(after);
        return after;
    }

    std::vector<Node> nodes;

private:
    // Splits the tree at `n` into the time points before `t` and the rest.
    template <typename Pull>
    void split(Root n, std::int64_t t, Root& before, Root& after, Pull pull) {
        split_where(n, [t](const Node& node) { return node.key < t; }, before, after, pull);
    }

    // splitmix64: each draw is a fresh, well-mixed word of the secret stream.
    std::uint32_t next_priority() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
    }

    std::uint64_t state_;
};

}  // namespace kestrum::summaries
