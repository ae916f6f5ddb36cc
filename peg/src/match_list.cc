// The children list of a match. The recogniser fills blocks directly (see
// `Recogniser::build_tree`); everything here is for lists that own their
// elements one by one, and for copies, which are always of that kind.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/internal_error.h"
#include "peg/peg.h"

namespace peg {
namespace {

// Lists hold 32-bit counts, as the recogniser's match records do.
constexpr std::size_t MAX_LIST = UINT32_MAX;

RuleMatch* allocate(std::size_t n) { return std::allocator<RuleMatch>().allocate(n); }

void deallocate(RuleMatch* data, std::size_t n) { std::allocator<RuleMatch>().deallocate(data, n); }

}  // namespace

MatchList::MatchList(std::vector<RuleMatch> matches) {
    reserve(matches.size());
    for (RuleMatch& m : matches) push_back(std::move(m));
}

MatchList::MatchList(const MatchList& other) {
    reserve(other.size_);
    for (const RuleMatch& m : other) push_back(m);
}

MatchList::MatchList(MatchList&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      storage_(std::exchange(other.storage_, Storage::owned)) {}

MatchList& MatchList::operator=(const MatchList& other) {
    if (this != &other) *this = MatchList(other);
    return *this;
}

MatchList& MatchList::operator=(MatchList&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        storage_ = std::exchange(other.storage_, Storage::owned);
    }
    return *this;
}

void MatchList::release() noexcept {
    switch (storage_) {
        case Storage::owned:
            std::destroy_n(data_, size_);
            if (data_) deallocate(data_, capacity_);
            break;
        case Storage::block:
            // Every slot of a block holds a match; those below refer into it.
            std::destroy_n(data_, capacity_);
            deallocate(data_, capacity_);
            break;
        case Storage::borrowed: break;
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    storage_ = Storage::owned;
}

const RuleMatch& MatchList::at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("match list position out of range");
    return data_[i];
}

void MatchList::reserve(std::size_t n) {
    if (storage_ == Storage::owned && n <= capacity_) return;
    if (n > MAX_LIST) base::internal_error("a match list longer than 2^32 - 1");
    n = std::max<std::size_t>(n, size_);
    RuleMatch* fresh = allocate(n);
    // A list that does not own its storage is copied out of it; one that
    // does is moved.
    if (storage_ == Storage::owned) {
        std::uninitialized_move_n(data_, size_, fresh);
    } else {
        try {
            std::uninitialized_copy_n(data_, size_, fresh);
        } catch (...) {
            deallocate(fresh, n);
            throw;
        }
    }
    const std::uint32_t kept = size_;
    release();
    data_ = fresh;
    size_ = kept;
    capacity_ = static_cast<std::uint32_t>(n);
}

void MatchList::push_back(RuleMatch match) {
    if (storage_ != Storage::owned || size_ == capacity_) reserve(std::max<std::size_t>(4, 2 * std::size_t{size_}));
    std::construct_at(data_ + size_, std::move(match));
    ++size_;
}

}  // namespace peg
