// The validator's pipeline for one policy: entity literals and `is` types
// must be declared, the scope must admit some action, the whole policy (its
// scope as expressions, then its conditions) must typecheck in every request
// environment, and a policy that is false everywhere is flagged. The string
// and identifier checks live in validator_strings.cc, the typing rules in
// typecheck.cc.
#include "cedar/validator.h"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <set>
#include <tuple>
#include <utility>

#include "base/deep_stack.h"
#include "typecheck.h"
#include "validator_plain.h"
#include "validator_strings.h"

namespace cedar {

namespace {

using typecheck::Checker;
using typecheck::Environment;

using typecheck::did_you_mean;

// Collects one policy's errors; the same error met in several environments
// is reported once.
class Collector : public typecheck::ErrorSink {
public:
    Collector(const std::string& id, std::vector<ValidationError>& out) : id_(id), out_(out) {}

    void report(ValidationErrorKind kind, const Location& loc, std::string text, std::optional<std::string> help,
                std::string_view identity = {}) override {
        // Incompatible types name the policy in their help, not their message.
        if (kind == ValidationErrorKind::IncompatibleTypes) {
            add(kind, loc, std::move(text), help ? fmt::format("for policy `{}`, {}", id_, *help) : help, identity);
            return;
        }
        add(kind, loc, fmt::format("for policy `{}`, {}", id_, text), std::move(help), identity);
    }
    void add(ValidationErrorKind kind, const Location& loc, std::string message, std::optional<std::string> help,
             std::string_view identity = {}) {
        ValidationError e{kind, id_, std::move(message), std::move(help), {}};
        if (loc.has_source()) e.spans.push_back(LabeledSpan{std::nullopt, loc.offset, loc.length});
        auto k = std::make_tuple(static_cast<int>(kind), e.message, loc.offset, loc.length, std::string(identity));
        if (!seen_.insert(std::move(k)).second) return;
        out_.push_back(std::move(e));
    }

private:
    const std::string& id_;
    std::vector<ValidationError>& out_;
    std::set<std::tuple<int, std::string, std::size_t, std::size_t, std::string>> seen_;
};

// Where each action's request environments lie: [begin, end) runs.
using EnvRuns = std::vector<std::pair<std::size_t, std::size_t>>;

// The runs of each action, found once per policy set when a scope first asks.
class ActionIndex {
public:
    ActionIndex(const Schema& schema, const std::vector<RequestEnvironment>& envs) : schema_(schema), envs_(envs) {}

    void add_runs(const SchemaAction* action, EnvRuns& out) {
        if (!built_) build();
        auto it = std::lower_bound(runs_.begin(), runs_.end(), Run{action, 0, 0}, by_action);
        for (; it != runs_.end() && it->action == action; ++it) out.emplace_back(it->begin, it->end);
    }

private:
    struct Run {
        const SchemaAction* action;
        std::size_t begin, end;
    };
    const Schema& schema_;
    const std::vector<RequestEnvironment>& envs_;
    std::vector<Run> runs_;  // by action, then position
    bool built_ = false;

    static bool by_action(const Run& a, const Run& b) { return std::less<const SchemaAction*>{}(a.action, b.action); }

    void build() {
        built_ = true;
        for (std::size_t i = 0, j = 0; i < envs_.size(); i = j) {
            while (j < envs_.size() && envs_[j].action == envs_[i].action) ++j;
            if (const auto* a = schema_.action(envs_[i].action)) runs_.push_back(Run{a, i, j});
        }
        std::stable_sort(runs_.begin(), runs_.end(), by_action);
    }
};

class PolicyValidator {
public:
    // Without `index`, every environment is typed.
    PolicyValidator(const Schema& schema, const std::vector<RequestEnvironment>& envs, ActionIndex* index,
                    Checker& checker, const PolicyParts& parts, ValidationResult& out)
        : schema_(schema), envs_(envs), index_(index), checker_(checker), parts_(parts), out_(out),
          errors_(parts.id, out.errors) {}

    void run() {
        if (parts_.condition && parts_.condition->depth() > MAX_EXPR_DEPTH) {
            too_deep();
            return;
        }
        if (parts_.condition && parts_.condition->depth() > IN_PLACE_DEPTH) {
            if (!base::run_on_deep_stack([this] { validate(); })) too_deep();
            return;
        }
        validate();
    }

private:
    void too_deep() {
        errors_.report(ValidationErrorKind::TooDeep, parts_.loc, "the policy expression is nested too deeply",
                       std::nullopt);
    }

    void validate() {
        check_literals();
        check_action_application();
        const bool impossible = typecheck_all();
        if (impossible)
            out_.warnings.push_back(ValidationWarning{
                ValidationWarningKind::ImpossiblePolicy, parts_.id,
                fmt::format("for policy `{}`, policy is impossible: the policy expression evaluates to false for all "
                            "valid requests",
                            parts_.id),
                span_of(parts_.loc)});
        string_warnings(parts_, out_.warnings);
    }

    const Schema& schema_;
    const std::vector<RequestEnvironment>& envs_;
    ActionIndex* index_;
    Checker& checker_;
    const PolicyParts& parts_;
    ValidationResult& out_;
    Collector errors_;

    static std::optional<LabeledSpan> span_of(const Location& loc) {
        if (!loc.has_source()) return std::nullopt;
        return LabeledSpan{std::nullopt, loc.offset, loc.length};
    }

    // --- declared names -------------------------------------------------

    void check_type(const EntityType& type, const Location& loc) {
        if (schema_.is_known_entity_type(type)) return;
        std::vector<std::string> names;
        for (const auto& [name, _] : schema_.entity_types()) names.push_back(name.to_string());
        errors_.report(ValidationErrorKind::UnrecognizedEntityType, loc,
                       fmt::format("unrecognized entity type `{}`", type.to_string()),
                       did_you_mean(type.to_string(), names));
    }

    void check_uid(const EntityUid& uid, const Location& loc) {
        if (uid.type.basename.str() == "Action") {
            if (schema_.action(uid)) return;
            std::optional<std::string> help;
            std::vector<std::string> names;
            for (const auto& [a, _] : schema_.actions()) {
                if (a.id == uid.id && !help)
                    help = fmt::format("did you intend to include the type in action `{}`?", a.to_string());
                names.push_back(a.to_string());
            }
            if (!help) help = did_you_mean(uid.to_string(), names);
            errors_.report(ValidationErrorKind::UnrecognizedActionId, loc,
                           fmt::format("unrecognized action `{}`", uid.to_string()), std::move(help));
            return;
        }
        // An unknown type is placed at the type's name, not the whole uid.
        if (!schema_.is_known_entity_type(uid.type))
            return check_type(uid.type, uid.type.loc.has_source() ? uid.type.loc : loc);
        const auto* et = schema_.entity_type(uid.type);
        if (et && et->enum_ids &&
            std::find(et->enum_ids->begin(), et->enum_ids->end(), uid.id) == et->enum_ids->end())
            errors_.add(ValidationErrorKind::InvalidEnumEntity, loc,
                        fmt::format("for policy `{}`: entity `{}` is of an enumerated entity type, but `{}` is not "
                                    "declared as a valid eid",
                                    parts_.id, uid.to_string(), cedar::quoted(uid.id)),
                        std::nullopt);
    }

    void check_scope_literals(const ScopeConstraint& c) {
        if (c.type) check_type(*c.type, c.type->loc.has_source() ? c.type->loc : parts_.loc);
        if (c.ref)
            if (const auto* uid = c.ref->as_uid()) check_uid(*uid, c.ref->loc.has_source() ? c.ref->loc : parts_.loc);
    }

    void check_literals() {
        check_scope_literals(parts_.principal);
        for (const auto& uid : parts_.action.uids) check_uid(uid, uid.loc.has_source() ? uid.loc : parts_.loc);
        check_scope_literals(parts_.resource);
        if (!parts_.condition) return;
        // Depth is bounded by MAX_EXPR_DEPTH, checked above.
        std::vector<const Expr*> stack{parts_.condition.get()};
        std::vector<const Expr*> order;
        while (!stack.empty()) {
            const Expr* e = stack.back();
            stack.pop_back();
            order.push_back(e);
            for (auto it = e->args().rbegin(); it != e->args().rend(); ++it) stack.push_back(it->get());
        }
        for (const Expr* e : order) {
            if (e->kind() == ExprKind::Lit)
                if (const auto* uid = std::get_if<EntityUid>(&e->literal())) check_uid(*uid, e->loc());
            if (e->kind() == ExprKind::Is || e->kind() == ExprKind::IsIn) check_type(e->entity_type(), e->loc());
        }
    }

    // --- action application ---------------------------------------------

    // Whether `t` is `type` or one of its descendants. Asked per type of an
    // action: building the whole set per policy grew with the schema.
    bool type_in(const EntityType& type, const EntityType& t) const {
        if (const auto* et = schema_.entity_type(type)) return t == et->name || et->descendants.count(t) > 0;
        return schema_.is_action_entity_type(type) && t == type;
    }

    bool is_entity_type(const EntityType& t) const { return schema_.entity_type(t) != nullptr; }

    // Whether the scope constraint admits entity type `t`.
    bool admits(const ScopeConstraint& c, bool eq_as_in, const EntityType& t) const {
        const EntityUid* uid = c.ref ? c.ref->as_uid() : nullptr;
        switch (c.kind) {
            case ScopeConstraint::Kind::Any: return is_entity_type(t);
            case ScopeConstraint::Kind::Eq:
                if (!uid) return is_entity_type(t);
                if (eq_as_in) return type_in(uid->type, t);
                return t == uid->type;
            case ScopeConstraint::Kind::In: return uid ? type_in(uid->type, t) : is_entity_type(t);
            case ScopeConstraint::Kind::Is:
                if (!c.type) return is_entity_type(t);
                return t == *c.type && is_entity_type(*c.type);
            case ScopeConstraint::Kind::IsIn:
                if (!c.type) return is_entity_type(t);
                if (!uid) return t == *c.type && is_entity_type(*c.type);
                return t == *c.type && type_in(uid->type, *c.type);
        }
        return is_entity_type(t);
    }

    std::vector<const SchemaAction*> scope_actions() const {
        std::vector<const SchemaAction*> out;
        const auto& c = parts_.action;
        if (c.kind == ActionConstraint::Kind::Any) {
            for (const auto& [_, a] : schema_.actions()) out.push_back(&a);
            return out;
        }
        std::set<EntityUid> uids;
        for (const auto& u : c.uids) {
            const auto* a = schema_.action(u);
            // One undeclared action leaves the scope's actions unknown: none applies.
            if (!a) return {};
            uids.insert(a->uid);
            if (c.kind == ActionConstraint::Kind::In) uids.insert(a->descendants.begin(), a->descendants.end());
        }
        for (const auto& u : uids)
            if (const auto* a = schema_.action(u)) out.push_back(a);
        return out;
    }

    bool applicable(bool principal_as_in, bool resource_as_in) const {
        for (const auto* a : scope_actions()) {
            const bool p = std::any_of(a->principal_types.begin(), a->principal_types.end(), [&](const EntityType& t) {
                return admits(parts_.principal, principal_as_in, t);
            });
            const bool r = std::any_of(a->resource_types.begin(), a->resource_types.end(), [&](const EntityType& t) {
                return admits(parts_.resource, resource_as_in, t);
            });
            if (p && r) return true;
        }
        return false;
    }

    void check_action_application() {
        if (applicable(false, false)) return;
        std::optional<std::string> help;
        const bool p_eq = parts_.principal.kind == ScopeConstraint::Kind::Eq && !parts_.principal.has_slot();
        const bool r_eq = parts_.resource.kind == ScopeConstraint::Kind::Eq && !parts_.resource.has_slot();
        if (p_eq && applicable(true, false))
            help = "try replacing `==` with `in` in the principal clause";
        else if (r_eq && applicable(false, true))
            help = "try replacing `==` with `in` in the resource clause";
        else if (p_eq && r_eq && applicable(true, true))
            help = "try replacing `==` with `in` in the principal clause and the resource clause";
        errors_.report(ValidationErrorKind::InvalidActionApplication, parts_.loc,
                       "unable to find an applicable action given the policy scope constraints", std::move(help));
    }

    // --- typing ---------------------------------------------------------

    static ExprPtr scope_expr(Var var, const ScopeConstraint& c, const Location& policy_loc) {
        const Location loc = c.ref && c.ref->loc.has_source() ? c.ref->loc
                             : c.type && c.type->loc.has_source() ? c.type->loc
                                                                 : policy_loc;
        auto target = [&]() -> ExprPtr {
            if (const auto* uid = c.ref->as_uid()) return Expr::lit(*uid, loc);
            return Expr::slot(std::get<SlotId>(c.ref->target), loc);
        };
        ExprPtr v = Expr::var(var, loc);
        // A constraint put together in memory without its parts constrains nothing.
        const bool needs_ref = c.kind == ScopeConstraint::Kind::Eq || c.kind == ScopeConstraint::Kind::In ||
                               c.kind == ScopeConstraint::Kind::IsIn;
        const bool needs_type = c.kind == ScopeConstraint::Kind::Is || c.kind == ScopeConstraint::Kind::IsIn;
        if ((needs_ref && !c.ref) || (needs_type && !c.type)) return Expr::lit(true, loc);
        switch (c.kind) {
            case ScopeConstraint::Kind::Any: return Expr::lit(true, loc);
            case ScopeConstraint::Kind::Eq: return Expr::binary(ExprKind::Eq, v, target(), loc);
            case ScopeConstraint::Kind::In: return Expr::binary(ExprKind::In, v, target(), loc);
            case ScopeConstraint::Kind::Is: return Expr::is(v, *c.type, loc);
            case ScopeConstraint::Kind::IsIn: return Expr::is_in(v, *c.type, target(), loc);
        }
        return Expr::lit(true, loc);
    }

    ExprPtr action_expr() const {
        const auto& c = parts_.action;
        const Location loc = !c.uids.empty() && c.uids.front().loc.has_source() ? c.uids.front().loc : parts_.loc;
        ExprPtr v = Expr::var(Var::Action, loc);
        switch (c.kind) {
            case ActionConstraint::Kind::Any: return Expr::lit(true, loc);
            case ActionConstraint::Kind::Eq:
                if (c.uids.empty()) return Expr::lit(true, loc);
                return Expr::binary(ExprKind::Eq, v, Expr::lit(c.uids.front(), loc), loc);
            case ActionConstraint::Kind::In: {
                if (c.uids.size() == 1) return Expr::binary(ExprKind::In, v, Expr::lit(c.uids.front(), loc), loc);
                std::vector<ExprPtr> elems;
                for (const auto& u : c.uids) elems.push_back(Expr::lit(u, u.loc.has_source() ? u.loc : loc));
                // `action in []` was written without a set literal to point at.
                const Location set_loc = elems.empty() ? Location{} : loc;
                return Expr::binary(ExprKind::In, v, Expr::set(std::move(elems), set_loc), loc);
            }
        }
        return Expr::lit(true, loc);
    }

    // Entity types a slot can take: the variable's type for `==`, also its
    // ancestor types for `in`.
    std::vector<std::optional<EntityType>> slot_types(const ScopeConstraint& c, const EntityType& var_type) const {
        if (!c.has_slot()) return {std::nullopt};
        std::vector<std::optional<EntityType>> out{var_type};
        if (c.kind != ScopeConstraint::Kind::Eq)
            if (const auto* et = schema_.entity_type(var_type))
                for (const auto& a : et->ancestors) out.push_back(a);
        return out;
    }

    // The environments whose action the action scope can admit, in order;
    // nullopt when every environment must be typed. An environment left out
    // is one where the action conjunct types as False without an error: the
    // principal conjunct before it never reports one, and `&&` does not type
    // what follows a False, so it would add no error and type as False.
    // Only scopes whose typing is plain to foresee are selected on: declared
    // actions, and for several, all of one entity type (a set of mixed
    // types would report its elements).
    std::optional<EnvRuns> admitted_environments() const {
        if (!index_) return std::nullopt;
        const auto& c = parts_.action;
        if (c.kind == ActionConstraint::Kind::Any || c.uids.empty()) return std::nullopt;
        for (const auto& u : c.uids)
            if (!schema_.action(u) || !(u.type == c.uids.front().type)) return std::nullopt;
        // `action == u` holds for u alone; `action in us` for each u and the
        // actions within it, as the typing of `in` decides it.
        EnvRuns runs;
        auto add = [&](const SchemaAction* a) {
            if (a) index_->add_runs(a, runs);
        };
        for (const auto& u : c.uids) {
            const SchemaAction* a = schema_.action(u);
            add(a);
            if (c.kind == ActionConstraint::Kind::In)
                for (const auto& d : a->descendants) add(schema_.action(d));
        }
        std::sort(runs.begin(), runs.end());
        runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
        return runs;
    }

    // Typechecks in one environment, under each type its slots may take;
    // whether the policy is False in all of them.
    bool typecheck_in(const Expr& whole, const RequestEnvironment& re) {
        Environment env{re.principal, schema_.action(re.action), re.resource, std::nullopt, std::nullopt};
        if (!env.action) return true;
        bool is_false = true;
        for (const auto& ps : slot_types(parts_.principal, re.principal)) {
            for (const auto& rs : slot_types(parts_.resource, re.resource)) {
                env.principal_slot = ps;
                env.resource_slot = rs;
                auto t = checker_.check_policy(whole, env, errors_);
                // False even where errors were found: the policy can never apply.
                if (!t || t->kind != typecheck::Type::Kind::False) is_false = false;
            }
        }
        return is_false;
    }

    // Typechecks in every environment; whether the policy is false in all
    // of them (vacuously so without any environment).
    bool typecheck_all() {
        const Location& loc = parts_.loc;
        ExprPtr whole = Expr::and_node(
            Expr::and_node(Expr::and_node(scope_expr(Var::Principal, parts_.principal, loc), action_expr(), loc),
                           scope_expr(Var::Resource, parts_.resource, loc), loc),
            parts_.condition ? parts_.condition : Expr::lit(true, loc), loc);
        checker_.forget_expressions();
        bool impossible = true;
        // Environments the selection leaves out are False, as typing finds.
        const EnvRuns runs = admitted_environments().value_or(EnvRuns{{0, envs_.size()}});
        for (const auto& [begin, end] : runs)
            for (std::size_t i = begin; i < end; ++i)
                if (!typecheck_in(*whole, envs_[i])) impossible = false;
        return impossible;
    }
};

// Selecting environments by the action scope is exact; typing them all is
// kept as the plain path it is compared against.
void validate_parts(const Schema& schema, const std::vector<const PolicyParts*>& policies, bool every_environment,
                    ValidationResult& out) {
    if (policies.empty()) return;
    Checker checker(schema);
    const auto envs = schema.request_environments();
    ActionIndex index(schema, envs);
    for (const auto* p : policies)
        PolicyValidator(schema, envs, every_environment ? nullptr : &index, checker, *p, out).run();
}

std::vector<const PolicyParts*> parts_of(const PolicySet& policies) {
    std::vector<const PolicyParts*> out;
    for (const auto& p : policies.policies()) out.push_back(&p.parts());
    return out;
}

}  // namespace

void Validator::validate(const Template& policy, ValidationResult& out) const {
    validate_parts(schema_, {&policy.parts()}, false, out);
}

void Validator::validate(const Policy& policy, ValidationResult& out) const {
    validate_parts(schema_, {&policy.parts()}, false, out);
}

ValidationResult Validator::validate(const PolicySet& policies) const {
    ValidationResult out;
    validate_parts(schema_, parts_of(policies), false, out);
    return out;
}

namespace detail {

ValidationResult validate_every_environment(const Validator& validator, const PolicySet& policies) {
    ValidationResult out;
    validate_parts(validator.schema(), parts_of(policies), true, out);
    return out;
}

void validate_every_environment(const Validator& validator, const Template& policy, ValidationResult& out) {
    validate_parts(validator.schema(), {&policy.parts()}, true, out);
}

}  // namespace detail

}  // namespace cedar
