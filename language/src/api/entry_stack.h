// Where the library's entries run. How deep an input may nest is a property
// of the language and its documented limits, not of the thread that asks: an
// embedder may call from a thread with 128 KiB of stack or less (musl's
// default, Python's `threading.stack_size`), while the walks over a policy's
// conditions, schema types and values recurse as deep as those limits allow.
// So each entry (compile and its stages, validate, the authorizer, replay,
// reading a request) runs in place when the caller's stack has room for the
// deepest input within the limits, and on a stack of the library's own
// otherwise (base/deep_stack.h). Entries called from inside another run in
// place: only the outermost one may start a thread.
#pragma once

#include <expected>

#include "base/deep_stack.h"
#include "error/error.h"

namespace kestrum {

// The `Error` of an entry that could not be run.
Error not_run_error();

// `run()`, an entry's body returning `std::expected<T, Error>`, with room on
// its stack; `not_run_error()` when that room could not be had.
template <class Run>
auto run_entry(Run&& run) -> decltype(run()) {
    return base::run_with_entry_room(run, [] { return decltype(run())(std::unexpected(not_run_error())); });
}

}  // namespace kestrum
