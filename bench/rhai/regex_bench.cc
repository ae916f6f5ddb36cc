// Regular-expression work of provider scripts against the operation limit:
// a hostile loop (a pattern whose every search looks ahead to the end of a
// text just under 1 KiB) runs on the provider engine until "Too many
// operations", beside the plain million-operation loop. The counter
// `s_at_limit` extrapolates each run to the provider engine's limit of
// 1,000,000 operations, so the two can be compared side by side.
//
// Then loops that test one short pattern against "a" until the limit, on
// the engine and through a whole provider decision: each row's
// `vs_plain` is its time over that of the same loop with the pattern "a",
// timed in the same run. These are measured cold: every run counts its
// rounds from a number of its own, so the patterns it compiles are new to
// the process, and nothing runs untimed first. What a process does once
// (spelling out a class) still falls in its first run only; `regex_cold.py`
// runs each loop in a fresh process instead.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "extension/provider/script_engine.h"
#include "provider_decision.h"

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

// A loop of one regular-expression call per round, until the limit.
std::string pattern_loop(const std::string& call) {
    return "fn evaluate(x) { let n = 0; loop { if " + call + " { n += 1; } } }";
}

const std::string PATTERN_LOOPS[] = {
    pattern_loop(R"(regex_is_match("a", "a"))"),
    pattern_loop(R"(regex_is_match("\\w", "a"))"),
    pattern_loop(R"(regex_is_match("\\pL", "a"))"),
    pattern_loop(R"(regex_is_match("(?i)\\pL", "a"))"),
    pattern_loop(R"(regex_find("\\w", "a") != "")"),
    pattern_loop(R"(regex_count("\\w", "a") > 0)"),
    // A new pattern every round: each is compiled and paid for. `vs_plain`
    // of these is over the first of them, "a|n".
    R"(fn evaluate(x) { let n = 0; loop { n += 1; if regex_is_match(`a|${n}`, "a") { n += 1; } } })",
    R"(fn evaluate(x) { let n = 0; loop { n += 1; if regex_is_match(`\w|${n}`, "a") { n += 1; } } })",
    R"(fn evaluate(x) { let n = 0; loop { n += 1; if regex_is_match(`(?i)\pL|${n}`, "a") { n += 1; } } })",
};
const char* const PATTERN_LABELS[] = {"a", "\\w", "\\pL", "(?i)\\pL", "regex_find \\w", "regex_count \\w",
                                      "a new a|n each round", "a new \\w|n each round", "a new (?i)\\pL|n each round"};

// The first loop that compiles a new pattern every round.
constexpr std::int64_t NEW_EACH_ROUND = 6;

// One call of the script's `evaluate` on the provider engine, to the limit.
void on_engine(const std::string& text) {
    auto script = kestrum::compile_script(text);
    if (!script) return;
    auto r = kestrum::call_script_function(*script, "evaluate", {rhai::Value(1)});
    benchmark::DoNotOptimize(r);
}

template <class Body>
double seconds(Body body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `text` with its rounds counted from `first` (`let n = 0;` read as
// `let n = first;`): the patterns it makes from `n` are new to the process.
std::string counting_from(const std::string& text, std::int64_t first) {
    std::string out = text;
    const std::string from_zero = "let n = 0;";
    if (const auto at = out.find(from_zero); at != std::string::npos) {
        out.replace(at, from_zero.size(), "let n = " + std::to_string(first) + ";");
    }
    return out;
}

// Each iteration runs `text` to the limit, then (untimed) `plain_text`;
// through a decision when `state.range(1)` is 1, else on the engine. Every
// run counts from a number of its own, far from every other run's.
void compare_to_plain(benchmark::State& state, const std::string& text, const std::string& plain_text,
                      const std::string& label) {
    const bool decision = state.range(1) != 0;
    static std::int64_t runs = 0;
    double plain_seconds = 0, loop_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string fresh = counting_from(text, ++runs * 1'000'000'000);
        bench::ProviderDecision loop(fresh), plain(plain_text);
        if (decision && !(loop.ready() && plain.ready())) {
            state.SkipWithError("the decision could not be built");
            return;
        }
        state.ResumeTiming();
        loop_seconds += seconds([&] {
            if (decision) benchmark::DoNotOptimize(loop.decide());
            else on_engine(fresh);
        });
        state.PauseTiming();
        plain_seconds += seconds([&] {
            if (decision) benchmark::DoNotOptimize(plain.decide());
            else on_engine(plain_text);
        });
        state.ResumeTiming();
    }
    state.SetLabel(label + (decision ? ", decision" : ", engine"));
    state.counters["vs_plain"] = loop_seconds / plain_seconds;
}

// (loop, through a decision)
void BM_PatternLoopAtLimit(benchmark::State& state) {
    const std::int64_t loop = state.range(0);
    compare_to_plain(state, PATTERN_LOOPS[loop], PATTERN_LOOPS[loop < NEW_EACH_ROUND ? 0 : NEW_EACH_ROUND],
                     PATTERN_LABELS[loop]);
}
BENCHMARK(BM_PatternLoopAtLimit)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Loops that once ran far longer than the plain one before reaching the
// limit: a new pattern every round that is spelled out long, malformed,
// or slow to read however short, and a long padding every round. Each
// row's `vs_plain` is its time over that of the loop testing "a" against
// "a" (the first of PATTERN_LOOPS), timed in the same run.
std::string new_pattern_loop(const std::string& pattern, const std::string& tail, const std::string& before = "") {
    return "fn evaluate(x) { " + before + " let n = 0; loop { regex_is_match(" + pattern + " + n + \"" + tail +
           "\", \"a\"); n += 1; } }";
}

std::string twenty_classes() {
    std::string p = "\"";
    for (int i = 0; i < 20; ++i) p += R"([\\W\\S\\D])";
    return p + "\"";
}

const std::string BUILDER_LOOPS[] = {
    new_pattern_loop(R"("[\\W\\S\\D]")", ""),
    new_pattern_loop(R"("[\\W\\S\\D]")", ")"),
    new_pattern_loop(twenty_classes(), ")"),
    new_pattern_loop(R"("(?:\\pL{999}){1}\\pL{999}")", ")"),
    new_pattern_loop("big", "(", "let big = \"x\"; while big.len() < 60000 { big += big; } big.truncate(60000);"),
    R"(fn evaluate(x) { loop { let t = "x"; t.pad(65000, "y"); } })",
    new_pattern_loop(R"("(?i)[\\W\\S\\D]")", ")"),
    new_pattern_loop(R"("(?i)\\pL\\p{Lu}\\p{Ll}")", ")"),
    new_pattern_loop(R"("\\w")", ""),
    new_pattern_loop(R"("a")", ""),
    new_pattern_loop(R"("[^\\W\\S\\D]")", ""),
};
const char* const BUILDER_LABELS[] = {"[\\W\\S\\D]+n",         "[\\W\\S\\D]+n+)",
                                      "20 x [\\W\\S\\D]+n+)",  "(?:\\pL{999}){1}\\pL{999}+n+)",
                                      "60 KB literal+n+(", "pad(65000)",
                                      "(?i)[\\W\\S\\D]+n+)",  "(?i)\\pL\\p{Lu}\\p{Ll}+n+)",
                                      "\\w+n",               "a+n",
                                      "[^\\W\\S\\D]+n"};

void BM_BuilderLoopAtLimit(benchmark::State& state) {
    compare_to_plain(state, BUILDER_LOOPS[state.range(0)], PATTERN_LOOPS[0], BUILDER_LABELS[state.range(0)]);
}
BENCHMARK(BM_BuilderLoopAtLimit)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
