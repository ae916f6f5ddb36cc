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
//
// Keys start from the marks of the key that served them and most of their
// marks stay common, so the treap is persistent: a copy shares every node
// with its original, and a put copies only the nodes on its path that the
// copy still shares (a node held by one set of marks alone is changed in
// place). Making a key costs what it changes, not what it copied, and
// memory follows the marks that differ. Marks are compared by digests kept
// as they change (two 64-bit lanes, keyed per process, so that no trace
// can choose marks that meet), and walked only while they are few.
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

    TimeMarks() = default;
    // Copies share every node until one of them changes.
    TimeMarks(const TimeMarks& other);
    TimeMarks& operator=(const TimeMarks& other);
    TimeMarks(TimeMarks&& other) noexcept;
    TimeMarks& operator=(TimeMarks&& other) noexcept;
    ~TimeMarks();

    // Marks `time` with `position`, newer than every position marked so
    // far, and `tag`. `ordered`: time points may have gone back, so every
    // mark is kept, not only the newest.
    void put(std::int64_t time, std::size_t position, std::uint8_t tag, bool ordered);
    // The mark of the newest position whose time point lies in
    // [now - length, now]; nullopt when there is none.
    std::optional<Mark> newest_within(std::int64_t now, std::int64_t length) const;
    // The mark of the newest position at any time point, however early or
    // late: the last put since the marks were last cleared or forgotten.
    std::optional<Mark> newest() const { return newest_; }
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
    // How many time points are kept in the treap.
    std::size_t kept_count() const { return size_; }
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

    // How many nodes of the treap these marks hold alone, shared with no
    // other marks: what they cost beyond the marks they were copied from.
    std::size_t own_nodes() const;
    // Nodes of every treap alive in this thread, for tests of what sharing saves.
    static std::size_t nodes_alive();

    // Marks are walked to compare them only up to this many; beyond, their
    // digests decide, and marks under two tags whose positions differ are
    // not taken to read alike (their keys stay apart, which costs only time).
    static constexpr std::size_t WALKED_MARKS = 64;

    struct Node;  // of the treap, defined where it is kept

private:
    // Two lanes of a keyed hash, summed over the marks: a set's digest is
    // the same whatever order its marks came in.
    struct Digest {
        std::uint64_t low = 0, high = 0;
        bool operator==(const Digest&) const = default;
        void add(const Digest& other) {
            low += other.low;
            high += other.high;
        }
        void subtract(const Digest& other) {
            low -= other.low;
            high -= other.high;
        }
    };
    static void digests_of(const Mark& mark, Digest& by_time, Digest& by_position);

    void own(Node*& node);
    void insert(Node*& slot, Node* node);
    void split(Node* tree, std::int64_t time, Node*& below, Node*& rest);
    void update(Node*& slot, const Mark& mark);
    void count_in(const Mark& mark, int sign);
    bool one_tag() const;

    std::optional<Mark> newest_;
    Node* root_ = nullptr;  // the treap, when time points went back
    std::size_t size_ = 0;
    std::int64_t earliest_ = 0, latest_ = 0;  // of the treap's time points, marks being never taken out
    // Digests of the kept marks, kept as they change: of their time points
    // and tags, and of their positions too.
    Digest by_time_;
    Digest by_position_;
    // How many of the treap's nodes carry each tag.
    std::array<std::uint32_t, TAG_LIMIT> tag_counts_{};
};

}  // namespace kestrum
