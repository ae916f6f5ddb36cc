// Where a key's count has not reached a number yet, once time has gone
// back: the time points at which fewer than m of the key's events seen so
// far lie inside the window, in ranges of equal count. An event at s adds
// one to the count on [s, s + W]; the ranges whose count reaches m there are
// handed back and dropped, for good: a count at a time point only grows as
// events come. So "the position from which the count at t reaches m" is set
// once per range, and the ranges an event hands back are those it sets.
//
// The ranges are a treap by first time point, one pool per owner
// (treaps.h), each node keeping the largest count of its subtree and an
// amount still to add to its children: an event splits at most two ranges
// and adds to the rest in one step, so it costs a logarithm plus one per
// range handed back, whatever m and however many ranges lie in its window.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "authorize/treaps.h"

namespace kestrum::summaries {

class UnreachedCounts {
public:
    using Root = std::uint32_t;  // a tree; EMPTY when it has no node, as in treaps.h
    static constexpr Root EMPTY = 0;

    // Every time point, each with a count of 0.
    Root everywhere() {
        const Root n = trees_.make(std::numeric_limits<std::int64_t>::min());
        trees_.nodes[n].last = std::numeric_limits<std::int64_t>::max();
        return n;
    }

    // One more event counted on [first, last]; `reached(a, b)` for each range
    // of time points whose count reaches `m` (at least 1) by it.
    template <typename Reached>
    void add(Root& root, std::int64_t first, std::int64_t last, std::int64_t m, Reached reached) {
        cut(root, first);
        if (last < std::numeric_limits<std::int64_t>::max()) cut(root, last + 1);
        Root before = EMPTY, rest = EMPTY, inside = EMPTY, after = EMPTY;
        split(root, first, before, rest);
        if (last < std::numeric_limits<std::int64_t>::max()) {
            split(rest, last + 1, inside, after);
        } else {
            inside = rest;
        }
        if (inside != EMPTY) {
            raise(inside, 1);
            inside = take(inside, m, reached);
        }
        root = join(join(before, inside), after);
    }

    // The ranges handed back so far: the work the counts have cost.
    std::size_t taken() const { return taken_; }

private:
    struct Node {
        std::int64_t key = 0;   // the range's first time point
        std::int64_t last = 0;  // and its last
        std::int64_t count = 0;
        std::int64_t top = 0;      // the largest count in the subtree
        std::int64_t pending = 0;  // to add to both children's subtrees
        Root left = EMPTY;
        Root right = EMPTY;
        std::uint32_t priority = 0;
    };

    void raise(Root n, std::int64_t amount) {
        Node& node = trees_.nodes[n];
        node.count += amount;
        node.top += amount;
        node.pending += amount;
    }

    void push(Root n) {
        Node& node = trees_.nodes[n];
        if (node.pending == 0) return;
        for (const Root child : {node.left, node.right}) {
            if (child != EMPTY) raise(child, node.pending);
        }
        node.pending = 0;
    }

    void pull(Root n) {
        Node& node = trees_.nodes[n];
        node.top = node.count;
        for (const Root child : {node.left, node.right}) {
            if (child != EMPTY) node.top = std::max(node.top, trees_.nodes[child].top);
        }
    }

    // The ranges beginning before `t`, and the others.
    void split(Root n, std::int64_t t, Root& before, Root& after) {
        trees_.split_where(
            n, [t](const Node& node) { return node.key < t; }, before, after, [this](Root m) { pull(m); },
            [this](Root m) { push(m); });
    }

    Root join(Root before, Root after) {
        return trees_.join(before, after, [this](Root m) { pull(m); }, [this](Root m) { push(m); });
    }

    // Makes `t` the first time point of its range, if a range holds it.
    void cut(Root& root, std::int64_t t) {
        Root before = EMPTY, after = EMPTY;
        split(root, t, before, after);
        // The range holding `t`, if any, is the last of `before`; the path
        // to it pushed, its count is exact.
        Root n = before;
        while (n != EMPTY && trees_.nodes[n].right != EMPTY) {
            push(n);
            n = trees_.nodes[n].right;
        }
        if (n != EMPTY && trees_.nodes[n].last >= t) {
            push(n);
            const Root x = trees_.make(t);
            Node& later = trees_.nodes[x];
            later.last = trees_.nodes[n].last;
            later.count = later.top = trees_.nodes[n].count;
            trees_.nodes[n].last = t - 1;
            after = join(x, after);
        }
        root = join(before, after);
    }

    // Drops the ranges of the subtree at `n` whose count reaches `m`.
    template <typename Reached>
    Root take(Root n, std::int64_t m, Reached& reached) {
        if (n == EMPTY || trees_.nodes[n].top < m) return n;
        push(n);
        const Root left = take(trees_.nodes[n].left, m, reached);
        const Root right = take(trees_.nodes[n].right, m, reached);
        if (trees_.nodes[n].count >= m) {
            ++taken_;
            reached(trees_.nodes[n].key, trees_.nodes[n].last);
            return join(left, right);
        }
        trees_.nodes[n].left = left;
        trees_.nodes[n].right = right;
        pull(n);
        return n;
    }

    Treaps<Node> trees_;
    std::size_t taken_ = 0;
};

}  // namespace kestrum::summaries
