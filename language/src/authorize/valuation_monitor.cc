// Steps, their functions of valuations, and how a look-back's marks move
// (see valuation_monitor.h). Position j lies in the window of position i
// when j <= i, ts(j) <= ts(i) and ts(i) - ts(j) <= W. Kept per look-back,
// per valuation of the terms its operands read:
// - `formerly within W X`: the marks of X, asked for one in the window;
// - `L since within W R`: the marks of R and the newest position where L
//   failed: it holds when a mark of R in the window is at or after that
//   position (R wins at its own position);
// - relativized `since` (breaks: Π and not L): the marks of R' and of the
//   breaks, both in the window: the newest of R' at or after the newest
//   break;
// - relativized `previous`: the marks of X' and of Π before the newest
//   position, both in the window: the newest of X' at or after the newest
//   of Π (X' holds with Π at its own position);
// - `previous within W X`: X's function at the position before.
// While time points never decrease a mark keeps only the newest position,
// so a put sets every valuation the operand holds for to one state; and a
// valuation whose newest mark left the window reads as none, so it joins
// the shared branch again when swept.
#include "authorize/valuation_monitor.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "authorize/counted_breaks.h"
#include "authorize/event_match.h"
#include "authorize/joined_look_back.h"
#include "authorize/look_back_forms.h"
#include "authorize/look_back_monitor.h"
#include "authorize/pinned_forms.h"
#include "authorize/time_marks.h"
#include "authorize/time_sums.h"
#include "base/internal_error.h"
#include "base/keyed_hash.h"
#include "interpreter/eval.h"

namespace kestrum {
namespace {

using C = TemporalCondition;

// The term of a node that branches on none: a leaf, one value for every
// valuation of the terms left.
constexpr std::size_t CONSTANT = std::numeric_limits<std::size_t>::max();

template <class Leaf>
struct Node;
template <class Leaf>
using Ref = std::shared_ptr<Node<Leaf>>;

// A function of valuations: branches per value of `term` that events
// carried, and `other` for every value none of them carried.
template <class Leaf>
struct Node {
    std::size_t term = CONSTANT;
    Leaf leaf{};
    std::unordered_map<std::string, Ref<Leaf>, base::TextHash, std::equal_to<>> values;
    Ref<Leaf> other;

    bool constant() const { return term == CONSTANT; }
    const Ref<Leaf>& child(const std::string& key) const {
        auto found = values.find(key);
        return found == values.end() ? other : found->second;
    }
    // The branch of `key` of `term`, for a node that may not branch on it.
    static const Ref<Leaf>& side(const Ref<Leaf>& node, std::size_t term, const std::string& key) {
        return node->term == term ? node->child(key) : node;
    }
    static const Ref<Leaf>& side_other(const Ref<Leaf>& node, std::size_t term) {
        return node->term == term ? node->other : node;
    }
};

// A valuation: per term, its value's key, or none for a value that names
// nothing (it matches no event, as a value none carried).
using Valuation = std::vector<std::optional<std::string>>;

template <class Leaf>
const Node<Leaf>& at(const Ref<Leaf>& root, const Valuation& valuation) {
    const Node<Leaf>* node = root.get();
    while (!node->constant()) {
        const auto& key = valuation[node->term];
        node = (key ? node->child(*key) : node->other).get();
    }
    return *node;
}

// Whether two branches are known to be the same function: one node, or
// leaves alike.
template <class Leaf, class Same>
bool alike(const Ref<Leaf>& a, const Ref<Leaf>& b, Same same) {
    return a == b || (a->constant() && b->constant() && same(a->leaf, b->leaf));
}

// What a node keeps for every valuation below it goes to the branch that
// takes its place (see `Marks::counted`); values of steps keep nothing.
template <class Leaf>
void hand_down(Node<Leaf>&, Ref<Leaf>&) {}
struct Marks;
void hand_down(Node<Marks>& node, Ref<Marks>& other);

// Drops the branches alike the shared one; a node left with none is that one.
template <class Leaf, class Same>
void settle(Ref<Leaf>& node, Same same) {
    std::erase_if(node->values, [&](const auto& entry) { return alike(entry.second, node->other, same); });
    if (node->values.empty()) {
        Ref<Leaf> other = node->other;
        hand_down(*node, other);
        node = std::move(other);
    }
}

// Values of steps at one event: never changed once made.
using Truth = Ref<bool>;

bool same_truth(bool a, bool b) { return a == b; }

const Truth& truth(bool value) {
    static const Truth yes = [] {
        auto node = std::make_shared<Node<bool>>();
        node->leaf = true;
        return node;
    }();
    static const Truth no = std::make_shared<Node<bool>>();
    return value ? yes : no;
}

// True where the valuation of `terms` (sorted) is `keys`, false elsewhere.
Truth point(const std::vector<std::size_t>& terms, const std::vector<std::string>& keys) {
    Truth node = truth(true);
    for (std::size_t k = terms.size(); k-- > 0;) {
        auto up = std::make_shared<Node<bool>>();
        up->term = terms[k];
        up->values.emplace(keys[terms[k]], std::move(node));
        up->other = truth(false);
        node = std::move(up);
    }
    return node;
}

Truth negate(const Truth& f) {
    if (f->constant()) return truth(!f->leaf);
    auto node = std::make_shared<Node<bool>>();
    node->term = f->term;
    for (const auto& [key, part] : f->values) node->values.emplace(key, negate(part));
    node->other = negate(f->other);
    return node;
}

// `f && g` (`conjoin`) or `f || g`: branches on the union of both.
Truth combine(bool conjoin, const Truth& f, const Truth& g) {
    const bool absorbing = !conjoin;
    if (f->constant()) return f->leaf == absorbing ? f : g;
    if (g->constant()) return g->leaf == absorbing ? g : f;
    const std::size_t t = std::min(f->term, g->term);
    Truth node = std::make_shared<Node<bool>>();
    node->term = t;
    using N = Node<bool>;
    if (f->term == t) {
        for (const auto& [key, part] : f->values) node->values.emplace(key, combine(conjoin, part, N::side(g, t, key)));
    }
    if (g->term == t) {
        for (const auto& [key, part] : g->values) {
            if (!node->values.contains(key)) node->values.emplace(key, combine(conjoin, N::side(f, t, key), part));
        }
    }
    node->other = combine(conjoin, N::side_other(f, t), N::side_other(g, t));
    settle(node, same_truth);
    return node;
}

// Whether time point `time` lies in the window of `now`.
bool inside(std::int64_t now, std::int64_t time, std::int64_t length) {
    return time <= now && !admits_nothing(length) && gap_within(now, time, length);
}

constexpr std::size_t NO_POSITION = std::numeric_limits<std::size_t>::max();
constexpr std::uint8_t HELD = 1;

// What one valuation keeps of a look-back's operand: the newest position at
// which it held, and once time points went back (where windows are read)
// every time point.
struct Marks {
    std::int64_t time = 0;
    std::size_t position = NO_POSITION;
    TimeMarks every;
    // In a counted trie (`Trie::counts`), at any node, leaf or not: breaks
    // put at once for every valuation below it, by time point in versions,
    // one fewer where a node below differs. Kept by nodes of the values
    // events named, never by a shared branch, so that a branch made from
    // one copies none.
    BreakDiffs counted;

    // The newest position whose time point lies in the window of `now`.
    std::optional<std::size_t> newest_within(std::int64_t now, std::int64_t length, bool kept_every) const {
        // The newest put is the newest of all: inside the window, it answers.
        if (position != NO_POSITION && inside(now, time, length)) return position;
        if (kept_every) {
            auto mark = every.newest_within(now, length);
            return mark ? std::optional<std::size_t>(mark->position) : std::nullopt;
        }
        return std::nullopt;
    }
    std::optional<std::size_t> newest() const {
        return position == NO_POSITION ? std::nullopt : std::optional<std::size_t>(position);
    }
};

bool same_marks(const Marks& a, const Marks& b) {
    return a.position == b.position && a.time == b.time && a.every.same_marks(b.every) && a.counted == b.counted;
}

void own(Ref<Marks>& node) {
    if (node.use_count() != 1) node = std::make_shared<Node<Marks>>(*node);
}

const Ref<Marks>& no_marks() {
    static const Ref<Marks> none = std::make_shared<Node<Marks>>();
    return none;
}

// Moves the breaks counted at one node for every valuation below it to
// another that stands for the same valuations and counts none of its own.
void move_counted(Marks& from, Marks& to) {
    if (!to.counted.positions.empty()) base::internal_error("ValuationMonitor: counted breaks in a shared branch");
    to.counted = std::exchange(from.counted, BreakDiffs{});
}

void hand_down(Node<Marks>& node, Ref<Marks>& other) {
    if (node.leaf.counted.positions.empty()) return;
    own(other);
    move_counted(node.leaf, other->leaf);
}

// `s` made to branch on `t`, every valuation reading as before: its breaks
// counted for all below stay with the new node, not with its shared branch.
void branch_on(Ref<Marks>& s, std::size_t t) {
    auto split = std::make_shared<Node<Marks>>();
    split->term = t;
    if (!s->leaf.counted.positions.empty()) {
        own(s);
        move_counted(s->leaf, split->leaf);
    }
    split->other = std::move(s);
    s = std::move(split);
}

// Operands of a trie's newest puts kept to bound where its look-back can
// answer (`ValuationMonitor::judged`): a look-back whose newest breaks are
// older than these reads its whole trie.
constexpr std::size_t RECENT_PUTS = 8;

// A look-back's marks of one operand over every valuation.
struct Trie {
    Ref<Marks> root = no_marks();
    bool every = false;      // every time point kept
    std::size_t grown = 0;   // branches made since it was last swept
    std::size_t kept = 0;    // branches it kept then
    // The operands of the newest puts that marked some valuation, oldest
    // first, and the newest position of one let go of before them.
    std::vector<std::pair<std::size_t, Truth>> recent{};
    std::size_t forgotten = NO_POSITION;
    // Breaks of a look-back no other reads, once time points went back:
    // where an operand holds for every value of a term but those the event
    // names, its break is counted once at the node that branches on that
    // term (`Marks::counted`), one fewer at the values named where it fails,
    // not marked in each value kept. Operands of other shapes are marked
    // as in any trie.
    bool counts = false;
    TimeSums sums{};  // of every node's counted breaks
};

// Puts the event's mark into the valuations where the operand holds.
struct Put {
    std::int64_t now;
    std::size_t position;
    bool every;
    Ref<Marks> reset;  // the one state of every valuation set alike, made when first needed
    std::size_t moved = 0;
    std::size_t grown = 0;
    // Branches visited that the event's operand does not name, and where it
    // reads other terms below them (a put into every branch kept, once time
    // went back, costs a mark each and is not counted).
    std::size_t visited = 0;

    const Ref<Marks>& fresh() {
        if (!reset) {
            reset = std::make_shared<Node<Marks>>();
            reset->leaf.time = now;
            reset->leaf.position = position;
        }
        return reset;
    }
    // Every valuation below `s`, once time points went back.
    void all(Ref<Marks>& s) {
        own(s);
        if (s->constant()) {
            s->leaf.time = now;
            s->leaf.position = position;
            s->leaf.every.put(now, position, HELD, true);
            ++moved;
            return;
        }
        for (auto& entry : s->values) all(entry.second);
        all(s->other);
    }
    void operator()(Ref<Marks>& s, const Truth& x) {
        if (x->constant()) {
            if (!x->leaf) return;
            if (every) {
                all(s);
            } else {
                s = fresh();
                ++moved;
            }
            return;
        }
        const std::size_t t = x->term;
        if (!s->constant() && s->term < t) {
            // The operand reads the same for every value of the term `s`
            // branches on first: each branch takes it.
            own(s);
            visited += s->values.size();
            for (auto& entry : s->values) (*this)(entry.second, x);
            (*this)(s->other, x);
            settle(s, same_marks);
            return;
        }
        if (s->constant() || s->term > t) {
            branch_on(s, t);
        } else {
            own(s);
        }
        Node<Marks>& node = *s;
        const Truth& rest = x->other;
        if (rest->constant() && rest->leaf && !every) {
            // Every value the event does not name is set alike: into the shared branch.
            std::erase_if(node.values, [&](const auto& entry) { return !x->values.contains(entry.first); });
        } else if (!(rest->constant() && !rest->leaf)) {
            if (!rest->constant()) visited += node.values.size();
            for (auto& [key, child] : node.values) {
                if (!x->values.contains(key)) (*this)(child, rest);
            }
        }
        for (const auto& [key, part] : x->values) {
            // A value first named here read as the shared branch until now.
            auto [entry, made] = node.values.try_emplace(key, node.other);
            grown += made ? 1 : 0;
            (*this)(entry->second, part);
        }
        (*this)(node.other, rest);
        for (const auto& [key, part] : x->values) {
            auto entry = node.values.find(key);
            if (entry != node.values.end() && alike(entry->second, node.other, same_marks)) node.values.erase(entry);
        }
        if (node.values.empty()) {
            Ref<Marks> other = node.other;
            hand_down(node, other);
            s = std::move(other);
        }
    }
};

// Whether `x` can be counted into `s`: at every node it holds alike for all
// values it does not name, and `s` branches on no term before it there.
bool countable(const Ref<Marks>& s, const Truth& x) {
    if (x->constant()) return true;
    if (!x->other->constant() || (!s->constant() && s->term < x->term)) return false;
    return std::all_of(x->values.begin(), x->values.end(), [&](const auto& entry) {
        return countable(Node<Marks>::side(s, x->term, entry.first), entry.second);
    });
}

// Counts `weight` breaks at the event into every valuation below `s` where
// `x` holds (where it fails when `negated`), `countable` told: a record per
// node the event's values name, whatever the values kept.
struct CountedPut {
    TimeSums& sums;
    std::int64_t now;
    std::size_t position;
    std::size_t moved = 0;

    void operator()(Ref<Marks>& s, const Truth& x, std::int32_t weight, bool negated) {
        if (x->constant()) {
            if (x->leaf == negated) return;
            own(s);
            s->leaf.counted.differ(sums, now, position, weight);
            ++moved;
            return;
        }
        const std::size_t t = x->term;
        if (s->constant() || s->term > t) {
            branch_on(s, t);
        } else {
            own(s);
        }
        Node<Marks>& node = *s;
        const bool rest = x->other->leaf != negated;
        if (rest) {
            // Once here for all, and back out of the values named where they fail.
            node.leaf.counted.differ(sums, now, position, weight);
            ++moved;
        }
        for (const auto& [key, part] : x->values) {
            auto entry = node.values.try_emplace(key, node.other).first;
            if (rest) {
                (*this)(entry->second, part, -weight, !negated);
            } else {
                (*this)(entry->second, part, weight, negated);
            }
            if (alike(entry->second, node.other, same_marks)) node.values.erase(entry);
        }
        if (node.values.empty()) {
            Ref<Marks> other = node.other;
            hand_down(node, other);
            s = std::move(other);
        }
    }
};

// The breaks counted for `valuation` in the window of `now` at positions
// after `after`: those of every node on its path.
std::int64_t counted_after(const Trie& trie, const Valuation& valuation, std::size_t after, std::int64_t now,
                           std::int64_t length) {
    std::int64_t count = 0;
    const Node<Marks>* node = trie.root.get();
    while (true) {
        const BreakDiffs& counted = node->leaf.counted;
        count += trie.sums.within(counted.newest(), now, length) -
                 trie.sums.within(counted.root_after(after), now, length);
        if (node->constant()) return count;
        const auto& key = valuation[node->term];
        node = (key ? node->child(*key) : node->other).get();
    }
}

// While time points never decrease: forgets the marks no later window
// reaches and drops the branches that then read as the shared one. The
// branches kept.
std::size_t sweep(Ref<Marks>& s, std::int64_t now, std::int64_t length) {
    if (s->constant()) {
        if (s->leaf.position != NO_POSITION && !inside(now, s->leaf.time, length)) {
            own(s);
            s->leaf.position = NO_POSITION;
            s->leaf.time = 0;
        }
        return 0;
    }
    own(s);
    std::size_t kept = sweep(s->other, now, length);
    for (auto& entry : s->values) kept += sweep(entry.second, now, length);
    Ref<Marks> node = s;
    settle(s, same_marks);
    return kept + (s == node ? s->values.size() : 0);
}

// The position below which marks are cut under `breaks`: the oldest newest
// break among its valuations, 0 where one has none.
std::size_t oldest_break(const Ref<Marks>& breaks) {
    if (breaks->constant()) return breaks->leaf.position == NO_POSITION ? 0 : breaks->leaf.position;
    std::size_t oldest = oldest_break(breaks->other);
    for (const auto& entry : breaks->values) oldest = std::min(oldest, oldest_break(entry.second));
    return oldest;
}

// While time points never decrease: forgets the marks of the answering
// operand older than the newest break of their valuation. A later break is
// newer still, and the break leaves the window no later than they do, so
// they never answer again; a `since` whose left operand breaks for most
// values at each event (a `previous` relativized to a pin that every event
// carries) then keeps only the marks its newest events put, not one per
// value in the window.
void cut_broken(Ref<Marks>& held, const Ref<Marks>& breaks, std::size_t cut = 0) {
    // `cut`: a break at least this new stands in every valuation below.
    if (held->constant() || breaks->constant() || breaks->term < held->term) {
        cut = std::max(cut, oldest_break(breaks));
        if (held->constant()) {
            if (held->leaf.position != NO_POSITION && held->leaf.position < cut) held = no_marks();
            return;
        }
        own(held);
        for (auto& entry : held->values) cut_broken(entry.second, no_marks(), cut);
        cut_broken(held->other, no_marks(), cut);
    } else if (breaks->term > held->term) {
        own(held);
        for (auto& entry : held->values) cut_broken(entry.second, breaks, cut);
        cut_broken(held->other, breaks, cut);
    } else {
        own(held);
        for (auto& entry : held->values) cut_broken(entry.second, breaks->child(entry.first), cut);
        // `other` stands for the values breaks names and held does not too.
        std::size_t other_cut = std::max(cut, oldest_break(breaks->other));
        for (const auto& entry : breaks->values) {
            if (!held->values.contains(entry.first)) other_cut = std::min(other_cut, std::max(cut, oldest_break(entry.second)));
        }
        cut_broken(held->other, no_marks(), other_cut);
    }
    settle(held, same_marks);
}

// Branches a trie may grow by before it is swept, at least: sweeping costs
// the branches kept, so it waits until as many were made.
constexpr std::size_t SWEEP_LEAST = 64;

// The answers of one or two tries over every valuation.
template <class Answer>
Truth view(const Ref<Marks>& a, const Ref<Marks>& b, const Answer& answer) {
    if (a->constant() && b->constant()) return truth(answer(a->leaf, b->leaf));
    const std::size_t t = std::min(a->term, b->term);
    using N = Node<Marks>;
    Truth node = std::make_shared<Node<bool>>();
    node->term = t;
    if (a->term == t) {
        for (const auto& [key, part] : a->values) node->values.emplace(key, view(part, N::side(b, t, key), answer));
    }
    if (b->term == t) {
        for (const auto& [key, part] : b->values) {
            if (!node->values.contains(key)) node->values.emplace(key, view(N::side(a, t, key), part, answer));
        }
    }
    node->other = view(N::side_other(a, t), N::side_other(b, t), answer);
    settle(node, same_truth);
    return node;
}

// The oldest of the cuts of the valuations under `breaks` that have one,
// or nullopt when none has.
template <class Cut>
std::optional<std::size_t> oldest_cut(const Ref<Marks>& breaks, const Cut& cut) {
    if (breaks->constant()) return cut(breaks->leaf);
    std::optional<std::size_t> oldest = oldest_cut(breaks->other, cut);
    for (const auto& entry : breaks->values) {
        const auto below = oldest_cut(entry.second, cut);
        if (!oldest || (below && *below < *oldest)) oldest = below;
    }
    return oldest;
}

// Whether some valuation under `breaks` has no cut.
template <class Cut>
bool some_uncut(const Ref<Marks>& breaks, const Cut& cut) {
    if (breaks->constant()) return !cut(breaks->leaf);
    if (some_uncut(breaks->other, cut)) return true;
    return std::any_of(breaks->values.begin(), breaks->values.end(),
                       [&](const auto& entry) { return some_uncut(entry.second, cut); });
}

// The answers of `view` of a look-back that holds only at a mark at or
// after its valuation's cut (in `b`), given `within`: where a valuation has
// a cut, the valuations the marks since the oldest cut were put for. A walk
// of those and of the valuations without a cut, not of every one kept.
template <class Answer, class Cut>
Truth view_within(const Ref<Marks>& a, const Ref<Marks>& b, const Truth& within, const Answer& answer, const Cut& cut) {
    if (b->constant() && !cut(b->leaf)) return view(a, b, answer);
    if (within->constant()) {
        if (within->leaf) return view(a, b, answer);
        if (b->constant()) return truth(false);
    }
    if (a->constant() && b->constant()) return truth(answer(a->leaf, b->leaf));
    const std::size_t t = std::min({a->term, b->term, within->term});
    using N = Node<Marks>;
    Truth node = std::make_shared<Node<bool>>();
    node->term = t;
    const Truth& rest = Node<bool>::side_other(within, t);
    const auto add = [&](const std::string& key, const Truth& part) {
        node->values.emplace(key, view_within(N::side(a, t, key), N::side(b, t, key), part, answer, cut));
    };
    if (within->term == t) {
        for (const auto& [key, part] : within->values) add(key, part);
    }
    if (b->term == t) {
        for (const auto& entry : b->values) {
            if (!node->values.contains(entry.first)) add(entry.first, rest);
        }
    }
    // Values neither names read as the other branch of both, unless marks
    // kept there may answer: below no cut, or where `within` holds.
    if (a->term == t && (!(rest->constant() && !rest->leaf) || some_uncut(N::side_other(b, t), cut))) {
        for (const auto& entry : a->values) {
            if (!node->values.contains(entry.first)) add(entry.first, rest);
        }
    }
    node->other = view_within(N::side_other(a, t), N::side_other(b, t), rest, answer, cut);
    settle(node, same_truth);
    return node;
}

// Calls `each` with the key of every valuation of `terms` (sorted) where
// `f` holds, JoinedLookBack::EVERY where it holds for all; false where it
// holds for some valuations it does not name (values no event carried).
// A term whose name is set already is held to that value.
template <class Each>
bool each_held(const Truth& f, const std::vector<std::size_t>& terms, std::vector<const std::string*>& names,
               bool root, const Each& each) {
    if (f->constant()) {
        if (!f->leaf) return true;
        if (root) {
            each(std::string(JoinedLookBack::EVERY));
            return true;
        }
        if (std::find(names.begin(), names.end(), nullptr) != names.end()) return false;
        std::string key;
        for (const std::string* name : names) key += std::to_string(name->size()) + ":" + *name;
        each(key);
        return true;
    }
    const auto slot = std::find(terms.begin(), terms.end(), f->term);
    if (slot == terms.end()) return false;
    const std::string*& name = names[static_cast<std::size_t>(slot - terms.begin())];
    if (name != nullptr) return each_held(f->child(*name), terms, names, false, each);
    for (const auto& [key, part] : f->values) {
        name = &key;
        if (!each_held(part, terms, names, false, each)) return false;
    }
    name = nullptr;
    // Anything but false below `other` may hold for values no event carried.
    return f->other->constant() && !f->other->leaf;
}

using look_back_forms::Form;
using look_back_forms::Op;

using look_back_forms::looks_back;

struct Step {
    Op op = Op::Event;
    // Operands. `since`: the breaks (where its left operand fails) in a,
    // the right operand in b; relativized `since`: the breaks (Π and not L)
    // in a, R' in b; relativized `previous`: X' in a, Π in b.
    std::size_t a = 0, b = 0;
    std::int64_t length = 0;
    // Event:
    const C::Predicate* predicate = nullptr;
    FieldConstants constants;
    std::vector<const std::string*> present;
    std::vector<std::pair<const std::string*, std::size_t>> keyed;  // a field and the term it is compared with
    std::vector<std::size_t> level;                                  // the terms, sorted, once each
    // Decided: its comparison, and the term its truth value is kept as.
    const C::Compare* compare = nullptr;
    std::size_t bit = 0;
    // Look-backs: the marks of the operand that answers (`held`) and of the
    // one that stops it (`breaks`); `previous`: its operand's value at the
    // position before and at the newest.
    Trie held, breaks;
    Truth before = truth(false), latest = truth(false);
    bool read = false;  // another look-back reads its value
    bool counts_breaks = false;  // its breaks are counted once time points went back (Trie::counts)
};

// How a look-back answers from the marks of one valuation at `now`.
bool answers(const Step& step, std::int64_t now, bool every, const Marks& held, const Marks& breaks) {
    const auto mark = held.newest_within(now, step.length, every);
    if (!mark) return false;
    if (step.op == Op::Once) return true;
    const auto cut = step.op == Op::Since ? breaks.newest() : breaks.newest_within(now, step.length, every);
    return !cut || *mark >= *cut;
}

// ... and from those of `valuation`, where its breaks are counted: a mark in
// the window with no break there after it, counted or marked.
bool counted_answers(const Step& step, std::int64_t now, const Marks& held, const Marks& breaks,
                     const Valuation& valuation) {
    const auto mark = held.newest_within(now, step.length, true);
    if (!mark) return false;
    const auto marked = breaks.newest_within(now, step.length, true);
    return !(marked && *marked > *mark) && counted_after(step.breaks, valuation, *mark, now, step.length) == 0;
}

class ValuationMonitor final : public MonitorSummary {
public:
    static std::unique_ptr<ValuationMonitor> read(const C& condition) {
        auto monitor = std::unique_ptr<ValuationMonitor>(new ValuationMonitor());
        if (!monitor->add(condition) || !monitor->finish()) return nullptr;
        monitor->condition_ = condition;
        return monitor;
    }

    void observe(History history, std::size_t position) override {
        if (tables_) return tables_->observe(history, position);
        const std::int64_t now = history.timepoint(position);
        if (position > 0 && now < newest_time_ && !ordered_) {
            ordered_ = true;
            take_in_again(history, position);
            unjoin_if_unnamed(history, position);
            return;
        }
        newest_time_ = position == 0 ? now : std::max(newest_time_, now);
        take_in(history, position);
        unjoin_if_unnamed(history, position);
        if (visited_ > VISITS_PER_EVENT * (position + 1) + VISITS_LEAST) hand_over(history, position);
    }

    // Whether the state is kept per valuation still, not by the tables.
    bool per_valuation() const { return !tables_; }
    std::size_t walked() const { return walked_ + (joined_ ? joined_->marks.walked() : 0); }
    // Whether the condition's outer look-back is kept as a JoinedLookBack.
    bool joined() const { return joined_.has_value(); }

    bool holds(History history, std::size_t i, const Bindings& bindings) override {
        if (tables_) return tables_->holds(history, i, bindings);
        Valuation valuation(term_count_);
        for (std::size_t t = 0; t < terms_.size(); ++t) {
            // A term that names nothing matches no event: as a value no event carries.
            if (auto value = resolve_term(bindings, *terms_[t])) {
                valuation[t].emplace();
                append_equality_key(*valuation[t], *value);
            }
        }
        for (const Step& step : steps_) {
            if (step.op != Op::Decided) continue;
            auto left = resolve_term(bindings, step.compare->left);
            auto right = resolve_term(bindings, step.compare->right);
            if (left && right && compare_values(*left, step.compare->op, *right)) valuation[step.bit] = "1";
        }
        const std::int64_t now = history.timepoint(i);
        std::vector<bool> value(steps_.size());
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            const Step& step = steps_[k];
            if (joined_ && k == joined_->outer) {
                value[k] = joined_holds(history, i, valuation);
                continue;
            }
            switch (step.op) {
                case Op::Event: value[k] = at(values_[k], valuation).leaf; break;
                case Op::Decided: value[k] = valuation[step.bit].has_value(); break;
                case Op::Not: value[k] = !value[step.a]; break;
                case Op::And: value[k] = value[step.a] && value[step.b]; break;
                case Op::Or: value[k] = value[step.a] || value[step.b]; break;
                case Op::Previous:
                    value[k] = i > 0 && in_window(history, i, i - 1, step.length) && at(step.before, valuation).leaf;
                    break;
                default: {
                    const Marks& held = at(step.held.root, valuation).leaf;
                    const Marks& breaks = at(step.breaks.root, valuation).leaf;
                    value[k] = step.breaks.counts ? counted_answers(step, now, held, breaks, valuation)
                                                  : answers(step, now, ordered_, held, breaks);
                    break;
                }
            }
        }
        return value.back();
    }

    std::size_t keys_kept() const override {
        if (tables_) return tables_->keys_kept();
        std::size_t kept = 0;
        for (const Step& step : steps_) kept += branches(step.held.root) + branches(step.breaks.root);
        return kept + (joined_ ? joined_->marks.keys_kept() : 0);
    }
    std::size_t key_slots_moved() const override { return tables_ ? tables_->key_slots_moved() : moved_; }

private:
    ValuationMonitor() = default;

    // The condition to the look-back monitor's tables, which take in the
    // history so far; what was kept here is let go.
    void hand_over(History history, std::size_t position) {
        tables_ = judge_look_backs_by_tables(*condition_);
        if (!tables_) base::internal_error("ValuationMonitor: a condition the look-back monitor does not take");
        for (std::size_t p = 0; p <= position; ++p) tables_->observe(history, p);
        steps_.clear();
        values_.clear();
    }

    // Takes in the history again from its first event, as the monitor keeps it now.
    void take_in_again(History history, std::size_t position) {
        newest_time_ = history.timepoint(0);
        start();
        for (std::size_t p = 0; p <= position; ++p) {
            newest_time_ = std::max(newest_time_, history.timepoint(p));
            take_in(history, p);
        }
    }

    // `formerly within W1 (A && formerly within W2 X)`, read by no other
    // look-back and its `&&`s and inner `formerly` by nothing else (A: the
    // conjunction of the other operands): kept as the positions of A's and
    // X's valuations (joined_look_back.h), not as marks of the outer
    // look-back per pair of valuations.
    // A negation (`!V{v}`), with the operands beside it in the conjunction
    // (`beside`: a pin, say), is kept by where its operand holds, which must
    // be one valuation at most at each event; beside it, the inner look-back
    // may be a `previous`.
    struct Joined {
        std::size_t outer, inner, x;
        std::size_t negation = 0;           // a negated A: the `!`
        std::vector<std::size_t> beside;    // A's conjuncts (a negated A's other ones)
        std::vector<std::size_t> replaced;  // the outer look-back, the `&&`s down to A and X, an inner `formerly`
        std::vector<std::size_t> a_terms, x_terms, fails_terms;
        // Beside a `previous`: the terms A's operands and it both read, as (slot in x_terms, slot in a_terms).
        std::vector<std::pair<std::size_t, std::size_t>> shared;
        JoinedLookBack marks;
        bool unnamed = false;  // A or X held for values it cannot name: given back
    };

    std::vector<std::size_t> operands(const Step& step) const {
        switch (step.op) {
            case Op::Event:
            case Op::Decided: return {};
            case Op::Not:
            case Op::Once:
            case Op::Previous: return {step.a};
            default: return {step.a, step.b};
        }
    }

    // The terms each step reads, as bits (MAX_VALUATION_TERMS fits), step
    // by step: operands come first, and chains may be as long as they compile.
    std::vector<std::uint64_t> terms_read() const {
        static_assert(MAX_VALUATION_TERMS <= 64);
        std::vector<std::uint64_t> read(steps_.size(), 0);
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            const Step& step = steps_[k];
            if (step.op == Op::Decided) read[k] = std::uint64_t{1} << step.bit;
            for (std::size_t t : step.level) read[k] |= std::uint64_t{1} << t;
            for (std::size_t operand : operands(step)) read[k] |= read[operand];
        }
        return read;
    }

    static std::vector<std::size_t> sorted_terms(std::uint64_t bits) {
        std::vector<std::size_t> terms;
        for (std::size_t t = 0; t < 64; ++t) {
            if ((bits >> t & 1U) != 0) terms.push_back(t);
        }
        return terms;
    }

    // The steps of the `&&`s under `k`, read by nothing else, and their other operands.
    void conjuncts(std::size_t k, const std::vector<std::size_t>& readers, std::vector<std::size_t>& ands,
                   std::vector<std::size_t>& leaves) const {
        if (steps_[k].op != Op::And || readers[k] != 1) {
            leaves.push_back(k);
            return;
        }
        ands.push_back(k);
        conjuncts(steps_[k].a, readers, ands, leaves);
        conjuncts(steps_[k].b, readers, ands, leaves);
    }

    void join() {
        std::vector<std::size_t> readers(steps_.size(), 0);
        for (const Step& step : steps_) {
            for (std::size_t operand : operands(step)) ++readers[operand];
        }
        const std::vector<std::uint64_t> read = terms_read();
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            const Step& outer = steps_[k];
            if (outer.op != Op::Once || outer.read || steps_[outer.a].op != Op::And || readers[outer.a] != 1) continue;
            std::vector<std::size_t> ands, leaves;
            conjuncts(outer.a, readers, ands, leaves);
            // A negation of an operand reading terms holds for values no
            // event carried: the one such is kept by where it fails. Any
            // other conjunct is named by the values it holds for.
            const auto keyed_negation = [&](std::size_t l) {
                return steps_[l].op == Op::Not && read[steps_[l].a] != 0;
            };
            const bool negated = std::count_if(leaves.begin(), leaves.end(), keyed_negation) == 1;
            const auto look_back = [&](bool previous) {
                return std::find_if(leaves.rbegin(), leaves.rend(), [&](std::size_t l) {
                    const Op op = steps_[l].op;
                    return readers[l] == 1 && (previous ? op == Op::Previous || op == Op::PinnedPrevious : op == Op::Once);
                });
            };
            // Beside a negation, a `previous` (of the principal's events too)
            // reaches one position from each of X's.
            auto inner = look_back(false);
            if (inner == leaves.rend() && negated) inner = look_back(true);
            if (inner == leaves.rend()) continue;
            const std::size_t in = *inner;
            leaves.erase(std::next(inner).base());
            const bool previous = steps_[in].op != Op::Once;
            const auto shape = !negated ? JoinedLookBack::Shape::Plain
                               : previous ? JoinedLookBack::Shape::NegatedPrevious
                                          : JoinedLookBack::Shape::Negated;
            // A `previous` is read as its own value, a `formerly` by its operand's.
            Joined j{k, in, steps_[in].a, 0, {}, {}, {}, sorted_terms(read[previous ? in : steps_[in].a]), {}, {},
                     JoinedLookBack(outer.length, steps_[in].length, shape)};
            j.replaced = std::move(ands);
            j.replaced.push_back(k);
            if (!previous) j.replaced.push_back(in);
            std::uint64_t beside = 0;
            for (std::size_t l : leaves) {
                if (negated && keyed_negation(l)) {
                    j.negation = l;
                    j.fails_terms = sorted_terms(read[steps_[l].a]);
                } else {
                    j.beside.push_back(l);
                    beside |= read[l];
                }
            }
            j.a_terms = sorted_terms(beside);
            for (std::size_t x = 0; x < j.x_terms.size(); ++x) {
                const auto a = std::find(j.a_terms.begin(), j.a_terms.end(), j.x_terms[x]);
                if (a != j.a_terms.end()) j.shared.emplace_back(x, static_cast<std::size_t>(a - j.a_terms.begin()));
            }
            joined_.emplace(std::move(j));
            return;
        }
    }

    // A or X held for values no event carried, which positions cannot
    // name: the outer look-back is kept as marks per pair from now on.
    void unjoin_if_unnamed(History history, std::size_t position) {
        if (!joined_ || !joined_->unnamed) return;
        walked_ += joined_->marks.walked();
        joined_.reset();
        take_in_again(history, position);
    }

    // Puts the event's positions of A and X, or marks the join given back.
    void join_in(History history, std::size_t position) {
        Joined& j = *joined_;
        const std::int64_t now = history.timepoint(position);
        // The keys where `f` holds over `terms`, with the values of the terms
        // at each where `values`; false where it holds for values it cannot name.
        const auto held = [](const Truth& f, const std::vector<std::size_t>& terms, std::vector<std::string>& keys,
                             std::vector<std::vector<const std::string*>>* values = nullptr) {
            std::vector<const std::string*> names(terms.size(), nullptr);
            return each_held(f, terms, names, true, [&](const std::string& key) {
                keys.push_back(key);
                if (values != nullptr) values->push_back(names);
            });
        };
        Truth beside = truth(true);
        for (std::size_t l : j.beside) beside = combine(true, beside, values_[l]);
        std::vector<std::string> worlds, fails, inner;
        std::vector<std::vector<const std::string*>> world_values;
        bool named = held(beside, j.a_terms, worlds, &world_values);
        const auto shape = j.marks.shape();
        if (shape == JoinedLookBack::Shape::Plain) {
            for (const std::string& key : worlds) j.marks.put_outer(key, position, now);
        } else {
            // The one valuation at most the negation fails for; the worlds
            // EVERY only where they read no term, as a decision asks its own.
            const bool every = std::find(worlds.begin(), worlds.end(), JoinedLookBack::EVERY) != worlds.end();
            named = named && held(values_[steps_[j.negation].a], j.fails_terms, fails) && fails.size() <= 1 &&
                    (fails.empty() || fails[0] != JoinedLookBack::EVERY) && (j.a_terms.empty() || !every);
        }
        const std::string* failing = fails.empty() ? nullptr : &fails[0];
        if (shape == JoinedLookBack::Shape::NegatedPrevious) {
            // The `previous`'s valuations that agree with each world on the
            // terms both read: a relativized one holds for every principal's,
            // a world names the event's own.
            for (std::size_t w = 0; w < worlds.size() && named; ++w) {
                std::vector<const std::string*> given(j.x_terms.size(), nullptr);
                for (const auto& [x, a] : j.shared) given[x] = world_values[w][a];
                inner.clear();
                named = each_held(values_[j.inner], j.x_terms, given, true, [&](const std::string& key) {
                    inner.push_back(key);
                });
                for (const std::string& reached : inner) {
                    if (named) j.marks.put_reached(worlds[w], reached, failing, position, now);
                }
            }
        } else {
            if (shape == JoinedLookBack::Shape::Negated) {
                for (const std::string& world : worlds) {
                    if (named) j.marks.put_negated(world, failing, position, now);
                }
            }
            named = held(values_[j.x], j.x_terms, inner) && named;
            for (const std::string& key : inner) j.marks.put_inner(key, position, now);
        }
        j.unnamed = !named;
        j.marks.forget(history, position);
    }

    // The key of `valuation` over `terms`, as each_held makes it; nullopt
    // where a term names nothing.
    static std::optional<std::string> key_of(const Valuation& valuation, const std::vector<std::size_t>& terms) {
        std::string key(JoinedLookBack::EVERY);
        for (std::size_t t : terms) {
            if (!valuation[t]) return std::nullopt;
            key += std::to_string(valuation[t]->size()) + ":" + *valuation[t];
        }
        return key;
    }

    bool joined_holds(History history, std::size_t i, const Valuation& valuation) {
        Joined& j = *joined_;
        const auto a_key = key_of(valuation, j.a_terms);
        const auto x_key = key_of(valuation, j.x_terms);
        const auto fails_key = j.marks.shape() != JoinedLookBack::Shape::Plain ? key_of(valuation, j.fails_terms)
                                                                                : std::nullopt;
        const bool held = j.marks.holds(history, i, a_key ? &*a_key : nullptr, x_key ? &*x_key : nullptr,
                                        fails_key ? &*fails_key : nullptr);
        if (j.marks.walked() > JOIN_WALKS_PER_EVENT * (i + 1) + JOIN_WALKS_LEAST) {
            // The lists' stretches between the two windows grew long: the
            // general path writes marks per pair instead.
            walked_ += j.marks.walked();
            joined_.reset();
            take_in_again(history, i);
        }
        return held;
    }

    static std::size_t branches(const Ref<Marks>& node) {
        if (node->constant()) return 0;
        std::size_t count = node->values.size() + branches(node->other);
        for (const auto& entry : node->values) count += branches(entry.second);
        return count;
    }

    std::size_t push(Step step) {
        steps_.push_back(std::move(step));
        return steps_.size() - 1;
    }
    std::size_t push(Op op, std::size_t a, std::size_t b = 0, std::int64_t length = 0) {
        Step step;
        step.op = op;
        step.a = a;
        step.b = b;
        step.length = length;
        return push(std::move(step));
    }

    // Lays out `root` and every sub-condition, operands first.
    bool add(const C& root) {
        return look_back_forms::lay_out_operands_first(
            root, [&](const C* condition, const Form& form, const std::vector<std::size_t>& d) {
                return lay_out(condition, form, d);
            });
    }

    std::optional<std::size_t> lay_out(const C* condition, const Form& form, const std::vector<std::size_t>& d) {
        switch (form.op) {
            case Op::Event: return event_step(std::get<C::Predicate>(condition->kind));
            case Op::Decided: {
                Step step;
                step.op = Op::Decided;
                step.compare = &std::get<C::Compare>(condition->kind);
                step.bit = bit_count_++;
                return push(std::move(step));
            }
            case Op::Not: return push(Op::Not, d[0]);
            case Op::And:
            case Op::Or: return push(form.op, d[0], d[1]);
            case Op::Once:
            case Op::Previous: return push(form.op, d[0], 0, form.length);
            case Op::PinnedPrevious: return push(Op::PinnedPrevious, d[0], d[1], form.length);
            case Op::Since: return push(Op::Since, push(Op::Not, d[0]), d[1], form.length);
            case Op::PinnedSince: {
                const std::size_t breaks = push(Op::And, d[0], push(Op::Not, d[1]));
                return push(Op::PinnedSince, breaks, d[2], form.length);
            }
        }
        return std::nullopt;
    }

    std::optional<std::size_t> event_step(const C::Predicate& predicate) {
        // The pin condition stands in every relativized look-back: read once.
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            const Step& known = steps_[k];
            if (known.op == Op::Event && known.predicate->action_path == predicate.action_path &&
                known.predicate->action_id == predicate.action_id &&
                known.predicate->event_kind == predicate.event_kind && known.predicate->args == predicate.args) {
                return k;
            }
        }
        Step step;
        step.op = Op::Event;
        step.predicate = &predicate;
        FieldReading fields;
        if (!read_fields(predicate, terms_, fields)) return std::nullopt;
        step.constants = std::move(fields.constants);
        step.present = std::move(fields.present);
        step.keyed = std::move(fields.keyed);
        step.level = std::move(fields.level);
        return push(std::move(step));
    }

    // Takes the condition only where its levels do not nest; numbers the
    // comparisons' terms after the request's and marks what look-backs read.
    bool finish() {
        std::vector<std::vector<std::size_t>> levels;
        for (const Step& step : steps_) {
            if (step.op != Op::Event || step.level.empty()) continue;
            if (std::find(levels.begin(), levels.end(), step.level) == levels.end()) levels.push_back(step.level);
        }
        std::stable_sort(levels.begin(), levels.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
        bool nested = true;
        for (std::size_t k = 1; k < levels.size(); ++k) {
            nested = nested && std::includes(levels[k].begin(), levels[k].end(), levels[k - 1].begin(), levels[k - 1].end());
        }
        if (nested) return false;
        term_count_ = terms_.size() + bit_count_;
        if (term_count_ > MAX_VALUATION_TERMS) return false;
        for (Step& step : steps_) {
            if (step.op == Op::Decided) {
                step.bit += terms_.size();
                values_.push_back(point({step.bit}, decided_keys(step.bit)));
            } else {
                values_.push_back(truth(false));
            }
        }
        for (std::size_t k = steps_.size(); k-- > 0;) {
            Step& step = steps_[k];
            const bool reads_b = step.op == Op::And || step.op == Op::Or ||
                                 (looks_back(step.op) && step.op != Op::Once && step.op != Op::Previous);
            if (looks_back(step.op) || step.read) {
                if (step.op != Op::Event && step.op != Op::Decided) steps_[step.a].read = true;
                if (reads_b) steps_[step.b].read = true;
            }
        }
        join();
        for (Step& step : steps_) step.counts_breaks = step.op == Op::PinnedSince && !step.read;
        start();
        return true;
    }

    std::vector<std::string> decided_keys(std::size_t term) const {
        std::vector<std::string> keys(term_count_);
        keys[term] = "1";
        return keys;
    }

    // Every look-back as before the first event.
    void start() {
        for (Step& step : steps_) {
            const bool windows = step.op != Op::Since;  // a `since` reads its newest break whatever its time
            step.held = Trie{no_marks(), ordered_};
            step.breaks = Trie{no_marks(), ordered_ && windows};
            step.breaks.counts = ordered_ && step.counts_breaks;
            step.before = step.latest = truth(false);
        }
        if (joined_) joined_->marks.restart(ordered_);
        last_ = NO_POSITION;
    }

    void put(Trie& trie, const Truth& operand, std::int64_t now, std::size_t position, std::int64_t length) {
        if (trie.counts && countable(trie.root, operand)) {
            CountedPut counted{trie.sums, now, position};
            counted(trie.root, operand, 1, false);
            moved_ += counted.moved;
            return;
        }
        Put put{now, position, trie.every, nullptr};
        put(trie.root, operand);
        if (!(operand->constant() && !operand->leaf)) {
            if (trie.recent.size() == RECENT_PUTS) {
                trie.forgotten = trie.recent.front().first;
                trie.recent.erase(trie.recent.begin());
            }
            trie.recent.emplace_back(position, operand);
        }
        moved_ += put.moved;
        visited_ += put.visited;
        trie.grown += put.grown;
        if (!ordered_ && trie.grown > std::max(SWEEP_LEAST, trie.kept)) {
            trie.kept = sweep(trie.root, now, length);
            trie.grown = 0;
        }
    }

    Truth event_value(const Step& step, History history, std::size_t position) {
        if (!event_fits(*step.predicate, step.constants, step.present, history, position)) return truth(false);
        if (step.keyed.empty()) return truth(true);
        std::vector<std::string> keys(term_count_);
        std::vector<bool> seen(term_count_, false);
        for (const auto& [path, term] : step.keyed) {
            const Value* field = history.field(position, *path);
            if (field == nullptr) return truth(false);
            std::string key;
            append_equality_key(key, *field);
            // Two fields compared with one term must agree with each other.
            if (seen[term] && keys[term] != key) return truth(false);
            seen[term] = true;
            keys[term] = std::move(key);
        }
        return point(step.level, keys);
    }

    void take_in(History history, std::size_t position) {
        const std::int64_t now = history.timepoint(position);
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            Step& step = steps_[k];
            if (step.op == Op::Previous) step.before = step.latest;
            // A relativized `previous` answers from the positions before the
            // newest: the newest's marks go in when the next one comes.
            if (step.op == Op::PinnedPrevious && last_ != NO_POSITION) {
                put(step.held, step.latest, last_time_, last_, step.length);
                put(step.breaks, step.before, last_time_, last_, step.length);
            }
        }
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            Step& step = steps_[k];
            if (joined_ && std::ranges::find(joined_->replaced, k) != joined_->replaced.end()) continue;
            switch (step.op) {
                case Op::Event: values_[k] = event_value(step, history, position); break;
                case Op::Decided: break;
                case Op::Not: values_[k] = step.read ? negate(values_[step.a]) : truth(false); break;
                case Op::And:
                case Op::Or:
                    values_[k] = step.read ? combine(step.op == Op::And, values_[step.a], values_[step.b]) : truth(false);
                    break;
                case Op::Previous:
                    if (step.read) {
                        const bool inside_window = position > 0 && in_window(history, position, position - 1, step.length);
                        values_[k] = inside_window ? step.before : truth(false);
                    }
                    step.latest = values_[step.a];
                    break;
                case Op::PinnedPrevious:
                    if (step.read) values_[k] = judged(step, now);
                    step.latest = values_[step.a];
                    step.before = values_[step.b];
                    break;
                case Op::Once: put(step.held, values_[step.a], now, position, step.length); break;
                case Op::Since:
                case Op::PinnedSince:
                    put(step.breaks, values_[step.a], now, position, step.length);
                    put(step.held, values_[step.b], now, position, step.length);
                    break;
            }
            if (step.read && (step.op == Op::Once || step.op == Op::Since || step.op == Op::PinnedSince)) {
                values_[k] = judged(step, now);
            }
        }
        if (joined_) join_in(history, position);
        last_ = position;
        last_time_ = now;
    }

    // The look-back's answers over every valuation at the newest event.
    Truth judged(Step& step, std::int64_t now) {
        if (!ordered_) {
            // Read at every event: swept as often, so it costs what is in the window.
            step.breaks.kept = sweep(step.breaks.root, now, step.length);
            if (step.op != Op::Once) cut_broken(step.held.root, step.breaks.root);
            step.held.kept = sweep(step.held.root, now, step.length);
            step.held.grown = step.breaks.grown = 0;
            walked_ += step.held.kept + step.breaks.kept;
        }
        const bool every = ordered_;
        const auto answer = [&](const Marks& held, const Marks& breaks) {
            ++walked_;
            return answers(step, now, every, held, breaks);
        };
        if (step.op == Op::Once) return view(step.held.root, step.breaks.root, answer);
        // A valuation holds only at a mark at or after its newest break: where
        // every valuation has one, only the valuations the puts since the
        // oldest of them marked can hold, whatever the marks kept before.
        const auto cut = [&](const Marks& breaks) {
            return step.op == Op::Since ? breaks.newest() : breaks.newest_within(now, step.length, every);
        };
        const std::optional<std::size_t> oldest = oldest_cut(step.breaks.root, cut);
        const Trie& held = step.held;
        if (!oldest || (held.forgotten != NO_POSITION && held.forgotten >= *oldest)) {
            return view(held.root, step.breaks.root, answer);
        }
        Truth marked = truth(false);
        for (const auto& [position, operand] : held.recent) {
            if (position >= *oldest) marked = combine(false, marked, operand);
        }
        return view_within(held.root, step.breaks.root, marked, answer, cut);
    }

    // Branches a put may visit beyond those the event's operand names, per
    // event taken in, before the condition is handed over to the look-back
    // monitor's tables: operands that hold for most values of one term and
    // read another below it (`!V{v} && formerly V{n}`) move every value
    // kept here at each event, which those tables judge for less.
    static constexpr std::size_t VISITS_PER_EVENT = 8;
    // ... and this many over the whole history, whatever its length.
    static constexpr std::size_t VISITS_LEAST = 4'096;
    // Positions a joined look-back's decisions may walk per event taken in,
    // and over the whole history, before it is given back to the marks per
    // pair of valuations.
    static constexpr std::size_t JOIN_WALKS_PER_EVENT = 8;
    static constexpr std::size_t JOIN_WALKS_LEAST = 4'096;
    std::optional<Joined> joined_;

    std::optional<C> condition_;  // a copy, which the tables read once handed over
    std::unique_ptr<MonitorSummary> tables_;  // once handed over
    std::size_t visited_ = 0;
    std::vector<Step> steps_;  // operands before the steps that read them; the condition last
    std::vector<const Term*> terms_;  // of the decided request, compared with fields
    std::size_t bit_count_ = 0;       // comparisons of the decided request
    std::size_t term_count_ = 0;      // the terms, then the comparisons' truth values
    std::vector<Truth> values_;       // per step, at the newest event, where read
    bool ordered_ = false;            // time points went back: every mark kept
    std::int64_t newest_time_ = 0;
    std::size_t last_ = NO_POSITION;  // the position taken in last, and its time point
    std::int64_t last_time_ = 0;
    std::size_t moved_ = 0;
    std::size_t walked_ = 0;  // branches the reads of look-backs' answers walked
};

}  // namespace

std::unique_ptr<MonitorSummary> judge_per_valuation(const TemporalCondition& condition) {
    return ValuationMonitor::read(condition);
}

std::size_t answers_walked(const MonitorSummary& summary) {
    const auto* monitor = dynamic_cast<const ValuationMonitor*>(&summary);
    return monitor != nullptr ? monitor->walked() : 0;
}

bool joins_look_backs(const MonitorSummary& summary) {
    const auto* monitor = dynamic_cast<const ValuationMonitor*>(&summary);
    return monitor != nullptr && monitor->per_valuation() && monitor->joined();
}

bool kept_per_valuation(const MonitorSummary& summary) {
    const auto* monitor = dynamic_cast<const ValuationMonitor*>(&summary);
    return monitor != nullptr && monitor->per_valuation();
}

}  // namespace kestrum
