// Recogniser throughput on large generated inputs (bytes/s is the figure).
#include <string>

#include <benchmark/benchmark.h>

#include "event_schema/grammar.h"

namespace {

std::string large_event_schema(int events) {
    std::string s = "max_window = 30d\n";
    for (int i = 0; i < events; ++i) {
        s += "// event number " + std::to_string(i) + "\n";
        s += (i % 3 == 0 ? "decision event <A>::kind" : "event <A>::kind") + std::to_string(i) + " {\n";
        s += "    ...inputs(A),\n    ...outputs(A),\n";
        s += "    pin callerPrincipal: principalType(A) = principal,\n";
        s += "    owner:             resourceType(A) = resource.owner.id,\n";
        s += "    requestId:         String = context.request.id,\n";
        s += "    nested:            { a: Long, b: { c: Ns::Sub::Type, d: Bool }, },\n";
        s += "    sessionId:         String,\n}\n\n";
    }
    return s;
}

void BM_EventSchema(benchmark::State& state) {
    const std::string text = large_event_schema(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = kestrum::EventSchemaGrammar::parse(kestrum::EventSchemaRule::schema_entry, text);
        if (!r) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EventSchema)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
