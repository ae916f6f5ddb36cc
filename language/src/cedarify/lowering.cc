/*
 * Turns a parsed Cedar policy's action, principal and resource constraints into the plain forms
 * lowering keeps, and a lowering error into a Cedarify error located in the policy source.
 */
#include "cedarify/lowering.h"

namespace kestrum {

namespace {

// The id stays raw, as the schema fragment stores it; only Cedar printers escape.
ActionPair action_pair(const cedar::EntityUid& uid) { return {uid.type.namespace_text(), uid.id}; }

}  // namespace

// An `==` constraint takes only its first uid and becomes Any when it has none. An `in` constraint
// keeps every uid in the order written, repeats included.
ActionScope action_scope_of(const cedar::ActionConstraint& constraint) {
    using Kind = cedar::ActionConstraint::Kind;
    switch (constraint.kind) {
        case Kind::Eq:
            if (!constraint.uids.empty()) {
                auto [ns, id] = action_pair(constraint.uids.front());
                return {ActionScope::One{std::move(ns), std::move(id)}};
            }
            break;
        case Kind::In: {
            ActionScope::List list;
            list.actions.reserve(constraint.uids.size());
            for (const auto& uid : constraint.uids) list.actions.push_back(action_pair(uid));
            return {std::move(list)};
        }
        case Kind::Any:
            break;
    }
    return {ActionScope::Any{}};
}

// `is` without a type, or `==`/`in` whose reference is not a uid (such as a template slot), falls
// through to Any.
ScopeFilter scope_filter_of(const cedar::ScopeConstraint& constraint) {
    using Kind = cedar::ScopeConstraint::Kind;
    switch (constraint.kind) {
        case Kind::Is:
        case Kind::IsIn:
            if (constraint.type) return {ScopeFilter::Is{constraint.type->to_string()}};
            break;
        case Kind::Eq:
        case Kind::In:
            if (constraint.ref) {
                if (const auto* uid = constraint.ref->as_uid()) {
                    return {ScopeFilter::Uid{uid->type.to_string(), constraint.kind == Kind::In}};
                }
            }
            break;
        case Kind::Any:
            break;
    }
    return {ScopeFilter::Any{}};
}

// The span's length is end minus start, clamped at zero. For example, a span (10, 4) yields start
// 10 and length 0.
CedarifyError to_cedarify_error(const LoweringError& error, const SharedSource& source) {
    CedarifyError out{error.message, std::nullopt};
    if (error.span) {
        const auto [start, end] = *error.span;
        out.loc = SourceLoc{SourceSpan{start, end > start ? end - start : 0}, source};
    }
    return out;
}

}  // namespace kestrum
