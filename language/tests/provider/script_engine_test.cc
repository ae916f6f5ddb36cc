// The shared provider-script engine, exercised through real scripts: its
// packages, limits, native regular-expression functions and the host call.
#include "extension/provider/script_engine.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "extension/provider/regex_functions.h"
#include "rhai/testing/operations.h"

namespace kestrum {
namespace script_engine_test {

// "type: debug form" of the result, "error: ..." or "parse error: ...".
std::string call(const std::string& text, std::vector<rhai::Value> args = {},
                 std::string_view name = "evaluate") {
    auto script = compile_script(text);
    if (!script) return "parse error: " + script.error().display();
    auto result = call_script_function(*script, name, std::move(args));
    if (!result) return "error: " + result.error().display();
    return std::string(result->type_name()) + ": " + result->to_debug();
}

std::string eval(const std::string& expression) {
    return call("fn evaluate() { " + expression + " }");
}

struct Case {
    std::string script;
    std::string expected;
};

void expect_all(std::span<const Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script.substr(0, 120));
        EXPECT_EQ(call(c.script), c.expected);
    }
}

TEST(ScriptEngine, BuiltOnceWithTheConfiguredLimits) {
    const rhai::Engine& engine = *SCRIPT_ENGINE;
    EXPECT_EQ(&engine, &SCRIPT_ENGINE.get());
    EXPECT_EQ(engine.limits().max_operations, SCRIPT_MAX_OPERATIONS);
    EXPECT_EQ(engine.limits().max_call_levels, SCRIPT_MAX_CALL_LEVELS);
    EXPECT_EQ(engine.limits().max_modules, SCRIPT_MAX_MODULES);
    EXPECT_EQ(engine.limits().max_string_size, SCRIPT_MAX_STRING_SIZE);
    EXPECT_EQ(engine.limits().max_array_size, SCRIPT_MAX_ARRAY_SIZE);
    EXPECT_EQ(engine.limits().max_map_size, SCRIPT_MAX_MAP_SIZE);
    EXPECT_EQ(engine.limits().max_data_held, SCRIPT_MAX_DATA_HELD);
    // Nesting depth keeps the engine's defaults.
    EXPECT_EQ(engine.limits().max_expr_depth, 64);
    EXPECT_EQ(engine.limits().max_function_expr_depth, 32);
}

TEST(ScriptEngine, LoadsTheSevenPackages) {
    const Case cases[] = {
        {"fn evaluate() { abs(-3) + (7).to_hex().len }", "i64: 4"},      // core + more strings
        {"fn evaluate() { max(2, 9) }", "i64: 9"},                         // logic
        {"fn evaluate() { parse_int(\"42\") }", "i64: 42"},                // basic math
        {"fn evaluate() { parse_decimal(\"1.50\") }", "decimal: 1.50"},    // basic math
        {"fn evaluate() { [3, 1, 2].filter(|x| x > 1) }", "array: [3, 2]"},  // basic arrays
        {"fn evaluate() { #{b: 1, a: 2}.keys() }", "array: [\"a\", \"b\"]"},  // basic maps
        {"fn evaluate() { #{a: [1, ()]}.to_json() }", "string: \"{\\\"a\\\":[1,null]}\""},
        {"fn evaluate() { get_bits(0b1011_0000, 4, 4) }", "i64: 11"},      // bit fields
        {"fn evaluate() { \"a,b\".split(\",\") }", "array: [\"a\", \"b\"]"},  // more strings
        {"fn evaluate() { let s = \"Ab\"; s.make_upper(); s }", "string: \"AB\""},
        {"fn evaluate() { let n = 0; for b in (5).bits() { if b { n += 1 } } n }", "i64: 2"},
        {"fn evaluate() { let x = 1; x.set_tag(3); eval(\"x.tag + 39\") }", "i64: 42"},  // core: tags, eval
    };
    expect_all(cases);
}

TEST(ScriptEngine, TimeAndByteArrayFunctionsAreNotFound) {
    const Case cases[] = {
        {"fn evaluate() { timestamp() }", "error: Function not found: timestamp () (line 1, position 17)"},
        {"fn evaluate() { blob() }", "error: Function not found: blob () (line 1, position 17)"},
        {"fn evaluate() { blob(4, 0) }",
         "error: Function not found: blob (i64, i64) (line 1, position 17)"},
        {"fn evaluate() { \"ab\".to_blob().len() }",
         "error: Function not found: len (blob) (line 1, position 32)"},
    };
    expect_all(cases);
}

TEST(ScriptEngine, RegexFunctionsFromScripts) {
    const Case cases[] = {
        {"regex_find(\"b+\", \"abbc\")", "string: \"bb\""},
        {"regex_find(\"z\", \"abbc\")", "string: \"\""},
        {"regex_find(\"a|ab\", \"ab\")", "string: \"a\""},
        {"regex_count(\"a\", \"banana\")", "i64: 3"},
        {"regex_count(\"\", \"abc\")", "i64: 4"},
        {"regex_count(\"a*\", \"baaa\")", "i64: 2"},
        {"regex_is_match(\"^b\", \"abc\")", "bool: false"},
        {"regex_is_match(\"c$\", \"abc\")", "bool: true"},
        {"regex_is_match(\"[\", \"[\")", "bool: false"},
        {"regex_find(\"[\", \"[\")", "string: \"\""},
        {"regex_count(\"[\", \"[[\")", "i64: 0"},
        // Method style: the pattern is still the first argument.
        {"\"n+\".regex_count(\"banana\")", "i64: 2"},
        {"let p = \"an\"; let t = \"banana\"; regex_find(p + \"a\", t)", "string: \"ana\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(eval(c.script), c.expected);
    }
}

TEST(ScriptEngine, RegexFunctionsTakeTwoStringsOnly) {
    const char* calls[] = {
        "regex_is_match(1, \"a\")", "regex_find('a', \"a\")", "regex_count(\"a\", ())",
        "regex_count(\"a\")",       "regex_find(\"a\", \"a\", \"a\")",
        "regex_is_match([\"a\"], \"a\")",
    };
    for (const char* expression : calls) {
        SCOPED_TRACE(expression);
        auto script = compile_script(std::string("fn evaluate() { ") + expression + " }");
        ASSERT_TRUE(script);
        auto result = call_script_function(*script, "evaluate", {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, rhai::ErrorKind::FunctionNotFound);
        const std::string name(std::string_view(expression).substr(0, std::string_view(expression).find('(')));
        EXPECT_TRUE(result.error().message.starts_with("Function not found: " + name + " ("))
            << result.error().message;
    }
}

TEST(ScriptEngine, LimitsStopRunawayScripts) {
    const std::string depth = "fn f(n) { if n == 0 { 0 } else { f(n - 1) } }\n";
    const Case cases[] = {
        {"fn evaluate() { loop { } }", "error: Too many operations"},
        {"fn evaluate() { let i = 0; while i >= 0 { i += 1; } i }", "error: Too many operations"},
        {"fn f(n) { f(n + 1) } fn evaluate() { f(0) }", "error: Stack overflow"},
        {depth + "fn evaluate() { f(63) }", "i64: 0"},
        {depth + "fn evaluate() { f(64) }", "error: Stack overflow"},
        // 2^16 bytes is the largest string; one more byte fails.
        {"fn evaluate() { let s = \"x\"; for i in 0..16 { s += s; } s.len }", "i64: 65536"},
        {"fn evaluate() { let s = \"x\"; for i in 0..16 { s += s; } s += \"y\"; 0 }",
         "error: Length of string too large"},
        {"fn evaluate() { let s = \"\"; s.pad(65537, 'x'); 0 }", "error: Length of string too large"},
        {"fn evaluate() { let a = []; a.pad(4096, 0); a.len() }", "i64: 4096"},
        {"fn evaluate() { let a = []; a.pad(4097, 0); 0 }", "error: Size of array/BLOB too large"},
        {"fn evaluate() { let a = []; for i in 0..4097 { a.push(i); } 0 }",
         "error: Size of array/BLOB too large"},
        {"fn evaluate() { let m = #{}; for i in 0..4096 { m[`k${i}`] = i; } m.len() }", "i64: 4096"},
        {"fn evaluate() { let m = #{}; for i in 0..4097 { m[`k${i}`] = i; } 0 }",
         "error: Size of object map too large"},
        {"fn evaluate() { let m = #{}; for i in 0..4097 { let n = #{}; n[`k${i}`] = i; m += n; } 0 }",
         "error: Size of object map too large"},
        {"import \"m\" as m;\nfn evaluate() { 1 }", "error: Too many modules imported (line 1, position 1)"},
        {"fn evaluate() { import \"m\" as m; 1 }", "error: Too many modules imported"},
        // A pattern past the regular-expression limits stops the script; `try`
        // cannot turn it into an answer.
        {"fn evaluate() { regex_is_match(\"a{1001}\", \"a\") }",
         "error: regular expression repeats too much: invalid repetition size: {1001}"},
        {"fn evaluate() { try { regex_count(\"a{1001}\", \"a\") } catch { 0 } }",
         "error: regular expression repeats too much: invalid repetition size: {1001}"},
        {"fn evaluate() { regex_find(\"a{1000}\", \"a\") }", "string: \"\""},
    };
    expect_all(cases);
}

TEST(ScriptEngine, ImportFailsOnlyWhenReached) {
    const std::string text = "fn evaluate(x) { if x { import \"m\" as m; } 1 }";
    EXPECT_EQ(call(text, {false}), "i64: 1");
    EXPECT_EQ(call(text, {true}), "error: Too many modules imported");
}

TEST(ScriptEngine, OperationCountStartsAfreshWithEveryCall) {
    // About 600,000 operations: two calls on one compiled script both fit.
    auto script = compile_script(
        "fn evaluate() { let n = 0; for i in 0..100000 { n += 1; } n }");
    ASSERT_TRUE(script);
    for (int round = 0; round < 2; ++round) {
        auto result = call_script_function(*script, "evaluate", {});
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(result->as_int(), 100000);
    }
}

TEST(ScriptEngine, OnlyTheScriptsOwnFunctionOfThatArity) {
    const std::string two = "fn evaluate(a, b) { a + b }";
    EXPECT_EQ(call(two, {1, 2}), "i64: 3");
    EXPECT_EQ(call(two, {1}), "error: Function not found: evaluate");
    EXPECT_EQ(call(two, {1, 2, 3}), "error: Function not found: evaluate");
    EXPECT_EQ(call("fn other() { 1 }"), "error: Function not found: evaluate");
    EXPECT_EQ(call("private fn evaluate() { 5 }"), "i64: 5");
    // Package and native functions are never called from the host.
    EXPECT_EQ(call("1", {rhai::Value(-4)}, "abs"), "error: Function not found: abs");
    EXPECT_EQ(call("1", {"a", "a"}, "regex_find"), "error: Function not found: regex_find");
    // Overloads by arity pick the matching one.
    const std::string both = "fn m(x) { x * 10 } fn m(x, y) { x * 10 + y }";
    EXPECT_EQ(call(both, {4}, "m"), "i64: 40");
    EXPECT_EQ(call(both, {4, 2}, "m"), "i64: 42");
}

TEST(ScriptEngine, PrintAndDebugGoNowhere) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string result = call(
        "print(\"top\"); debug(\"top\");\n"
        "fn evaluate() { print(\"hello\"); print(); debug(#{a: 1}); debug(); 7 }");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, "i64: 7");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST(ScriptEngine, TopLevelStatementsRunFirstEveryCall) {
    const Case cases[] = {
        // A failing top level fails the call whatever the function does.
        {"let x = 1 / 0;\nfn evaluate() { 1 }", "error: Division by zero: 1 / 0"},
        {"throw \"setup\";\nfn evaluate() { 1 }", "error: Runtime error: setup (line 1, position 1)"},
        {"let y = undefined_name + 1;\nfn evaluate() { 1 }",
         "error: Variable not found: undefined_name (line 1, position 9)"},
        {"loop { }\nfn evaluate() { 1 }", "error: Too many operations (line 1, position 1)"},
        // `return` and `exit` only end the top level.
        {"return 5;\nfn evaluate() { 1 }", "i64: 1"},
        {"exit(9);\nfn evaluate() { 1 }", "i64: 1"},
        // Top-level variables are gone when the function runs.
        {"let secret = 3;\nfn evaluate() { secret }",
         "error: Variable not found: secret (line 2, position 17)"},
    };
    expect_all(cases);
}

TEST(ScriptEngine, TopLevelStatementsRerunForEachCallOfOneScript) {
    // The array the top level builds is fresh each time: nothing carries over.
    auto script = compile_script(
        "let seen = [];\nseen.push(1);\nif seen.len() != 1 { throw \"carried over\"; }\n"
        "fn a() { 1 } fn b(x) { x + 1 }");
    ASSERT_TRUE(script);
    for (int round = 0; round < 3; ++round) {
        auto first = call_script_function(*script, "a", {});
        ASSERT_TRUE(first) << first.error().display();
        auto second = call_script_function(*script, "b", {*first});
        ASSERT_TRUE(second) << second.error().display();
        EXPECT_EQ(second->as_int(), 2);
    }
}

TEST(ScriptEngine, ExitAndErrorsInsideTheFunction) {
    const Case cases[] = {
        {"fn evaluate() { exit(42); 1 }", "i64: 42"},
        {"fn evaluate() { exit(); 1 }", "(): ()"},
        {"fn deep(n) { if n == 0 { exit(\"out\") } deep(n - 1) }\nfn evaluate() { deep(10); 1 }",
         "string: \"out\""},
        {"fn evaluate() { [1, 2].map(|x| exit(x * 5)); 0 }", "i64: 5"},
        // An error raised in the called function itself comes back unwrapped...
        {"fn evaluate() { throw \"boom\" }", "error: Runtime error: boom (line 1, position 17)"},
        {"fn evaluate() { let a = [1]; a[5] }",
         "error: Array index 5 out of bounds: only 1 element in array (line 1, position 32)"},
        // ...one raised deeper keeps the wrapper of the function it came from.
        {"fn helper() { throw \"boom\" }\nfn evaluate() { helper() }",
         "error: Runtime error: boom (line 1, position 15)\n"
         "in call to function 'helper' (line 2, position 17)"},
        {"fn evaluate() { let r = 0; try { throw 1 } catch (e) { r = e + 1 } r }", "i64: 2"},
    };
    expect_all(cases);
}

TEST(ScriptEngine, RecursiveErrorKeepsTheInnerWrapper) {
    auto script = compile_script("fn evaluate(n) { if n == 0 { throw \"bottom\" } evaluate(n - 1) }");
    ASSERT_TRUE(script);
    auto direct = call_script_function(*script, "evaluate", {0});
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, rhai::ErrorKind::Runtime);
    auto nested = call_script_function(*script, "evaluate", {1});
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().kind, rhai::ErrorKind::InFunctionCall);
    EXPECT_EQ(nested.error().function, "evaluate");
    ASSERT_TRUE(nested.error().inner);
    EXPECT_EQ(nested.error().inner->kind, rhai::ErrorKind::Runtime);
}

TEST(ScriptEngine, SharedResultsAreReadThrough) {
    const char* scripts[] = {
        "fn evaluate() { let x = 1; let f = || x; x = 5; x }",
        "fn evaluate() { let x = 5; let f = || x; [x, #{v: x}] }",
        "fn evaluate() { let x = 5; let f = || x; f.call() }",
    };
    for (const char* text : scripts) {
        SCOPED_TRACE(text);
        auto script = compile_script(text);
        ASSERT_TRUE(script);
        auto result = call_script_function(*script, "evaluate", {});
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_FALSE(result->is(rhai::Type::Shared));
        if (result->is(rhai::Type::Array)) {
            const auto& items = result->as_array();
            ASSERT_EQ(items.size(), 2u);
            EXPECT_TRUE(items[0].is(rhai::Type::Int));
            EXPECT_TRUE(items[1].as_map().at("v").is(rhai::Type::Int));
        } else {
            EXPECT_EQ(result->as_int(), 5);
        }
    }
}

TEST(ScriptEngine, ArgumentsArriveByValue) {
    rhai::Array items{rhai::Value(1), rhai::Value(2)};
    std::vector<rhai::Value> args{rhai::Value(items)};
    auto script = compile_script("fn evaluate(a) { a.push(3); a.len() }");
    ASSERT_TRUE(script);
    auto result = call_script_function(*script, "evaluate", args);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->as_int(), 3);
    EXPECT_EQ(args[0].as_array().size(), 2u);
}

TEST(ScriptEngine, ParseErrorsComeFromCompile) {
    const Case cases[] = {
        {"fn evaluate( { 1 }", "parse error: "},
        {"fn evaluate() { 1 ", "parse error: Expecting '}' to terminate this block"},
        {"fn evaluate() { \"" + std::string(65537, 'x') + "\" }",
         "parse error: Length of string exceeds the maximum limit (65536)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script.substr(0, 40));
        const std::string got = call(c.script);
        EXPECT_TRUE(got.starts_with(c.expected)) << got;
        EXPECT_NE(got.find(" (line 1, position "), std::string::npos) << got;
    }
}

// Scripts mixing the engine's features; the results of one thread are the
// reference for two threads racing on the shared engine.
const char* const MIXED_SCRIPTS[] = {
    "fn evaluate(t) { [regex_find(\"b+\", t), regex_count(\"a\", t), regex_is_match(\"^a\", t)] }",
    "fn evaluate(t) { let m = #{}; for c in t.chars() { m[c.to_string()] = (m[c.to_string()] ?? 0) + 1; } m }",
    "fn evaluate(t) { let x = t.len(); let f = |y| x + y; x = 10; f.call(2) }",
    "let base = 3;\nfn evaluate(t) { t.to_upper() + `:${t.len()}` }",
    "fn evaluate(t) { throw t }",
    "fn evaluate(t) { loop { } }",
    "fn evaluate(t) { parse_decimal(\"1.50\") * 2 }",
    "fn evaluate(t) { exit(t.split(\"a\")) }",
    "fn evaluate(t) { undefined(t) }",
};

std::vector<std::string> run_mixed(const std::string& text) {
    std::vector<std::string> out;
    for (const char* source : MIXED_SCRIPTS) out.push_back(call(source, {text}));
    return out;
}

TEST(ScriptEngine, TwoThreadsAgreeWithOne) {
    const std::string texts[] = {"abbcab", "banana"};
    std::vector<std::string> expected[2];
    for (int t = 0; t < 2; ++t) expected[t] = run_mixed(texts[t]);
    // Sanity: the endless loop stops, the regex row is what a single call gives.
    EXPECT_EQ(expected[0][0], "array: [\"bb\", 2, true]");
    EXPECT_EQ(expected[0][5], "error: Too many operations");

    constexpr int ROUNDS = 10;
    std::vector<std::string> mismatches[2];
    auto worker = [&](int t) {
        for (int round = 0; round < ROUNDS; ++round) {
            auto got = run_mixed(texts[t]);
            for (std::size_t i = 0; i < got.size(); ++i) {
                if (got[i] != expected[t][i]) mismatches[t].push_back(got[i]);
            }
        }
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
    EXPECT_TRUE(mismatches[0].empty()) << mismatches[0].front();
    EXPECT_TRUE(mismatches[1].empty()) << mismatches[1].front();
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace script_engine_test {

// The smallest operation limit under which `evaluate` succeeds on an engine
// configured like SCRIPT_ENGINE, searching up to `ceiling`; 0 when it fails
// even there.
std::uint64_t operations_needed(const std::string& text, std::uint64_t ceiling) {
    rhai::Engine engine = build_script_engine();
    return rhai::testing::operations_needed(engine, text, ceiling);
}

using rhai::testing::on_text;

// Each search of `regex_count` may scan to the end of the text: on 64 KiB
// of "a" the pattern below takes time quadratic in the length (seconds per
// call), and the operation limit ends the loop within its first call (a
// limit of 200,000 keeps the test short; SCRIPT_ENGINE's stops it the same way).
TEST(ScriptEngine, HostileRegexLoopsHitTheOperationLimit) {
    EXPECT_EQ(operations_needed(on_text(65536, "for i in 0..3 { regex_count(\"(a*b)?\", s); } \"finished\""),
                                200'000),
              0u);
    // Patterns that compile to huge programs cost by their size, also when refused as too large.
    for (const std::string pattern : {"\\\\p{L}{200}", "\\\\p{L}{1000}"}) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(operations_needed("fn evaluate() { for i in 0..3 { regex_is_match(\"" + pattern +
                                        "\", \"\"); } }",
                                    25'000),
                  0u);
    }
}

// Every search costs one operation plus the bytes it may scan times the
// size of the program, after compiling costs the program's size: small
// patterns and searches stay a few dozen operations, longer texts and larger
// programs cost in proportion.
TEST(ScriptEngine, RegexWorkCostsByTextAndProgram) {
    // (call, searches it makes on 20 times "a")
    const std::pair<std::string, std::uint64_t> calls[] = {
        {"regex_count(\"a\", s)", 21}, {"regex_find(\"b\", s)", 1}, {"regex_is_match(\"b\", s)", 1},
        {"regex_count(\"[a-z]+@[a-z]+\", s)", 1}};
    const auto nothing = operations_needed(on_text(20, "0"), 1'000'000);
    for (const auto& [c, searches] : calls) {
        SCOPED_TRACE(c);
        const auto small = operations_needed(on_text(20, c), 1'000'000);
        ASSERT_GT(small, nothing);
        EXPECT_LE(small - nothing, 6 + searches + REGEX_COMPILE_OPERATIONS + 10 * REGEX_OPERATIONS_PER_INSTRUCTION);
        const auto kib = operations_needed(on_text(1023, c), 1'000'000);
        EXPECT_GT(kib, small);
        EXPECT_GT(operations_needed(on_text(8192, c), 1'000'000), kib);
    }
    // On 1,023 bytes, every search of this pattern looks ahead to the end
    // for a "c": one call of `regex_count` costs tens of thousands of
    // operations, so that a loop of them ends at the limit within about a
    // second of regex work.
    std::string text;
    for (int i = 0; i < 1023; ++i) text += i % 3 == 0 ? 'b' : 'a';
    const std::string hostile = "fn evaluate() { regex_count(\"[ab](?:(a|b)*a(a|b)(a|b)(a|b)(a|b)(a|b)c)?\", \"" +
                                text + "\") }";
    EXPECT_GT(operations_needed(hostile, 1'000'000), 10'000u);
}

// A call compiles a pattern once however often it uses it, and pays for
// it the same whether another call compiled it before or not.
TEST(ScriptEngine, APatternIsCompiledAndPaidForOncePerCall) {
    const auto once = operations_needed("fn evaluate() { regex_is_match(\"\\\\pL+x\", \"a\") }", 1'000'000);
    const auto tenfold = operations_needed(
        "fn evaluate() { for i in 0..10 { regex_is_match(\"\\\\pL+x\", \"a\"); } }", 1'000'000);
    ASSERT_GT(once, 1000u);  // thousands of instructions
    EXPECT_LT(tenfold, once + 10 * 30);
    // The process has the pattern compiled now; calls still pay the same.
    EXPECT_EQ(operations_needed("fn evaluate() { regex_is_match(\"\\\\pL+x\", \"a\") }", 1'000'000), once);
    // A new pattern every round is compiled (and paid for) every round.
    const auto fresh = operations_needed(
        "fn evaluate() { for i in 0..10 { regex_is_match(`\\pL+x${i}`, \"a\"); } }", 10'000'000);
    EXPECT_GT(fresh, 9 * once);
    // Past what a call keeps, patterns are compiled on every use.
    std::string many = "fn evaluate() { for r in 0..2 { for i in 0.." +
                       std::to_string(REGEX_CALL_PATTERNS + 1) + " { regex_is_match(`a${i}`, \"a\"); } } }";
    std::string kept = "fn evaluate() { for r in 0..2 { for i in 0.." + std::to_string(REGEX_CALL_PATTERNS) +
                       " { regex_is_match(`a${i}`, \"a\"); } } }";
    const auto per_pattern_kept = operations_needed(kept, 1'000'000) / REGEX_CALL_PATTERNS;
    EXPECT_GT(operations_needed(many, 1'000'000), per_pattern_kept * (REGEX_CALL_PATTERNS + 1) + 4);
}

// Reading a pattern is paid before the engine reads it, by the pattern as
// the engine gets it, whether or not it compiles: a loop of malformed
// patterns, or of patterns slow to read however short, ends at the limit as
// soon as a loop of patterns that compile.
TEST(ScriptEngine, ReadingAPatternIsPaidWhetherOrNotItCompiles) {
    const auto once = [](const std::string& pattern) {
        return operations_needed("fn evaluate() { regex_is_match(\"" + pattern + "\", \"a\") }", 10'000'000);
    };
    const auto nothing = once("a");
    // Three negated classes in brackets read three Unicode classes and
    // their complements; in a negated class they are spelled out, over ten KiB.
    EXPECT_GT(once("[\\\\W\\\\S\\\\D])"), nothing + 10'000);
    EXPECT_GT(once("[\\\\W\\\\S\\\\D]"), nothing + 10'000);
    EXPECT_GT(once("[^\\\\W\\\\S\\\\D]"), nothing + 10'000);
    // A malformed pattern costs its bytes, however few are valid, and
    // making it as any pattern does.
    const std::string literal(30'000, 'a');
    EXPECT_GE(once(literal + "("), once("(") + 30'000);
    EXPECT_GE(once("("), operations_needed("fn evaluate() { starts_with(\"(\", \"a\") }", 10'000'000) +
                             REGEX_COMPILE_OPERATIONS);
    // Each Unicode property class costs as much as the largest, twice that
    // where the pattern folds case.
    EXPECT_GE(once("\\\\pL\\\\pL)"), 2 * REGEX_PROPERTY_CLASS_OPERATIONS);
    EXPECT_GE(once("(?i)\\\\pL\\\\pL)"), 4 * REGEX_PROPERTY_CLASS_OPERATIONS);
    EXPECT_GE(once("(?i:\\\\p{Greek})"), 2 * REGEX_PROPERTY_CLASS_OPERATIONS);
    EXPECT_LT(once("(?m)\\\\p{Greek}"), 2 * REGEX_PROPERTY_CLASS_OPERATIONS);
    // Negated, it costs twice as much: the engine makes its complement.
    EXPECT_GE(once("\\\\PL)"), 2 * REGEX_PROPERTY_CLASS_OPERATIONS);
    EXPECT_GE(once("[^\\\\pL])"), 2 * REGEX_PROPERTY_CLASS_OPERATIONS);
    EXPECT_LT(once("[\\\\pL[:alpha:]])"), 2 * REGEX_PROPERTY_CLASS_OPERATIONS);
    // The classes \d and \w are spelled with cost what their programs do.
    EXPECT_LT(once("\\\\d)"), REGEX_PROPERTY_CLASS_OPERATIONS);
    EXPECT_GT(once("\\\\w)"), REGEX_PROPERTY_CLASS_OPERATIONS + 2'000);
    EXPECT_LT(once("\\\\w)"), 2 * REGEX_PROPERTY_CLASS_OPERATIONS);
}

// Functions that build a string from a count, and interpolation, cost by
// what they build.
TEST(ScriptEngine, BuildersCostByWhatTheyMake) {
    const auto cost = [](const std::string& body) {
        return operations_needed("fn evaluate() { " + body + " }", 1'000'000);
    };
    const auto short_pad = cost("let t = \"x\"; t.pad(2, \"y\"); t");
    EXPECT_GE(cost("let t = \"x\"; t.pad(65000, \"y\"); t"), short_pad + 63);
    const auto short_replace = cost("let t = \"xx\"; t.replace(\"x\", \"y\"); t");
    EXPECT_GE(cost("let t = \"xx\"; let y = \"yyyyyyyyyyyyyyyy\"; y.pad(32000, \"y\"); t.replace(\"x\", y); t"),
              short_replace + 31 + 62);
    const auto short_text = cost("let s = \"x\"; let t = `${s}${s}`; t");
    EXPECT_GE(cost("let s = \"x\"; s.pad(30000, \"y\"); let t = `${s}${s}`; t"), short_text + 29 + 58);
}

}  // namespace
}  // namespace kestrum
