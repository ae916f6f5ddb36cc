// Runs a test body on a thread with a small stack (256 KiB unless given).
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include "base/testing/small_stack.h"

namespace kestrum::testing {

inline void run_with_small_stack(std::function<void()> body, std::size_t stack_bytes = 256 * 1024) {
    ASSERT_TRUE(base::testing::run_on_small_stack(stack_bytes, body));
}

}  // namespace kestrum::testing
