// The state and results of lowering policy conditions to Cedar: the context
// one compile shares across all policies, the action and scope facts of the
// policy being lowered, and the two kinds of entries lowering hoists into the
// request context (temporal monitors and provider calls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cedar/names.h"
#include "cedarify/provider_declaration.h"
#include "extension/temporal/ast.h"
#include "parser/errors.h"

namespace kestrum {

// One converted argument of a provider call or of a method in its chain.
// The alternatives' order is the order the runtime reads.
struct ProviderArg {
    // An attribute path rooted at `context`, `principal` or `resource`.
    struct Path {
        std::vector<std::string> segments;
        bool operator==(const Path&) const = default;
    };
    struct Str {
        std::string text;
        bool operator==(const Str&) const = default;
    };
    // The text inside `decimal("...")`, unchecked.
    struct Decimal {
        std::string text;
        bool operator==(const Decimal&) const = default;
    };
    struct Set {
        std::vector<ProviderArg> elements;
        // Set when the policy wrote only constants in it and they were put
        // in the one order of a set, each value once, when the program was
        // prepared: a call then takes the set as it is.
        bool in_order = false;
        bool operator==(const Set&) const = default;
    };

    std::variant<Path, Str, std::int64_t, Decimal, bool, Set> form;

    bool operator==(const ProviderArg&) const = default;
};

// One step of a call's method chain.
struct ProviderMethod {
    std::string name;
    std::vector<ProviderArg> args;
    std::size_t start = 0;  // byte span of the method call in the policy source
    std::size_t end = 0;

    bool operator==(const ProviderMethod&) const = default;
};

// (namespace text, action id): the namespace of the action's entity type with
// its segments joined by "::" (empty for none) and the raw id, exactly as the
// schema fragment keys it (escapes decoded). Escape only when printing Cedar.
using ActionPair = std::pair<std::string, std::string>;

// The action constraint of a policy.
struct ActionScope {
    struct One {  // action == NS::Action::"id"
        std::string namespace_text;
        std::string action;
        bool operator==(const One&) const = default;
    };
    struct List {  // action in X, action in [X, Y, ...]: pairs in the order written
        std::vector<ActionPair> actions;
        bool operator==(const List&) const = default;
    };
    struct Any {
        bool operator==(const Any&) const = default;
    };
    std::variant<One, List, Any> value = Any{};

    bool operator==(const ActionScope&) const = default;
};

ActionScope action_scope_of(const cedar::ActionConstraint& constraint);

// What a principal or resource constraint says about the entity's type.
struct ScopeFilter {
    struct Any {  // no constraint, or one that names a template slot
        bool operator==(const Any&) const = default;
    };
    struct Is {  // `is T`, `is T in X`
        std::string entity_type;
        bool operator==(const Is&) const = default;
    };
    struct Uid {  // `== T::"id"` (descendants false), `in T::"id"` (true)
        std::string entity_type;
        bool descendants = false;
        bool operator==(const Uid&) const = default;
    };
    std::variant<Any, Is, Uid> value = Any{};

    bool operator==(const ScopeFilter&) const = default;
};

ScopeFilter scope_filter_of(const cedar::ScopeConstraint& constraint);

// One lowered `temporal` block; its result reaches Cedar as the Boolean
// attribute `context.<key>`.
struct TemporalMonitor {
    std::string key;                   // "{policy_id}__temporal_{n}"
    std::vector<ActionPair> actions;   // empty until action scopes are resolved
    ActionScope action_scope;
    ScopeFilter principal_filter;
    ScopeFilter resource_filter;
    TemporalCondition condition;       // as read; spans relative to the block's inner text
    std::uint64_t start = 0;           // the block's inner text in the policy source
    std::uint64_t end = 0;

    bool operator==(const TemporalMonitor&) const = default;
};

// One lowered provider call site; its result reaches Cedar as
// `context.providers.<key>`.
struct ProviderCall {
    std::vector<ActionPair> actions;  // empty until action scopes are resolved
    std::string key;                  // "{policy_id}_p_{n}"
    std::string output_type;          // Cedar schema type text of the result
    std::vector<std::string> path;    // the provider name split at "::"
    std::vector<ProviderArg> args;
    std::uint64_t start = 0;          // the call itself, without its method chain
    std::uint64_t end = 0;
    std::vector<ProviderMethod> methods;  // first applied first
    ActionScope action_scope;
    std::uint64_t span_offset = 0;    // added to the spans when findings are reported

    bool operator==(const ProviderCall&) const = default;
};

// State shared by every `lower_expr` of one compile.
struct LoweringContext {
    std::vector<TemporalMonitor> monitors;
    std::vector<ProviderCall> provider_calls;
    std::string policy_id;
    ScopeFilter principal_filter;
    ScopeFilter resource_filter;
    SharedSource source;
    std::uint64_t next_entry = 0;  // keys of one policy; reset per policy
    const ProviderDeclarations* provider_declarations = nullptr;  // absent when none declared
};

// Byte offsets into the policy source, end exclusive.
struct ByteSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    bool operator==(const ByteSpan&) const = default;
};

struct LoweringError {
    std::optional<ByteSpan> span;  // lowering always fills it
    std::string message;

    bool operator==(const LoweringError&) const = default;
};

// The `Cedarify` record of a lowering failure, located in `source`.
CedarifyError to_cedarify_error(const LoweringError& error, const SharedSource& source);

}  // namespace kestrum
