/*
 * Rewrites a temporal condition so that its past-time operators range only over points whose event
 * is one of the schema's expanded events and agrees with the request on every universal pin.
 * Relativizer walks the tree iteratively in post-order. It rebuilds each node through counting
 * helpers and expands `previous` and general `since` into counted quantifier formulas. All of
 * these share one RelativizationContext: its name counter, its node count against node_limit, and
 * its cached pin condition Π, which persist across calls. Once the count passes the limit, a
 * placeholder is returned and relativize_condition reports NODE_BUDGET_MESSAGE.
 * condition_node_count and is_event_anchored are the size and anchoring tests the rewrite relies
 * on.
 */
#include "event_schema/relativize.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <iterator>
#include <utility>
#include <variant>

#include "base/internal_error.h"
#include "base/join.h"
#include "base/overloaded.h"

namespace kestrum {

namespace {

using TC = TemporalCondition;

constexpr std::string_view NODE_BUDGET_MESSAGE =
    "temporal condition too large once relativized to the universal pins: more than {} nodes";

// Every generated node copies the span of the source construct it replaces.
struct Span {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

Span span_of(const TC& c) { return {c.start, c.end}; }

// The comparison is strict, so building exactly node_limit nodes is still within budget.
bool over_budget(const RelativizationContext& context) { return context.nodes_built > context.node_limit; }

// Every node the rewrite creates is counted here.
TC node(RelativizationContext& context, TC::Kind kind, Span span) {
    // The count rises before the node exists, so even the placeholder path stays consistent with
    // over_budget.
    context.nodes_built += 1;
    return TC(std::move(kind), span.start, span.end);
}

// A copy of a rewritten subtree, counted before it is made; past the budget
// a single node stands in for it (the rewrite is abandoned anyway).
TC copy_counted(RelativizationContext& context, const TC& tree) {
    // The remaining room is clamped at zero to avoid unsigned underflow. With limit 100 and 90
    // built, a 15-node tree exceeds the room of 10, so nodes_built becomes 101. A 10-node tree
    // fits and brings the count to exactly 100. Shared boxes such as Π are not counted by
    // condition_node_count.
    const std::uint64_t size = condition_node_count(tree);
    if (size > context.node_limit - std::min(context.nodes_built, context.node_limit)) {
        context.nodes_built = context.node_limit + 1;
        return TC(TC::Sigil{}, tree.start, tree.end);
    }
    context.nodes_built += size;
    return tree;
}

std::string fresh_name(RelativizationContext& context, std::string_view base) {
    // The counter is shared by the whole context, so names never repeat within it. Starting at 0,
    // relativize_previous makes __pin_ti0, __pin_tj1 and __pin_tk2.
    std::string name = fmt::format("__pin_{}{}", base, context.counter);
    context.counter += 1;
    return name;
}

// This overload takes an already boxed left side, so the shared Π box can be joined without being
// copied.
TC and_of(RelativizationContext& context, Box<TC> a, TC b, Span span) {
    return node(context, TC::And{std::move(a), Box<TC>(std::move(b))}, span);
}

TC and_of(RelativizationContext& context, TC a, TC b, Span span) {
    return and_of(context, Box<TC>(std::move(a)), std::move(b), span);
}

// Left-deep conjunction of the list.
TC ands(RelativizationContext& context, std::vector<TC> conjuncts, Span span) {
    // Builds a left-deep chain: [a, b, c] becomes And(And(a, b), c), which is two counted And
    // nodes.
    if (conjuncts.empty()) base::internal_error("ands: non-empty");
    TC acc = std::move(conjuncts.front());
    for (std::size_t i = 1; i < conjuncts.size(); ++i) {
        acc = and_of(context, std::move(acc), std::move(conjuncts[i]), span);
    }
    return acc;
}

TC not_of(RelativizationContext& context, TC body, Span span) {
    return node(context, TC::Not{Box<TC>(std::move(body))}, span);
}

TC formerly(RelativizationContext& context, const WithinSpec& within, TC body, Span span) {
    return node(context, TC::Formerly{within, Box<TC>(std::move(body))}, span);
}

TC tp(RelativizationContext& context, const std::string& name, Span span) {
    return node(context, TC::Tp{BinderSlot{BinderSlot::Kind::Name, name}}, span);
}

Term variable(const std::string& name) { return Term{Term::Variable{name}}; }

TC compare(RelativizationContext& context, Term left, CmpOp op, Term right, Span span) {
    return node(context, TC::Compare{std::move(left), std::move(right), op}, span);
}

TC compare_vars(RelativizationContext& context, const std::string& a, CmpOp op, const std::string& b,
                Span span) {
    return compare(context, variable(a), op, variable(b), span);
}

BinderType timepoint() { return BinderType{BinderType::Timepoint{}}; }
BinderType long_type() { return BinderType{BinderType::Named{{"Long"}}}; }

TC exists(RelativizationContext& context, const std::string& name, BinderType type, TC body, Span span) {
    return node(context,
                TC::Exists{TypedBinder{BinderSlot{BinderSlot::Kind::Name, name}, std::move(type)},
                           Box<TC>(std::move(body))},
                span);
}

// (count x. body) == n
TC count_equals(RelativizationContext& context, const std::string& bound, TC body, const std::string& n,
                Span span) {
    // The Aggregate wrapper is not passed through node(). Only the enclosing Compare is counted,
    // while the body's nodes were counted when they were built.
    Aggregate aggregate{
        Aggregate::Count{{TypedBinder{BinderSlot{BinderSlot::Kind::Name, bound}, timepoint()}},
                         Box<TC>(std::move(body))},
        span.start, span.end};
    return compare(context, Term{Term::AggregateTerm{Box<Aggregate>(std::move(aggregate))}}, CmpOp::Eq,
                   variable(n), span);
}

std::vector<NamedArg> pin_bindings(const RelativizationContext& context) {
    std::vector<NamedArg> args;
    args.reserve(context.universal_pins.size());
    // Each pin becomes an argument named by its dotted field path. A scope pin from
    // callerPrincipal to principal gives NamedArg{"callerPrincipal", ScopeField{[principal]}}.
    for (const EventPin& pin : context.universal_pins) {
        Term value = pin.target == PinTarget::Context ? Term{Term::ContextField{pin.target_path}}
                                                      : Term{Term::ScopeField{pin.target_path}};
        args.push_back(NamedArg{base::join(pin.field_path, "."), std::move(value)});
    }
    return args;
}

// Shared by every monitor, so its nodes point at no text.
TC pin_predicate(const RelativizationContext& context, const ExpandedEvent& event) {
    // Every event's predicate carries the same bindings, because the pins are universal.
    return TC(TC::Predicate{event.action_path, event.action_id, event.kind, pin_bindings(context), 0, 0}, 0, 0);
}

// Π: the point's event is one of the expanded events and agrees with the
// request on every universal pin. Built once and shared. Its size is the
// schema's, not the monitor's, so it does not count against the monitor's
// budget.
Box<TC> universal_pin_condition(RelativizationContext& context) {
    if (context.events.empty()) {
        base::internal_error("universal_pins is empty for an event-less schema; rewrite not entered");
    }
    // Built only on the first call. Three events e1, e2 and e3 give Or(Or(P1, P2), P3). These Or
    // nodes bypass node(), and the shared box is skipped by condition_node_count.
    if (!context.pin_condition) {
        TC acc = pin_predicate(context, context.events.front());
        for (std::size_t i = 1; i < context.events.size(); ++i) {
            acc = TC(TC::Or{Box<TC>(std::move(acc)), Box<TC>(pin_predicate(context, context.events[i]))}, 0, 0);
        }
        context.pin_condition = std::make_shared<const TC>(std::move(acc));
    }
    return Box<TC>::shared(context.pin_condition);
}

TC pin_body(RelativizationContext& context, TC body) {
    // An event-anchored body already constrains its point to an event predicate, so it is left
    // unchanged. Any other body gets one counted And with Π.
    if (is_event_anchored(body)) return body;
    const Span span = span_of(body);
    return and_of(context, universal_pin_condition(context), std::move(body), span);
}

TC relativize_previous(RelativizationContext& context, Span span, const WithinSpec& within,
                       TC body) {
    // The body is pinned before the names are drawn, so its own nested rewrites have already
    // advanced the counter.
    TC phi = pin_body(context, std::move(body));
    const std::string ti = fresh_name(context, "ti");
    const std::string tj = fresh_name(context, "tj");
    const std::string tk = fresh_name(context, "tk");
    // Result shape: exists ti, tj: ti, R, tj < ti, and not exists tk (Formerly(Π and tk), R, ti,
    // tj < tk < ti), where R = Formerly(pinned body and tj). In other words, no pinned point may
    // lie strictly between tj and ti.
    TC r = formerly(context, within, and_of(context, std::move(phi), tp(context, tj, span), span), span);
    std::vector<TC> c;
    c.push_back(formerly(
        context, within,
        and_of(context, universal_pin_condition(context), tp(context, tk, span), span), span));
    // R is copied here, counted against the budget, before it is moved into the outer conjunction;
    // reversing the two would copy a moved-from tree.
    c.push_back(copy_counted(context, r));
    c.push_back(tp(context, ti, span));
    c.push_back(compare_vars(context, tj, CmpOp::Lt, tk, span));
    c.push_back(compare_vars(context, tk, CmpOp::Lt, ti, span));
    std::vector<TC> conjuncts;
    conjuncts.push_back(tp(context, ti, span));
    conjuncts.push_back(std::move(r));
    conjuncts.push_back(compare_vars(context, tj, CmpOp::Lt, ti, span));
    conjuncts.push_back(not_of(
        context, exists(context, tk, timepoint(), ands(context, std::move(c), span), span), span));
    return exists(context, ti, timepoint(),
                  exists(context, tj, timepoint(), ands(context, std::move(conjuncts), span), span), span);
}

// The general `since`: the left operand holds at every pinned point after
// the right operand's point, counted.
TC relativize_since(RelativizationContext& context, Span span, const WithinSpec& within, TC left,
                    TC rho) {
    const std::string ti = fresh_name(context, "ti");
    const std::string tj = fresh_name(context, "tj");
    const std::string tk_all = fresh_name(context, "tk_all");
    const std::string tk_left = fresh_name(context, "tk_left");
    // Both count variables use the base "n" but get distinct counter values, for example __pin_n4
    // and __pin_n5.
    const std::string na = fresh_name(context, "n");
    const std::string nb = fresh_name(context, "n");
    TC r = formerly(context, within, and_of(context, std::move(rho), tp(context, tj, span), span), span);
    // Adds a counted copy of R plus the bounds tj < tk ≤ ti. The upper bound is inclusive, unlike
    // the strict bound in relativize_previous, and the lambda runs twice before R is moved.
    const auto window_bound_conjuncts = [&](std::vector<TC>& out, const std::string& tk) {
        out.push_back(copy_counted(context, r));
        out.push_back(tp(context, ti, span));
        out.push_back(compare_vars(context, tj, CmpOp::Lt, tk, span));
        out.push_back(compare_vars(context, tk, CmpOp::Le, ti, span));
    };
    std::vector<TC> ca;
    ca.push_back(formerly(
        context, within,
        and_of(context, universal_pin_condition(context), tp(context, tk_all, span), span), span));
    window_bound_conjuncts(ca, tk_all);
    std::vector<TC> cl;
    cl.push_back(formerly(
        context, within,
        and_of(context, and_of(context, universal_pin_condition(context), std::move(left), span),
               tp(context, tk_left, span), span),
        span));
    // `left` is joined with Π inside this conjunct only, since the caller pins just the right
    // operand.
    window_bound_conjuncts(cl, tk_left);
    std::vector<TC> conjuncts;
    conjuncts.push_back(tp(context, ti, span));
    conjuncts.push_back(std::move(r));
    conjuncts.push_back(count_equals(context, tk_all, ands(context, std::move(ca), span), na, span));
    conjuncts.push_back(count_equals(context, tk_left, ands(context, std::move(cl), span), nb, span));
    // The count of pinned points in (tj, ti] equals the count where the left operand also held.
    // For example, 3 = 3 means it held at all three, and 3 vs 2 fails.
    conjuncts.push_back(compare_vars(context, na, CmpOp::Eq, nb, span));
    return exists(
        context, ti, timepoint(),
        exists(context, tj, timepoint(),
               exists(context, na, long_type(),
                      exists(context, nb, long_type(), ands(context, std::move(conjuncts), span), span), span),
               span),
        span);
}

// Forward declarations for the recursion through terms: aggregate bodies are rewritten by a fresh
// Relativizer that shares the same context, counter and budget.
TC rewrite(RelativizationContext& context, const TC& condition);

Term relativize_term(RelativizationContext& context, const Term& term);

// Sum and Count bodies are rewritten. A Call has no condition body and is returned unchanged.
Aggregate relativize_aggregate(RelativizationContext& context, const Aggregate& aggregate) {
    return std::visit(
        base::Overloaded{
            [&](const Aggregate::Sum& sum) {
                return Aggregate{Aggregate::Sum{sum.bound_var, sum.binders,
                                                Box<TC>(rewrite(context, *sum.body))},
                                 aggregate.start, aggregate.end};
            },
            [&](const Aggregate::Count& count) {
                return Aggregate{Aggregate::Count{count.binders,
                                                  Box<TC>(rewrite(context, *count.body))},
                                 aggregate.start, aggregate.end};
            },
            [&](const Aggregate::Call&) { return aggregate; },
        },
        aggregate.kind);
}

// Terms nest only as deep as the grammar lets them.
Term relativize_term(RelativizationContext& context, const Term& term) {
    if (const auto* array = std::get_if<Term::Array>(&term.value)) {
        Term::Array out;
        out.elements.reserve(array->elements.size());
        for (const Term& element : array->elements) out.elements.push_back(relativize_term(context, element));
        return Term{std::move(out)};
    }
    if (const auto* aggregate = std::get_if<Term::AggregateTerm>(&term.value)) {
        return Term{Term::AggregateTerm{Box<Aggregate>(relativize_aggregate(context, *aggregate->aggregate))}};
    }
    return term;
}

// Post-order walk with two stacks: tasks (visit a node, or rebuild it from its
// rewritten children) and the rewritten children. Children are visited in the
// order that fixes the counter values: left before right, but a `since`'s
// right operand before its left.
class Relativizer {
public:
    explicit Relativizer(RelativizationContext& context) : context_(context) {}

    // The budget is checked before each task, so an oversized rewrite stops early. The caller then
    // sees over_budget and discards the placeholder.
    TC run(const TC& root) {
        tasks_.push_back({&root, Task::Visit});
        while (!tasks_.empty()) {
            // Past the budget the partial rewrite is dropped by the caller.
            if (over_budget(context_)) return TC(TC::Sigil{}, root.start, root.end);
            const Task task = tasks_.back();
            tasks_.pop_back();
            if (task.step == Task::Visit) {
                visit(*task.node);
            } else {
                build(*task.node, task.step == Task::BuildAnchoredSince);
            }
        }
        // A complete walk leaves exactly one result, the rewritten root.
        if (results_.size() != 1) base::internal_error("relativization leaves one result");
        return std::move(results_.back());
    }

private:
    struct Task {
        // Visit expands a node into child tasks, and the Build steps pop the children's results.
        // BuildAnchoredSince marks a `since` whose left side is a negated event-anchored
        // condition.
        enum Step { Visit, Build, BuildAnchoredSince };
        const TC* node;
        Step step;
    };

    // The build task goes below the children, which are pushed in reverse. The first listed child
    // is therefore visited first and its result sits deepest on results_. For since {right, left},
    // build pops left and then right.
    void then_build(const TC& node, Task::Step step, std::initializer_list<const TC*> children) {
        tasks_.push_back({&node, step});
        for (auto it = std::rbegin(children); it != std::rend(children); ++it) {
            tasks_.push_back({*it, Task::Visit});
        }
    }

    TC pop() {
        TC out = std::move(results_.back());
        results_.pop_back();
        return out;
    }

    // Leaves are counted copies pushed straight onto results_. Compare terms are rewritten in
    // place, since they hold no temporal subtree apart from aggregate bodies.
    void visit(const TC& c) {
        std::visit(
            base::Overloaded{
                [&](const TC::And& n) { then_build(c, Task::Build, {n.left.get(), n.right.get()}); },
                [&](const TC::Or& n) { then_build(c, Task::Build, {n.left.get(), n.right.get()}); },
                [&](const TC::Not& n) { then_build(c, Task::Build, {n.body.get()}); },
                [&](const TC::Formerly& n) { then_build(c, Task::Build, {n.body.get()}); },
                [&](const TC::Previous& n) { then_build(c, Task::Build, {n.body.get()}); },
                [&](const TC::Since& n) {
                    const auto* negated = std::get_if<TC::Not>(&n.left->kind);
                    // For the anchored case the Not itself is skipped and only its body is
                    // visited. build re-wraps the rewritten body in Not and keeps a plain Since
                    // instead of the counting expansion.
                    if (negated && is_event_anchored(*negated->body)) {
                        then_build(c, Task::BuildAnchoredSince, {n.right.get(), negated->body.get()});
                    } else {
                        then_build(c, Task::Build, {n.right.get(), n.left.get()});
                    }
                },
                [&](const TC::Compare& n) {
                    Term left = relativize_term(context_, n.left);
                    Term right = relativize_term(context_, n.right);
                    results_.push_back(node(context_, TC::Compare{std::move(left), std::move(right), n.op}, span_of(c)));
                },
                [&](const TC::Exists& n) { then_build(c, Task::Build, {n.body.get()}); },
                [&](const TC::Refine& n) { then_build(c, Task::Build, {n.base.get()}); },
                [&](const TC::Predicate&) { results_.push_back(copy_counted(context_, c)); },
                [&](const TC::Tp&) { results_.push_back(copy_counted(context_, c)); },
                [&](const TC::Call&) { results_.push_back(copy_counted(context_, c)); },
                [&](const TC::Sigil&) { results_.push_back(copy_counted(context_, c)); },
            },
            c.kind);
    }

    // Children are popped in reverse of push order, so `right` is popped before `left`.
    void build(const TC& c, bool anchored_since) {
        const Span span = span_of(c);
        std::visit(
            base::Overloaded{
                [&](const TC::And&) {
                    TC right = pop();
                    TC left = pop();
                    results_.push_back(and_of(context_, std::move(left), std::move(right), span));
                },
                [&](const TC::Or&) {
                    TC right = pop();
                    TC left = pop();
                    results_.push_back(node(context_, TC::Or{Box<TC>(std::move(left)), Box<TC>(std::move(right))}, span));
                },
                [&](const TC::Not&) { results_.push_back(not_of(context_, pop(), span)); },
                [&](const TC::Formerly& n) {
                    results_.push_back(formerly(context_, n.within, pin_body(context_, pop()), span));
                },
                [&](const TC::Previous& n) {
                    results_.push_back(relativize_previous(context_, span, n.within, pop()));
                },
                [&](const TC::Since& n) {
                    TC left = pop();
                    // The right operand is pinned in both branches. In the general branch,
                    // relativize_since adds Π to the left operand itself.
                    TC rho = pin_body(context_, pop());
                    if (anchored_since) {
                        results_.push_back(node(context_, TC::Since{n.within, Box<TC>(not_of(context_, std::move(left), span)),
                                                          Box<TC>(std::move(rho))},
                                                span));
                    } else {
                        results_.push_back(
                            relativize_since(context_, span, n.within, std::move(left), std::move(rho)));
                    }
                },
                [&](const TC::Exists& n) {
                    results_.push_back(node(context_, TC::Exists{n.binder, Box<TC>(pop())}, span));
                },
                [&](const TC::Refine& n) {
                    results_.push_back(node(context_, TC::Refine{n.fields, Box<TC>(pop()), n.start, n.end}, span));
                },
                [&](const auto&) { base::internal_error("relativization rebuilds only nodes with children"); },
            },
            c.kind);
    }

    RelativizationContext& context_;
    std::vector<Task> tasks_;
    std::vector<TC> results_;
};

// Each call gets a fresh task stack, but all state in `context` carries over.
TC rewrite(RelativizationContext& context, const TC& condition) { return Relativizer(context).run(condition); }

}  // namespace

std::expected<TemporalCondition, std::string> relativize_condition(RelativizationContext& context,
                                                                   const TemporalCondition& condition) {
    // nodes_built is not reset here, so the budget covers every node built with this context so
    // far, including earlier calls.
    TC out = rewrite(context, condition);
    if (over_budget(context)) {
        return std::unexpected(fmt::format(fmt::runtime(NODE_BUDGET_MESSAGE), context.node_limit));
    }
    return out;
}

// Counts condition nodes, including aggregate bodies reached through Compare terms, but does not
// count terms themselves. Null and shared boxes are skipped, so And(shared Π, Compare) counts as
// 2.
std::uint64_t condition_node_count(const TemporalCondition& condition) {
    std::uint64_t count = 0;
    std::vector<const TC*> pending{&condition};
    std::vector<const Term*> terms;
    auto push = [&pending](const Box<TC>& child) {
        if (child && !child.is_shared()) pending.push_back(child.get());
    };
    while (!pending.empty()) {
        const TC& c = *pending.back();
        pending.pop_back();
        ++count;
        std::visit(base::Overloaded{
                       [&](const TC::And& n) { push(n.left), push(n.right); },
                       [&](const TC::Or& n) { push(n.left), push(n.right); },
                       [&](const TC::Since& n) { push(n.left), push(n.right); },
                       [&](const TC::Not& n) { push(n.body); },
                       [&](const TC::Formerly& n) { push(n.body); },
                       [&](const TC::Previous& n) { push(n.body); },
                       [&](const TC::Exists& n) { push(n.body); },
                       [&](const TC::Refine& n) { push(n.base); },
                       [&](const TC::Compare& n) {
                           terms.push_back(&n.left);
                           terms.push_back(&n.right);
                       },
                       [](const auto&) {},
                   },
                   c.kind);
        // Aggregate bodies inside the comparison's terms.
        while (!terms.empty()) {
            const Term& term = *terms.back();
            terms.pop_back();
            if (const auto* array = std::get_if<Term::Array>(&term.value)) {
                for (const Term& element : array->elements) terms.push_back(&element);
            } else if (const auto* aggregate = std::get_if<Term::AggregateTerm>(&term.value)) {
                if (const auto* sum = std::get_if<Aggregate::Sum>(&aggregate->aggregate->kind)) push(sum->body);
                if (const auto* cnt = std::get_if<Aggregate::Count>(&aggregate->aggregate->kind)) push(cnt->body);
            }
        }
    }
    return count;
}

// A Predicate leaf is anchored and every other non-And/Or/Exists node is not. For example,
// And(Compare, Predicate) is true, Or(Predicate, Compare) is false, and Exists passes through its
// body's result.
bool is_event_anchored(const TemporalCondition& condition) {
    // `and` needs one anchored side, `or` both; walked with an explicit stack
    // and short-cut like the Boolean operators.
    struct Frame {
        const TC* node;
        bool entered = false;
        bool second = false;
    };
    std::vector<Frame> stack{{&condition}};
    bool result = false;
    while (!stack.empty()) {
        // A reference into `stack` stays valid only until the next push_back. That is why
        // frame.entered is set before the child is pushed.
        Frame& frame = stack.back();
        const TC& c = *frame.node;
        const TC* next = nullptr;
        if (const auto* n = std::get_if<TC::And>(&c.kind)) {
            if (!frame.entered) {
                next = n->left.get();
            } else if (!frame.second && !result) {
                frame.second = true;
                next = n->right.get();
            }
        } else if (const auto* o = std::get_if<TC::Or>(&c.kind)) {
            if (!frame.entered) {
                next = o->left.get();
            } else if (!frame.second && result) {
                frame.second = true;
                next = o->right.get();
            }
        } else if (const auto* e = std::get_if<TC::Exists>(&c.kind)) {
            if (!frame.entered) next = e->body.get();
        } else {
            result = std::holds_alternative<TC::Predicate>(c.kind);
        }
        if (next) {
            frame.entered = true;
            stack.push_back({next});
        } else {
            stack.pop_back();
        }
    }
    return result;
}

// A context pin is canonical when its field path equals its target path. A scope pin is canonical
// only as callerPrincipal→principal or callerResource→resource, compared as dot-joined strings.
bool is_canonical_pin(const EventPin& pin) {
    if (pin.target == PinTarget::Context) return pin.field_path == pin.target_path;
    const std::string field = base::join(pin.field_path, ".");
    const std::string target = base::join(pin.target_path, ".");
    return (field == "callerPrincipal" && target == "principal") ||
           (field == "callerResource" && target == "resource");
}

}  // namespace kestrum
