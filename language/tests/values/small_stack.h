// Runs a test body on a thread with a small stack, so that any recursion
// over a deep value overflows here rather than passing on a roomy main stack.
#pragma once

#include <pthread.h>

#include <functional>

namespace kestrum::testing {

inline void run_with_small_stack(std::function<void()> body, std::size_t stack_bytes = 256 * 1024) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    pthread_create(&thread, &attr, trampoline, &body);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace kestrum::testing
