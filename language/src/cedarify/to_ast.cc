/*
 * Turns a macro-expanded condition tree into a Cedar expression tree. `Lowerer` walks the tree
 * with two explicit stacks. Visiting a leaf pushes its Cedar node onto the result stack. Visiting
 * any other node queues a build task under its children, and the build later pops the children's
 * results and pushes the combined node. Temporal blocks are numbered from `context.next_entry` at
 * the moment they are visited. Provider calls and method chains go whole to the provider-lowering
 * functions, which share the same context. `lower_unary` and `lower_binary` map an operator either
 * to a native Cedar node or to an extension call.
 */
#include "cedarify/to_ast.h"

#include <fmt/format.h>

#include <initializer_list>
#include <iterator>
#include <utility>
#include <variant>
#include <vector>

#include "base/internal_error.h"
#include "base/overloaded.h"
#include "cedarify/provider_lowering.h"

namespace kestrum {

namespace {

using CK = cedar::ExprKind;
using cedar::ExprPtr;

// Every Cedar node built in this file gets its location through here, as a span over the byte
// range of the source expression.
cedar::Location located(const SharedSource& source, std::uint64_t start, std::uint64_t end) {
    return cedar::Location::span(source, start, end);
}

// The error carries the byte range of the offending expression, so the caller can point at it.
LoweringError error_at(const Expr& expr, std::string message) {
    return LoweringError{ByteSpan{expr.start, expr.end}, std::move(message)};
}

// Converts a `like` pattern element by element and keeps the order. The wildcard marker becomes
// `{true, 0}`, and any other element becomes the literal `{false, char}`. For example, the
// elements `a`, wildcard, `b` give `{false,'a'}`, `{true,0}`, `{false,'b'}`.
std::vector<cedar::PatternElem> cedar_pattern(const std::vector<PatternElem>& pattern) {
    std::vector<cedar::PatternElem> out;
    out.reserve(pattern.size());
    for (const PatternElem elem : pattern) {
        if (elem == PATTERN_WILDCARD) {
            out.push_back({true, 0});
        } else {
            out.push_back({false, static_cast<char32_t>(elem)});
        }
    }
    return out;
}

// `context.<key>` for a temporal block.
ExprPtr lower_temporal(const Expr& expr, const TemporalBlock& block, const ActionScope& action_scope,
                       LoweringContext& context, const SharedSource& source) {
    // With `policy_id` "p1" and `next_entry` 3, the key is "p1__temporal_3" and the counter moves
    // to 4. Because every numbered entry advances this shared counter, keys stay distinct within a
    // policy.
    std::string key = fmt::format("{}__{}_{}", context.policy_id, "temporal", context.next_entry);
    context.next_entry += 1;
    // The monitor stores the key, an empty second field, the action scope, the context's current
    // principal and resource filters, and the block's condition, start and end. The condition
    // itself is not lowered here.
    context.monitors.push_back(TemporalMonitor{key, {}, action_scope, context.principal_filter,
                                               context.resource_filter, block.condition,
                                               block.start, block.end});
    const auto loc = located(source, expr.start, expr.end);
    // The block is replaced by a read of `context.<key>`. Both the variable and the attribute
    // access carry the span of the whole temporal expression.
    return cedar::Expr::get_attr(cedar::Expr::var(cedar::Var::Context, loc), std::move(key), loc);
}

// The walk keeps two stacks: tasks (visit a node, or build a node from the
// results of its children) and the results of the children lowered so far.
// Children are visited in evaluation order, which fixes the entry numbers.
class Lowerer {
public:
    // Holds references only, so the scope, context and source must outlive the `Lowerer`.
    // `lower_expr` meets this by using a temporary.
    Lowerer(const ActionScope& action_scope, LoweringContext& context, const SharedSource& source)
        : action_scope_(action_scope), context_(context), source_(source) {}

    // Trace for `a && b`: visiting the Binary pushes build(Binary), then `b`, then `a`. Then `a`
    // is popped and pushes its result, and `b` does the same. Last, build pops `b`'s result, then
    // `a`'s, and pushes the `&&` node. Each child's whole subtree is finished before its next
    // sibling starts, so results arrive in child order.
    std::expected<ExprPtr, LoweringError> run(const Expr& root) {
        tasks_.push_back({&root, false});
        while (!tasks_.empty()) {
            const Task task = tasks_.back();
            tasks_.pop_back();
            auto step = task.build ? build(*task.expr) : visit(*task.expr);
            // The first failing step ends the walk. Any tasks and results left behind are dropped
            // together with this single-use `Lowerer`.
            if (!step) return std::unexpected(std::move(step.error()));
        }
        // Each leaf pushes one result, and each build takes exactly its children's results and
        // pushes one. A finished walk therefore leaves exactly the root's result.
        if (results_.size() != 1) base::internal_error("lowering leaves one result");
        return std::move(results_.back());
    }

private:
    // `build == false` means visit the node for the first time. `build == true` means combine the
    // node's already-lowered children.
    struct Task {
        const Expr* expr;
        bool build;
    };

    using Step = std::expected<void, LoweringError>;

    cedar::Location loc(const Expr& expr) const { return located(source_, expr.start, expr.end); }

    // Children are pushed last-first so that the first is visited first.
    void schedule(const Expr& parent, std::initializer_list<const Expr*> children) {
        // The build task goes in first so that, since the stack is last-in-first-out, it runs only
        // after every child task above it has finished.
        tasks_.push_back({&parent, true});
        for (auto it = std::rbegin(children); it != std::rend(children); ++it) {
            tasks_.push_back({*it, false});
        }
    }

    // The same as `schedule`, for child counts known only at run time. An empty list queues only
    // the build task.
    void schedule_list(const Expr& parent, const std::vector<const Expr*>& children) {
        tasks_.push_back({&parent, true});
        for (auto it = children.rbegin(); it != children.rend(); ++it) tasks_.push_back({*it, false});
    }

    // The scheduling invariant guarantees that at least one result is present when a build calls
    // this.
    ExprPtr pop() {
        ExprPtr out = std::move(results_.back());
        results_.pop_back();
        return out;
    }

    // Moves the last `n` results out in the order they were pushed, which is child order. For
    // results `[x, a, b, c]` and `n` = 3, this returns `[a, b, c]` and leaves `[x]`. When `n` is
    // 0, it returns an empty vector.
    std::vector<ExprPtr> pop_n(std::size_t n) {
        std::vector<ExprPtr> out(std::make_move_iterator(results_.end() - static_cast<std::ptrdiff_t>(n)),
                                 std::make_move_iterator(results_.end()));
        results_.resize(results_.size() - n);
        return out;
    }

    // A leaf pushes one result at once. A node with children only schedules them, and `build`
    // later pairs with exactly the children scheduled here.
    Step visit(const Expr& expr) {
        return std::visit(
            base::Overloaded{
                [&](const Expr::Lit& lit) -> Step {
                    results_.push_back(cedar::Expr::lit(lit.value, loc(expr)));
                    return {};
                },
                [&](const Expr::Var& var) -> Step {
                    results_.push_back(cedar::Expr::var(var.var, loc(expr)));
                    return {};
                },
                [&](const Expr::Slot& slot) -> Step {
                    results_.push_back(cedar::Expr::slot(slot.slot, loc(expr)));
                    return {};
                },
                [&](const Expr::Temporal& temporal) -> Step {
                    // The temporal block is lowered at visit time, so its entry number follows the
                    // order of visits, which is source evaluation order.
                    results_.push_back(
                        lower_temporal(expr, temporal.block, action_scope_, context_, source_));
                    return {};
                },
                [&](const Expr::Unary& unary) -> Step {
                    schedule(expr, {unary.arg.get()});
                    return {};
                },
                [&](const Expr::Binary& binary) -> Step {
                    schedule(expr, {binary.left.get(), binary.right.get()});
                    return {};
                },
                [&](const Expr::GetAttr& get) -> Step {
                    schedule(expr, {get.expr.get()});
                    return {};
                },
                [&](const Expr::Has& has) -> Step {
                    schedule(expr, {has.expr.get()});
                    return {};
                },
                [&](const Expr::Like& like) -> Step {
                    schedule(expr, {like.expr.get()});
                    return {};
                },
                [&](const Expr::Is& is) -> Step {
                    // The optional `in` operand is a second child, so the matching build must pop
                    // two results in this case and one otherwise.
                    if (is.in_expr) {
                        schedule(expr, {is.expr.get(), is.in_expr->get()});
                    } else {
                        schedule(expr, {is.expr.get()});
                    }
                    return {};
                },
                [&](const Expr::If& branch) -> Step {
                    // All three branches are lowered in the order condition, then, else. Entries
                    // inside them are numbered in that order.
                    schedule(expr,
                             {branch.cond.get(), branch.then_expr.get(), branch.else_expr.get()});
                    return {};
                },
                [&](const Expr::Set& set) -> Step {
                    std::vector<const Expr*> children;
                    children.reserve(set.elements.size());
                    // The set's elements are held by value, so their addresses are queued. These
                    // pointers stay valid because the tree is not changed during the walk.
                    for (const auto& element : set.elements) children.push_back(&element);
                    schedule_list(expr, children);
                    return {};
                },
                [&](const Expr::Record& record) -> Step {
                    std::vector<const Expr*> children;
                    children.reserve(record.entries.size());
                    // Only the values are lowered. The keys are read again from `record.entries`
                    // at build time, in the same order.
                    for (const auto& [key, value] : record.entries) children.push_back(value.get());
                    schedule_list(expr, children);
                    return {};
                },
                [&](const Expr::UnresolvedCall& call) -> Step {
                    // A name with no `::` cannot be a provider call. Any other unresolved call
                    // that reaches this point is reported as an error located at the call.
                    if (call.name.find("::") == std::string::npos) {
                        return std::unexpected(error_at(
                            expr,
                            fmt::format("unresolved call to `{}` reached lowering — it is not a "
                                        "declared information provider, not a declared macro, and "
                                        "not a Cedar built-in (macro expansion runs before lowering)",
                                        call.name)));
                    }
                    // The provider call receives its raw argument trees and the call's span. The
                    // arguments are not lowered through this walk's stacks.
                    auto prepared = prepare_provider_call(call.name, call.args, expr.start, expr.end);
                    if (!prepared) return std::unexpected(std::move(prepared.error()));
                    // The provider call's node goes straight onto the result stack as if it were a
                    // leaf, so no build task follows.
                    results_.push_back(lower_provider_call(std::move(*prepared), {}, action_scope_,
                                                           context_, source_, expr.start, expr.end));
                    return {};
                },
                [&](const Expr::MethodCall&) -> Step {
                    // The whole method-call expression is handed over in one piece. Its receiver
                    // and arguments are not scheduled here, and the result is pushed as if it were
                    // a leaf.
                    auto lowered = lower_method_chain(expr, action_scope_, context_, source_);
                    if (!lowered) return std::unexpected(std::move(lowered.error()));
                    results_.push_back(std::move(*lowered));
                    return {};
                },
                [&](const Expr::MacroParam& param) -> Step {
                    // Macro expansion runs before lowering, so any parameter left in the tree is
                    // reported at its own location instead of being lowered.
                    return std::unexpected(error_at(
                        expr, fmt::format("macro parameter `?{}` reached lowering — expansion did "
                                          "not substitute it",
                                          param.name)));
                },
            },
            expr.kind);
    }

    // Results are popped in reverse of the scheduling order, so the last child comes off first.
    Step build(const Expr& expr) {
        return std::visit(
            base::Overloaded{
                [&](const Expr::Unary& unary) -> Step {
                    ExprPtr arg = pop();
                    results_.push_back(lower_unary(unary.op, std::move(arg), source_, expr.start, expr.end));
                    return {};
                },
                [&](const Expr::Binary& binary) -> Step {
                    // `right` was pushed last, so it must be popped before `left`, or the operands
                    // would be swapped.
                    ExprPtr right = pop();
                    ExprPtr left = pop();
                    results_.push_back(lower_binary(binary.op, std::move(left), std::move(right),
                                                    source_, expr.start, expr.end));
                    return {};
                },
                [&](const Expr::GetAttr& get) -> Step {
                    ExprPtr arg = pop();
                    results_.push_back(cedar::Expr::get_attr(std::move(arg), get.attr, loc(expr)));
                    return {};
                },
                [&](const Expr::Has& has) -> Step {
                    // For the path `["a","b","c"]`, the Cedar `has` gets `"a"` as its first
                    // attribute and `["b","c"]` as the rest. An empty path would make `front()`
                    // undefined, so it is rejected first.
                    if (has.path.empty()) base::internal_error("a has-test names an attribute");
                    ExprPtr arg = pop();
                    std::vector<std::string> rest(has.path.begin() + 1, has.path.end());
                    results_.push_back(
                        cedar::Expr::has(std::move(arg), has.path.front(), std::move(rest), loc(expr)));
                    return {};
                },
                [&](const Expr::Like& like) -> Step {
                    ExprPtr arg = pop();
                    results_.push_back(
                        cedar::Expr::like(std::move(arg), cedar_pattern(like.pattern), loc(expr)));
                    return {};
                },
                [&](const Expr::Is& is) -> Step {
                    if (is.in_expr) {
                        // The `in` operand was scheduled second, so it sits on top of `arg`.
                        ExprPtr in = pop();
                        ExprPtr arg = pop();
                        results_.push_back(
                            cedar::Expr::is_in(std::move(arg), is.entity_type, std::move(in), loc(expr)));
                    } else {
                        ExprPtr arg = pop();
                        results_.push_back(cedar::Expr::is(std::move(arg), is.entity_type, loc(expr)));
                    }
                    return {};
                },
                [&](const Expr::If&) -> Step {
                    // The branches come off in reverse: else, then, condition.
                    ExprPtr otherwise = pop();
                    ExprPtr then = pop();
                    ExprPtr cond = pop();
                    results_.push_back(cedar::Expr::if_then_else(std::move(cond), std::move(then),
                                                                 std::move(otherwise), loc(expr)));
                    return {};
                },
                [&](const Expr::Set& set) -> Step {
                    // The count passed here equals the number of children `visit` scheduled for
                    // this set.
                    results_.push_back(cedar::Expr::set(pop_n(set.elements.size()), loc(expr)));
                    return {};
                },
                [&](const Expr::Record& record) -> Step {
                    // `values[i]` pairs with the i-th entry of `record.entries`, the same walk
                    // order `visit` used to queue them.
                    std::vector<ExprPtr> values = pop_n(record.entries.size());
                    std::vector<std::pair<std::string, ExprPtr>> entries;
                    entries.reserve(values.size());
                    std::size_t i = 0;
                    for (const auto& [key, value] : record.entries) {
                        entries.emplace_back(key, std::move(values[i++]));
                    }
                    // Building the Cedar record can fail. That failure becomes a located lowering
                    // error with the engine's text and is not treated as an internal error.
                    auto built = cedar::Expr::record(std::move(entries), loc(expr));
                    if (!built) {
                        return std::unexpected(error_at(
                            expr, fmt::format("invalid record literal: {}", built.error().to_string())));
                    }
                    results_.push_back(std::move(*built));
                    return {};
                },
                [&](const auto&) -> Step {
                    // `visit` never schedules a build for a leaf or for a node it lowers whole, so
                    // reaching this branch means the scheduling invariant is broken.
                    base::internal_error("lowering builds only nodes with children");
                },
            },
            expr.kind);
    }

    // These are references borrowed from the caller for the length of one run.
    const ActionScope& action_scope_;
    LoweringContext& context_;
    const SharedSource& source_;
    // The two stacks: `tasks_` holds pending visits and builds, and `results_` holds lowered nodes
    // waiting for their parent's build.
    std::vector<Task> tasks_;
    std::vector<ExprPtr> results_;
};

}  // namespace

// A fresh `Lowerer` is used for each call. Changes to `context`, such as `next_entry` and the
// appended monitors, outlive the call, so numbering continues across conditions that share a
// context.
std::expected<cedar::ExprPtr, LoweringError> lower_expr(const Expr& expr,
                                                        const ActionScope& action_scope,
                                                        LoweringContext& context,
                                                        const SharedSource& source) {
    return Lowerer(action_scope, context, source).run(expr);
}

// The name is parsed as a single identifier and used unqualified. Both parsing and call
// construction are treated as internal errors on failure, because only operator names are expected
// here.
cedar::ExprPtr build_extension_call(std::string_view name, std::vector<cedar::ExprPtr> args,
                                    const SharedSource& source, std::uint64_t start,
                                    std::uint64_t end) {
    auto id = cedar::Id::parse(name);
    if (!id) base::internal_error("extension function names are valid identifiers");
    auto call = cedar::Expr::call(cedar::Name::unqualified(std::move(*id)), std::move(args),
                                  located(source, start, end));
    if (!call) base::internal_error("extension function names are valid identifiers");
    return std::move(*call);
}

// `Not`, `Neg` and `IsEmpty` become native Cedar nodes. Every other unary operator becomes a
// one-argument extension call named by `unary_op_name(op)`.
cedar::ExprPtr lower_unary(UnaryOp op, cedar::ExprPtr operand, const SharedSource& source,
                           std::uint64_t start, std::uint64_t end) {
    auto loc = located(source, start, end);
    switch (op) {
        case UnaryOp::Not:
            return cedar::Expr::not_(std::move(operand), std::move(loc));
        case UnaryOp::Neg:
            return cedar::Expr::neg(std::move(operand), std::move(loc));
        case UnaryOp::IsEmpty:
            return cedar::Expr::is_empty(std::move(operand), std::move(loc));
        // Operators not listed above fall through to the extension-call path below.
        default:
            break;
    }
    std::vector<cedar::ExprPtr> args;
    args.push_back(std::move(operand));
    return build_extension_call(unary_op_name(op), std::move(args), source, start, end);
}

// `plain` moves `left` and `right`, so each case calls it at most once. The extension cases never
// call it, which leaves both operands intact for the argument list below.
cedar::ExprPtr lower_binary(BinaryOp op, cedar::ExprPtr left, cedar::ExprPtr right,
                            const SharedSource& source, std::uint64_t start, std::uint64_t end) {
    auto loc = located(source, start, end);
    auto plain = [&](CK kind) {
        return cedar::Expr::binary(kind, std::move(left), std::move(right), loc);
    };
    switch (op) {
        case BinaryOp::Eq: return plain(CK::Eq);
        // `a != b` becomes `!(a == b)`.
        case BinaryOp::NotEq: return cedar::Expr::not_(plain(CK::Eq), loc);
        case BinaryOp::Less: return plain(CK::Less);
        case BinaryOp::LessEq: return plain(CK::LessEq);
        // The operands keep their order; only the comparison is negated.
        case BinaryOp::Greater: return cedar::Expr::not_(plain(CK::LessEq), loc);
        // With the operand order kept, `5 >= 3` becomes `!(5 < 3)`, which is true.
        case BinaryOp::GreaterEq: return cedar::Expr::not_(plain(CK::Less), loc);
        // `&&` and `||` have their own constructors rather than a `CK` kind.
        case BinaryOp::And: return cedar::Expr::and_(std::move(left), std::move(right), loc);
        case BinaryOp::Or: return cedar::Expr::or_(std::move(left), std::move(right), loc);
        case BinaryOp::Add: return plain(CK::Add);
        case BinaryOp::Sub: return plain(CK::Sub);
        case BinaryOp::Mul: return plain(CK::Mul);
        case BinaryOp::In: return plain(CK::In);
        case BinaryOp::Contains: return plain(CK::Contains);
        case BinaryOp::ContainsAll: return plain(CK::ContainsAll);
        case BinaryOp::ContainsAny: return plain(CK::ContainsAny);
        case BinaryOp::GetTag: return plain(CK::GetTag);
        case BinaryOp::HasTag: return plain(CK::HasTag);
        // These operators have no native Cedar node. They become a call to the extension function
        // `binary_op_name(op)` with `left` as the first argument and `right` as the second.
        case BinaryOp::IsInRange:
        case BinaryOp::Offset:
        case BinaryOp::DurationSince:
        case BinaryOp::LessThan:
        case BinaryOp::LessThanOrEqual:
        case BinaryOp::GreaterThan:
        case BinaryOp::GreaterThanOrEqual:
            break;
    }
    std::vector<cedar::ExprPtr> args;
    args.push_back(std::move(left));
    args.push_back(std::move(right));
    return build_extension_call(binary_op_name(op), std::move(args), source, start, end);
}

}  // namespace kestrum
