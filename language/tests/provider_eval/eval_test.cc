// Provider calls evaluated through real scripts: the messages of every way
// a call can fail, method chains, and what hostile scripts come back with.
#include "extension/provider/eval.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "extension/provider/script_engine.h"
#include "extension/provider/script_values.h"

namespace kestrum {
namespace eval_test {

// evaluate_provider takes the path segments, while evaluate_method_chain takes the joined NAME;
// both appear as `acme::risk` in the messages.
const std::vector<std::string> PATH = {"acme", "risk"};
constexpr const char* NAME = "acme::risk";

// The script text is given inline, with no file reference.
ProviderDeclaration with_script(std::string script) {
    ProviderDeclaration d;
    d.implementation = ProviderImplementation{std::move(script), std::nullopt};
    return d;
}

// A default declaration has no implementation at all.
ProviderDeclaration without_implementation() { return {}; }

// Names a script file but holds no script text, which is the state before file references are
// resolved.
ProviderDeclaration with_unresolved_file() {
    ProviderDeclaration d;
    d.implementation = ProviderImplementation{std::nullopt, "risk.rhai"};
    return d;
}

// The engine's own text for compiling `script`, or for calling `function`.
std::string engine_compile_error(const std::string& script) {
    // Calls .error(), so `script` must fail to compile; expectations are built from the engine's
    // own text, and only the wrapping around it is pinned.
    return compile_script(script).error().display();
}

std::string engine_call_error(const std::string& script, const std::string& function,
                              std::vector<rhai::Value> args) {
    // Dereferences the compile result, so `script` must compile. This reproduces the direct call
    // that evaluate_provider is expected to report word for word.
    return call_script_function(*compile_script(script), function, std::move(args))
        .error()
        .display();
}

// Turns a result into a comparable string. A value is converted back to a script value and shown
// in the engine's debug form, such as `true` or `"three"`; if that conversion fails, its error
// text is shown instead.
std::string outcome(const std::expected<Value, std::string>& result) {
    if (!result) return "error: " + result.error();
    auto script = value_to_dynamic(*result);
    return "value: " + (script ? script->to_debug() : script.error());
}

TEST(EvaluateProvider, PassesArgumentsToEvaluate) {
    // type_of(b) gives "i64", so a long reaches the script as a 64-bit integer.
    auto d = with_script("fn evaluate(a, b) { #{sum: a + b, kind: type_of(b)} }");
    const Value args[] = {Value::of_long(2), Value::of_long(40)};
    auto result = evaluate_provider(PATH, d, args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result,
              Value::of_record({{"kind", Value::of_str("i64")}, {"sum", Value::of_long(42)}}));
}

// Each argument is sent through an identity script, so the result shows what the conversion in and
// back out makes of it. An entity becomes its uid text with the inner quote escaped. "2.5E2" comes
// back as "250". An unparseable decimal comes back as a string. An entity nested in an array is
// converted as well.
TEST(EvaluateProvider, ArgumentsComeBackAsTheConversionsGiveThem) {
    struct Case {
        Value argument;
        Value expected;
    };
    const Case cases[] = {
        {Value::of_entity("User", "a\"b"), Value::of_str("User::\"a\\\"b\"")},
        {Value::of_decimal("1.50"), Value::of_decimal("1.50")},
        {Value::of_decimal("2.5E2"), Value::of_decimal("250")},
        {Value::of_decimal("abc"), Value::of_str("abc")},
        {Value::of_long(7), Value::of_long(7)},
        {Value::of_null(), Value::of_null()},
        {Value::of_array(), Value::of_array()},
        {Value::of_record(), Value::of_record()},
        {Value::of_array({Value::of_entity("G", "g"), Value::of_bool(true)}),
         Value::of_array({Value::of_str("G::\"g\""), Value::of_bool(true)})},
    };
    const auto d = with_script("fn evaluate(x) { x }");
    for (const auto& c : cases) {
        // Traced by the expected value, shown in its debug form.
        SCOPED_TRACE(outcome(c.expected));
        auto result = evaluate_provider(PATH, d, std::span(&c.argument, 1));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, c.expected);
    }
}

// `two_params` declares two parameters but gets one argument, so the call fails in the engine.
// `bad_top` compiles, yet its top-level fault is reported as an error calling `evaluate`. Floats,
// characters inside arrays and closures inside records are all refused as return values, even when
// nested.
TEST(EvaluateProvider, EveryFailureHasItsMessage) {
    const std::string syntax = "fn evaluate( { 1 }";
    const std::string two_params = "fn evaluate(a, b) { a }";
    const std::string bad_top = "let x = 1 / 0;\nfn evaluate(a) { a }";
    const std::string thrower = "fn evaluate(a) { throw \"no risk data\" }";
    struct Case {
        ProviderDeclaration declaration;
        std::string expected;
    };
    // The engine texts are produced by calls with one default engine value, matching the single
    // null argument the loop passes.
    const Case cases[] = {
        {without_implementation(),
         "provider `acme::risk` has no `implementation`; cannot evaluate it at authorize time"},
        {with_unresolved_file(),
         "provider `acme::risk`: rhai implementation has no script (a `scriptFile` reference "
         "was not resolved \xE2\x80\x94 load the declarations with `from_json_file`)"},
        {with_script(syntax),
         "provider `acme::risk`: script compile error: " + engine_compile_error(syntax)},
        {with_script(two_params), "provider `acme::risk`: script error calling `evaluate`: " +
                                      engine_call_error(two_params, "evaluate", {rhai::Value()})},
        {with_script(bad_top), "provider `acme::risk`: script error calling `evaluate`: " +
                                   engine_call_error(bad_top, "evaluate", {rhai::Value()})},
        {with_script(thrower), "provider `acme::risk`: script error calling `evaluate`: " +
                                   engine_call_error(thrower, "evaluate", {rhai::Value()})},
        {with_script("fn evaluate(a) { 1.5 }"),
         "provider `acme::risk`: script returned an unsupported value type"},
        {with_script("fn evaluate(a) { ['c'] }"),
         "provider `acme::risk`: script returned an unsupported value type"},
        {with_script("fn evaluate(a) { #{f: || 1} }"),
         "provider `acme::risk`: script returned an unsupported value type"},
    };
    const Value arg = Value::of_null();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(outcome(evaluate_provider(PATH, c.declaration, std::span(&arg, 1))),
                  "error: " + c.expected);
    }
}

// Checks that, for an arity mismatch, the engine text says "not found" and names the function, and
// that a thrown message comes through unchanged.
TEST(EvaluateProvider, EngineTextsSayWhatWentWrong) {
    // The wrapped texts are the engine's; pin that they name the cause.
    const Value arg = Value::of_null();
    auto missing = evaluate_provider(PATH, with_script("fn evaluate(a, b) { a }"),
                                     std::span(&arg, 1));
    const std::string prefix = "provider `acme::risk`: script error calling `evaluate`: ";
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().starts_with(prefix)) << missing.error();
    const std::string engine_text = missing.error().substr(prefix.size());
    EXPECT_NE(engine_text.find("not found"), std::string::npos) << engine_text;
    EXPECT_NE(engine_text.find("evaluate"), std::string::npos) << engine_text;
    auto thrown = evaluate_provider(PATH, with_script("fn evaluate(a) { throw \"no risk data\" }"),
                                    std::span(&arg, 1));
    ASSERT_FALSE(thrown);
    EXPECT_NE(thrown.error().find("no risk data"), std::string::npos) << thrown.error();
}

// `evaluate` takes no parameters here, so an empty argument span is passed.
TEST(EvaluateProvider, DecimalAndExitResultsAreAccepted) {
    auto decimal = evaluate_provider(PATH, with_script("fn evaluate() { parse_decimal(\"3.10\") }"),
                                     {});
    ASSERT_TRUE(decimal) << decimal.error();
    EXPECT_EQ(*decimal, Value::of_decimal("3.10"));
    // exit("early") ends the script and its value becomes the result, so the trailing 1 is never
    // returned.
    auto exited = evaluate_provider(PATH, with_script("fn evaluate() { exit(\"early\"); 1 }"), {});
    ASSERT_TRUE(exited) << exited.error();
    EXPECT_EQ(*exited, Value::of_str("early"));
}

// Endless loops, unbounded recursion, ever-growing strings, arrays, maps and nesting, a module
// import, timestamp(), and a top-level endless loop must each fail. Each failure must match, word
// for word, a direct call_script_function call on the same script.
TEST(EvaluateProvider, HostileScriptsFailWithTheEngineError) {
    const std::string scripts[] = {
        "fn evaluate() { loop {} }",
        "fn evaluate() { let n = 0; while true { n += 1; } n }",
        "fn f(n) { f(n + 1) } fn evaluate() { f(0) }",
        "fn evaluate() { let s = \"x\"; loop { s += s; } }",
        "fn evaluate() { let a = []; loop { a.push(a.len()); } }",
        "fn evaluate() { let m = #{}; let i = 0; loop { m[\"k\" + i] = i; i += 1; } }",
        "fn evaluate() { let a = 1; loop { a = [a]; } }",
        "import \"os\" as os; fn evaluate() { 1 }",
        "fn evaluate() { timestamp() }",
        "while true {} fn evaluate() { 1 }",
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script);
        auto result = evaluate_provider(PATH, with_script(script), {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "provider `acme::risk`: script error calling `evaluate`: " +
                                      engine_call_error(script, "evaluate", {}));
    }
}

TEST(EvaluateProvider, RefusesArgumentsTheEngineCannotHold) {
    // Builds a chain of 100000 single-element arrays, far past the 256-level limit.
    Value deep = Value::of_long(0);
    for (int i = 0; i < 100'000; ++i) {
        Value::Array one;
        one.push_back(std::move(deep));  // a braced list would copy the whole chain
        deep = Value::of_array(std::move(one));
    }
    // Arguments are numbered from 1, so the deep value is reported as argument 2.
    const Value args[] = {Value::of_long(1), std::move(deep)};
    EXPECT_EQ(outcome(evaluate_provider(PATH, with_script("fn evaluate(a, b) { a }"), args)),
              "error: provider `acme::risk`: argument 2 nests arrays and records deeper than 256 "
              "levels");
    // Text that is not valid UTF-8 is refused even when it sits inside a record.
    const Value bad_text = Value::of_record({{"name", Value::of_str("\xFF\xFE")}});
    EXPECT_EQ(outcome(evaluate_provider(PATH, with_script("fn evaluate(a) { a }"),
                                        std::span(&bad_text, 1))),
              "error: provider `acme::risk`: argument 1 holds text that is not valid UTF-8");
}

// The script changes `a.x`, and the result shows the change, yet the caller's argument and the
// declaration stay as they were.
TEST(EvaluateProvider, LeavesArgumentsAndDeclarationUnchanged) {
    const auto d = with_script("fn evaluate(a) { a.x = 2; a }");
    const auto before = d;
    const Value arg = Value::of_record({{"x", Value::of_long(1)}});
    auto result = evaluate_provider(PATH, d, std::span(&arg, 1));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Value::of_record({{"x", Value::of_long(2)}}));
    EXPECT_EQ(arg, Value::of_record({{"x", Value::of_long(1)}}));
    EXPECT_EQ(d, before);
}

TEST(EvaluateProvider, ThreadsShareTheEngineWithoutInterfering) {
    // Each call sums 0 up to n - 1, which is m * (m - 1) / 2; for m = 4 that is 0 + 1 + 2 + 3 = 6.
    const auto d =
        with_script("let base = 100; fn evaluate(n) { let s = 0; for i in 0..n { s += i; } s }");
    std::vector<std::thread> threads;
    // One slot per thread, so no two threads write the same string; each thread stops at its first
    // failure.
    std::vector<std::string> failures(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::int64_t n = 0; n < 40; ++n) {
                const Value arg = Value::of_long(n + t);
                auto result = evaluate_provider(PATH, d, std::span(&arg, 1));
                const std::int64_t m = n + t;
                if (!result || *result != Value::of_long(m * (m - 1) / 2)) {
                    failures[t] = result ? "wrong sum" : result.error();
                    return;
                }
            }
        });
    }
    // Joins every thread before checking, so all slots are written before they are read.
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

// Each method receives the current chain value as its first parameter, followed by the method's
// own arguments.
const char* CHAIN_SCRIPT = R"(
fn evaluate(x) { x }
fn add(v, n) { v + n }
fn twice(v) { v * 2 }
fn label(v, prefix, suffix) { prefix + v + suffix }
fn broken(v) { throw "broken method" }
fn also_broken(v) { throw "second method" }
fn chars(v) { v.to_chars() }
)";

// Turns name and argument pairs into the MethodArguments list that evaluate_method_chain takes.
std::vector<MethodArguments> methods(
    std::initializer_list<std::pair<const char*, std::vector<Value>>> list) {
    std::vector<MethodArguments> out;
    for (const auto& [name, args] : list) out.emplace_back(name, args);
    return out;
}

// Trace: 1 goes to add(3) and gives 4, then twice gives 8, then label("<", ">") gives "<" + 8 +
// ">", which is "<8>".
TEST(EvaluateMethodChain, AppliesMethodsInOrderWithTheCurrentValueFirst) {
    const auto d = with_script(CHAIN_SCRIPT);
    auto m = methods({{"add", {Value::of_long(3)}},
                      {"twice", {}},
                      {"label", {Value::of_str("<"), Value::of_str(">")}}});
    auto result = evaluate_method_chain(NAME, d, Value::of_long(1), m);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Value::of_str("<8>"));
}

// An empty chain returns the start value unchanged, yet the script is still compiled, so a broken
// script fails anyway.
TEST(EvaluateMethodChain, NoMethodsGiveTheValueAfterTheChecks) {
    auto kept = evaluate_method_chain(NAME, with_script(CHAIN_SCRIPT), Value::of_str("v"), {});
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, Value::of_str("v"));
    auto broken = evaluate_method_chain(NAME, with_script("fn ("), Value::of_str("v"), {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(),
              "provider `acme::risk`: script compile error: " + engine_compile_error("fn ("));
}

// With no implementation, the message here differs from evaluate_provider's. Engine texts are
// built from the same calls the chain makes: `broken` gets the start value 1 alone, `add` gets 2
// after `twice` with no second argument, and `missing` gets the start value then its own argument.
// `chars` returns a character array, which is refused before `twice` runs. Method arguments are
// numbered from 1, with the current value not counted.
TEST(EvaluateMethodChain, EveryFailureHasItsMessage) {
    const std::string one = std::string(CHAIN_SCRIPT);
    struct Case {
        ProviderDeclaration declaration;
        std::vector<MethodArguments> methods;
        std::string expected;
    };
    const Case cases[] = {
        {without_implementation(), methods({{"twice", {}}}),
         "provider `acme::risk` has a method chain but no `implementation`; its methods cannot "
         "be evaluated"},
        {with_unresolved_file(), methods({{"twice", {}}}),
         "provider `acme::risk`: rhai implementation has no script (a `scriptFile` reference "
         "was not resolved \xE2\x80\x94 load the declarations with `from_json_file`)"},
        {with_script("fn twice(v) {"), methods({{"twice", {}}}),
         "provider `acme::risk`: script compile error: " + engine_compile_error("fn twice(v) {")},
        // The first failure ends the chain: the second method is never reached.
        {with_script(one), methods({{"broken", {}}, {"also_broken", {}}}),
         "provider `acme::risk`: script error calling method `broken`: " +
             engine_call_error(one, "broken", {rhai::Value(std::int64_t{1})})},
        {with_script(one), methods({{"twice", {}}, {"add", {}}}),
         "provider `acme::risk`: script error calling method `add`: " +
             engine_call_error(one, "add", {rhai::Value(std::int64_t{2})})},
        {with_script(one), methods({{"missing", {Value::of_long(1)}}}),
         "provider `acme::risk`: script error calling method `missing`: " +
             engine_call_error(one, "missing",
                               {rhai::Value(std::int64_t{1}), rhai::Value(std::int64_t{1})})},
        {with_script(one), methods({{"chars", {}}, {"twice", {}}}),
         "provider `acme::risk`: method `chars` returned an unsupported value type"},
        {with_script(one), methods({{"add", {Value::of_str("\xC0")}}}),
         "provider `acme::risk`: argument 1 of method `add` holds text that is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The `chars` case starts from text, since to_chars works on a string; every other case
        // starts from 1.
        Value start = c.methods[0].first == "chars" ? Value::of_str("ab") : Value::of_long(1);
        EXPECT_EQ(outcome(evaluate_method_chain(NAME, c.declaration, start, c.methods)),
                  "error: " + c.expected);
    }
}

TEST(EvaluateMethodChain, RefusesAStartValueTheEngineCannotHold) {
    Value deep = Value::of_long(0);
    // Wraps the value in 300 records, which is past the 256-level limit; the message names the
    // method the value was about to be passed to.
    for (int i = 0; i < 300; ++i) deep = Value::of_record({{"r", std::move(deep)}});
    EXPECT_EQ(outcome(evaluate_method_chain(NAME, with_script(CHAIN_SCRIPT), deep,
                                            methods({{"twice", {}}}))),
              "error: provider `acme::risk`: the value passed to method `twice` nests arrays and "
              "records deeper than 256 levels");
}

// A path argument is read from the event when the call is evaluated.
ProviderArg path_arg(std::vector<std::string> segments) {
    return ProviderArg{ProviderArg::Path{std::move(segments)}};
}

// The arguments are the event's context.input.amount followed by the literal 10. By default there
// is no declaration, which gives the undeclared-provider cases.
ResolvedProviderCall risk_call(std::vector<ProviderMethod> chain = {},
                               std::optional<ProviderDeclaration> declaration = std::nullopt) {
    ResolvedProviderCall call;
    call.declaration = std::move(declaration);
    call.key = "p0_p_0";
    call.path = PATH;
    call.args = {path_arg({"context", "input", "amount"}), ProviderArg{std::int64_t{10}}};
    call.methods = std::move(chain);
    return call;
}

// Sets input.amount in the event's context, which is where the path argument of risk_call reads
// it.
TraceEvent amount_event(std::int64_t amount) {
    TraceEvent event = new_event({}, "pay", "request");
    return insert_context_field(std::move(event), "input", "amount", Value::of_long(amount));
}

// Answers every call with one resolution and keeps the arguments it saw.
class FixedResolver final : public ProviderResolver {
public:
    explicit FixedResolver(ProviderResolution answer) : answer_(std::move(answer)) {}
    // The provider path is ignored; every call gets the same answer.
    ProviderResolution resolve(std::span<const std::string>, std::span<const Value> args) override {
        seen_args.assign(args.begin(), args.end());
        return answer_;
    }
    std::vector<Value> seen_args;

private:
    ProviderResolution answer_;
};

// Wraps `value` as a resolved answer.
FixedResolver resolving(Value value) {
    return FixedResolver(ProviderResolution{ProviderResolution::Resolved{std::move(value)}});
}

ProviderType type_of_word(std::string word) { return ProviderType{std::move(word), {}, std::nullopt, {}}; }

// `evaluate(amount, limit)` gives a bool; `negate` and `either` keep it one.
ProviderDeclaration boolean_risk() {
    ProviderDeclaration d = with_script("fn evaluate(amount, limit) { amount > limit }\n"
                                        "fn negate(v) { !v }\n"
                                        "fn either(v, w) { v || w }\n"
                                        "fn spell(v) { `${v}` }");
    d.output_type = type_of_word("bool");
    d.available_methods["negate"] = MethodDeclaration{{}, type_of_word("bool"), std::nullopt};
    // `either` declares one bool parameter besides the current value.
    d.available_methods["either"] = MethodDeclaration{{type_of_word("bool")}, type_of_word("bool"), std::nullopt};
    d.available_methods["spell"] = MethodDeclaration{{}, type_of_word("bool"), std::nullopt};
    return d;
}

const ProviderMethod NEGATE{"negate", {}, 0, 0};
// Passes the literal false as either's second operand.
const ProviderMethod EITHER{"either", {ProviderArg{false}}, 0, 0};
const ProviderMethod SPELL{"spell", {}, 0, 0};

TEST(EvaluateProviderCall, ResolvesArgumentsThenRunsTheChain) {
    const auto d = boolean_risk();
    // 50 > 10 gives true; negate then makes false, and either(false, false) stays false.
    EXPECT_EQ(outcome(evaluate_provider_call(risk_call({}, d), amount_event(50))), "value: true");
    EXPECT_EQ(outcome(evaluate_provider_call(risk_call({NEGATE, EITHER}, d), amount_event(50))), "value: false");
    // A resolver's value replaces `evaluate`; the chain still runs on it.
    FixedResolver resolver = resolving(Value::of_bool(false));
    // The resolver's false replaces `evaluate`, and negate turns it into true.
    EXPECT_EQ(outcome(evaluate_provider_call(risk_call({NEGATE}, d), amount_event(50), &resolver)), "value: true");
    // The resolver sees the amount already read from the event, 50, then the literal 10.
    EXPECT_EQ(resolver.seen_args, (std::vector<Value>{Value::of_long(50), Value::of_long(10)}));
    // An unhandled call falls back to the script; a failed one fails with the resolver's text.
    FixedResolver unhandled(ProviderResolution{ProviderResolution::Unhandled{}});
    // The script runs instead: 5 > 10 gives false.
    EXPECT_EQ(outcome(evaluate_provider_call(risk_call({}, d), amount_event(5), &unhandled)), "value: false");
    FixedResolver failing(ProviderResolution{ProviderResolution::Failed{"risk service down"}});
    // The error is the resolver's text alone, with no provider prefix.
    EXPECT_EQ(outcome(evaluate_provider_call(risk_call({}, d), amount_event(5), &failing)),
              "error: risk service down");
}

// Without a declaration, a bare call and a call with a method chain fail with different messages.
TEST(EvaluateProviderCall, UndeclaredProvidersHaveTheirMessages) {
    EXPECT_EQ(outcome(evaluate_provider_call(risk_call(), amount_event(1))),
              "error: provider `acme::risk` was not declared (no entry in the providers "
              "declarations), so it has no implementation to evaluate");
    FixedResolver resolver = resolving(Value::of_bool(true));
    // A method chain still fails, even though a resolver could answer the call itself.
    EXPECT_EQ(outcome(evaluate_provider_call(risk_call({NEGATE}), amount_event(1), &resolver)),
              "error: provider `acme::risk` has a method chain but is not declared, so its "
              "methods cannot be evaluated");
    // Without a declaration there is no type to hold a resolver's value to.
    FixedResolver any = resolving(Value::of_str("three"));
    // With no declaration, the resolver's string passes through unchecked.
    EXPECT_EQ(outcome(evaluate_provider_call(risk_call(), amount_event(1), &any)), "value: \"three\"");
}

// In the third case there is no resolver: the script gives true, negate gives false, and spell
// then returns a string, so `either` never runs. In the last case the resolver's true is negated
// to false, and either(false, false) stays false.
TEST(EvaluateProviderCall, EveryStageMustGiveItsDeclaredType) {
    const auto d = boolean_risk();
    struct Case {
        std::vector<ProviderMethod> chain;
        std::optional<Value> resolved;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, Value::of_long(1),
         "error: provider `acme::risk` returned int where its declaration says boolean"},
        // The start value is checked before any method runs on it.
        {{NEGATE}, Value::of_str("yes"),
         "error: provider `acme::risk` returned string where its declaration says boolean"},
        {{NEGATE, SPELL, EITHER}, std::nullopt,
         "error: provider `acme::risk`: method `spell` returned string where its declaration says boolean"},
        {{NEGATE, SPELL}, Value::of_bool(true),
         "error: provider `acme::risk`: method `spell` returned string where its declaration says boolean"},
        {{NEGATE, EITHER}, Value::of_bool(true), "value: false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::optional<FixedResolver> resolver;
        // An empty optional becomes nullptr, so the script's `evaluate` supplies the start value.
        if (c.resolved) resolver.emplace(resolving(*c.resolved));
        EXPECT_EQ(outcome(evaluate_provider_call(risk_call(c.chain, d), amount_event(50),
                                                 resolver ? &*resolver : nullptr)),
                  c.expected);
    }
}

// Decimals are held to what the policy engine reads at every stage: the
// start value and each declared method's result.
TEST(EvaluateProviderCall, DecimalStagesMustBeDecimalsThePolicyEngineHolds) {
    // to_decimal(50) is shown as 50.0. Under shrink, 50 × 0.00003 is 0.0015, which fits after
    // trimming; 51 × 0.00003 is 0.00153, which needs five fraction digits and is refused, and the
    // message quotes the text the script returned.
    ProviderDeclaration d = with_script("fn evaluate(amount, limit) { to_decimal(amount) }\n"
                                        "fn shrink(v) { v * parse_decimal(\"0.00003\") }");
    d.output_type = type_of_word("decimal");
    d.available_methods["shrink"] = MethodDeclaration{{}, type_of_word("decimal"), std::nullopt};
    const ProviderMethod shrink{"shrink", {}, 0, 0};
    struct Case {
        std::vector<ProviderMethod> chain;
        std::int64_t amount;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, 50, "value: 50.0"},
        {{shrink}, 50, "value: 0.0015"},
        {{shrink}, 51,
         "error: provider `acme::risk`: method `shrink` returned decimal `0.001530` where its declaration says "
         "decimal with at most 4 fraction digits, from -922337203685477.5808 to 922337203685477.5807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(outcome(evaluate_provider_call(risk_call(c.chain, d), amount_event(c.amount))), c.expected);
    }
}

}  // namespace
}  // namespace kestrum
