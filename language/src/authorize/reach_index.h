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
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

namespace kestrum {

class ReachIndex {
public:
    using Owner = const void*;

    ReachIndex();

    // `owner` marked time point `t`, read by windows of `length`.
    void add(Owner owner, std::int64_t t, std::int64_t length);
    // Forgets every interval of `owner`.
    void forget(Owner owner);
    // Appends to `found` every owner one of whose intervals holds `now`, once each.
    void holding(std::int64_t now, std::vector<Owner>& found) const;
    void clear();
    bool empty() const { return by_owner_.empty(); }

private:
    using Index = std::uint32_t;  // a node of the treap; NONE when none
    static constexpr Index NONE = 0;
    struct Node {
        std::int64_t start = 0, end = 0;
        std::int64_t latest = 0;  // the latest end of the subtree
        Owner owner = nullptr;
        std::uint32_t priority = 0;
        Index left = NONE, right = NONE;
    };
    static bool before(std::int64_t start, Owner owner, const Node& node) {
        return start != node.start ? start < node.start : std::less<Owner>()(owner, node.owner);
    }
    void pull(Index n);
    void split(Index tree, std::int64_t start, Owner owner, Index& below, Index& rest);
    Index join(Index below, Index rest);
    void insert(std::int64_t start, std::int64_t end, Owner owner);
    void erase(std::int64_t start, Owner owner);
    Index erase(Index n, std::int64_t start, Owner owner);
    void holding(Index n, std::int64_t now, std::vector<Owner>& found) const;
    std::uint32_t next_priority();

    std::vector<Node> nodes_;   // index 0 stands for no node
    std::vector<Index> free_;   // nodes erased, to be made again
    Index root_ = NONE;
    std::uint64_t state_;
    // Per owner, its disjoint intervals: start to end.
    std::unordered_map<Owner, std::map<std::int64_t, std::int64_t>> by_owner_;
};

}  // namespace kestrum
