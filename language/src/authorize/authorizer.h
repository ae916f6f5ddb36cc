// The prepared, stateful decision maker: one compiled program with its policy
// engine, its temporal engine (which keeps the event history) and an optional
// provider resolver.
//
// `authorize` records every event and, for an event of a decision kind,
// checks the request against the policy schema as Cedar validates requests
// (a declared action, principal and resource types it applies to, the
// caller's context entries of their declared types), builds the Cedar request
// (the event's context, every monitor's result and every provider call's
// value) and has the policy engine decide. It fails closed: once the kind
// says a decision is due, every failure, a request that does not fit the
// schema among them, is a Deny whose one error says what went wrong.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/program.h"
#include "authorize/backends.h"
#include "cedar/entities.h"
#include "error/error.h"
#include "interpreter/request.h"
#include "interpreter/value.h"

namespace kestrum {

struct Response {
    // (policy id, its position in the program's `policy_ids`) per determining policy.
    std::vector<std::pair<std::string, std::size_t>> reasons;
    std::vector<std::string> errors;
    Decision decision = Decision::Deny;

    bool operator==(const Response&) const = default;
};

struct PrepareOptions {
    CompiledProgram program;
    std::unique_ptr<PolicyEngine> policy_engine;          // null: the built-in Cedar engine
    std::unique_ptr<TemporalEngine> temporal_engine;      // null: the built-in history engine
    std::unique_ptr<ProviderResolver> provider_resolver;  // null: every call runs its script
    bool partitioned = false;  // one history per universal-pin key
};

// One descriptor per expanded event, in order; fields sorted by dotted path.
std::vector<EventDescriptor> build_event_descriptors(const std::vector<ExpandedEvent>& events);

class Authorizer {
public:
    // The built-in backends, no resolver, one history. Cannot fail. An owner
    // that never changes the program may let the history keep of each event
    // only what the monitors read (`Monitors::Fixed`); decisions are the same.
    static Authorizer create(CompiledProgram program,
                             HistoryTemporalEngine::Monitors monitors = HistoryTemporalEngine::Monitors::MayChange);
    // Fails with the backends' preparation errors, or `PartitioningUnsupported`.
    static std::expected<Authorizer, Error> with_options(PrepareOptions options);

    Authorizer(Authorizer&&) noexcept = default;
    Authorizer& operator=(Authorizer&&) noexcept = default;

    // No response when the event's kind is not a decision kind. The event
    // enters the history in every case; when it cannot (no stack could be
    // had to walk it), this and every later decision is a Deny.
    std::optional<Response> authorize(const TraceEvent& event);
    // The answer for an event of `kind` that never reached `authorize`, its
    // caller having failed to run (`why`): as for an event that could not
    // enter the history, a Deny when the kind decides, and every later
    // decision a Deny.
    std::optional<Response> lose(std::string_view kind, std::string_view why);

    const CompiledProgram& program() const { return program_; }
    const PolicyEngine& policy_engine() const { return *policy_engine_; }
    const TemporalEngine& temporal_engine() const { return *temporal_engine_; }
    const ProviderResolver* provider_resolver() const { return provider_resolver_.get(); }
    // What the policy schema declares of requests, for reading their inputs.
    const RequestTypes& request_types() const { return request_types_; }
    // Whether an event of this kind is decided, not only recorded.
    bool decides(const std::string& kind) const { return program_.decision_kinds.contains(kind); }

private:
    Authorizer(CompiledProgram program, std::unique_ptr<PolicyEngine> policy_engine,
               std::unique_ptr<TemporalEngine> temporal_engine,
               std::unique_ptr<ProviderResolver> provider_resolver);
    // One that denies every decision, for `broken`, its backends unprepared.
    Authorizer(CompiledProgram program, std::unique_ptr<TemporalEngine> temporal_engine, std::string broken);

    // The bodies of `with_options` and `authorize`, on a stack with room.
    static std::expected<Authorizer, Error> prepare(PrepareOptions options);
    std::optional<Response> authorize_here(const TraceEvent& event);

    // The decision for an event of a decision kind, or the one failure text.
    std::expected<Response, std::string> decide(const TraceEvent& event);
    // The request against the policy schema (`declared`: what it declares of
    // the action, null when nothing); "request does not fit the policy
    // schema: {}" with what did not fit.
    std::expected<void, std::string> check_request(const cedar::EntityUid& principal, const cedar::EntityUid& action,
                                                   const cedar::EntityUid& resource,
                                                   const RequestTypes::Declared* declared,
                                                   const cedar::RecordMap& inputs) const;
    // The values of every provider call, keyed by call key.
    std::expected<ValueMap, std::string> provider_values(const TraceEvent& event);

    CompiledProgram program_;
    std::unique_ptr<PolicyEngine> policy_engine_;
    std::unique_ptr<TemporalEngine> temporal_engine_;
    std::unique_ptr<ProviderResolver> provider_resolver_;
    RequestTypes request_types_;
    // The schema's actions with their ancestors, made once and shared by
    // every decision's store; or why they could not be.
    std::expected<std::shared_ptr<const cedar::Entities>, cedar::Error> actions_;
    std::string broken_;  // why every decision is a Deny; empty while none is
};

}  // namespace kestrum
