// How many marks fell at each time point, asked how many lie in a window
// [now - W, now] in logarithmic time (expected), whatever order the time
// points came in: a treap keyed by time point whose nodes know the marks
// below them. Where a look-back's marks are the same for many keys but for
// a few of each key's own events, the marks are counted once and each key
// counts only the ones it misses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrum {

class TimeCounts {
public:
    TimeCounts();
    TimeCounts(const TimeCounts& other);
    TimeCounts& operator=(const TimeCounts& other);
    TimeCounts(TimeCounts&& other) noexcept;
    TimeCounts& operator=(TimeCounts&& other) noexcept;
    ~TimeCounts();

    // One more mark at `time`.
    void add(std::int64_t time);
    // The marks whose time points lie in [now - length, now].
    std::size_t within(std::int64_t now, std::int64_t length) const;
    std::size_t size() const { return size_; }
    bool operator==(const TimeCounts& other) const;

    struct Node;

private:
    std::unique_ptr<Node> root_;
    std::size_t size_ = 0;
};

}  // namespace kestrum
