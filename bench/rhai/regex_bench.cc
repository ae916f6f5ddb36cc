// Regular-expression work of provider scripts against the operation limit:
// a hostile loop (a pattern whose every search looks ahead to the end of a
// text just under 1 KiB) runs on the provider engine until "Too many
// operations", beside the plain million-operation loop. The counter
// `s_at_limit` extrapolates each run to the provider engine's limit of
// 1,000,000 operations, so the two can be compared side by side.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "extension/provider/script_engine.h"

namespace {

// A provider script of about 1.2 KB: 1,023 pseudo-random bytes of "a" and
// "b" as a literal, then `groups` times `(a|b)` after the starred one.
std::string hostile_script(int groups_count) {
    std::string text;
    std::uint32_t x = 1;
    for (int i = 0; i < 1023; ++i) {
        x = x * 1103515245u + 12345u;
        text += (x >> 16) % 2 == 0 ? 'b' : 'a';
    }
    std::string groups;
    for (int i = 0; i < groups_count; ++i) groups += "(a|b)";
    // Every search of the optional group scans to the end of t for a "c".
    return "fn evaluate() {\n"
           "    let t = \"" + text + "\";\n"
           "    let n = 0;\n"
           "    loop { n += regex_count(\"[ab](?:(a|b)*a" + groups + "c)?\", t); }\n"
           "}\n";
}

const std::string PLAIN_LOOP = "fn evaluate() { let i = 0; loop { i += 1; } }";

// Runs `text` until it fails at `state.range(0)` operations.
void run_to_limit(benchmark::State& state, const std::string& text) {
    rhai::Engine engine = kestrum::build_script_engine();
    const auto limit = static_cast<std::uint64_t>(state.range(0));
    engine.limits().max_operations = limit;
    auto script = engine.compile(text);
    if (!script) {
        state.SkipWithError("the script does not compile");
        return;
    }
    for (auto _ : state) {
        auto r = engine.call_script_function(*script, "evaluate", {});
        if (r || r.error().message != "Too many operations") state.SkipWithError("the loop did not hit the limit");
        benchmark::DoNotOptimize(r);
    }
    state.counters["s_at_limit"] = benchmark::Counter(
        static_cast<double>(limit) / static_cast<double>(kestrum::SCRIPT_MAX_OPERATIONS),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_HostileRegexLoop(benchmark::State& state) {
    run_to_limit(state, hostile_script(static_cast<int>(state.range(1))));
}
// (operation limit, groups): the provider limit with ten groups and with a
// thousand (about the costliest program size per charged operation), and
// ten groups at a lower limit, extrapolated.
BENCHMARK(BM_HostileRegexLoop)
    ->Args({20'000, 10})
    ->Args({1'000'000, 10})
    ->Args({1'000'000, 1'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_PlainLoop(benchmark::State& state) { run_to_limit(state, PLAIN_LOOP); }
BENCHMARK(BM_PlainLoop)->Arg(20'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
