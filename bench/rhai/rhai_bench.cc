// Script engine speed: a one-million-iteration loop, and compiling a
// 200-line script.
#include <benchmark/benchmark.h>

#include <string>

#include "rhai/packages.h"
#include "rhai/rhai.h"

namespace {

void BM_MillionIterationLoop(benchmark::State& state) {
    rhai::Limits limits;
    limits.max_operations = 0;  // unlimited: the loop itself is measured
    rhai::Engine engine(limits);
    auto script = engine.compile(
        "fn evaluate() { let sum = 0; let i = 0; while i < 1000000 { sum += i; i += 1; } sum }");
    for (auto _ : state) {
        auto r = engine.call_script_function(*script, "evaluate", {});
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_MillionIterationLoop)->Unit(benchmark::kMillisecond);

void BM_MillionIterationForRange(benchmark::State& state) {
    rhai::Limits limits;
    limits.max_operations = 0;
    rhai::Engine engine(limits);
    auto script = engine.compile("fn evaluate() { let sum = 0; for i in 0..1000000 { sum += i; } sum }");
    for (auto _ : state) {
        auto r = engine.call_script_function(*script, "evaluate", {});
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_MillionIterationForRange)->Unit(benchmark::kMillisecond);

// Calls, literals, interpolations and operators in a loop: what values
// under construction (held for the census of what a call holds) cost.
void BM_CallsAndLiterals(benchmark::State& state) {
    rhai::Limits limits;
    limits.max_operations = 0;
    rhai::Engine engine(limits);
    rhai::register_standard_packages(engine.natives());
    auto script = engine.compile(
        "fn f(a, b) { a + b } fn evaluate() { let s = 0; let t = \"ab\"; for i in 0..100000 {"
        " s += f(i, [i, i + 1, i + 2].len()) + `${t}${i}`.len() + #{a: i, b: t}.len() + (i * 2 + i * 3) + t.len();"
        " } s }");
    for (auto _ : state) {
        auto r = engine.call_script_function(*script, "evaluate", {});
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CallsAndLiterals)->Unit(benchmark::kMillisecond);

std::string two_hundred_lines() {
    std::string s;
    for (int i = 0; i < 20; ++i) {
        std::string n = std::to_string(i);
        s += "fn helper_" + n + "(x, y) {\n";
        s += "    let total = x * " + n + " + y;\n";
        s += "    if total > 100 && y != 0 {\n";
        s += "        total = total / y;\n";
        s += "    } else {\n";
        s += "        total += `value ${x} and ${y}`.len();\n";
        s += "    }\n";
        s += "    let m = #{a: [1, 2, 3], b: \"text\", c: total};\n";
        s += "    for (v, i) in m.a { total += v * i; }\n";
        s += "    switch total { 0 => 1, 1..10 => 2, _ => total }\n";
        s += "}\n";
    }
    s += "fn evaluate(x) { helper_0(x, 1) }\n";
    return s;
}

void BM_Compile200Lines(benchmark::State& state) {
    rhai::Engine engine;
    std::string text = two_hundred_lines();
    for (auto _ : state) {
        auto r = engine.compile(text);
        benchmark::DoNotOptimize(r);
    }
    state.counters["lines"] = 221;
}
BENCHMARK(BM_Compile200Lines)->Unit(benchmark::kMicrosecond);

// What a provider call costs: compile a small script, then call it.
void BM_CompileAndCallSmallScript(benchmark::State& state) {
    rhai::Engine engine;
    rhai::register_standard_packages(engine.natives());
    const std::string text =
        "const LIMIT = 10;\n"
        "fn evaluate(user, amount) {\n"
        "    let roles = user.roles;\n"
        "    if \"admin\" in roles { return true; }\n"
        "    amount < LIMIT && user.name.len() > 0\n"
        "}\n";
    rhai::Map user;
    user.emplace("name", rhai::Value("alice"));
    user.emplace("roles", rhai::Value(rhai::Array{rhai::Value("viewer")}));
    rhai::Value arg(std::move(user));
    for (auto _ : state) {
        auto script = engine.compile(text);
        auto r = engine.call_script_function(*script, "evaluate", {arg, rhai::Value(5)});
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CompileAndCallSmallScript)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Data made and dropped at the operation limit while a call holds many
// arrays (n copies of 4,000 integers, each in a closure of its own): the
// census of held data, taken as data are made, walks them all. Compare the
// rows against n = 0 (the same loop holding nothing).
void BM_MadeWhileHolding(benchmark::State& state) {
    rhai::Engine engine;
    rhai::register_standard_packages(engine.natives());
    auto script = engine.compile(
        "fn evaluate(n) { let big = \"x\"; while big.len() < 60000 { big += big; } big.truncate(60000);"
        " let a = []; for i in 0..4000 { a.push(i); }"
        " let keep = []; for i in 0..n { let b = a; b[0] = i; keep.push(|| b); }"
        " loop { let t = big + 1; } }");
    const rhai::Value n(static_cast<std::int64_t>(state.range(0)));
    for (auto _ : state) {
        auto r = engine.call_script_function(*script, "evaluate", {n});
        if (r || r.error().message != "Too many operations") state.SkipWithError("the loop did not hit the limit");
        benchmark::DoNotOptimize(r);
    }
    state.counters["held_elements"] = static_cast<double>(state.range(0) * 4000);
}
BENCHMARK(BM_MadeWhileHolding)->Arg(0)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Loops to the operation limit: (0) a plain counter, (1) changing a copy of
// a 4,000-element array each round, (2) of a 4,000-entry map. Copies cost
// operations by their size, at about the time per operation of other work
// charged by size (a walk of 128 elements), so rows 1 and 2 end near each
// other, far from the unbounded time they took uncharged.
void BM_CopyLoopAtLimit(benchmark::State& state) {
    const char* const loops[] = {
        "fn evaluate() { let i = 0; loop { i += 1; } }",
        "fn evaluate() { let a = []; for i in 0..4000 { a.push(i); } loop { let c = a; c[0] = 1; } }",
        "fn evaluate() { let a = #{}; for i in 0..4000 { a[`k${i}`] = i; } loop { let c = a; c.z = 1; } }",
    };
    rhai::Engine engine;
    rhai::register_standard_packages(engine.natives());
    auto script = engine.compile(loops[state.range(0)]);
    for (auto _ : state) {
        auto r = engine.call_script_function(*script, "evaluate", {});
        if (r || r.error().message != "Too many operations") state.SkipWithError("the loop did not hit the limit");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CopyLoopAtLimit)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
