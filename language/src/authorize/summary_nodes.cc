// The pieces of a summary (see summary_nodes.h).
#include "authorize/summary_nodes.h"

#include "interpreter/eval.h"
#include "interpreter/occurrences.h"

namespace kestrum::summaries {

bool Here::holds(History history, std::size_t i, const Bindings& bindings) {
    return eval(history, i, bindings, *condition);
}

bool Compared::holds(History history, std::size_t i, const Bindings& bindings) {
    // The signed tallies are summed in 128 bits and clamped to int64 only at the end, so a large
    // total in the middle of the sum does not wrap.
    __int128 total = 0;
    for (const SignedWindow& w : windows) total += w.sign * w.window->exact_tally(history, i, bindings);
    const std::int64_t value = clamp_to_int64(total);
    if (rest != nullptr) {
        // This is a copy, so binding the name leaves the caller's bindings unchanged for later
        // nodes.
        Bindings with = bindings;
        with.insert_or_assign(*bound_name, Value::of_long(value));
        return eval(history, i, with, *rest);
    }
    auto resolved = resolve_term(bindings, *other);
    // If the other term cannot be resolved, the comparison is false.
    if (!resolved) return false;
    const Value mine = Value::of_long(value);
    // The aggregate stays on the side it was written on, so `count < limit` compares with `mine`
    // as the left operand.
    return aggregate_left ? compare_values(mine, op, *resolved) : compare_values(*resolved, op, mine);
}

}  // namespace kestrum::summaries
