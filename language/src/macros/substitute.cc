/*
 * Replaces the parameters of one temporal macro body with the arguments of one call.
 * `substitute_condition` walks the body recursively through `substitute_node`, `substitute_term`,
 * `substitute_within`, `substitute_binder` and `substitute_aggregate`; each `?x` takes a copy of
 * its bound argument, and each `$x` binder gets a name that is fresh for the call. Every argument
 * copy is first priced by an iterative walk (`cost_from`) and charged to the context's optional
 * budget. Nodes that came from the body are moved to the call's span, while copied arguments keep
 * their own spans. Errors go through `at_body` or `at_call`, so they land in policy source
 * coordinates.
 */
#include "macros/substitute.h"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/internal_error.h"

namespace kestrum {
namespace {

using C = TemporalCondition;

// These are fmt format strings. UNBOUND takes the parameter name and then the macro name, while
// the shape messages take the macro name first, so each call site passes its arguments in the
// matching order.
constexpr std::string_view UNBOUND = "unbound macro parameter `?{}` in body of `{}`";
constexpr std::string_view CONDITION_SHAPE =
    "macro `{}` parameter `?{}` is used in a condition position, so the call-site argument must be a "
    "temporal condition (got a different shape)";
constexpr std::string_view TERM_SHAPE =
    "macro `{}` parameter `?{}` used in a term position; the call-site argument has the wrong shape";
constexpr std::string_view WITHIN_SHAPE =
    "macro `{}` parameter `?{}` is used in a `within` position; the call-site argument must be an "
    "interval literal `<n><unit>` (e.g. `1h`)";
constexpr std::string_view BINDER_SHAPE =
    "macro `{}` parameter `?{}` is used in a binder position, so the call-site argument must be a "
    "single identifier";
constexpr std::string_view BINDER_AS_CONDITION = "macro binder `${}` used as a whole condition has no meaning";
// The doubled braces are fmt's escape, so the message shows a literal `{ … }`. The single `{}` is
// filled with the description of the base condition's kind.
constexpr std::string_view INJECTION_BASE =
    "a `{{ … }}` field-injection applies only to a single predicate, but the refined term is {}";
constexpr std::string_view MACRO_IN_MACRO =
    "internal error: entered unreachable code: macro-in-macro should have been rejected";

using Result = SubstituteResult;

// Wrapping the error in std::unexpected lets it convert to any std::expected with a SpannedError
// error type. Both Result and the std::expected<TemporalCondition, …> returned by
// apply_field_injection use this.
std::unexpected<SpannedError> failed(SpannedError error) { return std::unexpected(std::move(error)); }

// Returns a pointer into context.bindings, or nullptr when the parameter name has no binding.
const CallArg* lookup(const ExpansionContext& context, const std::string& name) {
    const auto it = context.bindings.find(name);
    return it == context.bindings.end() ? nullptr : &it->second;
}

// A context without a budget is never limited. An over-budget message is placed at the call,
// because the cost comes from the call's arguments and not from any spot in the body.
Result charge(ExpansionContext& context, CopyCost cost) {
    if (!context.budget) return {};
    if (auto over = context.budget->charge(context.macro_name, cost)) return failed(context.at_call(std::move(*over)));
    return {};
}

Result unbound(const ExpansionContext& context, const std::string& name, std::uint64_t start, std::uint64_t end) {
    return failed(context.at_body(fmt::format(UNBOUND, name, context.macro_name), start, end));
}

// One node of a condition, term or aggregate, for the iterative walks.
using Node = std::variant<const C*, const Term*, const Aggregate*>;

// Pushes only the direct children of one node. Call arguments contribute a node only when they
// hold a condition or a term, so an interval argument adds nothing. Leaf kinds such as sigils push
// nothing at all. Children go on a LIFO stack, so visit order is reversed, but the totals do not
// depend on order.
void push_children(const Node& node, std::vector<Node>& pending) {
    auto call_args = [&](const std::vector<CallArg>& args) {
        for (const CallArg& arg : args) {
            if (const auto* inner = std::get_if<Box<C>>(&arg.value)) pending.emplace_back(inner->get());
            else if (const auto* value = std::get_if<Term>(&arg.value)) pending.emplace_back(value);
        }
    };
    if (const auto* const* cond = std::get_if<const C*>(&node)) {
        std::visit(
            [&](const auto& kind) {
                using T = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or> || std::is_same_v<T, C::Since>) {
                    pending.emplace_back(kind.left.get());
                    pending.emplace_back(kind.right.get());
                } else if constexpr (std::is_same_v<T, C::Not> || std::is_same_v<T, C::Formerly> ||
                                     std::is_same_v<T, C::Previous> || std::is_same_v<T, C::Exists>) {
                    pending.emplace_back(kind.body.get());
                } else if constexpr (std::is_same_v<T, C::Predicate>) {
                    for (const NamedArg& arg : kind.args) pending.emplace_back(&arg.value);
                } else if constexpr (std::is_same_v<T, C::Compare>) {
                    pending.emplace_back(&kind.left);
                    pending.emplace_back(&kind.right);
                } else if constexpr (std::is_same_v<T, C::Call>) {
                    call_args(kind.args);
                } else if constexpr (std::is_same_v<T, C::Refine>) {
                    pending.emplace_back(kind.base.get());
                    for (const NamedArg& arg : kind.fields) pending.emplace_back(&arg.value);
                }
            },
            (*cond)->kind);
    } else if (const auto* const* term = std::get_if<const Term*>(&node)) {
        if (const auto* array = std::get_if<Term::Array>(&(*term)->value)) {
            for (const Term& element : array->elements) pending.emplace_back(&element);
        } else if (const auto* aggregate = std::get_if<Term::AggregateTerm>(&(*term)->value)) {
            pending.emplace_back(aggregate->aggregate.get());
        }
    } else {
        // Anything that is neither a condition nor a term is the aggregate alternative. Sum and
        // Count contribute their body, and every other aggregate contributes its call arguments.
        const Aggregate& aggregate = *std::get<const Aggregate*>(node);
        if (const auto* sum = std::get_if<Aggregate::Sum>(&aggregate.kind)) pending.emplace_back(sum->body.get());
        else if (const auto* count = std::get_if<Aggregate::Count>(&aggregate.kind)) pending.emplace_back(count->body.get());
        else call_args(std::get<Aggregate::Call>(aggregate.kind).args);
    }
}

// Adds up the lengths with no separators. For example, {"ab", "cde"} gives 5.
std::uint64_t joined_size(const std::vector<std::string>& texts) {
    std::uint64_t total = 0;
    for (const std::string& text : texts) total += text.size();
    return total;
}

// The text one node holds itself, its children aside.
std::uint64_t own_text(const Node& node) {
    if (const auto* const* cond = std::get_if<const C*>(&node)) {
        if (const auto* predicate = std::get_if<C::Predicate>(&(*cond)->kind)) {
            std::uint64_t total = joined_size(predicate->action_path) + predicate->action_id.size() +
                                  predicate->event_kind.size();
            for (const NamedArg& arg : predicate->args) total += arg.path.size();
            return total;
        }
        if (const auto* call = std::get_if<C::Call>(&(*cond)->kind)) return call->name.size();
        if (const auto* refine = std::get_if<C::Refine>(&(*cond)->kind)) {
            std::uint64_t total = 0;
            for (const NamedArg& arg : refine->fields) total += arg.path.size();
            return total;
        }
        return 0;
    }
    if (const auto* const* term = std::get_if<const Term*>(&node)) {
        return std::visit(
            [](const auto& value) -> std::uint64_t {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, Term::Entity>) return value.type_path.size() + value.id.size();
                else if constexpr (std::is_same_v<T, Term::Decimal> || std::is_same_v<T, Term::Str>) return value.text.size();
                else if constexpr (std::is_same_v<T, Term::ContextField> || std::is_same_v<T, Term::ScopeField>) {
                    return joined_size(value.path);
                } else if constexpr (std::is_same_v<T, Term::Variable>) return value.name.size();
                else return 0;
            },
            (*term)->value);
    }
    const Aggregate& aggregate = *std::get<const Aggregate*>(node);
    if (const auto* call = std::get_if<Aggregate::Call>(&aggregate.kind)) return call->name.size();
    return 0;
}

// Every node below and at `root`, and the text they hold.
CopyCost cost_from(Node root) {
    CopyCost cost;
    std::vector<Node> pending{root};
    while (!pending.empty()) {
        const Node node = pending.back();
        pending.pop_back();
        ++cost.nodes;
        cost.text += own_text(node);
        push_children(node, pending);
    }
    return cost;
}

// Terms carry no span of their own here, so any error inside a field value is reported over the
// span of the node that holds the fields, either a predicate or a refinement.
Result substitute_fields(std::vector<NamedArg>& fields, ExpansionContext& context, const C& holder) {
    for (NamedArg& arg : fields) {
        if (auto r = substitute_term(arg.value, context, holder.start, holder.end); !r) return r;
    }
    return {};
}

// `$x` and `?x` standing as a whole condition.
Result substitute_sigil(C& node, ExpansionContext& context) {
    const auto& sigil = std::get<C::Sigil>(node.kind);
    if (sigil.binder) return failed(context.at_body(fmt::format(BINDER_AS_CONDITION, sigil.name), node.start, node.end));
    const CallArg* arg = lookup(context, sigil.name);
    if (!arg) return unbound(context, sigil.name, node.start, node.end);
    const auto* condition = std::get_if<Box<C>>(&arg->value);
    if (!condition) {
        return failed(context.at_body(fmt::format(CONDITION_SHAPE, context.macro_name, sigil.name), node.start,
                                      node.end));
    }
    // The charge is made before the copy, so an oversized argument fails without being copied.
    // Each use is charged on its own: a 10-node argument used three times costs 30 nodes.
    if (auto r = charge(context, copy_cost(**condition)); !r) return r;
    node = **condition;
    return {};
}

}  // namespace

// Both call offsets are moved by the same call_shift to turn them into policy source positions.
SpannedError ExpansionContext::at_call(std::string message) const {
    return SpannedError{std::move(message), call_start + placement.call_shift, call_end + placement.call_shift};
}

// Without a body_shift, the body's offsets have no place in the policy text, so the error falls
// back to the call's span.
SpannedError ExpansionContext::at_body(std::string message, std::uint64_t start, std::uint64_t end) const {
    if (!placement.body_shift) return at_call(std::move(message));
    return SpannedError{std::move(message), start + *placement.body_shift, end + *placement.body_shift};
}

// The fresh name is remembered in context.fresh_names, so every occurrence of one binder in this
// context gets the same name. For example, binder `acct` in a call starting at offset 120 becomes
// "acct$120".
std::string rename_binder(ExpansionContext& context, const std::string& name) {
    const auto it = context.fresh_names.find(name);
    if (it != context.fresh_names.end()) return it->second;
    std::string fresh = fmt::format("{}${}", name, context.call_start);
    context.fresh_names.emplace(name, fresh);
    return fresh;
}

namespace {

// A node of the instantiated body is reported at the call: its own offsets
// count in the text of the macro's definition, which is not where the policy
// wrote anything. Arguments put into the body keep their places at the call
// site.
void place_at_call(C& node, const ExpansionContext& context) {
    // Only this node is moved here. Its children are moved when substitute_condition reaches them.
    // A predicate has a span of its own, and that span is reset as well.
    node.start = context.call_start;
    node.end = context.call_end;
    if (auto* predicate = std::get_if<C::Predicate>(&node.kind)) {
        predicate->start = context.call_start;
        predicate->end = context.call_end;
    }
}

// These forward declarations allow the mutual recursion between substitute_condition,
// substitute_node and the aggregate functions.
Result substitute_node(C& node, ExpansionContext& context);
Result substitute_aggregate_parts(Aggregate& aggregate, ExpansionContext& context);

}  // namespace

Result substitute_condition(TemporalCondition& condition, ExpansionContext& context) {
    // A sigil becomes its argument, and a refinement its base, already placed.
    const bool from_body = !std::holds_alternative<C::Sigil>(condition.kind) &&
                           !std::holds_alternative<C::Refine>(condition.kind);
    if (auto r = substitute_node(condition, context); !r) return r;
    if (from_body) place_at_call(condition, context);
    return {};
}

namespace {

Result substitute_node(C& node, ExpansionContext& context) {
    if (std::holds_alternative<C::Sigil>(node.kind)) return substitute_sigil(node, context);
    // The base is substituted before the fields, and then the fields are appended to it. An
    // injection error carries the refinement's body offsets, so it is passed through at_body like
    // any other body error.
    if (auto* refine = std::get_if<C::Refine>(&node.kind)) {
        if (auto r = substitute_condition(*refine->base, context); !r) return r;
        if (auto r = substitute_fields(refine->fields, context, node); !r) return r;
        auto injected = apply_field_injection(std::move(*refine->base), std::move(refine->fields), node.start, node.end);
        if (!injected) {
            return failed(context.at_body(std::move(injected.error().message), injected.error().start,
                                          injected.error().end));
        }
        C result = std::move(*injected);
        node = std::move(result);
        return {};
    }
    return std::visit(
        [&](auto& kind) -> Result {
            using T = std::decay_t<decltype(kind)>;
            // Each step stops at the first failing side, so the left operand's error is the one
            // reported.
            if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or>) {
                if (auto r = substitute_condition(*kind.left, context); !r) return r;
                return substitute_condition(*kind.right, context);
            } else if constexpr (std::is_same_v<T, C::Not>) {
                return substitute_condition(*kind.body, context);
            } else if constexpr (std::is_same_v<T, C::Formerly> || std::is_same_v<T, C::Previous>) {
                // The `within` parameter is filled before the body. Its errors are reported over
                // this node's span, because a WithinSpec has no span of its own.
                if (auto r = substitute_within(kind.within, context, node.start, node.end); !r) return r;
                return substitute_condition(*kind.body, context);
            } else if constexpr (std::is_same_v<T, C::Since>) {
                if (auto r = substitute_within(kind.within, context, node.start, node.end); !r) return r;
                if (auto r = substitute_condition(*kind.left, context); !r) return r;
                return substitute_condition(*kind.right, context);
            } else if constexpr (std::is_same_v<T, C::Predicate>) {
                return substitute_fields(kind.args, context, node);
            } else if constexpr (std::is_same_v<T, C::Compare>) {
                if (auto r = substitute_term(kind.left, context, node.start, node.end); !r) return r;
                return substitute_term(kind.right, context, node.start, node.end);
            } else if constexpr (std::is_same_v<T, C::Exists>) {
                // The binder and any `$x` terms in the body share fresh_names. That keeps the
                // renamed binder and the uses it binds under the same fresh name.
                if (auto r = substitute_binder(kind.binder.slot, context, node.start, node.end); !r) return r;
                return substitute_condition(*kind.body, context);
            } else if constexpr (std::is_same_v<T, C::Tp>) {
                return substitute_binder(kind.slot, context, node.start, node.end);
            } else if constexpr (std::is_same_v<T, C::Call>) {
                // The table checks refuse macro calls in bodies, so meeting a call here is treated
                // as an internal error.
                base::internal_error(std::string(MACRO_IN_MACRO));
            } else {
                return {};  // Sigil and Refine are handled above
            }
        },
        node.kind);
}

}  // namespace

// The aggregate is moved to the call's span only on success. After a failure it keeps its body
// offsets.
Result substitute_aggregate(Aggregate& aggregate, ExpansionContext& context) {
    auto r = substitute_aggregate_parts(aggregate, context);
    if (r) {
        aggregate.start = context.call_start;
        aggregate.end = context.call_end;
    }
    return r;
}

namespace {

// A Sum fills its bound variable and then its typed binders before its body, and a Count fills
// only its binders. Any other aggregate kind is a call, which a body cannot contain.
Result substitute_aggregate_parts(Aggregate& aggregate, ExpansionContext& context) {
    if (auto* sum = std::get_if<Aggregate::Sum>(&aggregate.kind)) {
        if (auto r = substitute_binder(sum->bound_var, context, aggregate.start, aggregate.end); !r) return r;
        for (TypedBinder& binder : sum->binders) {
            if (auto r = substitute_binder(binder.slot, context, aggregate.start, aggregate.end); !r) return r;
        }
        return substitute_condition(*sum->body, context);
    }
    if (auto* count = std::get_if<Aggregate::Count>(&aggregate.kind)) {
        for (TypedBinder& binder : count->binders) {
            if (auto r = substitute_binder(binder.slot, context, aggregate.start, aggregate.end); !r) return r;
        }
        return substitute_condition(*count->body, context);
    }
    base::internal_error(std::string(MACRO_IN_MACRO));
}

}  // namespace

// The start and end arguments are the span of the node that holds the term and are used only for
// errors. Arrays are substituted element by element, and `$x` becomes an ordinary variable with
// this call's fresh name. A `?x` takes a charged copy of its term argument, and any other term is
// left as it is.
Result substitute_term(Term& term, ExpansionContext& context, std::uint64_t start, std::uint64_t end) {
    if (auto* array = std::get_if<Term::Array>(&term.value)) {
        for (Term& element : array->elements) {
            if (auto r = substitute_term(element, context, start, end); !r) return r;
        }
        return {};
    }
    if (auto* aggregate = std::get_if<Term::AggregateTerm>(&term.value)) {
        return substitute_aggregate(*aggregate->aggregate, context);
    }
    if (auto* binder = std::get_if<Term::MacroBinder>(&term.value)) {
        term.value = Term::Variable{rename_binder(context, binder->name)};
        return {};
    }
    if (auto* param = std::get_if<Term::MacroParam>(&term.value)) {
        const CallArg* arg = lookup(context, param->name);
        if (!arg) return unbound(context, param->name, start, end);
        const auto* value = std::get_if<Term>(&arg->value);
        if (!value) {
            return failed(context.at_body(fmt::format(TERM_SHAPE, context.macro_name, param->name), start, end));
        }
        if (auto r = charge(context, copy_cost(*value)); !r) return r;
        Term copy = *value;
        term = std::move(copy);
    }
    return {};
}

// Only a parameter is replaced, and its argument must be an interval literal. The interval is
// copied without any charge, because intervals have no place in the cost walk.
Result substitute_within(WithinSpec& within, ExpansionContext& context, std::uint64_t start, std::uint64_t end) {
    const auto* param = std::get_if<WithinSpec::MacroParam>(&within.value);
    if (!param) return {};
    const CallArg* arg = lookup(context, param->name);
    if (!arg) return unbound(context, param->name, start, end);
    const auto* interval = std::get_if<Interval>(&arg->value);
    if (!interval) {
        return failed(context.at_body(fmt::format(WITHIN_SHAPE, context.macro_name, param->name), start, end));
    }
    within.value = *interval;
    return {};
}

// A `$x` binder is renamed the same way as a `$x` term. A `?x` binder takes the name of a variable
// argument, and any other argument is rejected at the call span rather than in the body. Slots
// that already hold a plain name are left unchanged.
Result substitute_binder(BinderSlot& slot, ExpansionContext& context, std::uint64_t start, std::uint64_t end) {
    if (slot.kind == BinderSlot::Kind::MacroBinder) {
        slot = BinderSlot{BinderSlot::Kind::Name, rename_binder(context, slot.text)};
        return {};
    }
    if (slot.kind != BinderSlot::Kind::MacroParam) return {};
    const CallArg* arg = lookup(context, slot.text);
    if (!arg) return unbound(context, slot.text, start, end);
    const auto* term = std::get_if<Term>(&arg->value);
    const auto* variable = term ? std::get_if<Term::Variable>(&term->value) : nullptr;
    if (!variable) return failed(context.at_call(fmt::format(BINDER_SHAPE, context.macro_name, slot.text)));
    slot = BinderSlot{BinderSlot::Kind::Name, variable->name};
    return {};
}

std::expected<TemporalCondition, SpannedError> apply_field_injection(TemporalCondition base,
                                                                     std::vector<NamedArg> fields,
                                                                     std::uint64_t start, std::uint64_t end) {
    // The base must be a single predicate. The injected fields are appended after its own
    // arguments, and no check for repeated field names is made here.
    auto* predicate = std::get_if<C::Predicate>(&base.kind);
    if (!predicate) {
        // The error keeps the start and end it was given, so callers convert these offsets
        // themselves, as substitute_node does through at_body.
        return failed(SpannedError{fmt::format(INJECTION_BASE, describe_condition_kind(base.kind)), start, end});
    }
    for (NamedArg& field : fields) predicate->args.push_back(std::move(field));
    return base;
}

// The node limit is tried first. When it fails, its message is returned and no text is charged.
// Only the text-limit message names the macro.
std::optional<std::string> ExpansionBudget::charge(std::string_view macro, CopyCost cost) {
    if (!charge(cost.nodes)) return fmt::format(EXPANSION_TOO_LARGE, MAX_EXPANSION_NODES);
    if (!take(text_remaining, cost.text)) return fmt::format(EXPANSION_TEXT_TOO_LARGE, macro, MAX_EXPANSION_TEXT_BYTES);
    return std::nullopt;
}

// These reuse the cost walk and keep only the node count, dropping the text total.
std::uint64_t count_nodes(const TemporalCondition& condition) { return cost_from(&condition).nodes; }
std::uint64_t count_nodes(const Term& term) { return cost_from(&term).nodes; }
std::uint64_t count_nodes(const Aggregate& aggregate) { return cost_from(&aggregate).nodes; }

// These expose the same walk with both totals, for charging copies to a budget.
CopyCost copy_cost(const TemporalCondition& condition) { return cost_from(&condition); }
CopyCost copy_cost(const Term& term) { return cost_from(&term); }
CopyCost copy_cost(const Aggregate& aggregate) { return cost_from(&aggregate); }

}  // namespace kestrum
