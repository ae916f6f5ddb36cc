// Requests as the Python module builds them (one per line, see
// `read_requests`) into an authorizer with a history, one and partitioned,
// each beside an authorizer judged by the plain evaluator: after every
// request both must agree on every monitor and on the response. The module's
// own authorizer, whose history keeps only what its fixed monitors read, must
// answer as one that keeps every event whole. An optional first part, before
// a "%%" line, replaces the fixed policies.
#include <fmt/format.h>

#include "api/compile.h"
#include "differential.h"
#include "fixtures.h"
#include "harness.h"

namespace fuzz {

namespace {

// Counts, sums and distinct values over the requests' inputs, a `previous`,
// a `since` and a look-back nested around one shared variable.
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
    static const kestrum::CompiledProgram fixed = must_compile(LIVE_POLICIES, environment);
    const auto parts = split_parts(input, 2);
    if (parts.size() == 1) {
        const auto requests = read_requests(parts[0]);
        authorize_paired(fixed, requests);
        authorize_kept(fixed, requests);
        return;
    }
    auto program = kestrum::compile(parts[0], environment, POLICY_SCHEMA);
    if (!program) return;
    const auto requests = read_requests(parts[1]);
    authorize_paired(*program, requests);
    authorize_kept(*program, requests);
}

}  // namespace fuzz
