// Time points in order, each with the events seen at it (and the sum of a
// field over them), answering how many lie up to a time point, and their
// sum, in logarithmic time. This is what a window reads once time has gone
// back: a later event may then look back to any earlier time point, so
// nothing can be trimmed from the front and a window's content is a range
// of time points, counted as the difference of two prefixes.
//
// The trees are treaps whose nodes live in one pool per window, so that a
// key's tree costs a root index and its nodes, not an allocation each. The
// priorities come from a stream seeded with the process's secret hash key:
// a trace that picks the order of its time points cannot line them up with
// the priorities and make a tree a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "authorize/window_tallies.h"
#include "base/internal_error.h"
#include "base/keyed_hash.h"

namespace kestrum::summaries {

// What lies up to a time point: its events and, when kept, their sum.
struct TimePointTotal {
    std::int64_t count = 0;
    __int128 sum = 0;
};

template <bool WITH_SUMS>
class TimePointTrees {
public:
    using Root = std::uint32_t;  // a tree; EMPTY when it has no node
    static constexpr Root EMPTY = 0;

    TimePointTrees() : state_(base::process_hash_key().k0 ^ base::process_hash_key().k1) {
        nodes_.emplace_back();  // index 0 stands for no node
    }

    // Adds `count` events (negative: removes them) and `sum` at time point
    // `t` to the tree at `root`. A time point whose count falls to 0 keeps its
    // node: what a window removes it has added before, so the nodes stay
    // within what was added.
    void add(Root& root, std::int64_t t, std::int64_t count, __int128 sum = 0) {
        if (contains(root, t)) {
            for (Root n = root;;) {
                Node& node = nodes_[n];
                node.subtree_count += count;
                if constexpr (WITH_SUMS) node.subtree_sum.add(sum);
                if (node.key == t) {
                    node.count += count;
                    if constexpr (WITH_SUMS) node.sum.add(sum);
                    return;
                }
                n = t < node.key ? node.left : node.right;
            }
        }
        root = insert(root, make_node(t, count, sum));
    }

    // The events at time points up to `t`, `t` itself included when `inclusive`.
    TimePointTotal up_to(Root root, std::int64_t t, bool inclusive) const {
        TimePointTotal total;
        for (Root n = root; n != EMPTY;) {
            const Node& node = nodes_[n];
            if (node.key < t || (inclusive && node.key == t)) {
                const Node& left = nodes_[node.left];
                total.count += left.subtree_count + node.count;
                if constexpr (WITH_SUMS) total.sum += left.subtree_sum.get() + node.sum.get();
                n = node.right;
            } else {
                n = node.left;
            }
        }
        return total;
    }

    // The events at time points in [from, to].
    TimePointTotal between(Root root, std::int64_t from, std::int64_t to) const {
        const TimePointTotal upper = up_to(root, to, true);
        const TimePointTotal lower = up_to(root, from, false);
        return {upper.count - lower.count, upper.sum - lower.sum};
    }

private:
    struct NoSum {
        void add(__int128) {}
        __int128 get() const { return 0; }
    };
    using Sum = std::conditional_t<WITH_SUMS, Sum128, NoSum>;
    struct Node {
        std::int64_t key = 0;
        std::int64_t count = 0;
        std::int64_t subtree_count = 0;
        Root left = EMPTY;
        Root right = EMPTY;
        std::uint32_t priority = 0;
        [[no_unique_address]] Sum sum;
        [[no_unique_address]] Sum subtree_sum;
    };

    bool contains(Root n, std::int64_t t) const {
        while (n != EMPTY && nodes_[n].key != t) n = t < nodes_[n].key ? nodes_[n].left : nodes_[n].right;
        return n != EMPTY;
    }

    Root make_node(std::int64_t t, std::int64_t count, __int128 sum) {
        if (nodes_.size() > std::numeric_limits<Root>::max()) {
            base::internal_error("TimePointTrees: more time points than a tree index holds");
        }
        Node& node = nodes_.emplace_back();
        node.key = t;
        node.count = node.subtree_count = count;
        node.sum.add(sum);
        node.subtree_sum.add(sum);
        node.priority = next_priority();
        return static_cast<Root>(nodes_.size() - 1);
    }

    // splitmix64: each draw is a fresh, well-mixed word of the secret stream.
    std::uint32_t next_priority() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
    }

    void pull(Root n) {
        Node& node = nodes_[n];
        const Node& left = nodes_[node.left];
        const Node& right = nodes_[node.right];
        node.subtree_count = left.subtree_count + node.count + right.subtree_count;
        if constexpr (WITH_SUMS) {
            node.subtree_sum = Sum{};
            node.subtree_sum.add(left.subtree_sum.get() + node.sum.get() + right.subtree_sum.get());
        }
    }

    // Splits the tree at `n`, which does not hold `t`, into the time points
    // before `t` and those after it.
    void split(Root n, std::int64_t t, Root& before, Root& after) {
        if (n == EMPTY) {
            before = after = EMPTY;
            return;
        }
        if (nodes_[n].key < t) {
            Root right = EMPTY;
            split(nodes_[n].right, t, right, after);
            nodes_[n].right = right;
            before = n;
        } else {
            Root left = EMPTY;
            split(nodes_[n].left, t, before, left);
            nodes_[n].left = left;
            after = n;
        }
        pull(n);
    }

    // Inserts the node `x`, whose time point the tree at `n` does not hold.
    Root insert(Root n, Root x) {
        if (n == EMPTY) return x;
        if (nodes_[x].priority > nodes_[n].priority) {
            Root before = EMPTY;
            Root after = EMPTY;
            split(n, nodes_[x].key, before, after);
            nodes_[x].left = before;
            nodes_[x].right = after;
            pull(x);
            return x;
        }
        if (nodes_[x].key < nodes_[n].key) {
            const Root left = insert(nodes_[n].left, x);
            nodes_[n].left = left;
        } else {
            const Root right = insert(nodes_[n].right, x);
            nodes_[n].right = right;
        }
        pull(n);
        return n;
    }

    std::vector<Node> nodes_;
    std::uint64_t state_;
};

}  // namespace kestrum::summaries
