// Copy, comparison and release of recursive tree nodes without recursion
// along their boxed children. Operator chains (`!!!…a`, `a && b && …`,
// `a.b.c…`) are repetitions in the grammars, not nesting, so hostile input can
// make such a chain arbitrarily long; walking it with an explicit stack keeps
// the machine stack flat. Children held in lists (set elements, call
// arguments) need grammar nesting to grow deep and are handled by the node's
// own (iterative) copy and comparison.
//
// `Traits` provides, for the node's `kind` variant:
//   for_each_child(kind, f)     calls f on every boxed child, same order for
//                               const and non-const kinds (empty boxes too);
//   shallow_copy(kind)          the same alternative with every boxed child
//                               an empty box and every other field copied;
//   shallow_equal(a, b)         same alternative and equal non-boxed fields.
#pragma once

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "box.h"

namespace kestrum::tree_ops {

inline constexpr std::size_t MAX_BOXED_CHILDREN = 3;

template <typename Traits, typename Node>
void copy_children(const Node& source, Node& target) {
    std::vector<std::pair<const Node*, Node*>> work;
    auto link = [&work](const Node& from, Node& to) {
        std::array<const Box<Node>*, MAX_BOXED_CHILDREN> children{};
        std::size_t count = 0;
        Traits::for_each_child(from.kind, [&](const Box<Node>& child) { children[count++] = &child; });
        std::size_t i = 0;
        Traits::for_each_child(to.kind, [&](Box<Node>& child) {
            const Box<Node>& original = *children[i++];
            if (!original) return;
            if (original.is_shared()) {
                child = original;  // shared nodes stay shared
                return;
            }
            child = Box<Node>(std::make_unique<Node>(Traits::shallow_copy(original->kind),
                                                     original->start, original->end));
            work.emplace_back(original.get(), child.get());
        });
    };
    link(source, target);
    while (!work.empty()) {
        const auto [from, to] = work.back();
        work.pop_back();
        link(*from, *to);
    }
}

template <typename Traits, typename Node>
bool equal(const Node& a, const Node& b) {
    std::vector<std::pair<const Node*, const Node*>> work{{&a, &b}};
    while (!work.empty()) {
        const auto [x, y] = work.back();
        work.pop_back();
        if (x->start != y->start || x->end != y->end || !Traits::shallow_equal(x->kind, y->kind)) {
            return false;
        }
        std::array<const Box<Node>*, MAX_BOXED_CHILDREN> xs{}, ys{};
        std::size_t nx = 0, ny = 0;
        Traits::for_each_child(x->kind, [&](const Box<Node>& child) { xs[nx++] = &child; });
        Traits::for_each_child(y->kind, [&](const Box<Node>& child) { ys[ny++] = &child; });
        if (nx != ny) return false;
        for (std::size_t i = 0; i < nx; ++i) {
            if (bool(*xs[i]) != bool(*ys[i])) return false;
            const Node* x_child = std::as_const(*xs[i]).get();
            const Node* y_child = std::as_const(*ys[i]).get();
            if (x_child != y_child) work.emplace_back(x_child, y_child);
        }
    }
    return true;
}

// Destroys every node below `root` (not `root` itself) without recursion and
// without allocating: a destructor may run while memory is exhausted, and
// one that throws there ends the process. Each descent keeps the way back in
// the child slot it has just emptied (pointer reversal): when a node is
// re-entered from below, its first occupied slot holds its parent. A shared
// child is not descended into: its last holder's release frees it.
template <typename Traits, typename Node>
void release(Node& root) noexcept {
    auto first_occupied = [](Node& node) {
        Box<Node>* found = nullptr;
        Traits::for_each_child(node.kind, [&found](Box<Node>& child) {
            if (!found && child) found = &child;
        });
        return found;
    };
    Node* current = &root;
    Node* parent = nullptr;  // of `current`; null for `root`
    for (;;) {
        if (Box<Node>* slot = first_occupied(*current)) {
            if (slot->is_shared()) {
                // Other trees may hold it; dropping this reference is all.
                *slot = Box<Node>();
                continue;
            }
            Node* child = slot->take().release();
            if (parent) *slot = Box<Node>(std::unique_ptr<Node>(parent));
            parent = current;
            current = child;
            continue;
        }
        if (current == &root) return;
        // A leaf now: its destructor finds no boxed children.
        delete current;
        current = parent;
        parent = nullptr;
        if (current != &root) parent = first_occupied(*current)->take().release();
    }
}

}  // namespace kestrum::tree_ops
