// Trees are destroyed without allocating: a destructor runs during the
// unwinding of an allocation failure too, and one that throws there ends the
// process. This binary's operator new can be made to fail on demand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "cedar/expr.h"
#include "extension/temporal/ast.h"
#include "interpreter/value.h"

namespace {
// Allocations that may still succeed; negative: no limit.
long allocations_left = -1;
}  // namespace

void* operator new(std::size_t size) {
    if (allocations_left == 0) throw std::bad_alloc();
    if (allocations_left > 0) --allocations_left;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kestrum {
namespace {

using C = TemporalCondition;

C leaf() { return C(C::Tp{BinderSlot{BinderSlot::Kind::Name, "t"}}, 0, 0); }

// A bushy tree over long chains: `and` nodes whose sides are `not` chains.
C tree(int width, int chain) {
    C acc = leaf();
    for (int i = 0; i < width; ++i) {
        C side = leaf();
        for (int j = 0; j < chain; ++j) side = C(C::Not{Box<C>(std::move(side))}, 0, 0);
        acc = C(C::And{Box<C>(std::move(acc)), Box<C>(std::move(side))}, 0, 0);
    }
    return acc;
}

TEST(Teardown, DeepAndWideTreesAreDestroyedWhileAllocationFails) {
    for (auto [width, chain] : {std::pair{1, 200000}, std::pair{200000, 1}, std::pair{300, 300}}) {
        auto* condition = new C(tree(width, chain));
        allocations_left = 0;
        delete condition;
        allocations_left = -1;
    }
}

// A subtree several trees share is released by its last holder, whichever
// goes last, also while allocation fails.
TEST(Teardown, SharedSubtreesAreReleasedByTheirLastHolder) {
    auto shared = std::make_shared<const C>(tree(300, 300));
    auto* first = new C(C::And{Box<C>(tree(100, 100)), Box<C>::shared(shared)}, 0, 0);
    auto* second = new C(C::Not{Box<C>::shared(shared)}, 0, 0);
    auto* copy = new C(*first);
    shared.reset();
    allocations_left = 0;
    delete first;
    delete copy;
    delete second;
    allocations_left = -1;
}

// Cedar expressions and runtime values fall back to member-by-member release
// when their work list cannot grow; moderate depths then release cleanly.
TEST(Teardown, CedarExpressionsAndValuesAreReleasedWhileAllocationFails) {
    for (int depth : {1, 10, 1000}) {
        cedar::ExprPtr chain = cedar::Expr::lit(true);
        for (int i = 0; i < depth; ++i) chain = cedar::Expr::and_node(std::move(chain), cedar::Expr::lit(false));
        Value value = Value::of_long(1);
        for (int i = 0; i < depth; ++i) {
            Value::Array elements;
            elements.push_back(std::move(value));
            elements.push_back(Value::of_long(i));
            value = Value::of_array(std::move(elements));
        }
        allocations_left = 0;
        chain.reset();
        value = Value();
        allocations_left = -1;
    }
}

TEST(Teardown, ACopyThatRunsOutOfMemoryReleasesWhatItBuilt) {
    const C original = tree(300, 300);
    for (long allowed : {1L, 10L, 1000L, 50000L}) {
        bool failed = false;
        try {
            allocations_left = allowed;
            const C copy = original;
            ADD_FAILURE() << "the copy needs more than " << allowed << " allocations";
        } catch (const std::bad_alloc&) {
            failed = true;  // the partial copy was destroyed while allocation still failed
        }
        allocations_left = -1;
        EXPECT_TRUE(failed);
    }
    EXPECT_EQ(C(original), original);
}

}  // namespace
}  // namespace kestrum
