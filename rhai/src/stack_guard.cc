// Thread stack bounds, read once per parse or evaluation.
#include "stack_guard.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>

namespace rhai {

namespace {
constexpr std::size_t STACK_RESERVE = 256 * 1024;
}

namespace {

const char* compute_floor() {
    pthread_attr_t attr;
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        std::size_t size = 0;
        bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0;
        pthread_attr_destroy(&attr);
        if (ok && size > 0) {
            const char* low = static_cast<const char*>(addr);
            std::size_t reserve = std::min(STACK_RESERVE, size / 2);
            if (here > low && here < low + size) return low + reserve;
        }
    }
    return here - 512 * 1024;  // unknown stack: assume a small one
}

}  // namespace

const char* stack_floor() {
    // Reading the bounds can be slow (the main thread's come from
    // /proc/self/maps); they do not change while the thread lives.
    thread_local const char* floor = compute_floor();
    return floor;
}

}  // namespace rhai
