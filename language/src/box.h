// An owning pointer with value semantics, for recursive tree nodes: copying a
// Box copies the pointee, comparing two Boxes compares their pointees. A Box is
// never empty except after being moved from.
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

    Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T& operator*() { return *ptr_; }
    const T& operator*() const { return *ptr_; }
    T* operator->() { return ptr_.get(); }
    const T* operator->() const { return ptr_.get(); }
    T* get() { return ptr_.get(); }
    const T* get() const { return ptr_.get(); }
    explicit operator bool() const { return ptr_ != nullptr; }

    // Hands the pointee over (used by iterative teardown of deep trees).
    std::unique_ptr<T> take() { return std::move(ptr_); }

    friend bool operator==(const Box& a, const Box& b) {
        if (!a.ptr_ || !b.ptr_) return a.ptr_ == b.ptr_;
        return *a.ptr_ == *b.ptr_;
    }

private:
    std::unique_ptr<T> ptr_;
};

}  // namespace kestrum
