/*
 * Tracks, for each point of a scoped walk, the label and declared label of every name in force.
 * `ScopeLabels` does this by saving on a stack whatever a binder's entry shadowed, so `enter` and
 * `leave` must nest. `BinderJoins` is given each condition together with that scope. It records
 * every use of a `String` binder, either at a predicate field or as an operand of `==` / `!=`,
 * under that binder's `TypedBinder` address. It emits one `NeverEqual` finding when a new use's
 * declared type can never equal an earlier use's. Findings wait in `findings_` until `take` moves
 * them out.
 */
#include "validate/binder_joins.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/brief.h"

#include "validate/condition_walk.h"

namespace kestrum {

namespace {

constexpr std::string_view MSG_BINDER_JOIN =
    "`{}` is bound to `{}` of type `{}` and to `{}` of type `{}`, whose values are never equal, so the two never "
    "hold together";
// The same where one use is an `!=`: it never sees equal values, so it holds.
constexpr std::string_view MSG_BINDER_UNEQUAL =
    "`{}` is bound to `{}` of type `{}` and compared by `!=` with `{}` of type `{}`, whose values are never "
    "equal, so the comparison always holds";

}  // namespace

void ScopeLabels::enter(const TypedBinder& binder) {
    binders_.enter(binder);
    // The shadowed values are read before `enter_typed_binder` overwrites them. A `Hidden` is
    // pushed even for non-name slots, so every `leave` pops exactly one entry.
    Hidden hidden;
    if (binder.slot.kind == BinderSlot::Kind::Name) {
        const std::string& name = binder.slot.text;
        if (const auto found = labels_.find(name); found != labels_.end()) hidden.label = found->second;
        if (const auto found = declared_.find(name); found != declared_.end()) hidden.declared = found->second;
        enter_typed_binder(binder, labels_, declared_);
    }
    hidden_.push_back(std::move(hidden));
}

void ScopeLabels::leave(const TypedBinder& binder) {
    binders_.leave(binder);
    Hidden hidden = std::move(hidden_.back());
    hidden_.pop_back();
    if (binder.slot.kind != BinderSlot::Kind::Name) return;
    // A name that had a value gets it back, and a name that was absent is erased again. This keeps
    // an inner binder's type from leaking past its scope.
    const auto restore = [&binder](VariableTypes& types, std::optional<std::string>& label) {
        if (label) types.insert_or_assign(binder.slot.text, std::move(*label));
        else types.erase(binder.slot.text);
    };
    restore(labels_, hidden.label);
    restore(declared_, hidden.declared);
}

void BinderJoins::visit(const TemporalCondition& node, const ScopeLabels& scope) {
    if (const auto* predicate = std::get_if<TemporalCondition::Predicate>(&node.kind)) {
        predicate_uses(*predicate, scope);
    } else if (const auto* compare = std::get_if<TemporalCondition::Compare>(&node.kind)) {
        // Ordering comparisons are skipped; only equality can tie a binder to another value.
        if (compare->op != CmpOp::Eq && compare->op != CmpOp::Ne) return;
        const bool unequal = compare->op == CmpOp::Ne;
        operand_use(compare->left, compare->right, node, unequal, scope);
        // Called both ways round so a binder on either side is found. If neither side is a
        // `String` binder, both calls return at once.
        operand_use(compare->right, compare->left, node, unequal, scope);
    }
}

BinderJoins::Joined* BinderJoins::string_binder(const Term& term, const ScopeLabels& scope) {
    const auto* variable = std::get_if<Term::Variable>(&term.value);
    if (variable == nullptr) return nullptr;
    // A nearer binder of another type hides an outer `String` one.
    const TypedBinder* binder = scope.binders().nearest(variable->name);
    if (binder == nullptr || !is_string_binder(*binder)) return nullptr;
    // `operator[]` creates an empty entry on first use. Because entries are keyed by binder
    // address, two same-named binders in different scopes are tracked apart.
    return &joined_[binder];
}

void BinderJoins::predicate_uses(const TemporalCondition::Predicate& predicate, const ScopeLabels& scope) {
    // The outer optional says whether the lookup has run, and the inner one says whether it found
    // the action. The lookup thus runs at most once per predicate, and only when some argument is
    // a `String` binder.
    std::optional<std::optional<SchemaActionRef>> own_action;  // looked up at the first use
    for (const auto& arg : predicate.args) {
        Joined* binder = string_binder(arg.value, scope);
        if (binder == nullptr) continue;
        if (!own_action) {
            const auto ns = predicate_namespace(predicate.action_path);
            own_action = lookup_action(context_.schema, ns ? std::optional<std::string_view>(*ns) : std::nullopt,
                                       predicate.action_id);
        }
        // An action missing from the schema ends the whole predicate, since no argument's field
        // type can be read.
        if (!*own_action) return;
        const std::vector<std::string> path = arg.path_segments();
        const auto answer = record_attr_path_type(**own_action, path);
        const auto* known = std::get_if<ContextFieldType::Known>(&answer.value);
        const auto declared = declared_context_field_label(**own_action, path);
        // A field of unknown type, or one without a declared label, yields no use.
        if (known == nullptr || !declared) continue;
        add_use(std::get<Term::Variable>(arg.value.value).name, *binder,
                Use{arg.path, known->label, *declared, predicate.start, predicate.end});
    }
}

void BinderJoins::operand_use(const Term& variable, const Term& other, const TemporalCondition& node, bool unequal,
                              const ScopeLabels& scope) {
    Joined* binder = string_binder(variable, scope);
    if (binder == nullptr) return;
    // Two variables: each is judged where it is bound.
    const bool variables = std::holds_alternative<Term::Variable>(other.value);
    // A wildcard has no value to compare with.
    if (variables || std::holds_alternative<Term::Wildcard>(other.value)) return;
    const auto label = term_type_label(other, scope.labels(), context_.action, context_.principal_filter,
                                       context_.resource_filter);
    const auto declared = term_declared_label(other, scope.declared(), context_.action, context_.principal_filter,
                                              context_.resource_filter);
    if (!label || !declared) return;
    add_use(std::get<Term::Variable>(variable.value).name, *binder,
            Use{operand_text(other), *label, *declared, node.start, node.end, unequal});
}

// Uses the labels cannot tell apart but whose declared types never hold
// equal values; the labels' own mismatches are the typing pass's.
void BinderJoins::add_use(const std::string& name, Joined& binder, Use use) {
    // Once a binder is reported, later uses are dropped, so each binder yields at most one
    // finding.
    if (binder.reported) return;
    bool seen = false;
    for (const Use& earlier : binder.uses) {
        if (earlier.declared == use.declared) seen = true;
        // A pair is reported only when the labels pass `equality_matches` yet `declared_match`
        // judges the declared types `Never`.
        if (!equality_matches(earlier.label, use.label)) continue;
        if (declared_match(earlier.declared, use.declared, true) != DeclaredMatch::Never) continue;
        const bool unequal = earlier.unequal || use.unequal;
        // If exactly one of the two uses is an `!=`, that one is printed as the compared side and
        // the other as the binding.
        const Use& bound = earlier.unequal ? use : earlier;
        const Use& compared = earlier.unequal ? earlier : use;
        findings_.push_back(NodeFinding{
            FindingKind::NeverEqual,
            fmt::format(fmt::runtime(unequal ? MSG_BINDER_UNEQUAL : MSG_BINDER_JOIN), base::brief(written_name(name)),
                        base::brief(bound.place), schema_type_text(bound.declared), base::brief(compared.place),
                        schema_type_text(compared.declared)),
            use.start, use.end});
        binder.reported = true;
        return;
    }
    // Only the first use of each declared label is kept. For example, a second `ipaddr` field sets
    // `seen` and is not stored, though it is still checked against every earlier use.
    if (!seen) binder.uses.push_back(std::move(use));
}

}  // namespace kestrum
