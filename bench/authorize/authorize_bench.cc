// One `Authorizer::authorize` of a compiled policy with a temporal block,
// against a history of 10,000 earlier events of the same principal (the
// default event schema's pin keeps other principals' events out): the
// temporal scan, the Cedar request and the decision together.
//
// The history is observed straight into the engine, so setting up costs no
// decisions. Each timed call adds its own event, so the history grows by the
// fixed iteration count during a run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "../prepared_authorizer.h"

namespace {

constexpr std::size_t HISTORY = 10000;
constexpr std::int64_t SECONDS_APART = 10;

constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input: { n: Long } } };
)";

// No error event ever matches, so every call scans the whole history.
constexpr std::string_view FORMERLY_POLICY = R"(
permit(principal, action, resource);
forbid(principal, action, resource) when { temporal { formerly within 1d Action::"view"::error {} } };
)";

// Counts the distinct positions of views within the hour (360 of them).
constexpr std::string_view COUNT_POLICY = R"(
permit(principal, action, resource) when {
    temporal { (count for (t: Timepoint). where (formerly within 1h (Action::"view"::request {} && tp(t)))) < 1000 }
};
)";

kestrum::TraceEvent view_request(std::int64_t timepoint) {
    kestrum::TraceEvent event = kestrum::event_from_action("Action::view", "request");
    event = kestrum::set_principal_from_text(std::move(event), R"(User::"alice")");
    event = kestrum::set_resource_from_text(std::move(event), R"(Doc::"d1")");
    event = kestrum::insert_arg_field(std::move(event), "input", "n", kestrum::Value::of_long(timepoint % 7));
    event = kestrum::insert_context_field(std::move(event), "input", "n", kestrum::Value::of_long(timepoint % 7));
    event.timepoint = timepoint;
    return event;
}

kestrum::Authorizer authorizer_with_history(std::string_view policy) {
    auto engine = std::make_unique<kestrum::HistoryTemporalEngine>();
    for (std::size_t k = 0; k < HISTORY; ++k) engine->observe(view_request(static_cast<std::int64_t>(k) * SECONDS_APART));
    return bench::prepared_authorizer(policy, SCHEMA, std::move(engine));
}

void run(benchmark::State& state, std::string_view policy) {
    kestrum::Authorizer authorizer = authorizer_with_history(policy);
    const kestrum::TraceEvent event = view_request(static_cast<std::int64_t>(HISTORY) * SECONDS_APART);
    for (auto _ : state) {
        auto response = authorizer.authorize(event);
        if (!response || response->decision != kestrum::Decision::Allow) {
            state.SkipWithError("the request was not allowed");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
}

void BM_AuthorizeFormerly10k(benchmark::State& state) { run(state, FORMERLY_POLICY); }
void BM_AuthorizeCount10k(benchmark::State& state) { run(state, COUNT_POLICY); }

BENCHMARK(BM_AuthorizeFormerly10k)->Iterations(100)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuthorizeCount10k)->Iterations(100)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace
