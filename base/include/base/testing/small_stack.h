// Test support: runs a body on a thread with a small stack, as embedders may
// give us, so that recursion over deep input overflows in the test instead of
// passing unnoticed on a roomy main stack; in a child process, so that the
// overflow fails one case instead of ending the run; and measures how much
// stack a body takes.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "base/testing/child_process.h"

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

// What `body` answers on a thread of `stack_bytes`, run in a child process so
// that a crash there fails the test instead of ending the run: the answer, or
// a text saying how the child ended.
inline std::string answer_in_child(std::size_t stack_bytes, const std::function<std::string()>& body) {
    return answer_in_child_process([&] {
        std::string answer;
        if (!run_on_small_stack(stack_bytes, [&] { answer = body(); })) _exit(3);
        return answer;
    });
}

// The most stack `body` used, run on a thread of `stack_bytes` whose stack is
// filled with a pattern beforehand: the bytes from its top down to the lowest
// one no longer holding the pattern. Zero when no thread could be started.
inline std::size_t stack_bytes_used(std::size_t stack_bytes, const std::function<void()>& body) {
    constexpr unsigned char PATTERN = 0xA5;
    const std::size_t guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, stack_bytes + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return 0;
    auto* low = static_cast<unsigned char*>(mapped);
    mprotect(low, guard, PROT_NONE);  // an overflow faults instead of writing past the mapping
    unsigned char* stack = low + guard;
    std::memset(stack, PATTERN, stack_bytes);
    pthread_attr_t attr;
    bool started = pthread_attr_init(&attr) == 0;
    started = started && pthread_attr_setstack(&attr, stack, stack_bytes) == 0;
    pthread_t thread;
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    started = started && pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)) == 0;
    if (started) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    std::size_t untouched = 0;
    while (untouched < stack_bytes && stack[untouched] == PATTERN) ++untouched;
    munmap(mapped, stack_bytes + guard);
    return started ? stack_bytes - untouched : 0;
}

}  // namespace base::testing
