// The plain temporal evaluator, kept as the definition the faster one in
// eval.cc and occurrences.cc is checked against (tests and benchmarks only).
//
// Every scan walks the whole history below the position; rows are plain
// copies compared pairwise. Do not make it faster: its worth is that it reads
// like the rules it implements.
#include "interpreter/reference_eval.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <variant>

#include "base/internal_error.h"
#include "interpreter/eval.h"

namespace kestrum::reference {
namespace {



// The visitor `eval` applies to a node's kind. Each operator answers whether the node holds at
// position i. `bindings` is held by reference, so it must outlive the visit.
struct Evaluator {
    History history;
    std::size_t i;
    const Bindings& bindings;

    // Only the left spine is walked. The innermost `And` goes through eval_and; each right operand
    // collected on the way is then judged in source order, and the first false ends the walk.
    bool operator()(const TemporalCondition::And& node) const {
        // `a && b && c` nests to the left and may be very long: walk the spine.
        std::vector<const TemporalCondition*> later;  // right operands, outermost first
        // Worked: for `(a && b) && c`, the loop records c and stops at the `And` of a and b.
        const TemporalCondition::And* innermost = &node;
        while (const auto* left = std::get_if<TemporalCondition::And>(&innermost->left->kind)) {
            later.push_back(innermost->right.get());
            innermost = left;
        }
        if (!eval_and(*innermost)) return false;
        // Reverse iteration turns the outermost-first list back into left-to-right order.
        for (auto it = later.rbegin(); it != later.rend(); ++it) {
            if (!reference::eval(history, i, bindings, **it)) return false;
        }
        return true;
    }

    // One `And` whose left operand is not an `And`. A predicate on the left
    // hands its variables to the right; any other left operand keeps its own.
    bool eval_and(const TemporalCondition::And& node) const {
        // insert_or_assign lets a variable the predicate binds replace an outer binding of the
        // same name for the right operand.
        if (const auto* predicate = std::get_if<TemporalCondition::Predicate>(&node.left->kind)) {
            auto bound = match_predicate(history, i, bindings, *predicate);
            if (!bound) return false;
            Bindings extended = bindings;
            for (auto& [name, value] : *bound) extended.insert_or_assign(name, std::move(value));
            return reference::eval(history, i, extended, *node.right);
        }
        // The left operand is judged first, and the right one only when the left holds.
        return reference::eval(history, i, bindings, *node.left) && reference::eval(history, i, bindings, *node.right);
    }

    // The spine is walked as for `And`. The operands are tried left to right, and the first one
    // that holds decides.
    bool operator()(const TemporalCondition::Or& node) const {
        std::vector<const TemporalCondition*> later;
        const TemporalCondition::Or* innermost = &node;
        while (const auto* left = std::get_if<TemporalCondition::Or>(&innermost->left->kind)) {
            later.push_back(innermost->right.get());
            innermost = left;
        }
        if (reference::eval(history, i, bindings, *innermost->left)) return true;
        if (reference::eval(history, i, bindings, *innermost->right)) return true;
        for (auto it = later.rbegin(); it != later.rend(); ++it) {
            if (reference::eval(history, i, bindings, **it)) return true;
        }
        return false;
    }

    bool operator()(const TemporalCondition::Not& node) const {
        return !reference::eval(history, i, bindings, *node.body);
    }

    // The countdown visits j = i, i-1, …, 0 (for i = 2: 2, 1, 0), so position i itself counts.
    // Every position is checked against the window, and the first body that holds returns.
    bool operator()(const TemporalCondition::Formerly& node) const {
        const std::int64_t length = window_length(node.within.interval());
        for (std::size_t j = i + 1; j-- > 0;) {
            if (in_window(history, i, j, length) && reference::eval(history, j, bindings, *node.body)) return true;
        }
        return false;
    }

    bool operator()(const TemporalCondition::Previous& node) const {
        // Position 0 has no earlier position, so `Previous` fails there whatever its body.
        if (i == 0) return false;
        const std::int64_t length = window_length(node.within.interval());
        return in_window(history, i, i - 1, length) && reference::eval(history, i - 1, bindings, *node.body);
    }

    // A j is accepted when the right side holds there and the left side holds at every k in (j,
    // i]. Worked: for i = 3 and the right side at j = 1, the left side is checked at 2 and 3; for
    // j = i, no left check is made.
    bool operator()(const TemporalCondition::Since& node) const {
        const std::int64_t length = window_length(node.within.interval());
        for (std::size_t j = i + 1; j-- > 0;) {
            if (!in_window(history, i, j, length)) continue;
            if (!reference::eval(history, j, bindings, *node.right)) continue;
            bool left_throughout = true;
            for (std::size_t k = j + 1; k <= i; ++k) {
                if (!reference::eval(history, k, bindings, *node.left)) {
                    left_throughout = false;
                    break;
                }
            }
            if (left_throughout) return true;
        }
        return false;
    }

    // Only success matters here; the values the predicate binds are dropped.
    bool operator()(const TemporalCondition::Predicate& node) const {
        return match_predicate(history, i, bindings, node).has_value();
    }

    bool operator()(const TemporalCondition::Compare& node) const {
        auto left = reference::resolve_operand(bindings, history, i, node.left);
        auto right = reference::resolve_operand(bindings, history, i, node.right);
        // An operand that does not resolve makes the comparison false, so under `!` it reads as
        // true.
        if (!left || !right) return false;
        return compare_values(*left, node.op, *right);
    }

    // The binder's name is erased so that the body binds it afresh. The condition holds when the
    // body has at least one occurrence row.
    bool operator()(const TemporalCondition::Exists& node) const {
        const std::string& name = node.binder.slot.name();
        Bindings inner = bindings;
        inner.erase(name);
        return !reference::match_occurrences(history, i, inner, *node.body).empty();
    }

    bool operator()(const TemporalCondition::Tp& node) const { return tp_holds(bindings, node.slot, i); }

    // Calls, sigils and refinements are macro forms; reaching one here is reported through
    // stop_unexpanded.
    bool operator()(const TemporalCondition::Call& node) const { stop_unexpanded("eval", node); }
    bool operator()(const TemporalCondition::Sigil& node) const { stop_unexpanded("eval", node); }
    bool operator()(const TemporalCondition::Refine& node) const { stop_unexpanded("eval", node); }
};



// A linear scan using rows_equal, so the order of pairs counts.
bool contains_row(const std::vector<BindingRow>& rows, const BindingRow& row) {
    return std::any_of(rows.begin(), rows.end(), [&](const BindingRow& kept) { return rows_equal(kept, row); });
}

// Keeps the first copy of a row. Each insertion costs a scan of every row kept so far.
void add_distinct(std::vector<BindingRow>& rows, BindingRow row) {
    if (!contains_row(rows, row)) rows.push_back(std::move(row));
}

// For a node that binds nothing: one empty row means it holds, and no row means it fails.
std::vector<BindingRow> holds_once(History history, std::size_t i, const Bindings& bindings,
                                   const TemporalCondition& condition) {
    if (reference::eval(history, i, bindings, condition)) return {BindingRow{}};
    return {};
}

// The visitor `match_occurrences` applies. `whole` is the node whose kind is visited: the `And`
// and `Or` cases walk its spine from the top, and holds_once judges it whole.
struct Enumerator {
    History history;
    std::size_t i;
    const Bindings& bindings;
    const TemporalCondition& whole;

    // Worked: `x == 1 && y == x` with x and y unbound. The first operand yields [(x,1)]. The
    // second is then matched with x bound to 1 and yields [(y,1)], and the combination is
    // [(x,1),(y,1)]. No duplicates are dropped here.
    std::vector<BindingRow> operator()(const TemporalCondition::And&) const {
        // Walk the left spine of a long `&&` chain and fold its operands in
        // order: each row so far extends the environment of the next operand.
        std::vector<const TemporalCondition*> operands;  // rightmost first
        const TemporalCondition* innermost = &whole;
        while (const auto* conjunction = std::get_if<TemporalCondition::And>(&innermost->kind)) {
            operands.push_back(conjunction->right.get());
            innermost = conjunction->left.get();
        }
        std::vector<BindingRow> rows = reference::match_occurrences(history, i, bindings, *innermost);
        // Folding stops as soon as no rows remain, since later operands could not add any.
        for (auto it = operands.rbegin(); it != operands.rend() && !rows.empty(); ++it) {
            std::vector<BindingRow> next;
            for (const BindingRow& r : rows) {
                for (const BindingRow& s : reference::match_occurrences(history, i, with_row(bindings, r), **it)) {
                    // Rows whose variables disagree are dropped from the result.
                    if (auto combined = combine_rows(r, s)) next.push_back(std::move(*combined));
                }
            }
            rows = std::move(next);
        }
        return rows;
    }

    // Every operand is matched under the given bindings, not under earlier rows. Rows of the first
    // operand stay as they come; rows of later operands are added only when they are not already
    // present.
    std::vector<BindingRow> operator()(const TemporalCondition::Or&) const {
        std::vector<const TemporalCondition*> operands;  // rightmost first
        const TemporalCondition* innermost = &whole;
        while (const auto* disjunction = std::get_if<TemporalCondition::Or>(&innermost->kind)) {
            operands.push_back(disjunction->right.get());
            innermost = disjunction->left.get();
        }
        std::vector<BindingRow> rows = reference::match_occurrences(history, i, bindings, *innermost);
        for (auto it = operands.rbegin(); it != operands.rend(); ++it) {
            for (BindingRow& row : reference::match_occurrences(history, i, bindings, **it)) add_distinct(rows, std::move(row));
        }
        return rows;
    }

    std::vector<BindingRow> operator()(const TemporalCondition::Not&) const {
        // A negation binds nothing. Passing `whole` sends the node back through `eval`, which
        // strips the `!` itself.
        return holds_once(history, i, bindings, whole);
    }

    // Positions are scanned from the earliest up and their rows are simply appended, so a row
    // found at two positions appears twice.
    std::vector<BindingRow> operator()(const TemporalCondition::Formerly& node) const {
        const std::int64_t length = window_length(node.within.interval());
        std::vector<BindingRow> rows;
        for (std::size_t j = 0; j <= i; ++j) {
            if (!in_window(history, i, j, length)) continue;
            for (BindingRow& row : reference::match_occurrences(history, j, bindings, *node.body)) rows.push_back(std::move(row));
        }
        return rows;
    }

    std::vector<BindingRow> operator()(const TemporalCondition::Previous& node) const {
        if (i == 0) return {};
        const std::int64_t length = window_length(node.within.interval());
        if (!in_window(history, i, i - 1, length)) return {};
        return reference::match_occurrences(history, i - 1, bindings, *node.body);
    }

    // The left side is judged under the bindings extended by each right-side row. Only that
    // right-side row is returned, with duplicates dropped; the left side adds no variables to it.
    std::vector<BindingRow> operator()(const TemporalCondition::Since& node) const {
        const std::int64_t length = window_length(node.within.interval());
        std::vector<BindingRow> rows;
        for (std::size_t j = 0; j <= i; ++j) {
            if (!in_window(history, i, j, length)) continue;
            for (BindingRow& r : reference::match_occurrences(history, j, bindings, *node.right)) {
                const Bindings extended = with_row(bindings, r);
                bool left_throughout = true;
                for (std::size_t k = j + 1; k <= i; ++k) {
                    if (!reference::eval(history, k, extended, *node.left)) {
                        left_throughout = false;
                        break;
                    }
                }
                if (left_throughout) add_distinct(rows, std::move(r));
            }
        }
        return rows;
    }

    std::vector<BindingRow> operator()(const TemporalCondition::Predicate& node) const {
        auto bound = match_predicate(history, i, bindings, node);
        if (!bound) return {};
        // A single row holding every variable the predicate bound.
        return {collect_binding_rows(*bound)};
    }

    // An `==` with an unbound variable on exactly one side binds it: `n == 5` with n unbound gives
    // [(n,5)]. With both sides unbound, neither unbound, or the other side unresolved, it falls
    // back to plain truth.
    std::vector<BindingRow> operator()(const TemporalCondition::Compare& node) const {
        if (node.op == CmpOp::Eq) {
            auto unbound_variable = [&](const Term& term) -> const std::string* {
                const auto* variable = std::get_if<Term::Variable>(&term.value);
                if (variable == nullptr || bindings.contains(variable->name)) return nullptr;
                return &variable->name;
            };
            const std::string* left = unbound_variable(node.left);
            const std::string* right = unbound_variable(node.right);
            if ((left == nullptr) != (right == nullptr)) {
                const std::string& name = left != nullptr ? *left : *right;
                const Term& other = left != nullptr ? node.right : node.left;
                if (auto value = reference::resolve_operand(bindings, history, i, other)) {
                    return {BindingRow{{name, std::move(*value)}}};
                }
            }
        }
        return holds_once(history, i, bindings, whole);
    }

    std::vector<BindingRow> operator()(const TemporalCondition::Exists& node) const {
        const std::string& name = node.binder.slot.name();
        Bindings inner = bindings;
        inner.erase(name);
        std::vector<BindingRow> rows;
        for (BindingRow& row : reference::match_occurrences(history, i, inner, *node.body)) {
            remove_binding(row, name);
            add_distinct(rows, std::move(row));
        }
        return rows;
    }

    // Binds the slot to position i as a long. Worked: at i = 4 a slot already bound to 4 gives
    // [(t,4)], while one bound to 3 gives no row.
    std::vector<BindingRow> operator()(const TemporalCondition::Tp& node) const {
        const std::string& name = node.slot.name();
        Value here = Value::of_long(static_cast<std::int64_t>(i));
        auto bound = bindings.find(name);
        if (bound != bindings.end() && !values_equal(bound->second, here)) return {};
        return {BindingRow{{name, std::move(here)}}};
    }

    std::vector<BindingRow> operator()(const TemporalCondition::Call& node) const {
        stop_unexpanded("match_occurrences", node);
    }
    std::vector<BindingRow> operator()(const TemporalCondition::Sigil& node) const {
        stop_unexpanded("match_occurrences", node);
    }
    std::vector<BindingRow> operator()(const TemporalCondition::Refine& node) const {
        stop_unexpanded("match_occurrences", node);
    }
};

}  // namespace

bool eval(History history, std::size_t position, const Bindings& bindings,
          const TemporalCondition& condition) {
    // Negations are peeled off and only their parity is kept. For `!!!p` the parity is odd, so the
    // result is the opposite of p; `!=` acts as exclusive or.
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

std::vector<BindingRow> match_occurrences(History history, std::size_t position,
                                          const Bindings& bindings,
                                          const TemporalCondition& condition) {
    require_position(history, position, "match_occurrences");
    // The position is checked first; then the kind selects the Enumerator case.
    return std::visit(Enumerator{history, position, bindings, condition}, condition.kind);
}

std::optional<Value> resolve_operand(const Bindings& bindings, History history, std::size_t position,
                                     const Term& term) {
    const auto* aggregate_term = std::get_if<Term::AggregateTerm>(&term.value);
    // A term that is not an aggregate is resolved directly from the bindings, without the history.
    if (aggregate_term == nullptr) return resolve_term(bindings, term);
    const AggregateParts parts = aggregate_parts(*aggregate_term->aggregate, bindings);
    const auto* sum = parts.sum;
    const auto& binders = *parts.binders;
    const std::vector<BindingRow> rows = reference::match_occurrences(history, position, parts.inner, *parts.body);
    std::vector<BindingRow> distinct;
    // Each row is projected onto the binders and duplicates are dropped. Worked: the projections
    // [(x,1),(v,5)] and [(x,2),(v,5)] both stay, so their sum over v is 10.
    for (const BindingRow& row : rows) add_distinct(distinct, find_bound_values(binders, row));
    if (sum == nullptr) return Value::of_long(static_cast<std::int64_t>(distinct.size()));

    const std::string& summed = sum->bound_var.name();
    // Wide enough for any number of 64-bit addends this process can hold.
    __int128 total = 0;
    for (const BindingRow& row : distinct) {
        auto pair = std::find_if(row.begin(), row.end(), [&](const auto& p) { return p.first == summed; });
        // A row without the summed variable, or whose value is not a long, adds nothing.
        if (pair == row.end()) continue;
        if (const auto* n = pair->second.if_long()) total += *n;
    }
    // Clamping happens only after every addend: the int64 maximum plus 1 minus 1 ends as the
    // maximum itself, with no clamp at the middle step.
    return Value::of_long(clamp_to_int64(total));
}

}  // namespace kestrum::reference
