// Test support: runs a body on a thread with a small stack, as embedders may
// give us, so that recursion over deep input overflows in the test instead of
// passing unnoticed on a roomy main stack.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace base::testing {

// False when the thread could not be started with that stack size.
inline bool run_on_small_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
    pthread_t thread;
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    started = started && pthread_create(&thread, &attr, trampoline,
                                        const_cast<std::function<void()>*>(&body)) == 0;
    if (started) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return started;
}

// Runs a test body on a small stack (256 KiB unless given); the test fails
// when the thread cannot be started.
inline void run_with_small_stack(const std::function<void()>& body,
                                 std::size_t stack_bytes = 256 * 1024) {
    ASSERT_TRUE(run_on_small_stack(stack_bytes, body));
}

}  // namespace base::testing
