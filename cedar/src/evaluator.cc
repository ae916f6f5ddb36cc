// The evaluator: one recursive walk over the tree, which follows chains of
// binary operators (`a || b || …`) in a loop. The depth of the walk is then
// the tree's `depth()`, which is checked once before the walk starts.
#include "cedar/evaluator.h"

#include <fmt/format.h>

#include "base/checked.h"
#include "base/deep_stack.h"
#include "base/internal_error.h"
#include "base/utf8.h"

namespace cedar {
namespace {

// Formats the expected type against the type_name of the value that was actually met.
std::unexpected<EvalError> type_error(std::string_view expected, const Value& got) {
    return std::unexpected(
        EvalError{ErrorKind::TypeError, fmt::format("type error: expected {}, got {}", expected, type_name(got))});
}

// Both operands appear in the message, so callers pass the two values they failed to combine.
std::unexpected<EvalError> overflow(std::string_view op, const Value& a, const Value& b) {
    return std::unexpected(EvalError{ErrorKind::ArithBoundsError,
                                     fmt::format("integer overflow while attempting to {} the values `{}` and `{}`",
                                                 op, to_string(a), to_string(b))});
}

// Wildcard match over code points, with the usual greedy-star backtracking
// (linear space, no recursion).
bool wildcard_match(std::string_view text, const std::vector<PatternElem>& pattern) {
    // A byte that does not start a valid UTF-8 sequence is kept as its own byte value, so
    // malformed text is still matched rather than rejected.
    std::vector<char32_t> s;
    for (std::size_t i = 0; i < text.size();) {
        auto d = base::decode_utf8(text, i);
        if (!d) {
            s.push_back(static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        s.push_back(d->code_point);
        i += d->length;
    }
    std::size_t si = 0, pi = 0;
    // star holds the index of the last wildcard met, and mark holds the text position that
    // wildcard has absorbed up to. SIZE_MAX means no wildcard yet, so a mismatch then fails
    // outright.
    std::size_t star = SIZE_MAX, mark = 0;
    while (si < s.size()) {
        if (pi < pattern.size() && !pattern[pi].wildcard && pattern[pi].ch == s[si]) {
            ++si;
            ++pi;
        } else if (pi < pattern.size() && pattern[pi].wildcard) {
            star = pi++;
            mark = si;
        } else if (star != SIZE_MAX) {
            // Backtracks: the last wildcard absorbs one more code point and matching resumes just
            // after it. For pattern a*c on text abcbc, c first matches at index 2 but text
            // remains, so the star grows and c matches again at index 4, which ends both.
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < pattern.size() && pattern[pi].wildcard) ++pi;
    return pi == pattern.size();
}

// Not inlined, so its formatting code stays out of eval, whose frame is repeated at each level of
// recursion.
[[gnu::noinline]] std::unexpected<EvalError> unlinked_slot(SlotId slot) {
    return std::unexpected(
        EvalError{ErrorKind::UnlinkedSlot, fmt::format("template slot `{}` was not linked", slot_name(slot))});
}

}  // namespace

// Depth is computed when the tree is built, so this single check bounds the whole recursive walk.
std::expected<Value, EvalError> Evaluator::evaluate(const Expr& expr) const {
    const auto too_deep = [] {
        return std::expected<Value, EvalError>(
            std::unexpect, EvalError{ErrorKind::TooDeep, "expression is nested too deeply to evaluate"});
    };
    // A tree deeper than MAX_EXPR_DEPTH is refused. Above IN_PLACE_DEPTH, the walk runs through
    // read_on_deep_stack, which is also given too_deep.
    if (expr.depth() > MAX_EXPR_DEPTH) return too_deep();
    if (expr.depth() > IN_PLACE_DEPTH) return base::read_on_deep_stack([&] { return eval(expr); }, too_deep);
    return eval(expr);
}

// The test is reflexive: every entity is in itself, even one absent from the store. Otherwise the
// store's strict ancestor test decides.
bool Evaluator::in_entity(const EntityUid& a, const EntityUid& b) const {
    return a == b || entities_.is_ancestor(a, b);
}

std::expected<Value, EvalError> Evaluator::eval(const Expr& e) const {
    // A thin dispatcher: each form has its own function, so that the frame
    // that recursion repeats stays small.
    switch (e.kind()) {
        case ExprKind::Lit: return e.literal_value();
        case ExprKind::Var:
            switch (e.var()) {
                case Var::Principal: return principal_;
                case Var::Action: return action_;
                case Var::Resource: return resource_;
                case Var::Context: return request_.context.value();
            }
            // Reached only for a Var value outside the four cases, and it ends at internal_error.
            break;
        case ExprKind::Slot: return unlinked_slot(e.slot());
        case ExprKind::If: return eval_if(e);
        case ExprKind::Not: return eval_not(e);
        case ExprKind::Neg: return eval_neg(e);
        case ExprKind::IsEmpty: return eval_is_empty(e);
        case ExprKind::GetAttr:
        case ExprKind::Has: return eval_attr(e);
        case ExprKind::Like: return eval_like(e);
        case ExprKind::Is:
        case ExprKind::IsIn: return eval_is(e);
        case ExprKind::Set: return eval_set(e);
        case ExprKind::Record: return eval_record(e);
        case ExprKind::ExtCall: return eval_ext(e);
        // Every kind not listed above is treated as a binary chain link.
        default: return eval_chain(e);
    }
    base::internal_error("evaluator met an expression kind it does not know");
}

std::expected<Value, EvalError> Evaluator::eval_if(const Expr& e) const {
    const auto& args = e.args();
    // Only the chosen branch is evaluated, so an error in the other branch is never raised.
    auto c = eval(*args[0]);
    if (!c) return c;
    const bool* b = c->as_bool();
    if (!b) return type_error("bool", *c);
    return eval(*args[*b ? 1 : 2]);
}

std::expected<Value, EvalError> Evaluator::eval_chain(const Expr& e) const {
    const Expr* first = e.args()[0].get();
    // When the left operand is not itself a link, the link is applied directly without touching
    // the stack.
    if (!is_chain_link(first->kind())) {
        auto a = eval(*first);
        if (!a) return a;
        return apply_link(e, std::move(*a));
    }
    // The links from `e` down to the chain's first operand, which is
    // evaluated first; each link then applies to the value below it. Nested
    // chains share the stack, above this one's links.
    const std::size_t base = links_.size();
    links_.push_back(&e);
    for (; is_chain_link(first->kind()); first = first->args()[0].get()) links_.push_back(first);
    auto v = eval(*first);
    // Links are applied from the innermost outward. For (a + b) + c the stack holds the outer link
    // and then the inner one, so a + b is formed first and c is added after. The first error stops
    // the loop and is returned.
    for (std::size_t i = links_.size(); i-- > base && v;) v = apply_link(*links_[i], std::move(*v));
    // Restores the stack to its size on entry, for any chain still waiting below this one.
    links_.resize(base);
    return v;
}

std::expected<Value, EvalError> Evaluator::eval_not(const Expr& e) const {
    const auto& args = e.args();
    auto a = eval(*args[0]);
    if (!a) return a;
    const bool* x = a->as_bool();
    if (!x) return type_error("bool", *a);
    return Value(!*x);
}

std::expected<Value, EvalError> Evaluator::eval_neg(const Expr& e) const {
    const auto& args = e.args();
    auto a = eval(*args[0]);
    if (!a) return a;
    const std::int64_t* x = a->as_long();
    if (!x) return type_error("long", *a);
    // Negation fails only for the smallest long, whose negation does not fit in 64 bits.
    auto r = base::checked_neg(*x);
    if (!r)
        return std::unexpected(EvalError{
            ErrorKind::ArithBoundsError,
            fmt::format("integer overflow while attempting to negate the value `{}`", *x)});
    return Value(*r);
}

std::expected<Value, EvalError> Evaluator::eval_is_empty(const Expr& e) const {
    const auto& args = e.args();
    auto a = eval(*args[0]);
    if (!a) return a;
    const SetElems* s = a->as_set();
    if (!s) return type_error("set", *a);
    return Value(s->empty());
}

std::expected<Value, EvalError> Evaluator::eval_attr(const Expr& e) const {
    const auto& args = e.args();
    auto a = eval(*args[0]);
    if (!a) return a;
    // GetAttr and Has share this walk, and Has changes only what a missing entity or attribute
    // gives. If a has no attribute b, then a has b.c gives false, while reading a.b fails with
    // AttrDoesNotExist.
    const bool is_has = e.kind() == ExprKind::Has;
    const auto& names = e.path();
    Value cur = std::move(*a);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const RecordMap* fields = nullptr;
        if (const auto* uid = cur.as_entity()) {
            const Entity* ent = entities_.find(*uid);
            if (!ent) {
                if (is_has) return Value(false);
                return std::unexpected(EvalError{ErrorKind::EntityDoesNotExist,
                                                 fmt::format("entity `{}` does not exist", uid->to_string())});
            }
            fields = &ent->attrs;
            auto it = fields->find(name);
            if (it == fields->end()) {
                if (is_has) return Value(false);
                return std::unexpected(
                    EvalError{ErrorKind::AttrDoesNotExist,
                              fmt::format("`{}` does not have the attribute `{}`", uid->to_string(), name)});
            }
            // Has answers true once the last name is found, without reading the attribute's value.
            if (is_has && i + 1 == names.size()) return Value(true);
            // The attribute is copied out of the store into the walk's current value.
            Value next = it->second;
            cur = std::move(next);
            continue;
        }
        // At every step, a value that is not an entity must be a record.
        fields = cur.as_record();
        if (!fields) return type_error("one of [record, entity]", cur);
        auto it = fields->find(name);
        if (it == fields->end()) {
            if (is_has) return Value(false);
            return std::unexpected(EvalError{ErrorKind::AttrDoesNotExist,
                                             fmt::format("record does not have the attribute `{}`", name)});
        }
        if (is_has && i + 1 == names.size()) return Value(true);
        Value next = it->second;  // `it` points into `cur` itself
        cur = std::move(next);
    }
    return cur;
}

std::expected<Value, EvalError> Evaluator::eval_like(const Expr& e) const {
    const auto& args = e.args();
    auto a = eval(*args[0]);
    if (!a) return a;
    const std::string* s = a->as_string();
    if (!s) return type_error("string", *a);
    return Value(wildcard_match(*s, e.pattern()));
}

std::expected<Value, EvalError> Evaluator::eval_is(const Expr& e) const {
    const auto& args = e.args();
    auto a = eval(*args[0]);
    if (!a) return a;
    const EntityUid* uid = a->as_entity();
    if (!uid) return type_error("entity", *a);
    // A uid of another type gives false before the target of an is-in is evaluated, so errors in
    // that target are not raised.
    if (!(uid->type == e.entity_type())) return Value(false);
    if (e.kind() == ExprKind::Is) return Value(true);
    auto b = eval(*args[1]);
    if (!b) return b;
    return in_target(*uid, *b);
}

std::expected<Value, EvalError> Evaluator::in_target(const EntityUid& uid,
                                                     const Value& target) const {
    if (const auto* one = target.as_entity()) return Value(in_entity(uid, *one));
    const SetElems* set = target.as_set();
    if (!set) return type_error("one of [set, entity]", target);
    // Every element must be an entity, even after a match.
    bool found = false;
    // An empty set gives false.
    for (const auto& x : *set) {
        const auto* t = x.as_entity();
        if (!t) return type_error("entity", x);
        // After a match, in_entity is no longer called, but the loop still checks the type of each
        // remaining element.
        found = found || in_entity(uid, *t);
    }
    return Value(found);
}

std::expected<Value, EvalError> Evaluator::eval_set(const Expr& e) const {
    const auto& args = e.args();
    std::vector<Value> elems;
    elems.reserve(args.size());
    for (const auto& a : args) {
        // Elements are evaluated left to right, and the first error is returned.
        auto v = eval(*a);
        if (!v) return v;
        elems.push_back(std::move(*v));
    }
    return Value::set(std::move(elems));
}

std::expected<Value, EvalError> Evaluator::eval_record(const Expr& e) const {
    const auto& args = e.args();
    RecordMap fields;
    const auto& keys = e.keys();
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto v = eval(*args[i]);
        if (!v) return v;
        // Keys arrive sorted and unique from Expr::record, and keys[i] belongs to args[i], so each
        // entry is appended at the end of the map.
        fields.emplace_hint(fields.end(), keys[i], std::move(*v));
    }
    return Value::record(std::move(fields));
}

std::expected<Value, EvalError> Evaluator::eval_ext(const Expr& e) const {
    const auto& args = e.args();
    // A constructor called on a string literal was already evaluated when the node was built, so
    // its operands are not evaluated again.
    if (e.constant()) return *e.constant();
    std::vector<Value> vals;
    vals.reserve(args.size());
    for (const auto& a : args) {
        auto v = eval(*a);
        if (!v) return v;
        vals.push_back(std::move(*v));
    }
    return apply_extension(e.function(), vals);
}

std::expected<Value, EvalError> Evaluator::apply_link(const Expr& e, Value left) const {
    const auto& args = e.args();
    if (e.kind() == ExprKind::And || e.kind() == ExprKind::Or) {
        const bool is_and = e.kind() == ExprKind::And;
        const bool* x = left.as_bool();
        if (!x) return type_error("bool", left);
        // Short-circuit: false for And, or true for Or, is already the answer, and the right
        // operand is never evaluated. Otherwise the right operand's value is the result, provided
        // it is a bool.
        if (*x != is_and) return Value(*x);
        auto b = eval(*args[1]);
        if (!b) return b;
        if (!b->as_bool()) return type_error("bool", *b);
        return b;
    }
    // Both operands first, left to right.
    const Value* a = &left;
    // The caller has already evaluated the left operand, so the right one follows it.
    auto b = eval(*args[1]);
    if (!b) return b;
    switch (e.kind()) {
        case ExprKind::Eq: return Value(*a == *b);
        case ExprKind::Less:
        case ExprKind::LessEq: {
            const bool strict = e.kind() == ExprKind::Less;
            // The left operand's type picks the comparison, and the right operand must have the
            // same type.
            if (const auto* x = a->as_long()) {
                const auto* y = b->as_long();
                if (!y) return type_error("long", *b);
                return Value(strict ? *x < *y : *x <= *y);
            }
            if (const auto* x = a->as_datetime()) {
                const auto* y = b->as_datetime();
                if (!y) return type_error("datetime", *b);
                return Value(strict ? *x < *y : *x <= *y);
            }
            if (const auto* x = a->as_duration()) {
                const auto* y = b->as_duration();
                if (!y) return type_error("duration", *b);
                return Value(strict ? *x < *y : *x <= *y);
            }
            return type_error("one of [long, datetime, duration]", *a);
        }
        case ExprKind::Add:
        case ExprKind::Sub:
        case ExprKind::Mul: {
            const auto* x = a->as_long();
            if (!x) return type_error("long", *a);
            const auto* y = b->as_long();
            if (!y) return type_error("long", *b);
            // Overflow in any of the three operations is an error, never a wrapped result.
            if (e.kind() == ExprKind::Add) {
                auto r = base::checked_add(*x, *y);
                if (!r) return overflow("add", *a, *b);
                return Value(*r);
            }
            if (e.kind() == ExprKind::Sub) {
                auto r = base::checked_sub(*x, *y);
                if (!r) return overflow("subtract", *a, *b);
                return Value(*r);
            }
            auto r = base::checked_mul(*x, *y);
            if (!r) return overflow("multiply", *a, *b);
            return Value(*r);
        }
        case ExprKind::In: {
            const auto* uid = a->as_entity();
            if (!uid) return type_error("entity", *a);
            return in_target(*uid, *b);
        }
        case ExprKind::Contains: {
            if (!a->as_set()) return type_error("set", *a);
            return Value(a->set_contains(*b));
        }
        case ExprKind::ContainsAll:
        case ExprKind::ContainsAny: {
            if (!a->as_set()) return type_error("set", *a);
            const SetElems* t = b->as_set();
            if (!t) return type_error("set", *b);
            if (e.kind() == ExprKind::ContainsAll) {
                // Every element of the right set must be in the left one, so an empty right set
                // gives true.
                for (const auto& x : *t)
                    if (!a->set_contains(x)) return Value(false);
                return Value(true);
            }
            // At least one element must be shared, so an empty right set gives false.
            for (const auto& x : *t)
                if (a->set_contains(x)) return Value(true);
            return Value(false);
        }
        case ExprKind::GetTag:
        case ExprKind::HasTag: {
            const auto* uid = a->as_entity();
            if (!uid) return type_error("entity", *a);
            const auto* key = b->as_string();
            if (!key) return type_error("string", *b);
            const Entity* ent = entities_.find(*uid);
            // HasTag gives false for an entity absent from the store, while GetTag fails on it.
            if (e.kind() == ExprKind::HasTag) return Value(ent && ent->tags.contains(*key));
            if (!ent)
                return std::unexpected(EvalError{ErrorKind::EntityDoesNotExist,
                                                 fmt::format("entity `{}` does not exist", uid->to_string())});
            auto it = ent->tags.find(*key);
            if (it == ent->tags.end())
                return std::unexpected(EvalError{
                    ErrorKind::TagDoesNotExist, fmt::format("`{}` does not have the tag `{}`", uid->to_string(), *key)});
            return it->second;
        }
        default: break;
    }
    // Reached when a kind that is not a binary link arrives here.
    base::internal_error("evaluator met an expression kind it does not know");
}

bool Evaluator::scope_holds(const ScopeConstraint& c, const EntityUid& uid) const {
    // The target is null when the constraint has no ref or its ref is not a uid, and then Eq, In
    // and IsIn do not hold.
    const auto target = [&]() -> const EntityUid* { return c.ref ? c.ref->as_uid() : nullptr; };
    switch (c.kind) {
        case ScopeConstraint::Kind::Any: return true;
        case ScopeConstraint::Kind::Eq: return target() && uid == *target();
        case ScopeConstraint::Kind::In: return target() && in_entity(uid, *target());
        // Is and IsIn read c.type without a check, so constraints of these kinds must carry a
        // type.
        case ScopeConstraint::Kind::Is: return uid.type == *c.type;
        case ScopeConstraint::Kind::IsIn: return uid.type == *c.type && target() && in_entity(uid, *target());
    }
    return false;
}

std::expected<bool, EvalError> Evaluator::satisfied(const Policy& policy) const {
    // Scopes are tested in the order principal, action, resource, and only then the condition. A
    // condition's error is therefore raised only for requests that its scope matches.
    if (!scope_holds(policy.principal(), request_.principal)) return false;
    const auto& action = policy.action();
    switch (action.kind) {
        case ActionConstraint::Kind::Any: break;
        case ActionConstraint::Kind::Eq:
            // Eq compares with the first uid, so such a constraint must hold at least one.
            if (!(request_.action == action.uids.front())) return false;
            break;
        case ActionConstraint::Kind::In: {
            bool any = false;
            // Holds when the request's action is one of the listed uids or a descendant of one of
            // them.
            for (const auto& u : action.uids) any = any || in_entity(request_.action, u);
            if (!any) return false;
        }
    }
    if (!scope_holds(policy.resource(), request_.resource)) return false;
    auto v = evaluate(*policy.condition());
    if (!v) return std::unexpected(v.error());
    const bool* b = v->as_bool();
    // A condition that evaluates to something other than a bool is a type error, not false.
    if (!b) return type_error("bool", *v);
    return *b;
}

std::expected<Value, EvalError> evaluate_constant(const Expr& expr) {
    // These are static, so every call shares one empty store and one value-initialized request.
    // Variables read that request, and every entity lookup finds nothing.
    static const Entities empty;
    static const Request none{};
    return Evaluator(none, empty).evaluate(expr);
}

std::expected<Context, Error> context_from_exprs(std::vector<std::pair<std::string, ExprPtr>> pairs) {
    std::vector<std::pair<std::string, Value>> values;
    for (auto& [k, e] : pairs) {
        auto v = evaluate_constant(*e);
        // Only the message of the first failing expression is kept.
        if (!v) return std::unexpected(Error{v.error().message});
        values.emplace_back(std::move(k), std::move(*v));
    }
    return Context::from_pairs(std::move(values));
}

std::expected<Entity, Error> entity_from_exprs(EntityUid uid, std::vector<std::pair<std::string, ExprPtr>> attrs,
                                               std::vector<EntityUid> parents,
                                               std::vector<std::pair<std::string, ExprPtr>> tags) {
    Entity out{std::move(uid), {}, std::move(parents), {}};
    // Attributes and then tags are filled by the same loop, and each pair names a source list and
    // its target map.
    for (auto [src, dst] : {std::pair{&attrs, &out.attrs}, std::pair{&tags, &out.tags}}) {
        for (auto& [k, e] : *src) {
            auto v = evaluate_constant(*e);
            if (!v) return std::unexpected(Error{v.error().message});
            // A key that is already present is rejected, and the first failure ends the build.
            if (!dst->emplace(k, std::move(*v)).second)
                return std::unexpected(Error{fmt::format("duplicate attribute `{}` of entity `{}`", k, out.uid.to_string())});
        }
    }
    return out;
}

}  // namespace cedar
