// Hostile scripts: every limit ends the call with the engine's error, never
// a crash or a hang.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <string>

#include "base/testing/repeat.h"
#include "rhai/packages.h"
#include "rhai/rhai.h"
#include "rhai/testing/operations.h"

namespace {

std::string call(const std::string& text, std::vector<rhai::Value> args = {},
                 const char* name = "evaluate") {
    rhai::Engine engine;
    auto script = engine.compile(text);
    if (!script) return "parse error: " + script.error().display();
    auto r = engine.call_script_function(*script, name, std::move(args));
    if (!r) return "error: " + r.error().display();
    return std::string(r->type_name()) + ": " + r->to_debug();
}

using base::testing::repeat;

// A script whose `evaluate` is called, and what the call gives back.
struct CallCase {
    std::string script;
    std::string expected;
};

TEST(Limits, HostileScriptsFailCleanly) {
    const CallCase cases[] = {
        {"fn evaluate() { loop {} }", "error: Too many operations"},
        {"fn evaluate() { let i = 0; while true { i += 1; } }", "error: Too many operations"},
        {"fn evaluate() { for x in 0..9223372036854775807 { } }", "error: Too many operations"},
        {"loop { }\nfn evaluate() { 1 }", "error: Too many operations (line 1, position 1)"},
        {"fn f() { f() } fn evaluate() { f() }", "error: Stack overflow"},
        {"fn evaluate() { let s = \"x\"; loop { s += s; } }", "error: Length of string too large"},
        {"fn evaluate() { let s = \"x\"; loop { s = s + s; } }", "error: Length of string too large"},
        {"fn evaluate() { let s = \"x\"; loop { s = `${s}${s}`; } }", "error: Length of string too large"},
        {"fn evaluate() { let a = []; for i in 0..4097 { a += i; } a.len }",
         "error: Size of array/BLOB too large"},
        {"fn evaluate() { let m = #{}; for i in 0..4097 { m[\"k\" + i] = i; } 0 }",
         "error: Size of object map too large"},
        {"fn evaluate() { let a = []; for i in 0..3000 { a += i; } let b = [a, a]; 0 }",
         "error: Size of array/BLOB too large"},
        {"fn evaluate() { let a = []; loop { a = [a]; } }", "error: Depth of nested values too large"},
        {"fn evaluate() { let m = #{}; loop { m = #{a: m}; } }", "error: Depth of nested values too large"},
        {"fn evaluate() { let m = #{}; loop { m.a = m; } }", "error: Depth of nested values too large"},
        {"fn evaluate() { let a = [1]; loop { a += [a]; } }", "error: Size of array/BLOB too large"},
        {"fn evaluate() { let a = [1]; loop { a = a + a; } }", "error: Size of array/BLOB too large"},
        {"fn evaluate() { let m = #{}; for i in 0..4097 { let n = #{}; n[`k${i}`] = i; m = m + n; } 0 }",
         "error: Size of object map too large"},
        {"fn evaluate() { let f = Fn(\"x\"); loop { f = f.curry(f); } }", "error: Size of array/BLOB too large"},
        {"fn evaluate() { let f = Fn(\"x\"); loop { f = [f.curry(1)][0]; } }", "error: Size of array/BLOB too large"},
        {"fn evaluate() { let f = Fn(\"x\"); loop { f = Fn(\"x\").curry(f); } }", "error: Depth of nested values too large"},
        {"fn evaluate() { let a = []; loop { a = [#{a: a}]; } }", "error: Depth of nested values too large"},
        {"fn evaluate() { let s = \"" + std::string(40000, 'x') + "\"; [s, s] }",
         "error: Length of string too large"},
        {"let s = \"" + std::string(65537, 'x') + "\";",
         "parse error: Length of string exceeds the maximum limit (65536) (line 1, position 9)"},
        {"import \"a\" as a; fn evaluate() { 1 }", "error: Too many modules imported (line 1, position 1)"},
        {"fn evaluate() { import \"a\"; 1 }", "error: Too many modules imported"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.script).substr(0, c.expected.size() + 40),
                  c.expected)
            << c.script.substr(0, 120);
    }
}

TEST(Limits, CallDepthAllowsSixtyFourNestedCalls) {
    const std::string script = "fn f(n) { if n == 0 { 0 } else { f(n - 1) } } fn evaluate(n) { f(n) }";
    EXPECT_EQ(call(script, {rhai::Value(63)}), "i64: 0");
    EXPECT_EQ(call(script, {rhai::Value(64)}), "error: Stack overflow");
}

TEST(Limits, SizesAtTheLimitPass) {
    EXPECT_EQ(call("fn evaluate() { let a = []; for i in 0..4096 { a += i; } a.len() }"),
              "error: Function not found: len (array) (line 1, position 60)");
    EXPECT_EQ(call("fn evaluate() { let a = []; for i in 0..4096 { a += i; } a[4095] }"), "i64: 4095");
    EXPECT_EQ(call("fn evaluate() { let m = #{}; for i in 0..4096 { m[\"k\" + i] = i; } m[\"k4095\"] }"),
              "i64: 4095");
    EXPECT_EQ(call("fn evaluate() { let s = \"" + std::string(32768, 'x') + "\"; s += s; 1 }"), "i64: 1");
}

TEST(Limits, DeepNestingIsAParseError) {
    const std::string too_complex = "Expression exceeds maximum complexity";
    const std::string sources[] = {
        repeat("(", 100000) + "1" + repeat(")", 100000),
        repeat("[", 100000) + repeat("]", 100000),
        repeat("{", 100000) + repeat("}", 100000),
        repeat("- ", 100000) + "1",
        repeat("!", 100000) + "true",
        repeat("|| ", 100000) + "1",
        repeat("#{a:", 100000) + "1" + repeat("}", 100000),
        repeat("`${", 100000) + "1" + repeat("}`", 100000),
        repeat("if true { ", 100000) + repeat("}", 100000),
        repeat("switch 1 { _ => ", 100000) + "1" + repeat("}", 100000),
        repeat("while true { ", 100000) + repeat("}", 100000),
        repeat("for x in y { ", 100000) + repeat("}", 100000),
        repeat("try { ", 100000) + repeat("} catch { }", 100000),
        repeat("return ", 100000) + "1",
        repeat("throw ", 100000) + "1",
        repeat("loop { break ", 100000) + "1" + repeat("}", 100000),
        repeat("f(", 100000) + repeat(")", 100000),
        "1" + repeat(" + 1", 100000),
        "x" + repeat("[0]", 100000),
        "x" + repeat(".a", 100000),
        "let x = 2; x" + repeat(" ** x", 100000),
    };
    rhai::Engine engine;
    for (const auto& s : sources) {
        auto r = engine.compile(s);
        ASSERT_FALSE(r.has_value()) << s.substr(0, 40);
        EXPECT_EQ(r.error().message, too_complex) << s.substr(0, 40);
    }
}

// Each operator of a flat chain counts one level: 29 operators fit in a
// function body, 30 do not (62 and 63 at the top level).
TEST(Limits, OperatorChainsCountTowardsNesting) {
    rhai::Engine engine;
    auto chain = [](int n) { return "1" + repeat(" + 1", n); };
    EXPECT_TRUE(engine.compile("fn f() { " + chain(29) + " }").has_value());
    EXPECT_TRUE(engine.compile(chain(62)).has_value());
    for (const std::string& s : {"fn f() { " + chain(30) + " }", "fn f() { " + chain(45) + " }", chain(63),
                                 "fn f() { true" + repeat(" && true", 30) + " }"}) {
        auto r = engine.compile(s);
        ASSERT_FALSE(r.has_value()) << s.substr(0, 40);
        EXPECT_EQ(r.error().message, "Expression exceeds maximum complexity");
    }
}

TEST(Limits, FunctionBodiesAllowLessNesting) {
    rhai::Engine engine;
    std::string nested = repeat("(", 40) + "1" + repeat(")", 40);
    EXPECT_TRUE(engine.compile(nested).has_value());
    auto r = engine.compile("fn f() { " + nested + " }");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Expression exceeds maximum complexity");
}

void* run_on_small_stack(void* out) {
    auto* result = static_cast<std::string*>(out);
    // Deep expressions at every call level: the native stack guard stops it.
    std::string body = "fn f(n) { if n == 0 { 0 } else { " + repeat("(1 + ", 12) + "f(n - 1)" +
                       repeat(")", 12) + " } } fn evaluate() { f(60) }";
    *result = call(body);
    return nullptr;
}

TEST(Limits, SmallThreadStackEndsInAnErrorNotACrash) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t thread;
    std::string result;
    ASSERT_EQ(pthread_create(&thread, &attr, run_on_small_stack, &result), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(result == "error: Stack overflow" || result == "i64: 720" ||
                result.starts_with("parse error: Expression exceeds maximum complexity"))
        << result;
}

TEST(HostCall, TopLevelRunsFirstThenTheScriptsOwnFunction) {
    const CallCase cases[] = {
        {"let x = 1; fn evaluate() { 2 }", "i64: 2"},
        {"return 1; fn evaluate() { 2 }", "i64: 2"},
        {"exit(1); fn evaluate() { 2 }", "i64: 2"},
        {"throw \"top\"; fn evaluate() { 2 }", "error: Runtime error: top (line 1, position 1)"},
        {"fn evaluate() { exit(5); 6 }", "i64: 5"},
        {"fn g() { exit(9) } fn evaluate() { g(); 6 }", "i64: 9"},
        {"fn evaluate(a, b) { 1 }", "error: Function not found: evaluate"},
        {"fn other() { 1 }", "error: Function not found: evaluate"},
        {"fn evaluate() { x }", "error: Variable not found: x (line 1, position 17)"},
        {"fn g() { x } fn evaluate() { g() }",
         "error: Variable not found: x (line 1, position 10)\nin call to function 'g' (line 1, position 30)"},
        {"let top = 5; fn evaluate() { top }", "error: Variable not found: top (line 1, position 30)"},
        {"const TOP = 5; fn evaluate() { global::TOP }", "i64: 5"},
        {"fn evaluate() { let x = 1; let f = || x; x }", "i64: 1"},
        {"fn evaluate() { 1.5 }", "f64: 1.5"},
        {"fn evaluate() { timestamp() }", "error: Function not found: timestamp () (line 1, position 17)"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.script), c.expected) << c.script;
    EXPECT_EQ(call("fn evaluate(x) { x }", {rhai::Value(1)}, "type_of"), "error: Function not found: type_of");
}

TEST(HostCall, EveryCallStartsFresh) {
    rhai::Engine engine;
    auto script = engine.compile("let calls = 0; calls += 1; const N = calls; fn evaluate() { global::N }");
    ASSERT_TRUE(script.has_value());
    for (int i = 0; i < 3; ++i) {
        auto r = engine.call_script_function(*script, "evaluate", {});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->to_debug(), "1");
    }
    // The operation count restarts with every call.
    auto busy = engine.compile("fn evaluate() { let i = 0; while i < 100000 { i += 1; } i }");
    ASSERT_TRUE(busy.has_value());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(engine.call_script_function(*busy, "evaluate", {}).has_value());
}

}  // namespace

namespace {

std::string run_with_operations(const std::string& text, std::uint64_t max_operations) {
    rhai::Limits limits;
    limits.max_operations = max_operations;
    rhai::Engine engine(limits);
    auto script = engine.compile(text);
    auto r = engine.run(*script);
    return r ? r->to_debug() : r.error().display();
}

TEST(Limits, OperationsCountStatementsAndExpressions) {
    // statement + array + one per element
    EXPECT_EQ(run_with_operations("[1, 2, 3, 4, 5, 6, 7]", 10), "[1, 2, 3, 4, 5, 6, 7]");
    EXPECT_EQ(run_with_operations("[1, 2, 3, 4, 5, 6, 7, 8, 9]", 10),
              "Too many operations (line 1, position 26)");
}

TEST(HostCall, ClosureCyclesAreCutLooseFromResults) {
    // A closure stored in the variable it captures forms a cycle; the result
    // comes back without the engine's shared cells (the sanitizer build
    // checks that nothing leaks).
    std::string r = call("fn evaluate() { let f = 0; f = || f; [f, f.call()] }");
    EXPECT_TRUE(r.starts_with("array: [Fn(anon$")) << r;
}

TEST(HostCall, ChainsOfClosuresEndCleanly) {
    // Each closure captures the previous one: the chain grows with every
    // iteration until the operation limit, and must not exhaust the stack
    // when it is returned, printed or dropped.
    const std::string chain =
        "let g = || 1; let i = 0; while i < 60000 { let h = g; g = || h.call(); i += 1; }";
    rhai::Limits limits;
    limits.max_operations = 0;
    rhai::Engine engine(limits);
    rhai::register_standard_packages(engine.natives());
    auto script = engine.compile("fn evaluate() { " + chain + " [g, #{g: g}.to_json().len() > 0] }");
    ASSERT_TRUE(script.has_value());
    auto r = engine.call_script_function(*script, "evaluate", {});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->to_debug().starts_with("[Fn(anon$")) << r->to_debug();
    auto cyclic = engine.compile("fn evaluate() { let f = 0; f = || f; #{f: f}.to_json() }");
    auto j = engine.call_script_function(*cyclic, "evaluate", {});
    ASSERT_TRUE(j.has_value()) << j.error().display();
    EXPECT_TRUE(j->to_debug().starts_with("\"{\\\"f\\\":[\\\"anon$")) << j->to_debug();
}

TEST(HostCall, OneEngineServesManyThreads) {
    rhai::Engine engine;
    auto script = engine.compile(
        "let base = [1, 2, 3]; fn evaluate(n) { let s = \"\"; let t = 0; for x in 0..n { t += x; s += x; } "
        "`${t}:${s}` }");
    ASSERT_TRUE(script.has_value());
    std::vector<std::string> results(8);
    std::vector<pthread_t> threads(8);
    struct Job {
        rhai::Engine* engine;
        const rhai::Script* script;
        std::string* out;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < 8; ++i) jobs.push_back({&engine, &*script, &results[i]});
    for (int i = 0; i < 8; ++i) {
        pthread_create(&threads[i], nullptr, [](void* p) -> void* {
            auto* job = static_cast<Job*>(p);
            for (int k = 0; k < 50; ++k) {
                auto r = job->engine->call_script_function(*job->script, "evaluate", {rhai::Value(100)});
                *job->out = r ? r->to_debug() : r.error().display();
            }
            return nullptr;
        }, &jobs[i]);
    }
    for (auto& t : threads) pthread_join(t, nullptr);
    std::string digits;
    for (int i = 0; i < 100; ++i) digits += std::to_string(i);
    for (const auto& r : results) EXPECT_EQ(r, "\"4950:" + digits + "\"");
}

}  // namespace

namespace {

rhai::Engine& engine_with_packages() {
    static rhai::Engine engine = [] {
        rhai::Engine e;
        rhai::register_standard_packages(e.natives());
        return e;
    }();
    return engine;
}

std::string call_with_packages(const std::string& text) {
    const rhai::Engine& engine = engine_with_packages();
    auto script = engine.compile(text);
    if (!script) return "parse error: " + script.error().display();
    auto r = engine.call_script_function(*script, "evaluate", {});
    if (!r) return "error: " + r.error().display();
    return std::string(r->type_name()) + ": " + r->to_debug();
}

// The smallest operation limit under which the script's `evaluate` succeeds
// (searching up to `ceiling`), or 0 when it never does.
std::uint64_t operations_needed(const std::string& text, std::uint64_t ceiling = 1'000'000) {
    rhai::Engine engine;
    rhai::register_standard_packages(engine.natives());
    return rhai::testing::operations_needed(engine, text, ceiling);
}

using rhai::testing::on_text;

}  // namespace

// Searching long texts costs operations in proportion to their length, so
// that loops of searches end at the operation limit after a bounded amount
// of work; texts under 1 KiB cost what they always did.
TEST(Limits, TextWorkCostsByLength) {
    const std::string searches[] = {
        "s.index_of(\"b\")", "s.contains(\"b\")", "\"b\" in s", "s.split(\"b\")", "s.split_rev(\"b\")",
        "s.index_of('b', 10)", "s.len()", "s.get(5)", "s[0]", "s - \"b\"", "s == \"b\"",
        "let t = s; t.replace(\"b\", \"c\"); t", "let t = s; t.remove(\"b\"); t",
    };
    for (const auto& search : searches) {
        SCOPED_TRACE(search);
        const auto small = operations_needed(on_text(1, search));
        ASSERT_GT(small, 0u);
        EXPECT_EQ(operations_needed(on_text(1023, search)), small);
        // 64 KiB: at least one more per KiB, so that a loop that uncharged
        // searches would finish within 15,000 operations hits a limit of 50,000.
        EXPECT_EQ(operations_needed(on_text(65536, search), small + 63), 0u);
        EXPECT_EQ(operations_needed(on_text(65536, "for i in 0..1000 { " + search + "; } \"finished\""), 50'000), 0u);
    }
}

// A search for a long near-miss in a long repetitive text stays linear.
TEST(Limits, SubstringSearchIsLinear) {
    EXPECT_EQ(call_with_packages(on_text(65536, "let n = s.sub_string(1) + \"b\"; "
                                                "[s.index_of(n), s.contains(n), n in s, s.split(n).len(), "
                                                "s.split_rev(n).len()]")),
              "array: [-1, false, false, 1, 1]");
}

// `replace` refuses a result over the string limit before building it.
TEST(Limits, ReplaceStopsAtTheStringLimit) {
    EXPECT_EQ(call_with_packages(on_text(32768, "let big = s; s.replace(\"a\", big); s.len()")),
              "error: Length of string too large");
}

// Sorting without a callback costs about n log n comparisons, and printing
// an array one operation per element: long arrays pay for that work, short
// ones (under 128 elements) cost what they always did.
TEST(Limits, SortingAndPrintingCostByLength) {
    const std::string make = "let a = []; for i in 0..N { a.push((i * 7919) % 4096); } ";
    auto with = [&](int n, const std::string& body) {
        std::string m = make;
        m.replace(m.find('N'), 1, std::to_string(n));
        return "fn evaluate() { " + m + body + " }";
    };
    for (const std::string sort : {"let b = a; b.sort();", "a.order_desc();", "a.to_string();", "a.to_debug();",
                                   "`${a}`;", "\"\" + a;", "let t = \"\"; t += a;"}) {
        SCOPED_TRACE(sort);
        // Only the building of the array differs between these two.
        EXPECT_EQ(operations_needed(with(127, sort)) - operations_needed(with(127, "")),
                  operations_needed(with(3, sort)) - operations_needed(with(3, "")));
        // 200 rounds on 4,095 elements: under 45,000 operations uncharged, now over 150,000.
        EXPECT_EQ(operations_needed(with(4095, "for i in 0..200 { " + sort + " }"), 150'000), 0u);
    }
}

TEST(HostCall, ResultsKeepTheirTags) {
    const rhai::Engine& engine = engine_with_packages();
    auto script = engine.compile(
        "fn evaluate() { let a = [1]; a.set_tag(5); let f = || a; f.call() } "
        "fn scalar() { let x = 2; x.set_tag(-7); x }");
    ASSERT_TRUE(script);
    auto r = engine.call_script_function(*script, "evaluate", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag(), 5);
    EXPECT_EQ(r->to_debug(), "[1]");
    auto s = engine.call_script_function(*script, "scalar", {});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tag(), -7);
}

namespace {

// A map's keys are text it holds: they count toward the string limit as
// string values do.
TEST(Limits, MapKeysCountAsStrings) {
    const std::string x(32768, 'x'), y(32768, 'y');
    const std::string two_keys = "let m = #{}; m[\"" + x + "\"] = 1; m[\"" + y + "\"] = 2;";
    EXPECT_EQ(call("fn evaluate() { " + two_keys + " m[\"" + x + "\"] + m[\"" + y + "\"] }"), "i64: 3");
    EXPECT_EQ(call("fn evaluate() { " + two_keys + " m.z = 3; 0 }"), "error: Length of string too large");
    EXPECT_EQ(call("fn evaluate() { " + two_keys + " m[\"z\"] = 3; 0 }"), "error: Length of string too large");
    EXPECT_EQ(call("fn evaluate() { let m = #{}; m[\"" + x + "\"] = \"" + y + "\"; 0 }"), "i64: 0");
    EXPECT_EQ(call("fn evaluate() { let m = #{}; m[\"" + x + "\"] = \"" + y + "z\"; 0 }"),
              "error: Length of string too large");
    EXPECT_EQ(call_with_packages("fn evaluate() { let m = #{}; m[\"" + x + "\"] = 1; let n = #{}; n[\"" + y +
                                 "z\"] = 1; (m + n).len() }"),
              "error: Length of string too large");
}

std::string call_holding_at_most(std::size_t bytes, const std::string& text, std::int64_t n) {
    rhai::Engine engine;
    rhai::register_standard_packages(engine.natives());
    engine.limits().max_data_held = bytes;
    auto script = engine.compile(text);
    if (!script) return "parse error: " + script.error().display();
    auto r = engine.call_script_function(*script, "evaluate", {rhai::Value(n)});
    if (!r) return "error: " + r.error().display();
    return std::string(r->type_name()) + ": " + r->to_debug();
}

const std::string BIG = "let big = \"x\"; while big.len() < 60000 { big += big; } big.truncate(60000);";

// Each value keeps within the size limits, but a call may keep many of them:
// the data all its values hold is bounded too. It is counted whenever a few
// MiB more were made, each storage once however many values share it.
TEST(Limits, DataHeldByACallIsBounded) {
    const std::string closures = "fn evaluate(n) { " + BIG +
                                 " let a = []; for i in 0..n { let s = big + i; a.push(|| s); } a.len() }";
    EXPECT_EQ(call_holding_at_most(16 << 20, closures, 240), "i64: 240");  // about 14 MiB
    EXPECT_EQ(call_holding_at_most(16 << 20, closures, 380), "error: Size of data held by the script too large");
    EXPECT_EQ(call_holding_at_most(0, closures, 380), "i64: 380");  // no bound

    // Five strings at each level: 300 KiB a level.
    const std::string locals = "fn down(s, n) { let a = s + 1; let b = s + 2; let c = s + 3; let d = s + 4;"
                               " let e = s + 5; if n == 0 { 0 } else { down(s, n - 1) + 1 } }"
                               "fn evaluate(n) { " + BIG + " down(big, n) }";
    EXPECT_EQ(call_holding_at_most(8 << 20, locals, 60), "error: Size of data held by the script too large");
    EXPECT_EQ(call_holding_at_most(8 << 20, locals, 20), "i64: 20");  // about 6 MiB

    // One string passed down 60 levels is held once; 12 MiB are made and
    // dropped on the way.
    const std::string shared = "fn down(s, n) { if n == 0 { let t = \"\"; for i in 0..200 { t = s + i; } t.len() }"
                               " else { down(s, n - 1) } }"
                               "fn evaluate(n) { " + BIG + " down(big, n) }";
    EXPECT_EQ(call_holding_at_most(1 << 20, shared, 60), "i64: 60003");
}

// Values made but in no variable yet count too: elements of a literal
// being built, arguments being evaluated and an operand waiting for the
// other, each while a deeper call makes more. 60,000-byte strings, 20 at
// each level of a literal or argument list (about 1.2 MiB), 6 in a chain
// of `+` (a function's expressions nest only so deep).
TEST(Limits, ValuesUnderConstructionCountTowardTheDataHeld) {
    const auto pieces = [](int count, const std::string& before, const std::string& after) {
        std::string text;
        for (int i = 0; i < count; ++i) text += before + "`${s}" + std::to_string(i) + "`" + after;
        return text;
    };
    std::string params;
    for (int i = 0; i < 21; ++i) params += "a" + std::to_string(i) + (i < 20 ? ", " : "");
    std::string entries;
    for (int i = 0; i < 20; ++i) entries += "k" + std::to_string(i) + ": `${s}" + std::to_string(i) + "`, ";
    struct Case {
        std::string form;
        std::int64_t over, under;  // levels
    };
    const Case cases[] = {
        {"[" + pieces(20, "", ", ") + "r(n - 1, s)].len()", 20, 8},
        {"#{" + entries + "z: r(n - 1, s)}.len()", 20, 8},
        {"f(" + pieces(20, "", ", ") + "r(n - 1, s))", 20, 8},
        {pieces(6, "", " + (") + "r(n - 1, s)" + std::string(6, ')') + ".len()", 60, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form.substr(0, 60));
        const std::string text = "fn f(" + params + ") { a20 } fn r(n, s) { if n == 0 { return 0; } " + c.form +
                                 " } fn evaluate(n) { " + BIG + " r(n, big) }";
        EXPECT_EQ(call_holding_at_most(16 << 20, text, c.over), "error: Size of data held by the script too large");
        EXPECT_EQ(call_holding_at_most(16 << 20, text, c.under).find("data held"), std::string::npos);
    }
    // Three strings of 60,000 bytes a level (about 180 KB), each held by
    // what runs the deeper call: the subject of a switch, what a loop goes
    // through, a value to assign while its target's index is evaluated.
    const std::string holders[] = {
        "switch `${s}1` { _ => switch `${s}2` { _ => switch `${s}3` { _ => r(n - 1, s) } } }",
        "let v = 0; for c in `${s}1` { for d in `${s}2` { for e in `${s}3` { v = r(n - 1, s); break; } break; }"
        " break; } v",
        "let a = [0]; let b = [0]; let c = [0];"
        " a[{ b[{ c[r(n - 1, s) * 0] = `${s}3`; 0 }] = `${s}2`; 0 }] = `${s}1`; 0",
    };
    for (const auto& form : holders) {
        SCOPED_TRACE(form);
        const std::string text = "fn r(n, s) { if n == 0 { return 0; } " + form + " } fn evaluate(n) { " + BIG +
                                 " r(n, big) }";
        EXPECT_EQ(call_holding_at_most(4 << 20, text, 60), "error: Size of data held by the script too large");
        EXPECT_EQ(call_holding_at_most(4 << 20, text, 10).find("data held"), std::string::npos);
    }
}

// Past the size limits the process may still run out of memory; the call
// fails then, and the process goes on. In a child process, so that a crash
// fails this test only.
TEST(Limits, AnAllocationThatFailsEndsTheCallNotTheProcess) {
    const std::string closures = "fn evaluate(n) { " + BIG +
                                 " let a = []; for i in 0..n { let s = big + i; a.push(|| s); } a.len() }";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        // The data segment may grow by 16 MiB (RLIMIT_DATA also bounds the
        // allocator's arenas kept from earlier threads, where RLIMIT_AS
        // does not).
        long kib = 0;
        if (FILE* f = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) std::sscanf(line, "VmData: %ld", &kib);
            std::fclose(f);
        }
        const rlim_t cap = static_cast<rlim_t>(kib) * 1024 + (16 << 20);
        const rlimit limit{cap, cap};
        setrlimit(RLIMIT_DATA, &limit);
        const std::string failed = call_holding_at_most(0, closures, 4000);  // 240 MB
        const std::string goes_on = call_holding_at_most(0, closures, 10);
        if (failed == "error: Out of memory" && goes_on == "i64: 10") _exit(0);
        std::fprintf(stderr, "%s\n%s\n", failed.c_str(), goes_on.c_str());
        _exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// Changing a copy of a shared array or map copies it first: that costs by
// its size (map entries far more than array elements), so that a loop of
// such copies ends at the operation limit after bounded work; small values
// (under 128 elements, 8 entries) cost what they always did.
TEST(Limits, CopiesOfChangedValuesCostBySize) {
    struct Copy {
        std::string make;    // `a`, of N elements
        std::string change;  // of `c`, a copy of `a`
        std::uint64_t per_copy;  // operations, at 2,048 elements
    };
    const Copy copies[] = {
        {"let a = []; for i in 0..N { a.push(i); }", "c[0] = 1", 2048 / 128},
        {"let a = #{}; for i in 0..N { a[`k${i}`] = i; }", "c.z = 1", 2048 / 8},
    };
    auto loop = [](const Copy& c, int n, bool change) {
        std::string make = c.make;
        make.replace(make.find('N'), 1, std::to_string(n));
        return "fn evaluate() { " + make + " for r in 0..10 { let c = a; " + (change ? c.change : "c") + "; } }";
    };
    for (const auto& c : copies) {
        SCOPED_TRACE(c.make);
        EXPECT_GE(operations_needed(loop(c, 2048, true)), operations_needed(loop(c, 2048, false)) + 10 * c.per_copy);
        EXPECT_EQ(operations_needed(loop(c, 7, true)) - operations_needed(loop(c, 7, false)),
                  operations_needed(loop(c, 1, true)) - operations_needed(loop(c, 1, false)));
    }
}

}  // namespace

namespace {

// A result collected from callbacks stops at the size limits as it grows,
// with the error the finished result would have met.
TEST(Limits, ResultsOfCallbacksStopAtTheSizeLimits) {
    const std::string big = "let big = \"x\"; while big.len() < 20000 { big += big; } big.truncate(20000);"
                            " let a = []; for i in 0..4000 { a.push(i); }";
    const CallCase cases[] = {
        {"a.map(|x| big + x).len()", "error: Length of string too large"},
        {"a.zip(a, |x, y| big).len()", "error: Length of string too large"},
        {"let m = #{}; for i in 0..100 { m[`k${i}`] = i; } m.map(|k, v| big).len()", "error: Length of string too large"},
        {"a.map(|x| [x, x]).len()", "error: Size of array/BLOB too large"},
        {"a.map(|x| #{a: x, b: x}).len()", "error: Size of object map too large"},
        // Within the limits: as before.
        {"a.map(|x| x * 2).len()", "i64: 4000"},
        {"[1, 2, 3].map(|x| big).len()", "i64: 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call_with_packages("fn evaluate() { " + big + " " + c.script + " }"), c.expected) << c.script;
    }
}

}  // namespace
