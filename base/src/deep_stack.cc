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

}  // namespace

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
