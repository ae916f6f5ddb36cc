// Requests checked against the policy schema, and inputs read as it declares
// them: the failure text of each kind of misfit, the values each typed form
// becomes, and typed values in the history and in replay.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/replay.h"
#include "fixture.h"
#include "interpreter/request.h"
#include "service_schema/provider_declarations_json.h"
#include "service_schema/service_schema.h"

namespace kestrum {
namespace request_check_test {

// View requires an input with a required Long `n` and optional members, one for each typed form
// the tests read. Edit declares no context, so any input given to edit does not fit.
constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
action view appliesTo {
    principal: User, resource: Doc,
    context: { input: { n: Long, ip?: ipaddr, level?: decimal, owner?: User, tags?: Set<String>,
                        meta?: { note: String }, when?: datetime, span?: duration } }
};
action edit appliesTo { principal: User, resource: Doc };
)";

constexpr std::string_view FORBID_NEAR = R"(
permit(principal, action, resource);
forbid(principal, action == Action::"view", resource)
    when { context.input has ip && context.input.ip.isInRange(ip("10.0.0.0/8")) };
)";

// The decision and errors of one request built as the host's are.
std::string decided(Authorizer& authorizer, std::string_view action, std::string_view input,
                    std::string_view principal = R"(User::"alice")") {
    // Passing the authorizer's request types makes input members be read as the schema declares
    // them. No kept-field set is given.
    auto event = build_request(action, principal, R"(Doc::"d1")", input, nullptr, &authorizer.request_types());
    // A request that cannot be built is reported apart from any decision, as its message prefixed
    // with "build: ".
    if (!event) return "build: " + event.error();
    const auto response = authorizer.authorize(*event);
    // When authorize returns an error instead of a response, the result is "NoDecision", which no
    // expected string uses.
    if (!response) return "NoDecision";
    // For example, a request that fails the schema check becomes "Deny | request does not fit the
    // policy schema: …". The expected strings in the cases are written in this form.
    std::string out = response->decision == Decision::Allow ? "Allow" : "Deny";
    for (const auto& error : response->errors) out += " | " + error;
    return out;
}

// The answers to views, one per value, each value put into `input_format`,
// decided in one history.
std::vector<std::string> views_in_one_history(Authorizer& authorizer, std::string_view input_format,
                                              std::initializer_list<const char*> values) {
    // Every view goes through the same authorizer, so each one is in the history of the views
    // after it, and the order of `values` matters.
    std::vector<std::string> answers;
    for (const char* value : values) {
        // The format is only known at run time, so literal braces in `input_format` must be
        // doubled, as in R"({{"n": 1, "ip": {}}})".
        answers.push_back(decided(authorizer, "view", fmt::format(fmt::runtime(input_format), value)));
    }
    return answers;
}

// When compiling fails, the EXPECT records the failure and an empty program is returned, so the
// calling test goes on and fails on its own checks.
CompiledProgram compiled(std::string_view policies = FORBID_NEAR, std::string_view schema = SCHEMA) {
    auto program = compile(policies, default_service_schema(), schema);
    EXPECT_TRUE(program.has_value()) << (program ? "" : program.error().display());
    return program ? *std::move(program) : CompiledProgram{};
}

// Each case is one request and the answer it must get, checked through `decided`.
TEST(RequestCheck, EachMisfitIsADenyThatSaysWhatDidNotFit) {
    struct Case {
        const char* action;
        const char* input;
        const char* principal;
        std::string expected;
    };
    // A misfit is a Deny that carries exactly one error, which starts with this prefix.
    const std::string misfit = "Deny | request does not fit the policy schema: ";
    // "Action::view" and the bare "view" name the same action. A trailing space or a capital
    // letter makes a different action that is not declared. The context in a message lists its
    // members sorted ("ip" before "n"). The last case fits the schema and is denied by the forbid,
    // with no error.
    const std::vector<Case> cases = {
        {"Action::view", R"({"n": 1})", R"(User::"alice")", "Allow"},
        {"Action::view ", R"({"n": 1})", R"(User::"alice")",
         misfit + R"(request's action `Action::"view "` is not declared in the schema)"},
        {"Action::View", R"({"n": 1})", R"(User::"alice")",
         misfit + R"(request's action `Action::"View"` is not declared in the schema)"},
        {"view", R"({"n": 1})", R"(Nope::"alice")", misfit + "principal type `Nope` is not declared in the schema"},
        {"view", R"({"n": 1})", R"(Doc::"alice")",
         misfit + R"(principal type `Doc` is not valid for `Action::"view"`)"},
        {"view", R"({"n": "1"})", R"(User::"alice")",
         misfit + R"(context `{"input": {"n": "1"}}` is not valid for `Action::"view"`: type mismatch: value was )"
                  R"(expected to have type Long, but it actually has type string: `"1"`)"},
        {"view", "{}", R"(User::"alice")",
         misfit + R"(context `{"input": {}}` is not valid for `Action::"view"`: expected the record to have an )"
                  "attribute `n`, but it does not"},
        {"view", R"({"n": 1, "x": 2})", R"(User::"alice")",
         misfit + R"(context `{"input": {"n": 1, "x": 2}}` is not valid for `Action::"view"`: record attribute `x` )"
                  "should not exist according to the schema"},
        {"edit", R"({"n": 1})", R"(User::"alice")",
         misfit + R"(context `{"input": {"n": 1}}` is not valid for `Action::"edit"`: record attribute `input` )"
                  "should not exist according to the schema"},
        {"view", R"({"n": 1, "ip": "nope"})", R"(User::"alice")",
         misfit + R"(context `{"input": {"ip": "nope", "n": 1}}` is not valid for `Action::"view"`: type mismatch: )"
                  R"(value was expected to have type ipaddr, but it actually has type string: `"nope"`)"},
        {"view", R"({"n": 1, "ip": "10.1.2.3"})", R"(User::"alice")", "Deny"},
    };
    // FORBID_NEAR has no temporal condition, so sharing one authorizer and its history across the
    // cases cannot change any decision.
    Authorizer authorizer = Authorizer::create(compiled());
    for (const auto& c : cases) {
        EXPECT_EQ(decided(authorizer, c.action, c.input, c.principal), c.expected) << c.action << " " << c.input;
    }
}

// For each typed member, every accepted JSON spelling must become the same value. A spelling that
// does not parse, or that names another function or entity type, stays a plain string or record.
TEST(RequestCheck, EveryTypedFormBecomesItsValue) {
    struct Case {
        const char* name;
        const char* json;
        Value value;  // the field as the history and the policies see it
    };
    // An address written without a prefix reads as the /32 range, so the text form, the __extn
    // form and the fn/arg form with an explicit "/32" all equal this value.
    const Value ip = testing::extension_value("ip", "10.1.2.3/32");
    const Value mallory = Value::of_entity("User", "mallory");
    const std::vector<Case> cases = {
        {"ipaddr text", R"("10.1.2.3")", ip},
        {"ipaddr __extn", R"({"__extn": {"fn": "ip", "arg": "10.1.2.3"}})", ip},
        {"ipaddr fn and arg", R"({"fn": "ip", "arg": "10.1.2.3/32"})", ip},
        {"ipaddr that does not parse", R"("nope")", Value::of_str("nope")},
        {"ipaddr of another function", R"({"fn": "decimal", "arg": "1.0"})",
         Value::of_record({{"arg", Value::of_str("1.0")}, {"fn", Value::of_str("decimal")}})},
        {"decimal text", R"("1.50")", Value::of_decimal("1.50")},
        {"decimal __extn", R"({"__extn": {"fn": "decimal", "arg": "2.0"}})", Value::of_decimal("2.0")},
        {"datetime date", R"("2020-01-01")", testing::extension_value("datetime", "2020-01-01T00:00:00.000Z")},
        {"datetime with offset", R"("2020-01-01T01:30:00+0100")",
         testing::extension_value("datetime", "2020-01-01T00:30:00.000Z")},
        {"duration", R"("1h30m")", testing::extension_value("duration", "5400000ms")},
        {"entity __entity", R"({"__entity": {"type": "User", "id": "mallory"}})", mallory},
        {"entity type and id", R"({"type": "User", "id": "mallory"})", mallory},
        {"entity of another type", R"({"type": "Doc", "id": "x"})",
         Value::of_record({{"id", Value::of_str("x")}, {"type", Value::of_str("Doc")}})},
    };
    // Maps the first word of a case's name to the SCHEMA input member that has that type.
    const std::map<std::string, std::string> fields = {{"ipaddr", "ip"},    {"decimal", "level"},
                                                       {"datetime", "when"}, {"duration", "span"},
                                                       {"entity", "owner"}};
    Authorizer authorizer = Authorizer::create(compiled());
    for (const auto& c : cases) {
        // For example, "datetime with offset" gives "datetime", which is read into the member
        // "when".
        const std::string kind = std::string(c.name).substr(0, std::string(c.name).find(' '));
        const std::string& field = fields.at(kind);
        const std::string input = fmt::format(R"({{"n": 1, "{}": {}}})", field, c.json);
        auto event = build_request("view", R"(User::"a")", R"(Doc::"d")", input, nullptr, &authorizer.request_types());
        ASSERT_TRUE(event.has_value()) << c.name;
        // The context that the policies read and the fields that the history keeps (args) must
        // both hold the converted value.
        const Value& read = event->request_context.at("input").if_record()->at(field);
        EXPECT_EQ(read, c.value) << c.name;
        EXPECT_EQ(event->args.at("input").if_record()->at(field), c.value) << c.name;
    }
    // Sets and nested records are read element by element.
    auto event = build_request("view", R"(User::"a")", R"(Doc::"d")",
                               R"({"n": 1, "tags": ["a"], "meta": {"note": "x"}})", nullptr, &authorizer.request_types());
    ASSERT_TRUE(event.has_value());
    // The set arrives as an array value of its elements, each read as a string.
    EXPECT_EQ(event->request_context.at("input").if_record()->at("tags"), Value::of_array({Value::of_str("a")}));
    // Without the types, or for an undeclared action, inputs are plain JSON.
    auto plain = build_request("view", R"(User::"a")", R"(Doc::"d")", R"({"ip": "10.1.2.3"})");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->request_context.at("input").if_record()->at("ip"), Value::of_str("10.1.2.3"));
    // With types but an undeclared action, there is likewise nothing to read by.
    auto undeclared = build_request("nope", R"(User::"a")", R"(Doc::"d")", R"({"ip": "10.1.2.3"})", nullptr,
                                    &authorizer.request_types());
    ASSERT_TRUE(undeclared.has_value());
    EXPECT_EQ(undeclared->request_context.at("input").if_record()->at("ip"), Value::of_str("10.1.2.3"));
}

TEST(RequestCheck, TypedValuesMatchInTheHistoryWhateverTheirForm) {
    constexpr std::string_view policies = R"(
permit(principal, action, resource);
forbid(principal, action == Action::"view", resource)
    when temporal { (count_within(1h, Action::"view"::request{ input.ip: context.input.ip })) > 2 };
)";
    // Both the Fixed and the MayChange engine must treat the spellings as equal.
    for (const auto monitors : {HistoryTemporalEngine::Monitors::Fixed, HistoryTemporalEngine::Monitors::MayChange}) {
        Authorizer authorizer = Authorizer::create(compiled(policies), monitors);
        const auto answers = views_in_one_history(authorizer, R"({{"n": 1, "ip": {}}})",
                                                  {R"("10.1.2.3")", R"({"fn": "ip", "arg": "10.1.2.3/32"})",
                                                   R"("10.1.2.4")", R"({"__extn": {"fn": "ip", "arg": "10.1.2.3"}})"});
        EXPECT_EQ(answers, (std::vector<std::string>{"Allow", "Allow", "Allow", "Deny"}));
    }
}

TEST(RequestCheck, ReplayReadsLoggedContextsAsDeclared) {
    const std::string trace =
        "@1 scope(principal: User::\"a\", resource: Doc::\"d\") request_context(input: {n: 1, ip: \"10.1.2.3\"}) "
        "Action::\"view\"::request(input: {n: 1, ip: \"10.1.2.3\"}, callerPrincipal: User::\"a\")\n"
        "@2 scope(principal: User::\"a\", resource: Doc::\"d\") request_context(input: {n: 1, ip: \"192.0.2.1\"}) "
        "Action::\"view\"::request(input: {n: 1, ip: \"192.0.2.1\"}, callerPrincipal: User::\"a\")\n"
        "@3 scope(principal: User::\"a\", resource: Doc::\"d\") request_context(input: {n: \"1\"}) "
        "Action::\"view\"::request(callerPrincipal: User::\"a\")\n"
        "@4 scope(principal: User::\"a\", resource: Doc::\"d\") "
        "Action::\"view \"::request(callerPrincipal: User::\"a\")";
    auto report = replay_trace(compiled(), trace);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report,
              "@1 (time point 0): false\n@2 (time point 1): true\n@3 (time point 2): false\n"
              "@4 (time point 3): false");
}

// The key of the first monitor is the context attribute that the engine fills in itself.
TEST(RequestCheck, EngineAttributesAreNotTheCallers) {
    // The monitor's boolean is declared on `view` by the compile; a request
    // neither gives it nor may.
    constexpr std::string_view policies = R"(
permit(principal, action, resource) when temporal { formerly within 1h Action::"edit"::request {} };
)";
    CompiledProgram program = compiled(policies);
    ASSERT_FALSE(program.monitors.empty());
    const std::string key = program.monitors.front().key;
    Authorizer authorizer = Authorizer::create(std::move(program));
    // Only recorded into the history, so that the following view finds an earlier edit. The answer
    // is ignored.
    decided(authorizer, "edit", "{}");
    // The view is allowed although the caller never gave the monitor's attribute.
    EXPECT_EQ(decided(authorizer, "view", R"({"n": 1})"), "Allow");
    // A logged context that gives it does not fit.
    auto event = build_request("view", R"(User::"alice")", R"(Doc::"d1")", R"({"n": 1})");
    ASSERT_TRUE(event.has_value());
    // The caller sets the engine's own attribute. Only the one misfit error is checked, not the
    // decision.
    event->request_context.emplace(key, Value::of_bool(true));
    const auto response = authorizer.authorize(*event);
    ASSERT_TRUE(response.has_value());
    ASSERT_EQ(response->errors.size(), 1u);
    EXPECT_TRUE(response->errors[0].starts_with("request does not fit the policy schema: ")) << response->errors[0];
}

// Each case compiles its own schema and policy and asks one view with the given input.
TEST(RequestCheck, ARequestIsAskedOnlyForWhatItsCallerGives) {
    // A caller with nothing to give sends `{}`: where `input` is required it
    // is the empty record, which policies read; `output` only response
    // events carry, so no request is asked for it.
    struct Case {
        const char* context;  // the action's declared context
        const char* policy;
        const char* input;
        const char* expected;
    };
    // Permits everything, so any Deny in these cases comes from the schema check.
    constexpr const char* PERMIT = "permit(principal, action, resource);";
    // A required input with optional members turns {} into the empty record, and `context has
    // input` holds. A required member `note` makes {} a misfit. An optional or undeclared input
    // turns {} into no input at all. A required `output` is never asked of a request.
    const Case cases[] = {
        {"{ input: { note?: String } }", PERMIT, "{}", "Allow"},
        {"{ input: {} }", PERMIT, "{}", "Allow"},
        {"{ input: { note?: String } }", "permit(principal, action, resource) when { context has input };", "{}",
         "Allow"},
        {"{ input: { note?: String } }",
         "permit(principal, action, resource) when { context.input.note == \"x\" };", R"({"note": "x"})", "Allow"},
        {"{ input: { note: String } }", PERMIT, "{}",
         "Deny | request does not fit the policy schema: context `{\"input\": {}}` is not valid for "
         "`Action::\"view\"`: expected the record to have an attribute `note`, but it does not"},
        // Optional or undeclared, an empty input gives none.
        {"{ input?: { note?: String } }", "permit(principal, action, resource) unless { context has input };", "{}",
         "Allow"},
        {"{}", "permit(principal, action, resource) unless { context has input };", "{}", "Allow"},
        {"{ input: { ip: String }, output: { ok: Bool } }", PERMIT, R"({"ip": "1.2.3.4"})", "Allow"},
        {"{ input?: { ip: String }, output: { ok: Bool } }", PERMIT, "{}", "Allow"},
        {"{ input: { ip: String }, output?: { ok: Bool } }",
         "permit(principal, action, resource) unless { context has output };", R"({"ip": "1.2.3.4"})", "Allow"},
    };
    for (const auto& c : cases) {
        // The braces of the schema are doubled for fmt, and the case's context is put in the place
        // of {}.
        const std::string schema = fmt::format(
            "entity User; entity Doc; action view appliesTo {{ principal: User, resource: Doc, context: {} }};",
            c.context);
        Authorizer authorizer = Authorizer::create(compiled(c.policy, schema));
        EXPECT_EQ(decided(authorizer, "view", c.input), c.expected) << c.context << " " << c.policy;
    }

    // The event in the history stays as it came: no input.
    Authorizer authorizer = Authorizer::create(
        compiled(PERMIT, "entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
                         "context: { input: {} } };"));
    // With `input: {}` declared, an empty input leaves both args and the context without `input`.
    // The empty record is supplied only for the check.
    auto event = build_request("view", R"(User::"alice")", R"(Doc::"d1")", "{}", nullptr, &authorizer.request_types());
    ASSERT_TRUE(event.has_value());
    EXPECT_FALSE(event->args.contains("input"));
    EXPECT_FALSE(event->request_context.contains("input"));

    // A logged response's output is still checked where a request gives one.
    const std::string trace =
        "@1 scope(principal: User::\"a\", resource: Doc::\"d\") request_context(input: {ip: \"x\"}, output: {ok: 1}) "
        "Action::\"view\"::request(callerPrincipal: User::\"a\")\n"
        "@2 scope(principal: User::\"a\", resource: Doc::\"d\") request_context(input: {ip: \"x\"}) "
        "Action::\"view\"::request(callerPrincipal: User::\"a\")";
    // At @1 the logged output gives `ok` as the number 1 where a Bool is declared, so the request
    // does not fit and is answered false. At @2 the output is absent and is not required of a
    // request, so the answer is true.
    auto report = replay_trace(compiled(PERMIT, "entity User; entity Doc; action view appliesTo { principal: User, "
                                                "resource: Doc, context: { input: { ip: String }, output: { ok: Bool } } };"),
                               trace);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, "@1 (time point 0): false\n@2 (time point 1): true");
}

// A JSON number where a decimal is declared is read by its value. Exponents are applied and
// trailing zeros dropped, so 1E2 reads as 100.0 and 100e-5 as 0.001. Numbers that give no decimal
// keep their written text and are refused with a context build error. The cases show
// 922337203685477.5807 accepted and 922337203685477.5808 overflowing.
TEST(RequestCheck, ANumberWhereADecimalIsDeclaredIsReadByItsValue) {
    struct Case {
        const char* json;
        const char* read;  // the decimal's text in the history and the policies
        const char* expected;
    };
    // Put in front of every expected string that starts with "error".
    const std::string refused = "Deny | context build: ";
    const Case cases[] = {
        {"92233720368547.1234", "92233720368547.1234", "Allow"},
        {"1E2", "100.0", "Deny"},
        {"2.5e-1", "0.25", "Allow"},
        {"922337203685477.5807", "922337203685477.5807", "Deny"},
        // Written as a whole number or with zeros that carry no value.
        {"1.500000", "1.5", "Allow"},
        {"1.10000", "1.1", "Deny"},
        {"0e-5", "0.0", "Allow"},
        {"100e-5", "0.001", "Allow"},
        {"5", "5.0", "Allow"},
        {"-0", "0.0", "Allow"},
        // No decimal holds these values: kept as written, and refused.
        {"1.00001", "1.00001",
         "error while evaluating `decimal` extension function: too many digits after the decimal in `1.00001`"},
        {"1e16", "1e16", "error while evaluating `decimal` extension function: `1e16` is not a well-formed decimal value"},
        {"922337203685477.5808", "922337203685477.5808",
         "error while evaluating `decimal` extension function: overflow when converting to decimal"},
    };
    // Each permit matches one value that is read. lessThan(0.01) catches 0.0 and 0.001. 1.1, 100.0
    // and 922337203685477.5807 match no permit and are denied.
    constexpr std::string_view policies = R"(
permit(principal, action, resource) when { context.input.level == decimal("92233720368547.1234") };
permit(principal, action, resource) when { context.input.level == decimal("0.25") };
permit(principal, action, resource) when { context.input.level == decimal("1.5") };
permit(principal, action, resource) when { context.input.level == decimal("5.0") };
permit(principal, action, resource) when { context.input.level.lessThan(decimal("0.01")) };
)";
    // A decimal at the top level, as a set element and inside a nested record, so that each path
    // reads the number in the same way.
    constexpr std::string_view schema =
        "entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
        "context: { input: { level: decimal, levels?: Set<decimal>, meta?: { level: decimal } } } };";
    Authorizer authorizer = Authorizer::create(compiled(policies, schema));
    for (const auto& c : cases) {
        // {0} appears three times. For example, "1E2" gives {"level": 1E2, "levels": [1E2],
        // "meta": {"level": 1E2}}.
        const std::string input = fmt::format(R"({{"level": {0}, "levels": [{0}], "meta": {{"level": {0}}}}})", c.json);
        auto event = build_request("view", R"(User::"a")", R"(Doc::"d")", input, nullptr, &authorizer.request_types());
        ASSERT_TRUE(event.has_value()) << c.json;
        // Refused numbers are checked too: their text, such as "1e16", is what the value holds.
        const Value::Record& read = *event->args.at("input").if_record();
        EXPECT_EQ(read.at("level"), Value::of_decimal(c.read)) << c.json;
        EXPECT_EQ(read.at("levels"), Value::of_array({Value::of_decimal(c.read)})) << c.json;
        EXPECT_EQ(read.at("meta"), Value::of_record({{"level", Value::of_decimal(c.read)}})) << c.json;
        const std::string expected =
            std::string_view(c.expected).starts_with("error") ? refused + c.expected : c.expected;
        EXPECT_EQ(decided(authorizer, "view", input), expected) << c.json;
    }
}

// Within one history, the first, second and fourth views are 1.1, written as the number 1.10000,
// the text "1.1" and fn/arg "1.100". So the fourth view counts 3, which is more than 2, and is
// denied. The third view, 1.2, counts only itself.
TEST(RequestCheck, ADecimalIsOneValueInTheHistoryHoweverItIsWritten) {
    // The third view of 1.1 within the hour is refused, whichever way each
    // was written.
    constexpr std::string_view policies = R"(
permit(principal, action, resource);
forbid(principal, action == Action::"view", resource)
    when temporal { (count_within(1h, Action::"view"::request{ input.level: context.input.level })) > 2 };
)";
    constexpr std::string_view schema =
        "entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
        "context: { input: { level: decimal } } };";
    Authorizer authorizer = Authorizer::create(compiled(policies, schema));
    const auto answers = views_in_one_history(authorizer, R"({{"level": {}}})",
                                              {"1.10000", R"("1.1")", "1.2", R"({"fn": "decimal", "arg": "1.100"})"});
    EXPECT_EQ(answers, (std::vector<std::string>{"Allow", "Allow", "Allow", "Deny"}));
}

// The whole input is declared as one typed value instead of a record of members.
TEST(RequestCheck, AnInputOfAnyDeclaredTypeIsReadAsIt) {
    struct Case {
        const char* input_type;  // as the context declares `input`
        const char* policy;
        const char* input;
        const char* expected;
    };
    constexpr const char* PERMIT = "permit(principal, action, resource);";
    const Case cases[] = {
        {"input: User", "permit(principal, action, resource) when { context.input == User::\"x\" };",
         R"({"type": "User", "id": "x"})", "Allow"},
        {"input: User", PERMIT, R"({"__entity": {"type": "User", "id": "x"}})", "Allow"},
        {"input?: User", "permit(principal, action, resource) when { context.input == User::\"x\" };",
         R"({"type": "User", "id": "x"})", "Allow"},
        {"input: ipaddr", "permit(principal, action, resource) when { context.input.isInRange(ip(\"10.0.0.0/8\")) };",
         R"({"fn": "ip", "arg": "10.1.2.3"})", "Allow"},
        {"input: decimal", "permit(principal, action, resource) when { context.input == decimal(\"1.5\") };",
         R"({"__extn": {"fn": "decimal", "arg": "1.50"}})", "Allow"},
        {"input: datetime", PERMIT, R"({"fn": "datetime", "arg": "2024-10-15"})", "Allow"},
        // An hour before the year 0000 in UTC, as Cedar reads the text.
        {"input: datetime",
         "permit(principal, action, resource) when { context.input < datetime(\"0000-01-01\") };",
         R"({"fn": "datetime", "arg": "0000-01-01T00:00:00+0100"})", "Allow"},
        // No form of the type fits: the record stays a record, and does not fit.
        {"input: User", PERMIT, R"({"type": "Doc", "id": "x"})",
         "Deny | request does not fit the policy schema: context `{\"input\": {\"id\": \"x\", \"type\": \"Doc\"}}` "
         "is not valid for `Action::\"view\"`: type mismatch: value was expected to have type User, but it actually "
         "has type record: `{\"id\": \"x\", \"type\": \"Doc\"}`"},
        {"input: ipaddr", PERMIT, R"({"fn": "ip", "arg": "not an address"})", nullptr},
        {"input: User", PERMIT, "{}", nullptr},
        {"input: Set<Long>", PERMIT, R"({"a": 1})", nullptr},
        {"input: Long", PERMIT, R"({"a": 1})", nullptr},
        {"input?: User", PERMIT, "{}", "Allow"},
    };
    // Each case gets a fresh authorizer built from its own schema.
    for (const auto& c : cases) {
        const std::string schema = fmt::format(
            "entity User; entity Doc; action view appliesTo {{ principal: User, resource: Doc, context: {{ {} }} }};",
            c.input_type);
        Authorizer authorizer = Authorizer::create(compiled(c.policy, schema));
        const std::string answer = decided(authorizer, "view", c.input);
        // A null expected string means that any misfit message is accepted. The case checks only
        // that the request is refused for not fitting.
        if (c.expected != nullptr) {
            EXPECT_EQ(answer, c.expected) << c.input_type << " " << c.input;
        } else {
            EXPECT_TRUE(answer.starts_with("Deny | request does not fit the policy schema: "))
                << c.input_type << " " << c.input << ": " << answer;
        }
    }

    // The history holds the value the policies read.
    Authorizer authorizer = Authorizer::create(compiled(
        PERMIT, "entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
                "context: { input: User } };"));
    // An entity input written as type and id becomes an entity value in args and in the context
    // alike.
    auto event = build_request("view", R"(User::"alice")", R"(Doc::"d1")", R"({"type": "User", "id": "x"})", nullptr,
                               &authorizer.request_types());
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->args.at("input"), Value::of_entity("User", "x"));
    EXPECT_EQ(event->request_context.at("input"), Value::of_entity("User", "x"));
}

// At @1 the input is only among the event's fields, so no empty input is supplied, and the context
// lacks the required input, giving false. At @2 the event carries no input, so it gets the empty
// record, which has no amount, giving true. At @3 the logged amount 5000 exceeds 1000, so the
// forbid applies and the answer is false.
TEST(RequestCheck, ReplayGivesTheEmptyInputOnlyToAnEventThatCarriesNone) {
    // An input among the event's fields, none in its context: the policies
    // never read it, so the request is checked as it is, and `input` is
    // required.
    constexpr std::string_view policies = R"(
permit(principal, action, resource);
forbid(principal, action, resource) when { context.input has amount && context.input.amount > 1000 };
)";
    constexpr std::string_view schema =
        "entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
        "context: { input: { amount?: Long } } };";
    const std::string trace =
        "@1 scope(principal: User::\"a\", resource: Doc::\"d\") "
        "Action::\"view\"::request(callerPrincipal: User::\"a\", input: {amount: 5000})\n"
        "@2 scope(principal: User::\"a\", resource: Doc::\"d\") "
        "Action::\"view\"::request(callerPrincipal: User::\"a\")\n"
        "@3 scope(principal: User::\"a\", resource: Doc::\"d\") request_context(input: {amount: 5000}) "
        "Action::\"view\"::request(callerPrincipal: User::\"a\", input: {amount: 5000})";
    auto report = replay_trace(compiled(policies, schema), trace);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, "@1 (time point 0): false\n@2 (time point 1): true\n@3 (time point 2): false");
}

// Sets, including sets of decimals, addresses, entities, records and sets, must compare by their
// elements. Order, repeats and spelling make no difference.
TEST(RequestCheck, ASetIsOneValueWhateverTheOrderAndRepeatsOfItsElements) {
    // The third view of one set within the hour is refused, however each
    // view wrote it; four different sets are four values.
    constexpr std::string_view schema = R"(
entity User; entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input: {
    tags?: Set<String>, counts?: Set<Long>, owners?: Set<User>, levels?: Set<decimal>, addrs?: Set<ipaddr>,
    rows?: Set<{ a: Long, b?: decimal }>, groups?: Set<Set<String>>, meta?: { tags: Set<String> } } } };
)";
    constexpr std::string_view policies = R"(
permit(principal, action, resource);
forbid(principal, action == Action::"view", resource)
    when temporal { (count_within(1h, Action::"view"::request{ input: context.input })) > 2 };
)";
    struct Case {
        const char* name;
        std::initializer_list<const char*> inputs;
        // Counting the current view, the third and fourth equal sets reach counts of 3 and 4,
        // which are more than 2, so both are denied.
        std::vector<std::string> expected = {"Allow", "Allow", "Deny", "Deny"};
    };
    // "0::1", "::1" and "0:0:0:0:0:0:0:1" spell one address, and 0.50 and "0.5" one decimal. A
    // record without `b` differs from a record with it. The last case's four different sets each
    // count only themselves, so all four are allowed.
    const Case cases[] = {
        {"orders and repeats",
         {R"({"tags": ["a", "b"]})", R"({"tags": ["b", "a"]})", R"({"tags": ["a", "b", "a"]})",
          R"({"tags": ["b", "a", "b"]})"}},
        {"longs", {R"({"counts": [3, -1]})", R"({"counts": [-1, 3]})", R"({"counts": [3, 3, -1]})", R"({"counts": [-1, 3, -1]})"}},
        {"entities in either form",
         {R"({"owners": [{"type": "User", "id": "x"}, {"type": "User", "id": "y"}]})",
          R"({"owners": [{"__entity": {"type": "User", "id": "y"}}, {"type": "User", "id": "x"}]})",
          R"({"owners": [{"type": "User", "id": "y"}, {"__entity": {"type": "User", "id": "x"}}, {"type": "User", "id": "y"}]})",
          R"({"owners": [{"__entity": {"id": "x", "type": "User"}}, {"id": "y", "type": "User"}]})"}},
        {"decimals by value",
         {R"({"levels": [1.5, 2]})", R"({"levels": [2.000, 1.50]})", R"({"levels": ["1.5", 2.0, "1.50"]})",
          R"({"levels": [{"fn": "decimal", "arg": "2.0"}, 1.5]})"}},
        {"addresses in any spelling",
         {R"({"addrs": ["10.0.0.1", "::1"]})", R"({"addrs": ["0:0:0:0:0:0:0:1", "10.0.0.1"]})",
          R"({"addrs": [{"fn": "ip", "arg": "10.0.0.1"}, "::1", "0::1"]})", R"({"addrs": ["::1", "10.0.0.1"]})"}},
        {"records",
         {R"({"rows": [{"a": 1}, {"a": 2, "b": 0.5}]})", R"({"rows": [{"b": 0.50, "a": 2}, {"a": 1}]})",
          R"({"rows": [{"a": 1}, {"a": 2, "b": "0.5"}, {"a": 1}]})", R"({"rows": [{"a": 2, "b": 0.5}, {"a": 1}]})"}},
        {"sets of sets",
         {R"({"groups": [["a", "b"], ["c"]]})", R"({"groups": [["c"], ["b", "a"]]})",
          R"({"groups": [["b", "a", "b"], ["c", "c"], ["a", "b"]]})", R"({"groups": [["c"], ["a", "b"]]})"}},
        {"a set inside a record",
         {R"({"meta": {"tags": ["a", "b"]}})", R"({"meta": {"tags": ["b", "a"]}})",
          R"({"meta": {"tags": ["b", "b", "a"]}})", R"({"meta": {"tags": ["a", "b", "b"]}})"}},
        {"different sets stay apart",
         {R"({"tags": ["a", "b"]})", R"({"tags": ["a"]})", R"({"tags": ["a", "b", "c"]})", R"({"tags": []})"},
         {"Allow", "Allow", "Allow", "Allow"}},
    };
    for (const auto& c : cases) {
        // A fresh authorizer for each case, so that counts do not carry over from one case into
        // the next.
        Authorizer authorizer = Authorizer::create(compiled(policies, schema));
        EXPECT_EQ(views_in_one_history(authorizer, "{}", c.inputs), c.expected) << c.name;
    }

    // The history and the policies hold one order, each element once.
    Authorizer authorizer = Authorizer::create(compiled(policies, schema));
    // ["b", "a", "b"] is stored in both places as ["a", "b"].
    auto event = build_request("view", R"(User::"a")", R"(Doc::"d")", R"({"tags": ["b", "a", "b"]})", nullptr,
                               &authorizer.request_types());
    ASSERT_TRUE(event.has_value());
    const Value tags = Value::of_array({Value::of_str("a"), Value::of_str("b")});
    EXPECT_EQ(event->args.at("input"), Value::of_record({{"tags", tags}}));
    EXPECT_EQ(event->request_context.at("input"), Value::of_record({{"tags", tags}}));
}

// The event schema pins `tenant` to the input's set, and the look-back counts earlier events only
// under the pin. The first three spellings, and the fifth, are the set {a, b}. So the third view
// counts 3 and is denied, ["c"] counts only itself, and the fifth counts 4. Both engines, with one
// history or with partitions, must give these answers.
TEST(RequestCheck, APinnedSetIsOnePartitionOnEitherRoadAndInReplay) {
    // A look-back without predicates, judged under the pin: one history, or
    // one partition per pinned value.
    constexpr std::string_view schema =
        "entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
        "context: { input: { tenant: Set<String> } } };";
    constexpr std::string_view policies =
        "permit(principal, action, resource) unless temporal { (count for (t: Timepoint). where formerly within 1h "
        "tp(t)) > 2 };";
    auto service = SchemaBuilder{}
                       .event_schema_str("decision event <A>::request { input: { pin tenant: String = "
                                         "context.input.tenant } }")
                       .build();
    ASSERT_TRUE(service.has_value()) << service.error().display();
    const std::initializer_list<const char*> spellings = {R"(["a", "b"])", R"(["b", "a"])", R"(["a", "b", "a"])",
                                                          R"(["c"])", R"(["b", "a", "b"])"};
    const std::vector<std::string> expected = {"Allow", "Allow", "Deny", "Allow", "Deny"};
    for (const bool partitioned : {false, true}) {
        auto program = compile(policies, *service, schema);
        ASSERT_TRUE(program.has_value()) << program.error().display();
        // The program is moved into the options, and `partitioned` chooses between one history and
        // one partition per pinned value.
        auto authorizer = Authorizer::with_options(PrepareOptions{*std::move(program), nullptr, nullptr, nullptr, partitioned});
        ASSERT_TRUE(authorizer.has_value()) << authorizer.error().display();
        EXPECT_EQ(views_in_one_history(*authorizer, R"({{"tenant": {}}})", spellings), expected)
            << (partitioned ? "partitions" : "one history");
    }

    // The same five spellings are logged at time points @0 to @4, with each set given in the
    // context and among the event's fields. Replay must then answer true or false just as the live
    // answers above.
    std::string trace;
    std::size_t k = 0;
    for (const char* tenant : spellings) {
        trace += fmt::format(
            "@{0} scope(principal: User::\"a\", resource: Doc::\"d\") request_context(input: {{tenant: {1}}}) "
            "Action::\"view\"::request(callerPrincipal: User::\"a\", input: {{tenant: {1}}})\n",
            k++, tenant);
    }
    auto program = compile(policies, *service, schema);
    ASSERT_TRUE(program.has_value());
    auto report = replay_trace(*std::move(program), trace);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(*report,
              "@0 (time point 0): true\n@1 (time point 1): true\n@2 (time point 2): false\n"
              "@3 (time point 3): true\n@4 (time point 4): false");
}

// The policy permits only when tenants::seen gives back the text ["acme", "initech"]. This holds
// whether the set comes from a request with a repeat, from a request in another order, or from a
// literal in the policy with a repeat.
TEST(RequestCheck, AScriptReceivesASetInOneOrderEachValueOnce) {
    const auto service = testing::set_echo_service();
    ASSERT_TRUE(service.has_value()) << service.error();
    constexpr std::string_view schema =
        "entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
        "context: { input: { tenant: Set<String> } } };";
    struct Case {
        const char* argument;  // of the call in the policy
        const char* input;
    };
    const Case cases[] = {
        {"context.input.tenant", R"({"tenant": ["initech", "acme", "initech"]})"},
        {"context.input.tenant", R"({"tenant": ["acme", "initech"]})"},
        {R"(["initech", "acme", "initech"])", R"({"tenant": []})"},
    };
    for (const auto& c : cases) {
        // The braces of the policy are doubled for fmt, and the case's argument goes into the
        // call.
        const std::string policy = fmt::format(
            R"(permit(principal, action, resource) when {{ tenants::seen({}) == "[\"acme\", \"initech\"]" }};)",
            c.argument);
        auto program = compile(policy, *service, schema);
        ASSERT_TRUE(program.has_value()) << program.error().display();
        Authorizer authorizer = Authorizer::create(*std::move(program));
        EXPECT_EQ(decided(authorizer, "view", c.input), "Allow") << c.argument << " " << c.input;
    }
}

// The declared script takes a set of decimals and returns its argument as text.
TEST(RequestCheck, AScriptSeesOneTextForEqualDecimalsWhateverTheOrderWritten) {
    // The script gives back the text of what it receives.
    auto declarations = provider_declarations_from_json(R"({"amounts::seen": {
        "argumentTypes": [{"type": "set", "element": {"type": "decimal"}}], "outputType": {"type": "string"},
        "implementation": {"script": "fn evaluate(amounts) { `${amounts}` }"}}})");
    ASSERT_TRUE(declarations.has_value()) << declarations.error();
    auto service = SchemaBuilder{}.provider_declarations(*declarations).build();
    ASSERT_TRUE(service.has_value()) << service.error().display();
    constexpr std::string_view schema =
        "entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
        "context: { input: { x: Set<decimal> } } };";
    constexpr std::string_view policy =
        R"(permit(principal, action, resource) when { amounts::seen(context.input.x) == "[1.5, 2.0]" };)";
    auto program = compile(policy, *service, schema);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    Authorizer authorizer = Authorizer::create(*std::move(program));
    // Each input holds 1.5 and 2.0, each written twice in different ways and in a different order.
    // The script must always receive [1.5, 2.0].
    for (const char* input : {R"({"x": ["1.5", "1.50", "2.00", "2.0"]})", R"({"x": ["2.00", "1.50", "1.5", "2.0"]})",
                              R"({"x": ["2.0", "1.5", "2.00", "1.50"]})"}) {
        EXPECT_EQ(decided(authorizer, "view", input), "Allow") << input;
    }
}

// The response at @1 logs its output set as [b, a, b]. The report has no line for it, yet it
// counts as time point 0. At @2 the set [a, b] equals that output, so the forbid applies and the
// answer is false. At @3, [a] does not match, so the answer is true.
TEST(RequestCheck, ReplayReadsAResponsesSetAsTheSchemaDeclaresIt) {
    // The response's output gives the set in another order, with a repeat.
    constexpr std::string_view schema =
        "entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
        "context: { input: { tags: Set<String> }, output?: { tags: Set<String> } } };";
    constexpr std::string_view policies = R"(
permit(principal, action, resource);
forbid(principal, action, resource)
    when temporal { formerly within 1h Action::"view"::response{ output.tags: context.input.tags } };
)";
    const std::string trace =
        "@1 scope(principal: User::\"a\", resource: Doc::\"d\") request_context(output: {tags: [\"b\", \"a\", \"b\"]}) "
        "Action::\"view\"::response(callerPrincipal: User::\"a\", output: {tags: [\"b\", \"a\", \"b\"]})\n"
        "@2 scope(principal: User::\"a\", resource: Doc::\"d\") request_context(input: {tags: [\"a\", \"b\"]}) "
        "Action::\"view\"::request(callerPrincipal: User::\"a\", input: {tags: [\"a\", \"b\"]})\n"
        "@3 scope(principal: User::\"a\", resource: Doc::\"d\") request_context(input: {tags: [\"a\"]}) "
        "Action::\"view\"::request(callerPrincipal: User::\"a\", input: {tags: [\"a\"]})";
    auto report = replay_trace(compiled(policies, schema), trace);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(*report, "@2 (time point 1): false\n@3 (time point 2): true");
}

}  // namespace
}  // namespace kestrum
