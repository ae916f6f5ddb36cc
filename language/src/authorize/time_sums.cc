// A persistent treap of time points with their weights (see time_sums.h).
// A node's priority is a keyed hash of its time point, so that no trace
// lines the treap up into a chain: walks recurse as deep as the treap.
#include "authorize/time_sums.h"

#include <limits>

#include "base/internal_error.h"
#include "base/keyed_hash.h"
#include "interpreter/eval.h"

namespace kestrum {

void TimeSums::clear() {
    nodes_.clear();
    nodes_.emplace_back();  // NONE
}

TimeSums::Root TimeSums::copy(Root node) {
    if (nodes_.size() > std::numeric_limits<Root>::max()) base::internal_error("TimeSums: more nodes than a root names");
    nodes_.push_back(nodes_[node]);
    return static_cast<Root>(nodes_.size() - 1);
}

void TimeSums::pull(Root node) {
    Node& n = nodes_[node];
    n.sum = n.weight + nodes_[n.left].sum + nodes_[n.right].sum;
}

// `below`: copies of the nodes of time points before `time`; `rest`: of the others.
void TimeSums::split(Root tree, std::int64_t time, Root& below, Root& rest) {
    if (tree == NONE) {
        below = rest = NONE;
        return;
    }
    const Root made = copy(tree);
    Root left = NONE, right = NONE;
    if (nodes_[made].time < time) {
        split(nodes_[made].right, time, right, rest);
        nodes_[made].right = right;
        below = made;
    } else {
        split(nodes_[made].left, time, below, left);
        nodes_[made].left = left;
        rest = made;
    }
    pull(made);
}

TimeSums::Root TimeSums::add(Root root, std::int64_t time, std::int32_t weight) {
    const auto priority = static_cast<std::uint32_t>(base::KeyedHasher().add(static_cast<std::uint64_t>(time)).finish());
    // Down the path to the time point, copied as it goes: found, or
    // inserted where its priority places it.
    Root top = NONE;
    Root parent = NONE;
    bool on_left = false;
    Root t = root;
    auto link = [&](Root node) {
        if (parent == NONE) {
            top = node;
        } else if (on_left) {
            nodes_[parent].left = node;
        } else {
            nodes_[parent].right = node;
        }
    };
    while (t != NONE && nodes_[t].time != time && nodes_[t].priority >= priority) {
        const Root made = copy(t);
        nodes_[made].sum += weight;
        link(made);
        parent = made;
        on_left = time < nodes_[made].time;
        t = on_left ? nodes_[made].left : nodes_[made].right;
    }
    if (t != NONE && nodes_[t].time == time) {
        const Root made = copy(t);
        nodes_[made].weight += weight;
        nodes_[made].sum += weight;
        link(made);
        return top;
    }
    nodes_.emplace_back();
    const auto made = static_cast<Root>(nodes_.size() - 1);
    nodes_[made].time = time;
    nodes_[made].weight = weight;
    nodes_[made].priority = priority;
    Root below = NONE, rest = NONE;
    split(t, time, below, rest);
    nodes_[made].left = below;
    nodes_[made].right = rest;
    pull(made);
    link(made);
    return top;
}

std::int64_t TimeSums::sum_from(Root t, std::int64_t low) const {
    std::int64_t sum = 0;
    while (t != NONE) {
        const Node& n = nodes_[t];
        if (n.time < low) {
            t = n.right;
            continue;
        }
        sum += n.weight + nodes_[n.right].sum;
        t = n.left;
    }
    return sum;
}

std::int64_t TimeSums::sum_to(Root t, std::int64_t high) const {
    std::int64_t sum = 0;
    while (t != NONE) {
        const Node& n = nodes_[t];
        if (n.time > high) {
            t = n.left;
            continue;
        }
        sum += n.weight + nodes_[n.left].sum;
        t = n.right;
    }
    return sum;
}

std::int64_t TimeSums::within(Root root, std::int64_t now, std::int64_t length) const {
    if (admits_nothing(length) || root == NONE) return 0;
    // At or after the window's start and at or before now: both, less all.
    return sum_from(root, window_start(now, length)) + sum_to(root, now) - nodes_[root].sum;
}

}  // namespace kestrum
