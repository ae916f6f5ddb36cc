// Requests as the Python module builds them (one per line, see
// `read_requests`) into an authorizer with a history, one and partitioned,
// each beside an authorizer judged by the plain evaluator: after every
// request both must agree on every monitor and on the response. An optional
// first part, before a "%%" line, replaces the fixed policies.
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

}  // namespace

void fuzz_one(std::string_view input) {
    static const kestrum::ServiceSchema environment = kestrum::default_service_schema();
    static const kestrum::CompiledProgram fixed = must_compile(LIVE_POLICIES, environment);
    const auto parts = split_parts(input, 2);
    if (parts.size() == 1) {
        authorize_paired(fixed, read_requests(parts[0]));
        return;
    }
    auto program = kestrum::compile(parts[0], environment, POLICY_SCHEMA);
    if (program) authorize_paired(*program, read_requests(parts[1]));
}

}  // namespace fuzz
