// Hostile provider scripts through a whole decision: each ends in a Deny with
// the script's error, within bounded memory, and the process lives on. Each
// case runs in a child process, so that a crash or an exhausted memory fails
// the case instead of ending the test run.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/compile.h"
#include "base/testing/child_process.h"
#include "authorize/authorizer.h"
#include "interpreter/request.h"
#include "service_schema/service_schema.h"

namespace kestrum {
namespace hostile_scripts_test {

constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input: { x: Long } } };
)";

// The decision (and its errors) of a permit that holds when `p::f` answers
// true for `context.input.x`, `p::f` being `script`.
std::string decide(const std::string& script, std::int64_t x) {
    ProviderDeclarations declarations;
    ProviderDeclaration& d = declarations["p::f"];
    d.output_type.type = "bool";
    d.argument_types = {ProviderType{"long", {}, std::nullopt, {}}};
    d.implementation = ProviderImplementation{script, std::nullopt};
    auto environment = SchemaBuilder{}.provider_declarations(declarations).build();
    if (!environment) return environment.error().display();
    auto program = compile("permit(principal, action, resource) when { p::f(context.input.x) };", *environment, SCHEMA);
    if (!program) return program.error().display();
    Authorizer authorizer = Authorizer::create(*std::move(program));
    auto event = build_request("Action::view", R"(User::"u")", R"(Doc::"d")",
                               "{\"x\": " + std::to_string(x) + "}");
    if (!event) return event.error();
    const auto response = authorizer.authorize(*event);
    std::string out(decision_text(response));
    if (response) {
        for (const auto& error : response->errors) out += " | " + error;
    }
    return out;
}

std::size_t peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss);
}

// The process's data segment (RLIMIT_DATA bounds its growth, also into the
// allocator's arenas kept from earlier threads, where RLIMIT_AS does not).
std::size_t data_bytes() {
    long kib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) std::sscanf(line, "VmData: %ld", &kib);
        std::fclose(f);
    }
    return static_cast<std::size_t>(kib) * 1024;
}

struct Outcome {
    std::string decision;  // or what ended the child
    std::size_t grown_mib = 0;  // growth of the child's peak resident memory
};

// Decides in a child process whose data may grow by at most
// `cap_mib` (an allocation past it fails), and which is stopped after a
// minute should it hang.
Outcome decide_in_child(const std::string& script, std::int64_t x, std::size_t cap_mib) {
    const std::string report = base::testing::answer_in_child_process([&] {
        alarm(60);
        const std::size_t cap = data_bytes() + (cap_mib << 20);
        const rlimit limit{cap, cap};
        setrlimit(RLIMIT_DATA, &limit);
        const std::size_t before = peak_rss_kib();
        const std::string decision = decide(script, x);
        return std::to_string((peak_rss_kib() - before) >> 10) + "\n" + decision;
    });
    const auto line_end = report.find('\n');
    if (report.starts_with('[') || line_end == std::string::npos) return {"child failed: " + report};
    return {report.substr(line_end + 1), std::stoul(report.substr(0, line_end))};
}

// A string of 60,000 bytes, made by the script itself.
constexpr std::string_view BIG = "let big = \"x\"; while big.len() < 60000 { big += big; } big.truncate(60000);";

std::string evaluate(std::string_view body) { return "fn evaluate(x) { " + std::string(body) + " }"; }

// `down(s, n)`: `count` strings as long as `s` at each of n levels.
std::string many_locals(int count) {
    std::string text = "fn down(s, n) { ";
    for (int i = 0; i < count; ++i) text += "let v" + std::to_string(i) + " = s + " + std::to_string(i) + "; ";
    return text + "if n == 0 { true } else { down(s, n - 1) && v0 != v1 } }";
}

// `r(n, s)`: an array literal of `count` interpolations of `s`, the last
// element a call one level deeper, down to 60 levels.
std::string literal_recursion(int count) {
    std::string text = "fn r(n, s) { if n > 60 { return 0; } [";
    for (int i = 0; i < count - 1; ++i) text += "`${s}" + std::to_string(i) + "`, ";
    return text + "r(n + 1, s)].len() }";
}

// One regular-expression call per round on a pattern new every round
// (`pattern` then the round's number then `tail`), until the limit.
std::string new_pattern_loop(std::string_view pattern, std::string_view tail, std::string_view before = "") {
    return evaluate(std::string(before) + " let n = 0; loop { regex_is_match(" + std::string(pattern) + " + n + \"" +
                    std::string(tail) + "\", \"a\"); n += 1; }");
}

struct Case {
    std::string what;
    std::string script;
    std::string expected;  // the start of the decision's text
};

TEST(HostileScripts, DenyWithinBoundedMemoryAndTheProcessLives) {
    const std::string copies = "let a = m; a.z1 = 1; let b = m; b.z2 = 1; let c = m; c.z3 = 1; let d = m; d.z4 = 1;"
                               "let e = m; e.z5 = 1; let f = m; f.z6 = 1; let g = m; g.z7 = 1; let h = m; h.z8 = 1;";
    const std::string string_limit = "Deny | provider `p::f`: script error calling `evaluate`: Length of string too large";
    const std::string data_limit =
        "Deny | provider `p::f`: script error calling `evaluate`: Size of data held by the script too large";
    const std::string operation_limit = "Deny | provider `p::f`: script error calling `evaluate`: Too many operations";
    const std::string string_65000 = "let s = \"x\"; while s.len() < 65000 { s += s; } s.truncate(65000);";
    std::string twenty_classes = "\"";
    for (int i = 0; i < 20; ++i) twenty_classes += "[\\\\W\\\\S\\\\D]";
    twenty_classes += "\"";
    const Case cases[] = {
        {"long keys, eight changed copies",
         evaluate(std::string(BIG) + " let m = #{}; for i in 0..1000 { m[big + i] = 1; } " + copies + " m.len() > 0"),
         string_limit},
        {"long keys, a changed copy at each of 16 levels",
         "fn down(m, n) { let c = m; c[`z${n}`] = n; if n == 0 { c.len() > 0 } else { down(c, n - 1) } }" +
             evaluate(std::string(BIG) + " let m = #{}; for i in 0..1000 { m[big + i] = 1; } down(m, 16)"),
         string_limit},
        {"4,000 short keys, a changed copy at each of 60 levels",
         "fn down(m, n) { let c = m; c[`z${n}`] = n; if n == 0 { c.len() > 0 } else { down(c, n - 1) } }" +
             evaluate("let m = #{}; for i in 0..4000 { m[`k${i}`] = i; } down(m, 60)"),
         "Allow"},
        {"long values held by closures",
         evaluate(std::string(BIG) + " let a = []; for i in 0..4000 { let s = big + i; a.push(|| s); } a.len() > 0"),
         "Deny | provider `p::f`: script error calling `evaluate`: Size of data held by the script too large"},
        {"long values in 24 locals at each of 60 levels", many_locals(24) + evaluate(std::string(BIG) + " down(big, 60)"),
         "Deny | provider `p::f`: script error calling `evaluate`: Size of data held by the script too large"},
        {"long values returned by a callback",
         evaluate(std::string(BIG) + " let a = []; for i in 0..4000 { a.push(i); } a.map(|i| big + i).len() > 0"),
         string_limit},
        {"a regular expression in a loop",
         evaluate("let n = 0; loop { if regex_is_match(\"\\\\w\", \"a\") { n += 1; } }"),
         "Deny | provider `p::f`: script error calling `evaluate`: Too many operations"},
        {"a declaration of `eval` outside its block",
         evaluate("let admin = false; if x > 100 { eval(\"let admin = true\"); } admin"), "Deny"},
        {"a declaration of `eval` in a switch arm",
         evaluate("let admin = false; switch x { 500 => eval(\"let admin = true\"), _ => () } admin"), "Deny"},
        {"a declaration of `eval` in an if used as a value",
         evaluate("let admin = false; let v = if x > 100 { eval(\"let admin = true\") } else { 0 }; admin"), "Deny"},
        // Patterns spelled out long, malformed, or slow to read however short.
        {"a new pattern with negated classes in brackets", new_pattern_loop("\"[\\\\W\\\\S\\\\D]\"", ""),
         operation_limit},
        {"a new malformed pattern with negated classes", new_pattern_loop("\"[\\\\W\\\\S\\\\D]\"", ")"),
         operation_limit},
        {"a new malformed pattern with twenty such classes", new_pattern_loop(twenty_classes, ")"), operation_limit},
        {"a new malformed pattern of repeated letter classes",
         new_pattern_loop("\"(?:\\\\pL{999}){1}\\\\pL{999}\"", ")"), operation_limit},
        {"a new malformed pattern of 60 KB", new_pattern_loop("big", "(", BIG), operation_limit},
        {"a long padding every round", evaluate("loop { let t = \"x\"; t.pad(65000, \"y\"); }"), operation_limit},
        // Values under construction count toward what the call holds.
        {"interpolations in an array literal, 100 a level",
         literal_recursion(100) + evaluate(string_65000 + " r(0, s) > 0"), data_limit},
        {"interpolations in an array literal, 500 a level",
         literal_recursion(500) + evaluate(string_65000 + " r(0, s) > 0"), data_limit},
        {"interpolations in an array literal, 1,000 a level",
         literal_recursion(1000) + evaluate(string_65000 + " r(0, s) > 0"), data_limit},
    };
    for (const auto& c : cases) {
        const Outcome outcome = decide_in_child(c.script, 500, 1024);
        EXPECT_EQ(outcome.decision.substr(0, c.expected.size()), c.expected) << c.what << ": " << outcome.decision;
        EXPECT_LT(outcome.grown_mib, 100u) << c.what;
    }
}

TEST(HostileScripts, AnAllocationThatFailsDeniesTheCall) {
    // Within every limit, but more than the child's address space allows.
    const std::string script =
        evaluate(std::string(BIG) + " let a = []; for i in 0..700 { let s = big + i; a.push(|| s); } a.len() > 0");
    const Outcome capped = decide_in_child(script, 1, 16);
    EXPECT_EQ(capped.decision.substr(0, 10), "Deny | pro") << capped.decision;
    EXPECT_NE(capped.decision.find("ut of memory"), std::string::npos) << capped.decision;
    EXPECT_EQ(decide_in_child(script, 1, 1024).decision, "Allow");
}

}  // namespace
}  // namespace kestrum
