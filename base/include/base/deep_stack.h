// A stack of its own for readers whose recursion follows the nesting of their
// input. How deep a text may nest is a property of the language, not of the
// thread that happens to read it: an embedder may call from a thread with
// 256 KiB of stack (Python's threads, a web server's workers). A reader whose
// input needs more than the caller's share runs on a thread started with
// DEEP_STACK_BYTES of stack, and the caller waits for it. The entries of the
// libraries built on them (compile, validate, authorize, replay) go there
// whole when their caller's stack has too little left for the walks that
// follow reading (run_with_entry_room).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Address space reserved for the thread, not memory: pages are touched only
// as deep as the recursion goes.
inline constexpr std::size_t DEEP_STACK_BYTES = std::size_t{64} << 20;

// What a reader may use of a stack it did not size: an embedder's 256 KiB
// thread, with room left for the frames above the reader.
inline constexpr std::size_t CALLER_STACK_BYTES = 128 * 1024;

// True on a thread started by run_on_deep_stack.
bool on_deep_stack();

// The stack a reader entered now may use below its entry: most of
// DEEP_STACK_BYTES on a deep stack, CALLER_STACK_BYTES elsewhere.
std::size_t usable_stack_bytes();

// Runs `body` on a thread with DEEP_STACK_BYTES of stack and waits for it, or
// in place when already on such a thread; an exception `body` throws is
// thrown here. False when no thread could be started: `body` has not run.
bool run_on_deep_stack(const std::function<void()>& body);

// What an entry of a library built on these readers (compile, validate,
// authorize, replay) may use of its caller's stack, for any input within the
// limits its library documents: an entry starts no thread when the caller has
// this much left below it: half of a usual 8 MiB thread, and twice the most
// such an input has been seen to take in place in an unoptimised build (about
// 1 MiB; under 300 KiB optimised; the language's small-stack tests measure
// it). Sanitized builds spend several times more per frame.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BASE_FRAMES_GROW_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(BASE_FRAMES_GROW_UNDER_ASAN)
inline constexpr std::size_t ENTRY_STACK_BYTES = std::size_t{8} << 20;
#else
inline constexpr std::size_t ENTRY_STACK_BYTES = std::size_t{4} << 20;
#endif

// How much of the calling thread's stack is left below the caller; zero when
// the thread's stack bounds cannot be read.
std::size_t stack_bytes_left();

// Whether an entry may run in place: on a deep stack already, or with
// ENTRY_STACK_BYTES left. Cheap enough for every call: the bounds are read
// once per thread.
bool has_entry_room();

// What a reader answers when it could not start its thread.
inline constexpr std::string_view NO_DEEP_STACK = "text not read: no thread could be started to read it";

// `read()`, run on a deep stack; `unread()` when no thread could be started.
template <class Read, class Unread>
auto read_on_deep_stack(Read&& read, Unread&& unread) -> decltype(read()) {
    std::optional<decltype(read())> result;
    if (!run_on_deep_stack([&] { result.emplace(read()); })) return unread();
    return std::move(*result);
}

// What an entry answers when it needed a stack of its own and no thread
// could be started to give it one.
inline constexpr std::string_view NO_ENTRY_STACK = "not run: no thread could be started with the stack it needs";

// `run()`, in place when has_entry_room(), else on a deep stack; `unrun()`
// when no thread could be started. How every entry of the language library
// and the Python module begins, so that the depth its inputs may reach does
// not depend on the thread that calls it.
template <class Run, class Unrun>
auto run_with_entry_room(Run&& run, Unrun&& unrun) -> decltype(run()) {
    if (has_entry_room()) return run();
    return read_on_deep_stack(run, unrun);
}

// `run_with_entry_room` for an entry whose errors are texts: NO_ENTRY_STACK
// when it could not be run.
template <class Run>
auto run_text_entry(Run&& run) -> decltype(run()) {
    return run_with_entry_room(run, [] { return decltype(run())(std::unexpected(std::string(NO_ENTRY_STACK))); });
}

}  // namespace base
