// The nodes and the balancing of the trees that keep time points in order
// (time_point_trees.h, timed_positions.h, newest_by_time.h and others):
// treaps whose nodes live in one pool per owner, so that a key's tree costs
// a root index and its nodes, not an allocation each. The priorities come
// from a stream seeded with the process's secret hash key: a trace that
// picks the order of its time points cannot line them up with the
// priorities and make a tree a list.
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

// A node that counts what lies at its time point and in its subtree: what
// the counting helpers of `Treaps` read. Owners that keep more derive from it.
struct CountedNode {
    std::int64_t key = 0;
    std::int64_t count = 0;
    std::int64_t subtree_count = 0;
    std::uint32_t left = 0;  // a Treaps::Root, as below
    std::uint32_t right = 0;
    std::uint32_t priority = 0;
};

template <typename Node>
class Treaps {
public:
    using Root = std::uint32_t;  // a tree; EMPTY when it has no node
    static constexpr Root EMPTY = 0;

    // What a node without changes still to hand down passes as `push`.
    struct NoPush {
        void operator()(Root) const {}
    };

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

    // Adds at time point `t` to the tree at `root`: `at` to what the node at
    // `t` holds itself (the node made when the tree has none), `through` to
    // what each subtree on the path to it totals, its own included. Callers
    // add only what `through` keeps equal to what `pull` would make of it (a
    // count, a sum, a position later than every earlier one): the path to a
    // node already there is then brought up to date in place, no balance
    // changing.
    template <typename Through, typename At, typename Pull>
    void add(Root& root, std::int64_t t, Through through, At at, Pull pull) {
        if (find(root, t) != EMPTY) {
            for (Root n = root;;) {
                Node& node = nodes[n];
                through(node);
                if (node.key == t) {
                    at(node);
                    return;
                }
                n = t < node.key ? node.left : node.right;
            }
        }
        const Root x = make(t);
        at(nodes[x]);
        pull(x);
        root = insert(root, x, pull);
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

    // For a CountedNode: how many lie at time
    // points in [from, to] in the tree at `n`, as the difference of two prefixes.
    std::int64_t counted_between(Root n, std::int64_t from, std::int64_t to) const {
        if (from > to) return 0;
        return counted_up_to(n, to, true) - counted_up_to(n, from, false);
    }

    // For a CountedNode: the count of the subtree at `n` from its children's.
    void pull_count(Root n) {
        Node& node = nodes[n];
        node.subtree_count = nodes[node.left].subtree_count + node.count + nodes[node.right].subtree_count;
    }

    // Visits the nodes of the tree at `n` at time points in [from, to]:
    // `own(node)` for each node taken alone, `whole(node)` for each subtree
    // taken whole, at its top. Down to the node where the range splits, then
    // one path to each bound, so a range costs two paths, not its nodes.
    template <typename Own, typename Whole>
    void visit_range(Root n, std::int64_t from, std::int64_t to, Own own, Whole whole) const {
        while (n != EMPTY && (nodes[n].key < from || nodes[n].key > to)) {
            n = nodes[n].key < from ? nodes[n].right : nodes[n].left;
        }
        if (n == EMPTY) return;
        own(nodes[n]);
        for (Root m = nodes[n].left; m != EMPTY;) {
            const Node& node = nodes[m];
            if (node.key < from) {
                m = node.right;
                continue;
            }
            own(node);
            if (node.right != EMPTY) whole(nodes[node.right]);
            m = node.left;
        }
        for (Root m = nodes[n].right; m != EMPTY;) {
            const Node& node = nodes[m];
            if (node.key > to) {
                m = node.left;
                continue;
            }
            own(node);
            if (node.left != EMPTY) whole(nodes[node.left]);
            m = node.right;
        }
    }

    // Splits the tree at `n` into the nodes `first(node)` holds for, which
    // come first in its order, and the others. An owner whose nodes keep a
    // change still to be handed to their children passes the `push` that
    // hands it down: it runs on a node before its children are read.
    template <typename First, typename Pull, typename Push = NoPush>
    void split_where(Root n, First first, Root& before, Root& after, Pull pull, Push push = {}) {
        if (n == EMPTY) {
            before = after = EMPTY;
            return;
        }
        push(n);
        if (first(nodes[n])) {
            Root right = EMPTY;
            split_where(nodes[n].right, first, right, after, pull, push);
            nodes[n].right = right;
            before = n;
        } else {
            Root left = EMPTY;
            split_where(nodes[n].left, first, before, left, pull, push);
            nodes[n].left = left;
            after = n;
        }
        pull(n);
    }

    // The tree of the nodes of `before` followed by those of `after`.
    template <typename Pull, typename Push = NoPush>
    Root join(Root before, Root after, Pull pull, Push push = {}) {
        if (before == EMPTY) return after;
        if (after == EMPTY) return before;
        if (nodes[before].priority > nodes[after].priority) {
            push(before);
            const Root right = join(nodes[before].right, after, pull, push);
            nodes[before].right = right;
            pull(before);
            return before;
        }
        push(after);
        const Root left = join(before, nodes[after].left, pull, push);
        nodes[after].left = left;
        pull(after);
        return after;
    }

    std::vector<Node> nodes;

private:
    // How many lie at time points up to `t` in the tree at `n`, `t` itself
    // included when `inclusive`.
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
