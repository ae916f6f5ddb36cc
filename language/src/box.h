// An owning pointer with value semantics, for recursive tree nodes: copying a
// Box copies the pointee, comparing two Boxes compares their pointees. A Box is
// never empty except after being moved from.
//
// A Box may instead hold a shared node (`Box::shared`): a subtree built once
// and read by many trees, such as a condition every rewritten monitor repeats.
// Copying such a Box copies the pointer; reaching the node through a
// non-const accessor first gives this Box its own copy, so a shared node is
// never changed.
#pragma once

#include <memory>
#include <utility>

namespace kestrum {

template <typename T>
class Box {
public:
    Box() = default;
    Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    explicit Box(std::unique_ptr<T> ptr) : ptr_(std::move(ptr)) {}

    static Box shared(std::shared_ptr<const T> node) {
        Box box;
        box.shared_ = std::move(node);
        return box;
    }

    Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr), shared_(other.shared_) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) *this = Box(other);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T& operator*() { return *own(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return own(); }
    const T* operator->() const { return get(); }
    T* get() { return own(); }
    const T* get() const { return ptr_ ? ptr_.get() : shared_.get(); }
    explicit operator bool() const { return ptr_ != nullptr || shared_ != nullptr; }

    bool is_shared() const { return shared_ != nullptr; }

    // Hands the pointee over (used by iterative teardown of deep trees).
    std::unique_ptr<T> take() {
        own();
        return std::move(ptr_);
    }

    friend bool operator==(const Box& a, const Box& b) {
        if (!a || !b) return bool(a) == bool(b);
        return a.get() == b.get() || *a.get() == *b.get();
    }

private:
    T* own() {
        if (shared_) {
            ptr_ = std::make_unique<T>(*shared_);
            shared_.reset();
        }
        return ptr_.get();
    }

    std::unique_ptr<T> ptr_;
    std::shared_ptr<const T> shared_;
};

}  // namespace kestrum
