// A treap keyed by time point, each node knowing the newest position below
// it (see time_marks.h). Nodes are only added, never removed but all at
// once, so they live in one vector and link by index.
#include "authorize/time_marks.h"

#include <algorithm>

#include "base/checked.h"

namespace kestrum {
namespace {

// A kept mark's share of the digest: its time point and tag, not its
// position, which only orders.
std::size_t hash_of(std::int64_t time, std::uint8_t tag) {
    std::uint64_t x = static_cast<std::uint64_t>(time) * 4U + tag;
    x = (x ^ (x >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27U)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(x ^ (x >> 31U));
}

}  // namespace

TimeMarks::Index TimeMarks::newer(Index a, Index b) const {
    if (a < 0) return b;
    if (b < 0) return a;
    return nodes_[a].mark.position >= nodes_[b].mark.position ? a : b;
}

void TimeMarks::pull(Index n) {
    Node& node = nodes_[n];
    node.newest = newer(n, newer(node.left < 0 ? -1 : nodes_[node.left].newest,
                                 node.right < 0 ? -1 : nodes_[node.right].newest));
}

// `below`: the nodes of time points before `time`; `rest`: the others.
void TimeMarks::split(Index t, std::int64_t time, Index& below, Index& rest) {
    if (t < 0) {
        below = rest = -1;
        return;
    }
    if (nodes_[t].mark.time < time) {
        split(nodes_[t].right, time, nodes_[t].right, rest);
        below = t;
    } else {
        split(nodes_[t].left, time, below, nodes_[t].left);
        rest = t;
    }
    pull(t);
}

TimeMarks::Index TimeMarks::insert(Index t, Index n) {
    if (t < 0) return n;
    if (nodes_[n].priority > nodes_[t].priority) {
        split(t, nodes_[n].mark.time, nodes_[n].left, nodes_[n].right);
        pull(n);
        return n;
    }
    if (nodes_[n].mark.time < nodes_[t].mark.time) {
        const Index left = insert(nodes_[t].left, n);
        nodes_[t].left = left;
    } else {
        const Index right = insert(nodes_[t].right, n);
        nodes_[t].right = right;
    }
    pull(t);
    return t;
}

// Gives the node of the mark's time point the mark, and `old_tag` its tag
// before; false when there is none.
bool TimeMarks::update(Index t, const Mark& mark, std::uint8_t& old_tag) {
    if (t < 0) return false;
    Node& node = nodes_[t];
    bool found = true;
    if (mark.time == node.mark.time) {
        old_tag = node.mark.tag;
        node.mark = mark;
    } else {
        found = update(mark.time < node.mark.time ? node.left : node.right, mark, old_tag);
    }
    if (found) pull(t);
    return found;
}

TimeMarks::Index TimeMarks::newest_from(Index t, std::int64_t low) const {
    Index best = -1;
    while (t >= 0) {
        const Node& node = nodes_[t];
        if (node.mark.time < low) {
            t = node.right;
            continue;
        }
        best = newer(best, newer(t, node.right < 0 ? -1 : nodes_[node.right].newest));
        t = node.left;
    }
    return best;
}

TimeMarks::Index TimeMarks::newest_to(Index t, std::int64_t high) const {
    Index best = -1;
    while (t >= 0) {
        const Node& node = nodes_[t];
        if (node.mark.time > high) {
            t = node.left;
            continue;
        }
        best = newer(best, newer(t, node.left < 0 ? -1 : nodes_[node.left].newest));
        t = node.right;
    }
    return best;
}

TimeMarks::Index TimeMarks::newest_between(Index t, std::int64_t low, std::int64_t high) const {
    while (t >= 0) {
        const Node& node = nodes_[t];
        if (node.mark.time < low) {
            t = node.right;
        } else if (node.mark.time > high) {
            t = node.left;
        } else {
            return newer(t, newer(newest_from(node.left, low), newest_to(node.right, high)));
        }
    }
    return -1;
}

void TimeMarks::put(std::int64_t time, std::size_t position, std::uint8_t tag, bool ordered) {
    const Mark mark{time, position, tag};
    if (!ordered) {
        newest_ = Mark{time, 0, tag};
        return;
    }
    newest_ = mark;
    std::uint8_t old_tag = 0;
    if (update(root_, mark, old_tag)) {
        kept_digest_ += hash_of(time, tag) - hash_of(time, old_tag);
        return;
    }
    kept_digest_ += hash_of(time, tag);
    seed_ = seed_ * 1664525U + 1013904223U;
    Node node;
    node.mark = mark;
    node.priority = seed_;
    node.newest = static_cast<Index>(nodes_.size());
    nodes_.push_back(node);
    root_ = insert(root_, node.newest);
}

std::optional<TimeMarks::Mark> TimeMarks::newest_within(std::int64_t now, std::int64_t length) const {
    if (length < 0) return std::nullopt;
    // A window reaching below the 64-bit range starts at its bottom; a gap
    // beyond the range counts as the largest one, inside the largest window.
    const std::int64_t low =
        length == INT64_MAX ? INT64_MIN : base::checked_sub(now, length).value_or(INT64_MIN);
    if (nodes_.empty()) {
        if (newest_ && newest_->time <= now && newest_->time >= low) return newest_;
        return std::nullopt;
    }
    const Index found = newest_between(root_, low, now);
    if (found < 0) return std::nullopt;
    return nodes_[found].mark;
}

std::size_t TimeMarks::digest() const {
    if (!newest_) return 0;
    if (nodes_.empty()) return hash_of(newest_->time, newest_->tag);
    return kept_digest_ * 31U + nodes_.size();
}

void TimeMarks::forget_before(std::int64_t now, std::int64_t length) {
    if (newest_ && nodes_.empty() && !newest_within(now, length)) newest_.reset();
}

void TimeMarks::clear() {
    newest_.reset();
    nodes_.clear();
    root_ = -1;
    kept_digest_ = 0;
}

void TimeMarks::in_order(Index t, std::vector<Mark>& out) const {
    while (t >= 0) {
        in_order(nodes_[t].left, out);
        out.push_back(nodes_[t].mark);
        t = nodes_[t].right;
    }
}

std::vector<TimeMarks::Mark> TimeMarks::kept() const {
    std::vector<Mark> out;
    out.reserve(nodes_.size());
    in_order(root_, out);
    return out;
}

bool TimeMarks::reads_alike(const TimeMarks& other) const {
    if (nodes_.size() != other.nodes_.size() || kept_digest_ != other.kept_digest_) return false;
    if (nodes_.empty()) {
        if (!newest_ || !other.newest_) return newest_.has_value() == other.newest_.has_value();
        return newest_->time == other.newest_->time && newest_->tag == other.newest_->tag;
    }
    std::vector<Mark> mine = kept();
    std::vector<Mark> theirs = other.kept();
    auto same_time_and_tag = [](const Mark& a, const Mark& b) { return a.time == b.time && a.tag == b.tag; };
    if (!std::equal(mine.begin(), mine.end(), theirs.begin(), same_time_and_tag)) return false;
    // Under one tag a question only asks whether some mark lies in the
    // window; otherwise it reads the tag of the newest one there.
    const bool one_tag = std::all_of(mine.begin(), mine.end(), [&](const Mark& m) { return m.tag == mine[0].tag; });
    if (one_tag) return true;
    auto by_position = [](const Mark& a, const Mark& b) { return a.position < b.position; };
    std::sort(mine.begin(), mine.end(), by_position);
    std::sort(theirs.begin(), theirs.end(), by_position);
    return std::equal(mine.begin(), mine.end(), theirs.begin(), same_time_and_tag);
}

}  // namespace kestrum
