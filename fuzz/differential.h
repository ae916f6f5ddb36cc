// The default temporal engine checked against the plain evaluator, for the
// targets that drive an authorizer or an engine event by event.
//
// `check_same_results` compares the two engines after an event; a difference
// is a finding. `PairedAuthorizer` runs one authorizer on each engine with
// the same options and also requires the same responses, so a monitor result
// that is right but reaches the decision wrongly is caught as well.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/program.h"
#include "authorize/authorizer.h"
#include "authorize/backends.h"
#include "authorize/plain_engine.h"

namespace fuzz {

// Histories longer than this are not checked further: the plain evaluator
// costs a power of the history length per nested look-back, and a fuzzed
// input must stay fast enough to run thousands of times a second.
inline constexpr std::size_t MAX_CHECKED_EVENTS = 16;
// Programs whose look-backs nest deeper than this are run on the default
// engine alone: the plain evaluator's cost is the history length to the
// power of the depth, so a timeout there would hide the default engine's own.
inline constexpr std::size_t MAX_CHECKED_NESTING = 3;

// Whether every monitor of the program (relativized and scoped) nests its
// look-backs at most MAX_CHECKED_NESTING deep.
bool checkable(const kestrum::CompiledProgram& program);

using kestrum::PlainTemporalEngine;

// Both engines' results at the newest event; stops the process on the first
// difference, naming `where` and the monitor. Each engine must have observed
// the same events and been prepared with the same monitors.
void check_same_results(const kestrum::TemporalEngine& engine, const PlainTemporalEngine& plain,
                        std::string_view where);

// Makes the resolver each authorizer of a pair gets; called once per side,
// the default engine's first.
using ResolverFactory = std::function<std::unique_ptr<kestrum::ProviderResolver>()>;

// Two authorizers of one program, the default engine's and the plain one's;
// the default engine's alone when the program is not `checkable`.
class PairedAuthorizer {
public:
    // Stops the process when either side fails to prepare (neither should).
    static PairedAuthorizer make(const kestrum::CompiledProgram& program, bool partitioned,
                                 const ResolverFactory& resolver = {});

    // The default side's response, once both sides agreed on the monitors
    // and on the response.
    std::optional<kestrum::Response> authorize(const kestrum::TraceEvent& event);
    // Whether MAX_CHECKED_EVENTS events were authorized; callers stop then.
    bool full() const { return events_ >= MAX_CHECKED_EVENTS; }
    // What the program's schema declares, for reading events as replay does.
    const kestrum::RequestTypes& request_types() const { return fast_.request_types(); }

private:
    PairedAuthorizer(kestrum::Authorizer fast, std::optional<kestrum::Authorizer> plain, bool partitioned)
        : fast_(std::move(fast)), plain_(std::move(plain)), partitioned_(partitioned) {}

    kestrum::Authorizer fast_;
    std::optional<kestrum::Authorizer> plain_;
    bool partitioned_;
    std::size_t events_ = 0;
};

// Replays the events through a single and a partitioned pair.
void authorize_paired(const kestrum::CompiledProgram& program, const std::vector<kestrum::TraceEvent>& events,
                      const ResolverFactory& resolver = {});

// The same for the events of a trace: each read first as `replay_trace`
// reads it (`read_recorded_event`), its context and its entities' attributes
// by the types the schema declares.
void authorize_recorded(const kestrum::CompiledProgram& program, const std::vector<kestrum::TraceEvent>& events);

}  // namespace fuzz
