// The forms both look-back monitors compile a condition without binders
// into: one per operator, its operands and its window, laid out operands
// first so that each step reads only steps before it. The monitors differ
// in what they keep per step, not in how they read the condition.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "extension/temporal/ast.h"

namespace kestrum::look_back_forms {

enum class Op : std::uint8_t { Event, Decided, Not, And, Or, Once, Previous, PinnedPrevious, Since, PinnedSince };

// Whether a step of `op` looks back over earlier positions.
constexpr bool looks_back(Op op) { return op >= Op::Once; }

// Whether a term names a value without variables, aggregates or macro
// leftovers: a constant, or a value of the decided request.
bool plain_term(const Term& term);

// A sub-condition as a monitor keeps it: its step and the operands laid
// out before it, in the order they are laid out.
struct Form {
    Op op = Op::Event;
    std::vector<const TemporalCondition*> operands;
    std::int64_t length = 0;
};

// The form of `condition`, or nullopt when no monitor can keep it.
std::optional<Form> form_of(const TemporalCondition& condition);

// Lays out `root` and every sub-condition, operands first, handing
// `lay_out(condition, form, operand_steps)` each in turn; it answers the
// step laid out, or nullopt to give up. Walked with a stack of its own:
// conditions may nest as deep as they compile, and `&&` chains as long.
template <class LayOut>
bool lay_out_operands_first(const TemporalCondition& root, LayOut&& lay_out) {
    struct Pending {
        const TemporalCondition* condition;
        Form form;
        std::vector<std::size_t> steps;  // of the operands laid out so far
    };
    std::vector<Pending> pending;
    auto open = [&](const TemporalCondition& condition) {
        auto form = form_of(condition);
        if (form) pending.push_back(Pending{&condition, *std::move(form), {}});
        return form.has_value();
    };
    if (!open(root)) return false;
    while (true) {
        Pending& top = pending.back();
        if (top.steps.size() < top.form.operands.size()) {
            if (!open(*top.form.operands[top.steps.size()])) return false;
            continue;
        }
        std::optional<std::size_t> step = lay_out(top.condition, top.form, top.steps);
        if (!step) return false;
        pending.pop_back();
        if (pending.empty()) return true;
        pending.back().steps.push_back(*step);
    }
}

}  // namespace kestrum::look_back_forms
