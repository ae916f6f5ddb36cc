// Enumerating the occurrences of a condition, and the aggregates over them:
// the entry points (the rules live in judge.cc) and the row helpers.
//
// Duplicates are dropped only where the rule says so (`||`, `since`,
// `exists` and an aggregate's projection).
#include "interpreter/occurrences.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <variant>

#include "base/keyed_hash.h"
#include "base/internal_error.h"

#include "interpreter/judge.h"

namespace kestrum {
// Each pair of the row overrides any outer binding of the same name; if the row names a variable
// twice, its later pair is the one kept.
Bindings with_row(const Bindings& bindings, const BindingRow& row) {
    Bindings out = bindings;
    for (const auto& [name, value] : row) out.insert_or_assign(name, value);
    return out;
}

// Each name of `s` is searched linearly in what has been combined so far. Worked: r = [(x,1)] with
// s = [(y,2),(x,1)] gives [(x,1),(y,2)]; the same r with s = [(x,2)] gives nullopt.
std::optional<BindingRow> combine_rows(const BindingRow& r, const BindingRow& s) {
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

// Saturates rather than wraps: a total of 2^63 comes back as the int64 maximum, and one below
// -2^63 as the minimum.
std::int64_t clamp_to_int64(__int128 total) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    if (total > max) return max;
    if (total < min) return min;
    return static_cast<std::int64_t>(total);
}

AggregateParts aggregate_parts(const Aggregate& aggregate, const Bindings& bindings) {
    // A macro call here means expansion was skipped. Past this check the kind is taken to be a sum
    // or a count, and the binders and body come from whichever one it is.
    if (const auto* call = std::get_if<Aggregate::Call>(&aggregate.kind)) {
        base::internal_error(
            fmt::format("eval reached unresolved macro call `{}` — expansion did not run", call->name));
    }
    AggregateParts parts;
    parts.sum = std::get_if<Aggregate::Sum>(&aggregate.kind);
    parts.count = std::get_if<Aggregate::Count>(&aggregate.kind);
    parts.binders = parts.sum != nullptr ? &parts.sum->binders : &parts.count->binders;
    parts.body = parts.sum != nullptr ? parts.sum->body.get() : parts.count->body.get();
    // The `for` binders are fresh inside the body, whatever an outer scope bound.
    parts.inner = bindings;
    // Erasing these names makes the body bind them anew: with x already bound to 3 outside, `count
    // for x` still counts every x the body finds, not only 3.
    for (const TypedBinder& binder : *parts.binders) parts.inner.erase(binder.slot.name());
    return parts;
}

std::string row_key(const BindingRow& row) {
    std::string key;
    for (const auto& [name, value] : row) {
        // The length prefix keeps name boundaries apart, so the names `ab`,`c` and `a`,`bc` never
        // give one key. Pair order is part of the key, as it is for rows_equal.
        key += std::to_string(name.size());
        key += ':';
        key += name;
        append_equality_key(key, value);
    }
    return key;
}

bool rows_equal(const BindingRow& a, const BindingRow& b) {
    if (a.size() != b.size()) return false;
    // Order matters: the same pairs in another order are unequal.
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].first != b[k].first || !values_equal(a[k].second, b[k].second)) return false;
    }
    return true;
}

std::vector<BindingRow> match_occurrences(History history, std::size_t position,
                                          const Bindings& bindings,
                                          const TemporalCondition& condition) {
    // A fresh Judge for each call, so no state carries over from one call to the next.
    Judge judge(history, JUDGE_UNLIMITED);
    return judge.rows(position, bindings, condition);
}

std::optional<Value> resolve_operand(const Bindings& bindings, History history, std::size_t position,
                                     const Term& term) {
    Judge judge(history, JUDGE_UNLIMITED);
    return judge.operand(bindings, position, term);
}

std::vector<BindingRow> distinct_rows(std::span<const BindingRow> rows,
                                      std::span<const TypedBinder> binders) {
    std::vector<BindingRow> distinct;
    std::unordered_set<std::string, base::TextHash> seen;
    // Projection comes before the duplicate check: the rows [(x,1),(y,2)] and [(x,1),(y,3)] under
    // the binder x give the single row [(x,1)].
    for (const BindingRow& row : rows) {
        BindingRow projected = find_bound_values(binders, row);
        if (seen.insert(row_key(projected)).second) distinct.push_back(std::move(projected));
    }
    return distinct;
}

BindingRow find_bound_values(std::span<const TypedBinder> binders, const BindingRow& row) {
    BindingRow projected;
    // Binder order, not row order, decides the order of the output.
    for (const TypedBinder& binder : binders) {
        if (auto pair = find_bound_value(row, binder.slot)) projected.push_back(std::move(*pair));
    }
    return projected;
}

std::optional<std::pair<std::string, Value>> find_bound_value(const BindingRow& row,
                                                              const BinderSlot& slot) {
    const std::string& name = slot.name();
    for (const auto& pair : row) {
        // A copy of the first matching pair; any later pair of the same name is never seen.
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
