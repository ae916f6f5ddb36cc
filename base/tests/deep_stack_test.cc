// Work moved to a deep stack runs there once, reports it, and brings its
// failures back to the caller.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "base/deep_stack.h"
#include "base/testing/small_stack.h"

namespace base {
namespace deep_stack_test {

// Recursion that needs about `levels` KiB of stack. The frame is indexed by a
// value the compiler cannot know, so that it is kept whole.
std::size_t burn(std::size_t levels) {
    volatile char frame[1024];
    const std::size_t at = levels % sizeof frame;
    frame[at] = static_cast<char>(levels);
    if (levels == 0) return frame[at];
    return burn(levels - 1) + frame[at];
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

// An entry runs in place where the caller's stack has room for it, and on a
// deep stack where it has not; either way it runs once and answers.
TEST(DeepStack, EntriesMoveOnlyFromThreadsWithTooLittleStackLeft) {
    struct Seen {
        std::size_t left = 0;
        bool room = false;
        bool ran_deep = false;
        int answer = 0;
    };
    const auto enter = [] {
        Seen seen{stack_bytes_left(), has_entry_room()};
        seen.answer = run_with_entry_room([&] { return seen.ran_deep = on_deep_stack(), 7; }, [] { return -1; });
        return seen;
    };
    Seen roomy, small;
    ASSERT_TRUE(testing::run_on_small_stack(2 * ENTRY_STACK_BYTES, [&] { roomy = enter(); }));
    ASSERT_TRUE(testing::run_on_small_stack(128 * 1024, [&] { small = enter(); }));
    EXPECT_GT(roomy.left, ENTRY_STACK_BYTES);
    EXPECT_TRUE(roomy.room);
    EXPECT_FALSE(roomy.ran_deep);
    EXPECT_EQ(roomy.answer, 7);
    EXPECT_GT(small.left, 0u);
    EXPECT_LT(small.left, 128u * 1024);
    EXPECT_FALSE(small.room);
    EXPECT_TRUE(small.ran_deep);
    EXPECT_EQ(small.answer, 7);
}

// The stack left `levels` calls of 1 KiB below the caller; as in `burn`, and
// read after the call, so that no tail call reuses the frame.
std::size_t left_below(std::size_t levels) {
    volatile char frame[1024];
    const std::size_t at = levels % sizeof frame;
    frame[at] = 0;
    if (levels == 0) return stack_bytes_left() + static_cast<std::size_t>(frame[at]);
    return left_below(levels - 1) + static_cast<std::size_t>(frame[at]);
}

TEST(DeepStack, TheStackLeftShrinksAsCallsNest) {
    const std::size_t here = stack_bytes_left();
    const std::size_t deeper = left_below(8);
    EXPECT_GT(here, deeper);
    EXPECT_GE(here - deeper, 8u * 1024);
}

}  // namespace
}  // namespace base
