/*
 * Expands the macro calls of a parsed policy file in place, then checks that no macro syntax is
 * left. expand_macros builds the name table, validates each definition, and runs one Expander over
 * every policy condition. In Cedar expressions, calls to cedar macros become copies of their
 * bodies with `?` parameters replaced by the arguments. Each embedded temporal block is then
 * walked: condition calls, aggregation calls in comparison operands and field refinements are
 * replaced by their instances. Every copy is charged to the expander's single budget, and depth is
 * checked before an over-deep copy would be made. An expanded block is depth-checked, run through
 * the binder, closure and conjunct-order checks, and scanned by LeftoverScan for stray parameters,
 * binders, calls and refinements.
 */
#include "macros/expand.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/brief.h"
#include "extension/temporal/check.h"
#include "extension/temporal/parse.h"
#include "macros/expr_walk.h"

namespace kestrum {
namespace {

using C = TemporalCondition;
using Result = ExpandResult;

// Message patterns for fmt::format. In most of them the `{}` for a name is filled with base::brief
// of the name; ARITY and the binder-slot messages take the name as it stands.
constexpr std::string_view CHECK_FAILED = "temporal binding check failed after expansion: {}";
constexpr std::string_view UNKNOWN_FUNCTION =
    "unknown function or macro `{}` (not a Cedar built-in and not a declared macro)";
constexpr std::string_view TEMPORAL_IN_CEDAR =
    "macro `{}` is a temporal macro and cannot be called in a cedar expression position";
constexpr std::string_view ARITY = "macro `{}` expects {} argument(s), got {}";
constexpr std::string_view STRAY_EXPR_PARAM = "stray macro parameter reference `?{}` outside a macro body";
constexpr std::string_view CEDAR_UNBOUND = "unbound macro parameter `?{}` in macro body";
constexpr std::string_view STRAY_WITHIN =
    "stray macro parameter reference `?{}` in a `within` position outside a macro body";
constexpr std::string_view UNKNOWN_TEMPORAL = "unknown macro `{}` (no declared `def temporal`)";
constexpr std::string_view CEDAR_IN_CONDITION =
    "macro `{}` is a cedar macro and cannot be called in a temporal condition position";
constexpr std::string_view AGGREGATION_AS_CONDITION =
    "macro `{}` is an aggregation macro; it must appear as a comparison operand (e.g. `exists (n: "
    "Long). ((…) == n && n > 0)`), not as a standalone condition";
constexpr std::string_view STRAY_SIGIL = "stray {} reference `{}{}` outside a macro body";
constexpr std::string_view STRAY_BINDER_PARAM =
    "stray macro parameter reference `?{}` in a binder position outside a macro body";
constexpr std::string_view STRAY_BINDER_BINDER =
    "stray macro binder reference `${}` in a binder position outside a macro body";
constexpr std::string_view STRAY_OPERAND_PARAM =
    "stray macro parameter reference `?{}` in a comparison-operand position outside a macro body";
constexpr std::string_view STRAY_OPERAND_BINDER =
    "stray macro binder reference `${}` in a comparison-operand position outside a macro body";
constexpr std::string_view CEDAR_IN_AGGREGATION =
    "macro `{}` is a cedar macro and cannot be called in an aggregation position";
constexpr std::string_view CONDITION_AS_AGGREGATION =
    "macro `{}` is a condition macro and cannot be used as an aggregation value (a comparison "
    "operand); use it in a condition position instead";
// Leftovers the walk above does not meet (field values, `tp(…)`, `exists`
// binders, arguments bound as they are).
constexpr std::string_view STRAY_TERM_PARAM =
    "stray macro parameter reference `?{}` in a term position outside a macro body";
constexpr std::string_view STRAY_TERM_BINDER =
    "stray macro binder reference `${}` in a term position outside a macro body";
constexpr std::string_view STRAY_CALL =
    "stray macro call `{}` outside a condition or comparison-operand position; a macro may be "
    "called only as a whole condition or as a comparison operand";
constexpr std::string_view STRAY_REFINEMENT =
    "stray field injection `{ … }` outside a macro body; it must refine a single predicate";
constexpr std::string_view TOO_DEEP_AFTER_EXPANSION =
    "temporal condition is nested too deeply after macro expansion (more than {} levels)";
constexpr std::string_view EXPR_TOO_DEEP_AFTER_EXPANSION =
    "expression is nested too deeply after macro expansion (more than {} levels of sets, records or "
    "call arguments)";

// Sets, records and call arguments are followed recursively by the tree's own
// copy and release (operator chains are not), so their nesting is capped.
// Sources the reader accepts stay far below it.
constexpr std::size_t MAX_EXPR_LIST_NESTING = 1000;

// Wraps a message and its start and end offsets as the error of any std::expected whose error type
// is SpannedError, so the same helper serves ExpandResult and the Expr and Aggregate results.
std::unexpected<SpannedError> fail(std::string message, std::uint64_t start, std::uint64_t end) {
    return std::unexpected(SpannedError{std::move(message), start, end});
}

// Callers reject the body kinds that do not fit a position before taking the one they need with
// std::get, so each kind test comes before the matching get.
bool is_aggregation_macro(const MacroDef& def) {
    return std::holds_alternative<MacroBody::AggregationBody>(def.body.value);
}
bool is_condition_macro(const MacroDef& def) {
    return std::holds_alternative<MacroBody::ConditionBody>(def.body.value);
}
bool is_cedar_macro(const MacroDef& def) { return std::holds_alternative<MacroBody::CedarBody>(def.body.value); }

// What a copy of the tree costs: its nodes, and the bytes of text it holds
// (literals, ids, names, keys and patterns; type names come from the source
// and are bounded by it).
CopyCost expr_copy_cost(const Expr& root) {
    // Walks with an explicit stack, so arbitrarily deep trees cost no call depth; the order of
    // visits does not matter because only sums are kept.
    CopyCost cost;
    std::vector<const Expr*> pending{&root};
    while (!pending.empty()) {
        const Expr* node = pending.back();
        pending.pop_back();
        ++cost.nodes;
        std::visit(
            [&](const auto& kind) {
                using T = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<T, Expr::Lit>) {
                    if (const auto* text = std::get_if<std::string>(&kind.value)) cost.text += text->size();
                    if (const auto* uid = std::get_if<cedar::EntityUid>(&kind.value)) cost.text += uid->id.size();
                } else if constexpr (std::is_same_v<T, Expr::GetAttr>) {
                    cost.text += kind.attr.size();
                } else if constexpr (std::is_same_v<T, Expr::Has>) {
                    for (const std::string& segment : kind.path) cost.text += segment.size();
                } else if constexpr (std::is_same_v<T, Expr::Like>) {
                    // Pattern elements are charged at their in-memory size, so a three-element
                    // pattern adds 3 * sizeof(PatternElem) bytes.
                    cost.text += kind.pattern.size() * sizeof(PatternElem);
                } else if constexpr (std::is_same_v<T, Expr::Record>) {
                    for (const auto& entry : kind.entries) cost.text += entry.first.size();
                } else if constexpr (std::is_same_v<T, Expr::UnresolvedCall> || std::is_same_v<T, Expr::MethodCall>) {
                    cost.text += kind.name.size();
                }
            },
            node->kind);
        macros::for_each_child(*node, [&](const Expr& child) { pending.push_back(&child); });
    }
    return cost;
}

// True when going from parent to child enters one more level of list nesting: any child of a set,
// record or unresolved call, and every argument of a method call but not its receiver. In
// `x.contains([y])` the receiver x stays at the call's level, the set is one level deeper and y
// two.
bool through_list(const Expr& parent, const Expr& child) {
    if (std::holds_alternative<Expr::Set>(parent.kind) || std::holds_alternative<Expr::Record>(parent.kind) ||
        std::holds_alternative<Expr::UnresolvedCall>(parent.kind)) {
        return true;
    }
    const auto* method = std::get_if<Expr::MethodCall>(&parent.kind);
    return method && &child != method->receiver.get();
}

// The deepest nesting of sets, records and call arguments below `root`.
std::size_t list_depth(const Expr& root) {
    // Levels are counted from the root at 0, so `[]` gives 0 and `[[1]]` gives 2: the inner set is
    // at 1 and the literal at 2.
    std::size_t deepest = 0;
    std::vector<std::pair<const Expr*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        macros::for_each_child(*node, [&](const Expr& child) {
            pending.emplace_back(&child, depth + (through_list(*node, child) ? 1 : 0));
        });
    }
    return deepest;
}

// Depth as the temporal reader counts it: every condition, term and aggregate
// is one level. Iterative, since expansion may have nested deeper than any
// recursive walk should follow.
using TemporalNode = std::variant<const C*, const Term*, const Aggregate*>;

// The depth below `root`, or MAX_CONDITION_DEPTH + 1 once it is passed.
std::size_t temporal_depth(TemporalNode root) {
    // The root is level 1 and each child one more, so a predicate with one argument term has depth
    // 2. The walk stops at the first item deeper than MAX_CONDITION_DEPTH and returns that depth;
    // items are only pushed from levels within the cap, so the result is at most
    // MAX_CONDITION_DEPTH + 1 and later sums cannot overflow.
    struct Item {
        TemporalNode node;
        std::size_t depth;
    };
    std::size_t deepest = 0;
    std::vector<Item> pending{{root, 1}};
    while (!pending.empty()) {
        const Item item = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, item.depth);
        if (item.depth > MAX_CONDITION_DEPTH) return item.depth;
        const std::size_t next = item.depth + 1;
        // Only condition and term arguments add a level; other argument kinds are leaves for this
        // count.
        auto args = [&](const std::vector<CallArg>& call_args) {
            for (const CallArg& arg : call_args) {
                if (const auto* inner = std::get_if<Box<C>>(&arg.value)) pending.push_back({inner->get(), next});
                else if (const auto* term = std::get_if<Term>(&arg.value)) pending.push_back({term, next});
            }
        };
        // Binary nodes queue both sides, unary nodes their body, predicates their argument values
        // and refinements their base and injected values; kinds not listed, such as Tp and Sigil,
        // have no children here.
        if (const auto* const* cond = std::get_if<const C*>(&item.node)) {
            std::visit(
                [&](const auto& kind) {
                    using T = std::decay_t<decltype(kind)>;
                    if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or> ||
                                  std::is_same_v<T, C::Since>) {
                        pending.push_back({kind.left.get(), next});
                        pending.push_back({kind.right.get(), next});
                    } else if constexpr (std::is_same_v<T, C::Not> || std::is_same_v<T, C::Formerly> ||
                                         std::is_same_v<T, C::Previous> || std::is_same_v<T, C::Exists>) {
                        pending.push_back({kind.body.get(), next});
                    } else if constexpr (std::is_same_v<T, C::Predicate>) {
                        for (const NamedArg& arg : kind.args) pending.push_back({&arg.value, next});
                    } else if constexpr (std::is_same_v<T, C::Compare>) {
                        pending.push_back({&kind.left, next});
                        pending.push_back({&kind.right, next});
                    } else if constexpr (std::is_same_v<T, C::Call>) {
                        args(kind.args);
                    } else if constexpr (std::is_same_v<T, C::Refine>) {
                        pending.push_back({kind.base.get(), next});
                        for (const NamedArg& arg : kind.fields) pending.push_back({&arg.value, next});
                    }
                },
                (*cond)->kind);
        } else if (const auto* const* term = std::get_if<const Term*>(&item.node)) {
            // Arrays and aggregate terms have children; every other term is a leaf.
            if (const auto* array = std::get_if<Term::Array>(&(*term)->value)) {
                for (const Term& element : array->elements) pending.push_back({&element, next});
            } else if (const auto* aggregate = std::get_if<Term::AggregateTerm>(&(*term)->value)) {
                pending.push_back({aggregate->aggregate.get(), next});
            }
        } else {
            // Anything neither a sum nor a count is taken as a call, whose arguments are queued
            // like a condition call's.
            const Aggregate& aggregate = *std::get<const Aggregate*>(item.node);
            if (const auto* sum = std::get_if<Aggregate::Sum>(&aggregate.kind)) pending.push_back({sum->body.get(), next});
            else if (const auto* count = std::get_if<Aggregate::Count>(&aggregate.kind))
                pending.push_back({count->body.get(), next});
            else args(std::get<Aggregate::Call>(aggregate.kind).args);
        }
    }
    return deepest;
}

bool nested_too_deep(const C& root) { return temporal_depth(&root) > MAX_CONDITION_DEPTH; }

// Whether a body with these arguments could pass the depth cap: checked before
// anything is copied, so no deeper intermediate tree is ever built.
bool instance_too_deep(TemporalNode body, const std::vector<CallArg>& args) {
    // Adds the body's depth to the deepest argument's depth: a body of depth 40 with arguments of
    // depths 3 and 9 gives 49, which is compared with MAX_CONDITION_DEPTH. Each part is capped at
    // MAX_CONDITION_DEPTH + 1 by temporal_depth.
    std::size_t deepest_arg = 0;
    for (const CallArg& arg : args) {
        if (const auto* inner = std::get_if<Box<C>>(&arg.value)) {
            deepest_arg = std::max(deepest_arg, temporal_depth(inner->get()));
        } else if (const auto* term = std::get_if<Term>(&arg.value)) {
            deepest_arg = std::max(deepest_arg, temporal_depth(term));
        }
    }
    return temporal_depth(body) + deepest_arg > MAX_CONDITION_DEPTH;
}

// One expansion run: the table, which definitions came from the library, the
// node budget, and the start of the block being expanded.
class Expander {
public:
    // The table is held by reference and must outlive the expander; library holds the definitions
    // whose errors are placed at the call rather than inside their body.
    Expander(const MacroTable& table, std::set<const MacroDef*> library)
        : table_(table), library_(std::move(library)) {}

    // Returns null for a name the table lacks; callers turn that into an unknown-macro error.
    const MacroDef* find(const std::string& name) const {
        const auto it = table_.find(name);
        return it == table_.end() ? nullptr : it->second;
    }

    // For one of the file's own definitions, the offset that turns a body-relative position into a
    // file position; for a library definition none, and callers then report at the call's span.
    std::optional<std::uint64_t> body_shift(const MacroDef& def) const {
        if (library_.contains(&def)) return std::nullopt;
        return def.body_start;
    }

    // ---- policy expressions ----

    Result expr(Expr& root) {
        // Post-order with an explicit stack: a call is resolved after its
        // arguments, children are visited in source order.
        struct Frame {
            Expr* node;
            // Set on the second visit of an unresolved call, made once all of its children have
            // been expanded.
            bool children_done;
            std::size_t depth;  // sets, records and call arguments above the node
        };
        std::vector<Frame> pending{{&root, false, 0}};
        while (!pending.empty()) {
            // Copied out because pop_back destroys the element and later pushes may reallocate the
            // vector.
            const Frame frame = pending.back();
            pending.pop_back();
            Expr& node = *frame.node;
            if (frame.children_done) {
                if (auto r = resolve_call(node, frame.depth); !r) return r;
                continue;
            }
            // A temporal block is expanded by block(); its parts are not walked as Cedar
            // expressions.
            if (auto* temporal = std::get_if<Expr::Temporal>(&node.kind)) {
                if (auto r = block(temporal->block); !r) return r;
                continue;
            }
            // Parameters only exist inside macro bodies, so a `?name` in a policy's own expression
            // is an error.
            if (const auto* param = std::get_if<Expr::MacroParam>(&node.kind)) {
                return fail(fmt::format(STRAY_EXPR_PARAM, base::brief(param->name)), node.start, node.end);
            }
            // The call is pushed beneath its children, so it is popped only after every child
            // frame: in `f(g(x))` g is resolved first and f's instance receives g's instance as
            // its argument.
            if (std::holds_alternative<Expr::UnresolvedCall>(node.kind)) pending.push_back({&node, true, frame.depth});
            const std::size_t first = pending.size();
            macros::for_each_child(node, [&](Expr& child) {
                pending.push_back({&child, false, frame.depth + (through_list(node, child) ? 1 : 0)});
            });
            // Children were pushed in source order; reversing them puts the first child on top so
            // it is expanded first.
            std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
        }
        return {};
    }

    Result resolve_call(Expr& node, std::size_t depth) {
        auto& call = std::get<Expr::UnresolvedCall>(node.kind);
        // Names with `::` are not looked up or checked for arity and stay as written.
        if (call.name.find("::") != std::string::npos) return {};  // a provider call
        const MacroDef* def = find(call.name);
        if (!def) return fail(fmt::format(UNKNOWN_FUNCTION, base::brief(call.name)), node.start, node.end);
        if (!is_cedar_macro(*def)) {
            return fail(fmt::format(TEMPORAL_IN_CEDAR, base::brief(call.name)), node.start, node.end);
        }
        if (auto r = check_macro_arity(*def, call.args.size(), node.start, node.end); !r) return r;
        // depth is the list nesting above this call, so substituted arguments are measured from
        // the policy expression's root.
        auto instantiated = instantiate(*def, call.args, node.start, node.end, depth);
        if (!instantiated) return std::unexpected(std::move(instantiated.error()));
        Expr result = std::move(*instantiated);
        node = std::move(result);
        return {};
    }

    // `depth`: the sets, records and call arguments above the call.
    std::expected<Expr, SpannedError> instantiate(const MacroDef& def, const std::vector<Expr>& args,
                                                  std::uint64_t call_start, std::uint64_t call_end,
                                                  std::size_t depth) {
        // Only cedar macros may reach here; std::get throws std::bad_variant_access for another
        // body kind.
        const Expr& body = std::get<MacroBody::CedarBody>(def.body.value).expr;
        std::map<std::string, const Expr*, std::less<>> bindings;
        // Binds as many parameters as there are arguments: extra arguments are ignored, a
        // parameter without one is unbound and fails only if the body uses it, and a repeated
        // parameter name keeps the later argument.
        for (std::size_t i = 0; i < def.params.size() && i < args.size(); ++i) bindings[def.params[i].name] = &args[i];

        // The body is charged before it is copied, so an over-budget copy is never made.
        if (auto r = charge(def.name, expr_copy_cost(body), call_start, call_end); !r) {
            return std::unexpected(r.error());
        }
        Expr copy = body;
        std::vector<std::pair<Expr*, std::size_t>> pending{{&copy, depth}};
        while (!pending.empty()) {
            const auto [node, node_depth] = pending.back();
            pending.pop_back();
            // A parameter node is replaced by a copy of its argument; every use is charged
            // separately, so a parameter used three times charges its argument three times.
            if (const auto* param = std::get_if<Expr::MacroParam>(&node->kind)) {
                const auto it = bindings.find(param->name);
                if (it == bindings.end()) {
                    const std::string message = fmt::format(CEDAR_UNBOUND, base::brief(param->name));
                    // Own definitions report the unbound parameter inside their body; library ones
                    // at the call.
                    if (const auto shift = body_shift(def)) return fail(message, node->start + *shift, node->end + *shift);
                    return fail(message, call_start, call_end);
                }
                if (auto r = charge(def.name, expr_copy_cost(*it->second), call_start, call_end);
                    !r) {
                    return std::unexpected(r.error());
                }
                // node_depth already counts the call's own nesting plus the body's nesting down to
                // the parameter: a call at depth 2 whose parameter sits one set deeper in the
                // body, with an argument of list depth 5, gives 3 + 5 = 8 against the cap.
                if (node_depth + list_depth(*it->second) > MAX_EXPR_LIST_NESTING) {
                    return fail(fmt::format(EXPR_TOO_DEEP_AFTER_EXPANSION, MAX_EXPR_LIST_NESTING), call_start,
                                call_end);
                }
                *node = *it->second;
                // The inserted argument is not searched again; it is the caller's expression and
                // keeps its own meaning.
                continue;
            }
            const std::size_t first = pending.size();
            macros::for_each_child(*node, [&](Expr& child) {
                pending.emplace_back(&child, node_depth + (through_list(*node, child) ? 1 : 0));
            });
            std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
        }
        return copy;
    }

    // ---- temporal blocks ----

    Result block(TemporalBlock& target) {
        // Temporal nodes carry offsets relative to their block, and at() adds this shift; it stays
        // set until the next block.
        block_shift_ = target.start;
        const auto at_block = [&](std::string message) {
            return fail(std::move(message), target.start, target.end);
        };
        // Expansion replaces calls in place, so every check below sees the expanded tree.
        if (auto r = condition(target.condition); !r) return r;
        // The depth cap is tested before the binding checks walk the tree.
        if (nested_too_deep(target.condition)) {
            return at_block(fmt::format(TOO_DEEP_AFTER_EXPANSION, MAX_CONDITION_DEPTH));
        }
        // Runs the binder, closure and conjunct-order checks in that order and reports the first
        // failure at the whole block's span.
        for (auto check : {&check_binders, &check_closed, &check_conjunct_order}) {
            if (auto checked = check(target.condition); !checked) {
                return at_block(fmt::format(CHECK_FAILED, checked.error()));
            }
        }
        // Last step: any macro syntax that survived expansion is an error at the block's span.
        return reject_macro_leftovers(target.condition, target.start, target.end);
    }

    // Errors at nodes of the block being expanded.
    std::unexpected<SpannedError> at(std::string message, std::uint64_t start, std::uint64_t end) const {
        // Turns block-relative offsets into file offsets; with a shift of 0 they stay relative.
        return fail(std::move(message), start + block_shift_, end + block_shift_);
    }

    Result condition(C& node) {
        return std::visit(
            [&](auto& kind) -> Result {
                using T = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or>) {
                    if (auto r = condition(*kind.left); !r) return r;
                    return condition(*kind.right);
                } else if constexpr (std::is_same_v<T, C::Not> || std::is_same_v<T, C::Exists>) {
                    // An Exists binder is not checked here; the leftover scan rejects a macro
                    // binder slot there.
                    return condition(*kind.body);
                } else if constexpr (std::is_same_v<T, C::Formerly> || std::is_same_v<T, C::Previous>) {
                    // A `within` that is still a macro parameter is rejected before the body is
                    // expanded.
                    if (auto r = window(kind.within, node); !r) return r;
                    return condition(*kind.body);
                } else if constexpr (std::is_same_v<T, C::Since>) {
                    if (auto r = window(kind.within, node); !r) return r;
                    if (auto r = condition(*kind.left); !r) return r;
                    return condition(*kind.right);
                } else if constexpr (std::is_same_v<T, C::Compare>) {
                    if (auto r = operand(kind.left, node); !r) return r;
                    return operand(kind.right, node);
                } else if constexpr (std::is_same_v<T, C::Call>) {
                    // Replaces the call node with the macro's instance.
                    return condition_call(node);
                } else if constexpr (std::is_same_v<T, C::Sigil>) {
                    return at(fmt::format(STRAY_SIGIL, kind.binder ? "macro binder" : "macro parameter",
                                          kind.binder ? "$" : "?", base::brief(kind.name)),
                              node.start, node.end);
                } else if constexpr (std::is_same_v<T, C::Refine>) {
                    // The base is expanded first, so a macro call used as the base is already its
                    // instance when the fields are injected.
                    if (auto r = condition(*kind.base); !r) return r;
                    auto injected = apply_field_injection(std::move(*kind.base), std::move(kind.fields), node.start,
                                                          node.end);
                    // Keeps the injection error's message but places it at the refinement's own
                    // span, shifted into the file.
                    if (!injected) return at(std::move(injected.error().message), node.start, node.end);
                    C result = std::move(*injected);
                    node = std::move(result);
                    return {};
                } else {
                    return {};  // Predicate, Tp
                }
            },
            node.kind);
    }

    Result window(const WithinSpec& within, const C& holder) const {
        // Outside a macro body a parameter cannot fill a window, so any WithinSpec::MacroParam
        // here is stray.
        if (const auto* param = std::get_if<WithinSpec::MacroParam>(&within.value)) {
            return at(fmt::format(STRAY_WITHIN, base::brief(param->name)), holder.start, holder.end);
        }
        return {};
    }

    ExpansionContext context_for(const MacroDef& def, std::vector<CallArg>& args, std::uint64_t start,
                                 std::uint64_t end) {
        ExpansionContext context;
        context.macro_name = def.name;
        for (std::size_t i = 0; i < def.params.size() && i < args.size(); ++i) {
            // Arguments are moved into the bindings, leaving the call's argument list moved-from;
            // the caller overwrites the call node right after. A repeated parameter name keeps the
            // later argument.
            context.bindings.insert_or_assign(def.params[i].name, std::move(args[i]));
        }
        context.call_start = start;
        context.call_end = end;
        // The instance places its errors with the same two shifts the expander uses: the block
        // start, and the body start for own definitions.
        context.placement = ErrorPlacement{block_shift_, body_shift(def)};
        // The instance draws on this expander's budget, so the context must not outlive the
        // expander.
        context.budget = &budget_;
        return context;
    }

    Result condition_call(C& node) {
        auto& call = std::get<C::Call>(node.kind);
        const MacroDef* def = find(call.name);
        // Call spans are block-relative; at() shifts them.
        if (!def) return at(fmt::format(UNKNOWN_TEMPORAL, base::brief(call.name)), call.start, call.end);
        if (is_cedar_macro(*def)) {
            return at(fmt::format(CEDAR_IN_CONDITION, base::brief(call.name)), call.start, call.end);
        }
        if (is_aggregation_macro(*def)) {
            return at(fmt::format(AGGREGATION_AS_CONDITION, base::brief(call.name)), call.start, call.end);
        }
        const C& body = std::get<MacroBody::ConditionBody>(def->body.value).condition;
        if (auto r = arity(*def, call.args.size(), call.start, call.end); !r) return r;
        // Arguments are expanded before the body is charged and measured, so the depth check and
        // the bindings see arguments in their expanded form.
        if (auto r = call_args(call.args); !r) return r;
        // charge() does not apply the block shift itself, so the call's span is shifted here.
        if (auto r = charge(def->name, copy_cost(body), call.start + block_shift_, call.end + block_shift_);
            !r) {
            return r;
        }
        if (instance_too_deep(&body, call.args)) return too_deep(call.start, call.end);
        C copy = body;
        ExpansionContext context = context_for(*def, call.args, call.start, call.end);
        if (auto r = substitute_condition(copy, context); !r) return r;
        // The call node, with its moved-from arguments, is replaced by the substituted copy.
        node = std::move(copy);
        return {};
    }

    // Shifts the block-relative span before the shared arity check, which is also called with file
    // offsets from resolve_call.
    Result arity(const MacroDef& def, std::size_t count, std::uint64_t start, std::uint64_t end) const {
        return check_macro_arity(def, count, start + block_shift_, end + block_shift_);
    }

    // A comparison operand of a policy's own block; `holder` is the comparison.
    Result operand(Term& term, const C& holder) {
        // A `?` or `$` operand left in a policy's own block is stray and is reported at the
        // comparison.
        if (const auto* param = std::get_if<Term::MacroParam>(&term.value)) {
            return at(fmt::format(STRAY_OPERAND_PARAM, base::brief(param->name)), holder.start, holder.end);
        }
        if (const auto* binder = std::get_if<Term::MacroBinder>(&term.value)) {
            return at(fmt::format(STRAY_OPERAND_BINDER, base::brief(binder->name)), holder.start, holder.end);
        }
        auto* aggregate_term = std::get_if<Term::AggregateTerm>(&term.value);
        // Plain operands have nothing to expand.
        if (!aggregate_term) return {};
        Aggregate& aggregate = *aggregate_term->aggregate;
        // A call is replaced by the aggregation macro's instance, which is not walked again here.
        if (auto* call = std::get_if<Aggregate::Call>(&aggregate.kind)) {
            auto expanded = aggregate_call(*call);
            if (!expanded) return std::unexpected(std::move(expanded.error()));
            Aggregate result = std::move(*expanded);
            aggregate = std::move(result);
            return {};
        }
        // A sum or count written in the policy may not take its binder name from a macro parameter
        // or binder; such a slot is reported at the aggregate's span.
        auto slot = [&](const BinderSlot& binder) -> Result {
            if (binder.kind == BinderSlot::Kind::MacroParam) {
                return at(fmt::format(STRAY_BINDER_PARAM, binder.text), aggregate.start, aggregate.end);
            }
            if (binder.kind == BinderSlot::Kind::MacroBinder) {
                return at(fmt::format(STRAY_BINDER_BINDER, binder.text), aggregate.start, aggregate.end);
            }
            return {};
        };
        if (auto* sum = std::get_if<Aggregate::Sum>(&aggregate.kind)) {
            if (auto r = slot(sum->bound_var); !r) return r;
            for (const TypedBinder& binder : sum->binders) {
                if (auto r = slot(binder.slot); !r) return r;
            }
            return condition(*sum->body);
        }
        // An aggregate that is neither a call nor a sum is handled as a count.
        auto& count = std::get<Aggregate::Count>(aggregate.kind);
        for (const TypedBinder& binder : count.binders) {
            if (auto r = slot(binder.slot); !r) return r;
        }
        return condition(*count.body);
    }

    std::expected<Aggregate, SpannedError> aggregate_call(Aggregate::Call& call) {
        const MacroDef* def = find(call.name);
        if (!def) {
            // `x == datetime("...")` reads as a call of a macro of that name.
            auto message = extension_call_message(call);
            // Uses the extension's own message when it recognises the call, else the unknown-macro
            // message.
            return at(message ? std::move(*message) : fmt::format(UNKNOWN_TEMPORAL, base::brief(call.name)),
                      call.start, call.end);
        }
        if (is_cedar_macro(*def)) {
            return at(fmt::format(CEDAR_IN_AGGREGATION, base::brief(call.name)), call.start, call.end);
        }
        if (is_condition_macro(*def)) {
            return at(fmt::format(CONDITION_AS_AGGREGATION, base::brief(call.name)), call.start, call.end);
        }
        const Aggregate& body = std::get<MacroBody::AggregationBody>(def->body.value).aggregate;
        // Same order as condition_call: arity, then arguments, then budget and depth, then copy
        // and substitute.
        if (auto r = arity(*def, call.args.size(), call.start, call.end); !r) return std::unexpected(r.error());
        if (auto r = call_args(call.args); !r) return std::unexpected(r.error());
        if (auto r = charge(def->name, copy_cost(body), call.start + block_shift_, call.end + block_shift_);
            !r) {
            return std::unexpected(r.error());
        }
        if (instance_too_deep(&body, call.args)) return too_deep(call.start, call.end);
        Aggregate copy = body;
        ExpansionContext context = context_for(*def, call.args, call.start, call.end);
        if (auto r = substitute_aggregate(copy, context); !r) return std::unexpected(r.error());
        return copy;
    }

    // Expands each argument in place, in order, stopping at the first error.
    Result call_args(std::vector<CallArg>& args) {
        for (CallArg& arg : args) {
            if (auto* inner = std::get_if<Box<C>>(&arg.value)) {
                C& argument = **inner;
                // A condition-shaped argument that calls an aggregation macro is rewritten as an
                // aggregate term; unknown names and other calls fall through to condition(), which
                // reports or expands them.
                if (auto* call = std::get_if<C::Call>(&argument.kind)) {
                    const MacroDef* def = find(call->name);
                    if (def && is_aggregation_macro(*def)) {
                        // The arguments are moved from the condition call into the new aggregate
                        // call, and the whole argument is then replaced by the aggregate term.
                        Aggregate::Call aggregate_call_node{call->name, std::move(call->args), call->start, call->end};
                        auto expanded = aggregate_call(aggregate_call_node);
                        if (!expanded) return std::unexpected(std::move(expanded.error()));
                        arg.value = Term{Term::AggregateTerm{Box<Aggregate>(std::move(*expanded))}};
                        continue;
                    }
                }
                if (auto r = condition(argument); !r) return r;
            } else if (auto* term = std::get_if<Term>(&arg.value)) {
                // An aggregate passed as a term is expanded like a comparison
                // operand: the body may put it in one.
                if (std::holds_alternative<Term::AggregateTerm>(term->value)) {
                    // The empty holder's span is never reported: only aggregate terms reach
                    // operand() here, and those report at the aggregate's or call's own span.
                    const C holder;
                    if (auto r = operand(*term, holder); !r) return r;
                }
            }
        }
        return {};
    }

    std::unexpected<SpannedError> too_deep(std::uint64_t start, std::uint64_t end) const {
        return at(fmt::format(TOO_DEEP_AFTER_EXPANSION, MAX_CONDITION_DEPTH), start, end);
    }

    // One copy of `macro`'s body or of an argument, against the budget.
    Result charge(std::string_view macro, CopyCost cost, std::uint64_t start, std::uint64_t end) {
        // The budget returns a message once a charge would pass its limit, and nothing otherwise.
        if (auto over = budget_.charge(macro, cost)) return fail(std::move(*over), start, end);
        return {};
    }

private:
    // Every lookup goes through this table; it is not owned.
    const MacroTable& table_;
    // Empty for the single-use expanders, so there every definition counts as the file's own for
    // error placement.
    std::set<const MacroDef*> library_;
    // One budget per expander: in expand_macros every policy of the file draws on the same one,
    // while each single-use entry point below starts a fresh one.
    ExpansionBudget budget_;
    std::uint64_t block_shift_ = 0;
};

// ---- leftovers ----

class LeftoverScan {
public:
    // Uses an explicit stack for conditions; a sum or count met in a term starts a new scan of its
    // body through term(), so only aggregate nesting adds call depth.
    Result condition(const C& root) {
        std::vector<const C*> pending{&root};
        while (!pending.empty()) {
            const C* node = pending.back();
            pending.pop_back();
            if (auto r = one(*node, pending); !r) return r;
        }
        return {};
    }

    // Every leftover is reported at this one span, the whole block, set by reject_macro_leftovers.
    std::uint64_t start = 0;
    std::uint64_t end = 0;

private:
    std::unexpected<SpannedError> stray(std::string message) const { return fail(std::move(message), start, end); }

    // Same rule as in Expander::operand, here for slots reached through predicates, comparisons,
    // Exists and Tp as well.
    Result slot(const BinderSlot& binder) const {
        if (binder.kind == BinderSlot::Kind::MacroParam) return stray(fmt::format(STRAY_BINDER_PARAM, binder.text));
        if (binder.kind == BinderSlot::Kind::MacroBinder) return stray(fmt::format(STRAY_BINDER_BINDER, binder.text));
        return {};
    }

    Result window(const WithinSpec& within) const {
        if (const auto* param = std::get_if<WithinSpec::MacroParam>(&within.value)) {
            return stray(fmt::format(STRAY_WITHIN, base::brief(param->name)));
        }
        return {};
    }

    // Arrays are checked element by element; a sum or count has its binder slots checked and its
    // body scanned.
    Result term(const Term& value) {
        if (const auto* param = std::get_if<Term::MacroParam>(&value.value)) {
            return stray(fmt::format(STRAY_TERM_PARAM, base::brief(param->name)));
        }
        if (const auto* binder = std::get_if<Term::MacroBinder>(&value.value)) {
            return stray(fmt::format(STRAY_TERM_BINDER, base::brief(binder->name)));
        }
        if (const auto* array = std::get_if<Term::Array>(&value.value)) {
            for (const Term& element : array->elements) {
                if (auto r = term(element); !r) return r;
            }
            return {};
        }
        const auto* aggregate_term = std::get_if<Term::AggregateTerm>(&value.value);
        if (!aggregate_term) return {};
        const Aggregate& aggregate = *aggregate_term->aggregate;
        // An aggregation call still present after expansion is stray.
        if (const auto* call = std::get_if<Aggregate::Call>(&aggregate.kind)) {
            return stray(fmt::format(STRAY_CALL, base::brief(call->name)));
        }
        if (const auto* sum = std::get_if<Aggregate::Sum>(&aggregate.kind)) {
            if (auto r = slot(sum->bound_var); !r) return r;
            for (const TypedBinder& binder : sum->binders) {
                if (auto r = slot(binder.slot); !r) return r;
            }
            return condition(*sum->body);
        }
        const auto& count = std::get<Aggregate::Count>(aggregate.kind);
        for (const TypedBinder& binder : count.binders) {
            if (auto r = slot(binder.slot); !r) return r;
        }
        return condition(*count.body);
    }

    // Checks the node's own parts and queues its sub-conditions, left first.
    Result one(const C& node, std::vector<const C*>& pending) {
        return std::visit(
            [&](const auto& kind) -> Result {
                using T = std::decay_t<decltype(kind)>;
                // Right is pushed before left so left pops first, and the first leftover reported
                // is the first in source order.
                if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or>) {
                    pending.push_back(kind.right.get());
                    pending.push_back(kind.left.get());
                } else if constexpr (std::is_same_v<T, C::Not>) {
                    pending.push_back(kind.body.get());
                } else if constexpr (std::is_same_v<T, C::Formerly> || std::is_same_v<T, C::Previous>) {
                    if (auto r = window(kind.within); !r) return r;
                    pending.push_back(kind.body.get());
                } else if constexpr (std::is_same_v<T, C::Since>) {
                    if (auto r = window(kind.within); !r) return r;
                    pending.push_back(kind.right.get());
                    pending.push_back(kind.left.get());
                } else if constexpr (std::is_same_v<T, C::Predicate>) {
                    for (const NamedArg& arg : kind.args) {
                        if (auto r = term(arg.value); !r) return r;
                    }
                } else if constexpr (std::is_same_v<T, C::Compare>) {
                    if (auto r = term(kind.left); !r) return r;
                    return term(kind.right);
                } else if constexpr (std::is_same_v<T, C::Exists>) {
                    // Exists binders are checked only here, not during expansion.
                    if (auto r = slot(kind.binder.slot); !r) return r;
                    pending.push_back(kind.body.get());
                } else if constexpr (std::is_same_v<T, C::Tp>) {
                    return slot(kind.slot);
                } else if constexpr (std::is_same_v<T, C::Call>) {
                    // Any condition call left means it was not in a position expansion handles.
                    return stray(fmt::format(STRAY_CALL, base::brief(kind.name)));
                } else if constexpr (std::is_same_v<T, C::Sigil>) {
                    return stray(fmt::format(STRAY_SIGIL, kind.binder ? "macro binder" : "macro parameter",
                                             kind.binder ? "$" : "?", base::brief(kind.name)));
                } else if constexpr (std::is_same_v<T, C::Refine>) {
                    // A refinement left means it was not applied to a single predicate during
                    // expansion.
                    return stray(std::string(STRAY_REFINEMENT));
                }
                return {};
            },
            node.kind);
    }
};

// Pointers to defs[own] onward, the library part that merge_macro_library appended after the
// file's own definitions; they stay valid only while the vector is not resized.
std::set<const MacroDef*> library_of(const std::vector<MacroDef>& defs, std::size_t own) {
    std::set<const MacroDef*> library;
    for (std::size_t i = own; i < defs.size(); ++i) library.insert(&defs[i]);
    return library;
}

}  // namespace

ExpandResult check_macro_arity(const MacroDef& def, std::size_t argument_count, std::uint64_t start,
                               std::uint64_t end) {
    // Exact count required: a two-parameter macro called with three arguments gives "macro `f`
    // expects 2 argument(s), got 3".
    if (def.params.size() == argument_count) return {};
    return fail(fmt::format(ARITY, def.name, def.params.size(), argument_count), start, end);
}

ExpandResult reject_macro_leftovers(const TemporalCondition& condition, std::uint64_t start, std::uint64_t end) {
    LeftoverScan scan;
    scan.start = start;
    scan.end = end;
    return scan.condition(condition);
}

// On the first error it returns at once; policy conditions expanded before it keep their new form
// and the definitions are not cleared.
ExpandResult expand_macros(PolicyFile& file, const ExpandOptions& options) {
    auto table = build_macro_table(file.macro_defs);
    // A failed table build is returned as it stands.
    if (!table) return std::unexpected(std::move(table.error()));
    // Clamped so that an own-definition count larger than the list treats every definition as the
    // file's own.
    const std::size_t own = std::min(options.own_definitions, file.macro_defs.size());
    for (std::size_t i = 0; i < file.macro_defs.size(); ++i) {
        const MacroDef& def = file.macro_defs[i];
        if (auto checked = validate_macro_def(def); !checked) {
            SpannedError error = std::move(checked.error());
            // A library definition has passed the same checks against the
            // library text already; it cannot fail here.
            if (i < own) {
                // Validation positions are relative to the body; own definitions are moved into
                // the file.
                error.start += def.body_start;
                error.end += def.body_start;
            }
            return std::unexpected(std::move(error));
        }
    }
    {
        // The expander holds pointers into macro_defs through the table and the library set, and
        // this scope ends it before the definitions are cleared.
        Expander expander(*table, library_of(file.macro_defs, own));
        for (Policy& policy : file.policies) {
            for (PolicyCondition& condition : policy.conditions) {
                if (auto r = expander.expr(condition.body); !r) return r;
            }
        }
    }
    // Once every call is expanded, the definitions are dropped, so later stages see only expanded
    // policies.
    file.macro_defs.clear();
    return {};
}

// Each entry point here builds a fresh expander with no library set, a fresh budget and a block
// shift of 0, so temporal errors stay block-relative.
ExpandResult expand_condition(Expr& expr, const MacroTable& table) { return Expander(table, {}).expr(expr); }

ExpandResult expand_temporal_condition(TemporalCondition& condition, const MacroTable& table) {
    return Expander(table, {}).condition(condition);
}

ExpandResult expand_comparison_operand(Term& term, const MacroTable& table) {
    // A `?` or `$` operand passed here is reported at this default condition's span.
    const C holder;
    return Expander(table, {}).operand(term, holder);
}

std::expected<Aggregate, SpannedError> expand_aggregate(const Aggregate::Call& call, const MacroTable& table) {
    // Expansion moves the call's arguments into the bindings, so a copy is expanded and the
    // caller's call stays whole.
    Aggregate::Call copy = call;
    return Expander(table, {}).aggregate_call(copy);
}

ExpandResult expand_call_args(std::vector<CallArg>& args, const MacroTable& table) {
    return Expander(table, {}).call_args(args);
}

std::expected<Expr, SpannedError> instantiate_cedar_macro(const MacroDef& def, const std::vector<Expr>& args) {
    // An empty table suffices because a cedar body's own calls are not looked up here. Arity is
    // not checked: missing arguments fail only as unbound parameters, reported in the body, or at
    // span 0 to 0.
    const MacroTable table;
    return Expander(table, {}).instantiate(def, args, 0, 0, 0);
}

std::size_t merge_macro_library(PolicyFile& file, std::vector<MacroDef> library) {
    const std::size_t own = file.macro_defs.size();
    // A library definition whose name the file already defines is dropped, so the file's own
    // definition is the one that stays.
    std::set<std::string, std::less<>> own_names;
    for (const MacroDef& def : file.macro_defs) own_names.insert(def.name);
    for (MacroDef& def : library) {
        if (!own_names.contains(def.name)) file.macro_defs.push_back(std::move(def));
    }
    // Returns the number of the file's own definitions; they stay first, and everything from this
    // index on came from the library.
    return own;
}

}  // namespace kestrum
