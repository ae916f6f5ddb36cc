// The native stack as a last guard for the recursive parser and evaluator:
// their own depth limits keep ordinary scripts far away from it, but a
// thread with a small stack must still end in an error, not a crash.
#pragma once

namespace rhai {

// The lowest address the current thread's stack may grow to before work
// must stop, leaving a reserve for library code.
const char* stack_floor();

inline bool stack_exhausted(const char* floor) {
    return static_cast<const char*>(__builtin_frame_address(0)) < floor;
}

}  // namespace rhai
