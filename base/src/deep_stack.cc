#include "base/deep_stack.h"

#include <pthread.h>

#include <exception>

namespace base {
namespace {

thread_local bool deep = false;

// Kept free for the frames between a reader's entry and the thread's start,
// and for the C library below the deepest reader frame.
constexpr std::size_t DEEP_STACK_MARGIN = 1 << 20;

struct Job {
    const std::function<void()>* body;
    std::exception_ptr thrown;
};

void* run_job(void* arg) {
    auto* job = static_cast<Job*>(arg);
    deep = true;
    try {
        (*job->body)();
    } catch (...) {
        job->thrown = std::current_exception();
    }
    return nullptr;
}

// The lowest address the calling thread's stack may reach; null when its
// bounds cannot be read. Reading them can be slow (the main thread's come
// from /proc/self/maps), and they do not change while the thread lives.
const char* read_stack_low() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
    void* low = nullptr;
    std::size_t size = 0;
    const bool read = pthread_attr_getstack(&attr, &low, &size) == 0 && size > 0;
    pthread_attr_destroy(&attr);
    return read ? static_cast<const char*>(low) : nullptr;
}

}  // namespace

std::size_t stack_bytes_left() {
    thread_local const char* const low = read_stack_low();
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    return low != nullptr && here > low ? static_cast<std::size_t>(here - low) : 0;
}

bool has_entry_room() { return deep || stack_bytes_left() >= ENTRY_STACK_BYTES; }

bool on_deep_stack() { return deep; }

std::size_t usable_stack_bytes() { return deep ? DEEP_STACK_BYTES - DEEP_STACK_MARGIN : CALLER_STACK_BYTES; }

bool run_on_deep_stack(const std::function<void()>& body) {
    if (deep) {
        body();
        return true;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    Job job{&body, nullptr};
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attr, DEEP_STACK_BYTES) == 0 &&
                         pthread_create(&thread, &attr, run_job, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return false;
    pthread_join(thread, nullptr);
    if (job.thrown) std::rethrow_exception(job.thrown);
    return true;
}

}  // namespace base
