// A string literal that meets a field declared `ipaddr`, `datetime` or
// `duration` is that type's value: it matches every spelling of the value a
// request or a trace gives, and no other value, on every road to a decision
// (the default engine and the plain one, one history or one per principal,
// live and in replay). A text that spells no such value matches nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/plain_engine.h"
#include "authorize/replay.h"
#include "interpreter/request.h"
#include "service_schema/service_schema.h"

namespace kestrum {
namespace typed_literal_test {

// login declares input.ip as ipaddr, while view declares the same path as String. The last cases
// use this difference to check that each action's field follows its own declaration. User's
// optional ip serves the principal-attribute test.
constexpr std::string_view SCHEMA = R"(
entity User { ip?: ipaddr };
entity Doc;
action login appliesTo {
    principal: User, resource: Doc,
    context: { input: { ip?: ipaddr, dt?: datetime, du?: duration, s?: String } }
};
action view appliesTo {
    principal: User, resource: Doc,
    context: { input: { ip?: String } }
};
)";

// A runtime format template: the first `{}` is the forbid's action scope and the second is its
// temporal condition; doubled braces become literal braces. The permit covers everything, so a
// Deny means the condition held.
constexpr std::string_view POLICY = R"(
permit(principal, action, resource);
forbid(principal, {}, resource) when temporal {{ {} }};
)";

constexpr std::string_view ALICE = R"(User::"alice")";

// `plain` selects PlainTemporalEngine and `partitioned` keeps one history per principal. `fixed`
// selects HistoryTemporalEngine with Fixed monitors.
struct Road {
    const char* name;
    bool plain;
    bool partitioned;
    bool fixed;  // the history keeps only what the monitors read
};

// When a road is neither plain nor fixed, options.temporal_engine is left unset, and the
// Authorizer supplies its own engine. That is the default engine these road names refer to.
constexpr Road ROADS[] = {
    {"default engine", false, false, false},
    {"default engine, kept fields", false, false, true},
    {"default engine, one history per principal", false, true, false},
    {"plain engine", true, false, false},
    {"plain engine, one history per principal", true, true, false},
};

// Same as the other file's helper, but always against SCHEMA and the default service schema.
CompiledProgram compiled(std::string_view policy) {
    auto program = compile(policy, default_service_schema(), SCHEMA);
    EXPECT_TRUE(program.has_value()) << (program ? "" : program.error().display());
    return program ? *std::move(program) : CompiledProgram{};
}

// One request per input, in one history, each input an action's JSON
// input ("login" unless it starts with "view ").
std::vector<std::string> live(std::string_view policy, const std::vector<std::string>& inputs, const Road& road) {
    PrepareOptions options;
    options.program = compiled(policy);
    options.partitioned = road.partitioned;
    if (road.plain) {
        options.temporal_engine = std::make_unique<PlainTemporalEngine>();
    } else if (road.fixed) {
        options.temporal_engine = std::make_unique<HistoryTemporalEngine>(HistoryTemporalEngine::Monitors::Fixed);
    }
    auto authorizer = Authorizer::with_options(std::move(options));
    EXPECT_TRUE(authorizer.has_value());
    if (!authorizer) return {};
    std::vector<std::string> answers;
    // A leading "view " (5 characters) is stripped and selects Action::view; every other input is
    // a login.
    for (std::string_view input : inputs) {
        std::string_view action = "Action::login";
        if (input.starts_with("view ")) {
            action = "Action::view";
            input.remove_prefix(5);
        }
        // Passing the request types lets build_request read the input JSON against the action's
        // declared context. A build error is kept as "build: " plus its message, so it fails the
        // comparison with `expected` instead of stopping the loop.
        auto event = build_request(action, ALICE, R"(Doc::"d")", input, nullptr, &authorizer->request_types());
        if (!event) {
            answers.push_back("build: " + event.error());
            continue;
        }
        answers.emplace_back(decision_text(authorizer->authorize(*event)));
    }
    return answers;
}

// The same requests as trace lines, the input written in the trace's own
// syntax (records with bare names), as `allow` / `deny`.
std::vector<std::string> replayed(std::string_view policy, const std::vector<std::string>& inputs) {
    // All inputs go into one trace with time points 0, 1, 2 and so on, which matches live's one
    // history in order.
    std::string trace;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        std::string_view input = inputs[k];
        std::string_view action = "login";
        if (input.starts_with("view ")) {
            action = "view";
            input.remove_prefix(5);
        }
        // JSON to trace syntax: names lose their quotes.
        std::string written;
        for (std::size_t i = 0; i < input.size(); ++i) {
            const std::size_t close = input[i] == '"' ? input.find('"', i + 1) : std::string_view::npos;
            if (close != std::string_view::npos && input.substr(close + 1).starts_with(":")) {
                written.append(input.substr(i + 1, close - i - 1));
                i = close;
            } else if (close != std::string_view::npos) {
                written.append(input.substr(i, close - i + 1));
                i = close;
            } else {
                written += input[i];
            }
        }
        // Like live's requests, each trace line puts the input in both the request context and the
        // request's input field.
        trace += fmt::format(
            "@{} scope(principal: {}, resource: Doc::\"d\") request_context(input: {}) "
            "Action::\"{}\"::request(callerPrincipal: {}, input: {})\n",
            k, ALICE, written, action, ALICE, written);
    }
    auto report = replay_trace(compiled(policy), trace);
    EXPECT_TRUE(report.has_value()) << (report ? "" : report.error().display());
    std::vector<std::string> answers;
    if (!report) return answers;
    // Finds each "@k (time point k): " line in the report and maps "true" to Allow and anything
    // else to Deny. A missing line yields "none", which cannot match any expected decision.
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const std::string line = fmt::format("@{} (time point {}): ", k, k);
        const auto at = report->find(line);
        if (at == std::string::npos) {
            answers.emplace_back("none");
            continue;
        }
        answers.emplace_back(report->substr(at + line.size()).starts_with("true") ? "Allow" : "Deny");
    }
    return answers;
}

// `inputs` and `expected` run in parallel, with one decision per input, all in one history. The
// default scope limits the forbid to login requests, and cases that pass "action" apply it to
// views too.
struct Case {
    const char* name;
    const char* condition;  // the forbid's temporal condition
    std::vector<std::string> inputs;
    std::vector<std::string> expected;
    const char* scope = R"(action == Action::"login")";  // the forbid's action scope
};

// Each asks whether a login within the past hour had the field equal to the literal. The one-input
// cases that expect Deny show that the request being decided counts as one of these.
const std::string FORMERLY_IP = R"(formerly within 1h Action::"login"::request{ input.ip: "10.0.0.1" })";
const std::string FORMERLY_DT = R"(formerly within 1h Action::"login"::request{ input.dt: "2024-01-01" })";
const std::string FORMERLY_DU = R"(formerly within 1h Action::"login"::request{ input.du: "1h" })";

std::vector<Case> cases() {
    // c_str() is taken from namespace-scope strings that live for the whole program, so the
    // condition pointers stay valid while the returned cases are used.
    return {
        // A predicate's argument, each type in several spellings.
        {"ip as written", FORMERLY_IP.c_str(), {R"({"ip": "10.0.0.1"})"}, {"Deny"}},
        {"ip with a prefix length", FORMERLY_IP.c_str(), {R"({"ip": "10.0.0.1/32"})"}, {"Deny"}},
        {"ip escaped", FORMERLY_IP.c_str(), {R"({"ip": {"__extn": {"fn": "ip", "arg": "10.0.0.1"}}})"}, {"Deny"}},
        {"ip as a call", FORMERLY_IP.c_str(), {R"({"ip": {"fn": "ip", "arg": "10.0.0.1/32"}})"}, {"Deny"}},
        {"another ip", FORMERLY_IP.c_str(), {R"({"ip": "10.0.0.2"})"}, {"Allow"}},
        {"a range holding the ip is another value",
         R"(formerly within 1h Action::"login"::request{ input.ip: "10.0.0.0/8" })",
         {R"({"ip": "10.0.0.1"})", R"({"ip": "10.0.0.0/8"})"},
         {"Allow", "Deny"}},
        {"the literal spelled with a prefix length",
         R"(formerly within 1h Action::"login"::request{ input.ip: "10.0.0.1/32" })",
         {R"({"ip": "10.0.0.1"})"},
         {"Deny"}},
        {"an earlier request in the window", FORMERLY_IP.c_str(),
         {R"({"ip": "10.0.0.2"})", R"({"ip": "10.0.0.1/32"})", R"({"ip": "10.0.0.3"})"},
         {"Allow", "Deny", "Deny"}},
        {"a literal that spells no address matches nothing",
         R"(formerly within 1h Action::"login"::request{ input.ip: "10.0.0.256" })",
         {R"({"ip": "10.0.0.1"})", R"({})"},
         {"Allow", "Allow"}},
        {"datetime as a day", FORMERLY_DT.c_str(), {R"({"dt": "2024-01-01"})"}, {"Deny"}},
        {"datetime with its time", FORMERLY_DT.c_str(), {R"({"dt": "2024-01-01T00:00:00Z"})"}, {"Deny"}},
        {"datetime escaped", FORMERLY_DT.c_str(),
         {R"({"dt": {"__extn": {"fn": "datetime", "arg": "2024-01-01T00:00:00.000Z"}}})"},
         {"Deny"}},
        {"another datetime", FORMERLY_DT.c_str(), {R"({"dt": "2024-01-02"})", R"({"dt": "2024-01-01T00:00:01Z"})"},
         {"Allow", "Allow"}},
        {"the literal spelled with its time",
         R"(formerly within 1h Action::"login"::request{ input.dt: "2024-01-01T00:00:00Z" })",
         {R"({"dt": "2024-01-01"})"},
         {"Deny"}},
        {"a literal that spells no datetime matches nothing",
         R"(formerly within 1h Action::"login"::request{ input.dt: "yesterday" })",
         {R"({"dt": "2024-01-01"})"},
         {"Allow"}},
        {"duration as written", FORMERLY_DU.c_str(), {R"({"du": "1h"})"}, {"Deny"}},
        {"duration in minutes", FORMERLY_DU.c_str(), {R"({"du": "60m"})"}, {"Deny"}},
        {"duration escaped", FORMERLY_DU.c_str(), {R"({"du": {"__extn": {"fn": "duration", "arg": "3600s"}}})"},
         {"Deny"}},
        {"another duration", FORMERLY_DU.c_str(), {R"({"du": "2h"})", R"({"du": "59m"})"}, {"Allow", "Allow"}},
        {"a literal that spells no duration matches nothing",
         R"(formerly within 1h Action::"login"::request{ input.du: "an hour" })",
         {R"({"du": "1h"})"},
         {"Allow"}},
        // A comparison with a field of the decided request, either way round.
        {"context field equal to a literal", R"(context.input.ip == "10.0.0.1")",
         {R"({"ip": "10.0.0.1/32"})", R"({"ip": "10.0.0.2"})"},
         {"Deny", "Allow"}},
        {"literal equal to a context field", R"("2024-01-01" == context.input.dt)",
         {R"({"dt": "2024-01-01T00:00:00Z"})", R"({"dt": "2024-01-02"})"},
         {"Deny", "Allow"}},
        {"context field unequal to a literal", R"(context.input.du != "1h")",
         {R"({"du": "60m"})", R"({"du": "2h"})"},
         {"Allow", "Deny"}},
        {"a literal that spells nothing is neither equal nor unequal", R"(context.input.ip != "nope")",
         {R"({"ip": "10.0.0.1"})"},
         {"Allow"}},
        // A variable of a binder declared of the type.
        {"exists binder of the type",
         R"(exists (a: ipaddr). formerly within 1h (Action::"login"::request{ input.ip: a } && a == "10.0.0.1"))",
         {R"({"ip": "10.0.0.2"})", R"({"ip": {"fn": "ip", "arg": "10.0.0.1/32"}})"},
         {"Allow", "Deny"}},
        {"count binder of the type",
         R"((count for (a: duration). where (formerly within 1h (Action::"login"::request{ input.du: a } && "60m" == a))) > 0)",
         {R"({"du": "2h"})", R"({"du": "3600s"})"},
         {"Allow", "Deny"}},
        // Literals that macros put beside the field.
        {"a library macro's argument",
         R"((count_within(1h, Action::"login"::request{ input.ip: "10.0.0.1" })) > 1)",
         {R"({"ip": "10.0.0.1"})", R"({"ip": "10.0.0.2"})", R"({"ip": "10.0.0.1/32"})"},
         {"Allow", "Allow", "Deny"}},
        // A String field keeps its literal a string, and another action's
        // field of the same path is its own type.
        {"a String field compares texts", R"(formerly within 1h Action::"login"::request{ input.s: "10.0.0.1" })",
         {R"({"s": "10.0.0.1/32"})", R"({"s": "10.0.0.1"})"},
         {"Allow", "Deny"}},
        {"each action's field by its own declaration",
         R"(formerly within 1h Action::"view"::request{ input.ip: "10.0.0.1" })",
         {R"(view {"ip": "10.0.0.1/32"})", R"(view {"ip": "10.0.0.1"})"},
         {"Allow", "Deny"},
         "action"},
        // Where the actions in scope declare a context field of two types,
        // the literal is read in each action's requests as its type there.
        {"actions that disagree on a context field", R"(context.input.ip == "10.0.0.1")",
         {R"(view {"ip": "10.0.0.1"})", R"({"ip": "10.0.0.1/32"})", R"(view {"ip": "10.0.0.1/32"})",
          R"({"ip": "10.0.0.2"})"},
         {"Deny", "Deny", "Allow", "Allow"},
         "action"},
    };
}

// Every case runs on all five live roads and then in replay. SCOPED_TRACE labels each failure with
// the case and the road; the road label lasts only for its inner iteration.
TEST(TypedLiteral, MatchesEverySpellingOfItsValueOnEveryRoad) {
    for (const Case& c : cases()) {
        // Fills the forbid's action scope first, then its condition.
        const std::string policy = fmt::format(fmt::runtime(POLICY), c.scope, c.condition);
        for (const Road& road : ROADS) {
            SCOPED_TRACE(fmt::format("{} ({})", c.name, road.name));
            EXPECT_EQ(live(policy, c.inputs, road), c.expected);
        }
        SCOPED_TRACE(fmt::format("{} (replay)", c.name));
        EXPECT_EQ(replayed(policy, c.inputs), c.expected);
    }
}

TEST(TypedLiteral, APolicyMacroParameterIsReadAsTheFieldItMeets) {
    const std::string policy = R"(
def temporal logged_in_from(?ip) { formerly within 1h Action::"login"::request{ input.ip: ?ip } };
permit(principal, action, resource);
forbid(principal, action, resource) when temporal { logged_in_from("10.0.0.1") };
)";
    const std::vector<std::string> inputs = {R"({"ip": "10.0.0.2"})", R"({"ip": {"__extn": {"fn": "ip", "arg": "10.0.0.1"}}})"};
    const std::vector<std::string> expected = {"Allow", "Deny"};
    for (const Road& road : ROADS) {
        SCOPED_TRACE(road.name);
        EXPECT_EQ(live(policy, inputs, road), expected);
    }
    EXPECT_EQ(replayed(policy, inputs), expected);
}

// The forbid applies to every action and compares the principal's ip to the literal. This loop
// reads only `plain` and `partitioned`, so the kept-fields road runs with the Authorizer's own
// engine here.
TEST(TypedLiteral, AnAttributeOfThePrincipalIsReadAsDeclared) {
    // The principal's attribute as a trace gives it once read by its type.
    const std::string policy = fmt::format(fmt::runtime(POLICY), "action", R"(principal.ip == "10.0.0.1")");
    for (const Road& road : ROADS) {
        SCOPED_TRACE(road.name);
        PrepareOptions options;
        options.program = compiled(policy);
        options.partitioned = road.partitioned;
        if (road.plain) options.temporal_engine = std::make_unique<PlainTemporalEngine>();
        auto authorizer = Authorizer::with_options(std::move(options));
        ASSERT_TRUE(authorizer.has_value());
        std::vector<std::string> answers;
        for (const char* address : {"10.0.0.1", "10.0.0.2"}) {
            auto event = build_request("Action::login", ALICE, R"(Doc::"d")", "{}", nullptr,
                                       &authorizer->request_types());
            ASSERT_TRUE(event.has_value());
            // The attribute is set as an already-read ipaddr value on the built event, keyed by
            // alice's uid, without going through trace reading.
            auto typed = read_extension(Value::of_str(address), "ipaddr");
            ASSERT_TRUE(typed.has_value());
            event->entities[std::string(ALICE)].attributes["ip"] = *std::move(typed);
            answers.emplace_back(decision_text(authorizer->authorize(*event)));
        }
        EXPECT_EQ(answers, (std::vector<std::string>{"Deny", "Allow"}));
    }
}

TEST(TypedLiteral, PrintsAsWritten) {
    const CompiledProgram program = compiled(fmt::format(fmt::runtime(POLICY), "action", FORMERLY_IP));
    ASSERT_EQ(program.monitors.size(), 1U);
    const std::string printed = print_condition(program.scoped_monitors.front().condition);
    EXPECT_NE(printed.find(R"("10.0.0.1")"), std::string::npos) << printed;
}

}  // namespace
}  // namespace kestrum
