// Time points never decrease here, so a window of position i is the
// stretch of positions from the first whose time point it reaches up to i,
// and the nearer in time of two positions is the nearer in the history.
#include "authorize/joined_look_back.h"

#include <algorithm>
#include <iterator>

#include "interpreter/eval.h"

namespace kestrum {
namespace {

// Positions added before the lists are swept, at least: a sweep costs what
// is kept, so it waits until as many were added.
constexpr std::size_t FORGET_LEAST = 64;

// Whether a position of X at time point `then` may still answer at `now` or
// later: a position of A in W1's window reaches it within W2.
bool reaches(std::int64_t now, std::int64_t then, std::int64_t outer, std::int64_t inner) {
    if (admits_nothing(outer) || admits_nothing(inner)) return false;
    if (outer == UNBOUNDED_WINDOW || inner == UNBOUNDED_WINDOW) return true;
    // then <= now and both lengths are at least 0: gap and sum fit 64 unsigned bits.
    const std::uint64_t gap = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(then);
    return gap <= static_cast<std::uint64_t>(outer) + static_cast<std::uint64_t>(inner);
}

}  // namespace

void JoinedLookBack::add(Marks& marks, const std::string& key, std::size_t position) {
    auto& positions = marks[key];
    if (positions.empty() || positions.back() != position) positions.push_back(position);
    ++added_;
}

bool JoinedLookBack::holds(History history, std::size_t i, const std::string* outer_key,
                           const std::string* inner_key) {
    const std::string every(EVERY);
    // The marks of the valuation's key and those of every valuation, each once.
    const auto lists = [&](const Marks& marks, const std::string* key) {
        std::vector<const std::vector<std::size_t>*> found;
        for (const std::string* k : {key, &every}) {
            if (k == nullptr || (k == &every && key != nullptr && *key == every)) continue;
            if (auto entry = marks.find(*k); entry != marks.end()) found.push_back(&entry->second);
        }
        return found;
    };
    const auto outer = lists(outer_marks_, outer_key);
    const auto inner = lists(inner_marks_, inner_key);
    for (const auto* a : outer) {
        for (const auto* x : inner) {
            if (joined(history, i, *a, *x)) return true;
        }
    }
    return false;
}

bool JoinedLookBack::joined(History history, std::size_t i, const std::vector<std::size_t>& outer,
                            const std::vector<std::size_t>& inner) {
    const auto first = std::partition_point(outer.begin(), outer.end(),
                                            [&](std::size_t p) { return !in_window(history, i, p, outer_); });
    if (first == outer.end()) return false;
    const std::size_t p0 = *first;
    // A mark of X at or before p0: the newest is the nearest to every p from p0 on.
    const auto after = std::upper_bound(inner.begin(), inner.end(), p0);
    if (after != inner.begin() && in_window(history, p0, *std::prev(after), inner_)) return true;
    if (after == inner.end()) return false;
    // One after p0 and in W2's window of i lies in it from every p up to i:
    // any p at or after it answers.
    const auto near = std::partition_point(after, inner.end(),
                                           [&](std::size_t q) { return !in_window(history, i, q, inner_); });
    if (near != inner.end() && outer.back() >= *near) return true;
    // Those between p0 and W2's window of i: each paired with the nearest
    // p at or after it, or each p after the first of them with the nearest
    // mark before it, whichever list is shorter there.
    const auto from = std::lower_bound(first, outer.end(), *after);
    const auto marks = static_cast<std::size_t>(near - after);
    const auto positions = static_cast<std::size_t>(outer.end() - from);
    if (marks <= positions) {
        for (auto q = after; q != near; ++q) {
            ++walked_;
            const auto p = std::lower_bound(from, outer.end(), *q);
            if (p != outer.end() && in_window(history, *p, *q, inner_)) return true;
        }
        return false;
    }
    for (auto p = from; p != outer.end(); ++p) {
        ++walked_;
        const auto q = std::prev(std::upper_bound(after, inner.end(), *p));
        if (in_window(history, *p, *q, inner_)) return true;
    }
    return false;
}

void JoinedLookBack::forget(History history, std::size_t now) {
    if (added_ <= std::max(FORGET_LEAST, kept_)) return;
    const std::int64_t time = history.timepoint(now);
    const auto sweep = [&](Marks& marks, const auto& alive) {
        for (auto entry = marks.begin(); entry != marks.end();) {
            auto& positions = entry->second;
            positions.erase(positions.begin(), std::partition_point(positions.begin(), positions.end(),
                                                                    [&](std::size_t p) { return !alive(p); }));
            entry = positions.empty() ? marks.erase(entry) : std::next(entry);
        }
        std::size_t kept = marks.size();
        for (const auto& entry : marks) kept += entry.second.size();
        return kept;
    };
    kept_ = sweep(outer_marks_, [&](std::size_t p) { return in_window(history, now, p, outer_); });
    kept_ += sweep(inner_marks_, [&](std::size_t q) {
        return reaches(time, history.timepoint(q), outer_, inner_);
    });
    added_ = 0;
}

}  // namespace kestrum
