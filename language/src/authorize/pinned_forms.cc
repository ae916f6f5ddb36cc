// Reading the relativized forms back (see pinned_forms.h).
#include "authorize/pinned_forms.h"

#include <string>
#include <variant>
#include <vector>

namespace kestrum {
namespace {

using C = TemporalCondition;

// Yields the binder's text only for a plain `Name` slot, so any other binder kind fails the match.
const std::string* plain_name(const BinderSlot& slot) {
    return slot.kind == BinderSlot::Kind::Name ? &slot.text : nullptr;
}

// Returns the node of alternative `Node` held by the condition's variant, or nullptr. The matchers
// below use it to test a tree's shape without copying it.
template <typename Node>
const Node* as(const C& condition) {
    return std::get_if<Node>(&condition.kind);
}

// The two operands of `a && b`, or nullptr.
const C::And* conjunction(const C& condition) { return as<C::And>(condition); }

bool is_tp(const C& condition, const std::string& name) {
    const auto* tp = as<C::Tp>(condition);
    return tp != nullptr && tp->slot.kind == BinderSlot::Kind::Name && tp->slot.text == name;
}

// Matches only `left < right` written with two variables in that order. For example, `ti > tj` or
// `tj < ti` with the names swapped do not count.
bool is_less(const C& condition, const std::string& left, const std::string& right) {
    const auto* compare = as<C::Compare>(condition);
    if (compare == nullptr || compare->op != CmpOp::Lt) return false;
    const auto* a = std::get_if<Term::Variable>(&compare->left.value);
    const auto* b = std::get_if<Term::Variable>(&compare->right.value);
    return a != nullptr && b != nullptr && a->name == left && b->name == right;
}

// On a match it writes the body through `body`. Callers chain `exists_name(*body, &body)`, which
// reads the old body before the call overwrites it, and so descend one binder per call.
const std::string* exists_name(const C& condition, const C** body) {
    const auto* exists = as<C::Exists>(condition);
    if (exists == nullptr || exists->binder.slot.kind != BinderSlot::Kind::Name) return nullptr;
    *body = exists->body.get();
    return &exists->binder.slot.text;
}

// `formerly within W (X && tp(name))`: X, or nullptr.
const C* tied_body(const C& condition, const std::string& name, const WithinSpec** within) {
    const auto* formerly = as<C::Formerly>(condition);
    if (formerly == nullptr) return nullptr;
    const auto* inner = conjunction(*formerly->body);
    // `&&` nests to the left here, so `tp(name)` must be the right operand. `tp(name) && X` fails.
    if (inner == nullptr || !is_tp(*inner->right, name)) return nullptr;
    *within = &formerly->within;
    return inner->left.get();
}

bool is_compare(const C& condition, const std::string& left, CmpOp op, const std::string& right) {
    const auto* compare = as<C::Compare>(condition);
    if (compare == nullptr || compare->op != op) return false;
    const auto* a = std::get_if<Term::Variable>(&compare->left.value);
    const auto* b = std::get_if<Term::Variable>(&compare->right.value);
    return a != nullptr && b != nullptr && a->name == left && b->name == right;
}

// `(count for tk. ((((formerly within W (X && tp(tk))) && R) && tp(ti)) && tj < tk) && tk <= ti) == n`:
// X, or nullptr.
const C* counted_since(const C& condition, const C& r, const WithinSpec& within, const std::string& ti,
                       const std::string& tj, const std::string& n) {
    const auto* compare = as<C::Compare>(condition);
    // The count must be on the left and the variable `n` on the right of `==`. The mirrored form
    // is rejected.
    if (compare == nullptr || compare->op != CmpOp::Eq) return nullptr;
    const auto* counted = std::get_if<Term::AggregateTerm>(&compare->left.value);
    const auto* named = std::get_if<Term::Variable>(&compare->right.value);
    if (counted == nullptr || named == nullptr || named->name != n) return nullptr;
    const auto* count = std::get_if<Aggregate::Count>(&counted->aggregate->kind);
    if (count == nullptr || count->binders.size() != 1) return nullptr;
    const std::string* tk = plain_name(count->binders[0].slot);
    // The count's binder must be a name distinct from ti, tj and n, so the comparisons below refer
    // to the counted variable and not to an outer one.
    if (tk == nullptr || *tk == ti || *tk == tj || *tk == n) return nullptr;
    // The left-nested conjunction is peeled from the outside in: first `tk <= ti`, then `tj < tk`,
    // then `tp(ti)`, then R, which leaves the `formerly`.
    const auto* c4 = conjunction(*count->body);
    if (c4 == nullptr || !is_compare(*c4->right, *tk, CmpOp::Le, ti)) return nullptr;
    const auto* c3 = conjunction(*c4->left);
    if (c3 == nullptr || !is_compare(*c3->right, tj, CmpOp::Lt, *tk)) return nullptr;
    const auto* c2 = conjunction(*c3->left);
    if (c2 == nullptr || !is_tp(*c2->right, ti)) return nullptr;
    const auto* c1 = conjunction(*c2->left);
    // R inside the count must equal the outer R structurally, through `operator==`.
    if (c1 == nullptr || !(*c1->right == r)) return nullptr;
    const WithinSpec* inner_within = nullptr;
    const C* x = tied_body(*c1->left, *tk, &inner_within);
    // The inner `formerly` must use the same window as the outer R.
    if (x == nullptr || !(*inner_within == within)) return nullptr;
    return x;
}

}  // namespace

std::optional<PinnedPreviousParts> pinned_previous_parts(const C& condition) {
    const C* body = nullptr;
    const std::string* ti = exists_name(condition, &body);
    if (ti == nullptr) return std::nullopt;
    const std::string* tj = exists_name(*body, &body);
    // ti and tj must be distinct names, or `tj < ti` would compare a variable with itself.
    if (tj == nullptr || *tj == *ti) return std::nullopt;
    // ((tp(ti) && R) && tj < ti) && !(exists tk. C)
    const auto* top = conjunction(*body);
    if (top == nullptr) return std::nullopt;
    const auto* blocked = as<C::Not>(*top->right);
    const auto* first = conjunction(*top->left);
    // The negated block is the right operand of the top conjunction, and the left side must end
    // with `tj < ti`.
    if (blocked == nullptr || first == nullptr || !is_less(*first->right, *tj, *ti)) return std::nullopt;
    const auto* head = conjunction(*first->left);
    if (head == nullptr || !is_tp(*head->left, *ti)) return std::nullopt;
    const C& r = *head->right;
    const WithinSpec* within = nullptr;
    // R has to be `formerly within W (X && tp(tj))`. That gives X as the body and W as the window
    // shared by every later check.
    const C* p = tied_body(r, *tj, &within);
    if (p == nullptr) return std::nullopt;
    const std::string* tk = exists_name(*blocked->body, &body);
    if (tk == nullptr || *tk == *ti || *tk == *tj) return std::nullopt;
    // (((F(PI && tp(tk)) && R) && tp(ti)) && tj < tk) && tk < ti
    const auto* c4 = conjunction(*body);
    // The comparison here is a strict `tk < ti`, while the `since` count uses `tk <= ti`.
    if (c4 == nullptr || !is_less(*c4->right, *tk, *ti)) return std::nullopt;
    const auto* c3 = conjunction(*c4->left);
    if (c3 == nullptr || !is_less(*c3->right, *tj, *tk)) return std::nullopt;
    const auto* c2 = conjunction(*c3->left);
    if (c2 == nullptr || !is_tp(*c2->right, *ti)) return std::nullopt;
    const auto* c1 = conjunction(*c2->left);
    if (c1 == nullptr || !(*c1->right == r)) return std::nullopt;
    const WithinSpec* pin_within = nullptr;
    const C* pi = tied_body(*c1->left, *tk, &pin_within);
    if (pi == nullptr || !(*pin_within == *within)) return std::nullopt;
    // The parts point into `condition` and are valid only while that tree lives.
    return PinnedPreviousParts{p, pi, within};
}

std::optional<PinnedSinceParts> pinned_since_parts(const C& condition) {
    const C* body = nullptr;
    const std::string* ti = exists_name(condition, &body);
    // Each lookup runs only if the previous one matched, so the first miss leaves `nb` null and
    // the whole match fails.
    const std::string* tj = ti != nullptr ? exists_name(*body, &body) : nullptr;
    const std::string* na = tj != nullptr ? exists_name(*body, &body) : nullptr;
    const std::string* nb = na != nullptr ? exists_name(*body, &body) : nullptr;
    if (nb == nullptr) return std::nullopt;
    const std::vector<const std::string*> names{ti, tj, na, nb};
    // Checks all six pairs of the four binder names and rejects the match if any two are equal.
    for (std::size_t a = 0; a < names.size(); ++a) {
        for (std::size_t b = a + 1; b < names.size(); ++b) {
            if (*names[a] == *names[b]) return std::nullopt;
        }
    }
    // The expected body is `(((tp(ti) && R') && countA == na) && countB == nb) && na == nb`, read
    // from the outermost right operand inward.
    const auto* c4 = conjunction(*body);
    if (c4 == nullptr || !is_compare(*c4->right, *na, CmpOp::Eq, *nb)) return std::nullopt;
    const auto* c3 = conjunction(*c4->left);
    const auto* c2 = c3 != nullptr ? conjunction(*c3->left) : nullptr;
    const auto* c1 = c2 != nullptr ? conjunction(*c2->left) : nullptr;
    // c2 and c3 are known non-null once c1 is, because each was derived from the one before it.
    if (c1 == nullptr || !is_tp(*c1->left, *ti)) return std::nullopt;
    const C& r = *c1->right;
    const WithinSpec* within = nullptr;
    const C* rho = tied_body(r, *tj, &within);
    if (rho == nullptr) return std::nullopt;
    const C* pi = counted_since(*c2->right, r, *within, *ti, *tj, *na);
    // The count compared with `nb` counts `Π && L`, while the count compared with `na` counts `Π`
    // alone. Both must use R' and its window.
    const C* pi_and_left = counted_since(*c3->right, r, *within, *ti, *tj, *nb);
    if (pi == nullptr || pi_and_left == nullptr) return std::nullopt;
    const auto* both = conjunction(*pi_and_left);
    // The `nb` count's body must start with the same Π as the `na` count's, so L is whatever
    // stands to its right.
    if (both == nullptr || !(*both->left == *pi)) return std::nullopt;
    return PinnedSinceParts{rho, pi, both->right.get(), within};
}

}  // namespace kestrum
