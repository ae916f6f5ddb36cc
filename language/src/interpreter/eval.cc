// The temporal evaluator, one rule per condition kind.
//
// Every look-back judges its body under the same environment, so context and
// scope terms always name the decided event while predicates match the event
// at the position being examined. Scans run over every position down to 0 and
// do not stop at the window's edge: time points need not follow positions.
#include "interpreter/eval.h"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "base/checked.h"
#include "base/internal_error.h"
#include "interpreter/occurrences.h"

namespace kestrum {
namespace {

constexpr std::int64_t INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT64_MIN_VALUE = std::numeric_limits<std::int64_t>::min();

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

struct Evaluator {
    History history;
    std::size_t i;
    const Bindings& bindings;

    bool operator()(const TemporalCondition::And& node) const {
        // `a && b && c` nests to the left and may be very long: walk the spine.
        std::vector<const TemporalCondition*> later;  // right operands, outermost first
        const TemporalCondition::And* innermost = &node;
        while (const auto* left = std::get_if<TemporalCondition::And>(&innermost->left->kind)) {
            later.push_back(innermost->right.get());
            innermost = left;
        }
        if (!eval_and(*innermost)) return false;
        for (auto it = later.rbegin(); it != later.rend(); ++it) {
            if (!eval(history, i, bindings, **it)) return false;
        }
        return true;
    }

    // One `And` whose left operand is not an `And`. A predicate on the left
    // hands its variables to the right; any other left operand keeps its own.
    bool eval_and(const TemporalCondition::And& node) const {
        if (const auto* predicate = std::get_if<TemporalCondition::Predicate>(&node.left->kind)) {
            auto bound = match_predicate(history, i, bindings, *predicate);
            if (!bound) return false;
            Bindings extended = bindings;
            for (auto& [name, value] : *bound) extended.insert_or_assign(name, std::move(value));
            return eval(history, i, extended, *node.right);
        }
        return eval(history, i, bindings, *node.left) && eval(history, i, bindings, *node.right);
    }

    bool operator()(const TemporalCondition::Or& node) const {
        std::vector<const TemporalCondition*> later;
        const TemporalCondition::Or* innermost = &node;
        while (const auto* left = std::get_if<TemporalCondition::Or>(&innermost->left->kind)) {
            later.push_back(innermost->right.get());
            innermost = left;
        }
        if (eval(history, i, bindings, *innermost->left)) return true;
        if (eval(history, i, bindings, *innermost->right)) return true;
        for (auto it = later.rbegin(); it != later.rend(); ++it) {
            if (eval(history, i, bindings, **it)) return true;
        }
        return false;
    }

    bool operator()(const TemporalCondition::Not& node) const {
        return !eval(history, i, bindings, *node.body);
    }

    bool operator()(const TemporalCondition::Formerly& node) const {
        const std::int64_t length = window_length(node.within.interval());
        for (std::size_t j = i + 1; j-- > 0;) {
            if (in_window(history, i, j, length) && eval(history, j, bindings, *node.body)) return true;
        }
        return false;
    }

    bool operator()(const TemporalCondition::Previous& node) const {
        if (i == 0) return false;
        const std::int64_t length = window_length(node.within.interval());
        return in_window(history, i, i - 1, length) && eval(history, i - 1, bindings, *node.body);
    }

    bool operator()(const TemporalCondition::Since& node) const {
        const std::int64_t length = window_length(node.within.interval());
        for (std::size_t j = i + 1; j-- > 0;) {
            if (!in_window(history, i, j, length)) continue;
            if (!eval(history, j, bindings, *node.right)) continue;
            bool left_throughout = true;
            for (std::size_t k = j + 1; k <= i; ++k) {
                if (!eval(history, k, bindings, *node.left)) {
                    left_throughout = false;
                    break;
                }
            }
            if (left_throughout) return true;
        }
        return false;
    }

    bool operator()(const TemporalCondition::Predicate& node) const {
        return match_predicate(history, i, bindings, node).has_value();
    }

    bool operator()(const TemporalCondition::Compare& node) const {
        auto left = resolve_operand(bindings, history, i, node.left);
        auto right = resolve_operand(bindings, history, i, node.right);
        if (!left || !right) return false;
        return compare_values(*left, node.op, *right);
    }

    bool operator()(const TemporalCondition::Exists& node) const {
        const std::string& name = node.binder.slot.name();
        Bindings inner = bindings;
        inner.erase(name);
        return !match_occurrences(history, i, inner, *node.body).empty();
    }

    bool operator()(const TemporalCondition::Tp& node) const {
        const std::string& name = node.slot.name();
        auto bound = bindings.find(name);
        if (bound == bindings.end()) return true;
        return values_equal(bound->second, Value::of_long(static_cast<std::int64_t>(i)));
    }

    bool operator()(const TemporalCondition::Call& node) const {
        base::internal_error(
            fmt::format("eval reached unresolved macro call `{}` — expansion did not run", node.name));
    }

    bool operator()(const TemporalCondition::Sigil& node) const {
        base::internal_error(fmt::format("eval reached unresolved condition sigil `{}{}` — expansion did not run",
                                         node.binder ? '$' : '?', node.name));
    }

    bool operator()(const TemporalCondition::Refine&) const {
        base::internal_error("eval reached an unfolded field-injection refinement — expansion did not run");
    }
};

}  // namespace

std::int64_t window_length(const Interval& interval) {
    if (auto seconds = interval_seconds(interval)) return *seconds;
    return interval.amount >= 0 ? INT64_MAX_VALUE : INT64_MIN_VALUE;
}

bool in_window(History history, std::size_t i, std::size_t j, std::int64_t length) {
    const std::int64_t now = history[i].timepoint;
    const std::int64_t then = history[j].timepoint;
    if (then > now) return false;
    // A gap beyond the 64-bit range counts as the largest one.
    const std::int64_t gap = base::checked_sub(now, then).value_or(INT64_MAX_VALUE);
    return gap <= length;
}

bool eval(History history, std::size_t position, const Bindings& bindings,
          const TemporalCondition& condition) {
    require_position(history, position, "eval");
    // Chains of `!` are repetitions in the grammar: count them instead of recursing.
    const TemporalCondition* node = &condition;
    bool negated = false;
    while (const auto* negation = std::get_if<TemporalCondition::Not>(&node->kind)) {
        negated = !negated;
        node = negation->body.get();
    }
    const bool holds = std::visit(Evaluator{history, position, bindings}, node->kind);
    return holds != negated;
}

}  // namespace kestrum
