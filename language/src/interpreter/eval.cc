// Windows, and the evaluator's entry point. The rules themselves live in
// judge.cc, which does the work once per decision.
#include "interpreter/eval.h"

#include <fmt/format.h>

#include <limits>

#include "base/checked.h"
#include "base/internal_error.h"
#include "interpreter/judge.h"

namespace kestrum {
namespace {

constexpr std::int64_t INT64_MIN_VALUE = std::numeric_limits<std::int64_t>::min();

}  // namespace

std::int64_t window_length(const Interval& interval) {
    if (auto seconds = interval_seconds(interval)) {
        // Every negative length admits nothing: the one the sentinel takes is as good as the next.
        return *seconds == UNBOUNDED_WINDOW ? INT64_MIN_VALUE + 1 : *seconds;
    }
    return interval.amount >= 0 ? UNBOUNDED_WINDOW : INT64_MIN_VALUE + 1;
}

bool gap_within(std::int64_t now, std::int64_t then, std::int64_t length) {
    if (length == UNBOUNDED_WINDOW) return true;
    // A gap beyond the 64-bit range is beyond every window of an exact
    // length; one below it (`then` far after `now`) is before them all.
    if (const auto gap = base::checked_sub(now, then)) return *gap <= length;
    return now < then;
}

bool in_window(History history, std::size_t i, std::size_t j, std::int64_t length) {
    const std::int64_t now = history.timepoint(i);
    const std::int64_t then = history.timepoint(j);
    return then <= now && gap_within(now, then, length);
}

bool compare_values(const Value& left, CmpOp op, const Value& right) {
    switch (op) {
        case CmpOp::Eq:
            return values_equal(left, right);
        case CmpOp::Ne:
            return !values_equal(left, right);
        default:
            break;
    }
    const auto* a = left.if_long();
    const auto* b = right.if_long();
    if (a == nullptr || b == nullptr) return false;
    switch (op) {
        case CmpOp::Le:
            return *a <= *b;
        case CmpOp::Lt:
            return *a < *b;
        case CmpOp::Ge:
            return *a >= *b;
        case CmpOp::Gt:
            return *a > *b;
        default:
            break;
    }
    base::internal_error("eval: unknown comparison operator");
}

void stop_unexpanded(std::string_view who, const TemporalCondition::Call& node) {
    base::internal_error(fmt::format("{} reached unresolved macro call `{}` — expansion did not run", who, node.name));
}

void stop_unexpanded(std::string_view who, const TemporalCondition::Sigil& node) {
    base::internal_error(fmt::format("{} reached unresolved condition sigil `{}{}` — expansion did not run", who,
                                     node.binder ? '$' : '?', node.name));
}

void stop_unexpanded(std::string_view who, const TemporalCondition::Refine&) {
    base::internal_error(fmt::format("{} reached an unfolded field-injection refinement — expansion did not run", who));
}

bool tp_holds(const Bindings& bindings, const BinderSlot& slot, std::size_t i) {
    auto bound = bindings.find(slot.name());
    return bound == bindings.end() || values_equal(bound->second, Value::of_long(static_cast<std::int64_t>(i)));
}

bool eval(History history, std::size_t position, const Bindings& bindings,
          const TemporalCondition& condition) {
    Judge judge(history, JUDGE_UNLIMITED);
    return judge.holds(position, bindings, condition);
}

}  // namespace kestrum
