// Evaluation of expressions and policies against one request and an entity
// store, with the language's error kinds.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "cedar/entities.h"
#include "cedar/expr.h"
#include "cedar/policy.h"
#include "cedar/request.h"

namespace cedar {

class Evaluator {
public:
    // Both are borrowed for the evaluator's lifetime.
    Evaluator(const Request& request, const Entities& entities)
        : request_(request),
          entities_(entities),
          principal_(request.principal),
          action_(request.action),
          resource_(request.resource) {}

    // Trees deeper than MAX_EXPR_DEPTH are refused (kind TooDeep). Trees
    // deeper than IN_PLACE_DEPTH are evaluated on a stack of their own
    // (base/deep_stack.h), so any thread may ask; without one, TooDeep.
    std::expected<Value, EvalError> evaluate(const Expr& expr) const;
    // The policy's scope, then its condition; a non-Boolean condition is a
    // type error.
    std::expected<bool, EvalError> satisfied(const Policy& policy) const;

private:
    const Request& request_;
    const Entities& entities_;
    // The request's uids as values, made once.
    Value principal_, action_, resource_;
    // The links of the chains being evaluated, outermost first.
    mutable std::vector<const Expr*> links_;

    std::expected<Value, EvalError> eval(const Expr& e) const;
    // One per form; kept out of line so that eval's own frame stays small.
    [[gnu::noinline]] std::expected<Value, EvalError> eval_if(const Expr& e) const;
    // A chain of links (`is_chain_link`), its first operand evaluated first.
    [[gnu::noinline]] std::expected<Value, EvalError> eval_chain(const Expr& e) const;
    [[gnu::noinline]] std::expected<Value, EvalError> eval_not(const Expr& e) const;
    [[gnu::noinline]] std::expected<Value, EvalError> eval_neg(const Expr& e) const;
    [[gnu::noinline]] std::expected<Value, EvalError> eval_is_empty(const Expr& e) const;
    [[gnu::noinline]] std::expected<Value, EvalError> eval_attr(const Expr& e) const;
    [[gnu::noinline]] std::expected<Value, EvalError> eval_like(const Expr& e) const;
    [[gnu::noinline]] std::expected<Value, EvalError> eval_is(const Expr& e) const;
    [[gnu::noinline]] std::expected<Value, EvalError> eval_set(const Expr& e) const;
    [[gnu::noinline]] std::expected<Value, EvalError> eval_record(const Expr& e) const;
    [[gnu::noinline]] std::expected<Value, EvalError> eval_ext(const Expr& e) const;
    // One link, given the value of its first operand.
    [[gnu::noinline]] std::expected<Value, EvalError> apply_link(const Expr& e, Value left) const;
    bool in_entity(const EntityUid& a, const EntityUid& b) const;
    // `uid in target`, the target an entity or a set of entities (`in` and
    // `is ... in` alike).
    std::expected<Value, EvalError> in_target(const EntityUid& uid, const Value& target) const;
    bool scope_holds(const ScopeConstraint& c, const EntityUid& uid) const;
};

// Evaluates an expression that needs no request (literals, sets, records,
// extension calls): the attribute values of an entity or a context built
// from expressions.
std::expected<Value, EvalError> evaluate_constant(const Expr& expr);

// A context from (name, expression) pairs: refuses a repeated name and a
// value that does not evaluate.
std::expected<Context, Error> context_from_exprs(std::vector<std::pair<std::string, ExprPtr>> pairs);

// An entity whose attribute and tag expressions are evaluated now.
std::expected<Entity, Error> entity_from_exprs(EntityUid uid,
                                               std::vector<std::pair<std::string, ExprPtr>> attrs,
                                               std::vector<EntityUid> parents,
                                               std::vector<std::pair<std::string, ExprPtr>> tags = {});

}  // namespace cedar
