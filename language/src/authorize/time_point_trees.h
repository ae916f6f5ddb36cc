// Time points in order, each with the events seen at it (and the sum of a
// field over them), answering how many lie up to a time point, and their
// sum, in logarithmic time. This is what a window reads once time has gone
// back: a later event may then look back to any earlier time point, so
// nothing can be trimmed from the front and a window's content is a range
// of time points, counted as the difference of two prefixes.
//
// The trees are treaps in one pool per window (treaps.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "authorize/treaps.h"
#include "authorize/window_tallies.h"

namespace kestrum::summaries {

// What lies up to a time point: its events and, when kept, their sum.
struct TimePointTotal {
    std::int64_t count = 0;
    __int128 sum = 0;
};

template <bool WITH_SUMS>
class TimePointTrees {
public:
    using Root = std::uint32_t;  // a tree; EMPTY when it has no node, as in treaps.h
    static constexpr Root EMPTY = 0;

    // Adds `count` events (negative: removes them) and `sum` at time point
    // `t` to the tree at `root`. A time point whose count falls to 0 keeps its
    // node: what a window removes it has added before, so the nodes stay
    // within what was added.
    void add(Root& root, std::int64_t t, std::int64_t count, __int128 sum = 0) {
        auto through = [count, sum](Node& node) {
            node.subtree_count += count;
            node.subtree_sum.add(sum);
        };
        auto at = [count, sum](Node& node) {
            node.count += count;
            node.sum.add(sum);
        };
        trees_.add(root, t, through, at, [this](Root n) { pull(n); });
    }

    // The events at time points up to `t`, `t` itself included when `inclusive`.
    TimePointTotal up_to(Root root, std::int64_t t, bool inclusive) const {
        TimePointTotal total;
        for (Root n = root; n != EMPTY;) {
            const Node& node = trees_.nodes[n];
            if (node.key < t || (inclusive && node.key == t)) {
                const Node& left = trees_.nodes[node.left];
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
    struct Node : CountedNode {
        [[no_unique_address]] Sum sum;
        [[no_unique_address]] Sum subtree_sum;
    };

    void pull(Root n) {
        trees_.pull_count(n);
        if constexpr (WITH_SUMS) {
            Node& node = trees_.nodes[n];
            const Node& left = trees_.nodes[node.left];
            const Node& right = trees_.nodes[node.right];
            node.subtree_sum = Sum{};
            node.subtree_sum.add(left.subtree_sum.get() + node.sum.get() + right.subtree_sum.get());
        }
    }

    Treaps<Node> trees_;
};

}  // namespace kestrum::summaries
