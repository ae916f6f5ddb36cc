// How a condition is read into a summary: `&&`, `||` and `!` over pieces
// (summary_nodes.h), where `formerly` of one predicate and the built-in
// aggregates become windows (windows.h) and every other look-back without
// binders goes to the look-back monitor. A condition that is not of these
// shapes is the monitor's as a whole, or else the evaluator's.
#include "authorize/window_summaries.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "authorize/counted_look_backs.h"
#include "authorize/look_back_monitor.h"
#include "authorize/pinned_counted_look_backs.h"
#include "authorize/pinned_forms.h"
#include "authorize/signed_patterns.h"
#include "authorize/summary_nodes.h"
#include "authorize/windows.h"
#include "base/overloaded.h"
#include "extension/temporal/check.h"
#include "interpreter/eval.h"

namespace kestrum {
namespace {

using C = TemporalCondition;
using summaries::Both;
using summaries::Compared;
using summaries::Here;
using summaries::Monitored;
using summaries::Negation;
using summaries::NodePtr;
using summaries::Once;
using summaries::SignedWindow;
using summaries::TallyKind;
using summaries::TimeOrder;
using summaries::window_of;
using summaries::WindowPtr;

// Points at the binder's text only when the slot is a plain name; any other kind of slot gives
// nullptr, which every caller below takes as a shape it declines. The pointer is into the slot, so
// it lives as long as the condition.
const std::string* plain_name(const BinderSlot& slot) {
    return slot.kind == BinderSlot::Kind::Name ? &slot.text : nullptr;
}

// Wraps the look-back monitor's judgement in a node. When judge_look_backs declines, this gives
// nullptr, and read_node passes that up so that summarise in the end hands the whole condition to
// judge_look_backs again.
NodePtr look_backs(const C& condition) {
    auto monitor = judge_look_backs(condition);
    if (!monitor) return nullptr;
    return std::make_unique<Monitored>(std::move(monitor));
}

// True when the condition cannot be judged from the decided event alone. That is the case for any
// kind other than `&&`, `||`, `!`, a predicate or a comparison, for any aggregate term, and for an
// array with an element that is not a scalar literal; a variable element counts too. False sends
// the subtree to a `Here` node.
bool looks_back(const C& condition) {
    std::vector<const C*> pending{&condition};
    // Only looks one level into an array: a top-level variable or literal term gives false, and so
    // does an array whose elements are all entity, integer, decimal, string or bool literals.
    auto term_looks_back = [](const Term& term) {
        if (std::holds_alternative<Term::AggregateTerm>(term.value)) return true;
        if (const auto* array = std::get_if<Term::Array>(&term.value)) {
            for (const Term& element : array->elements) {
                if (!std::holds_alternative<Term::Entity>(element.value) &&
                    !std::holds_alternative<Term::Integer>(element.value) &&
                    !std::holds_alternative<Term::Decimal>(element.value) &&
                    !std::holds_alternative<Term::Str>(element.value) &&
                    !std::holds_alternative<Term::Bool>(element.value)) {
                    return true;  // nested arrays and the like: left to the evaluator
                }
            }
        }
        return false;
    };
    // Depth-first over an explicit stack. The order of visiting does not matter, because the first
    // term or kind that looks back returns true at once.
    while (!pending.empty()) {
        const C* c = pending.back();
        pending.pop_back();
        if (const auto* n = std::get_if<C::And>(&c->kind)) {
            pending.push_back(n->left.get());
            pending.push_back(n->right.get());
        } else if (const auto* o = std::get_if<C::Or>(&c->kind)) {
            pending.push_back(o->left.get());
            pending.push_back(o->right.get());
        } else if (const auto* neg = std::get_if<C::Not>(&c->kind)) {
            pending.push_back(neg->body.get());
        } else if (const auto* p = std::get_if<C::Predicate>(&c->kind)) {
            for (const NamedArg& arg : p->args) {
                if (term_looks_back(arg.value)) return true;
            }
        } else if (const auto* cmp = std::get_if<C::Compare>(&c->kind)) {
            if (term_looks_back(cmp->left) || term_looks_back(cmp->right)) return true;
        } else {
            return true;  // look-backs, exists, tp and unexpanded shapes
        }
    }
    return false;
}

// Turns each signed pattern into a window that keeps its sign. The result is nullopt when there
// are no patterns to read or when any one pattern has no window, so a sum is never built from only
// some of its terms.
std::optional<std::vector<SignedWindow>> signed_windows(TallyKind kind, const WithinSpec& within,
                                                        std::optional<std::vector<summaries::SignedPattern>> terms,
                                                        TimeOrder order) {
    if (!terms) return std::nullopt;
    std::vector<SignedWindow> windows;
    for (summaries::SignedPattern& term : *terms) {
        auto w = window_of(kind, within, std::move(term.pattern), order);
        if (!w) return std::nullopt;
        windows.push_back({term.sign, std::move(w)});
    }
    return windows;
}

// `formerly within W (P && tp(t))`, with P a boolean over predicates of one
// event over no variable but `variable`, read as a signed sum of patterns
// (signed_patterns.h); `tp(t)` may be any one conjunct of the body, as an
// event's pin puts its own conjunct in front.
struct TiedPatterns {
    // Points into the condition's `formerly` node, so it is valid only while that condition lives.
    const WithinSpec* within;
    std::vector<summaries::SignedPattern> terms;
};

// Reads `formerly within W (... && tp(t) && ...)`. The time binder must not be the summed
// variable, and exactly one conjunct may pin `t`: a body with no `tp(t)`, or with two of them,
// gives nullopt. The remaining conjuncts are then read as signed patterns over `variable`.
std::optional<TiedPatterns> tied_patterns(const C& body, const std::string& t, const std::string* variable) {
    const auto* formerly = std::get_if<C::Formerly>(&body.kind);
    if (formerly == nullptr) return std::nullopt;
    if (variable != nullptr && *variable == t) return std::nullopt;
    std::vector<const C*> conjuncts = flatten_conjunction(*formerly->body);
    const auto is_tp = [&](const C* c) {
        const auto* tp = std::get_if<C::Tp>(&c->kind);
        return tp != nullptr && plain_name(tp->slot) != nullptr && tp->slot.text == t;
    };
    // count_if is checked before erase_if removes the pin, so a body with two `tp(t)` conjuncts is
    // rejected and not read as having none.
    if (std::ranges::count_if(conjuncts, is_tp) != 1) return std::nullopt;
    std::erase_if(conjuncts, is_tp);
    auto terms = summaries::signed_patterns(conjuncts, variable);
    if (!terms) return std::nullopt;
    return TiedPatterns{&formerly->within, *std::move(terms)};
}

// The signed windows of such a body.
std::optional<std::vector<SignedWindow>> tied_windows(TallyKind kind, const C& body, const std::string& t,
                                                      const std::string* variable, TimeOrder order) {
    auto tied = tied_patterns(body, t, variable);
    if (!tied) return std::nullopt;
    return signed_windows(kind, *tied->within, std::move(tied->terms), order);
}

// Builds the window comparison for an aggregate; `other` is the other side of the comparison and
// `left` tells on which side the aggregate stood. A count with one plain binder is tried as a
// count of tied events, then as a distinct count of a conjunction, then as a distinct count of a
// union. A sum needs a plain bound variable and two different plain binders, one of them that
// variable. Any other aggregate gives nullptr.
std::unique_ptr<Compared> aggregate_node(const Aggregate& aggregate, CmpOp op, const Term* other, bool left,
                                         TimeOrder order) {
    if (const auto* count = std::get_if<Aggregate::Count>(&aggregate.kind)) {
        if (count->binders.size() != 1) return nullptr;
        const std::string* t = plain_name(count->binders[0].slot);
        if (t == nullptr) return nullptr;
        if (auto w = tied_windows(TallyKind::Count, *count->body, *t, nullptr, order)) {
            return std::make_unique<Compared>(*std::move(w), op, other, left);
        }
        // count_distinct_within: `count for k. where (formerly within W P(k))`,
        // P a predicate or a conjunction of them; else a union of them, with
        // negated predicates of constants beside them.
        const auto* formerly = std::get_if<C::Formerly>(&count->body->kind);
        if (formerly == nullptr) return nullptr;
        if (auto w = signed_windows(TallyKind::Distinct, formerly->within,
                                    summaries::conjoined_patterns(*formerly->body, t), order)) {
            return std::make_unique<Compared>(*std::move(w), op, other, left);
        }
        auto disjuncts = summaries::distinct_disjuncts(*formerly->body, *t);
        // The union form is read only for an interval window. A `distinct_disjuncts` result that
        // is present but empty leaves `windows` empty, so the comparison sees a count of 0.
        if (!disjuncts || !std::holds_alternative<Interval>(formerly->within.value)) return nullptr;
        std::vector<SignedWindow> windows;  // none when no event matches: no value counts
        if (!disjuncts->empty()) {
            auto w = window_of(TallyKind::Distinct, formerly->within, *std::move(disjuncts), order);
            if (!w) return nullptr;
            windows.push_back({1, std::move(w)});
        }
        return std::make_unique<Compared>(std::move(windows), op, other, left);
    }
    if (const auto* sum = std::get_if<Aggregate::Sum>(&aggregate.kind)) {
        const std::string* a = plain_name(sum->bound_var);
        if (a == nullptr || sum->binders.size() != 2) return nullptr;
        const std::string* first = plain_name(sum->binders[0].slot);
        const std::string* second = plain_name(sum->binders[1].slot);
        if (first == nullptr || second == nullptr || *first == *second) return nullptr;
        // The time binder is whichever binder is not the bound variable. For example, binders (a,
        // t) with bound_var a give t; if neither binder is the bound variable, the sum is
        // declined.
        const std::string* t = *first == *a ? second : (*second == *a ? first : nullptr);
        if (t == nullptr) return nullptr;
        if (auto w = tied_windows(TallyKind::Sum, *sum->body, *t, a, order)) {
            return std::make_unique<Compared>(*std::move(w), op, other, left);
        }
    }
    return nullptr;
}

// The variable names a condition without look-backs reads.
std::vector<std::string> names_read(const C& condition) {
    std::vector<std::string> names;
    // The generic lambda takes itself as a parameter because it cannot otherwise name itself to
    // recurse into array elements.
    auto term_names = [&](const Term& term, auto& self) -> void {
        if (const auto* v = std::get_if<Term::Variable>(&term.value)) names.push_back(v->name);
        if (const auto* array = std::get_if<Term::Array>(&term.value)) {
            for (const Term& element : array->elements) self(element, self);
        }
    };
    std::vector<const C*> pending{&condition};
    while (!pending.empty()) {
        const C* c = pending.back();
        pending.pop_back();
        std::visit(base::Overloaded{
                       [&](const C::And& n) { pending.insert(pending.end(), {n.left.get(), n.right.get()}); },
                       [&](const C::Or& n) { pending.insert(pending.end(), {n.left.get(), n.right.get()}); },
                       [&](const C::Not& n) { pending.push_back(n.body.get()); },
                       [&](const C::Predicate& n) {
                           for (const NamedArg& arg : n.args) term_names(arg.value, term_names);
                       },
                       [&](const C::Compare& n) {
                           term_names(n.left, term_names);
                           term_names(n.right, term_names);
                       },
                       [&](const auto&) {},
                   },
                   c->kind);
    }
    return names;
}

// `bind`: `exists n. (aggregate == n && rest)`, where rest does not look back
// and reads no variable but n. With n bound by the comparison, rest has a
// row exactly when it holds.
NodePtr bound_aggregate(const C::Exists& exists, TimeOrder order) {
    const std::string* n = plain_name(exists.binder.slot);
    const auto* conjunction = std::get_if<C::And>(&exists.body->kind);
    if (n == nullptr || conjunction == nullptr) return nullptr;
    const auto* equation = std::get_if<C::Compare>(&conjunction->left->kind);
    if (equation == nullptr || equation->op != CmpOp::Eq) return nullptr;
    const auto* aggregate = std::get_if<Term::AggregateTerm>(&equation->left.value);
    const auto* named = std::get_if<Term::Variable>(&equation->right.value);
    if (aggregate == nullptr || named == nullptr || named->name != *n) return nullptr;
    const C& rest = *conjunction->right;
    if (looks_back(rest)) return nullptr;
    // Any variable other than `n` in `rest` declines the form, since only `n` gets a value from
    // the aggregate.
    for (const std::string& name : names_read(rest)) {
        if (name != *n) return nullptr;
    }
    // No `other` term is passed, because the compared value comes from `n` and not from a term of
    // the condition.
    auto node = aggregate_node(*aggregate->aggregate, CmpOp::Eq, nullptr, true, order);
    if (!node) return nullptr;
    node->bound_name = n;
    node->rest = &rest;
    return node;
}

// Mirrors an order operator when its operands are swapped, so the count can be read on the left.
// For example, `5 < count(...)` becomes `count(...) > 5`. Eq and any other operator are returned
// unchanged.
CmpOp flipped(CmpOp op) {
    switch (op) {
        case CmpOp::Le: return CmpOp::Ge;
        case CmpOp::Lt: return CmpOp::Gt;
        case CmpOp::Ge: return CmpOp::Le;
        case CmpOp::Gt: return CmpOp::Lt;
        default: return op;
    }
}

// `count_within(W, P) op c`, c a Long written in the condition, read with
// the count on the left.
struct CountComparison {
    const Aggregate::Count* count;
    CmpOp op;
    std::int64_t constant;
};

// Exactly one side must be an aggregate; a comparison with both sides aggregates, or with neither,
// is declined. The other side is resolved with empty bindings, so only terms that need no variable
// resolve, and the result must be a Long. For example, `3 <= count_within(...)` gives op Ge and
// constant 3.
std::optional<CountComparison> count_comparison(const C& condition) {
    const auto* compare = std::get_if<C::Compare>(&condition.kind);
    if (compare == nullptr) return std::nullopt;
    const auto* left = std::get_if<Term::AggregateTerm>(&compare->left.value);
    const auto* right = std::get_if<Term::AggregateTerm>(&compare->right.value);
    if ((left == nullptr) == (right == nullptr)) return std::nullopt;
    const auto constant = resolve_term(Bindings{}, left != nullptr ? compare->right : compare->left);
    if (!constant || constant->if_long() == nullptr) return std::nullopt;
    const auto* count = std::get_if<Aggregate::Count>(&(left != nullptr ? left : right)->aggregate->kind);
    if (count == nullptr || count->binders.size() != 1 || plain_name(count->binders[0].slot) == nullptr) {
        return std::nullopt;
    }
    return CountComparison{count, left != nullptr ? compare->op : flipped(compare->op), *constant->if_long()};
}

// The anchors of a pin condition: an `||` of predicates of different
// events, all with the same keyed fields; nullopt for any other shape.
std::optional<std::vector<summaries::Pattern>> anchor_patterns(const C& pins) {
    std::vector<summaries::Pattern> anchors;
    std::vector<const C*> pending{&pins};
    while (!pending.empty()) {
        const C* c = pending.back();
        pending.pop_back();
        if (const auto* o = std::get_if<C::Or>(&c->kind)) {
            // The right operand is pushed before the left, so the left is popped first and the
            // anchors keep their written order. The front is therefore the leftmost disjunct, the
            // one the others are compared with.
            pending.push_back(o->right.get());
            pending.push_back(o->left.get());
            continue;
        }
        const auto* predicate = std::get_if<C::Predicate>(&c->kind);
        if (predicate == nullptr) return std::nullopt;
        auto pattern = summaries::read_pattern(*predicate, nullptr);
        if (!pattern) return std::nullopt;
        for (const summaries::Pattern& kept : anchors) {
            if (summaries::same_event(*kept.predicate, *predicate)) return std::nullopt;
        }
        if (!anchors.empty() && !std::ranges::equal(anchors.front().keyed, pattern->keyed, [](const auto& a, const auto& b) {
                return *a.first == *b.first && *a.second == *b.second;
            })) {
            return std::nullopt;
        }
        anchors.push_back(*std::move(pattern));
    }
    return anchors;
}

// For `since`, R: a conjunction of predicates, one pattern; none (no pattern)
// for the other look-backs.
std::optional<summaries::Pattern> released_pattern(const C* released) {
    if (released == nullptr) return summaries::Pattern{};
    auto read = summaries::conjoined_patterns(*released, nullptr);
    if (!read || read->size() != 1) return std::nullopt;
    return std::move(read->front().pattern);
}

// `compared` looked back on by `outer` at the events of `pins` (nullptr:
// at every event), when each term P's fields are compared with is one of
// the pins' terms (pinned_counted_look_backs.h).
NodePtr pinned_counted(summaries::PinnedCountedLookBack::Outer outer, const WithinSpec& within, const C* pins,
                       const CountComparison& compared, TimeOrder order, const C* released = nullptr) {
    using summaries::PinnedCountedLookBack;
    // A released operand that cannot be read declines this form. A null operand cannot decline it.
    auto since = released_pattern(released);
    if (!since) return nullptr;
    // Without pins, the single default anchor has no keyed fields. The lookup below then finds no
    // field for any keyed term of P, so this form is built unpinned only when P keys on nothing.
    std::vector<summaries::Pattern> anchors(1);  // no pin: every event, one key
    if (pins != nullptr) {
        auto read = anchor_patterns(*pins);
        if (!read) return nullptr;
        anchors = *std::move(read);
    }
    // The count's binder is plain, as count_comparison checked, so its text is the time binder
    // that tied_patterns looks for.
    auto tied = tied_patterns(*compared.count->body, compared.count->binders[0].slot.text, nullptr);
    const auto* interval = tied ? std::get_if<Interval>(&tied->within->value) : nullptr;
    const auto* outer_interval = std::get_if<Interval>(&within.value);
    if (interval == nullptr || outer_interval == nullptr) return nullptr;
    const summaries::KeyedFields& pinned = anchors.front().keyed;
    std::vector<PinnedCountedLookBack::Counted> counted;
    for (summaries::SignedPattern& term : tied->terms) {
        PinnedCountedLookBack::Counted c{std::move(term), {}};
        // For each keyed field of a counted term, records the index of the pin field that reads
        // the same term; only the term is matched, not the path. For example, pins keyed [(user,
        // u), (doc, d)] and P keyed (owner, d) give from_anchor {1}.
        for (const auto& [path, read] : c.term.pattern.keyed) {
            const auto same = std::ranges::find_if(pinned, [&](const auto& p) { return *p.second == *read; });
            if (same == pinned.end()) return nullptr;  // a term the anchor's event does not carry
            c.from_anchor.push_back(static_cast<std::size_t>(same - pinned.begin()));
        }
        counted.push_back(std::move(c));
    }
    return std::make_unique<PinnedCountedLookBack>(outer, window_length(*outer_interval), std::move(anchors),
                                                   std::move(counted), window_length(*interval), compared.op,
                                                   compared.constant, order, *std::move(since));
}

// `compared` looked back on by `outer` at the events of `pins` (nullptr: at
// every event), P one predicate keyed by any terms, among them the pins'
// (counted_look_backs.h).
NodePtr keyed_counted(summaries::CountedLookBack::Outer outer, const WithinSpec& within, const C* pins,
                      const CountComparison& compared, TimeOrder order, const C* released = nullptr) {
    using summaries::CountedLookBack;
    // Unlike pinned_counted, no pins leaves `anchors` empty here, and P may then key on any terms.
    auto since = released_pattern(released);
    if (!since) return nullptr;
    std::vector<summaries::Pattern> anchors;
    if (pins != nullptr) {
        auto read = anchor_patterns(*pins);
        if (!read) return nullptr;
        anchors = *std::move(read);
    }
    auto tied = tied_patterns(*compared.count->body, compared.count->binders[0].slot.text, nullptr);
    // Only a single pattern with sign +1 is kept. A signed sum of several patterns, or a negated
    // one, declines this form.
    if (!tied || tied->terms.size() != 1 || tied->terms.front().sign != 1) return nullptr;
    summaries::Pattern pattern = std::move(tied->terms.front().pattern);
    const auto* interval = std::get_if<Interval>(&tied->within->value);
    const auto* outer_interval = std::get_if<Interval>(&within.value);
    if (interval == nullptr || outer_interval == nullptr || pattern.predicate == nullptr) return nullptr;
    if (!anchors.empty()) {
        // The key carries the pins, so that its anchors are one pin key's.
        for (const auto& [path, read] : anchors.front().keyed) {
            if (std::ranges::none_of(pattern.keyed, [&](const auto& k) { return *k.first == *path && *k.second == *read; })) {
                return nullptr;
            }
        }
        // `previous` reads the count at the anchor before the decided event:
        // every event of the key must be an anchor, so that none lies between.
        if (outer == CountedLookBack::Outer::PinnedPrevious &&
            std::ranges::none_of(anchors, [&](const summaries::Pattern& anchor) {
                return anchor.constants.empty() && anchor.present.empty() &&
                       summaries::same_event(*anchor.predicate, *pattern.predicate);
            })) {
            return nullptr;
        }
    }
    return std::make_unique<CountedLookBack>(outer, window_length(*outer_interval), std::move(anchors),
                                             std::move(pattern), window_length(*interval), compared.op,
                                             compared.constant, order, *std::move(since));
}

// `formerly within V (count_within(W, P) op c)`, `previous ...` and
// `... since within V R`, with or without the pin condition in front, and
// the pinned forms of `previous` and `since`;
// else P one predicate keyed by any terms.
NodePtr counted_look_back(const C& condition, TimeOrder order) {
    using Outer = summaries::PinnedCountedLookBack::Outer;
    if (const auto* since = std::get_if<C::Since>(&condition.kind)) {
        const auto compared = count_comparison(*since->left);
        if (!compared) return nullptr;
        if (auto node = pinned_counted(Outer::PlainSince, since->within, nullptr, *compared, order, since->right.get())) {
            return node;
        }
        return keyed_counted(summaries::CountedLookBack::Outer::PlainSince, since->within, nullptr, *compared, order,
                             since->right.get());
    }
    if (const auto parts = pinned_since_parts(condition)) {
        const auto compared = count_comparison(*parts->left);
        if (!compared) return nullptr;
        if (auto node = pinned_counted(Outer::Since, *parts->within, parts->pins, *compared, order, parts->right)) {
            return node;
        }
        return keyed_counted(summaries::CountedLookBack::Outer::Since, *parts->within, parts->pins, *compared, order,
                             parts->right);
    }
    if (std::holds_alternative<C::Exists>(condition.kind)) {
        const auto parts = pinned_previous_parts(condition);
        const auto* body = parts ? std::get_if<C::And>(&parts->body->kind) : nullptr;
        // The pin conjunct inside the body must print exactly as the pins do, so the check
        // compares the printed text and not the structure.
        if (body == nullptr || print_condition(*body->left) != print_condition(*parts->pins)) return nullptr;
        const auto compared = count_comparison(*body->right);
        if (!compared) return nullptr;
        if (auto node = pinned_counted(Outer::Previous, *parts->within, parts->pins, *compared, order)) return node;
        return keyed_counted(summaries::CountedLookBack::Outer::PinnedPrevious, *parts->within, parts->pins, *compared,
                             order);
    }
    const WithinSpec* outer_within = nullptr;
    const C* body = nullptr;
    auto outer = Outer::Formerly;
    if (const auto* formerly = std::get_if<C::Formerly>(&condition.kind)) {
        outer_within = &formerly->within;
        body = formerly->body.get();
    } else if (const auto* previous = std::get_if<C::Previous>(&condition.kind)) {
        outer = Outer::VeryPrevious;
        outer_within = &previous->within;
        body = previous->body.get();
    } else {
        return nullptr;
    }
    // A conjunction under `formerly` is read with the pins on either side. The first order whose
    // other side is a count comparison decides, even when both builders then decline, so the
    // swapped order is not tried after a match.
    if (const auto* pinned = std::get_if<C::And>(&body->kind); pinned != nullptr && outer == Outer::Formerly) {
        for (const auto& [pins, rest] : {std::pair{pinned->left.get(), pinned->right.get()},
                                         std::pair{pinned->right.get(), pinned->left.get()}}) {
            const auto compared = count_comparison(*rest);
            if (!compared) continue;
            if (auto node = pinned_counted(outer, *outer_within, pins, *compared, order)) return node;
            return keyed_counted(summaries::CountedLookBack::Outer::Formerly, *outer_within, pins, *compared, order);
        }
        return nullptr;
    }
    const auto compared = count_comparison(*body);
    if (!compared) return nullptr;
    if (auto node = pinned_counted(outer, *outer_within, nullptr, *compared, order)) return node;
    // P keyed by terms of the decided event.
    using Keyed = summaries::CountedLookBack::Outer;
    // A very `previous` without pins maps to the keyed monitor's plain Previous.
    return keyed_counted(outer == Outer::Formerly ? Keyed::Formerly : Keyed::Previous, *outer_within, nullptr,
                         *compared, order);
}

// Declared ahead because `both` and read_node call each other.
NodePtr read_node(const C& condition, int depth, TimeOrder order);

// `&&`, or `||` when `any`.
NodePtr both(const C& left, const C& right, bool any, int depth, TimeOrder order) {
    auto node = std::make_unique<Both>();
    node->any = any;
    node->left = read_node(left, depth + 1, order);
    node->right = read_node(right, depth + 1, order);
    if (!node->left || !node->right) return nullptr;
    return node;
}

// Gives nullptr past MAX_SUMMARY_DEPTH and for any shape it cannot read. A subtree that does not
// look back becomes one Here node, however many connectives it holds.
NodePtr read_node(const C& condition, int depth, TimeOrder order) {
    if (depth > MAX_SUMMARY_DEPTH) return nullptr;
    if (!looks_back(condition)) return std::make_unique<Here>(&condition);
    if (const auto* n = std::get_if<C::And>(&condition.kind)) {
        // Under `&&` a predicate on the left hands its variables to the
        // right; without any, both operands are judged alone.
        if (const auto* predicate = std::get_if<C::Predicate>(&n->left->kind)) {
            for (const NamedArg& arg : predicate->args) {
                if (std::holds_alternative<Term::Variable>(arg.value.value)) return nullptr;
            }
        }
        return both(*n->left, *n->right, false, depth, order);
    }
    if (const auto* o = std::get_if<C::Or>(&condition.kind)) return both(*o->left, *o->right, true, depth, order);
    if (const auto* negation = std::get_if<C::Not>(&condition.kind)) {
        auto node = std::make_unique<Negation>();
        node->body = read_node(*negation->body, depth + 1, order);
        if (!node->body) return nullptr;
        return node;
    }
    // A `formerly` of one predicate is tried first as a plain window. If that fails, it is tried
    // as a counted look-back, and then handed to the look-back monitor.
    if (const auto* formerly = std::get_if<C::Formerly>(&condition.kind)) {
        const auto* predicate = std::get_if<C::Predicate>(&formerly->body->kind);
        if (predicate != nullptr) {
            if (auto w = window_of(TallyKind::Count, formerly->within, *predicate, nullptr, order)) {
                return std::make_unique<Once>(std::move(w));
            }
        }
        if (auto node = counted_look_back(condition, order)) return node;
        return look_backs(condition);
    }
    if (std::holds_alternative<C::Previous>(condition.kind)) {
        if (auto node = counted_look_back(condition, order)) return node;
        return look_backs(condition);
    }
    if (std::holds_alternative<C::Exists>(condition.kind)) {
        // An `exists` is tried as `bind` first, since bound_aggregate needs its
        // aggregate-equals-binder shape.
        if (auto node = bound_aggregate(std::get<C::Exists>(condition.kind), order)) return node;
        if (auto node = counted_look_back(condition, order)) return node;
        return look_backs(condition);
    }
    if (std::holds_alternative<C::Since>(condition.kind)) {
        if (auto node = counted_look_back(condition, order)) return node;
        return look_backs(condition);
    }
    if (const auto* compare = std::get_if<C::Compare>(&condition.kind)) {
        const auto* left = std::get_if<Term::AggregateTerm>(&compare->left.value);
        const auto* right = std::get_if<Term::AggregateTerm>(&compare->right.value);
        // A comparison needs an aggregate on exactly one side. Any other comparison reaching here
        // looked back through an array.
        if ((left == nullptr) == (right == nullptr)) return nullptr;
        const Term& other = left != nullptr ? compare->right : compare->left;
        // Asks looks_back about the other term by wrapping it in a throwaway comparison with 0. If
        // that term looks back too, for instance through an array of variables, the comparison is
        // declined.
        if (looks_back(C(C::Compare{other, Term{Term::Integer{0}}, CmpOp::Eq}, 0, 0))) return nullptr;
        return aggregate_node(left != nullptr ? *left->aggregate : *right->aggregate, compare->op, &other,
                              left != nullptr, order);
    }
    // Any other kind that looks back, such as `tp` or a predicate with an aggregate argument, is
    // not read here.
    return nullptr;
}

// Forwards every call to the root node. summarise builds it only with a non-null root.
class Summary final : public MonitorSummary {
public:
    explicit Summary(NodePtr root) : root_(std::move(root)) {}
    void observe(History history, std::size_t position) override { root_->observe(history, position); }
    bool holds(History history, std::size_t i, const Bindings& bindings) override {
        return root_->holds(history, i, bindings);
    }
    std::size_t keys_kept() const override { return root_->keys_kept(); }
    std::size_t key_slots_moved() const override { return root_->key_slots_moved(); }

private:
    NodePtr root_;
};

}  // namespace

// If any part of the condition cannot be read, the whole condition goes to judge_look_backs.
// Whatever that returns, including nullptr, is returned unchanged.
std::unique_ptr<MonitorSummary> summarise(const TemporalCondition& condition, TimeOrder order) {
    NodePtr root = read_node(condition, 0, order);
    if (!root) return judge_look_backs(condition);
    return std::make_unique<Summary>(std::move(root));
}

}  // namespace kestrum
