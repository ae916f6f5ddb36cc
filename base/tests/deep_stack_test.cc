// Work moved to a deep stack runs there once, reports it, and brings its
// failures back to the caller.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/deep_stack.h"
#include "base/testing/small_stack.h"

namespace base {
namespace {

// Recursion that needs about `levels` KiB of stack.
std::size_t burn(std::size_t levels) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(levels);
    if (levels == 0) return frame[0];
    return burn(levels - 1) + frame[0];
}

TEST(DeepStack, RunsOnceOnAThreadOfItsOwnWithMostOfItsStackUsable) {
    EXPECT_FALSE(on_deep_stack());
    EXPECT_EQ(usable_stack_bytes(), CALLER_STACK_BYTES);
    int runs = 0;
    bool inner_deep = false;
    std::size_t inner_usable = 0;
    testing::run_with_small_stack([&] {
        ASSERT_TRUE(run_on_deep_stack([&] {
            ++runs;
            inner_deep = on_deep_stack();
            inner_usable = usable_stack_bytes();
            burn(16 * 1024);  // 16 MiB, far past the 256 KiB thread it was called from
            // Already deep: runs in place.
            EXPECT_TRUE(run_on_deep_stack([&] { ++runs; }));
        }));
    });
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(inner_deep);
    EXPECT_GT(inner_usable, DEEP_STACK_BYTES / 2);
    EXPECT_FALSE(on_deep_stack());
}

TEST(DeepStack, AnExceptionComesBackToTheCaller) {
    EXPECT_THROW(run_on_deep_stack([] { throw std::runtime_error("inside"); }), std::runtime_error);
    const auto value = read_on_deep_stack([] { return std::string("read"); }, [] { return std::string("unread"); });
    EXPECT_EQ(value, "read");
}

}  // namespace
}  // namespace base
