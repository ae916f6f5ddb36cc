// Signed weights of marks by time point, as they stood after each put:
// asked for the sum in a window [now - W, now] of any version in
// logarithmic time (expected). A version is a root of a treap whose nodes
// are never changed once made: a put copies the path it walks, so that
// every earlier root still reads the marks of its time. Where a look-back
// asks how many marks lie in its window after a given position, it reads
// the newest version less the one at that position.
//
// The nodes of every version live in one store, freed with it: versions
// are kept for as long as the store is, as the positions they answer for
// are never forgotten once time points went back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace kestrum {

class TimeSums {
public:
    using Root = std::uint32_t;  // a version; NONE holds no mark
    static constexpr Root NONE = 0;

    TimeSums() { clear(); }
    // The version `root` with `weight` more at `time`.
    Root add(Root root, std::int64_t time, std::int32_t weight);
    // The sum of the weights of version `root` at time points in [now - length, now].
    std::int64_t within(Root root, std::int64_t now, std::int64_t length) const;
    // Forgets every version.
    void clear();

private:
    struct Node {
        std::int64_t time = 0;
        std::int64_t sum = 0;  // of the subtree
        std::int32_t weight = 0;
        std::uint32_t priority = 0;
        Root left = NONE, right = NONE;
    };
    Root copy(Root node);
    void pull(Root node);
    void split(Root tree, std::int64_t time, Root& below, Root& rest);
    std::int64_t sum_from(Root t, std::int64_t low) const;
    std::int64_t sum_to(Root t, std::int64_t high) const;
    // A deque: growing it moves no node, so that peak memory is the nodes'.
    std::deque<Node> nodes_;
};

}  // namespace kestrum
