// A persistent treap keyed by time point, each node knowing the newest
// position below it (see time_marks.h). A node counts the marks and parent
// nodes that hold it; one held once is changed in place, one held more often
// is copied first, so that marks copied from others share what they did not
// change. Counts need no atomics: a monitor and its marks belong to one
// thread at a time.
#include "authorize/time_marks.h"

#include <algorithm>

#include "base/checked.h"
#include "base/internal_error.h"
#include "base/keyed_hash.h"
#include "interpreter/eval.h"

namespace kestrum {

struct TimeMarks::Node {
    Mark mark;
    const Node* newest = this;  // the node of the newest position in this subtree
    Node* left = nullptr;
    Node* right = nullptr;
    std::uint32_t priority = 0;
    std::uint32_t holders = 1;
};

namespace {

thread_local std::size_t nodes_alive_count = 0;

// A bijection of the 64-bit words, for the digest of the newest mark alone.
std::size_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27U)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(x ^ (x >> 31U));
}

using Node = TimeMarks::Node;

Node* make_node(const TimeMarks::Mark& mark, std::uint32_t priority) {
    Node* node = new Node;
    node->mark = mark;
    node->priority = priority;
    ++nodes_alive_count;
    return node;
}

// A node's priority: a keyed hash of its time point, so that a trace cannot
// choose time points that line the treap up into a chain (its walks recurse
// as deep as the treap), and equal marks take equal shapes.
std::uint32_t priority_of(std::int64_t time) {
    return static_cast<std::uint32_t>(base::KeyedHasher().add(static_cast<std::uint64_t>(time)).finish());
}

Node* hold(Node* node) {
    if (node != nullptr) ++node->holders;
    return node;
}

// Lets go of `node`, freeing it and what only it held once no one holds it.
void let_go(Node* node) {
    while (node != nullptr && --node->holders == 0) {
        let_go(node->left);
        Node* right = node->right;
        delete node;
        --nodes_alive_count;
        node = right;
    }
}

const Node* newer(const Node* a, const Node* b) {
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    return a->mark.position >= b->mark.position ? a : b;
}

void pull(Node* node) {
    node->newest = newer(node, newer(node->left == nullptr ? nullptr : node->left->newest,
                                     node->right == nullptr ? nullptr : node->right->newest));
}

const Node* newest_from(const Node* t, std::int64_t low) {
    const Node* best = nullptr;
    while (t != nullptr) {
        if (t->mark.time < low) {
            t = t->right;
            continue;
        }
        best = newer(best, newer(t, t->right == nullptr ? nullptr : t->right->newest));
        t = t->left;
    }
    return best;
}

const Node* newest_to(const Node* t, std::int64_t high) {
    const Node* best = nullptr;
    while (t != nullptr) {
        if (t->mark.time > high) {
            t = t->left;
            continue;
        }
        best = newer(best, newer(t, t->left == nullptr ? nullptr : t->left->newest));
        t = t->right;
    }
    return best;
}

const Node* newest_between(const Node* t, std::int64_t low, std::int64_t high) {
    while (t != nullptr) {
        if (t->mark.time < low) {
            t = t->right;
        } else if (t->mark.time > high) {
            t = t->left;
        } else {
            return newer(t, newer(newest_from(t->left, low), newest_to(t->right, high)));
        }
    }
    return nullptr;
}

const Node* find(const Node* t, std::int64_t time) {
    while (t != nullptr && t->mark.time != time) t = time < t->mark.time ? t->left : t->right;
    return t;
}

void in_order(const Node* t, std::vector<TimeMarks::Mark>& out) {
    while (t != nullptr) {
        in_order(t->left, out);
        out.push_back(t->mark);
        t = t->right;
    }
}

// The nodes below `t` (itself included) that only `t`'s holder holds,
// through nodes held once.
std::size_t held_once(const Node* t) {
    std::size_t count = 0;
    while (t != nullptr && t->holders == 1) {
        ++count;
        count += held_once(t->left);
        t = t->right;
    }
    return count;
}

}  // namespace

TimeMarks::TimeMarks(const TimeMarks& other)
    : newest_(other.newest_),
      root_(hold(other.root_)),
      size_(other.size_),
      earliest_(other.earliest_),
      latest_(other.latest_),
      by_time_(other.by_time_),
      by_position_(other.by_position_),
      tag_counts_(other.tag_counts_) {}

TimeMarks& TimeMarks::operator=(const TimeMarks& other) {
    if (this == &other) return *this;
    TimeMarks copy(other);
    return *this = std::move(copy);
}

TimeMarks::TimeMarks(TimeMarks&& other) noexcept
    : newest_(other.newest_),
      root_(std::exchange(other.root_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      earliest_(other.earliest_),
      latest_(other.latest_),
      by_time_(std::exchange(other.by_time_, Digest{})),
      by_position_(std::exchange(other.by_position_, Digest{})),
      tag_counts_(std::exchange(other.tag_counts_, {})) {
    other.newest_.reset();
}

TimeMarks& TimeMarks::operator=(TimeMarks&& other) noexcept {
    if (this == &other) return *this;
    let_go(root_);
    newest_ = std::exchange(other.newest_, std::nullopt);
    root_ = std::exchange(other.root_, nullptr);
    size_ = std::exchange(other.size_, 0);
    earliest_ = other.earliest_;
    latest_ = other.latest_;
    by_time_ = std::exchange(other.by_time_, Digest{});
    by_position_ = std::exchange(other.by_position_, Digest{});
    tag_counts_ = std::exchange(other.tag_counts_, {});
    return *this;
}

TimeMarks::~TimeMarks() { let_go(root_); }

std::size_t TimeMarks::nodes_alive() { return nodes_alive_count; }

void TimeMarks::digests_of(const Mark& mark, Digest& by_time, Digest& by_position) {
    // The four lanes hash one stream of words, each finished where its
    // words end, told apart by their lengths and a last word: the mark's
    // words are read once for all of them.
    base::KeyedHasher hasher;
    hasher.add(static_cast<std::uint64_t>(mark.time)).add(mark.tag);
    by_time = Digest{hasher.finish(), base::KeyedHasher(hasher).add(1).finish()};
    hasher.add(mark.position);
    by_position = Digest{hasher.finish(), hasher.add(1).finish()};
}

void TimeMarks::count_in(const Mark& mark, int sign) {
    Digest by_time, by_position;
    digests_of(mark, by_time, by_position);
    if (sign > 0) {
        by_time_.add(by_time);
        by_position_.add(by_position);
        ++tag_counts_[mark.tag];
    } else {
        by_time_.subtract(by_time);
        by_position_.subtract(by_position);
        --tag_counts_[mark.tag];
    }
}

// `node`, which this treap holds, held by it alone: copied first when
// others hold it too.
void TimeMarks::own(Node*& node) {
    if (node->holders == 1) return;
    Node* copy = make_node(node->mark, node->priority);
    copy->left = hold(node->left);
    copy->right = hold(node->right);
    copy->newest = node->newest == node ? copy : node->newest;
    --node->holders;
    node = copy;
}

// `below`: the nodes of time points before `time`; `rest`: the others.
// Takes over the caller's hold on `tree`.
void TimeMarks::split(Node* tree, std::int64_t time, Node*& below, Node*& rest) {
    if (tree == nullptr) {
        below = rest = nullptr;
        return;
    }
    own(tree);
    if (tree->mark.time < time) {
        Node* right = std::exchange(tree->right, nullptr);
        split(right, time, tree->right, rest);
        pull(tree);
        below = tree;
    } else {
        Node* left = std::exchange(tree->left, nullptr);
        split(left, time, below, tree->left);
        pull(tree);
        rest = tree;
    }
}

void TimeMarks::insert(Node*& slot, Node* node) {
    if (slot == nullptr) {
        slot = node;
        return;
    }
    if (node->priority > slot->priority) {
        Node* tree = std::exchange(slot, nullptr);
        split(tree, node->mark.time, node->left, node->right);
        pull(node);
        slot = node;
        return;
    }
    own(slot);
    insert(node->mark.time < slot->mark.time ? slot->left : slot->right, node);
    pull(slot);
}

// Gives the node of the mark's time point, which is kept, the mark.
void TimeMarks::update(Node*& slot, const Mark& mark) {
    own(slot);
    if (mark.time == slot->mark.time) {
        count_in(slot->mark, -1);
        slot->mark = mark;
    } else {
        update(mark.time < slot->mark.time ? slot->left : slot->right, mark);
    }
    pull(slot);
}

bool TimeMarks::one_tag() const {
    return std::ranges::any_of(tag_counts_, [&](std::uint32_t count) { return count == size_; });
}

std::size_t TimeMarks::count_of(std::uint8_t tag) const {
    if (size_ == 0) return newest_ && newest_->tag == tag ? 1 : 0;
    return tag < TAG_LIMIT ? tag_counts_[tag] : 0;
}

void TimeMarks::put(std::int64_t time, std::size_t position, std::uint8_t tag, bool ordered) {
    if (tag >= TAG_LIMIT) base::internal_error("TimeMarks: a tag beyond the limit");
    const Mark mark{time, position, tag};
    if (!ordered) {
        newest_ = Mark{time, 0, tag};
        return;
    }
    if (size_ == 0) {
        earliest_ = latest_ = time;
    } else {
        earliest_ = std::min(earliest_, time);
        latest_ = std::max(latest_, time);
    }
    newest_ = mark;
    if (find(root_, time) != nullptr) {
        update(root_, mark);
    } else {
        insert(root_, make_node(mark, priority_of(time)));
        ++size_;
    }
    count_in(mark, 1);
}

std::optional<TimeMarks::Mark> TimeMarks::newest_within(std::int64_t now, std::int64_t length) const {
    if (admits_nothing(length)) return std::nullopt;
    const std::int64_t low = window_start(now, length);
    if (size_ == 0) {
        if (newest_ && newest_->time <= now && newest_->time >= low) return newest_;
        return std::nullopt;
    }
    const Node* found = newest_between(root_, low, now);
    if (found == nullptr) return std::nullopt;
    return found->mark;
}

std::optional<std::pair<std::int64_t, std::int64_t>> TimeMarks::span() const {
    if (!newest_) return std::nullopt;
    if (size_ == 0) return std::pair{newest_->time, newest_->time};
    return std::pair{earliest_, latest_};
}

std::size_t TimeMarks::digest() const {
    if (!newest_) return 0;
    if (size_ == 0) return mix(static_cast<std::uint64_t>(newest_->time) * TAG_LIMIT + newest_->tag);
    return by_time_.low * 31U + size_;
}

void TimeMarks::forget_before(std::int64_t now, std::int64_t length) {
    if (newest_ && size_ == 0 && !newest_within(now, length)) newest_.reset();
}

void TimeMarks::clear() {
    newest_.reset();
    let_go(std::exchange(root_, nullptr));
    size_ = 0;
    by_time_ = by_position_ = Digest{};
    tag_counts_ = {};
}

std::vector<TimeMarks::Mark> TimeMarks::kept() const {
    std::vector<Mark> out;
    out.reserve(size_);
    in_order(root_, out);
    return out;
}

std::size_t TimeMarks::own_nodes() const { return held_once(root_); }

bool TimeMarks::same_marks(const TimeMarks& other) const {
    if (size_ != other.size_ || newest_.has_value() != other.newest_.has_value()) return false;
    if (size_ == 0) return newest_ == other.newest_;
    if (root_ == other.root_) return true;
    if (by_position_ != other.by_position_) return false;
    return size_ > WALKED_MARKS || kept() == other.kept();
}

bool TimeMarks::reads_alike(const TimeMarks& other) const {
    if (size_ != other.size_ || newest_.has_value() != other.newest_.has_value()) return false;
    if (size_ == 0) {
        if (!newest_) return true;
        return newest_->time == other.newest_->time && newest_->tag == other.newest_->tag;
    }
    if (root_ == other.root_) return true;
    if (by_time_ != other.by_time_ || tag_counts_ != other.tag_counts_) return false;
    // Under one tag a question only asks whether some mark lies in the
    // window; otherwise it reads the tag of the newest one there.
    const bool any_order = one_tag();
    if (size_ > WALKED_MARKS) return any_order || by_position_ == other.by_position_;
    std::vector<Mark> mine = kept();
    std::vector<Mark> theirs = other.kept();
    if (!any_order) {
        auto by_position = [](const Mark& a, const Mark& b) { return a.position < b.position; };
        std::ranges::sort(mine, by_position);
        std::ranges::sort(theirs, by_position);
    }
    auto same = [](const Mark& a, const Mark& b) { return a.time == b.time && a.tag == b.tag; };
    return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(), same);
}

}  // namespace kestrum
