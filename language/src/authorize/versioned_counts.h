// Time points counted as they are added, every earlier state kept: how many
// of the first n lie in a range of time points, in logarithmic time, for any
// n. This is what `previous` reads of a key's events once time has gone
// back: the count at an earlier anchor takes only the events up to it,
// whatever the time points of those after it. An addition copies the path
// to its time point and leaves the tree before it as it was, so each state
// costs a root and a path's nodes. The trees are treaps in one pool
// (treaps.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "authorize/treaps.h"

namespace kestrum::summaries {

class VersionedCounts {
public:
    using Root = std::uint32_t;  // a tree; EMPTY when it has no node, as in treaps.h
    static constexpr Root EMPTY = 0;

    // The tree `root` with one more at time point `t`; `root` is left as it was.
    Root add(Root root, std::int64_t t) {
        if (has(root, t)) return counted(root, t);
        return inserted(root, trees_.make(t));
    }

    // The time points of the tree `root` in [from, to].
    std::int64_t count(Root root, std::int64_t from, std::int64_t to) const {
        return trees_.counted_between(root, from, to);
    }

private:
    using Node = CountedNode;

    bool has(Root n, std::int64_t t) const { return trees_.find(n, t) != EMPTY; }

    Root copy(Root n) {
        const Node node = trees_.nodes[n];
        const Root c = trees_.make(node.key);
        trees_.nodes[c] = node;
        return c;
    }

    // One more at `t`, which the tree holds: the path to it copied.
    Root counted(Root n, std::int64_t t) {
        const Root c = copy(n);
        ++trees_.nodes[c].subtree_count;
        if (trees_.nodes[c].key == t) {
            ++trees_.nodes[c].count;
        } else if (t < trees_.nodes[c].key) {
            const Root left = counted(trees_.nodes[c].left, t);
            trees_.nodes[c].left = left;
        } else {
            const Root right = counted(trees_.nodes[c].right, t);
            trees_.nodes[c].right = right;
        }
        return c;
    }

    // The new node `x`, at a time point the tree does not hold.
    Root inserted(Root n, Root x) {
        Node& added = trees_.nodes[x];
        added.count = added.subtree_count = 1;
        if (n == EMPTY) return x;
        if (trees_.nodes[x].priority > trees_.nodes[n].priority) {
            auto [before, after] = split(n, trees_.nodes[x].key);
            trees_.nodes[x].left = before;
            trees_.nodes[x].right = after;
            trees_.pull_count(x);
            return x;
        }
        const Root c = copy(n);
        if (trees_.nodes[x].key < trees_.nodes[c].key) {
            const Root left = inserted(trees_.nodes[c].left, x);
            trees_.nodes[c].left = left;
        } else {
            const Root right = inserted(trees_.nodes[c].right, x);
            trees_.nodes[c].right = right;
        }
        trees_.pull_count(c);
        return c;
    }

    // The time points before `t` and those after it, copied along the cut.
    std::pair<Root, Root> split(Root n, std::int64_t t) {
        if (n == EMPTY) return {EMPTY, EMPTY};
        const Root c = copy(n);
        if (trees_.nodes[c].key < t) {
            const auto [before, after] = split(trees_.nodes[c].right, t);
            trees_.nodes[c].right = before;
            trees_.pull_count(c);
            return {c, after};
        }
        const auto [before, after] = split(trees_.nodes[c].left, t);
        trees_.nodes[c].left = after;
        trees_.pull_count(c);
        return {before, c};
    }

    Treaps<Node> trees_;
};

}  // namespace kestrum::summaries
