// A treap keyed by time point, each node knowing the newest position below
// it (see time_marks.h). Nodes are only added, never removed but all at
// once, so they live in one vector and link by index.
#include "authorize/time_marks.h"

#include <algorithm>

#include "base/checked.h"
#include "base/internal_error.h"

namespace kestrum {
namespace {

std::size_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27U)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(x ^ (x >> 31U));
}

// A kept mark's share of the digest: its time point and tag, not its
// position, which only orders.
std::size_t hash_of(std::int64_t time, std::uint8_t tag) { return mix(static_cast<std::uint64_t>(time) * 4U + tag); }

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

// Gives the node of the mark's time point the mark, unlinked from the
// order of positions; -1 when there is none.
TimeMarks::Index TimeMarks::update(Index t, const Mark& mark) {
    if (t < 0) return -1;
    Index found = t;
    if (mark.time == nodes_[t].mark.time) {
        unlink(t);
        set_digest_ -= hash_of(mark.time, nodes_[t].mark.tag);
        --tag_counts_[nodes_[t].mark.tag];
        nodes_[t].mark = mark;
    } else {
        found = update(mark.time < nodes_[t].mark.time ? nodes_[t].left : nodes_[t].right, mark);
    }
    if (found >= 0) pull(t);
    return found;
}

std::size_t TimeMarks::link_hash(Index n) const {
    const Node& node = nodes_[n];
    const std::uint64_t before =
        node.put_before < 0 ? 0x5bd1e995U : static_cast<std::uint64_t>(nodes_[node.put_before].mark.time);
    return mix(hash_of(node.mark.time, node.mark.tag) ^ mix(before));
}

void TimeMarks::unlink(Index n) {
    const Index before = nodes_[n].put_before;
    const Index after = nodes_[n].put_after;
    order_digest_ -= link_hash(n);
    if (after >= 0) {
        order_digest_ -= link_hash(after);
        nodes_[after].put_before = before;
        order_digest_ += link_hash(after);
    }
    if (before >= 0) nodes_[before].put_after = after;
    if (last_put_ == n) last_put_ = before;
    nodes_[n].put_before = nodes_[n].put_after = -1;
}

void TimeMarks::append(Index n) {
    nodes_[n].put_before = last_put_;
    if (last_put_ >= 0) nodes_[last_put_].put_after = n;
    last_put_ = n;
    order_digest_ += link_hash(n);
    const Mark& mark = nodes_[n].mark;
    set_digest_ += hash_of(mark.time, mark.tag);
    ++tag_counts_[mark.tag];
}

bool TimeMarks::one_tag() const {
    return std::ranges::any_of(tag_counts_, [&](std::uint32_t count) { return count == nodes_.size(); });
}

std::size_t TimeMarks::count_of(std::uint8_t tag) const {
    if (nodes_.empty()) return newest_ && newest_->tag == tag ? 1 : 0;
    return tag < TAG_LIMIT ? tag_counts_[tag] : 0;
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
    if (tag >= TAG_LIMIT) base::internal_error("TimeMarks: a tag beyond the limit");
    const Mark mark{time, position, tag};
    if (!ordered) {
        newest_ = Mark{time, 0, tag};
        return;
    }
    if (nodes_.empty()) {
        earliest_ = latest_ = time;
    } else {
        earliest_ = std::min(earliest_, time);
        latest_ = std::max(latest_, time);
    }
    newest_ = mark;
    if (const Index known = update(root_, mark); known >= 0) {
        append(known);
        return;
    }
    seed_ = seed_ * 1664525U + 1013904223U;
    Node node;
    node.mark = mark;
    node.priority = seed_;
    node.newest = static_cast<Index>(nodes_.size());
    nodes_.push_back(node);
    root_ = insert(root_, node.newest);
    append(node.newest);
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

std::optional<std::pair<std::int64_t, std::int64_t>> TimeMarks::span() const {
    if (!newest_) return std::nullopt;
    if (nodes_.empty()) return std::pair{newest_->time, newest_->time};
    return std::pair{earliest_, latest_};
}

std::size_t TimeMarks::digest() const {
    if (!newest_) return 0;
    if (nodes_.empty()) return hash_of(newest_->time, newest_->tag);
    return (one_tag() ? set_digest_ : order_digest_) * 31U + nodes_.size();
}

void TimeMarks::forget_before(std::int64_t now, std::int64_t length) {
    if (newest_ && nodes_.empty() && !newest_within(now, length)) newest_.reset();
}

void TimeMarks::clear() {
    newest_.reset();
    nodes_.clear();
    root_ = -1;
    set_digest_ = order_digest_ = 0;
    last_put_ = -1;
    tag_counts_ = {};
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

bool TimeMarks::same_marks(const TimeMarks& other) const {
    if (nodes_.size() != other.nodes_.size() || newest_.has_value() != other.newest_.has_value()) return false;
    if (nodes_.empty()) return newest_ == other.newest_;
    return kept() == other.kept();
}

bool TimeMarks::reads_alike(const TimeMarks& other) const {
    if (nodes_.size() != other.nodes_.size() || digest() != other.digest()) return false;
    if (nodes_.empty()) {
        if (!newest_ || !other.newest_) return newest_.has_value() == other.newest_.has_value();
        return newest_->time == other.newest_->time && newest_->tag == other.newest_->tag;
    }
    // Under one tag a question only asks whether some mark lies in the
    // window; otherwise it reads the tag of the newest one there.
    if (one_tag() != other.one_tag()) return false;
    auto same = [](const Mark& a, const Mark& b) { return a.time == b.time && a.tag == b.tag; };
    if (one_tag()) {
        const std::vector<Mark> mine = kept();
        const std::vector<Mark> theirs = other.kept();
        return std::equal(mine.begin(), mine.end(), theirs.begin(), same);
    }
    for (Index a = last_put_, b = other.last_put_; a >= 0; a = nodes_[a].put_before, b = other.nodes_[b].put_before) {
        if (!same(nodes_[a].mark, other.nodes_[b].mark)) return false;
    }
    return true;
}

}  // namespace kestrum
