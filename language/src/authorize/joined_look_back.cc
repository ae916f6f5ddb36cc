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
    fails_ = Side{};
    world_ = summaries::Treaps<WorldNode>();
    worlds_.clear();
    ids_.clear();
    walks_.clear();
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
    // Positions come in order: the newest at its time point and on the path to it.
    trees_.add(
        root, time,
        [&](TimeNode& node) {
            node.subtree_newest = std::max(node.subtree_newest, p);
            ++node.subtree_count;
        },
        [&](TimeNode& node) {
            if (node.count++ == 0) node.oldest = p;
            node.newest = p;
        },
        [this](Root n) { pull(n); });
}

void JoinedLookBack::put_negated(const std::string& world, const std::string* fails, std::size_t position,
                                 std::int64_t time) {
    if (fails != nullptr) add(fails_, joined_key(world, *fails), position, time);
    if (!went_back_) {
        add(outer_marks_, world, position, time);
        return;
    }
    ++added_;
    std::uint32_t id = HOLDS_FOR_EVERY;
    if (fails != nullptr) id = ids_.try_emplace(*fails, static_cast<std::uint32_t>(ids_.size() + 1)).first->second;
    const Newest newest{static_cast<std::int64_t>(position), id};
    world_.add(
        worlds_.try_emplace(world, Root{0}).first->second, time,
        [&](WorldNode& node) {
            keep(node.subtree, newest);
            ++node.subtree_count;
        },
        [&](WorldNode& node) {
            keep(node.own, newest);
            ++node.count;
        },
        [this](Root n) { pull_world(n); });
}

void JoinedLookBack::put_reached(const std::string& world, const std::string& reached, const std::string* fails,
                                 std::size_t position, std::int64_t time) {
    const std::string pair = joined_key(world, reached);
    add(outer_marks_, pair, position, time);
    if (fails != nullptr) add(fails_, joined_key(pair, *fails), position, time);
}

// Keeps `n` in `top`: the newest, and the newest of a valuation other than its.
void JoinedLookBack::keep(TopTwo& top, Newest n) {
    if (n.position > top[0].position) {
        if (n.id != top[0].id) top[1] = top[0];
        top[0] = n;
    } else if (n.id != top[0].id && n.position > top[1].position) {
        top[1] = n;
    }
}

// The newest position of `top` where the valuation `id` does not fail; -1 where none.
std::int64_t JoinedLookBack::newest_but(const TopTwo& top, std::uint32_t id) {
    return top[0].id != id || top[0].position < 0 ? top[0].position : top[1].position;
}

void JoinedLookBack::pull_world(Root n) {
    WorldNode& node = world_.nodes[n];
    node.subtree = node.own;
    for (const Root child : {node.left, node.right}) {
        for (const Newest& newest : world_.nodes[child].subtree) keep(node.subtree, newest);
    }
    world_.pull_count(n);
}

JoinedLookBack::TopTwo JoinedLookBack::world_between(Root world, std::int64_t from, std::int64_t to) const {
    TopTwo top{};
    const auto take = [&](const TopTwo& part) {
        for (const Newest& newest : part) keep(top, newest);
    };
    world_.visit_range(
        world, from, to, [&](const WorldNode& node) { take(node.own); },
        [&](const WorldNode& node) { take(node.subtree); });
    return top;
}

void JoinedLookBack::pull(Root n) {
    TimeNode& node = trees_.nodes[n];
    const TimeNode& left = trees_.nodes[node.left];
    const TimeNode& right = trees_.nodes[node.right];
    node.subtree_oldest = std::min({left.subtree_oldest, node.oldest, right.subtree_oldest});
    node.subtree_newest = std::max({left.subtree_newest, node.newest, right.subtree_newest});
    node.subtree_times = left.subtree_times + 1 + right.subtree_times;
    trees_.pull_count(n);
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
                           const std::string* inner_key, const std::string* fails_key) {
    const std::string every(EVERY);
    // The keys of the valuation and of every valuation, each once.
    const auto keys = [&](const std::string* key) {
        std::vector<const std::string*> found;
        if (key != nullptr) found.push_back(key);
        if (key == nullptr || *key != every) found.push_back(&every);
        return found;
    };
    if (shape_ != Shape::Plain) {
        if (outer_key == nullptr) return false;
        for (const std::string* x : keys(inner_key)) {
            if (shape_ == Shape::Negated ? pair_holds(history, i, *outer_key, fails_key, *x)
                                         : reached_holds(history, i, *outer_key, fails_key, *x)) {
                return true;
            }
        }
        return false;
    }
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

bool JoinedLookBack::pair_holds(History history, std::size_t i, const std::string& world_key,
                                const std::string* fails_key, const std::string& inner_key) {
    const std::string fails = fails_key == nullptr ? std::string() : joined_key(world_key, *fails_key);
    if (went_back_) {
        auto inner = inner_marks_.trees.find(inner_key);
        auto world = worlds_.find(world_key);
        if (inner == inner_marks_.trees.end() || world == worlds_.end()) return false;
        Root failing = 0;
        std::uint32_t id = FAILS_NOWHERE;
        if (fails_key != nullptr) {
            if (auto found = fails_.trees.find(fails); found != fails_.trees.end()) failing = found->second;
            if (auto found = ids_.find(*fails_key); found != ids_.end()) id = found->second;
        }
        return gone_back_apart(history, i, world->second, id, failing, inner->second);
    }
    auto inner = inner_marks_.positions.find(inner_key);
    auto world = outer_marks_.positions.find(world_key);
    if (inner == inner_marks_.positions.end() || world == outer_marks_.positions.end()) return false;
    const std::vector<std::size_t>* failing = nullptr;
    if (fails_key != nullptr) {
        if (auto found = fails_.positions.find(fails); found != fails_.positions.end()) failing = &found->second;
    }
    // Per pair: the inner valuation's key, then the world's and the failing one's.
    const std::string pair = joined_key(inner_key, joined_key(world_key, fails_key == nullptr ? "" : *fails_key));
    std::size_t& from = walks_.try_emplace(pair, std::size_t{0}).first->second;
    return in_order_apart(history, i, world->second, failing, inner->second, from);
}

// Beside `previous`: the positions in W1's window where A's operands and
// the `previous` hold for the pair outnumber those where the negation fails
// for the valuation asked, which lie among them.
bool JoinedLookBack::reached_holds(History history, std::size_t i, const std::string& world_key,
                                   const std::string* fails_key, const std::string& inner_key) const {
    const std::string pair = joined_key(world_key, inner_key);
    const std::int64_t reached = counted(history, i, outer_marks_, pair);
    return reached > 0 && (fails_key == nullptr || reached > counted(history, i, fails_, joined_key(pair, *fails_key)));
}

// The positions of `key` in W1's window of `i`.
std::int64_t JoinedLookBack::counted(History history, std::size_t i, const Side& side, const std::string& key) const {
    if (admits_nothing(outer_)) return 0;
    if (went_back_) {
        const auto tree = side.trees.find(key);
        if (tree == side.trees.end()) return 0;
        const std::int64_t now = history.timepoint(i);
        return trees_.counted_between(tree->second, before(now, span_of(outer_)), now);
    }
    const auto list = side.positions.find(key);
    if (list == side.positions.end()) return 0;
    const std::vector<std::size_t>& positions = list->second;
    return positions.end() - std::partition_point(positions.begin(), positions.end(),
                                                  [&](std::size_t p) { return !in_window(history, i, p, outer_); });
}

// From the window's first position or where the pair's last walk stopped
// (`from`): each next position where the operands beside the negation hold
// (`world`) that X reaches within W2 opens the stretch X's position reaches
// from there, asked whether A's failures fill the world's positions in it;
// `from` moves past those they fill. A world position X does not reach
// moves on to X's next position. A filled stretch holds a position where
// the negation fails for the pair, each passed once for the few pairs an
// event names.
bool JoinedLookBack::in_order_apart(History history, std::size_t i, const std::vector<std::size_t>& world,
                                    const std::vector<std::size_t>* fails, const std::vector<std::size_t>& inner,
                                    std::size_t& from) {
    if (admits_nothing(outer_) || admits_nothing(inner_)) return false;
    // The first position of the window, and the last from `s` that `q` reaches.
    const auto first_where = [&](std::size_t low, std::size_t high, const auto& inside) {
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (inside(middle)) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        return low;
    };
    const auto count = [](const std::vector<std::size_t>* positions, std::size_t low, std::size_t high) {
        if (positions == nullptr) return std::ptrdiff_t{0};
        const auto first = std::lower_bound(positions->begin(), positions->end(), low);
        return std::upper_bound(first, positions->end(), high) - first;
    };
    const std::size_t first = first_where(0, i, [&](std::size_t p) { return in_window(history, i, p, outer_); });
    std::size_t s = std::max(first, from);
    while (s <= i) {
        const auto w = std::lower_bound(world.begin(), world.end(), s);
        if (w == world.end() || *w > i) break;
        s = *w;
        ++walked_;
        const auto next = std::upper_bound(inner.begin(), inner.end(), s);
        if (next == inner.begin() || !in_window(history, s, *std::prev(next), inner_)) {
            if (next == inner.end() || *next > i) break;
            s = *next;
            continue;
        }
        const std::size_t q = *std::prev(next);
        const std::size_t end =
            first_where(s, i + 1, [&](std::size_t p) { return !in_window(history, p, q, inner_); }) - 1;
        if (count(&world, s, end) > count(fails, s, end)) {
            from = s;
            return true;
        }
        s = end + 1;
    }
    from = i + 1;
    return false;
}

// Once time went back: a position p of the window where A holds for the
// valuation asked (in `world`, and not failing for `id`), with a position
// of X at or before it within W2 of it. Either each time point t of X in
// reach is asked for the newest such p in [t, t + W2] (from the world's two
// newest of different failing valuations), or each time point of the
// window with such a p for the oldest X in W2 before it, whichever has fewer.
bool JoinedLookBack::gone_back_apart(History history, std::size_t i, Root world, std::uint32_t id, Root fails,
                                     Root inner) {
    if (admits_nothing(outer_) || admits_nothing(inner_)) return false;
    const std::int64_t now = history.timepoint(i);
    const std::int64_t outer_from = before(now, span_of(outer_));
    const std::int64_t inner_from = before(now, span_of(outer_) + span_of(inner_));
    const std::size_t marks = between(inner, inner_from, now).times;
    const std::int64_t held =
        world_.counted_between(world, outer_from, now) - trees_.counted_between(fails, outer_from, now);
    if (marks == 0 || held == 0) return false;
    if (marks <= static_cast<std::size_t>(held)) {
        return any_between(inner, inner_from, now, [&](const TimeNode& q) {
            ++walked_;
            const std::int64_t from = std::max(q.key, outer_from);
            const std::int64_t to = std::min(after(q.key, inner_), now);
            return from <= to && newest_but(world_between(world, from, to), id) >= q.oldest;
        });
    }
    return any_held(world, outer_from, now, id, [&](const WorldNode& p) {
        ++walked_;
        return between(inner, before(p.key, span_of(inner_)), p.key).oldest <= newest_but(p.own, id);
    });
}

// Whether `each` holds for some time point in [from, to] where A holds for
// `id`, walked in order, passing over the subtrees where it holds nowhere.
template <class Each>
bool JoinedLookBack::any_held(Root n, std::int64_t from, std::int64_t to, std::uint32_t id, const Each& each) const {
    if (n == 0) return false;
    const WorldNode& node = world_.nodes[n];
    if (newest_but(node.subtree, id) < 0) return false;
    if (node.key > from && any_held(node.left, from, to, id, each)) return true;
    if (node.key >= from && node.key <= to && newest_but(node.own, id) >= 0 && each(node)) return true;
    return node.key < to && any_held(node.right, from, to, id, each);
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
    kept_ += sweep(fails_.positions, [&](std::size_t p) { return in_window(history, now, p, outer_); });
    kept_ += sweep(inner_marks_.positions, [&](std::size_t q) {
        return reaches(time, history.timepoint(q), outer_, inner_);
    });
    // A pair's walk that stopped before the window of `now` starts from the window again.
    std::erase_if(walks_, [&](const auto& entry) { return entry.second > now || !in_window(history, now, entry.second, outer_); });
    kept_ += walks_.size();
    added_ = 0;
}

}  // namespace kestrum
