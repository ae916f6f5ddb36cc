// One request as `NativeAuthorizer.authorize_request` makes it, without the
// Python call: the request event built from its four texts, its input read
// by the types the schema declares, then `Authorizer::authorize` (which
// checks the request against the schema) under a trivial policy, by input
// size. The history
// either keeps every event whole (`MayChange`, as an authorizer whose
// monitors may still change must) or only what the monitors read (`Fixed`,
// as the Python module's authorizers do, whose requests then carry no other
// argument fields). Each timed call adds its event to
// the history, as every call of the module does.
//
// compare_cedarpy.py beside this file times the module itself against
// cedarpy's `is_authorized`.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/compile.h"
#include "base/deep_stack.h"
#include "authorize/authorizer.h"
#include "interpreter/request.h"

namespace {

// The schema declaring `input` as `input_type` (no context when empty).
std::string schema(std::string_view input_type) {
    std::string context;
    if (!input_type.empty()) context = ", context: { input: " + std::string(input_type) + " }";
    return "entity User;\nentity Document;\naction view appliesTo { principal: User, resource: Document" + context +
           " };\n";
}
constexpr std::string_view TRIVIAL = R"(permit(principal, action == Action::"view", resource);)";
// The same decisions, plus a monitor that reads one field of the input.
constexpr std::string_view ONE_MONITOR = R"(
permit(principal, action == Action::"view", resource);
forbid(principal, action == Action::"view", resource)
when temporal { formerly within 1m Action::"view"::request{ input.field0000: "no such value" } };
)";

// A flat record of `keys` members: numbers, texts and booleans in turn.
std::string flat_input(std::int64_t keys) {
    std::string out = "{";
    for (std::int64_t k = 0; k < keys; ++k) {
        if (k > 0) out += ", ";
        char name[32];
        std::snprintf(name, sizeof name, "\"field%04lld\": ", static_cast<long long>(k));
        out += name;
        switch (k % 3) {
            case 0: out += std::to_string(k); break;
            case 1: out += "\"value " + std::to_string(k) + "\""; break;
            default: out += k % 2 == 0 ? "true" : "false"; break;
        }
    }
    return out + "}";
}

// The declared type of `flat_input(keys)`.
std::string flat_type(std::int64_t keys) {
    if (keys == 0) return {};
    std::string out = "{ ";
    for (std::int64_t k = 0; k < keys; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "%sfield%04lld: ", k > 0 ? ", " : "", static_cast<long long>(k));
        out += name;
        out += k % 3 == 0 ? "Long" : k % 3 == 1 ? "String" : "Bool";
    }
    return out + " }";
}

// About 1.2 KB: a user with 20 groups and 20 tags, a document, an address.
std::string nested_input() {
    std::string groups, tags;
    for (int k = 0; k < 20; ++k) {
        char piece[64];
        std::snprintf(piece, sizeof piece, "%s\"group-engineering-team-%02d\"", k ? ", " : "", k);
        groups += piece;
        std::snprintf(piece, sizeof piece, "%s\"tag-project-%02d\"", k ? ", " : "", k);
        tags += piece;
    }
    return R"({"user": {"id": "alice@example.com", "department": "engineering", "groups": [)" + groups +
           R"(], "tags": [)" + tags +
           R"(], "level": 7, "active": true}, "document": {"id": "doc-4711", "owner": "bob@example.com", )"
           R"("classification": "internal", "size": 52311, "folder": "projects/kestrum"}, "ip": "10.20.30.40"})";
}

// The declared type of `nested_input()`: its address an ipaddr.
constexpr std::string_view NESTED_TYPE =
    "{ user: { id: String, department: String, groups: Set<String>, tags: Set<String>, level: Long, active: Bool }, "
    "document: { id: String, owner: String, classification: String, size: Long, folder: String }, ip: ipaddr }";

kestrum::Authorizer authorizer(std::string_view policy, kestrum::HistoryTemporalEngine::Monitors monitors,
                               std::string_view input_type) {
    auto program = kestrum::compile(policy, kestrum::default_service_schema(), schema(input_type));
    if (!program) {
        std::fprintf(stderr, "compile: %s\n", program.error().display().c_str());
        std::abort();
    }
    return kestrum::Authorizer::create(*std::move(program), monitors);
}

// With `own_stack`, each request runs on a stack started for it, as the
// module runs a call from a thread with too little stack left.
void run(benchmark::State& state, std::string_view policy, kestrum::HistoryTemporalEngine::Monitors monitors,
         const std::string& input, std::string_view input_type, bool own_stack = false) {
    kestrum::Authorizer decider = authorizer(policy, monitors, input_type);
    // As the module does: with fixed monitors a request carries only the
    // argument fields the history keeps.
    const kestrum::FieldSelection* kept_args = decider.temporal_engine().fields_kept();
    const auto request = [&]() -> std::string {
        auto event = kestrum::build_request("Action::view", R"(User::"alice")", R"(Document::"doc")", input, kept_args,
                                            &decider.request_types());
        if (!event) return event.error();
        auto response = decider.authorize(*event);
        if (!response || response->decision != kestrum::Decision::Allow) return "the request was not allowed";
        benchmark::DoNotOptimize(response);
        return {};
    };
    for (auto _ : state) {
        std::string failed = "no thread could be started";
        if (own_stack) {
            base::run_on_deep_stack([&] { failed = request(); });
        } else {
            failed = request();
        }
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

using Monitors = kestrum::HistoryTemporalEngine::Monitors;

void BM_FlatWhole(benchmark::State& state) {
    run(state, TRIVIAL, Monitors::MayChange, flat_input(state.range(0)), flat_type(state.range(0)));
}
void BM_FlatFixed(benchmark::State& state) {
    run(state, TRIVIAL, Monitors::Fixed, flat_input(state.range(0)), flat_type(state.range(0)));
}
void BM_FlatFixedOneMonitor(benchmark::State& state) {
    run(state, ONE_MONITOR, Monitors::Fixed, flat_input(state.range(0)), flat_type(state.range(0)));
}
void BM_FlatFixedOnItsOwnStack(benchmark::State& state) {
    run(state, TRIVIAL, Monitors::Fixed, flat_input(state.range(0)), flat_type(state.range(0)), true);
}
// What every entry asks before it runs: whether the caller's stack has room.
void BM_EntryRoomCheck(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(base::has_entry_room());
}
void BM_NestedWhole(benchmark::State& state) { run(state, TRIVIAL, Monitors::MayChange, nested_input(), NESTED_TYPE); }
void BM_NestedFixed(benchmark::State& state) { run(state, TRIVIAL, Monitors::Fixed, nested_input(), NESTED_TYPE); }

// Fixed iteration counts keep the history each run leaves behind alike.
BENCHMARK(BM_FlatWhole)->Arg(0)->Arg(10)->Arg(300)->Arg(1000)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlatFixed)->Arg(0)->Arg(10)->Arg(300)->Arg(1000)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlatFixedOnItsOwnStack)->Arg(0)->Arg(10)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EntryRoomCheck)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_FlatFixedOneMonitor)->Arg(300)->Arg(1000)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NestedWhole)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NestedFixed)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
