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
        // The newest everywhere on the path to `t`; no oldest changes but that at `t`.
        auto through = [position](Node& node) {
            ++node.subtree_count;
            node.newest = position;
        };
        auto at = [position](Node& node) {
            ++node.count;
            node.own_newest = position;
            node.own_oldest = std::min(node.own_oldest, position);
        };
        trees_.add(root, t, through, at, [this](Root n) { pull(n); });
    }

    // The positions at time points in [from, to].
    std::int64_t count(Root root, std::int64_t from, std::int64_t to) const {
        return trees_.counted_between(root, from, to);
    }

    // The newest position at a time point in [from, to]; NONE when none.
    std::size_t newest(Root root, std::int64_t from, std::int64_t to) const {
        std::size_t best = NONE;
        auto take = [&](std::size_t p) { best = best == NONE ? p : std::max(best, p); };
        trees_.visit_range(root, from, to, [&](const Node& n) { take(n.own_newest); },
                           [&](const Node& n) { take(n.newest); });
        return best;
    }

    // The oldest position at a time point in [from, to]; NONE when none.
    std::size_t oldest(Root root, std::int64_t from, std::int64_t to) const {
        std::size_t best = NONE;
        trees_.visit_range(root, from, to, [&](const Node& n) { best = std::min(best, n.own_oldest); },
                           [&](const Node& n) { best = std::min(best, n.oldest); });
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
    struct Node : CountedNode {  // `count`: the positions at `key`
        std::size_t own_newest = 0, own_oldest = NONE;  // at `key`
        std::size_t newest = 0, oldest = NONE;          // in the subtree
    };

    void pull(Root n) {
        trees_.pull_count(n);
        Node& node = trees_.nodes[n];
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
