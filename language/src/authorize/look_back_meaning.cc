// Each operator scans the positions before the one asked about once, its
// operands' answers remembered, so a history of n events costs about n² per
// sub-condition.
#include "authorize/look_back_meaning.h"

#include <fmt/format.h>

#include "base/internal_error.h"
#include "base/join.h"
#include "event_schema/relativize.h"
#include "interpreter/eval.h"
#include "interpreter/reference_eval.h"

namespace kestrum {

using C = TemporalCondition;

LookBackMeaning::LookBackMeaning(History history, std::span<const ExpandedEvent> events,
                                 std::span<const EventPin> pins)
    : history_(history) {
    // Π is built from both spans, so an empty one would leave nothing to pin against.
    if (events.empty() || pins.empty()) base::internal_error("LookBackMeaning: no events or no pins");
    std::vector<NamedArg> args;
    for (const EventPin& pin : pins) {
        // Each pin becomes a named argument comparing the event field at the dotted path (say
        // `input.rid`) with the decided request's context or scope field.
        Term value = pin.target == PinTarget::Context ? Term{Term::ContextField{pin.target_path}}
                                                      : Term{Term::ScopeField{pin.target_path}};
        args.push_back(NamedArg{base::join(pin.field_path, "."), std::move(value)});
    }
    // Π is an `||` chain, one predicate per expanded event, grown on the left: events e1, e2, e3
    // give ((e1 || e2) || e3).
    for (const ExpandedEvent& event : events) {
        C one(C::Predicate{event.action_path, event.action_id, event.kind, args, 0, 0}, 0, 0);
        if (!pins_) {
            pins_ = std::move(one);
        } else {
            pins_ = C(C::Or{Box<C>(*std::move(pins_)), Box<C>(std::move(one))}, 0, 0);
        }
    }
}

bool LookBackMeaning::holds(const C& condition, std::size_t position, const Bindings& bindings,
                            const std::string& decision) {
    require_position(history_, position, "LookBackMeaning");
    // The key is the condition's address, so a condition must outlive its memoised answers;
    // bindings are not in the key, which is why `decision` must tell environments apart.
    const auto memo = std::make_tuple(&condition, position, decision);
    if (auto found = known_.find(memo); found != known_.end()) return found->second;
    const bool value = judge(condition, position, bindings, decision);
    known_.emplace(memo, value);
    return value;
}

bool LookBackMeaning::pinned_here(std::size_t j, const Bindings& bindings, const std::string& decision) {
    return holds(*pins_, j, bindings, decision);
}

bool LookBackMeaning::pinned_body(const C& body, std::size_t j, const Bindings& bindings, const std::string& decision) {
    // Π is demanded only when relativized and only when the body is not anchored by an event
    // predicate.
    if (pins_ && !is_event_anchored(body) && !pinned_here(j, bindings, decision)) return false;
    return holds(body, j, bindings, decision);
}

bool LookBackMeaning::judge(const C& c, std::size_t j, const Bindings& bindings, const std::string& decision) {
    auto at = [&](const C& operand, std::size_t position) { return holds(operand, position, bindings, decision); };
    if (const auto* p = std::get_if<C::Predicate>(&c.kind)) return match_predicate(history_, j, bindings, *p).has_value();
    if (std::holds_alternative<C::Compare>(c.kind)) return reference::eval(history_, j, bindings, c);
    if (const auto* n = std::get_if<C::Not>(&c.kind)) return !at(*n->body, j);
    if (const auto* n = std::get_if<C::And>(&c.kind)) return at(*n->left, j) && at(*n->right, j);
    if (const auto* n = std::get_if<C::Or>(&c.kind)) return at(*n->left, j) || at(*n->right, j);
    if (const auto* n = std::get_if<C::Formerly>(&c.kind)) {
        const std::int64_t length = window_length(n->within.interval());
        // Runs t from j down to 0 (decremented before each test), so the newest matching position
        // returns first.
        for (std::size_t t = j + 1; t-- > 0;) {
            if (in_window(history_, j, t, length) && pinned_body(*n->body, t, bindings, decision)) return true;
        }
        return false;
    }
    if (const auto* n = std::get_if<C::Previous>(&c.kind)) {
        const std::int64_t length = window_length(n->within.interval());
        // Unrelativized, only j - 1 is looked at.
        if (!pins_) return j > 0 && in_window(history_, j, j - 1, length) && at(*n->body, j - 1);
        bool pinned_between = false;  // a pinned position inside the window in (t, j)
        // pinned_between is updated after position t is tried, so a pinned t can still answer
        // itself. For j = 5, a body at 2 and Π at 3 inside the window, either t = 3 answers or it
        // blocks t = 2.
        for (std::size_t t = j; t-- > 0;) {
            const bool inside = in_window(history_, j, t, length);
            if (!pinned_between && inside && pinned_body(*n->body, t, bindings, decision)) return true;
            pinned_between = pinned_between || (inside && pinned_here(t, bindings, decision));
        }
        return false;
    }
    if (const auto* n = std::get_if<C::Since>(&c.kind)) {
        const std::int64_t length = window_length(n->within.interval());
        const auto* negated = std::get_if<C::Not>(&n->left->kind);
        // L is checked at every position when not relativized or when L is !H with H anchored;
        // otherwise only at positions inside the window where Π holds.
        const bool every_position = !pins_ || (negated != nullptr && is_event_anchored(*negated->body));
        bool left_throughout = true;  // over (t, j]
        for (std::size_t t = j + 1; t-- > 0;) {
            const bool inside = in_window(history_, j, t, length);
            // R is tried at t before L at t joins left_throughout, so R's own position needs no L;
            // the flag covers (t, j].
            if (left_throughout && inside && pinned_body(*n->right, t, bindings, decision)) return true;
            if (every_position || (inside && pinned_here(t, bindings, decision))) {
                left_throughout = left_throughout && at(*n->left, t);
            }
        }
        return false;
    }
    // Reached only by kinds no branch above handles.
    base::internal_error(fmt::format("LookBackMeaning: a condition with binders: {}", print_condition(c)));
}

}  // namespace kestrum
