// While time points never decrease, a window of position i is the stretch
// of positions from the first whose time point it reaches up to i, and the
// nearer in time of two positions is the nearer in the history. Once they
// went back, windows are ranges of time points, and positions are compared
// besides.
#include "authorize/joined_look_back.h"

#include <algorithm>
#include <iterator>
#include <limits>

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

// The earliest time point within `length` before `t`, and the latest after it.
std::int64_t before(std::int64_t t, __int128 length) {
    return static_cast<std::int64_t>(std::max<__int128>(std::numeric_limits<std::int64_t>::min(), t - length));
}
std::int64_t after(std::int64_t t, std::int64_t length) {
    if (length == UNBOUNDED_WINDOW) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::min<__int128>(std::numeric_limits<std::int64_t>::max(), __int128{t} + length));
}
// A window's length as a number to add up: an unbounded one past every gap of two time points.
__int128 span_of(std::int64_t length) {
    return length == UNBOUNDED_WINDOW ? -__int128{std::numeric_limits<std::int64_t>::min()} * 2 : __int128{length};
}

}  // namespace

void JoinedLookBack::restart(bool went_back) {
    outer_marks_ = Side{};
    inner_marks_ = Side{};
    trees_ = summaries::Treaps<TimeNode>();
    went_back_ = went_back;
    added_ = kept_ = 0;
}

void JoinedLookBack::add(Side& side, const std::string& key, std::size_t position, std::int64_t time) {
    ++added_;
    if (!went_back_) {
        auto& positions = side.positions[key];
        if (positions.empty() || positions.back() != position) positions.push_back(position);
        return;
    }
    const auto p = static_cast<std::int64_t>(position);
    Root& root = side.trees.try_emplace(key, Root{0}).first->second;
    if (trees_.find(root, time) != 0) {
        // Positions come in order: the newest at its time point and on the path to it.
        for (Root n = root;;) {
            TimeNode& node = trees_.nodes[n];
            node.subtree_newest = std::max(node.subtree_newest, p);
            if (node.key == time) {
                node.newest = p;
                return;
            }
            n = time < node.key ? node.left : node.right;
        }
    }
    const Root x = trees_.make(time);
    TimeNode& node = trees_.nodes[x];
    node.oldest = node.newest = p;
    root = trees_.insert(root, x, [this](Root n) { pull(n); });
}

void JoinedLookBack::pull(Root n) {
    TimeNode& node = trees_.nodes[n];
    const TimeNode& left = trees_.nodes[node.left];
    const TimeNode& right = trees_.nodes[node.right];
    node.subtree_oldest = std::min({left.subtree_oldest, node.oldest, right.subtree_oldest});
    node.subtree_newest = std::max({left.subtree_newest, node.newest, right.subtree_newest});
    node.subtree_times = left.subtree_times + 1 + right.subtree_times;
}

JoinedLookBack::Span JoinedLookBack::own(Root n) const {
    const TimeNode& node = trees_.nodes[n];
    return {node.oldest, node.newest, 1};
}

JoinedLookBack::Span JoinedLookBack::subtree(Root n) const {
    const TimeNode& node = trees_.nodes[n];
    return {node.subtree_oldest, node.subtree_newest, node.subtree_times};
}

JoinedLookBack::Span JoinedLookBack::between(Root n, std::int64_t from, std::int64_t to) const {
    const auto both = [](Span a, Span b) {
        return Span{std::min(a.oldest, b.oldest), std::max(a.newest, b.newest), a.times + b.times};
    };
    while (n != 0 && (trees_.nodes[n].key < from || trees_.nodes[n].key > to)) {
        n = trees_.nodes[n].key < from ? trees_.nodes[n].right : trees_.nodes[n].left;
    }
    if (n == 0) return {};
    Span span = own(n);
    // From the node where the range splits: the left path down to `from`, the right one down to `to`.
    for (Root m = trees_.nodes[n].left; m != 0;) {
        const TimeNode& node = trees_.nodes[m];
        if (node.key < from) {
            m = node.right;
        } else {
            span = both(both(span, own(m)), subtree(node.right));
            m = node.left;
        }
    }
    for (Root m = trees_.nodes[n].right; m != 0;) {
        const TimeNode& node = trees_.nodes[m];
        if (node.key > to) {
            m = node.left;
        } else {
            span = both(both(span, own(m)), subtree(node.left));
            m = node.right;
        }
    }
    return span;
}

// Whether `each` holds for some time point in [from, to], walked in order.
template <class Each>
bool JoinedLookBack::any_between(Root n, std::int64_t from, std::int64_t to, const Each& each) const {
    if (n == 0) return false;
    const TimeNode& node = trees_.nodes[n];
    if (node.key > from && any_between(node.left, from, to, each)) return true;
    if (node.key >= from && node.key <= to && each(node)) return true;
    return node.key < to && any_between(node.right, from, to, each);
}

bool JoinedLookBack::gone_back(History history, std::size_t i, Root outer, Root inner) {
    if (admits_nothing(outer_) || admits_nothing(inner_)) return false;
    const std::int64_t now = history.timepoint(i);
    const std::int64_t outer_from = before(now, span_of(outer_));
    // A mark of X answers through some position of A in W1's window of i.
    const std::int64_t inner_from = before(now, span_of(outer_) + span_of(inner_));
    const Span positions = between(outer, outer_from, now);
    const Span marks = between(inner, inner_from, now);
    if (positions.times == 0 || marks.times == 0) return false;
    if (marks.times <= positions.times) {
        // Each time point of X: the newest position of A at or after its oldest, in both windows.
        return any_between(inner, inner_from, now, [&](const TimeNode& q) {
            ++walked_;
            const std::int64_t from = std::max(q.key, outer_from);
            const std::int64_t to = std::min(after(q.key, inner_), now);
            return from <= to && between(outer, from, to).newest >= q.oldest;
        });
    }
    // Each time point of A: the oldest mark of X in its window, at or before its newest position.
    return any_between(outer, outer_from, now, [&](const TimeNode& p) {
        ++walked_;
        return between(inner, before(p.key, span_of(inner_)), p.key).oldest <= p.newest;
    });
}

bool JoinedLookBack::holds(History history, std::size_t i, const std::string* outer_key,
                           const std::string* inner_key) {
    const std::string every(EVERY);
    // The keys of the valuation and of every valuation, each once.
    const auto keys = [&](const std::string* key) {
        std::vector<const std::string*> found;
        if (key != nullptr) found.push_back(key);
        if (key == nullptr || *key != every) found.push_back(&every);
        return found;
    };
    for (const std::string* a : keys(outer_key)) {
        for (const std::string* x : keys(inner_key)) {
            if (went_back_) {
                auto outer = outer_marks_.trees.find(*a);
                auto inner = inner_marks_.trees.find(*x);
                if (outer != outer_marks_.trees.end() && inner != inner_marks_.trees.end() &&
                    gone_back(history, i, outer->second, inner->second)) {
                    return true;
                }
                continue;
            }
            auto outer = outer_marks_.positions.find(*a);
            auto inner = inner_marks_.positions.find(*x);
            if (outer != outer_marks_.positions.end() && inner != inner_marks_.positions.end() &&
                in_order(history, i, outer->second, inner->second)) {
                return true;
            }
        }
    }
    return false;
}

bool JoinedLookBack::in_order(History history, std::size_t i, const std::vector<std::size_t>& outer,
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
    if (went_back_ || added_ <= std::max(FORGET_LEAST, kept_)) return;
    const std::int64_t time = history.timepoint(now);
    const auto sweep = [&](auto& marks, const auto& alive) {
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
    kept_ = sweep(outer_marks_.positions, [&](std::size_t p) { return in_window(history, now, p, outer_); });
    kept_ += sweep(inner_marks_.positions, [&](std::size_t q) {
        return reaches(time, history.timepoint(q), outer_, inner_);
    });
    added_ = 0;
}

}  // namespace kestrum
