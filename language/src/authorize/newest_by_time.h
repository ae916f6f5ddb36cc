// Positions by their time points, answering which is the newest among
// those whose time point lies in a range, in logarithmic time: what a
// look-back reads of its anchor's events once time has gone back, when the
// positions inside a window are no longer a suffix of the history. Each
// position carries one flag, read back with the newest.
//
// Positions are added in increasing order, so the newest at a time point
// replaces the one before it. The trees are treaps in one pool (treaps.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "authorize/treaps.h"

namespace kestrum::summaries {

class NewestByTime {
public:
    using Root = std::uint32_t;  // a tree; EMPTY when it has no node, as in treaps.h
    static constexpr Root EMPTY = 0;

    struct Newest {
        std::size_t position = 0;
        bool flag = false;
    };

    // Adds `position`, later than every position added before, at time point `t`.
    void add(Root& root, std::int64_t t, std::size_t position, bool flag) {
        // The newest everywhere on the path to `t`.
        const Newest added{position, flag};
        auto through = [added](Node& node) { node.newest = added; };
        auto at = [added](Node& node) { node.own = added; };
        trees_.add(root, t, through, at, [this](Root n) { pull(n); });
    }

    // The newest position at a time point in [from, to]; nullopt when none.
    std::optional<Newest> newest(Root root, std::int64_t from, std::int64_t to) const {
        std::optional<Newest> best;
        auto take = [&](const Newest& n) {
            if (!best || n.position > best->position) best = n;
        };
        trees_.visit_range(root, from, to, [&](const Node& n) { take(n.own); }, [&](const Node& n) { take(n.newest); });
        return best;
    }

private:
    struct Node {
        std::int64_t key = 0;
        Newest own;     // the newest position at `key`
        Newest newest;  // the newest in the subtree
        Root left = EMPTY;
        Root right = EMPTY;
        std::uint32_t priority = 0;
    };

    void pull(Root n) {
        Node& node = trees_.nodes[n];
        node.newest = node.own;
        for (const Root child : {node.left, node.right}) {
            if (child != EMPTY && trees_.nodes[child].newest.position > node.newest.position) {
                node.newest = trees_.nodes[child].newest;
            }
        }
    }

    Treaps<Node> trees_;
};

}  // namespace kestrum::summaries
