// `&&` chains are opened with `flatten_conjunction` rather than by recursion,
// so a long chain costs no stack; every other recursion follows the nesting
// of the text, which the reader bounds.
#include "extension/temporal/check.h"

#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/brief.h"
#include "extension/temporal/messages.h"

namespace kestrum {
namespace {

using C = TemporalCondition;
using Result = std::expected<void, std::string>;

// Placeholders: {0} is the first value, {1} the second; doubled braces are
// literal.
constexpr char EXISTS_NOT_RESTRICTED[] =
    "existential variable `{0}` is not range-restricted by any positive atom in the `exists` body; "
    "bind it with a predicate field (`P{{ f: {0} }}`), a `tp({0})`, or an equality "
    "(`(count …) == {0}`)";
// Raised for plain `exists`, `tp` and aggregation `for` binders; macro slots are never tested
// against these words.
constexpr char RESERVED_BINDER[] =
    "`{0}` is a reserved word and cannot be used as a binder name; `principal`, `action`, "
    "`resource`, and `context` are the Cedar request variables — rename the `exists` / `for` / "
    "`tp` variable";
// {1} is the `for` list as `render_binders` quotes it.
constexpr char SUM_NOT_IN_FOR[] =
    "aggregation sums `{0}`, which is not one of its `for` binders ({1}); the summed variable must "
    "appear in the `for` list (the sum is computed over the `for` columns)";
constexpr char FOR_NOT_IN_BODY[] =
    "`for`-variable `{0}` does not occur in the aggregation body ({1}); a group-by variable must be "
    "used in the `where` body, otherwise the grouping ranges over an unbounded domain";
// Takes only the variable, with no list, unlike the other aggregation messages.
constexpr char FOR_NOT_RESTRICTED[] =
    "aggregation `for`-variable `{0}` is not range-restricted by any positive atom in the `where` "
    "body; bind it with a predicate field (`P{{ f: {0} }}`), a `tp({0})`, or an equality "
    "(`(count …) == {0}`) — an occurrence under a negation or in the left operand of a `since` "
    "does not restrict";
constexpr char BODY_VARIABLE_UNBOUND[] =
    "variable `{0}` is used in the aggregation body but is bound by neither the `for` list ({1}) "
    "nor an enclosing binder; add it to the `for` list";
constexpr char FREE_VARIABLE[] =
    "variable `{0}` is free in this temporal condition (bound by no `exists` binder or aggregation "
    "`for` list); a temporal condition must be closed — wrap it as `exists ({0}: <type>). (…)`, or "
    "use `*` to match any value";
// Raised by `check_conjunct` when a `since` left operand reads a variable that is neither bound
// before nor positive in the right operand.
constexpr char SINCE_LEFT_UNBOUND[] =
    "variable `{0}` is used in the left operand of a `since` but is restricted neither by the "
    "`since` anchor (its right operand) nor by a preceding conjunct; the left of a `since` is a "
    "per-step condition and cannot bind `{0}` — restrict it in the anchor or in a conjunct before "
    "the `since`";
// {0} is the variable the equality binds, {1} the unbound one read by its other operand.
constexpr char EQUALITY_READS_UNBOUND[] =
    "the equality binding `{0}` reads `{1}` inside its aggregate operand (`{1}` is used in the "
    "aggregation body but not bound by its `for` list), and `{1}` is not range-restricted by a "
    "preceding conjunct; place the conjunct that binds `{1}` before the equality, widening the "
    "`exists` scope if needed";
constexpr char FILTER_UNBOUND[] =
    "variable `{0}` is used in a filter (a comparison or negation) that is not range-restricted by "
    "a preceding conjunct; place a conjunct that binds `{0}` (a predicate, `tp`, or a binding "
    "equality) before it";
constexpr char AGGREGATE_POSITION[] =
    "an aggregate (`sum`/`count`) may appear only as the immediate operand of a comparison, not as "
    "a predicate-argument value or nested in another term";
// A call of a Cedar extension constructor where a term stands: temporal
// conditions write such values as strings.
constexpr char EXTENSION_CALL[] =
    "`{0}(...)` is Cedar's constructor, which temporal conditions do not have; write the value as a string "
    "(`{2}`): a field declared `{1}` reads it as one";
// Only a `def temporal` body may name an `exists` binder by a macro slot: the
// body's expansion substitutes a plain name for it.
constexpr char EXISTS_MACRO_BINDER[] =
    "`exists` binder `{0}` must be a plain name; a macro parameter (`?x`) or macro binder (`$x`) "
    "may name an `exists` binder only inside a `def temporal` body";

// The match is exact and case-sensitive, so only these four spellings are refused.
bool is_reserved(std::string_view name) {
    return name == "principal" || name == "action" || name == "resource" || name == "context";
}

// Only `Name` slots are checked as variables; `?p` and `$x` slots are left for expansion to
// resolve.
bool is_plain(const BinderSlot& slot) { return slot.kind == BinderSlot::Kind::Name; }

// A variable in a message: as its author wrote it, and briefly.
std::string shown(std::string_view name) { return base::brief(written_name(name)); }

// A `for` list as a message quotes it, its names as written.
std::string render_binders(const std::vector<TypedBinder>& binders) {
    // Every slot is quoted as written, macro slots included, so a renamed `x$2` binder shows as
    // `$x`.
    std::vector<std::string> names;
    names.reserve(binders.size());
    for (const TypedBinder& binder : binders) {
        names.push_back(written_slot(binder.slot));
    }
    return base::brief_list(names);
}

// Macro slots are dropped because their final names are unknown before expansion. A `for` list of
// `x` and `?y` gives {x}.
VariableSet plain_binder_names(const std::vector<TypedBinder>& binders) {
    VariableSet names;
    for (const TypedBinder& binder : binders) {
        if (is_plain(binder.slot)) names.insert(binder.slot.text);
    }
    return names;
}

void unite(VariableSet& into, const VariableSet& from) { into.insert(from.begin(), from.end()); }

// Takes `set` by value and returns the trimmed copy, leaving the caller's set untouched.
VariableSet minus(VariableSet set, const VariableSet& removed) {
    for (const std::string& name : removed) set.erase(name);
    return set;
}

// Null for any term that is not an aggregate, which lets callers test and fetch in one step.
const Aggregate* aggregate_of(const Term& term) {
    const auto* node = std::get_if<Term::AggregateTerm>(&term.value);
    return node ? node->aggregate.get() : nullptr;
}

// The body and `for` list of a `sum` or `count`; null body for a macro call.
struct Grouping {
    // Null when the aggregate is a macro `Call`; then `binders` is null too.
    const C* body = nullptr;
    const std::vector<TypedBinder>* binders = nullptr;
    // Set only for `sum`; null for `count` and for a call.
    const BinderSlot* summed = nullptr;
};

// Returns all nulls for a `Call`. Callers that dereference `binders` or `body`, such as
// `check_aggregation` and `macro_exists_binder`, are reached only after a call has been excluded.
Grouping grouping_of(const Aggregate& aggregate) {
    if (const auto* sum = std::get_if<Aggregate::Sum>(&aggregate.kind)) {
        return {sum->body.get(), &sum->binders, &sum->bound_var};
    }
    if (const auto* count = std::get_if<Aggregate::Count>(&aggregate.kind)) {
        return {count->body.get(), &count->binders, nullptr};
    }
    return {};
}

}  // namespace

// ---- derived sets ----

std::vector<const C*> flatten_conjunction(const C& condition) {
    // The right child is pushed before the left so that the left pops first, which keeps source
    // order. Tracing `(a && b) && c`: the root pushes `c` and `a && b`; popping that pushes `b`
    // and `a`; the output is a, b, c. Any non-`And` node, an `Or` included, stays whole.
    std::vector<const C*> out;
    std::vector<const C*> pending{&condition};
    while (!pending.empty()) {
        const C* node = pending.back();
        pending.pop_back();
        if (const auto* conj = std::get_if<C::And>(&node->kind)) {
            pending.push_back(conj->right.get());
            pending.push_back(conj->left.get());
        } else {
            out.push_back(node);
        }
    }
    return out;
}

// True for a `?p` or `$x` term, for an array holding one, and for an aggregate that is a macro
// call or whose body carries residue.
bool has_macro_residue(const Term& term) {
    return std::visit(
        [](const auto& node) -> bool {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, Term::MacroParam> || std::is_same_v<T, Term::MacroBinder>) {
                return true;
            } else if constexpr (std::is_same_v<T, Term::AggregateTerm>) {
                const Grouping grouping = grouping_of(*node.aggregate);
                // A macro call counts as residue in itself: a null body means `Call`.
                return grouping.body == nullptr || has_macro_residue(*grouping.body);
            } else if constexpr (std::is_same_v<T, Term::Array>) {
                for (const Term& element : node.elements) {
                    if (has_macro_residue(element)) return true;
                }
                return false;
            } else {
                return false;
            }
        },
        term.value);
}

// Residue means an unexpanded `Call`, a `Sigil`, or a `tp` on a macro slot anywhere in the tree,
// including inside terms.
bool has_macro_residue(const C& condition) {
    for (const C* conjunct : flatten_conjunction(condition)) {
        const bool residue = std::visit(
            [](const auto& node) -> bool {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, C::Call> || std::is_same_v<T, C::Sigil>) {
                    return true;
                } else if constexpr (std::is_same_v<T, C::Tp>) {
                    return !is_plain(node.slot);
                } else if constexpr (std::is_same_v<T, C::Or> || std::is_same_v<T, C::Since>) {
                    return has_macro_residue(*node.left) || has_macro_residue(*node.right);
                } else if constexpr (std::is_same_v<T, C::Not> || std::is_same_v<T, C::Formerly> ||
                                     std::is_same_v<T, C::Previous> || std::is_same_v<T, C::Exists>) {
                    return has_macro_residue(*node.body);
                } else if constexpr (std::is_same_v<T, C::Refine>) {
                    if (has_macro_residue(*node.base)) return true;
                    for (const NamedArg& field : node.fields) {
                        if (has_macro_residue(field.value)) return true;
                    }
                    return false;
                } else if constexpr (std::is_same_v<T, C::Predicate>) {
                    for (const NamedArg& arg : node.args) {
                        if (has_macro_residue(arg.value)) return true;
                    }
                    return false;
                } else if constexpr (std::is_same_v<T, C::Compare>) {
                    return has_macro_residue(node.left) || has_macro_residue(node.right);
                } else {
                    return false;  // And is opened above
                }
            },
            conjunct->kind);
        if (residue) return true;
    }
    return false;
}

// Literals, fields and wildcards contribute nothing. An aggregate contributes its body's free
// variables less its plain `for` names, so `count for x where P{f: x, g: y}` gives {y}. A
// macro-call aggregate contributes nothing.
VariableSet term_variables(const Term& term) {
    VariableSet out;
    if (const auto* variable = std::get_if<Term::Variable>(&term.value)) {
        out.insert(variable->name);
    } else if (const auto* array = std::get_if<Term::Array>(&term.value)) {
        for (const Term& element : array->elements) unite(out, term_variables(element));
    } else if (const Aggregate* aggregate = aggregate_of(term)) {
        const Grouping grouping = grouping_of(*aggregate);
        if (grouping.body) out = minus(free_variables(*grouping.body), plain_binder_names(*grouping.binders));
    }
    return out;
}

// Variables used anywhere, minus those bound inside. Calls and sigils contribute nothing. A
// `tp(x)` counts as a use of `x`.
VariableSet free_variables(const C& condition) {
    VariableSet out;
    for (const C* conjunct : flatten_conjunction(condition)) {
        std::visit(
            [&](const auto& node) {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, C::Or> || std::is_same_v<T, C::Since>) {
                    unite(out, free_variables(*node.left));
                    unite(out, free_variables(*node.right));
                } else if constexpr (std::is_same_v<T, C::Not> || std::is_same_v<T, C::Formerly> ||
                                     std::is_same_v<T, C::Previous>) {
                    unite(out, free_variables(*node.body));
                } else if constexpr (std::is_same_v<T, C::Predicate>) {
                    for (const NamedArg& arg : node.args) unite(out, term_variables(arg.value));
                } else if constexpr (std::is_same_v<T, C::Compare>) {
                    unite(out, term_variables(node.left));
                    unite(out, term_variables(node.right));
                } else if constexpr (std::is_same_v<T, C::Exists>) {
                    VariableSet body = free_variables(*node.body);
                    // The binder is removed only from its own body's set, so the same name used
                    // beside the `exists` stays free.
                    if (is_plain(node.binder.slot)) body.erase(node.binder.slot.text);
                    unite(out, body);
                } else if constexpr (std::is_same_v<T, C::Tp>) {
                    if (is_plain(node.slot)) out.insert(node.slot.text);
                } else if constexpr (std::is_same_v<T, C::Refine>) {
                    unite(out, free_variables(*node.base));
                    for (const NamedArg& field : node.fields) unite(out, term_variables(field.value));
                }
            },
            conjunct->kind);
    }
    return out;
}

// Binds only when exactly one side is a bare variable and the other side is not `*`. So `x == 5`
// binds x, while `x == y` and `x == *` bind nothing. Callers test for `==` themselves.
std::optional<std::string> equality_binding(const Term& left, const Term& right) {
    const auto* left_var = std::get_if<Term::Variable>(&left.value);
    const auto* right_var = std::get_if<Term::Variable>(&right.value);
    if (left_var && !right_var && !std::holds_alternative<Term::Wildcard>(right.value)) return left_var->name;
    if (right_var && !left_var && !std::holds_alternative<Term::Wildcard>(left.value)) return right_var->name;
    return std::nullopt;
}

// The variables range-restricted by positive atoms: direct variable arguments of predicates and
// refinements, `tp` slots, and binding `==` comparisons. Variables inside arrays or aggregates in
// a predicate argument do not count.
VariableSet positive_variables(const C& condition) {
    VariableSet out;
    for (const C* conjunct : flatten_conjunction(condition)) {
        std::visit(
            [&](const auto& node) {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, C::Formerly> || std::is_same_v<T, C::Previous>) {
                    unite(out, positive_variables(*node.body));
                } else if constexpr (std::is_same_v<T, C::Since>) {
                    // Only the anchor restricts; the left of a `since` is a per-step condition.
                    unite(out, positive_variables(*node.right));
                } else if constexpr (std::is_same_v<T, C::Predicate>) {
                    for (const NamedArg& arg : node.args) {
                        if (const auto* variable = std::get_if<Term::Variable>(&arg.value.value)) {
                            out.insert(variable->name);
                        }
                    }
                } else if constexpr (std::is_same_v<T, C::Compare>) {
                    if (node.op == CmpOp::Eq) {
                        // This is how `(count …) == n` restricts `n`.
                        if (auto bound = equality_binding(node.left, node.right)) out.insert(std::move(*bound));
                    }
                } else if constexpr (std::is_same_v<T, C::Exists>) {
                    VariableSet body = positive_variables(*node.body);
                    if (is_plain(node.binder.slot)) body.erase(node.binder.slot.text);
                    unite(out, body);
                } else if constexpr (std::is_same_v<T, C::Tp>) {
                    if (is_plain(node.slot)) out.insert(node.slot.text);
                } else if constexpr (std::is_same_v<T, C::Refine>) {
                    unite(out, positive_variables(*node.base));
                    for (const NamedArg& field : node.fields) {
                        if (const auto* variable = std::get_if<Term::Variable>(&field.value.value)) {
                            out.insert(variable->name);
                        }
                    }
                }
                // Or, Not, Call, Sigil restrict nothing.
            },
            conjunct->kind);
    }
    return out;
}

// ---- check_binders ----

namespace {

// `check_aggregation` and `check_binders_in` call each other.
Result check_binders_in(const C& condition, const VariableSet& enclosing);

// An aggregate is allowed only as a direct comparison operand, and `check_compare_operand` handles
// that case before reaching here, so any aggregate found is misplaced. A Cedar constructor such as
// `ip(...)`, parsed as an aggregate call, gets the constructor message instead.
Result check_aggregate_positions(const Term& term) {
    if (const auto* array = std::get_if<Term::Array>(&term.value)) {
        for (const Term& element : array->elements) {
            if (auto result = check_aggregate_positions(element); !result) return result;
        }
        return {};
    }
    const Aggregate* aggregate = aggregate_of(term);
    if (aggregate == nullptr) return {};
    if (const auto* call = std::get_if<Aggregate::Call>(&aggregate->kind)) {
        if (auto message = extension_call_message(*call)) return std::unexpected(std::move(*message));
    }
    return std::unexpected(std::string(AGGREGATE_POSITION));
}

// Checks in a fixed order: reserved names, the summed variable in `for`, body variables bound,
// each `for` name used, and each `for` name restricted. It then recurses into the body with the
// widened scope.
Result check_aggregation(const Aggregate& aggregate, const VariableSet& enclosing) {
    const Grouping grouping = grouping_of(aggregate);
    const std::vector<TypedBinder>& binders = *grouping.binders;
    // Any macro slot among the summed or `for` binders skips the whole aggregation until expansion
    // gives it names.
    if (grouping.summed && !is_plain(*grouping.summed)) return {};
    for (const TypedBinder& binder : binders) {
        if (!is_plain(binder.slot)) return {};
    }
    for (const TypedBinder& binder : binders) {
        if (is_reserved(binder.slot.text)) {
            return std::unexpected(fmt::format(RESERVED_BINDER, shown(binder.slot.text)));
        }
    }
    const VariableSet names = plain_binder_names(binders);
    // `enclosing` holds the names bound by enclosing `exists` binders and `for` lists. A body may
    // use those without listing them in its own `for`.
    VariableSet scope = enclosing;
    unite(scope, names);
    const std::string list = render_binders(binders);
    if (grouping.summed && !names.contains(grouping.summed->text)) {
        return std::unexpected(fmt::format(SUM_NOT_IN_FOR, shown(grouping.summed->text), list));
    }
    // Computed once; it feeds the unbound check and the unused-`for` check that follows it.
    const VariableSet used = free_variables(*grouping.body);
    for (const std::string& variable : used) {
        if (!scope.contains(variable)) {
            return std::unexpected(fmt::format(BODY_VARIABLE_UNBOUND, shown(variable), list));
        }
    }
    for (const TypedBinder& binder : binders) {
        if (!used.contains(binder.slot.text)) {
            return std::unexpected(fmt::format(FOR_NOT_IN_BODY, shown(binder.slot.text), list));
        }
    }
    const VariableSet restricted = positive_variables(*grouping.body);
    for (const TypedBinder& binder : binders) {
        if (!restricted.contains(binder.slot.text)) {
            return std::unexpected(fmt::format(FOR_NOT_RESTRICTED, shown(binder.slot.text)));
        }
    }
    return check_binders_in(*grouping.body, scope);
}

// Macro-call aggregates are skipped. A non-aggregate operand is still searched for aggregates
// nested in arrays.
Result check_compare_operand(const Term& operand, const VariableSet& enclosing) {
    if (const Aggregate* aggregate = aggregate_of(operand)) {
        if (std::holds_alternative<Aggregate::Call>(aggregate->kind)) return {};
        return check_aggregation(*aggregate, enclosing);
    }
    return check_aggregate_positions(operand);
}

// Walks the conjuncts, threading the set of names bound by enclosing binders. That set only
// matters where an aggregation body reaches it.
Result check_binders_in(const C& condition, const VariableSet& enclosing) {
    for (const C* conjunct : flatten_conjunction(condition)) {
        Result result = std::visit(
            [&](const auto& node) -> Result {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, C::Or> || std::is_same_v<T, C::Since>) {
                    if (auto left = check_binders_in(*node.left, enclosing); !left) return left;
                    return check_binders_in(*node.right, enclosing);
                } else if constexpr (std::is_same_v<T, C::Not> || std::is_same_v<T, C::Formerly> ||
                                     std::is_same_v<T, C::Previous>) {
                    return check_binders_in(*node.body, enclosing);
                } else if constexpr (std::is_same_v<T, C::Refine>) {
                    return check_binders_in(*node.base, enclosing);
                } else if constexpr (std::is_same_v<T, C::Predicate>) {
                    for (const NamedArg& arg : node.args) {
                        if (auto result = check_aggregate_positions(arg.value); !result) return result;
                    }
                    return {};
                } else if constexpr (std::is_same_v<T, C::Compare>) {
                    if (auto left = check_compare_operand(node.left, enclosing); !left) return left;
                    return check_compare_operand(node.right, enclosing);
                } else if constexpr (std::is_same_v<T, C::Tp>) {
                    if (is_plain(node.slot) && is_reserved(node.slot.text)) {
                        return std::unexpected(fmt::format(RESERVED_BINDER, shown(node.slot.text)));
                    }
                    return {};
                } else if constexpr (std::is_same_v<T, C::Exists>) {
                    const BinderSlot& slot = node.binder.slot;
                    if (!is_plain(slot)) {
                        return std::unexpected(
                            fmt::format(EXISTS_MACRO_BINDER, base::brief(written_slot(slot))));
                    }
                    if (is_reserved(slot.text)) {
                        return std::unexpected(fmt::format(RESERVED_BINDER, shown(slot.text)));
                    }
                    // The restriction test is skipped while the body holds macro residue, whose
                    // restricting atoms are not known before expansion.
                    if (!has_macro_residue(*node.body) && !positive_variables(*node.body).contains(slot.text)) {
                        return std::unexpected(fmt::format(EXISTS_NOT_RESTRICTED, shown(slot.text)));
                    }
                    // The binder joins the scope for the body, so an aggregation inside may read
                    // it without listing it in `for`.
                    VariableSet scope = enclosing;
                    scope.insert(slot.text);
                    return check_binders_in(*node.body, scope);
                } else {
                    return {};  // Call, Sigil
                }
            },
            conjunct->kind);
        if (!result) return result;
    }
    return {};
}

// ---- check_conjunct_order ----

Result check_conjunction(const C& condition, const VariableSet& bound);

// Reports the first missing variable in the set's iteration order. `fmt::runtime` is needed
// because `message` is a runtime pointer, not a compile-time format string.
Result first_unbound(const VariableSet& used, const VariableSet& bound, const char* message) {
    for (const std::string& variable : used) {
        if (!bound.contains(variable)) return std::unexpected(fmt::format(fmt::runtime(message), shown(variable)));
    }
    return {};
}

// Checks one conjunct against the variables restricted by earlier conjuncts. Predicates, `tp`,
// `Or` and calls pass here; their nested scopes are left to `check_nested_scopes`.
Result check_conjunct(const C* conjunct, const VariableSet& bound) {
    while (true) {
        if (const auto* formerly = std::get_if<C::Formerly>(&conjunct->kind)) {
            conjunct = formerly->body.get();
        } else if (const auto* previous = std::get_if<C::Previous>(&conjunct->kind)) {
            conjunct = previous->body.get();
        } else {
            break;
        }
        // A conjunction under `formerly`/`previous` is a scope of its own, which
        // `check_nested_scopes` checks.
        if (std::holds_alternative<C::And>(conjunct->kind)) return {};
    }
    if (const auto* negation = std::get_if<C::Not>(&conjunct->kind)) {
        return first_unbound(free_variables(*negation->body), bound, FILTER_UNBOUND);
    }
    if (const auto* since = std::get_if<C::Since>(&conjunct->kind)) {
        VariableSet allowed = positive_variables(*since->right);
        unite(allowed, bound);
        return first_unbound(free_variables(*since->left), allowed, SINCE_LEFT_UNBOUND);
    }
    if (const auto* compare = std::get_if<C::Compare>(&conjunct->kind)) {
        const std::optional<std::string> binding =
            compare->op == CmpOp::Eq ? equality_binding(compare->left, compare->right) : std::nullopt;
        if (!binding) {
            VariableSet used = term_variables(compare->left);
            unite(used, term_variables(compare->right));
            return first_unbound(used, bound, FILTER_UNBOUND);
        }
        const auto* left_var = std::get_if<Term::Variable>(&compare->left.value);
        // The operand that is not the bound variable is the one read. In `n == (count for x where
        // P{f: x, g: y})`, the aggregate side is read, so `y` must be bound before.
        const Term& other = left_var && left_var->name == *binding ? compare->right : compare->left;
        for (const std::string& variable : term_variables(other)) {
            if (!bound.contains(variable)) {
                return std::unexpected(fmt::format(EQUALITY_READS_UNBOUND, shown(*binding), shown(variable)));
            }
        }
        return {};
    }
    if (const auto* exists = std::get_if<C::Exists>(&conjunct->kind)) {
        if (std::holds_alternative<C::And>(exists->body->kind)) return {};
        VariableSet inner = bound;
        // The binder shadows any outer variable of the same name, so inside the body that name no
        // longer counts as bound.
        if (is_plain(exists->binder.slot)) inner.erase(exists->binder.slot.text);
        return check_conjunct(exists->body.get(), inner);
    }
    return {};
}

// An aggregation body is checked as a conjunction of its own. The `for` names are removed from
// `bound`, so the body must restrict them itself. Macro calls are skipped.
Result check_aggregate_scope(const Term& operand, const VariableSet& bound) {
    const Aggregate* aggregate = aggregate_of(operand);
    if (!aggregate) return {};
    const Grouping grouping = grouping_of(*aggregate);
    if (!grouping.body) return {};
    return check_conjunction(*grouping.body, minus(bound, plain_binder_names(*grouping.binders)));
}

// The scopes nested in one conjunct, each checked as a conjunction of its own.
Result check_nested_scopes(const C* conjunct, const VariableSet& bound) {
    // Negations and refinements add no scope, so their inner condition is checked with the same
    // `bound`.
    while (true) {
        if (const auto* negation = std::get_if<C::Not>(&conjunct->kind)) {
            conjunct = negation->body.get();
        } else if (const auto* refine = std::get_if<C::Refine>(&conjunct->kind)) {
            conjunct = refine->base.get();
        } else {
            break;
        }
    }
    return std::visit(
        [&](const auto& node) -> Result {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, C::And>) {
                return check_conjunction(*conjunct, bound);
            } else if constexpr (std::is_same_v<T, C::Or>) {
                if (auto left = check_conjunction(*node.left, bound); !left) return left;
                return check_conjunction(*node.right, bound);
            } else if constexpr (std::is_same_v<T, C::Formerly> || std::is_same_v<T, C::Previous>) {
                return check_conjunction(*node.body, bound);
            } else if constexpr (std::is_same_v<T, C::Since>) {
                // Like `check_conjunct`, the left side may rely on what the anchor restricts,
                // while the anchor itself sees only `bound`.
                VariableSet left_bound = bound;
                unite(left_bound, positive_variables(*node.right));
                if (auto left = check_conjunction(*node.left, left_bound); !left) return left;
                return check_conjunction(*node.right, bound);
            } else if constexpr (std::is_same_v<T, C::Compare>) {
                if (auto left = check_aggregate_scope(node.left, bound); !left) return left;
                return check_aggregate_scope(node.right, bound);
            } else if constexpr (std::is_same_v<T, C::Exists>) {
                VariableSet inner = bound;
                if (is_plain(node.binder.slot)) inner.erase(node.binder.slot.text);
                return check_conjunction(*node.body, inner);
            } else {
                return {};  // Predicate, Tp, Call, Sigil
            }
        },
        conjunct->kind);
}

// `bound` grows in source order, so `P{f: x} && x > 3` passes and `x > 3 && P{f: x}` fails with
// FILTER_UNBOUND. If any conjunct carries macro residue, the whole chain is skipped until
// expansion.
Result check_conjunction(const C& condition, const VariableSet& bound_before) {
    const std::vector<const C*> conjuncts = flatten_conjunction(condition);
    for (const C* conjunct : conjuncts) {
        if (has_macro_residue(*conjunct)) return {};
    }
    VariableSet bound = bound_before;
    for (const C* conjunct : conjuncts) {
        if (auto result = check_conjunct(conjunct, bound); !result) return result;
        if (auto result = check_nested_scopes(conjunct, bound); !result) return result;
        // A conjunct's own positives are added only after it has been checked, so no conjunct can
        // bind a variable for itself.
        unite(bound, positive_variables(*conjunct));
    }
    return {};
}

// ---- macro-slot `exists` binders anywhere ----
// The rules above pass over aggregations with macro `for` binders, refinement
// fields and macro-call arguments; an `exists (?x: T)` there must not reach a
// later stage either.

const BinderSlot* macro_exists_binder(const C& condition);

const BinderSlot* macro_exists_binder(const Term& term);

// Interval arguments hold no conditions and are passed over.
const BinderSlot* macro_exists_binder(const std::vector<CallArg>& args) {
    for (const CallArg& arg : args) {
        const BinderSlot* found = nullptr;
        if (const auto* inner = std::get_if<Box<C>>(&arg.value)) found = macro_exists_binder(**inner);
        if (const auto* value = std::get_if<Term>(&arg.value)) found = macro_exists_binder(*value);
        if (found) return found;
    }
    return nullptr;
}

const BinderSlot* macro_exists_binder(const std::vector<NamedArg>& args) {
    for (const NamedArg& arg : args) {
        if (const BinderSlot* found = macro_exists_binder(arg.value)) return found;
    }
    return nullptr;
}

const BinderSlot* macro_exists_binder(const Term& term) {
    if (const auto* array = std::get_if<Term::Array>(&term.value)) {
        for (const Term& element : array->elements) {
            if (const BinderSlot* found = macro_exists_binder(element)) return found;
        }
        return nullptr;
    }
    const Aggregate* aggregate = aggregate_of(term);
    if (!aggregate) return nullptr;
    if (const auto* call = std::get_if<Aggregate::Call>(&aggregate->kind)) return macro_exists_binder(call->args);
    // Safe to dereference: a call was returned above, so this is a `sum` or `count` with a body.
    return macro_exists_binder(*grouping_of(*aggregate).body);
}

// Returns a pointer into `condition`, the first macro-slot binder in source order, valid as long
// as the tree lives.
const BinderSlot* macro_exists_binder(const C& condition) {
    for (const C* conjunct : flatten_conjunction(condition)) {
        const BinderSlot* found = std::visit(
            [](const auto& node) -> const BinderSlot* {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, C::Or> || std::is_same_v<T, C::Since>) {
                    if (const BinderSlot* left = macro_exists_binder(*node.left)) return left;
                    return macro_exists_binder(*node.right);
                } else if constexpr (std::is_same_v<T, C::Not> || std::is_same_v<T, C::Formerly> ||
                                     std::is_same_v<T, C::Previous>) {
                    return macro_exists_binder(*node.body);
                } else if constexpr (std::is_same_v<T, C::Exists>) {
                    // The binder is tested before its body, so the outermost offending binder is
                    // found.
                    if (!is_plain(node.binder.slot)) return &node.binder.slot;
                    return macro_exists_binder(*node.body);
                } else if constexpr (std::is_same_v<T, C::Predicate>) {
                    return macro_exists_binder(node.args);
                } else if constexpr (std::is_same_v<T, C::Compare>) {
                    if (const BinderSlot* left = macro_exists_binder(node.left)) return left;
                    return macro_exists_binder(node.right);
                } else if constexpr (std::is_same_v<T, C::Call>) {
                    return macro_exists_binder(node.args);
                } else if constexpr (std::is_same_v<T, C::Refine>) {
                    if (const BinderSlot* base = macro_exists_binder(*node.base)) return base;
                    return macro_exists_binder(node.fields);
                } else {
                    return nullptr;  // Tp, Sigil
                }
            },
            conjunct->kind);
        if (found) return found;
    }
    return nullptr;
}

}  // namespace

// Maps each constructor to the Cedar type a field declares. A lone string argument is quoted as
// written: `duration("1h")` names `duration` and suggests `"1h"`. Any other argument shape gets a
// generic string placeholder. Names other than these three yield nullopt.
std::optional<std::string> extension_call_message(const Aggregate::Call& call) {
    for (const auto& [function, type] :
         {std::pair{"ip", "ipaddr"}, std::pair{"datetime", "datetime"}, std::pair{"duration", "duration"}}) {
        if (call.name != function) continue;
        // The call's own text where it is one string, to copy as it is.
        const Term* only = call.args.size() == 1 ? std::get_if<Term>(&call.args.front().value) : nullptr;
        const auto* text = only != nullptr ? std::get_if<Term::Str>(&only->value) : nullptr;
        return fmt::format(EXTENSION_CALL, function, type,
                           text != nullptr ? base::brief(written_term(*only)) : std::string("\"...\""));
    }
    return std::nullopt;
}

// The tree walk runs first, so its errors win. The separate search then finds macro `exists`
// binders in places the walk does not enter.
Result check_binders(const C& condition) {
    if (auto result = check_binders_in(condition, {}); !result) return result;
    if (const BinderSlot* slot = macro_exists_binder(condition)) {
        return std::unexpected(fmt::format(EXISTS_MACRO_BINDER, base::brief(written_slot(*slot))));
    }
    return {};
}

// Names only one free variable, the first in set order. Macro slots are never plain variables, so
// they never count as free.
Result check_closed(const C& condition) {
    const VariableSet free = free_variables(condition);
    if (free.empty()) return {};
    return std::unexpected(fmt::format(FREE_VARIABLE, shown(*free.begin())));
}

// A block starts with nothing bound.
Result check_conjunct_order(const C& condition) { return check_conjunction(condition, {}); }

}  // namespace kestrum
