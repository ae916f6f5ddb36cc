// The compile step on a medium policy source: 50 policies, each with a
// temporal block (macro calls, `previous`, aggregates) and a plain condition,
// against a small Cedar schema and the default event schema. Then the inputs
// that multiply work, at the largest sizes the limits accept and just past
// them, and compile beside validation on a large source.
#include <benchmark/benchmark.h>

#include <string>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "base/internal_error.h"
#include "event_schema/relativize.h"
#include "validate/validate.h"

namespace {

constexpr std::string_view SCHEMA = R"(
namespace Shop {
  entity User { level: Long, team: String };
  entity Item { owner: User };
  action view appliesTo { principal: User, resource: Item, context: { input: { qty: Long, note: String } } };
  action buy appliesTo { principal: User, resource: Item, context: { input: { qty: Long, price: Long } } };
  action refund appliesTo { principal: User, resource: Item, context: { input: { qty: Long } } };
}
)";

std::string medium_source() {
    static const char* const ACTIONS[] = {"view", "buy", "refund"};
    std::string source;
    for (int i = 0; i < 50; ++i) {
        const std::string action = ACTIONS[i % 3];
        const std::string other = ACTIONS[(i + 1) % 3];
        const std::string event = "Shop::Action::\"" + other + "\"::request {}";
        std::string block;
        switch (i % 4) {
            case 0: block = "count_within(1h, " + event + ") >= " + std::to_string(i % 7 + 1); break;
            case 1: block = "previous within 10m Shop::Action::\"" + other + "\"::response {}"; break;
            case 2:
                block = "formerly within 1d (" + event + " && !(Shop::Action::\"" + action + "\"::error {}))";
                break;
            default:
                block = "sum_within(q, 2h, Shop::Action::\"buy\"::request { input.qty: q }) < " + std::to_string(100 + i);
                break;
        }
        source += "@id(\"rule" + std::to_string(i) + "\")\n";
        source += (i % 5 == 0 ? "forbid" : "permit");
        source += "(principal is Shop::User, action == Shop::Action::\"" + action + "\", resource)\n";
        source += "when { principal.level > " + std::to_string(i % 3) + " && context.input.qty < 1000 }\n";
        source += "unless { temporal { " + block + " } };\n";
    }
    return source;
}

void BM_CompileMediumSource(benchmark::State& state) {
    const std::string source = medium_source();
    const kestrum::ServiceSchema environment = kestrum::default_service_schema();
    for (auto _ : state) {
        auto program = kestrum::compile(source, environment, SCHEMA);
        if (!program) base::internal_error(program.error().display());
        benchmark::DoNotOptimize(program);
    }
}
BENCHMARK(BM_CompileMediumSource)->Unit(benchmark::kMillisecond);

void BM_ParseAndExpandMediumSource(benchmark::State& state) {
    const std::string source = medium_source();
    const kestrum::ServiceSchema environment = kestrum::default_service_schema();
    for (auto _ : state) benchmark::DoNotOptimize(kestrum::parse_and_expand(source, environment));
}
BENCHMARK(BM_ParseAndExpandMediumSource)->Unit(benchmark::kMillisecond);

void BM_LowerAndBuildMediumSource(benchmark::State& state) {
    const std::string source = medium_source();
    auto expanded = kestrum::parse_and_expand(source, kestrum::default_service_schema());
    if (!expanded) base::internal_error(expanded.error().display());
    for (auto _ : state) benchmark::DoNotOptimize(kestrum::lower_and_build(*expanded, SCHEMA));
}
BENCHMARK(BM_LowerAndBuildMediumSource)->Unit(benchmark::kMillisecond);

// What every module call pays before compiling: the default environment.
void BM_DefaultServiceSchema(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kestrum::default_service_schema());
}
BENCHMARK(BM_DefaultServiceSchema)->Unit(benchmark::kMicrosecond);

// ---- inputs that multiply work ----

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

constexpr std::string_view SMALL_SCHEMA =
    "entity User; entity Doc; action view appliesTo { principal: User, resource: Doc };";

// `depth` nested `previous` (or general `since`) under the default event
// schema, whose pin makes every level double (triple) the condition.
std::string nested_source(bool since, int depth) {
    std::string block = "Action::\"view\"::request {}";
    for (int i = 0; i < depth; ++i) {
        block = since ? "(context.a == 1) since within 1h (" + block + ")" : "previous within 1h (" + block + ")";
    }
    return "permit(principal, action == Action::\"view\", resource) when { temporal { " + block + " } };";
}

// Compiles and counts the outcome: accepted or refused by a limit.
void compile_counted(benchmark::State& state, const std::string& source, const std::string& schema) {
    const kestrum::ServiceSchema environment = kestrum::default_service_schema();
    bool accepted = false;
    for (auto _ : state) {
        auto program = kestrum::compile(source, environment, schema);
        accepted = program.has_value();
        benchmark::DoNotOptimize(program);
    }
    state.counters["accepted"] = accepted ? 1 : 0;
    state.counters["source_bytes"] = static_cast<double>(source.size());
    state.counters["schema_bytes"] = static_cast<double>(schema.size());
}

// Arg: nesting depth. 15 `previous` is the deepest the node budget accepts.
void BM_NestedPrevious(benchmark::State& state) {
    compile_counted(state, nested_source(false, static_cast<int>(state.range(0))), std::string(SMALL_SCHEMA));
}
BENCHMARK(BM_NestedPrevious)->Arg(10)->Arg(15)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond);

// Arg: nesting depth. 9 general `since` is the deepest accepted.
void BM_NestedSince(benchmark::State& state) {
    compile_counted(state, nested_source(true, static_cast<int>(state.range(0))), std::string(SMALL_SCHEMA));
}
BENCHMARK(BM_NestedSince)->Arg(6)->Arg(9)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond);

// 100 actions share a context type that doubles at each of `levels` levels;
// one temporal block makes every context inline.
std::string fan_out_schema(int levels, int actions) {
    std::string schema = "entity U;\n";
    for (int i = 0; i < levels; ++i) {
        schema += "type R" + std::to_string(i) + " = { a: R" + std::to_string(i + 1) + ", b: R" +
                  std::to_string(i + 1) + " };\n";
    }
    schema += "type R" + std::to_string(levels) + " = { a: Long };\n";
    for (int i = 0; i < actions; ++i) {
        schema += "action a" + std::to_string(i) + " appliesTo { principal: U, resource: U, context: R0 };\n";
    }
    return schema;
}

const std::string ONE_MONITOR =
    "permit(principal, action == Action::\"a0\", resource) when { temporal { "
    "formerly within 1h Action::\"a0\"::request {} } };";

// Arg: levels. 11 levels over 100 actions fit the context budget (about
// 6,000 type nodes an action); 12 and 14 do not.
void BM_FanOutContexts(benchmark::State& state) {
    compile_counted(state, ONE_MONITOR, fan_out_schema(static_cast<int>(state.range(0)), 100));
}
BENCHMARK(BM_FanOutContexts)->Arg(8)->Arg(11)->Arg(12)->Arg(14)->Unit(benchmark::kMillisecond);

// `monitors` forbid policies with one small temporal block each, over
// `actions` actions under the default event schema. Each monitor is small,
// but its pin condition names every expanded event (three per action), so
// the relativized program grows with monitors times actions.
std::string many_actions_schema(int actions) {
    std::string schema = "entity U;\n";
    for (int i = 0; i < actions; ++i) {
        schema += "action a" + std::to_string(i) + " appliesTo { principal: U, resource: U };\n";
    }
    return schema;
}

// A scoped policy names one of seven actions; an unscoped one applies to
// every action, whose contexts then each declare every monitor's attribute.
std::string many_monitors_source(bool since, int monitors, bool scoped = true) {
    const std::string block = since ? "Action::\"a1\"::request {} since within 1h Action::\"a0\"::request {}"
                                    : "previous within 1h Action::\"a0\"::request {}";
    std::string source;
    for (int i = 0; i < monitors; ++i) {
        const std::string action = scoped ? "action == Action::\"a" + std::to_string(i % 7) + "\"" : "action";
        source += "forbid(principal, " + action + ", resource) when { temporal { " + block + " } };\n";
    }
    return source;
}

// Compiles and reports the condition nodes of the relativized monitors, the
// bulk of the program's memory here.
void compile_many_monitors(benchmark::State& state, bool since) {
    const std::string source =
        many_monitors_source(since, static_cast<int>(state.range(0)), state.range(2) != 0);
    const std::string schema = many_actions_schema(static_cast<int>(state.range(1)));
    compile_counted(state, source, schema);
    auto program = kestrum::compile(source, kestrum::default_service_schema(), schema);
    std::uint64_t nodes = 0;
    if (program) {
        // The pin condition, shared by every monitor: a predicate per
        // expanded event, joined by `or`.
        nodes = 2 * program->expanded_events.events.size() - 1;
        for (const auto& monitor : program->monitors) nodes += kestrum::condition_node_count(monitor.condition);
    }
    state.counters["relativized_nodes"] = static_cast<double>(nodes);
}

// Args: monitors, actions, scoped (1) or not (0).
void many_monitor_args(benchmark::internal::Benchmark* b) {
    for (int scoped : {1, 0}) b->Args({300, 1000, scoped})->Args({500, 2000, scoped});
    b->Unit(benchmark::kMillisecond);
}

void BM_ManyPreviousMonitors(benchmark::State& state) { compile_many_monitors(state, false); }
BENCHMARK(BM_ManyPreviousMonitors)->Apply(many_monitor_args);

void BM_ManySinceMonitors(benchmark::State& state) { compile_many_monitors(state, true); }
BENCHMARK(BM_ManySinceMonitors)->Apply(many_monitor_args);

// What the compiled program costs the authorizer once prepared (setup, not
// timed): one decision per iteration, a request of `a0` by one principal a
// minute after the last. Arg: `since` monitors (1) or `previous` (0).
void BM_ManyMonitorsDecide(benchmark::State& state) {
    const bool since = state.range(0) != 0;
    auto program = kestrum::compile(many_monitors_source(since, 500), kestrum::default_service_schema(),
                                    many_actions_schema(2000));
    if (!program) base::internal_error(program.error().display());
    kestrum::PrepareOptions options;
    options.program = *std::move(program);
    auto authorizer = kestrum::Authorizer::with_options(std::move(options));
    if (!authorizer) base::internal_error(authorizer.error().display());
    std::int64_t timepoint = 0;
    for (auto _ : state) {
        kestrum::TraceEvent event = kestrum::event_from_action("Action::a0", "request");
        event = kestrum::set_principal_from_text(std::move(event), R"(U::"alice")");
        event = kestrum::set_resource_from_text(std::move(event), R"(U::"doc")");
        event.timepoint = timepoint += 60;
        auto response = authorizer->authorize(event);
        if (!response || !response->errors.empty()) base::internal_error("no clean decision");
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_ManyMonitorsDecide)->Arg(0)->Arg(1)->Iterations(50)->Unit(benchmark::kMillisecond);

// One context record of `fields` Long fields shared by `actions` actions.
std::string wide_schema(int fields, int actions) {
    std::string schema = "entity U;\ntype Ctx = { ";
    for (int i = 0; i < fields; ++i) schema += (i ? ", f" : "f") + std::to_string(i) + ": Long";
    schema += " };\n";
    for (int i = 0; i < actions; ++i) {
        schema += "action a" + std::to_string(i) + " appliesTo { principal: U, resource: U, context: Ctx };\n";
    }
    return schema;
}

// Args: fields, actions. 2000 x 400 fits the budget; 2000 x 2000 does not.
void BM_WideSharedContext(benchmark::State& state) {
    compile_counted(state, ONE_MONITOR,
                    wide_schema(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
}
BENCHMARK(BM_WideSharedContext)->Args({2000, 400})->Args({2000, 2000})->Unit(benchmark::kMillisecond);

// The same accepted input through validation and the schema text.
void BM_WideSharedContextValidate(benchmark::State& state) {
    auto program = kestrum::compile(ONE_MONITOR, kestrum::default_service_schema(), wide_schema(2000, 400));
    if (!program) base::internal_error(program.error().display());
    for (auto _ : state) benchmark::DoNotOptimize(kestrum::validate(*program));
}
BENCHMARK(BM_WideSharedContextValidate)->Unit(benchmark::kMillisecond);

void BM_WideSharedContextSchemaText(benchmark::State& state) {
    auto program = kestrum::compile(ONE_MONITOR, kestrum::default_service_schema(), wide_schema(2000, 400));
    if (!program) base::internal_error(program.error().display());
    for (auto _ : state) benchmark::DoNotOptimize(kestrum::cedar_schema_text(*program));
}
BENCHMARK(BM_WideSharedContextSchemaText)->Unit(benchmark::kMillisecond);

// A temporal block of `bytes` bytes ending in calls nested in arguments,
// whose reading doubles at each level: refused by the rule-call budget.
void BM_HostileTemporalBlock(benchmark::State& state) {
    const std::string pad = repeat("context.a == 1 && ", static_cast<int>(state.range(0)) / 18);
    const std::string source = "permit(principal, action, resource) when { temporal { " + pad + repeat("f(", 40) +
                               "?a" + repeat(")", 40) + " } };";
    compile_counted(state, source, std::string(SMALL_SCHEMA));
}
BENCHMARK(BM_HostileTemporalBlock)->Arg(22'000)->Arg(200'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The same with long blank runs inside the part that is read again and again.
void BM_HostileBlanks(benchmark::State& state) {
    const std::string blanks(static_cast<std::size_t>(state.range(0)) / 40, ' ');
    const std::string source = "permit(principal, action, resource) when { temporal { " +
                               repeat("f(" + blanks, 40) + "?a" + repeat(")", 40) + " } };";
    compile_counted(state, source, std::string(SMALL_SCHEMA));
}
BENCHMARK(BM_HostileBlanks)->Arg(200'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// 1,000 copies of a `def temporal` body that exhausts the budget alone.
void BM_HostileMacroBodies(benchmark::State& state) {
    const std::string body = "def temporal m(?a) { " + repeat("f(", 40) + "?a" + repeat(")", 40) + " };\n";
    compile_counted(state, repeat(body, 1000), std::string(SMALL_SCHEMA));
}
BENCHMARK(BM_HostileMacroBodies)->Unit(benchmark::kMillisecond);

// ---- compile beside validation ----

// `actions` actions over `types` entity types in a group hierarchy, and
// `policies` policies, each scoped to one action (every third through
// `principal in`) with a plain condition and a temporal block.
struct LargeInput {
    std::string schema;
    std::string source;
};

LargeInput large_input(int types, int actions, int policies) {
    LargeInput in;
    in.schema = "entity Group;\n";
    for (int i = 0; i < types; ++i) {
        in.schema += "entity E" + std::to_string(i) + " in [Group] { level: Long, name: String };\n";
    }
    for (int i = 0; i < actions; ++i) {
        in.schema += "action a" + std::to_string(i) + " appliesTo { principal: [E" + std::to_string(i % types) +
                     ", E" + std::to_string((i + 1) % types) + "], resource: [E" + std::to_string((i + 2) % types) +
                     "], context: { n: Long, s: String } };\n";
    }
    for (int i = 0; i < policies; ++i) {
        const std::string action = "a" + std::to_string(i % actions);
        const std::string other = "a" + std::to_string((i + 1) % actions);
        in.source += i % 3 == 0 ? "forbid(principal in Group::\"g\", " : "permit(principal, ";
        in.source += "action == Action::\"" + action + "\", resource)\n";
        in.source += "when { context.n > " + std::to_string(i % 5) + " && principal.level < 10 }\n";
        in.source += "unless { temporal { count_within(1h, Action::\"" + other + "\"::request {}) > " +
                     std::to_string(i % 7 + 1) + " } };\n";
    }
    return in;
}

// Args: entity types, actions, policies.
void BM_LargeCompile(benchmark::State& state) {
    const LargeInput in = large_input(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                      static_cast<int>(state.range(2)));
    compile_counted(state, in.source, in.schema);
}
BENCHMARK(BM_LargeCompile)->Args({200, 100, 1000})->Args({2000, 1000, 300})->Unit(benchmark::kMillisecond);

// Validation alone, of the program the same input compiles to.
void BM_LargeValidate(benchmark::State& state) {
    const LargeInput in = large_input(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                      static_cast<int>(state.range(2)));
    auto program = kestrum::compile(in.source, kestrum::default_service_schema(), in.schema);
    if (!program) base::internal_error(program.error().display());
    std::size_t findings = 0;
    for (auto _ : state) {
        auto report = kestrum::validate(*program);
        findings = report.errors.size() + report.warnings.size();
        benchmark::DoNotOptimize(report);
    }
    state.counters["findings"] = static_cast<double>(findings);
}
BENCHMARK(BM_LargeValidate)->Args({200, 100, 1000})->Args({2000, 1000, 300})->Unit(benchmark::kMillisecond);

}  // namespace
