// Where a count keyed by the decided event's terms held once time has gone
// back: for each step of the count over a segment of the key's anchors, the
// time points of its first and last anchor and the positions of the
// segment. A look-back asks for those whose time points meet its window, in
// logarithmic time plus one visit per span that meets it: the spans are a
// treap by first time point, each node keeping the latest last time point
// of its subtree. A span stands for every anchor of its positions between
// its time points, however many, so closing a segment costs its steps, not
// its anchors. The trees are treaps in one pool (treaps.h).
//
// `since` asks for a span's anchor after a position too: a span keeps its
// newest anchor, and each node the newest of its subtree, so that a look-back
// visits only spans with an anchor after the position; of one key's spans,
// which are disjoint, one wholly inside the window then answers, and at most
// the two across its ends are asked of the anchors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "authorize/treaps.h"

namespace kestrum::summaries {

class HeldSpans {
public:
    using Root = std::uint32_t;  // a tree; EMPTY when it has no node, as in treaps.h
    static constexpr Root EMPTY = 0;

    struct Span {
        std::int64_t first = 0, last = 0;  // time points
        std::size_t from = 0, to = 0;      // positions
        std::size_t newest = 0;            // since: its newest anchor
    };

    // Adds the span; spans may begin at the same time point.
    void add(Root& root, const Span& span) {
        const Root x = trees_.make(span.first);
        Node& node = trees_.nodes[x];
        node.last = node.latest = span.last;
        node.from = span.from;
        node.to = span.to;
        node.newest = node.newest_below = span.newest;
        root = trees_.insert(root, x, [this](Root n) { pull(n); });
    }

    // Whether some span of `root` that meets the time points [from, to] has
    // an anchor inside it, as `inside` tells. A span that meets them with
    // none inside is cut in two by `cut`, which gives the time points of its
    // last anchor before `from` and its first after `to`: no later window
    // that the gap holds visits it again.
    template <typename Inside, typename Cut>
    bool any(Root& root, std::int64_t from, std::int64_t to, Inside inside, Cut cut) {
        std::vector<Span> after;
        const bool found = visit(root, from, to, inside, cut, after);
        for (const Span& span : after) add(root, span);
        return found;
    }

    // Whether some span of `root` that meets the time points [from, to] has
    // an anchor there after position `after`: a span wholly inside does when
    // its newest anchor is after it; `inside` tells of the others.
    template <typename Inside>
    bool any_after(Root n, std::int64_t from, std::int64_t to, std::size_t after, Inside& inside) const {
        if (n == EMPTY || trees_.nodes[n].latest < from || trees_.nodes[n].newest_below <= after) return false;
        const Node& node = trees_.nodes[n];
        if (any_after(node.left, from, to, after, inside)) return true;
        if (node.key > to) return false;  // the right subtree begins later still
        if (node.last >= from && node.newest > after) {
            if (node.key >= from && node.last <= to) return true;
            if (inside(Span{node.key, node.last, node.from, node.to, node.newest})) return true;
        }
        return any_after(node.right, from, to, after, inside);
    }

private:
    struct Node {
        std::int64_t key = 0;     // the first time point
        std::int64_t last = 0;
        std::int64_t latest = 0;  // the latest `last` in the subtree
        std::size_t from = 0, to = 0;
        std::size_t newest = 0, newest_below = 0;  // of the span, of the subtree
        Root left = EMPTY;
        Root right = EMPTY;
        std::uint32_t priority = 0;
    };

    template <typename Inside, typename Cut>
    bool visit(Root n, std::int64_t from, std::int64_t to, Inside& inside, Cut& cut, std::vector<Span>& after) {
        if (n == EMPTY || trees_.nodes[n].latest < from) return false;
        bool found = visit(trees_.nodes[n].left, from, to, inside, cut, after);
        // The right subtree begins no earlier than this span.
        if (!found && trees_.nodes[n].key <= to) {
            Node& node = trees_.nodes[n];
            const Span span{node.key, node.last, node.from, node.to, node.newest};
            if (node.last >= from) {
                found = inside(span);
                if (!found) {
                    // Its first anchor lies before `from` and its last after `to`.
                    const auto [before, later] = cut(span);
                    after.push_back({later, node.last, node.from, node.to, node.newest});
                    node.last = before;
                }
            }
            if (!found) found = visit(node.right, from, to, inside, cut, after);
        }
        pull(n);
        return found;
    }

    void pull(Root n) {
        Node& node = trees_.nodes[n];
        node.latest = node.last;
        node.newest_below = node.newest;
        for (const Root child : {node.left, node.right}) {
            if (child == EMPTY) continue;
            node.latest = std::max(node.latest, trees_.nodes[child].latest);
            node.newest_below = std::max(node.newest_below, trees_.nodes[child].newest_below);
        }
    }

    Treaps<Node> trees_;
};

}  // namespace kestrum::summaries
