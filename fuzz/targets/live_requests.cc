// Requests as the Python module builds them (one per line, see
// `read_requests`) into an authorizer with a history, one and partitioned,
// each beside an authorizer judged by the plain evaluator: after every
// request both must agree on every monitor and on the response. The module's
// own authorizer, whose history keeps only what its fixed monitors read, must
// answer as one that keeps every event whole. Inputs are read by the types
// the schema declares (typed forms, misfits), as the module reads them. An
// optional first part, before a "%%" line, replaces the fixed policies.
#include <fmt/format.h>

#include "api/compile.h"
#include "differential.h"
#include "fixtures.h"
#include "harness.h"

namespace fuzz {

namespace {

// The fixture's schema, with typed inputs that the policies and the history
// compare.
constexpr std::string_view LIVE_SCHEMA = R"(
entity User { level: Long };
entity Doc;
action view appliesTo {
    principal: User, resource: Doc,
    context: { input: { n: Long, ip?: ipaddr, level?: decimal, owner?: User, tags?: Set<String>,
                        when?: datetime, span?: duration, meta?: { note: String } } }
};
action edit appliesTo { principal: User, resource: Doc };
)";

// Counts, sums and distinct values over the requests' inputs, a `previous`,
// a `since`, a look-back nested around one shared variable, and typed inputs
// in conditions and predicates.
constexpr std::string_view LIVE_POLICIES = R"(
permit(principal, action == Action::"view", resource) when {
    temporal { (count_within(1h, Action::"view"::request {})) < 3 }
};
permit(principal, action == Action::"edit", resource) when {
    temporal {
        (sum_within(n, 1h, Action::"view"::request { input.n: n })) < 10 &&
        !(previous within 1m Action::"edit"::request {})
    }
};
forbid(principal, action, resource) when {
    temporal {
        exists (k: Long). (formerly within 1h (Action::"view"::request { input.n: k } &&
                                               previous within 1h Action::"view"::request { input.n: k }))
    }
};
forbid(principal, action == Action::"view", resource) when {
    temporal { Action::"view"::request {} since within 10m Action::"edit"::request {} }
};
forbid(principal, action == Action::"view", resource) when {
    context.input has ip && context.input.ip.isInRange(ip("10.0.0.0/8")) &&
    temporal { (count_within(1h, Action::"view"::request { input.ip: context.input.ip })) > 1 }
};
forbid(principal, action == Action::"view", resource) when {
    context.input has level && context.input.level.greaterThan(decimal("2.5"))
};
forbid(principal, action == Action::"view", resource) when {
    context.input has owner && context.input.owner == User::"mallory"
};
)";

// More than the plain evaluator can check, fewer than make an input slow.
constexpr std::size_t MAX_KEPT_EVENTS = 64;

void authorize_kept(const kestrum::CompiledProgram& program, const std::vector<kestrum::TraceEvent>& events) {
    kestrum::Authorizer whole = kestrum::Authorizer::create(program);
    kestrum::Authorizer kept = kestrum::Authorizer::create(program, kestrum::HistoryTemporalEngine::Monitors::Fixed);
    for (std::size_t k = 0; k < events.size() && k < MAX_KEPT_EVENTS; ++k) {
        if (whole.authorize(events[k]) != kept.authorize(events[k])) {
            fail("responses disagree", fmt::format("a history kept to its monitors' reads, after event {}", k));
        }
    }
}

}  // namespace

void fuzz_one(std::string_view input) {
    static const kestrum::ServiceSchema environment = kestrum::default_service_schema();
    static const kestrum::CompiledProgram fixed =
must_compile(LIVE_POLICIES, environment, LIVE_SCHEMA);
    static const kestrum::RequestTypes fixed_types = kestrum::Authorizer::create(fixed).request_types();
    const auto parts = split_parts(input, 2);
    if (parts.size() == 1) {
        const auto requests = read_requests(parts[0], &fixed_types);
        authorize_paired(fixed, requests);
        authorize_kept(fixed, requests);
        return;
    }
    auto program = kestrum::compile(parts[0], environment, LIVE_SCHEMA);
    if (!program) return;
    const kestrum::RequestTypes types = kestrum::Authorizer::create(*program).request_types();
    const auto requests = read_requests(parts[1], &types);
    authorize_paired(*program, requests);
    authorize_kept(*program, requests);
}

}  // namespace fuzz
