// A treap of time points with their counts (see time_counts.h). A node's
// priority is a keyed hash of its time point, so that no trace lines the
// treap up into a chain: walks recurse as deep as the treap.
#include "authorize/time_counts.h"

#include <utility>
#include <vector>

#include "base/keyed_hash.h"
#include "interpreter/eval.h"

namespace kestrum {

struct TimeCounts::Node {
    std::int64_t time = 0;
    std::size_t count = 0;  // marks at `time`
    std::size_t below = 0;  // marks in this subtree
    std::uint32_t priority = 0;
    std::unique_ptr<Node> left, right;
};

namespace {

using Node = TimeCounts::Node;

std::size_t below_of(const std::unique_ptr<Node>& node) { return node ? node->below : 0; }

void pull(Node& node) { node.below = node.count + below_of(node.left) + below_of(node.right); }

std::unique_ptr<Node> copy_of(const Node* node) {
    if (node == nullptr) return nullptr;
    auto copy = std::make_unique<Node>();
    copy->time = node->time;
    copy->count = node->count;
    copy->below = node->below;
    copy->priority = node->priority;
    copy->left = copy_of(node->left.get());
    copy->right = copy_of(node->right.get());
    return copy;
}

// `below`: the nodes of time points before `time`; `rest`: the others.
void split(std::unique_ptr<Node> tree, std::int64_t time, std::unique_ptr<Node>& below, std::unique_ptr<Node>& rest) {
    if (!tree) {
        below.reset();
        rest.reset();
        return;
    }
    if (tree->time < time) {
        split(std::move(tree->right), time, tree->right, rest);
        pull(*tree);
        below = std::move(tree);
    } else {
        split(std::move(tree->left), time, below, tree->left);
        pull(*tree);
        rest = std::move(tree);
    }
}

// The marks at time points at or above `low` (`from_low`) or at or below `high`.
std::size_t count_from(const Node* t, std::int64_t low) {
    std::size_t count = 0;
    while (t != nullptr) {
        if (t->time < low) {
            t = t->right.get();
            continue;
        }
        count += t->count + below_of(t->right);
        t = t->left.get();
    }
    return count;
}

std::size_t count_to(const Node* t, std::int64_t high) {
    std::size_t count = 0;
    while (t != nullptr) {
        if (t->time > high) {
            t = t->left.get();
            continue;
        }
        count += t->count + below_of(t->left);
        t = t->right.get();
    }
    return count;
}

// Frees without recursing as deep as the treap's left spine.
void free_all(std::unique_ptr<Node> root) {
    std::vector<std::unique_ptr<Node>> pending;
    if (root) pending.push_back(std::move(root));
    while (!pending.empty()) {
        std::unique_ptr<Node> node = std::move(pending.back());
        pending.pop_back();
        if (node->left) pending.push_back(std::move(node->left));
        if (node->right) pending.push_back(std::move(node->right));
    }
}

}  // namespace

TimeCounts::TimeCounts(const TimeCounts& other) : root_(copy_of(other.root_.get())), size_(other.size_) {}

TimeCounts& TimeCounts::operator=(const TimeCounts& other) {
    if (this != &other) {
        free_all(std::move(root_));
        root_ = copy_of(other.root_.get());
        size_ = other.size_;
    }
    return *this;
}

TimeCounts::TimeCounts() = default;
TimeCounts::TimeCounts(TimeCounts&& other) noexcept = default;
TimeCounts& TimeCounts::operator=(TimeCounts&& other) noexcept = default;

TimeCounts::~TimeCounts() { free_all(std::move(root_)); }

void TimeCounts::add(std::int64_t time) {
    ++size_;
    // Down the path to the time point, counted as it goes: found, or
    // inserted where its priority places it.
    const std::uint32_t priority = static_cast<std::uint32_t>(base::KeyedHasher().add(static_cast<std::uint64_t>(time)).finish());
    std::unique_ptr<Node>* slot = &root_;
    std::vector<Node*> path;
    while (*slot && (*slot)->time != time && (*slot)->priority >= priority) {
        path.push_back(slot->get());
        slot = time < (*slot)->time ? &(*slot)->left : &(*slot)->right;
    }
    if (*slot && (*slot)->time == time) {
        ++(*slot)->count;
        ++(*slot)->below;
    } else {
        auto node = std::make_unique<Node>();
        node->time = time;
        node->count = 1;
        node->priority = priority;
        split(std::move(*slot), time, node->left, node->right);
        pull(*node);
        *slot = std::move(node);
    }
    for (Node* node : path) ++node->below;
}

std::size_t TimeCounts::within(std::int64_t now, std::int64_t length) const {
    if (admits_nothing(length) || !root_) return 0;
    const std::int64_t low = window_start(now, length);
    // All marks, less those before the window and those after it.
    return size_ - (size_ - count_from(root_.get(), low)) - (size_ - count_to(root_.get(), now));
}

bool TimeCounts::operator==(const TimeCounts& other) const {
    if (size_ != other.size_) return false;
    std::vector<std::pair<std::int64_t, std::size_t>> mine, theirs;
    auto walk = [](const Node* root, auto& out) {
        std::vector<const Node*> pending;
        const Node* t = root;
        while (t != nullptr || !pending.empty()) {
            while (t != nullptr) {
                pending.push_back(t);
                t = t->left.get();
            }
            t = pending.back();
            pending.pop_back();
            out.emplace_back(t->time, t->count);
            t = t->right.get();
        }
    };
    walk(root_.get(), mine);
    walk(other.root_.get(), theirs);
    return mine == theirs;
}

}  // namespace kestrum
