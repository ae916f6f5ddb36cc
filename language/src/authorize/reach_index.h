// Per owner, the time points at which one of its marks lies in the window
// before them: the union of [t, t + W] over its marks' time points t, kept
// as disjoint intervals. Asked which owners' unions hold a time point, it
// finds them in a treap of every owner's intervals by start, whose nodes
// know the latest end below them, at a logarithmic cost per owner found
// (expected): an owner counts once however many of its marks lie in the
// window, and an owner none of whose marks does costs nothing.
//
// What the look-back monitor asks once time points went back, where groups
// of keys keep a `formerly` each and an event need visit only those whose
// `formerly` holds at its time point, whatever order the marks came in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "authorize/treaps.h"

namespace kestrum {

class ReachIndex {
public:
    using Owner = const void*;

    // `owner` marked time point `t`, read by windows of `length`.
    void add(Owner owner, std::int64_t t, std::int64_t length);
    // Forgets every interval of `owner`.
    void forget(Owner owner);
    // Appends to `found` every owner one of whose intervals holds `now`, once each.
    void holding(std::int64_t now, std::vector<Owner>& found) const;
    void clear();

private:
    struct Node {
        std::int64_t key = 0;  // the interval's start
        std::int64_t end = 0;
        std::int64_t latest = 0;  // the latest end of the subtree
        Owner owner = nullptr;
        std::uint32_t priority = 0;
        std::uint32_t left = 0, right = 0;
    };
    using Trees = summaries::Treaps<Node>;
    // Whether `node` comes before the interval of `owner` starting at `start`.
    static bool precedes(const Node& node, std::int64_t start, Owner owner);
    void pull(Trees::Root n);
    void insert(std::int64_t start, std::int64_t end, Owner owner);
    void erase(std::int64_t start, Owner owner);
    void holding(Trees::Root n, std::int64_t now, std::vector<Owner>& found) const;

    // Every owner's intervals, by start and then owner. Nodes erased stay
    // in the pool until cleared: at most one per mark added.
    Trees trees_;
    Trees::Root root_ = Trees::EMPTY;
    // Per owner, its disjoint intervals: start to end.
    std::unordered_map<Owner, std::map<std::int64_t, std::int64_t>> by_owner_;
};

}  // namespace kestrum
