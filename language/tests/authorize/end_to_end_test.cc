// Compiled policies with temporal blocks, decided request by request and
// replayed from traces: decisions change as the history grows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/replay.h"
#include "service_schema/provider_declarations_json.h"

namespace kestrum {
namespace {

constexpr std::string_view SCHEMA = R"(
entity User { level: Long };
entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input: { n: Long } } };
action edit appliesTo { principal: User, resource: Doc };
)";

// At most two views per principal within an hour; viewing needs an edit
// just before it; a forbid when the previous event of any kind was an error.
constexpr std::string_view POLICIES = R"(
permit(principal, action == Action::"view", resource) when {
    temporal { (count for (t: Timepoint). where (formerly within 1h (Action::"view"::request {} && tp(t)))) < 3 }
};
permit(principal, action == Action::"edit", resource);
forbid(principal, action, resource) when {
    temporal { previous within 1h Action::"view"::error {} }
};
)";

CompiledProgram compiled(std::string_view policies = POLICIES) {
    auto program = compile(policies, default_service_schema(), SCHEMA);
    EXPECT_TRUE(program.has_value()) << (program ? "" : program.error().display());
    return program ? *std::move(program) : CompiledProgram{};
}

// A request as the Python module builds it, at time point `timepoint`.
TraceEvent request(std::string_view action, std::string_view principal, std::int64_t n = 1,
                   std::int64_t timepoint = 0, std::string kind = "request") {
    TraceEvent event = event_from_action(action, std::move(kind));
    event = set_principal_from_text(std::move(event), principal);
    event = set_resource_from_text(std::move(event), R"(Doc::"d1")");
    event = insert_arg_field(std::move(event), "input", "n", Value::of_long(n));
    event = insert_context_field(std::move(event), "input", "n", Value::of_long(n));
    event.timepoint = timepoint;
    return event;
}

std::string decision_text(const std::optional<Response>& response) {
    if (!response) return "NoDecision";
    return response->decision == Decision::Allow ? "Allow" : "Deny";
}

TEST(EndToEnd, DecisionsFollowThePrincipalsOwnHistory) {
    Authorizer authorizer = Authorizer::create(compiled());
    std::vector<std::string> decisions;
    for (const char* principal : {R"(User::"alice")", R"(User::"alice")", R"(User::"alice")", R"(User::"bob")"}) {
        decisions.push_back(decision_text(authorizer.authorize(request("Action::view", principal))));
    }
    // The third view by alice is her third within the hour; bob has his own count.
    EXPECT_EQ(decisions, (std::vector<std::string>{"Allow", "Allow", "Deny", "Allow"}));
}

TEST(EndToEnd, NonDecisionEventsCountForLaterDecisions) {
    Authorizer authorizer = Authorizer::create(compiled());
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::edit", R"(User::"alice")"))), "Allow");
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", R"(User::"alice")", 1, 0, "error"))),
              "NoDecision");
    // Right after alice's error, her edit is forbidden; the next one is not.
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::edit", R"(User::"alice")"))), "Deny");
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::edit", R"(User::"alice")"))), "Allow");
}

TEST(EndToEnd, WindowsUseTimePoints) {
    Authorizer authorizer = Authorizer::create(compiled());
    const char* alice = R"(User::"alice")";
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", alice, 1, 0))), "Allow");
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", alice, 1, 10))), "Allow");
    // Two hours later the early views have left the window.
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", alice, 1, 7200))), "Allow");
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", alice, 1, 7201))), "Allow");
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", alice, 1, 7202))), "Deny");
}

TEST(EndToEnd, PartitionedHistoryDecidesAlike) {
    PrepareOptions options;
    options.program = compiled();
    options.partitioned = true;
    auto authorizer = Authorizer::with_options(std::move(options));
    ASSERT_TRUE(authorizer.has_value());
    std::vector<std::string> decisions;
    for (const char* principal : {R"(User::"alice")", R"(User::"bob")", R"(User::"alice")", R"(User::"alice")"}) {
        decisions.push_back(decision_text(authorizer->authorize(request("Action::view", principal))));
    }
    EXPECT_EQ(decisions, (std::vector<std::string>{"Allow", "Allow", "Allow", "Deny"}));
}

TEST(EndToEnd, UndeclaredProvidersDenyEveryDecision) {
    auto program = compile(
        "permit(principal, action, resource) when { risk::score(context.input.n) < 5 };",
        default_service_schema(), SCHEMA);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    Authorizer authorizer = Authorizer::create(*std::move(program));
    const auto response = authorizer.authorize(request("Action::view", R"(User::"alice")"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->decision, Decision::Deny);
    EXPECT_EQ(response->errors,
              (std::vector<std::string>{"provider `risk::score` was not declared (no entry in the providers "
                                        "declarations), so it has no implementation to evaluate"}));
}

ProviderDeclaration scored(std::string script) {
    ProviderDeclaration declaration;
    declaration.output_type.type = "long";
    declaration.argument_types = {ProviderType{"long", {}, std::nullopt, {}}};
    declaration.available_methods["cap"] =
        MethodDeclaration{{ProviderType{"long", {}, std::nullopt, {}}}, ProviderType{"long", {}, std::nullopt, {}},
                          std::nullopt};
    declaration.implementation = ProviderImplementation{std::move(script), std::nullopt};
    return declaration;
}

TEST(EndToEnd, DeclaredProvidersRunTheirScriptsPerRequest) {
    ProviderDeclarations declarations;
    declarations["risk::score"] =
        scored("fn evaluate(n) { n * 3 }\nfn cap(v, hi) { if v > hi { hi } else { v } }");
    auto environment = SchemaBuilder{}.provider_declarations(declarations).build();
    ASSERT_TRUE(environment.has_value()) << environment.error().display();
    auto program = compile("permit(principal, action, resource) when { risk::score(context.input.n).cap(10) < 10 };",
                           *environment, SCHEMA);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    Authorizer authorizer = Authorizer::create(*std::move(program));
    const char* alice = R"(User::"alice")";
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", alice, 3))), "Allow");  // 9
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", alice, 4))), "Deny");   // capped at 10

    // A script that fails denies with the script's own error.
    declarations["risk::score"] = scored("fn evaluate(n) { throw \"scoring unavailable\" }");
    auto failing_environment = SchemaBuilder{}.provider_declarations(declarations).build();
    ASSERT_TRUE(failing_environment.has_value());
    auto failing = compile("permit(principal, action, resource) when { risk::score(context.input.n) < 10 };",
                           *failing_environment, SCHEMA);
    ASSERT_TRUE(failing.has_value()) << failing.error().display();
    Authorizer failing_authorizer = Authorizer::create(*std::move(failing));
    const auto response = failing_authorizer.authorize(request("Action::view", alice, 1));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->decision, Decision::Deny);
    ASSERT_EQ(response->errors.size(), 1u);
    EXPECT_NE(response->errors[0].find("scoring unavailable"), std::string::npos) << response->errors[0];
}

// A permit for everything and a forbid that reads the provider `risk::probe`,
// declared with `output` and computed by `result`.
Authorizer probed(std::string_view output, std::string_view result, std::string_view forbid_condition) {
    const std::string declarations = fmt::format(
        R"({{"risk::probe": {{"argumentTypes": [{{"type": "long"}}], "outputType": {},
             "implementation": {{"script": "fn evaluate(n) {{ {} }}"}}}}}})",
        output, result);
    auto parsed = provider_declarations_from_json(declarations);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    auto environment = SchemaBuilder{}.provider_declarations(parsed ? *parsed : ProviderDeclarations{}).build();
    EXPECT_TRUE(environment.has_value()) << (environment ? "" : environment.error().display());
    const std::string policies = fmt::format(
        "permit(principal, action, resource);\n"
        "forbid(principal, action, resource) when {{ {} }};",
        forbid_condition);
    auto program = compile(policies, environment ? *environment : default_service_schema(), SCHEMA);
    EXPECT_TRUE(program.has_value()) << (program ? "" : program.error().display());
    return Authorizer::create(program ? *std::move(program) : CompiledProgram{});
}

std::string decision_and_errors(const std::optional<Response>& response) {
    std::string out = decision_text(response);
    if (response) {
        for (const auto& error : response->errors) out += " | " + error;
    }
    return out;
}

TEST(EndToEnd, ProviderResultsOfAnotherTypeThanDeclaredDeny) {
    struct Case {
        std::string_view output;  // the declared output type
        std::string_view result;  // what the script gives
        std::string_view forbid;  // the forbid's condition
        std::string expected;
    };
    const std::string mismatch = "Deny | provider `risk::probe` returned ";
    const std::string held_decimal =
        "decimal with at most 4 fraction digits, from -922337203685477.5808 to 922337203685477.5807";
    const std::vector<Case> cases = {
        // Compared with `>` the string would make the forbid fail to evaluate;
        // the engine skips it and the permit alone would allow.
        {R"({"type": "long"})", R"(\"high\")", "risk::probe(context.input.n) > 80",
         mismatch + "string where its declaration says int"},
        {R"({"type": "long"})", "n * 100", "risk::probe(context.input.n) > 80", "Deny"},
        {R"({"type": "long"})", "n", "risk::probe(context.input.n) > 80", "Allow"},
        {R"({"type": "long"})", "()", "risk::probe(context.input.n) > 80",
         mismatch + "null where its declaration says int"},
        {R"({"type": "bool"})", "1", "risk::probe(context.input.n)", mismatch + "int where its declaration says boolean"},
        {R"({"type": "bool"})", "n > 5", "risk::probe(context.input.n)", "Allow"},
        {R"({"type": "string"})", "[n]", R"(risk::probe(context.input.n) == "x")",
         mismatch + "array<int> where its declaration says string"},
        // An entity crosses as its uid text: a string, as the schema declares it.
        {R"({"type": "entity"})", "n", R"(risk::probe(context.input.n) == "User::\"a\"")",
         mismatch + "int where its declaration says string"},
        {R"({"type": "entity"})", R"(\"User::\\\"b\\\"\")", R"(risk::probe(context.input.n) == "User::\"a\"")",
         "Allow"},
        {R"({"type": "set", "element": {"type": "long"}})", R"([n, \"two\"])", "risk::probe(context.input.n) == [9]",
         mismatch + "string at `[1]` where its declaration says int"},
        {R"({"type": "set", "element": {"type": "long"}})", "n", "risk::probe(context.input.n) == [9]",
         mismatch + "int where its declaration says array<int>"},
        {R"({"type": "set", "element": {"type": "long"}})", "[n, 2]", "risk::probe(context.input.n) == [9]",
         "Allow"},
        {R"({"type": "record", "attributes": {"level": {"type": "long"}}, "required": ["level"]})",
         R"(#{level: \"high\"})", "risk::probe(context.input.n).level > 3",
         mismatch + "string at `level` where its declaration says int"},
        {R"({"type": "record", "attributes": {"level": {"type": "long"}}, "required": ["level"]})", "#{}",
         "risk::probe(context.input.n).level > 3", mismatch + "object without `level` where its declaration says "
                                                             "object with `level`"},
        {R"({"type": "record", "attributes": {"level": {"type": "long"}}, "required": ["level"]})",
         "#{level: n, extra: true}", "risk::probe(context.input.n).level > 3",
         mismatch + "object with `extra` where its declaration says object without `extra`"},
        {R"({"type": "record", "attributes": {"level": {"type": "long"}}, "required": ["level"]})", "#{level: n}",
         "risk::probe(context.input.n).level > 3", "Allow"},
        // A decimal the policy engine cannot hold would fail the context
        // build; one it holds but writes otherwise reaches the policies.
        {R"({"type": "decimal"})", R"(parse_decimal(\"0.12345\"))", R"(decimal("2.0").lessThan(risk::probe(context.input.n)))",
         mismatch + "decimal `0.12345` where its declaration says " + held_decimal},
        {R"({"type": "decimal"})", R"(parse_decimal(\"1000000000000000\"))",
         R"(decimal("2.0").lessThan(risk::probe(context.input.n)))",
         mismatch + "decimal `1000000000000000` where its declaration says " + held_decimal},
        {R"({"type": "decimal"})", "to_decimal(n)", R"(decimal("2.0").lessThan(risk::probe(context.input.n)))",
         "Allow"},
        {R"({"type": "decimal"})", "to_decimal(n) * to_decimal(5)",
         R"(decimal("2.0").lessThan(risk::probe(context.input.n)))", "Deny"},
        {R"({"type": "decimal"})", R"(parse_decimal(\"2.00010\"))",
         R"(decimal("2.0").lessThan(risk::probe(context.input.n)))", "Deny"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} from `{}`", c.output, c.result));
        Authorizer authorizer = probed(c.output, c.result, c.forbid);
        EXPECT_EQ(decision_and_errors(authorizer.authorize(request("Action::view", R"(User::"alice")", 1))),
                  c.expected);
    }
}

TEST(EndToEnd, CustomDecisionKindsLeaveRequestsUndecided) {
    auto environment = SchemaBuilder{}.event_schema_str("decision event <A>::call { who: principalType(A), }\n").build();
    ASSERT_TRUE(environment.has_value()) << environment.error().display();
    auto program = compile("permit(principal, action, resource);", *environment, SCHEMA);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    Authorizer authorizer = Authorizer::create(*std::move(program));
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", R"(User::"alice")"))), "NoDecision");
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", R"(User::"alice")", 1, 0, "call"))), "Allow");
}

// ---- replay -------------------------------------------------------------------

std::string replayed(std::string_view trace) {
    auto report = replay_trace(compiled(), trace);
    return report ? *report : "error: " + report.error().display();
}

TEST(Replay, OneLinePerDecidedEvent) {
    const std::string trace =
        R"(@5 scope(principal: User::"alice", resource: Doc::"d1") Action::"view"::response(callerPrincipal: User::"alice"))"
        "\n"
        R"(@10 scope(principal: User::"alice", resource: Doc::"d1") Action::"view"::request(callerPrincipal: User::"alice"))"
        "\n\n"
        R"(@-5 scope(principal: User::"alice", resource: Doc::"d1") Action::"view"::request(callerPrincipal: User::"alice"))"
        "\n"
        R"(@20 scope(principal: User::"alice", resource: Doc::"d1") Action::"view"::request(callerPrincipal: User::"alice"))"
        "\n"
        R"(@30 scope(resource: Doc::"d1") Action::"view"::request(callerPrincipal: User::"alice"))";
    // Positions count every event, the response too; the view at 20 is the
    // third request within its hour; the last event has no principal.
    EXPECT_EQ(replayed(trace),
              "@10 (time point 1): true\n"
              "@-5 (time point 2): true\n"
              "@20 (time point 3): false\n"
              "@30 (time point 4): false");
}

TEST(Replay, IdenticalEventsCanBeDecidedDifferently) {
    const std::string line =
        R"(@0 scope(principal: User::"alice", resource: Doc::"d1") Action::"view"::request(callerPrincipal: User::"alice"))";
    EXPECT_EQ(replayed(line + "\n" + line + "\n" + line),
              "@0 (time point 0): true\n@0 (time point 1): true\n@0 (time point 2): false");
}

TEST(Replay, EmptyReportsAndTraceErrors) {
    EXPECT_EQ(replayed(""), "");
    EXPECT_EQ(replayed(R"(@0 Action::"view"::response())"), "");
    const std::string bad = R"(@0 Action::"view"::request())"
                            "\nnot an event";
    EXPECT_TRUE(replayed(bad).starts_with("error: trace parse: line 2: ")) << replayed(bad);
    auto failed = replay_trace(compiled(), bad);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), Error::Kind::TraceParse);
}

}  // namespace
}  // namespace kestrum
