// Compiled policies with temporal blocks, decided request by request and
// replayed from traces: decisions change as the history grows.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/replay.h"
#include "interpreter/log_parse.h"
#include "service_schema/provider_declarations_json.h"

namespace kestrum {
namespace end_to_end_test {

// input is optional in both actions' contexts, so requests without it still fit the schema.
constexpr std::string_view SCHEMA = R"(
entity User { level: Long };
entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input?: { n: Long } } };
action edit appliesTo { principal: User, resource: Doc, context: { input?: { n: Long } } };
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

// On failure the expectation records the error and an empty CompiledProgram is returned, so the
// caller keeps running.
CompiledProgram compiled(std::string_view policies = POLICIES) {
    auto program = compile(policies, default_service_schema(), SCHEMA);
    EXPECT_TRUE(program.has_value()) << (program ? "" : program.error().display());
    return program ? *std::move(program) : CompiledProgram{};
}

// A request as the Python module builds it, at time point `timepoint`.
TraceEvent request(std::string_view action, std::string_view principal, std::int64_t n = 1,
                   std::int64_t timepoint = 0, std::string kind = "request") {
    // The kind defaults to request. Other kinds, such as error or a custom decision kind, pass
    // through unchanged.
    TraceEvent event = event_from_action(action, std::move(kind));
    event = set_principal_from_text(std::move(event), principal);
    event = set_resource_from_text(std::move(event), R"(Doc::"d1")");
    // input.n is written both as an argument and into the request context, so a monitor reading
    // either one sees the same n.
    event = insert_arg_field(std::move(event), "input", "n", Value::of_long(n));
    event = insert_context_field(std::move(event), "input", "n", Value::of_long(n));
    // timepoint defaults to 0, so events within one test share a time unless one is given.
    event.timepoint = timepoint;
    return event;
}

std::string decision_text(const std::optional<Response>& response) {
    // An empty optional means the event was taken in but was not a decision point.
    if (!response) return "NoDecision";
    return response->decision == Decision::Allow ? "Allow" : "Deny";
}

TEST(EndToEnd, DecisionsFollowThePrincipalsOwnHistory) {
    Authorizer authorizer = Authorizer::create(compiled());
    std::vector<std::string> decisions;
    for (const char* principal : {R"(User::"alice")", R"(User::"alice")", R"(User::"alice")", R"(User::"bob")"}) {
        // Each authorize call both decides and records the event, so the view count grows with
        // every call.
        decisions.push_back(decision_text(authorizer.authorize(request("Action::view", principal))));
    }
    // The third view by alice is her third within the hour; bob has his own count.
    EXPECT_EQ(decisions, (std::vector<std::string>{"Allow", "Allow", "Deny", "Allow"}));
}

TEST(EndToEnd, NonDecisionEventsCountForLaterDecisions) {
    Authorizer authorizer = Authorizer::create(compiled());
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::edit", R"(User::"alice")"))), "Allow");
    // The error event is recorded but not decided, hence NoDecision.
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", R"(User::"alice")", 1, 0, "error"))),
              "NoDecision");
    // Right after alice's error, her edit is forbidden; the next one is not.
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::edit", R"(User::"alice")"))), "Deny");
    // The previous event is now the denied edit, not the error, so the forbid no longer applies
    // and the edit permit allows.
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::edit", R"(User::"alice")"))), "Allow");
}

TEST(EndToEnd, WindowsUseTimePoints) {
    Authorizer authorizer = Authorizer::create(compiled());
    const char* alice = R"(User::"alice")";
    // Worked: the views at 0 and 10 count 1 and 2.
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", alice, 1, 0))), "Allow");
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", alice, 1, 10))), "Allow");
    // Two hours later the early views have left the window.
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", alice, 1, 7200))), "Allow");
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", alice, 1, 7201))), "Allow");
    // At 7200 the views at 0 and 10 are two hours back and out of the window. So 7200, 7201 and
    // 7202 count 1, 2 and 3, and only the third is denied.
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", alice, 1, 7202))), "Deny");
}

TEST(EndToEnd, PartitionedHistoryDecidesAlike) {
    PrepareOptions options;
    options.program = compiled();
    // partitioned asks with_options for per-key histories. The decisions must match those of the
    // single history.
    options.partitioned = true;
    auto authorizer = Authorizer::with_options(std::move(options));
    ASSERT_TRUE(authorizer.has_value());
    std::vector<std::string> decisions;
    for (const char* principal : {R"(User::"alice")", R"(User::"bob")", R"(User::"alice")", R"(User::"alice")"}) {
        decisions.push_back(decision_text(authorizer->authorize(request("Action::view", principal))));
    }
    // Bob's view does not count toward alice's, so her third view, the fourth call, is the one
    // denied.
    EXPECT_EQ(decisions, (std::vector<std::string>{"Allow", "Allow", "Allow", "Deny"}));
}

// Compilation accepts the undeclared provider. The failure shows only when deciding, as a Deny
// carrying one error.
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

// Declares a provider from long to long with a cap method that takes one long and returns a long,
// implemented by the given script.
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
    // The script's thrown message must appear in the response's single error.
    const auto response = failing_authorizer.authorize(request("Action::view", alice, 1));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->decision, Decision::Deny);
    ASSERT_EQ(response->errors.size(), 1u);
    EXPECT_NE(response->errors[0].find("scoring unavailable"), std::string::npos) << response->errors[0];
}

// A permit for everything and a forbid that reads the provider `risk::probe`,
// declared with `output` and computed by `result`.
Authorizer probed(std::string_view output, std::string_view result, std::string_view forbid_condition) {
    // Doubled braces are literal braces for fmt. The two placeholders take the declared output
    // type JSON and the body of evaluate.
    const std::string declarations = fmt::format(
        R"({{"risk::probe": {{"argumentTypes": [{{"type": "long"}}], "outputType": {},
             "implementation": {{"script": "fn evaluate(n) {{ {} }}"}}}}}})",
        output, result);
    auto parsed = provider_declarations_from_json(declarations);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    // If parsing failed, empty declarations are used so the case still runs and its mismatch shows
    // in the table.
    auto environment = SchemaBuilder{}.provider_declarations(parsed ? *parsed : ProviderDeclarations{}).build();
    EXPECT_TRUE(environment.has_value()) << (environment ? "" : environment.error().display());
    const std::string policies = fmt::format(
        "permit(principal, action, resource);\n"
        "forbid(principal, action, resource) when {{ {} }};",
        forbid_condition);
    // Falls back to the default schema and then to an empty program, so one bad case does not stop
    // the other cases.
    auto program = compile(policies, environment ? *environment : default_service_schema(), SCHEMA);
    EXPECT_TRUE(program.has_value()) << (program ? "" : program.error().display());
    return Authorizer::create(program ? *std::move(program) : CompiledProgram{});
}

std::string decision_and_errors(const std::optional<Response>& response) {
    std::string out = decision_text(response);
    if (response) {
        // Errors follow the decision, each after " | ", so one expected string fixes both the
        // decision and the errors.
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
    // Every mismatch case denies with a single error that starts with this text.
    const std::string mismatch = "Deny | provider `risk::probe` returned ";
    // The range is a signed 64-bit count of ten-thousandths: 2^63 / 10000 = 922337203685477.5808.
    const std::string held_decimal =
        "decimal with at most 4 fraction digits, from -922337203685477.5808 to 922337203685477.5807";
    // A result whose type differs from the declared one denies with the mismatch named. A matching
    // result lets the forbid decide: n * 100 = 100 > 80 denies, n = 1 does not. For decimals,
    // to_decimal(1) * 5 = 5.0 and 2.0001 both exceed 2.0, so the forbid denies.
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
        // Each case gets a fresh authorizer, so no history carries over between cases.
        Authorizer authorizer = probed(c.output, c.result, c.forbid);
        EXPECT_EQ(decision_and_errors(authorizer.authorize(request("Action::view", R"(User::"alice")", 1))),
                  c.expected);
    }
}

TEST(EndToEnd, CustomDecisionKindsLeaveRequestsUndecided) {
    // The event schema makes call a decision event, after which plain request events are no longer
    // decided.
    auto environment = SchemaBuilder{}.event_schema_str("decision event <A>::call { who: principalType(A), }\n").build();
    ASSERT_TRUE(environment.has_value()) << environment.error().display();
    auto program = compile("permit(principal, action, resource);", *environment, SCHEMA);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    Authorizer authorizer = Authorizer::create(*std::move(program));
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", R"(User::"alice")"))), "NoDecision");
    EXPECT_EQ(decision_text(authorizer.authorize(request("Action::view", R"(User::"alice")", 1, 0, "call"))), "Allow");
}

// ---- replay -------------------------------------------------------------------

std::string shown(const std::expected<std::string, Error>& report) {
    // Turns a replay result into text, with a prefix before errors, so reports and failures
    // compare as strings.
    return report ? *report : "error: " + report.error().display();
}

std::string replayed(std::string_view trace) { return shown(replay_trace(compiled(), trace)); }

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
    // The three lines are identical, so only the history before each differs: the third is the
    // third view within the hour.
    EXPECT_EQ(replayed(line + "\n" + line + "\n" + line),
              "@0 (time point 0): true\n@0 (time point 1): true\n@0 (time point 2): false");
}

TEST(Replay, EmptyReportsAndTraceErrors) {
    // An empty trace and a trace with only a response both give an empty report, not an error.
    EXPECT_EQ(replayed(""), "");
    EXPECT_EQ(replayed(R"(@0 Action::"view"::response())"), "");
    const std::string bad = R"(@0 Action::"view"::request())"
                            "\nnot an event";
    EXPECT_TRUE(replayed(bad).starts_with("error: trace parse: line 2: ")) << replayed(bad);
    auto failed = replay_trace(compiled(), bad);
    ASSERT_FALSE(failed.has_value());
    // The error kind, not just its text, marks the failure as a trace parse error.
    EXPECT_EQ(failed.error().kind(), Error::Kind::TraceParse);
}

// Replay reads, decides and reports one event at a time; it must report
// exactly what deciding the whole parsed trace in one go reports, and a bad
// line anywhere must still mean an error and no report. The policies make
// decisions depend on the history (counts, the previous event, a monitor
// keyed by the request's own input) and on the line's entities.
constexpr std::string_view HISTORY_POLICIES = R"(
permit(principal, action == Action::"view", resource) when {
    temporal { (count for (t: Timepoint). where (formerly within 1h (Action::"view"::request {} && tp(t)))) < 4 }
};
permit(principal, action == Action::"edit", resource) when { principal.level > 1 };
forbid(principal, action, resource) when {
    temporal { previous within 1h Action::"view"::error {} }
};
forbid(principal, action == Action::"view", resource) when {
    temporal { formerly within 1m Action::"view"::response { input.n: context.input.n } }
};
)";

// Replay as plainly as it can be said: the whole trace parsed, then every
// event decided in order.
std::string replayed_whole(std::string_view text) {
    auto events = parse_trace(text);
    // A parse failure is wrapped as a TraceParse error so that its display matches replay's.
    if (!events) return "error: " + Error(Error::TraceParse{events.error()}).display();
    Authorizer authorizer = Authorizer::create(compiled(HISTORY_POLICIES));
    std::vector<std::string> lines;
    // The printed time point is the event's position in the parsed trace, and undecided events are
    // counted too.
    for (std::size_t position = 0; position < events->size(); ++position) {
        const auto response = authorizer.authorize((*events)[position]);
        // Undecided events are still passed to authorize, so they shape later decisions, but they
        // add no line.
        if (!response) continue;
        lines.push_back(fmt::format("@{} (time point {}): {}", (*events)[position].timepoint, position,
                                    response->decision == Decision::Allow));
    }
    // Lines are joined with no trailing newline, matching the format of replay's report.
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// A trace of every shape replay meets: time points out of order and
// negative, every event kind, lines without a principal or with entities,
// blank lines, carriage returns and sometimes a byte-order mark.
std::string varied_trace(std::mt19937& rng, int lines) {
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    static constexpr const char* USERS[] = {R"(User::"alice")", R"(User::"bob")", R"(User::"carol")"};
    static constexpr const char* KINDS[] = {"request", "request", "request", "request", "response", "error"};
    // One trace in four starts with a byte-order mark.
    std::string text = pick(4) == 0 ? "\xEF\xBB\xBF" : "";
    // Time starts between -100 and 99. One step in ten jumps back by up to 3999, the others move
    // forward by up to 899, so order and sign both vary.
    std::int64_t time = pick(200) - 100;
    for (int k = 0; k < lines; ++k) {
        time += pick(10) == 0 ? -pick(4000) : pick(900);
        const char* user = USERS[pick(3)];
        const bool view = pick(3) != 0;
        const int n = pick(4);
        fmt::format_to(std::back_inserter(text), "@{} ", time);
        // One line in eight has no principal in its scope.
        if (pick(8) != 0) {
            fmt::format_to(std::back_inserter(text), R"(scope(principal: {}, resource: Doc::"d1") )", user);
        } else {
            text += R"(scope(resource: Doc::"d1") )";
        }
        // One line in three gives its user a level from 0 to 3, which changes the outcome of the
        // edit permit's level check.
        if (pick(3) == 0) fmt::format_to(std::back_inserter(text), "entities({}: {{level: {}}}) ", user, pick(4));
        // Views carry input.n both in the request context and in the arguments, which the response
        // monitor matches against.
        if (view) fmt::format_to(std::back_inserter(text), "request_context(input: {{n: {}}}) ", n);
        // Two lines in three are views. The kind is request in four draws of six, and response or
        // error in one each.
        fmt::format_to(std::back_inserter(text), R"(Action::"{}"::{}({}callerPrincipal: {}))", view ? "view" : "edit",
                       KINDS[pick(6)], view ? fmt::format("input: {{n: {}}}, ", n) : "", user);
        // One line in five ends with CRLF, and one in ten is followed by a whitespace-only line.
        text += pick(5) == 0 ? "\r\n" : "\n";
        if (pick(10) == 0) text += "  \n";
    }
    return text;
}

TEST(Replay, ReportsWhatDecidingTheWholeTraceReports) {
    // Twelve seeds of 150 lines each are used. Every generated trace must parse, so expected is
    // never an error.
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed);
        const std::string trace = varied_trace(rng, 150);
        const std::string expected = replayed_whole(trace);
        ASSERT_FALSE(expected.starts_with("error")) << expected;
        EXPECT_EQ(shown(replay_trace(compiled(HISTORY_POLICIES), trace)), expected) << "seed " << seed;
    }
}

// Decisions are made line by line, yet a bad line gives the reader's error
// and no report, wherever it stands.
TEST(Replay, BadLineAnywhereGivesTheReadersErrorAlone) {
    struct Case {
        int at;  // the bad line's index among the good ones; -1 for after the last
        std::string bad;
        std::string error;
    };
    // Each bad line must fail with the reader's own message, reported at its 1-based line number
    // in the joined text.
    const Case cases[] = {
        {0, "not an event", "timepoint must start with `@`"},
        {20, "@5 Action::\"view\"::request(a: 1, a: 2)", "duplicate field `a`"},
        {-1, "@5", "expected whitespace after timestamp"},
    };
    for (const Case& c : cases) {
        std::mt19937 rng(99);
        std::string good = varied_trace(rng, 40);
        std::vector<std::string> lines;
        // Splits the good trace on newlines. It always ends with one, so no line is lost, and
        // blank and CR-ended lines are kept as they are.
        for (std::size_t start = 0; start < good.size();) {
            const auto end = good.find('\n', start);
            lines.push_back(good.substr(start, end - start));
            start = end + 1;
        }
        // -1 means after the last good line, at index lines.size().
        const std::size_t at = c.at < 0 ? lines.size() : static_cast<std::size_t>(c.at);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), c.bad);
        const std::string trace = fmt::format("{}", fmt::join(lines, "\n"));
        const auto report = replay_trace(compiled(HISTORY_POLICIES), trace);
        ASSERT_FALSE(report.has_value()) << c.bad;
        EXPECT_EQ(report.error().kind(), Error::Kind::TraceParse);
        // Blank lines count in the numbering, so the line at index at is reported as line at + 1.
        EXPECT_EQ(report.error().display(), fmt::format("trace parse: line {}: {}", at + 1, c.error));
        // Deciding the whole trace fails at the same parse error, so both texts match.
        EXPECT_EQ(shown(report), replayed_whole(trace));
    }
}

}  // namespace
}  // namespace kestrum
