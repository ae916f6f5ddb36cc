/*
 * Builds the name-to-definition map for a macro library and checks each definition's body before
 * any call is expanded. The table step rejects reserved names and a second definition of a name.
 * The body step differs by kind: a cedar body may hold no temporal block, no unresolved call and
 * no undeclared `?` parameter, and a temporal body may hold no macro call and names only declared
 * parameters in its terms, windows and binder slots. Every check stops at the first failure and
 * returns it as a SpannedError. validate_macro_library runs the table check first, then the bodies
 * in list order, shifting body errors into library text.
 */
#include "macros/table.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "macros/expr_walk.h"

namespace kestrum {
namespace {

using C = TemporalCondition;
using Result = std::expected<void, SpannedError>;

constexpr std::string_view RESERVED_NAME =
    "macro name `{}` is reserved (built-in or keyword); pick a different name";
constexpr std::string_view DUPLICATE_DEFINITION =
    "duplicate macro definition `{}` (previously defined at byte {})";
// `{{` and `}}` are fmt escapes that print literal braces; the one real `{}` receives the block
// keyword, so the message reads like "a `temporal { … }` block".
constexpr std::string_view CEDAR_TEMPORAL_BLOCK =
    "in `def cedar` body: a `{} {{ … }}` block is not allowed inside a cedar macro (cedar macro "
    "bodies must be pure cedar expressions; lift the block to the call site instead)";
constexpr std::string_view CEDAR_MACRO_IN_MACRO =
    "in `def cedar` body: macro-in-macro is not supported (call to `{}` inside a macro body)";
constexpr std::string_view CEDAR_UNDECLARED =
    "in `def cedar` body: `?{}` does not name a declared parameter (declared: {})";
constexpr std::string_view TEMPORAL_MACRO_IN_MACRO = "in `def temporal` body: macro-in-macro is not supported";
constexpr std::string_view TEMPORAL_UNDECLARED =
    "in `def temporal` body: `?{}` does not name a declared parameter (declared: {})";

// The returned std::unexpected converts into any std::expected with a SpannedError error, so the
// same helper serves Result and the MacroTable result of build_macro_table.
std::unexpected<SpannedError> fail(std::string message, std::uint64_t start, std::uint64_t end) {
    return std::unexpected(SpannedError{std::move(message), start, end});
}

// Checks of one `def temporal` body; `start`/`end` of the holding condition or
// aggregate locate a failing reference.
class TemporalBodyCheck {
public:
    // Holds the parameter set by reference; the checker is only created as a temporary inside the
    // validate_* functions below, so it never outlives the set.
    explicit TemporalBodyCheck(const DeclaredParams& params) : params_(params) {}

    // Right is pushed before left so left is popped first, and the conjuncts of `a && b && c` are
    // checked in source order a, b, c. The first failing reference is therefore the leftmost one.
    // Nodes other than `And` go to `one`, which recurses back here for the bodies of `Or`, `Not`,
    // windows and the like.
    Result condition(const C& node) {
        // `&&` chains are opened in a loop: they may be long.
        std::vector<const C*> pending{&node};
        while (!pending.empty()) {
            const C* current = pending.back();
            pending.pop_back();
            if (const auto* both = std::get_if<C::And>(&current->kind)) {
                pending.push_back(both->right.get());
                pending.push_back(both->left.get());
                continue;
            }
            if (auto checked = one(*current); !checked) return checked;
        }
        return {};
    }

    // Any aggregate kind other than `Call` must have `binders` and `body` to compile. A `Sum` also
    // checks its bound variable first. Slot failures use the aggregate's own span, and the body is
    // checked last.
    Result aggregate(const Aggregate& node) {
        return std::visit(
            [&](const auto& kind) -> Result {
                using T = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<T, Aggregate::Call>) {
                    return fail(std::string(TEMPORAL_MACRO_IN_MACRO), node.start, node.end);
                } else {
                    if constexpr (std::is_same_v<T, Aggregate::Sum>) {
                        if (auto r = slot(kind.bound_var, node.start, node.end); !r) return r;
                    }
                    for (const TypedBinder& binder : kind.binders) {
                        if (auto r = slot(binder.slot, node.start, node.end); !r) return r;
                    }
                    return condition(*kind.body);
                }
            },
            node.kind);
    }

private:
    // Handles one non-`And` node. Terms and windows are located by the span of the condition
    // holding them, not by their own span.
    Result one(const C& node) {
        return std::visit(
            [&](const auto& kind) -> Result {
                using T = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<T, C::Or>) {
                    if (auto r = condition(*kind.left); !r) return r;
                    return condition(*kind.right);
                } else if constexpr (std::is_same_v<T, C::Not>) {
                    return condition(*kind.body);
                } else if constexpr (std::is_same_v<T, C::Formerly> || std::is_same_v<T, C::Previous>) {
                    if (auto r = window(kind.within, node); !r) return r;
                    return condition(*kind.body);
                } else if constexpr (std::is_same_v<T, C::Since>) {
                    if (auto r = window(kind.within, node); !r) return r;
                    if (auto r = condition(*kind.left); !r) return r;
                    return condition(*kind.right);
                } else if constexpr (std::is_same_v<T, C::Predicate>) {
                    for (const NamedArg& arg : kind.args) {
                        if (auto r = term(arg.value, node); !r) return r;
                    }
                    return {};
                } else if constexpr (std::is_same_v<T, C::Compare>) {
                    if (auto r = term(kind.left, node); !r) return r;
                    return term(kind.right, node);
                } else if constexpr (std::is_same_v<T, C::Exists>) {
                    if (auto r = slot(kind.binder.slot, node.start, node.end); !r) return r;
                    return condition(*kind.body);
                } else if constexpr (std::is_same_v<T, C::Tp>) {
                    return slot(kind.slot, node.start, node.end);
                } else if constexpr (std::is_same_v<T, C::Call>) {
                    return fail(std::string(TEMPORAL_MACRO_IN_MACRO), node.start, node.end);
                } else if constexpr (std::is_same_v<T, C::Sigil>) {
                    // A sigil flagged as a binder passes without lookup; only a non-binder sigil
                    // must name a declared parameter.
                    if (kind.binder) return {};
                    return declared(kind.name, node.start, node.end);
                } else if constexpr (std::is_same_v<T, C::Refine>) {
                    if (auto r = condition(*kind.base); !r) return r;
                    for (const NamedArg& arg : kind.fields) {
                        if (auto r = term(arg.value, node); !r) return r;
                    }
                    return {};
                } else {
                    return {};  // `And` is opened by `condition`
                }
            },
            node.kind);
    }

    // Only a window given as a macro parameter names something to look up; any other window
    // passes.
    Result window(const WithinSpec& within, const C& holder) {
        if (const auto* param = std::get_if<WithinSpec::MacroParam>(&within.value)) {
            return declared(param->name, holder.start, holder.end);
        }
        return {};
    }

    // Array elements are checked one by one. An aggregate term is checked through `aggregate`, so
    // its errors carry the aggregate's span rather than the holder's.
    Result term(const Term& value, const C& holder) {
        if (const auto* array = std::get_if<Term::Array>(&value.value)) {
            for (const Term& element : array->elements) {
                if (auto r = term(element, holder); !r) return r;
            }
            return {};
        }
        if (const auto* aggregate_term = std::get_if<Term::AggregateTerm>(&value.value)) {
            return aggregate(*aggregate_term->aggregate);
        }
        if (const auto* param = std::get_if<Term::MacroParam>(&value.value)) {
            return declared(param->name, holder.start, holder.end);
        }
        return {};
    }

    // Only slots of kind MacroParam are looked up, by their text; other slot kinds pass.
    Result slot(const BinderSlot& binder, std::uint64_t start, std::uint64_t end) {
        if (binder.kind != BinderSlot::Kind::MacroParam) return {};
        return declared(binder.text, start, end);
    }

    // With params {"b", "a"} and a reference to `c`, the message ends "`?c` does not name a
    // declared parameter (declared: ?a, ?b)", in set order.
    Result declared(const std::string& name, std::uint64_t start, std::uint64_t end) {
        if (params_.contains(name)) return {};
        return fail(fmt::format(TEMPORAL_UNDECLARED, name, declared_param_names(params_)), start, end);
    }

    const DeclaredParams& params_;
};

}  // namespace

// Linear search over the 16 names, by exact byte comparison, so matching is case sensitive.
bool is_reserved_macro_name(std::string_view name) {
    return std::find(RESERVED_MACRO_NAMES.begin(), RESERVED_MACRO_NAMES.end(), name) !=
           RESERVED_MACRO_NAMES.end();
}

// A parameter declared twice appears once, because insertion into the set drops duplicates.
DeclaredParams declared_params(const MacroDef& def) {
    DeclaredParams params;
    for (const MacroParamDecl& param : def.params) params.insert(param.name);
    return params;
}

// {"a", "b"} gives "?a, ?b", and an empty set gives an empty string.
std::string declared_param_names(const DeclaredParams& params) {
    std::string out;
    for (const std::string& name : params) {
        if (!out.empty()) out += ", ";
        out += "?" + name;
    }
    return out;
}

// Stores pointers into `defs`, so the table is valid only while that vector is alive and
// unchanged. The reserved-name check comes before the duplicate check. The first definition of a
// name stays in the table: if `foo` is defined at byte 10 and again at 50, the error covers the
// second definition and reports "previously defined at byte 10". These spans are the definitions'
// own and are not shifted.
std::expected<MacroTable, SpannedError> build_macro_table(const std::vector<MacroDef>& defs) {
    MacroTable table;
    for (const MacroDef& def : defs) {
        if (is_reserved_macro_name(def.name)) {
            return fail(fmt::format(RESERVED_NAME, def.name), def.start, def.end);
        }
        const auto [at, inserted] = table.emplace(def.name, &def);
        if (!inserted) {
            return fail(fmt::format(DUPLICATE_DEFINITION, def.name, at->second->start), def.start, def.end);
        }
    }
    return table;
}

std::expected<void, SpannedError> validate_cedar_macro_body(const Expr& body, const DeclaredParams& params) {
    // Depth first in source order with an explicit stack (children pushed in
    // reverse); a call's arguments are not visited.
    std::vector<const Expr*> pending{&body};
    while (!pending.empty()) {
        const Expr* node = pending.back();
        pending.pop_back();
        // A temporal block fails over the block's own span, not the span of the enclosing
        // expression node.
        if (const auto* block = std::get_if<Expr::Temporal>(&node->kind)) {
            return fail(fmt::format(CEDAR_TEMPORAL_BLOCK, "temporal"), block->block.start, block->block.end);
        }
        if (const auto* call = std::get_if<Expr::UnresolvedCall>(&node->kind)) {
            return fail(fmt::format(CEDAR_MACRO_IN_MACRO, call->name), node->start, node->end);
        }
        if (const auto* param = std::get_if<Expr::MacroParam>(&node->kind)) {
            // A declared parameter has no children, so the walk moves straight to the next pending
            // node.
            if (params.contains(param->name)) continue;
            return fail(fmt::format(CEDAR_UNDECLARED, param->name, declared_param_names(params)), node->start,
                        node->end);
        }
        // Marks where this node's children begin, so only they get reversed. Children A, B, C are
        // pushed as [.., A, B, C] and become [.., C, B, A], so A is popped next.
        const std::size_t first = pending.size();
        macros::for_each_child(*node, [&](const Expr& child) { pending.push_back(&child); });
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    }
    return {};
}

std::expected<void, SpannedError> validate_temporal_condition_body(const TemporalCondition& body,
                                                                   const DeclaredParams& params) {
    // The checker is a temporary that lives only for this call and borrows `params`.
    return TemporalBodyCheck(params).condition(body);
}

std::expected<void, SpannedError> validate_temporal_aggregate_body(const Aggregate& body,
                                                                   const DeclaredParams& params) {
    return TemporalBodyCheck(params).aggregate(body);
}

// Computes the parameter set once. The final branch takes every body kind that is neither cedar
// nor a condition, meaning the aggregate body.
std::expected<void, SpannedError> validate_macro_def(const MacroDef& def) {
    const DeclaredParams params = declared_params(def);
    return std::visit(
        [&](const auto& body) -> Result {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, MacroBody::CedarBody>) {
                return validate_cedar_macro_body(body.expr, params);
            } else if constexpr (std::is_same_v<T, MacroBody::ConditionBody>) {
                return validate_temporal_condition_body(body.condition, params);
            } else {
                return validate_temporal_aggregate_body(body.aggregate, params);
            }
        },
        def.body.value);
}

std::expected<void, SpannedError> validate_macro_library(const std::vector<MacroDef>& defs) {
    // The table is built only to report reserved or duplicate names, then dropped. Its errors
    // already use definition spans and are returned unshifted.
    if (auto table = build_macro_table(defs); !table) return std::unexpected(std::move(table.error()));
    for (const MacroDef& def : defs) {
        // A body error at [3, 7) in a definition whose body_start is 120 is returned as [123,
        // 127).
        if (auto checked = validate_macro_def(def); !checked) {
            SpannedError error = std::move(checked.error());
            error.start += def.body_start;
            error.end += def.body_start;
            return std::unexpected(std::move(error));
        }
    }
    return {};
}

}  // namespace kestrum
