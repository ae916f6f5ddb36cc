// The two results of the compile step: the `ExpandedProgram` (policies
// parsed, macro library merged, every macro call expanded) and the
// `CompiledProgram` that validation, the authorizer and the Python module
// read. A `CompiledProgram` is immutable once built.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cedar/policy.h"
#include "cedar/schema.h"
#include "cedar/schema_fragment.h"
#include "cedarify/lowering.h"
#include "cedarify/provider_declaration.h"
#include "event_schema/expand.h"
#include "parser/ast.h"
#include "parser/errors.h"
#include "service_schema/service_schema.h"

namespace kestrum {

using ExpandedEvents = ExpandedEventSchema;

struct ExpandedProgram {
    PolicyFile parsed;     // policies in source order, every macro call replaced
    ServiceSchema schema;  // a copy of the compile environment
    SharedSource source;   // the policy source; every later location points into it
    std::vector<SpannedError> macro_captures = {};  // found before expansion (macros/capture.h)
};

// A lowered provider call site with its actions resolved and its
// declaration, when the host declared the provider.
struct ResolvedProviderCall {
    std::vector<ActionPair> actions;
    std::string key;                // "{policy_id}_p_{n}": the attribute of `context.providers`
    std::vector<std::string> path;  // the provider name split at "::"
    std::vector<ProviderArg> args;
    std::uint64_t start = 0;  // the call itself, without its method chain
    std::uint64_t end = 0;
    std::vector<ProviderMethod> methods;  // first applied first
    ActionScope action_scope;
    std::uint64_t span_offset = 0;
    std::optional<ProviderDeclaration> declaration;  // found under `path` joined with "::"

    // The provider name as declarations key it.
    std::string provider_name() const;

    bool operator==(const ResolvedProviderCall&) const = default;
};

struct CompiledProgram {
    cedar::PolicySet policy_set;              // one static policy per source policy, under its id
    cedar::Schema schema;                     // built from `schema_fragment`
    cedar::SchemaFragment schema_fragment;    // base schema plus temporal and provider attributes
    std::vector<TemporalMonitor> scoped_monitors;  // lowering order; pin arguments attached
    std::vector<TemporalMonitor> monitors;         // relativized when `universal_pins` is non-empty
    std::vector<EventPin> universal_pins;          // canonical pins every expanded event has
    std::vector<ResolvedProviderCall> provider_calls;  // lowering order
    std::vector<std::string> policy_ids;           // source order: "policy_0", "policy_1", ...
    std::vector<ByteSpan> policy_spans;            // parallel to `policy_ids`
    SharedSource source;                           // the policy source
    ExpandedEvents expanded_events;
    std::set<std::string> decision_kinds;          // kinds of the `decision` events, byte order
    std::vector<SpannedError> macro_captures;      // validation reports them
};

}  // namespace kestrum
