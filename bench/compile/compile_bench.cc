// The compile step on a medium policy source: 50 policies, each with a
// temporal block (macro calls, `previous`, aggregates) and a plain condition,
// against a small Cedar schema and the default event schema.
#include <benchmark/benchmark.h>

#include <string>

#include "api/compile.h"
#include "base/internal_error.h"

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

}  // namespace
