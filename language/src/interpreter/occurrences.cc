// Enumerating the occurrences of a condition, and the aggregates over them.
//
// Rows are plain copies compared pairwise: duplicates are dropped only where
// the rule says so (`||`, `since`, `exists` and an aggregate's projection),
// which keeps the reference simple and its results easy to state.
#include "interpreter/occurrences.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <variant>

#include "base/internal_error.h"
#include "interpreter/eval.h"

namespace kestrum {
namespace {

// A copy of `bindings` with the row's pairs inserted (replacing).
Bindings extended(const Bindings& bindings, const BindingRow& row) {
    Bindings out = bindings;
    for (const auto& [name, value] : row) out.insert_or_assign(name, value);
    return out;
}

bool contains_row(const std::vector<BindingRow>& rows, const BindingRow& row) {
    return std::any_of(rows.begin(), rows.end(), [&](const BindingRow& kept) { return rows_equal(kept, row); });
}

void add_distinct(std::vector<BindingRow>& rows, BindingRow row) {
    if (!contains_row(rows, row)) rows.push_back(std::move(row));
}

// `r` followed by the pairs of `s` it lacks; nullopt when `s` rebinds one of
// its names to a different value.
std::optional<BindingRow> combine(const BindingRow& r, const BindingRow& s) {
    BindingRow combined = r;
    for (const auto& [name, value] : s) {
        auto same = std::find_if(combined.begin(), combined.end(),
                                 [&](const auto& pair) { return pair.first == name; });
        if (same == combined.end()) {
            combined.emplace_back(name, value);
        } else if (!values_equal(same->second, value)) {
            return std::nullopt;
        }
    }
    return combined;
}

std::vector<BindingRow> holds_once(History history, std::size_t i, const Bindings& bindings,
                                   const TemporalCondition& condition) {
    if (eval(history, i, bindings, condition)) return {BindingRow{}};
    return {};
}

struct Enumerator {
    History history;
    std::size_t i;
    const Bindings& bindings;
    const TemporalCondition& whole;

    std::vector<BindingRow> operator()(const TemporalCondition::And&) const {
        // Walk the left spine of a long `&&` chain and fold its operands in
        // order: each row so far extends the environment of the next operand.
        std::vector<const TemporalCondition*> operands;  // rightmost first
        const TemporalCondition* innermost = &whole;
        while (const auto* conjunction = std::get_if<TemporalCondition::And>(&innermost->kind)) {
            operands.push_back(conjunction->right.get());
            innermost = conjunction->left.get();
        }
        std::vector<BindingRow> rows = match_occurrences(history, i, bindings, *innermost);
        for (auto it = operands.rbegin(); it != operands.rend() && !rows.empty(); ++it) {
            std::vector<BindingRow> next;
            for (const BindingRow& r : rows) {
                for (const BindingRow& s : match_occurrences(history, i, extended(bindings, r), **it)) {
                    if (auto combined = combine(r, s)) next.push_back(std::move(*combined));
                }
            }
            rows = std::move(next);
        }
        return rows;
    }

    std::vector<BindingRow> operator()(const TemporalCondition::Or&) const {
        std::vector<const TemporalCondition*> operands;  // rightmost first
        const TemporalCondition* innermost = &whole;
        while (const auto* disjunction = std::get_if<TemporalCondition::Or>(&innermost->kind)) {
            operands.push_back(disjunction->right.get());
            innermost = disjunction->left.get();
        }
        std::vector<BindingRow> rows = match_occurrences(history, i, bindings, *innermost);
        for (auto it = operands.rbegin(); it != operands.rend(); ++it) {
            for (BindingRow& row : match_occurrences(history, i, bindings, **it)) add_distinct(rows, std::move(row));
        }
        return rows;
    }

    std::vector<BindingRow> operator()(const TemporalCondition::Not&) const {
        return holds_once(history, i, bindings, whole);
    }

    std::vector<BindingRow> operator()(const TemporalCondition::Formerly& node) const {
        const std::int64_t length = window_length(node.within.interval());
        std::vector<BindingRow> rows;
        for (std::size_t j = 0; j <= i; ++j) {
            if (!in_window(history, i, j, length)) continue;
            for (BindingRow& row : match_occurrences(history, j, bindings, *node.body)) rows.push_back(std::move(row));
        }
        return rows;
    }

    std::vector<BindingRow> operator()(const TemporalCondition::Previous& node) const {
        if (i == 0) return {};
        const std::int64_t length = window_length(node.within.interval());
        if (!in_window(history, i, i - 1, length)) return {};
        return match_occurrences(history, i - 1, bindings, *node.body);
    }

    std::vector<BindingRow> operator()(const TemporalCondition::Since& node) const {
        const std::int64_t length = window_length(node.within.interval());
        std::vector<BindingRow> rows;
        for (std::size_t j = 0; j <= i; ++j) {
            if (!in_window(history, i, j, length)) continue;
            for (BindingRow& r : match_occurrences(history, j, bindings, *node.right)) {
                const Bindings with_row = extended(bindings, r);
                bool left_throughout = true;
                for (std::size_t k = j + 1; k <= i; ++k) {
                    if (!eval(history, k, with_row, *node.left)) {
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
        return {collect_binding_rows(*bound)};
    }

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
                if (auto value = resolve_operand(bindings, history, i, other)) {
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
        for (BindingRow& row : match_occurrences(history, i, inner, *node.body)) {
            remove_binding(row, name);
            add_distinct(rows, std::move(row));
        }
        return rows;
    }

    std::vector<BindingRow> operator()(const TemporalCondition::Tp& node) const {
        const std::string& name = node.slot.name();
        Value here = Value::of_long(static_cast<std::int64_t>(i));
        auto bound = bindings.find(name);
        if (bound != bindings.end() && !values_equal(bound->second, here)) return {};
        return {BindingRow{{name, std::move(here)}}};
    }

    std::vector<BindingRow> operator()(const TemporalCondition::Call& node) const {
        base::internal_error(fmt::format(
            "match_occurrences reached unresolved macro call `{}` — expansion did not run", node.name));
    }

    std::vector<BindingRow> operator()(const TemporalCondition::Sigil& node) const {
        base::internal_error(
            fmt::format("match_occurrences reached unresolved condition sigil `{}{}` — expansion did not run",
                        node.binder ? '$' : '?', node.name));
    }

    std::vector<BindingRow> operator()(const TemporalCondition::Refine&) const {
        base::internal_error(
            "match_occurrences reached an unfolded field-injection refinement — expansion did not run");
    }
};

std::int64_t clamp_to_int64(__int128 total) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    if (total > max) return max;
    if (total < min) return min;
    return static_cast<std::int64_t>(total);
}

}  // namespace

bool rows_equal(const BindingRow& a, const BindingRow& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].first != b[k].first || !values_equal(a[k].second, b[k].second)) return false;
    }
    return true;
}

std::vector<BindingRow> match_occurrences(History history, std::size_t position,
                                          const Bindings& bindings,
                                          const TemporalCondition& condition) {
    require_position(history, position, "match_occurrences");
    return std::visit(Enumerator{history, position, bindings, condition}, condition.kind);
}

std::optional<Value> resolve_operand(const Bindings& bindings, History history, std::size_t position,
                                     const Term& term) {
    const auto* aggregate_term = std::get_if<Term::AggregateTerm>(&term.value);
    if (aggregate_term == nullptr) return resolve_term(bindings, term);
    const Aggregate& aggregate = *aggregate_term->aggregate;
    if (const auto* call = std::get_if<Aggregate::Call>(&aggregate.kind)) {
        base::internal_error(
            fmt::format("eval reached unresolved macro call `{}` — expansion did not run", call->name));
    }
    const auto* sum = std::get_if<Aggregate::Sum>(&aggregate.kind);
    const auto& binders = sum != nullptr ? sum->binders : std::get<Aggregate::Count>(aggregate.kind).binders;
    const TemporalCondition& body = sum != nullptr ? *sum->body : *std::get<Aggregate::Count>(aggregate.kind).body;

    // The `for` binders are fresh inside the body, whatever an outer scope bound.
    Bindings inner = bindings;
    for (const TypedBinder& binder : binders) inner.erase(binder.slot.name());
    const std::vector<BindingRow> rows = match_occurrences(history, position, inner, body);
    const std::vector<BindingRow> distinct = distinct_rows(rows, binders);
    if (sum == nullptr) return Value::of_long(static_cast<std::int64_t>(distinct.size()));

    const std::string& summed = sum->bound_var.name();
    // Wide enough for any number of 64-bit addends this process can hold.
    __int128 total = 0;
    for (const BindingRow& row : distinct) {
        auto pair = std::find_if(row.begin(), row.end(), [&](const auto& p) { return p.first == summed; });
        if (pair == row.end()) continue;
        if (const auto* n = pair->second.if_long()) total += *n;
    }
    return Value::of_long(clamp_to_int64(total));
}

std::vector<BindingRow> distinct_rows(std::span<const BindingRow> rows,
                                      std::span<const TypedBinder> binders) {
    std::vector<BindingRow> distinct;
    for (const BindingRow& row : rows) add_distinct(distinct, find_bound_values(binders, row));
    return distinct;
}

BindingRow find_bound_values(std::span<const TypedBinder> binders, const BindingRow& row) {
    BindingRow projected;
    for (const TypedBinder& binder : binders) {
        if (auto pair = find_bound_value(row, binder.slot)) projected.push_back(std::move(*pair));
    }
    return projected;
}

std::optional<std::pair<std::string, Value>> find_bound_value(const BindingRow& row,
                                                              const BinderSlot& slot) {
    const std::string& name = slot.name();
    for (const auto& pair : row) {
        if (pair.first == name) return pair;
    }
    return std::nullopt;
}

void remove_binding(BindingRow& row, std::string_view name) {
    std::erase_if(row, [&](const auto& pair) { return pair.first == name; });
}

BindingRow collect_binding_rows(const Bindings& bindings) {
    return BindingRow(bindings.begin(), bindings.end());
}

}  // namespace kestrum
