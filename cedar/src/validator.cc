// The validator's pipeline for one policy: entity literals and `is` types
// must be declared, the scope must admit some action, the whole policy (its
// scope as expressions, then its conditions) must typecheck in every request
// environment, and a policy that is false everywhere is flagged. The string
// and identifier checks live in validator_strings.cc, the typing rules in
// typecheck.cc.
#include "cedar/validator.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <tuple>

#include "typecheck.h"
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

class PolicyValidator {
public:
    PolicyValidator(const Schema& schema, const std::vector<RequestEnvironment>& envs, Checker& checker,
                    const PolicyParts& parts, ValidationResult& out)
        : schema_(schema), envs_(envs), checker_(checker), parts_(parts), out_(out), errors_(parts.id, out.errors) {}

    void run() {
        if (parts_.condition && parts_.condition->depth() > MAX_EXPR_DEPTH) {
            errors_.report(ValidationErrorKind::TooDeep, parts_.loc, "the policy expression is nested too deeply",
                           std::nullopt);
            return;
        }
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

private:
    const Schema& schema_;
    const std::vector<RequestEnvironment>& envs_;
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
        for (const auto& re : envs_) {
            Environment env{re.principal, schema_.action(re.action), re.resource, std::nullopt, std::nullopt};
            if (!env.action) continue;
            for (const auto& ps : slot_types(parts_.principal, re.principal)) {
                for (const auto& rs : slot_types(parts_.resource, re.resource)) {
                    env.principal_slot = ps;
                    env.resource_slot = rs;
                    auto t = checker_.check_policy(*whole, env, errors_);
                    // False even where errors were found: the policy can never apply.
                    if (!t || t->kind != typecheck::Type::Kind::False) impossible = false;
                }
            }
        }
        return impossible;
    }
};

}  // namespace

void Validator::validate(const Template& policy, ValidationResult& out) const {
    Checker checker(schema_);
    PolicyValidator(schema_, schema_.request_environments(), checker, policy.parts(), out).run();
}

void Validator::validate(const Policy& policy, ValidationResult& out) const {
    Checker checker(schema_);
    PolicyValidator(schema_, schema_.request_environments(), checker, policy.parts(), out).run();
}

ValidationResult Validator::validate(const PolicySet& policies) const {
    ValidationResult out;
    if (policies.empty()) return out;
    Checker checker(schema_);
    const auto envs = schema_.request_environments();
    for (const auto& p : policies.policies()) PolicyValidator(schema_, envs, checker, p.parts(), out).run();
    return out;
}

}  // namespace cedar
