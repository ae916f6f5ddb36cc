// The time points at which a look-back's operand held, ordered by time
// point, each with the newest position at which it held then and a tag
// saying what held there: asked for the newest position inside a window
// [now - W, now] in logarithmic time (expected), whatever order the time
// points came in.
//
// While time points never decrease only the newest mark can answer: an
// older one is no nearer the window, and its position does not matter
// either, so that keys whose marks agree in time and tag keep equal marks.
// Once they go back any kept time point may be inside a later window, so
// every mark is kept in a treap whose nodes know the newest position below
// them. Positions are only compared, never read out, so marks that agree in
// time points, tags and the order of their positions answer alike: what
// `reads_alike` compares, so that keys of alike marks still share them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kestrum {

class TimeMarks {
public:
    struct Mark {
        std::int64_t time = 0;
        std::size_t position = 0;
        std::uint8_t tag = 0;
        bool operator==(const Mark&) const = default;
    };

    // Marks `time` with `position`, newer than every position marked so
    // far, and `tag`. `ordered`: time points may have gone back, so every
    // mark is kept, not only the newest.
    void put(std::int64_t time, std::size_t position, std::uint8_t tag, bool ordered);
    // The mark of the newest position whose time point lies in
    // [now - length, now]; nullopt when there is none.
    std::optional<Mark> newest_within(std::int64_t now, std::int64_t length) const;
    // Forgets every mark.
    void clear();
    // While time points never decrease: forgets the newest mark once it lies
    // before the window [now - length, now], from which no later window
    // reaches it again.
    void forget_before(std::int64_t now, std::int64_t length);
    // A hash of the marks, kept as they change: marks that read alike give
    // equal digests.
    std::size_t digest() const;
    // The earliest and the latest time point kept; nullopt when none.
    std::optional<std::pair<std::int64_t, std::int64_t>> span() const;
    // Whether no mark is kept.
    bool empty() const { return !newest_; }
    // How many time points are kept: what comparing costs.
    std::size_t kept_count() const { return nodes_.size(); }
    // How many of the kept time points carry `tag`.
    std::size_t count_of(std::uint8_t tag) const;
    // Tags are below this.
    static constexpr std::uint8_t TAG_LIMIT = 4;

    // Whether every later put, clear and question finds the same answers in
    // both: the same time points with the same tags and, unless one tag
    // marks them all, in the same order of positions.
    bool reads_alike(const TimeMarks& other) const;
    // Whether both keep the same marks, positions included: for marks whose
    // positions are read against marks kept elsewhere.
    bool same_marks(const TimeMarks& other) const;
    // The marks kept, by time point.
    std::vector<Mark> kept() const;

private:
    struct Node {
        Mark mark;
        std::uint32_t priority = 0;
        std::int32_t left = -1, right = -1;
        std::int32_t newest = -1;  // the node of the newest position in this subtree
        std::int32_t put_before = -1, put_after = -1;  // the nodes next to it in the order of positions
    };
    using Index = std::int32_t;

    Index newer(Index a, Index b) const;
    void pull(Index n);
    void split(Index t, std::int64_t time, Index& below, Index& rest);
    Index insert(Index t, Index n);
    Index update(Index t, const Mark& mark);
    std::size_t link_hash(Index n) const;
    void unlink(Index n);
    void append(Index n);
    bool one_tag() const;
    Index newest_from(Index t, std::int64_t low) const;
    Index newest_to(Index t, std::int64_t high) const;
    Index newest_between(Index t, std::int64_t low, std::int64_t high) const;
    void in_order(Index t, std::vector<Mark>& out) const;

    std::optional<Mark> newest_;
    std::vector<Node> nodes_;  // the treap, when time points went back
    Index root_ = -1;
    std::int64_t earliest_ = 0, latest_ = 0;  // of the treap's time points, marks being never taken out
    // Digests of the kept marks, kept as they change: of their time points
    // and tags, and of their order of positions too (each mark with the
    // time point of the one put before it).
    std::size_t set_digest_ = 0;
    std::size_t order_digest_ = 0;
    Index last_put_ = -1;
    // How many of the treap's nodes carry each tag.
    std::array<std::uint32_t, TAG_LIMIT> tag_counts_{};
    std::uint32_t seed_ = 0x9e3779b9U;
};

}  // namespace kestrum
