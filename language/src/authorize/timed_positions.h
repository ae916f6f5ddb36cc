// Positions by their time points, for what a count keyed by the decided
// event's terms reads once time has gone back: how many lie in a range of
// time points, the nearest time point on either side of one that holds a
// position from some position on, and the newest and oldest position in a
// range of time points, each in logarithmic time. Positions are added in
// increasing order. The trees are treaps in one pool (treaps.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "authorize/treaps.h"

namespace kestrum::summaries {

class TimedPositions {
public:
    using Root = std::uint32_t;  // a tree; EMPTY when it has no node, as in treaps.h
    static constexpr Root EMPTY = 0;
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    // Adds `position`, later than every position added before, at time point `t`.
    void add(Root& root, std::int64_t t, std::size_t position) {
        if (trees_.find(root, t) != EMPTY) {
            // The newest everywhere on the path to `t`, and no oldest changes: no balance changes.
            for (Root n = root;;) {
                Node& node = trees_.nodes[n];
                ++node.subtree_count;
                node.newest = position;
                if (node.key == t) {
                    ++node.count;
                    node.own_newest = position;
                    return;
                }
                n = t < node.key ? node.left : node.right;
            }
        }
        const Root x = trees_.make(t);
        Node& node = trees_.nodes[x];
        node.count = node.subtree_count = 1;
        node.own_newest = node.own_oldest = node.newest = node.oldest = position;
        root = trees_.insert(root, x, [this](Root n) { pull(n); });
    }

    // The positions at time points in [from, to].
    std::int64_t count(Root root, std::int64_t from, std::int64_t to) const {
        if (from > to) return 0;
        return trees_.counted_up_to(root, to, true) - trees_.counted_up_to(root, from, false);
    }

    // The newest position at a time point in [from, to]; NONE when none.
    std::size_t newest(Root root, std::int64_t from, std::int64_t to) const {
        std::size_t best = NONE;
        fold(root, from, to, [&](std::size_t own) { best = best == NONE ? own : std::max(best, own); },
             [](const Node& n) { return n.own_newest; }, [](const Node& n) { return n.newest; });
        return best;
    }

    // The oldest position at a time point in [from, to]; NONE when none.
    std::size_t oldest(Root root, std::int64_t from, std::int64_t to) const {
        std::size_t best = NONE;
        fold(root, from, to, [&](std::size_t own) { best = std::min(best, own); },
             [](const Node& n) { return n.own_oldest; }, [](const Node& n) { return n.oldest; });
        return best;
    }

    // The earliest time point not before `from` that holds a position not
    // before `after`; nullopt when none.
    std::optional<std::int64_t> first_from(Root root, std::int64_t from, std::size_t after) const {
        const std::vector<Node>& nodes = trees_.nodes;
        if (root == EMPTY || nodes[root].newest < after) return std::nullopt;
        const Node& node = nodes[root];
        if (node.key < from) return first_from(node.right, from, after);
        if (auto found = first_from(node.left, from, after)) return found;
        if (node.own_newest >= after) return node.key;
        return first_from(node.right, from, after);
    }

    // The latest time point not after `to` that holds a position not before
    // `after`; nullopt when none.
    std::optional<std::int64_t> last_upto(Root root, std::int64_t to, std::size_t after) const {
        const std::vector<Node>& nodes = trees_.nodes;
        if (root == EMPTY || nodes[root].newest < after) return std::nullopt;
        const Node& node = nodes[root];
        if (node.key > to) return last_upto(node.left, to, after);
        if (auto found = last_upto(node.right, to, after)) return found;
        if (node.own_newest >= after) return node.key;
        return last_upto(node.left, to, after);
    }

private:
    struct Node {
        std::int64_t key = 0;
        std::int64_t count = 0;          // positions at `key`
        std::int64_t subtree_count = 0;
        std::size_t own_newest = 0, own_oldest = NONE;  // at `key`
        std::size_t newest = 0, oldest = NONE;          // in the subtree
        Root left = EMPTY;
        Root right = EMPTY;
        std::uint32_t priority = 0;
    };

    // Down to the node where [from, to] splits, then one path to each bound,
    // taking whole the subtrees that lie inside it.
    template <typename Take, typename Own, typename Whole>
    void fold(Root n, std::int64_t from, std::int64_t to, Take take, Own own, Whole whole) const {
        const std::vector<Node>& nodes = trees_.nodes;
        while (n != EMPTY && (nodes[n].key < from || nodes[n].key > to)) {
            n = nodes[n].key < from ? nodes[n].right : nodes[n].left;
        }
        if (n == EMPTY) return;
        take(own(nodes[n]));
        for (Root m = nodes[n].left; m != EMPTY;) {
            const Node& node = nodes[m];
            if (node.key < from) {
                m = node.right;
                continue;
            }
            take(own(node));
            if (node.right != EMPTY) take(whole(nodes[node.right]));
            m = node.left;
        }
        for (Root m = nodes[n].right; m != EMPTY;) {
            const Node& node = nodes[m];
            if (node.key > to) {
                m = node.left;
                continue;
            }
            take(own(node));
            if (node.left != EMPTY) take(whole(nodes[node.left]));
            m = node.right;
        }
    }

    void pull(Root n) {
        Node& node = trees_.nodes[n];
        const Node& left = trees_.nodes[node.left];
        const Node& right = trees_.nodes[node.right];
        node.subtree_count = left.subtree_count + node.count + right.subtree_count;
        node.newest = node.own_newest;
        node.oldest = node.own_oldest;
        for (const Root child : {node.left, node.right}) {
            if (child == EMPTY) continue;
            node.newest = std::max(node.newest, trees_.nodes[child].newest);
            node.oldest = std::min(node.oldest, trees_.nodes[child].oldest);
        }
    }

    Treaps<Node> trees_;
};

}  // namespace kestrum::summaries
