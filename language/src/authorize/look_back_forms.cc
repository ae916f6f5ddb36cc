/*
 * Turns one condition node into the Form a look-back monitor keeps: its operator, its direct
 * operands in the order the monitor lays them out, and a window length for look-backs (0
 * otherwise). A node no monitor can keep gives nullopt, and lay_out_operands_first then gives up
 * on the whole condition. plain_term decides which comparisons qualify. The pinned forms are
 * recognised last, after the operators they are built from.
 */
#include "authorize/look_back_forms.h"

#include <algorithm>
#include <variant>

#include "authorize/pinned_forms.h"
#include "interpreter/eval.h"

namespace kestrum::look_back_forms {

using C = TemporalCondition;

// Recurses into arrays, so a variable or wildcard nested at any depth makes the term not plain; an
// empty array is plain, as all_of over nothing is true.
bool plain_term(const Term& term) {
    if (std::holds_alternative<Term::Variable>(term.value) || std::holds_alternative<Term::AggregateTerm>(term.value) ||
        std::holds_alternative<Term::MacroParam>(term.value) ||
        std::holds_alternative<Term::MacroBinder>(term.value) || std::holds_alternative<Term::Wildcard>(term.value)) {
        return false;
    }
    if (const auto* array = std::get_if<Term::Array>(&term.value)) {
        return std::all_of(array->elements.begin(), array->elements.end(), plain_term);
    }
    return true;
}

std::optional<Form> form_of(const C& condition) {
    // Only a window given as an Interval makes a form; any other `within` makes the look-back, and
    // so the whole condition, unkeepable.
    auto look_back = [](Op op, const WithinSpec& within, std::vector<const C*> operands) -> std::optional<Form> {
        const auto* interval = std::get_if<Interval>(&within.value);
        if (interval == nullptr) return std::nullopt;
        return Form{op, std::move(operands), window_length(*interval)};
    };
    if (std::holds_alternative<C::Predicate>(condition.kind)) return Form{Op::Event, {}, 0};
    if (const auto* n = std::get_if<C::Compare>(&condition.kind)) {
        // A comparison becomes a Decided step read once per decision, so both sides must be plain.
        if (!plain_term(n->left) || !plain_term(n->right)) return std::nullopt;
        return Form{Op::Decided, {}, 0};
    }
    if (const auto* n = std::get_if<C::Not>(&condition.kind)) return Form{Op::Not, {n->body.get()}, 0};
    if (const auto* n = std::get_if<C::And>(&condition.kind)) return Form{Op::And, {n->left.get(), n->right.get()}, 0};
    if (const auto* n = std::get_if<C::Or>(&condition.kind)) return Form{Op::Or, {n->left.get(), n->right.get()}, 0};
    if (const auto* n = std::get_if<C::Formerly>(&condition.kind)) return look_back(Op::Once, n->within, {n->body.get()});
    if (const auto* n = std::get_if<C::Previous>(&condition.kind)) {
        return look_back(Op::Previous, n->within, {n->body.get()});
    }
    if (const auto* n = std::get_if<C::Since>(&condition.kind)) {
        return look_back(Op::Since, n->within, {n->left.get(), n->right.get()});
    }
    // Operand order matters to the monitor's lay_out: PinnedPrevious has d[0] as the body and d[1]
    // as the pins; PinnedSince has d[0] pins, d[1] left and d[2] right, whose breaks become pins
    // && !left.
    if (auto parts = pinned_previous_parts(condition)) {
        return look_back(Op::PinnedPrevious, *parts->within, {parts->body, parts->pins});
    }
    if (auto parts = pinned_since_parts(condition)) {
        return look_back(Op::PinnedSince, *parts->within, {parts->pins, parts->left, parts->right});
    }
    return std::nullopt;
}

}  // namespace kestrum::look_back_forms
