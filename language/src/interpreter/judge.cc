// The evaluator's rules, one visitor per question (holds, rows, has a row),
// with the shortcuts described in judge.h.
//
// Recursion follows the nesting of the condition, which the grammar caps;
// `&&`, `||` and `!` chains are walked in loops, and nothing recurses over
// the length of the history.
#include "interpreter/judge.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_set>
#include <variant>

#include "base/internal_error.h"
#include "base/overloaded.h"
#include "interpreter/eval.h"

namespace kestrum {
namespace {

using C = TemporalCondition;

// Rows kept without duplicates, found by their key text.
struct DistinctRows {
    // The kept rows in the order of their first arrival.
    std::vector<BindingRow> rows;
    // The `row_key` text of every row noted or added, so that a later row with the same key is
    // refused.
    std::unordered_set<std::string, base::TextHash> seen;

    // Records a row's key without storing the row, for rows that already sit in `rows`: later
    // duplicates of them are refused, while the rows already held, repeats included, stay as they
    // are.
    void note(const BindingRow& row) { seen.insert(row_key(row)); }
    // Keeps only the first row with a given key: `insert(...).second` is false when the key was
    // already seen, and the row is then dropped.
    void add(BindingRow row) {
        if (seen.insert(row_key(row)).second) rows.push_back(std::move(row));
    }
};

// Rows as an operator makes them: with their duplicates when the whole list
// is asked for, without when only the set of rows matters.
struct MadeRows {
    // When false, rows go straight into `kept.rows` and `kept.seen` stays empty, so duplicates
    // survive.
    bool distinct;
    DistinctRows kept;

    void add(BindingRow row) {
        if (distinct) kept.add(std::move(row));
        else kept.rows.push_back(std::move(row));
    }
    // Moves the collected rows out, so call it once, after the last `add`.
    std::vector<BindingRow> take() { return std::move(kept.rows); }
};

// Look-backs and `exists` have their answers remembered: they are what
// repeats when look-backs nest, and each costs a scan or an enumeration.
bool kept_answers(const C& condition) {
    // Only these three kinds have their answers stored by `Judge::remembered`; every other kind is
    // computed again on each call.
    return std::holds_alternative<C::Formerly>(condition.kind) || std::holds_alternative<C::Since>(condition.kind) ||
           std::holds_alternative<C::Exists>(condition.kind);
}

// The operands of the left spine of an `&&` (or `||`) chain, in order.
template <typename Node>
std::vector<const C*> spine(const C& condition) {
    // Walks down the left links only, collecting each right operand, then the innermost left one;
    // the reversal restores source order. For example, `(a && b) && c` pushes c, then b, then a,
    // and returns a, b, c. A right operand that is itself a chain stays whole.
    std::vector<const C*> operands;
    const C* innermost = &condition;
    while (const auto* link = std::get_if<Node>(&innermost->kind)) {
        operands.push_back(link->right.get());
        innermost = link->left.get();
    }
    operands.push_back(innermost);
    std::reverse(operands.begin(), operands.end());
    return operands;
}

// Every conjunct, through `&&` on either side.
std::vector<const C*> all_conjuncts(const C& condition) {
    // An explicit stack instead of recursion. The right child is pushed before the left so that
    // the left pops first, which keeps source order: `a && (b && c)` gives a, b, c.
    std::vector<const C*> out;
    std::vector<const C*> pending{&condition};
    while (!pending.empty()) {
        const C* c = pending.back();
        pending.pop_back();
        if (const auto* conjunction = std::get_if<C::And>(&c->kind)) {
            pending.push_back(conjunction->right.get());
            pending.push_back(conjunction->left.get());
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The names of the `tp` conjuncts of a look-back's body; a `tp` whose slot
// is not a plain name is left to the plain rules.
std::vector<const std::string*> tied_names(const C& body) {
    // The pointers point into `body`, so they stay valid only while the condition tree lives.
    std::vector<const std::string*> names;
    for (const C* conjunct : all_conjuncts(body)) {
        if (const auto* tp = std::get_if<C::Tp>(&conjunct->kind)) {
            if (tp->slot.kind == BinderSlot::Kind::Name) names.push_back(&tp->slot.text);
        }
    }
    return names;
}

// A position window [lo, hi]; empty when lo > hi.
struct Span {
    // The default window is every non-negative position, [0, INT64_MAX].
    std::int64_t lo = 0;
    std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    bool empty() const { return lo > hi; }
};

// Positions a look-back over a body whose `tp` conjuncts name `tied` can
// succeed at, when one of them is bound: only the one it names. nullopt: no
// `tp` is bound.
std::optional<Span> bound_tie(const Bindings& bindings, std::span<const std::string* const> tied) {
    // The first name in `tied` that is bound decides the result, and later names are not looked
    // at.
    for (const std::string* name : tied) {
        auto bound = bindings.find(*name);
        if (bound == bindings.end()) continue;
        const auto* position = bound->second.if_long();
        // A `tp` can only match a Long position, so a binding of any other kind gives the empty
        // span {1, 0}.
        if (position == nullptr) return Span{1, 0};
        return Span{*position, *position};
    }
    return std::nullopt;
}

// The same rule, with the tied names gathered from the body.
std::optional<Span> bound_tie(const Bindings& bindings, const C& body) { return bound_tie(bindings, tied_names(body)); }

// Points into the term itself; nullptr for any term that is not a plain variable.
const std::string* variable_name(const Term& term) {
    const auto* variable = std::get_if<Term::Variable>(&term.value);
    return variable != nullptr ? &variable->name : nullptr;
}

// Narrows `span` by the comparison conjuncts among `later` that compare the
// variable `v` with a value known now: those conjuncts drop every row whose v
// lies outside. A bound of another kind than Long drops every row.
void narrow_by_comparisons(Span& span, const std::string& v, std::span<const C* const> later,
                           const Bindings& bindings) {
    // These bounds guard the `x - 1` and `x + 1` steps below against signed overflow.
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    for (const C* conjunct : later) {
        const auto* compare = std::get_if<C::Compare>(&conjunct->kind);
        // `!=` rules out a single point rather than bounding an interval, so it cannot narrow the
        // span and is skipped.
        if (compare == nullptr || compare->op == CmpOp::Ne) continue;
        const std::string* left = variable_name(compare->left);
        const std::string* right = variable_name(compare->right);
        const bool v_left = left != nullptr && *left == v;
        const bool v_right = right != nullptr && *right == v;
        // When v stands on both sides, `<` and `>` can never hold, so the span empties; `<=`, `>=`
        // and `==` always hold and leave it unchanged.
        if (v_left && v_right) {
            // v against itself: a position is never before or after itself.
            if (compare->op == CmpOp::Lt || compare->op == CmpOp::Gt) {
                span = Span{1, 0};
                return;
            }
            continue;
        }
        // A conjunct that does not mention v says nothing about v's positions.
        if (!v_left && !v_right) continue;
        const Term& other = v_left ? compare->right : compare->left;
        // An aggregate operand is not resolved here; its conjunct is left to filter the rows
        // later.
        if (std::holds_alternative<Term::AggregateTerm>(other.value)) continue;
        // The other side is a variable not yet bound, so its value is not known now.
        if (const std::string* name = variable_name(other); name != nullptr && !bindings.contains(*name)) continue;
        auto value = resolve_term(bindings, other);
        if (!value) continue;  // the comparison may still bind it; leave it be
        const auto* x = value->if_long();
        if (x == nullptr) {
            span = Span{1, 0};
            return;
        }
        // Written as v op x.
        CmpOp op = compare->op;
        // Rewrites `x op v` as `v op' x`. For example, `3 < v` becomes `v > 3`, which raises lo to
        // 4.
        if (v_right) {
            switch (op) {
                case CmpOp::Lt: op = CmpOp::Gt; break;
                case CmpOp::Le: op = CmpOp::Ge; break;
                case CmpOp::Gt: op = CmpOp::Lt; break;
                case CmpOp::Ge: op = CmpOp::Le; break;
                default: break;
            }
        }
        // Worked example: starting from [0, MAX], the conjuncts `v <= 10` and `v > 3` narrow the
        // span to [4, 10], and a further `v == 12` empties it.
        switch (op) {
            case CmpOp::Lt:
                // `v < INT64_MIN` can never hold, and the check also keeps `x - 1` from
                // overflowing.
                if (*x == MIN) span = Span{1, 0};
                else span.hi = std::min(span.hi, *x - 1);
                break;
            case CmpOp::Le: span.hi = std::min(span.hi, *x); break;
            case CmpOp::Gt:
                // `v > INT64_MAX` can never hold, and the check also keeps `x + 1` from
                // overflowing.
                if (*x == MAX) span = Span{1, 0};
                else span.lo = std::max(span.lo, *x + 1);
                break;
            case CmpOp::Ge: span.lo = std::max(span.lo, *x); break;
            case CmpOp::Eq:
                span.lo = std::max(span.lo, *x);
                span.hi = std::min(span.hi, *x);
                break;
            default: break;
        }
        // Once the span is empty, no further conjunct can refill it.
        if (span.empty()) return;
    }
}

// The positions from `span` that lie in [0, i], ascending, as size_t bounds;
// false when none does.
bool clip(Span span, std::size_t i, std::size_t& lo, std::size_t& hi) {
    // Negative positions do not exist, so lo is raised to 0 first. The cast of hi to size_t
    // happens only after hi is known to be non-negative. Example: [-3, 20] with i = 7 gives lo 0
    // and hi 7; [9, 20] with i = 7 gives lo 9 > hi 7, so the result is false.
    span.lo = std::max<std::int64_t>(span.lo, 0);
    if (span.empty() || span.hi < 0) return false;
    lo = static_cast<std::size_t>(span.lo);
    hi = std::min(static_cast<std::size_t>(span.hi), i);
    return lo <= hi;
}

// `sorted_names` must be sorted for the binary search; the free-name lists built by `known_facts`
// are. The result is true when the row binds any of the names.
bool intersects(const std::vector<std::string>& sorted_names, const BindingRow& row) {
    for (const auto& [name, value] : row) {
        if (std::binary_search(sorted_names.begin(), sorted_names.end(), name)) return true;
    }
    return false;
}

// ---- free variables ----

void sorted_union(std::vector<std::string>& into, const std::vector<std::string>& more) {
    // Both inputs must be sorted and free of duplicates; `set_union` then yields a sorted result,
    // which is built aside and moved into `into`.
    std::vector<std::string> out;
    out.reserve(into.size() + more.size());
    std::set_union(into.begin(), into.end(), more.begin(), more.end(), std::back_inserter(out));
    into = std::move(out);
}

// Uses a binary search, so `names` must be sorted; a name that is absent is ignored.
void remove_name(std::vector<std::string>& names, const std::string& name) {
    auto it = std::lower_bound(names.begin(), names.end(), name);
    if (it != names.end() && *it == name) names.erase(it);
}

// The conditions inside a term (aggregate bodies), for the walk below.
void term_children(const Term& term, std::vector<const C*>& out) {
    // Array elements are searched recursively. Only Count and Sum aggregates contribute a body,
    // and any other aggregate kind adds nothing.
    if (const auto* array = std::get_if<Term::Array>(&term.value)) {
        for (const Term& element : array->elements) term_children(element, out);
    } else if (const auto* aggregate = std::get_if<Term::AggregateTerm>(&term.value)) {
        if (const auto* count = std::get_if<Aggregate::Count>(&aggregate->aggregate->kind)) out.push_back(count->body.get());
        if (const auto* sum = std::get_if<Aggregate::Sum>(&aggregate->aggregate->kind)) out.push_back(sum->body.get());
    }
}

// The sub-conditions whose facts must be known before this node's, including the bodies of
// aggregates inside its terms. Leaf kinds with no such parts give an empty list.
std::vector<const C*> children(const C& condition) {
    std::vector<const C*> out;
    std::visit(base::Overloaded{
                   [&](const C::And& n) { out = {n.left.get(), n.right.get()}; },
                   [&](const C::Or& n) { out = {n.left.get(), n.right.get()}; },
                   [&](const C::Not& n) { out = {n.body.get()}; },
                   [&](const C::Formerly& n) { out = {n.body.get()}; },
                   [&](const C::Previous& n) { out = {n.body.get()}; },
                   [&](const C::Since& n) { out = {n.left.get(), n.right.get()}; },
                   [&](const C::Exists& n) { out = {n.body.get()}; },
                   [&](const C::Predicate& n) {
                       for (const NamedArg& arg : n.args) term_children(arg.value, out);
                   },
                   [&](const C::Compare& n) {
                       term_children(n.left, out);
                       term_children(n.right, out);
                   },
                   [&](const auto&) {},
               },
               condition.kind);
    return out;
}

}  // namespace

// ---- facts ----

Judge::Facts& Judge::known_facts(const C& condition) {
    // Facts are cached by node address, so each node is analysed once for the life of the Judge.
    if (auto known = facts_.find(&condition); known != facts_.end()) return known->second;
    // Post-order over the sub-conditions not yet known, without recursion.
    std::vector<std::pair<const C*, bool>> stack{{&condition, false}};
    // Adds the names a term reads to `out`, keeping it sorted. The lambda takes itself as `self`
    // so that it can recurse into array elements.
    auto term_vars = [&](const Term& term, std::vector<std::string>& out, auto& self) -> void {
        std::visit(base::Overloaded{
                       [&](const Term::Variable& t) { sorted_union(out, {t.name}); },
                       [&](const Term::Array& t) {
                           for (const Term& element : t.elements) self(element, out, self);
                       },
                       [&](const Term::AggregateTerm& t) {
                           const Aggregate& aggregate = *t.aggregate;
                           const C* body = nullptr;
                           const std::vector<TypedBinder>* binders = nullptr;
                           if (const auto* count = std::get_if<Aggregate::Count>(&aggregate.kind)) {
                               body = count->body.get();
                               binders = &count->binders;
                           } else if (const auto* sum = std::get_if<Aggregate::Sum>(&aggregate.kind)) {
                               body = sum->body.get();
                               binders = &sum->binders;
                           }
                           // Any aggregate kind other than Count or Sum gets a marker name, so
                           // that its free list is never empty and the condition is never treated
                           // as closed. The sort keeps the list ordered after `push_back`.
                           if (body == nullptr) {
                               out.push_back("?call");  // an unexpanded call is never closed
                               std::sort(out.begin(), out.end());
                               return;
                           }
                           // `at` relies on the post-order walk: `term_children` made the
                           // aggregate body a child of this node, so its facts were stored first.
                           std::vector<std::string> inner = facts_.at(body).free;
                           // Names bound by the aggregate's own binders are not free outside it.
                           for (const TypedBinder& b : *binders) {
                               if (b.slot.kind == BinderSlot::Kind::Name) remove_name(inner, b.slot.text);
                           }
                           sorted_union(out, inner);
                       },
                       [&](const Term::MacroParam&) { sorted_union(out, {"?param"}); },
                       [&](const Term::MacroBinder&) { sorted_union(out, {"?binder"}); },
                       [&](const auto&) {},
                   },
                   term.value);
    };
    while (!stack.empty()) {
        auto [node, expanded] = stack.back();
        // A node can be pushed more than once when sub-trees are shared, so one already finished
        // is skipped.
        if (facts_.contains(node)) {
            stack.pop_back();
            continue;
        }
        // First visit: mark the node as expanded and push its unknown children above it, so they
        // are finished before it comes back to the top.
        if (!expanded) {
            stack.back().second = true;
            for (const C* child : children(*node)) {
                if (!facts_.contains(child)) stack.emplace_back(child, false);
            }
            continue;
        }
        stack.pop_back();
        std::vector<std::string> free;
        std::visit(base::Overloaded{
                       [&](const C::Predicate& n) {
                           for (const NamedArg& arg : n.args) term_vars(arg.value, free, term_vars);
                       },
                       [&](const C::Compare& n) {
                           term_vars(n.left, free, term_vars);
                           term_vars(n.right, free, term_vars);
                       },
                       [&](const C::Tp& n) {
                           // A `tp` reads its slot's name; a slot that is not a plain name gets a
                           // marker, so the condition is never treated as closed.
                           sorted_union(free, {n.slot.kind == BinderSlot::Kind::Name ? n.slot.text : "?slot"});
                       },
                       [&](const C::Exists& n) {
                           // An `exists` reads what its body reads, except the name its binder
                           // introduces.
                           free = facts_.at(n.body.get()).free;
                           if (n.binder.slot.kind == BinderSlot::Kind::Name) remove_name(free, n.binder.slot.text);
                       },
                       [&](const C::Call&) { free = {"?call"}; },
                       [&](const C::Sigil&) { free = {"?sigil"}; },
                       [&](const C::Refine&) { free = {"?refine"}; },
                       [&](const auto&) {
                           // Every other kind reads the union of what its children read.
                           for (const C* child : children(*node)) sorted_union(free, facts_.at(child).free);
                       },
                   },
                   node->kind);
        // `truth` starts empty; `Judge::holds` sizes it lazily for closed conditions.
        facts_.emplace(node, Facts{std::move(free), {}});
    }
    return facts_.at(&condition);
}

const std::vector<std::size_t>& Judge::tied_positions(std::size_t i, const Bindings& bindings,
                                                     const TiedLookBack& look_back) {
    // The key leaves out the bindings. `tied_look_back` admits only closed non-`tp` conjuncts,
    // whose truth is the same under any bindings.
    auto key = std::make_pair(look_back.formerly, i);
    if (auto known = tied_.find(key); known != tied_.end()) return known->second;
    const std::int64_t length = window_length(look_back.formerly->within.interval());
    std::vector<const C*> tests;
    for (const C* conjunct : all_conjuncts(*look_back.formerly->body)) {
        if (!std::holds_alternative<C::Tp>(conjunct->kind)) tests.push_back(conjunct);
    }
    std::vector<std::size_t> positions;
    // Scans upward, so `positions` comes out ascending, which the `lower_bound`/`upper_bound`
    // callers rely on. The scan stops as soon as `step()` reports the work limit.
    for (std::size_t j = 0; j <= i; ++j) {
        if (!step()) break;
        if (!in_window(history_, i, j, length)) continue;
        bool all = true;
        for (const C* test : tests) {
            if (!holds(j, bindings, *test)) {
                all = false;
                break;
            }
        }
        if (all) positions.push_back(j);
    }
    // The returned reference points into the `tied_` cache.
    return tied_.emplace(key, std::move(positions)).first->second;
}

// Splits only the left spine, so a parenthesised right-hand chain stays a single operand.
std::vector<const C*> conjuncts(const C& condition) { return spine<C::And>(condition); }

namespace {

// `formerly within W (closed && ... && tp(v))` with v not bound in `bindings`:
// the look-back whose rows are exactly {v: j} for its tied positions j.
std::optional<Judge::TiedLookBack> tied_look_back(Judge& judge, const C& condition, const Bindings& bindings) {
    // The shape requires exactly one `tp` conjunct with a plain-name slot, all other conjuncts
    // closed, that name unbound, and a window that is not a macro parameter.
    const auto* formerly = std::get_if<C::Formerly>(&condition.kind);
    if (formerly == nullptr) return std::nullopt;
    const std::string* variable = nullptr;
    for (const C* conjunct : all_conjuncts(*formerly->body)) {
        if (const auto* tp = std::get_if<C::Tp>(&conjunct->kind)) {
            // A second `tp`, or one whose slot is not a name, rules this shape out.
            if (variable != nullptr || tp->slot.kind != BinderSlot::Kind::Name) return std::nullopt;
            variable = &tp->slot.text;
        } else if (!judge.closed(*conjunct)) {
            return std::nullopt;
        }
    }
    if (variable == nullptr || bindings.contains(*variable)) return std::nullopt;
    // A window given as a macro parameter has no interval to measure.
    if (std::holds_alternative<WithinSpec::MacroParam>(formerly->within.value)) return std::nullopt;
    return Judge::TiedLookBack{formerly, *variable};
}

// Whether `test` holds at some position of the formerly window (only the
// one a bound `tp` names, when there is one), newest first.
template <typename Test>
bool formerly_any(Judge& judge, std::size_t i, const Bindings& bindings, const C::Formerly& node, Test test) {
    // The span defaults to every position and shrinks to the single position of a bound `tp`.
    const std::int64_t length = window_length(node.within.interval());
    Span span;
    if (auto tie = bound_tie(bindings, *node.body)) span = *tie;
    std::size_t lo = 0, hi = 0;
    if (!clip(span, i, lo, hi)) return false;
    // The loop counts down from `hi + 1` so that the unsigned `j` never wraps when lo is 0. For
    // example, with i = 5 and no tie it tries 5, 4, …, 0; with `tp` bound to 3 it tries only 3.
    for (std::size_t j = hi + 1; j-- > lo;) {
        if (!judge.step()) return false;
        if (in_window(judge.history(), i, j, length) && test(j)) return true;
    }
    return false;
}

template <typename Test>
bool previous_holds(History history, std::size_t i, const C::Previous& node, Test test) {
    // Position 0 has no previous position.
    if (i == 0) return false;
    const std::int64_t length = window_length(node.within.interval());
    return in_window(history, i, i - 1, length) && test(i - 1);
}

// `exists`: its body has a row with the binder unbound.
bool exists_holds(Judge& judge, std::size_t i, const Bindings& bindings, const C::Exists& node) {
    // The binder shadows any outer binding of the same name, so that binding is removed before the
    // body is asked for a row; the environment is copied only when the name is actually bound.
    const std::string& name = node.binder.slot.name();
    if (!bindings.contains(name)) return judge.has_row(i, bindings, *node.body);
    Bindings inner = bindings;
    inner.erase(name);
    return judge.has_row(i, inner, *node.body);
}

// ---- holds ----

struct Holds {
    Judge& judge;
    History history;
    std::size_t i;
    const Bindings& bindings;

    // Collects the right operands of the left spine, outermost first, then tests the innermost
    // pair and walks `later` backwards, which is source order. For `((a && b) && c) && d`, `later`
    // is [d, c], and the conditions run a, b, c, d, stopping at the first false one.
    bool operator()(const C::And& node) const {
        std::vector<const C*> later;
        const C::And* innermost = &node;
        while (const auto* left = std::get_if<C::And>(&innermost->left->kind)) {
            later.push_back(innermost->right.get());
            innermost = left;
        }
        if (!first_and(*innermost)) return false;
        for (auto it = later.rbegin(); it != later.rend(); ++it) {
            if (!judge.holds(i, bindings, **it)) return false;
        }
        return true;
    }

    // When the left side is a predicate, its matched bindings are added before the right side is
    // tested, so the right side can read variables the predicate binds. `insert_or_assign` lets a
    // match overwrite an outer binding.
    bool first_and(const C::And& node) const {
        if (const auto* predicate = std::get_if<C::Predicate>(&node.left->kind)) {
            auto bound = match_predicate(history, i, bindings, *predicate);
            if (!bound) return false;
            // The match bound nothing new, so the environment need not be copied.
            if (bound->empty()) return judge.holds(i, bindings, *node.right);
            Bindings with = bindings;
            for (auto& [name, value] : *bound) with.insert_or_assign(name, std::move(value));
            return judge.holds(i, with, *node.right);
        }
        return judge.holds(i, bindings, *node.left) && judge.holds(i, bindings, *node.right);
    }

    // The same spine walk as for `&&`, in the order innermost left, innermost right, then the
    // later operands in source order; the first one that holds ends the search.
    bool operator()(const C::Or& node) const {
        std::vector<const C*> later;
        const C::Or* innermost = &node;
        while (const auto* left = std::get_if<C::Or>(&innermost->left->kind)) {
            later.push_back(innermost->right.get());
            innermost = left;
        }
        if (judge.holds(i, bindings, *innermost->left)) return true;
        if (judge.holds(i, bindings, *innermost->right)) return true;
        for (auto it = later.rbegin(); it != later.rend(); ++it) {
            if (judge.holds(i, bindings, **it)) return true;
        }
        return false;
    }

    bool operator()(const C::Not& node) const { return !judge.holds(i, bindings, *node.body); }

    bool operator()(const C::Formerly& node) const {
        return formerly_any(judge, i, bindings, node, [&](std::size_t j) { return judge.holds(j, bindings, *node.body); });
    }

    bool operator()(const C::Previous& node) const {
        return previous_holds(history, i, node, [&](std::size_t j) { return judge.holds(j, bindings, *node.body); });
    }

    // The result is true when the right operand held at some j inside the window and the left
    // operand held at every position in (j, i]. With i = 4, the loop checks right at 4, then left
    // at 4 and right at 3, then left at 3 and right at 2. The window gates only the right operand,
    // and reaching the work limit gives false.
    bool operator()(const C::Since& node) const {
        const std::int64_t length = window_length(node.within.interval());
        // Stepping back from i, the left operand must have held at every
        // position after the candidate: the first failure ends the search.
        for (std::size_t j = i + 1; j-- > 0;) {
            if (!judge.step()) return false;
            if (j < i && !judge.holds(j + 1, bindings, *node.left)) return false;
            if (in_window(history, i, j, length) && judge.holds(j, bindings, *node.right)) return true;
        }
        return false;
    }

    // Only the existence of a match counts here; the bindings it would add are discarded.
    bool operator()(const C::Predicate& node) const {
        return match_predicate(history, i, bindings, node).has_value();
    }

    // An aggregate side goes through `Judge::operand`, whose results are cached. A side that has
    // no value, such as an unbound variable, makes the comparison false.
    bool operator()(const C::Compare& node) const {
        auto left = judge.operand(bindings, i, node.left);
        if (!left) return false;
        auto right = judge.operand(bindings, i, node.right);
        if (!right) return false;
        return compare_values(*left, node.op, *right);
    }

    bool operator()(const C::Exists& node) const { return exists_holds(judge, i, bindings, node); }

    bool operator()(const C::Tp& node) const { return tp_holds(bindings, node.slot, i); }

    // These forms are to be expanded before evaluation; reaching one here is passed to
    // `stop_unexpanded`.
    bool operator()(const C::Call& node) const { stop_unexpanded("eval", node); }
    bool operator()(const C::Sigil& node) const { stop_unexpanded("eval", node); }
    bool operator()(const C::Refine& node) const { stop_unexpanded("eval", node); }
};

// The row a `==` comparison binds when exactly one side is an unbound
// variable and the other side has a value.
std::optional<BindingRow> equation_row(Judge& judge, std::size_t i, const Bindings& bindings,
                                       const C::Compare& node) {
    // Only `==` can bind, for example `x == 5` with x unbound gives the row {x: 5}.
    if (node.op != CmpOp::Eq) return std::nullopt;
    auto unbound_variable = [&](const Term& term) -> const std::string* {
        const std::string* name = variable_name(term);
        if (name == nullptr || bindings.contains(*name)) return nullptr;
        return name;
    };
    const std::string* left = unbound_variable(node.left);
    const std::string* right = unbound_variable(node.right);
    // Both sides unbound, or both with values, is not an equation to solve, and callers then fall
    // back to the comparison's truth.
    if ((left == nullptr) == (right == nullptr)) return std::nullopt;
    const std::string& name = left != nullptr ? *left : *right;
    const Term& other = left != nullptr ? node.right : node.left;
    // The known side may be an aggregate; when it has no value, no row is made.
    auto value = judge.operand(bindings, i, other);
    if (!value) return std::nullopt;
    return BindingRow{{name, std::move(*value)}};
}

// The last position k <= i at which `left` fails under `bindings`, scanning
// down from i; nullopt when it holds all the way down to 0.
std::optional<std::size_t> last_failure(Judge& judge, std::size_t i, const Bindings& bindings, const C& left,
                                        std::size_t down_to) {
    // Scans k from i down to `down_to`, counting down from `i + 1` so the unsigned index never
    // wraps. Reaching the work limit also returns k, so callers drop the candidate. Example: with
    // i = 6, `down_to` = 3 and left failing at 4 and 2, the scan checks 6, 5, 4 and returns 4.
    for (std::size_t k = i + 1; k-- > down_to;) {
        if (!judge.step() || !judge.holds(k, bindings, left)) return k;
    }
    return std::nullopt;
}

// ---- rows ----

// The rows of one operator; `distinct` asks for the set of rows only, each
// sub-condition's taken from `Judge::row_set`.
struct Rows {
    // `whole` is the condition being visited; the chain splitters and `holds_once` need it as a
    // whole node.
    Judge& judge;
    History history;
    std::size_t i;
    const Bindings& bindings;
    const C& whole;
    bool distinct;

    // Distinct mode goes through `row_set`, which is cached for the kinds `kept_answers` names;
    // otherwise `rows`, which keeps duplicates.
    std::vector<BindingRow> sub(std::size_t j, const Bindings& env, const C& condition) const {
        return distinct ? judge.row_set(j, env, condition) : judge.rows(j, env, condition);
    }

    // Each row of the first conjunct extends the environment in which the next conjunct's rows are
    // made, and the two are merged by `combine_rows`; pairs that do not combine are dropped. The
    // loop stops early once no rows remain, and reaching the work limit gives no rows.
    std::vector<BindingRow> operator()(const C::And&) const {
        const std::vector<const C*> operands = conjuncts(whole);
        std::vector<BindingRow> rows =
            rows_narrowed(bindings, *operands[0], std::span<const C* const>(operands.data() + 1, operands.size() - 1));
        for (std::size_t k = 1; k < operands.size() && !rows.empty(); ++k) {
            // Distinct rows combined with distinct rows rarely repeat: the
            // few that do are dropped by the operator that gathers them.
            std::vector<BindingRow> next;
            const std::span<const C* const> later(operands.data() + k + 1, operands.size() - k - 1);
            for (const BindingRow& r : rows) {
                const Bindings env = with_row(bindings, r);
                for (const BindingRow& s : rows_narrowed(env, *operands[k], later)) {
                    if (!judge.step(JUDGE_ROW_STEPS)) return {};
                    if (auto combined = combine_rows(r, s)) next.push_back(std::move(*combined));
                }
            }
            rows = std::move(next);
        }
        return rows;
    }

    // Rows of one conjunct; a look-back tied to an unbound variable is
    // confined to the positions the later conjuncts leave it.
    std::vector<BindingRow> rows_narrowed(const Bindings& env, const C& operand,
                                          std::span<const C* const> later) const {
        // A `formerly` whose `tp` variable is still unbound takes its positions from the later
        // comparisons. For example, in `formerly within W (p && tp(t)) && t > 3`, only positions 4
        // to i are scanned. This is sound because the later conjuncts would reject the other rows
        // anyway. Only the first unbound tied name narrows; when all are bound, the plain rules
        // apply.
        const auto* formerly = std::get_if<C::Formerly>(&operand.kind);
        if (formerly == nullptr || std::holds_alternative<WithinSpec::MacroParam>(formerly->within.value)) {
            return sub(i, env, operand);
        }
        for (const std::string* name : tied_names(*formerly->body)) {
            if (env.contains(*name)) continue;
            Span span;
            narrow_by_comparisons(span, *name, later, env);
            return formerly_rows(env, *formerly, span);
        }
        return sub(i, env, operand);
    }

    std::vector<BindingRow> formerly_rows(const Bindings& env, const C::Formerly& node, Span span) const {
        // A bound `tp` further intersects the span with its single position.
        const std::int64_t length = window_length(node.within.interval());
        const std::vector<const std::string*> tied = tied_names(*node.body);
        if (auto tie = bound_tie(env, tied)) {
            span.lo = std::max(span.lo, tie->lo);
            span.hi = std::min(span.hi, tie->hi);
        }
        // Rows that bind an unbound `tp` variable carry their position, so
        // rows from different positions never repeat.
        const bool carry_position =
            std::any_of(tied.begin(), tied.end(), [&](const std::string* name) { return !env.contains(*name); });
        // When rows carry their position, de-duplication is switched off even in distinct mode.
        MadeRows rows{distinct && !carry_position, {}};
        std::size_t lo = 0, hi = 0;
        // Clips the span to [0, i]; when nothing is left, there are no rows.
        if (!clip(span, i, lo, hi)) return {};
        // Positions run ascending here, unlike the newest-first search in `formerly_any`.
        for (std::size_t j = lo; j <= hi; ++j) {
            if (!judge.step()) return {};
            if (!in_window(history, i, j, length)) continue;
            for (BindingRow& row : sub(j, env, *node.body)) {
                if (!judge.step(JUDGE_ROW_STEPS)) return {};
                rows.add(std::move(row));
            }
        }
        return rows.take();
    }

    std::vector<BindingRow> operator()(const C::Or&) const {
        // The first operand's rows are kept as they came and noted. Later operands add only rows
        // not yet seen, in either mode, so the union never repeats a row across operands.
        const std::vector<const C*> operands = spine<C::Or>(whole);
        DistinctRows kept;
        kept.rows = sub(i, bindings, *operands[0]);
        for (const BindingRow& row : kept.rows) kept.note(row);
        for (std::size_t k = 1; k < operands.size(); ++k) {
            for (BindingRow& row : sub(i, bindings, *operands[k])) {
                if (!judge.step(JUDGE_ROW_STEPS)) return {};
                kept.add(std::move(row));
            }
        }
        return std::move(kept.rows);
    }

    // A negation binds nothing, so it has at most one row, the empty one.
    std::vector<BindingRow> operator()(const C::Not&) const { return holds_once(); }

    // Asks about `whole`, not its body; `Judge::holds` strips any chain of `!` itself.
    std::vector<BindingRow> holds_once() const {
        if (judge.holds(i, bindings, whole)) return {BindingRow{}};
        return {};
    }

    std::vector<BindingRow> operator()(const C::Formerly& node) const {
        return formerly_rows(bindings, node, Span{});
    }

    // The body's rows at i - 1, and only when that position lies in the window.
    std::vector<BindingRow> operator()(const C::Previous& node) const {
        if (i == 0) return {};
        const std::int64_t length = window_length(node.within.interval());
        if (!in_window(history, i, i - 1, length)) return {};
        return sub(i - 1, bindings, *node.body);
    }

    std::vector<BindingRow> operator()(const C::Since& node) const {
        const std::int64_t length = window_length(node.within.interval());
        const std::vector<std::string>& left_reads = judge.facts(*node.left).free;
        // Where the left operand does not read a row's variables, whether it
        // held throughout (j, i] is one scan, shared by every candidate.
        std::optional<std::optional<std::size_t>> shared_failure;
        DistinctRows kept;
        for (std::size_t j = 0; j <= i; ++j) {
            if (!judge.step()) return {};
            if (!in_window(history, i, j, length)) continue;
            for (BindingRow& r : sub(j, bindings, *node.right)) {
                bool throughout;
                if (!intersects(left_reads, r)) {
                    if (!shared_failure) shared_failure = last_failure(judge, i, bindings, *node.left, 0);
                    // No failure at all means every candidate's right row is kept.
                    throughout = !*shared_failure || **shared_failure <= j;
                } else {
                    // The left operand reads this row's variables, so it is scanned under the
                    // row's bindings from i down to j + 1; j == i needs no scan.
                    const Bindings extended = with_row(bindings, r);
                    throughout = !(j < i && last_failure(judge, i, extended, *node.left, j + 1));
                }
                // Rows from different candidates may repeat, so they are de-duplicated in both
                // modes.
                if (throughout) kept.add(std::move(r));
            }
        }
        return std::move(kept.rows);
    }

    std::vector<BindingRow> operator()(const C::Predicate& node) const {
        auto bound = match_predicate(history, i, bindings, node);
        if (!bound) return {};
        // `collect_binding_rows` turns the match's bindings into this condition's row.
        return {collect_binding_rows(*bound)};
    }

    std::vector<BindingRow> operator()(const C::Compare& node) const {
        // A solvable equation yields its binding row; otherwise the comparison behaves like a
        // test, giving one empty row or none.
        if (auto row = equation_row(judge, i, bindings, node)) return {std::move(*row)};
        return holds_once();
    }

    // The binder is unbound for the body, then removed from each row, so rows that differ only in
    // the binder merge. Example: body rows {x: 1, y: 2} and {x: 3, y: 2} with binder x give the
    // single row {y: 2}.
    std::vector<BindingRow> operator()(const C::Exists& node) const {
        const std::string& name = node.binder.slot.name();
        Bindings inner = bindings;
        inner.erase(name);
        DistinctRows kept;
        for (BindingRow& row : sub(i, inner, *node.body)) {
            if (!judge.step(JUDGE_ROW_STEPS)) return {};
            remove_binding(row, name);
            kept.add(std::move(row));
        }
        return std::move(kept.rows);
    }

    std::vector<BindingRow> operator()(const C::Tp& node) const {
        const std::string& name = node.slot.name();
        // A `tp` binds its name to the current position; an existing binding to any other value
        // gives no row.
        Value here = Value::of_long(static_cast<std::int64_t>(i));
        auto bound = bindings.find(name);
        if (bound != bindings.end() && !values_equal(bound->second, here)) return {};
        return {BindingRow{{name, std::move(here)}}};
    }

    std::vector<BindingRow> operator()(const C::Call& node) const { stop_unexpanded("match_occurrences", node); }
    std::vector<BindingRow> operator()(const C::Sigil& node) const { stop_unexpanded("match_occurrences", node); }
    std::vector<BindingRow> operator()(const C::Refine& node) const { stop_unexpanded("match_occurrences", node); }
};

// ---- has a row ----

// Whether the `&&` chain of `operands` has a row: depth first, one frame per
// conjunct reached, so the first complete row ends the search.
bool chain_has_row(Judge& judge, std::size_t i, const Bindings& bindings, const std::vector<const C*>& operands) {
    // One frame per conjunct reached. A frame's depth, `stack.size()` when it is opened, selects
    // its operand, and its `env` is the caller's bindings extended by `row`.
    struct Frame {
        Bindings env;
        BindingRow row;  // the combined row so far
        std::vector<BindingRow> pending;
        std::size_t next = 0;
        // A tied look-back yields its positions lazily.
        const std::vector<std::size_t>* positions = nullptr;
        std::size_t position = 0, end = 0;
        std::string variable;
    };
    std::vector<Frame> stack;
    // Builds the frame for the operand at the current depth, choosing how that operand yields
    // rows.
    auto open = [&](Bindings env, BindingRow row) {
        const std::size_t k = stack.size();
        Frame frame;
        frame.env = std::move(env);
        frame.row = std::move(row);
        const C& operand = *operands[k];
        const std::span<const C* const> later(operands.data() + k + 1, operands.size() - k - 1);
        // A tied look-back yields {variable: j} for each tied position j inside the span left by
        // the later comparisons. The binary searches rely on `positions` being ascending. When the
        // clip fails, `position` and `end` both stay 0, so the frame yields nothing.
        if (auto tied = tied_look_back(judge, operand, frame.env)) {
            Span span;
            narrow_by_comparisons(span, tied->variable, later, frame.env);
            const auto& positions = judge.tied_positions(i, frame.env, *tied);
            std::size_t lo = 0, hi = 0;
            frame.positions = &positions;
            frame.variable = tied->variable;
            if (clip(span, i, lo, hi)) {
                frame.position = static_cast<std::size_t>(
                    std::lower_bound(positions.begin(), positions.end(), lo) - positions.begin());
                frame.end = static_cast<std::size_t>(
                    std::upper_bound(positions.begin(), positions.end(), hi) - positions.begin());
            }
        } else if (judge.closed(operand)) {
            if (judge.holds(i, frame.env, operand)) frame.pending.emplace_back();
        } else if (later.empty()) {
            // The last conjunct's rows agree with the environment they were
            // made in, so any one of them completes the row.
            if (judge.has_row(i, frame.env, operand)) frame.pending.emplace_back();
        } else {
            // A middle conjunct yields its distinct rows, narrowed by the conjuncts after it.
            Rows narrowed{judge, judge.history(), i, frame.env, operand, true};
            frame.pending = narrowed.rows_narrowed(frame.env, operand, later);
        }
        stack.push_back(std::move(frame));
    };
    // The root frame starts from the caller's bindings and an empty row.
    open(bindings, {});
    while (!stack.empty()) {
        // Each iteration costs a step; reaching the work limit ends the search with false.
        if (!judge.step()) return false;
        Frame& top = stack.back();
        BindingRow s;
        if (top.positions != nullptr) {
            if (top.position >= top.end) {
                stack.pop_back();
                continue;
            }
            // The next tied position becomes a one-binding row.
            s = BindingRow{{top.variable, Value::of_long(static_cast<std::int64_t>((*top.positions)[top.position++]))}};
        } else {
            if (top.next >= top.pending.size()) {
                stack.pop_back();
                continue;
            }
            s = std::move(top.pending[top.next++]);
        }
        // A candidate that disagrees with the row so far is skipped, and the frame moves on to its
        // next candidate.
        auto combined = combine_rows(top.row, s);
        if (!combined) continue;
        // A row that combines at the deepest frame completes the chain.
        if (stack.size() == operands.size()) return true;
        Bindings env = top.env;
        // The entries past `top.row`'s length are taken as the ones `s` added, and only those are
        // written into the next frame's environment.
        for (std::size_t k = top.row.size(); k < combined->size(); ++k) {
            env.insert_or_assign((*combined)[k].first, (*combined)[k].second);
        }
        open(std::move(env), *std::move(combined));
    }
    return false;
}


struct HasRow {
    Judge& judge;
    History history;
    std::size_t i;
    const Bindings& bindings;
    const C& whole;

    // A whole `&&` chain is searched depth first and stops at the first complete row.
    bool operator()(const C::And&) const { return chain_has_row(judge, i, bindings, conjuncts(whole)); }

    bool operator()(const C::Or&) const {
        for (const C* operand : spine<C::Or>(whole)) {
            if (judge.has_row(i, bindings, *operand)) return true;
        }
        return false;
    }

    // A negation binds nothing, so it has a row exactly when it holds; `holds` strips the `!`
    // chain.
    bool operator()(const C::Not&) const { return judge.holds(i, bindings, whole); }

    bool operator()(const C::Formerly& node) const {
        return formerly_any(judge, i, bindings, node, [&](std::size_t j) { return judge.has_row(j, bindings, *node.body); });
    }

    bool operator()(const C::Previous& node) const {
        return previous_holds(history, i, node, [&](std::size_t j) { return judge.has_row(j, bindings, *node.body); });
    }

    bool operator()(const C::Since& node) const {
        // Has a row exactly when the distinct rows of `since` are not empty; no shortcut is taken.
        return !Rows{judge, history, i, bindings, whole, true}(node).empty();
    }

    bool operator()(const C::Predicate& node) const {
        return match_predicate(history, i, bindings, node).has_value();
    }

    bool operator()(const C::Compare& node) const {
        // A solvable equation always has its row; otherwise the comparison must hold.
        if (equation_row(judge, i, bindings, node)) return true;
        return judge.holds(i, bindings, whole);
    }

    bool operator()(const C::Exists& node) const { return exists_holds(judge, i, bindings, node); }

    bool operator()(const C::Tp& node) const { return tp_holds(bindings, node.slot, i); }

    bool operator()(const C::Call& node) const { stop_unexpanded("match_occurrences", node); }
    bool operator()(const C::Sigil& node) const { stop_unexpanded("match_occurrences", node); }
    bool operator()(const C::Refine& node) const { stop_unexpanded("match_occurrences", node); }
};

// `count for (t). where (formerly within W (closed && tp(t)) && rest)`, where
// every other conjunct either compares t with a value known now or does not
// read t: the count is the number of tied positions in the compared range,
// when the other conjuncts have a row at all.
std::optional<std::int64_t> count_tied(Judge& judge, std::size_t i, const Bindings& inner,
                                       const Aggregate::Count& count) {
    // Only a single binder with a plain-name slot takes this path.
    if (count.binders.size() != 1 || count.binders[0].slot.kind != BinderSlot::Kind::Name) return std::nullopt;
    const std::string& t = count.binders[0].slot.text;
    const std::vector<const C*> operands = conjuncts(*count.body);
    // The first conjunct must be the tied look-back on exactly this binder.
    auto tied = tied_look_back(judge, *operands[0], inner);
    if (!tied || tied->variable != t) return std::nullopt;
    std::vector<const C*> comparisons;
    std::vector<const C*> rest;
    for (std::size_t k = 1; k < operands.size(); ++k) {
        const C& operand = *operands[k];
        const auto& reads = judge.facts(operand).free;
        // Conjuncts that do not read t go to `rest`, which decides only whether any row exists at
        // all.
        if (!std::binary_search(reads.begin(), reads.end(), t)) {
            rest.push_back(&operand);
            continue;
        }
        const auto* compare = std::get_if<C::Compare>(&operand.kind);
        // A conjunct that reads t must be a comparison other than `!=` that reads at most one
        // other name.
        if (compare == nullptr || compare->op == CmpOp::Ne || reads.size() > 2) return std::nullopt;
        // Each side must be t itself, a bound variable or an integer literal; anything else falls
        // back to the general count.
        for (const Term* side : {&compare->left, &compare->right}) {
            const std::string* name = variable_name(*side);
            if (name != nullptr && *name != t && !inner.contains(*name)) return std::nullopt;
            if (name == nullptr && !std::holds_alternative<Term::Integer>(side->value)) return std::nullopt;
        }
        comparisons.push_back(&operand);
    }
    Span span;
    narrow_by_comparisons(span, t, comparisons, inner);
    std::size_t lo = 0, hi = 0;
    // An empty range counts 0 before `rest` is even tried.
    if (!clip(span, i, lo, hi)) return 0;
    const auto& positions = judge.tied_positions(i, inner, *tied);
    const auto from = std::lower_bound(positions.begin(), positions.end(), lo);
    const auto to = std::upper_bound(positions.begin(), positions.end(), hi);
    if (from >= to) return 0;
    // `rest` does not read t, so either every tied position qualifies or none does.
    if (!rest.empty() && !chain_has_row(judge, i, inner, rest)) return 0;
    // Example: with tied positions {1, 4, 6, 9}, i = 9 and the comparisons `t >= 4 && t < 9`, the
    // span is [4, 8] and the count is 2.
    return static_cast<std::int64_t>(to - from);
}

// A `count` or `sum` over the set of its body's rows.
Value aggregate_value(Judge& judge, std::size_t i, const AggregateParts& parts) {
    const Bindings& inner = parts.inner;
    if (parts.count != nullptr) {
        // The tied-count shortcut is tried first; when it does not apply, the general count over
        // rows below runs.
        if (auto counted = count_tied(judge, i, inner, *parts.count)) return Value::of_long(*counted);
    }
    const std::string* summed = parts.sum != nullptr ? &parts.sum->bound_var.name() : nullptr;
    std::unordered_set<std::string, base::TextHash> seen;
    std::int64_t distinct = 0;
    // The sum is gathered in 128 bits so that partial sums cannot overflow, and clamped to 64 bits
    // at the end.
    __int128 total = 0;
    for (const BindingRow& row : judge.row_set(i, inner, *parts.body)) {
        BindingRow projected = find_bound_values(*parts.binders, row);
        // Rows are projected onto the binders, and equal projections count once. Example: with
        // binder t, the rows {t: 1, x: 5} and {t: 1, x: 6} count as 1.
        if (!seen.insert(row_key(projected)).second) continue;
        ++distinct;
        if (summed == nullptr) continue;
        auto pair = std::find_if(projected.begin(), projected.end(), [&](const auto& p) { return p.first == *summed; });
        if (pair == projected.end()) continue;
        // A projection without the summed name, or with a non-Long value there, adds nothing to
        // the sum, though it still counts toward `distinct`.
        if (const auto* n = pair->second.if_long()) total += *n;
    }
    if (parts.sum == nullptr) return Value::of_long(distinct);
    return Value::of_long(clamp_to_int64(total));
}

}  // namespace

std::string work_limit_message(std::string_view monitor_key, std::uint64_t limit) {
    return fmt::format("monitor `{}` passed the work limit of {} steps for one decision", monitor_key, limit);
}

std::string Judge::memo_key(char question, const void* node, std::size_t i, const std::vector<std::string>& reads,
                            const Bindings& bindings) {
    // The key is the question letter, the node's address bytes, the position's bytes, then for
    // each read name `-` when unbound or `=` plus its equality key. Bindings of names the node
    // does not read leave the key unchanged, so such environments share one entry. Raw address
    // bytes make the key meaningful only within this process.
    std::string key(1, question);
    key.append(reinterpret_cast<const char*>(&node), sizeof node);
    key.append(reinterpret_cast<const char*>(&i), sizeof i);
    for (const std::string& name : reads) {
        auto bound = bindings.find(name);
        if (bound == bindings.end()) {
            key += '-';
        } else {
            key += '=';
            append_equality_key(key, bound->second);
        }
    }
    return key;
}

const Judge::Facts& Judge::facts(const C& condition) { return known_facts(condition); }

namespace {

// The storage charge of a cached answer: a bool costs nothing extra, and a row list costs its
// length.
std::size_t rows_in(bool) { return 0; }
std::size_t rows_in(const std::vector<BindingRow>& rows) { return rows.size(); }

}  // namespace

template <typename Answer, typename Compute>
Answer Judge::remembered(KeptBy<Answer>& kept, char question, const C& node, std::size_t i,
                         const Bindings& bindings, Compute compute) {
    // Every question costs a step, and once the work limit is reached the answer is the default,
    // false or no rows.
    if (!step()) return Answer{};
    // Kinds outside `kept_answers` are computed each time and never stored.
    if (!kept_answers(node)) return compute();
    std::string key = memo_key(question, &node, i, facts(node).free, bindings);
    if (auto found = kept.find(key); found != kept.end()) return found->second;
    Answer answer = compute();
    // Storing an answer is charged by its size; when that passes the limit, the answer is dropped
    // rather than cached.
    if (!step(JUDGE_ROW_STEPS * (1 + rows_in(answer)))) return Answer{};
    return kept.emplace(std::move(key), std::move(answer)).first->second;
}

bool Judge::holds(std::size_t i, const Bindings& bindings, const C& condition) {
    require_position(history_, i, "eval");
    if (exhausted_) return false;
    const C* node = &condition;
    bool negated = false;
    // Strips any chain of `!`, tracking its parity: `!!!p` is evaluated as p, then negated once.
    while (const auto* negation = std::get_if<C::Not>(&node->kind)) {
        negated = !negated;
        node = negation->body.get();
    }
    Facts& known = known_facts(*node);
    if (!known.free.empty()) {
        const bool held = remembered(truths_, 'h', *node, i, bindings,
                                     [&] { return std::visit(Holds{*this, history_, i, bindings}, node->kind); });
        // Reaching the work limit gives false even under a negation, because `!exhausted_` is
        // checked outside the parity flip.
        return !exhausted_ && held != negated;
    }
    // A closed condition has one truth per position, whatever the environment.
    if (known.truth.size() != history_.size()) known.truth.assign(history_.size(), -1);
    if (known.truth[i] < 0) {
        if (!step()) return false;
        // The bindings are passed along but cannot change the result, since the condition reads no
        // variables.
        known.truth[i] = std::visit(Holds{*this, history_, i, bindings}, node->kind) ? 1 : 0;
    }
    return (known.truth[i] == 1) != negated;
}

// Not cached; duplicates are kept.
std::vector<BindingRow> Judge::rows(std::size_t i, const Bindings& bindings, const C& condition) {
    require_position(history_, i, "match_occurrences");
    if (!step()) return {};
    return std::visit(Rows{*this, history_, i, bindings, condition, false}, condition.kind);
}

std::vector<BindingRow> Judge::row_set(std::size_t i, const Bindings& bindings, const C& condition) {
    require_position(history_, i, "match_occurrences");
    // Cached under `s` for the kinds `kept_answers` names.
    return remembered(row_sets_, 's', condition, i, bindings,
                      [&] { return std::visit(Rows{*this, history_, i, bindings, condition, true}, condition.kind); });
}

bool Judge::has_row(std::size_t i, const Bindings& bindings, const C& condition) {
    require_position(history_, i, "match_occurrences");
    // Shares the `truths_` map with `holds`; the question letters `h` and `r` keep their keys
    // apart.
    return remembered(truths_, 'r', condition, i, bindings,
                      [&] { return std::visit(HasRow{*this, history_, i, bindings, condition}, condition.kind); });
}

std::optional<Value> Judge::operand(const Bindings& bindings, std::size_t i, const Term& term) {
    const auto* aggregate_term = std::get_if<Term::AggregateTerm>(&term.value);
    // Only aggregates cost work or are cached; any other term is resolved against the bindings
    // directly.
    if (aggregate_term == nullptr) return resolve_term(bindings, term);
    if (!step()) return std::nullopt;
    const AggregateParts parts = aggregate_parts(*aggregate_term->aggregate, bindings);
    std::vector<std::string> reads = facts(*parts.body).free;
    // The aggregate's own binders are taken out of the key's read names, since they are bound
    // inside it.
    for (const TypedBinder& binder : *parts.binders) remove_name(reads, binder.slot.name());
    std::string key = memo_key('a', aggregate_term->aggregate.get(), i, reads, parts.inner);
    if (auto found = operands_.find(key); found != operands_.end()) return found->second;
    // Reaching the work limit gives no value, which makes the comparison using it false.
    if (!step(JUDGE_ROW_STEPS)) return std::nullopt;
    std::optional<Value> value = aggregate_value(*this, i, parts);
    operands_.emplace(std::move(key), value);
    return value;
}

}  // namespace kestrum
