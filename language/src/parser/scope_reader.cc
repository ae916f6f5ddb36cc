/*
 * Reads one policy's scope match into ScopeConstraints. build_scope visits each variable
 * definition in turn and gathers any `is` type, and any operator with its operand, which
 * build_expr reads under a ScopeExpressionGuard. It then sorts the definition into a Shape and
 * dispatches on the variable's word: action operands go through build_action_ref, and principal
 * and resource operands go through build_slot_ref. Seen flags reject repeats, the variables may
 * come in any order, and the first failure is returned with the span of the definition that caused
 * it.
 */
#include "parser/scope_reader.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/brief.h"
#include "parser/expr_reader.h"
#include "parser/grammar.h"
#include "parser/reader_util.h"

namespace kestrum {
namespace {

using R = PolicyRule;
using peg::RuleMatch;
using Failure = std::unexpected<SpannedError>;

// The `{}` marks are filled by fmt::format. NOT_A_SLOT takes two arguments: the name that was
// written, then the scope word.
constexpr std::string_view MISSING_NAME = "scope variable is missing its name";
constexpr std::string_view MISSING_TYPE = "`is` is missing an entity type";
constexpr std::string_view MISSING_OPERAND = "scope operator is missing its operand";
constexpr std::string_view TYPE_ANNOTATION =
    "the `principal : Type` scope form is not supported; use `principal is Type`";
constexpr std::string_view IS_WITH_OPERATOR = "`is Type {} ...` is not valid; only `is Type in ...` is allowed";
constexpr std::string_view ASSIGNMENT = "`=` is not a valid operator in this scope; did you mean `==`?";
constexpr std::string_view WRONG_OPERATOR = "scope only allows `==` or `in`, found `{}`";
constexpr std::string_view DUPLICATE = "duplicate `{}` in scope";
constexpr std::string_view ACTION_IS = "`action is Type` is not valid in the action scope";
constexpr std::string_view EXTRA_ELEMENT = "this policy has an extra element in the scope: `{}`";
constexpr std::string_view UNKNOWN_VARIABLE =
    "unexpected scope variable `{}`; expected `principal`, `action`, or `resource`";
constexpr std::string_view NOT_AN_ACTION = "action scope expects an action reference (`Ns::Action::\"id\"`)";
constexpr std::string_view NOT_A_SLOT = "`?{}` is not a recognized template slot; did you mean `?{}`?";
constexpr std::string_view NOT_AN_ENTITY =
    "expected an entity reference (`Ns::Type::\"id\"`) or a template slot (`?{}`)";

// Turns the match's raw rule number back into the grammar's enum so that switches can name the
// rules.
R rule_of(const RuleMatch& match) { return static_cast<R>(match.rule); }

cedar::Location location_of(const Expr& operand, const SharedSource& source) {
    return cedar::Location::span(source, operand.start, operand.end);
}

// Null unless the operand is a literal holding an entity uid; sets, slots and other expressions
// give null.
const cedar::EntityUid* uid_literal(const Expr& operand) {
    const auto* lit = std::get_if<Expr::Lit>(&operand.kind);
    return lit ? std::get_if<cedar::EntityUid>(&lit->value) : nullptr;
}

// Any means no `is` and no operator, Eq is `==`, In is `in`, Is is `is T` alone, and IsIn is `is T
// in ...`.
enum class Shape { Any, Eq, In, Is, IsIn };

}  // namespace

std::expected<cedar::EntityUid, SpannedError> build_action_ref(const Expr& operand, std::uint64_t start,
                                                               std::uint64_t end,
                                                               const SharedSource& source) {
    const cedar::EntityUid* uid = uid_literal(operand);
    if (!uid) return Failure(SpannedError{std::string(NOT_AN_ACTION), start, end});
    // The uid is copied and given the operand's span, so later messages point at the operand
    // rather than at the literal's own location.
    cedar::EntityUid located = *uid;
    located.loc = location_of(operand, source);
    return located;
}

std::expected<cedar::EntityRef, SpannedError> build_slot_ref(const Expr& operand, std::uint64_t start,
                                                             std::uint64_t end, const SharedSource& source,
                                                             std::string_view word) {
    // An entity uid literal is accepted in either position.
    if (const cedar::EntityUid* uid = uid_literal(operand)) {
        cedar::EntityUid located = *uid;
        located.loc = location_of(operand, source);
        return cedar::EntityRef::uid(std::move(located));
    }
    if (std::holds_alternative<Expr::Slot>(operand.kind)) {
        // Which slot was written does not matter: a constraint holds its own.
        const auto slot = word == "resource" ? cedar::SlotId::Resource : cedar::SlotId::Principal;
        return cedar::EntityRef::slot(slot, location_of(operand, source));
    }
    // A macro parameter gets its own hint. With `principal == ?p`, the message names `?p`
    // (shortened by base::brief) and suggests `?principal`.
    if (const auto* param = std::get_if<Expr::MacroParam>(&operand.kind)) {
        return Failure(SpannedError{fmt::format(NOT_A_SLOT, base::brief(param->name), word), start, end});
    }
    return Failure(SpannedError{fmt::format(NOT_AN_ENTITY, word), start, end});
}

std::expected<ScopeConstraints, SpannedError> build_scope(const peg::RuleMatch& scope,
                                                          std::string_view text,
                                                          const SharedSource& source) {
    ScopeConstraints result;
    // Besides rejecting repeats, the flags tell an extra element apart from an unknown variable at
    // the end of the loop.
    bool seen_principal = false, seen_action = false, seen_resource = false;

    for (const RuleMatch& def : scope.children) {
        // Children that are not variable definitions are skipped without comment.
        if (rule_of(def) != R::variable_def) continue;
        // Every failure made through this lambda spans the whole definition.
        auto fail = [&](std::string message) {
            return Failure(SpannedError{std::move(message), def.start, def.end});
        };
        const auto& children = def.children;
        // The first child must be the identifier that names the variable; a definition without it
        // fails before anything else is read.
        if (children.empty() || rule_of(children.front()) != R::any_ident) {
            return fail(std::string(MISSING_NAME));
        }
        const std::string_view word = match_text(children.front(), text);

        std::optional<cedar::EntityType> type;
        std::optional<std::string_view> op;
        std::optional<Expr> operand;
        // kw_is and rel_op each consume the child after them as well (++i), so that child is never
        // visited as a case of its own.
        for (std::size_t i = 1; i < children.size(); ++i) {
            const RuleMatch& child = children[i];
            switch (rule_of(child)) {
                case R::kw_is: {
                    // The type after `is` must be an add match. Its text is split at `::`, and
                    // errors are located at the whole definition.
                    if (i + 1 >= children.size() || rule_of(children[i + 1]) != R::add) {
                        return fail(std::string(MISSING_TYPE));
                    }
                    auto read = entity_type_from_match(children[++i], text, def.start, def.end);
                    if (!read) return Failure(std::move(read.error()));
                    type = std::move(*read);
                    break;
                }
                case R::rel_op: {
                    op = trim_white_space(match_text(child, text));
                    if (i + 1 >= children.size() || rule_of(children[i + 1]) != R::expr) {
                        return fail(std::string(MISSING_OPERAND));
                    }
                    // The guard lives only while build_expr runs and is destroyed when the lambda
                    // returns, before the result is checked.
                    ExprResult built = [&] {
                        ScopeExpressionGuard guard;
                        return build_expr(children[++i], text);
                    }();
                    if (!built) return Failure(std::move(built.error()));
                    operand = std::move(*built);
                    break;
                }
                // This error spans only the name child, not the whole definition.
                case R::name:
                    return Failure(SpannedError{std::string(TYPE_ANNOTATION), child.start, child.end});
                default:
                    break;
            }
        }

        // rel_op always reads an operand or fails, so Eq, In and IsIn imply an operand, and Is and
        // IsIn imply a type; the dereferences below rely on this.
        Shape shape = Shape::Any;
        if (type) {
            // With a type, only `in` may follow: `is T in G::"a"` gives IsIn, while `is T == ...`
            // fails.
            if (op && *op == "in") shape = Shape::IsIn;
            else if (op) return fail(fmt::format(IS_WITH_OPERATOR, base::brief(*op)));
            else shape = Shape::Is;
        } else if (op) {
            // `=` gets its own hint; any other operator, such as `!=`, is reported as it was
            // written.
            if (*op == "==") shape = Shape::Eq;
            else if (*op == "in") shape = Shape::In;
            else if (*op == "=") return fail(std::string(ASSIGNMENT));
            else return fail(fmt::format(WRONG_OPERATOR, base::brief(*op)));
        }

        if (word == "action") {
            // A repeat is caught before its shape is looked at, so a second `action` fails even
            // when it has no operator.
            if (seen_action) return fail(fmt::format(DUPLICATE, word));
            switch (shape) {
                case Shape::Any: result.action = cedar::ActionConstraint::any(); break;
                case Shape::Eq: {
                    auto uid = build_action_ref(*operand, def.start, def.end, source);
                    if (!uid) return Failure(std::move(uid.error()));
                    result.action = cedar::ActionConstraint::eq(std::move(*uid));
                    break;
                }
                case Shape::In: {
                    std::vector<cedar::EntityUid> uids;
                    // `action in [A::"r", B::"s"]` needs every element to be a uid literal, while
                    // a lone uid becomes a one-element list. `[]` gives an empty list.
                    if (const auto* set = std::get_if<Expr::Set>(&operand->kind)) {
                        for (const Expr& element : set->elements) {
                            auto uid = build_action_ref(element, def.start, def.end, source);
                            if (!uid) return Failure(std::move(uid.error()));
                            uids.push_back(std::move(*uid));
                        }
                    } else {
                        auto uid = build_action_ref(*operand, def.start, def.end, source);
                        if (!uid) return Failure(std::move(uid.error()));
                        uids.push_back(std::move(*uid));
                    }
                    result.action = cedar::ActionConstraint::in(std::move(uids));
                    break;
                }
                case Shape::Is:
                // `is` is refused for actions, with or without `in`.
                case Shape::IsIn: return fail(std::string(ACTION_IS));
            }
            // The flag is set only after the constraint is stored; every failure above returns at
            // once.
            seen_action = true;
            continue;
        }
        if (word == "principal" || word == "resource") {
            // A reference to the matching flag, so that one branch serves both variables.
            bool& seen = word == "principal" ? seen_principal : seen_resource;
            if (seen) return fail(fmt::format(DUPLICATE, word));
            // With Shape::Any no branch assigns, so the constraint stays default-constructed.
            cedar::ScopeConstraint constraint;
            // A bare `is` uses only the type, and no operand is read.
            if (shape == Shape::Is) {
                constraint = cedar::ScopeConstraint::is(std::move(*type));
            } else if (shape != Shape::Any) {
                // Eq, In and IsIn all need an entity reference or a slot from the operand.
                auto ref = build_slot_ref(*operand, def.start, def.end, source, word);
                if (!ref) return Failure(std::move(ref.error()));
                if (shape == Shape::Eq) constraint = cedar::ScopeConstraint::eq(std::move(*ref));
                else if (shape == Shape::In) constraint = cedar::ScopeConstraint::in(std::move(*ref));
                else constraint = cedar::ScopeConstraint::is_in(std::move(*type), std::move(*ref));
            }
            (word == "principal" ? result.principal : result.resource) = std::move(constraint);
            seen = true;
            continue;
        }
        // Example: `(principal, action, resource, context)` reports an extra element `context`,
        // while `(principal, subject)` reports `subject` as an unknown variable.
        if (seen_principal && seen_action && seen_resource) return fail(fmt::format(EXTRA_ELEMENT, base::brief(word)));
        return fail(fmt::format(UNKNOWN_VARIABLE, base::brief(word)));
    }
    // A variable that never appeared keeps its default-constructed member; a scope with no
    // definitions returns an all-default result.
    return result;
}

}  // namespace kestrum
