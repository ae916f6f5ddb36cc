// Enumerating the occurrences of a condition, and the aggregates over them:
// the entry points (the rules live in judge.cc) and the row helpers.
//
// Duplicates are dropped only where the rule says so (`||`, `since`,
// `exists` and an aggregate's projection).
#include "interpreter/occurrences.h"

#include <algorithm>
#include <unordered_set>

#include "interpreter/judge.h"

namespace kestrum {
std::string row_key(const BindingRow& row) {
    std::string key;
    for (const auto& [name, value] : row) {
        key += std::to_string(name.size());
        key += ':';
        key += name;
        append_equality_key(key, value);
    }
    return key;
}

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
    Judge judge(history);
    return judge.rows(position, bindings, condition);
}

std::optional<Value> resolve_operand(const Bindings& bindings, History history, std::size_t position,
                                     const Term& term) {
    Judge judge(history);
    return judge.operand(bindings, position, term);
}

std::vector<BindingRow> distinct_rows(std::span<const BindingRow> rows,
                                      std::span<const TypedBinder> binders) {
    std::vector<BindingRow> distinct;
    std::unordered_set<std::string> seen;
    for (const BindingRow& row : rows) {
        BindingRow projected = find_bound_values(binders, row);
        if (seen.insert(row_key(projected)).second) distinct.push_back(std::move(projected));
    }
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
