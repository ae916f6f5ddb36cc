// A trace's entities read as the policy schema declares their types: the
// value each spelling of an attribute becomes, what Cedar, the temporal terms
// and a provider script then see, and what keeps the trace's reading.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/plain_engine.h"
#include "authorize/replay.h"
#include "fixture.h"
#include "interpreter/log_parse.h"
#include "interpreter/request.h"
#include "service_schema/provider_declarations_json.h"
#include "service_schema/service_schema.h"

namespace kestrum {
namespace trace_entities_test {

// Compiles the policies against the service schema and the given schema text. On failure it
// records a non-fatal failure with the error's display text and returns a default CompiledProgram,
// so the calling test still runs and its own expectations report the mismatch.
CompiledProgram compiled(std::string_view policies, std::string_view schema,
                         const ServiceSchema& service = default_service_schema()) {
    auto program = compile(policies, service, schema);
    EXPECT_TRUE(program.has_value()) << (program ? "" : program.error().display());
    return program ? *std::move(program) : CompiledProgram{};
}

// A view by User::"alice" on Doc::"d" at time point `k`, alice's attributes
// given by `attributes`; with an input, the input in its context and among
// its fields, as a host's request carries it.
std::string view_line(std::size_t k, std::string_view attributes, std::string_view input = {}) {
    // With no input, both strings stay empty, so the line carries neither a request_context nor an
    // input field, and the `{2}` slot below adds nothing.
    std::string context;
    std::string field;
    if (!input.empty()) {
        context = fmt::format("request_context(input: {}) ", input);
        field = fmt::format(", input: {}", input);
    }
    // `{0}` is the time point, `{1}` alice's attribute record, `{2}` the context with its trailing
    // space, and `{3}` the input field. For example, view_line(2, "{a: 1}") gives `@2
    // scope(principal: User::"alice", resource: Doc::"d") entities(User::"alice": {a: 1})
    // Action::"view"::request(callerPrincipal: User::"alice")` followed by a newline.
    return fmt::format(
        "@{0} scope(principal: User::\"alice\", resource: Doc::\"d\") entities(User::\"alice\": {1}) {2}"
        "Action::\"view\"::request(callerPrincipal: User::\"alice\"{3})\n",
        k, attributes, context, field);
}

// A failed replay comes back as text prefixed with "trace: " instead of failing here, so the
// caller's EXPECT_EQ shows the error beside the expected report.
std::string replayed(const CompiledProgram& program, const std::string& trace) {
    auto report = replay_trace(program, trace);
    return report ? *report : "trace: " + report.error().display();
}

// Builds the report replay_trace is expected to give: one line per decision, numbered from 0,
// joined by newlines with none trailing. For example, {true, false} gives "@0 (time point 0):
// true\n@1 (time point 1): false".
std::string report_of(std::initializer_list<bool> decisions) {
    std::string out;
    std::size_t k = 0;
    for (const bool allowed : decisions) {
        if (!out.empty()) out += '\n';
        out += fmt::format("@{0} (time point {0}): {1}", k++, allowed);
    }
    return out;
}

// Only the forbid can deny, and it denies once more than one view in the window has input.x equal
// to principal.groups. With equal sets the count is 1 at the first view and then 2 and 3, giving
// true, false, false. With unequal sets nothing is counted, and all three views are allowed.
TEST(TraceEntities, ASetAttributeIsOneValueToATemporalTerm) {
    // Three views whose input is the principal's set, each in its own
    // spelling: the second and third are refused, as Cedar's
    // `context.input.x == principal.groups` holds for each.
    constexpr std::string_view policies = R"(
permit(principal, action, resource);
forbid(principal, action, resource)
    when temporal { (count_within(1m, Action::"view"::request{ input.x: principal.groups })) > 1 };
)";
    // `type` goes into the schema for both the attribute and the input field. `same` says whether
    // the two spellings are one value of that type once read. For example, ["b", "a", "b"] and
    // ["a", "b"] as Set<String> are one set.
    struct Case {
        const char* type;
        const char* groups;  // the entity's attribute
        const char* x;       // the input's
        bool same = true;
    };
    // The true cases vary duplicates, order, nesting, decimals written as strings or numbers, and
    // the string, call and `__extn` forms of ip and entity values. The last two cases are a proper
    // subset and a proper superset, so an overlap alone does not count as equal.
    const Case cases[] = {
        {"Set<String>", R"(["b", "a"])", R"(["b", "a"])"},
        {"Set<String>", R"(["b", "a", "b"])", R"(["a", "b"])"},
        {"Set<Long>", "[0, 0]", "[0]"},
        {"Set<Long>", "[2, 1]", "[1, 2]"},
        {"Set<Set<String>>", R"([["b", "a"], ["c"]])", R"([["c", "c"], ["a", "b", "a"]])"},
        {"Set<decimal>", R"(["1.50", 2.0])", R"([2.0, 1.5, "1.5"])"},
        {"Set<ipaddr>", R"(["10.0.0.1", "::1"])",
         R"([{fn: "ip", arg: "0::1"}, {__extn: {fn: "ip", arg: "10.0.0.1"}}])"},
        {"Set<User>", R"([User::"b", User::"a"])", R"([{__entity: {type: "User", id: "a"}}, {type: "User", id: "b"}])"},
        {"Set<String>", R"(["a"])", R"(["a", "b"])", false},
        {"Set<Long>", "[1, 2]", "[1, 2, 3]", false},
    };
    for (const auto& c : cases) {
        // `{0}` fills both the attribute's type and the input field's type. Doubled braces are
        // fmt's escape, so the schema keeps its literal braces.
        const std::string schema = fmt::format(
            "entity User {{ groups: {0} }}; entity Doc; action view appliesTo {{ principal: User, resource: Doc, "
            "context: {{ input: {{ x: {0} }} }} }};",
            c.type);
        const CompiledProgram program = compiled(policies, schema);
        std::string trace;
        // Three views at time points 0, 1 and 2, each with the same attribute and input spelling.
        for (std::size_t k = 0; k < 3; ++k) {
            trace += view_line(k, fmt::format("{{groups: {}}}", c.groups), fmt::format("{{x: {}}}", c.x));
        }
        const std::string expected = c.same ? report_of({true, false, false}) : report_of({true, true, true});
        EXPECT_EQ(replayed(program, trace), expected) << c.type << " " << c.groups << " against " << c.x;

        // The plain evaluator, which keeps whole events, and a history per
        // principal see the same values.
        for (const bool partitioned : {false, true}) {
            // The same trace goes through an Authorizer directly. For each event,
            // read_recorded_event uses the request types to turn written attributes into values of
            // their declared types before authorize sees them.
            PrepareOptions options;
            options.program = program;
            options.temporal_engine = std::make_unique<PlainTemporalEngine>();
            options.partitioned = partitioned;
            auto authorizer = Authorizer::with_options(std::move(options));
            ASSERT_TRUE(authorizer.has_value());
            auto events = parse_trace(trace);
            ASSERT_TRUE(events.has_value()) << events.error();
            std::string report;
            for (TraceEvent& event : *events) {
                read_recorded_event(event, authorizer->request_types());
                const auto response = authorizer->authorize(event);
                ASSERT_TRUE(response.has_value());
                if (!report.empty()) report += '\n';
                // Uses the same line format as report_of, taken from each event's own time point,
                // so the string compares directly with `expected`.
                report += fmt::format("@{0} (time point {0}): {1}", event.timepoint,
                                      response->decision == Decision::Allow);
            }
            EXPECT_EQ(report, expected) << c.type << " " << c.groups << " against " << c.x
                                        << (partitioned ? ", partitioned" : "");
        }
    }
}

// Only a permit with the case's condition applies, so `allowed` is true exactly when the condition
// holds on the attribute as read. The final group uses the condition `true`: those cases are
// denied only because the written value is not a value of the declared type.
TEST(TraceEntities, EachSpellingOfATypedAttributeIsItsValueToCedar) {
    struct Case {
        const char* type;
        const char* written;
        const char* condition;  // on `principal.a`
        bool allowed;
    };
    const Case cases[] = {
        {"ipaddr", R"("10.0.0.1")", R"(principal.a == ip("10.0.0.1"))", true},
        {"ipaddr", R"({__extn: {fn: "ip", arg: "10.0.0.1"}})", R"(principal.a == ip("10.0.0.1"))", true},
        {"ipaddr", R"({fn: "ip", arg: "10.0.0.1/32"})", R"(principal.a.isInRange(ip("10.0.0.0/8")))", true},
        {"ipaddr", R"("10.0.0.2")", R"(principal.a == ip("10.0.0.1"))", false},
        {"decimal", R"("1.5")", R"(principal.a == decimal("1.50"))", true},
        {"decimal", "1.50", R"(principal.a.greaterThan(decimal("1.4")))", true},
        {"decimal", R"({__extn: {fn: "decimal", arg: "1.5"}})", R"(principal.a == decimal("1.5"))", true},
        {"datetime", R"("2024-01-01")", R"(principal.a == datetime("2024-01-01T00:00:00Z"))", true},
        {"datetime", R"({fn: "datetime", arg: "2024-01-01T00:00:00Z"})", R"(principal.a == datetime("2024-01-01"))",
         true},
        {"duration", R"("1h")", R"(principal.a == duration("60m"))", true},
        {"duration", R"({__extn: {fn: "duration", arg: "3600s"}})", R"(principal.a == duration("1h"))", true},
        {"User", R"(User::"bob")", R"(principal.a == User::"bob")", true},
        {"User", R"({__entity: {type: "User", id: "bob"}})", R"(principal.a == User::"bob")", true},
        {"User", R"({type: "User", id: "bob"})", R"(principal.a == User::"bob")", true},
        {"Set<decimal>", R"(["1.5", 2.5])", R"(principal.a.contains(decimal("2.50")))", true},
        {"Set<ipaddr>", R"(["10.0.0.1", {fn: "ip", arg: "::1"}])", R"(principal.a.contains(ip("::1")))", true},
        {"Set<String>", R"(["b", "a", "b"])", R"(principal.a == ["a", "b"])", true},
        {"{ ip: ipaddr, at?: datetime }", R"({ip: "10.0.0.1", at: "2024-01-01"})",
         R"(principal.a.ip == ip("10.0.0.1") && principal.a.at == datetime("2024-01-01"))", true},
        // An attribute that spells no value of its type does not fit: denied.
        {"ipaddr", R"("nope")", "true", false},
        {"ipaddr", R"({fn: "decimal", arg: "1.0"})", "true", false},
        {"ipaddr", R"(ip("10.0.0.1"))", "true", false},
        {"decimal", R"("1.55555")", "true", false},
        {"decimal", "1", "true", false},
        {"datetime", R"("2024-13-01")", "true", false},
        {"User", R"({type: "Doc", id: "bob"})", "true", false},
        {"Set<ipaddr>", R"(["10.0.0.1", "nope"])", "true", false},
    };
    // Each case gets its own schema, policy and one-line trace at time point 0.
    for (const auto& c : cases) {
        const std::string schema = fmt::format(
            "entity User {{ a: {} }}; entity Doc; action view appliesTo {{ principal: User, resource: Doc }};", c.type);
        const std::string policy = fmt::format("permit(principal, action, resource) when {{ {} }};", c.condition);
        const std::string trace = view_line(0, fmt::format("{{a: {}}}", c.written));
        EXPECT_EQ(replayed(compiled(policy, schema), trace), report_of({c.allowed}))
            << c.type << " written " << c.written << ", " << c.condition;
    }
}

// With a permit-all policy, a Deny can only come from the request being refused. The bad spelling
// must produce exactly one error, and that error must come from entity conformance, while the good
// spelling is allowed with no errors.
TEST(TraceEntities, AnAttributeThatDoesNotFitIsRefusedByEntityConformance) {
    constexpr std::string_view schema =
        "entity User { ip: ipaddr }; entity Doc; action view appliesTo { principal: User, resource: Doc };";
    Authorizer authorizer = Authorizer::create(compiled("permit(principal, action, resource);", schema));
    for (const char* written : {R"("10.0.0.1")", R"("nope")"}) {
        auto events = parse_trace(view_line(0, fmt::format("{{ip: {}}}", written)));
        ASSERT_TRUE(events.has_value()) << events.error();
        TraceEvent& event = events->front();
        read_recorded_event(event, authorizer.request_types());
        const auto response = authorizer.authorize(event);
        ASSERT_TRUE(response.has_value());
        if (std::string_view(written) == R"("nope")") {
            EXPECT_EQ(response->decision, Decision::Deny);
            ASSERT_EQ(response->errors.size(), 1u);
            EXPECT_TRUE(response->errors[0].starts_with("entity conformance: ")) << response->errors[0];
        } else {
            EXPECT_EQ(response->decision, Decision::Allow);
            EXPECT_TRUE(response->errors.empty());
        }
    }
}

// The schema declares ip, tags and name on User and ip on Shop::Clerk. The trace also carries an
// undeclared attribute, an undeclared entity type Team, an id containing `::"`, and a User whose
// ip spells no address.
TEST(TraceEntities, OnlyWhatTheSchemaDeclaresIsRead) {
    constexpr std::string_view schema = R"(
entity User { ip?: ipaddr, tags?: Set<String>, name?: String };
namespace Shop { entity Clerk { ip: ipaddr }; }
entity Doc;
action view appliesTo { principal: User, resource: Doc };
)";
    auto program = compiled("permit(principal, action, resource);", schema);
    Authorizer authorizer = Authorizer::create(program);
    auto events = parse_trace(
        R"(@0 entities(User::"alice": {ip: "10.0.0.1", tags: ["b", "a", "b"], name: "10.0.0.1", extra: ["b", "a"]}, )"
        R"(User::"a::\"b": {ip: {fn: "ip", arg: "10.0.0.1"}}, Shop::Clerk::"c": {ip: "::1"}, )"
        R"(Team::"t": {ip: "10.0.0.1", tags: ["b", "a"]}, User::"bad": {ip: "nope"}) )"
        R"(Action::"view"::request())");
    ASSERT_TRUE(events.has_value()) << events.error();
    TraceEvent& event = events->front();
    read_recorded_event(event, authorizer.request_types());

    const Value ip = testing::extension_value("ip", "10.0.0.1/32");
    // Returns the sentinel strings "no entity" and "no attribute" instead of dereferencing a
    // missing entry, so a lookup that finds nothing fails as a value mismatch naming the uid and
    // attribute.
    const auto attribute = [&](std::string_view uid, std::string_view name) {
        const auto entity = event.entities.find(uid);
        if (entity == event.entities.end()) return Value::of_str("no entity");
        const auto found = entity->second.attributes.find(name);
        return found == entity->second.attributes.end() ? Value::of_str("no attribute") : found->second;
    };
    // Builds a string array in the given order. The declared Set<String> tags written ["b", "a",
    // "b"] must come out as ["a", "b"], while the undeclared `extra` keeps ["b", "a"] as written.
    const auto strings = [](std::initializer_list<const char*> texts) {
        Value::Array elements;
        for (const char* text : texts) elements.push_back(Value::of_str(text));
        return Value::of_array(std::move(elements));
    };
    struct Case {
        const char* uid;
        const char* name;
        Value value;
    };
    const Case cases[] = {
        {R"(User::"alice")", "ip", ip},
        {R"(User::"alice")", "tags", strings({"a", "b"})},
        {R"(User::"alice")", "name", Value::of_str("10.0.0.1")},
        // Not declared: as the trace writes it.
        {R"(User::"alice")", "extra", strings({"b", "a"})},
        {R"(Team::"t")", "ip", Value::of_str("10.0.0.1")},
        {R"(Team::"t")", "tags", strings({"b", "a"})},
        // An id holding `::"` still names its type; a namespaced type is
        // found by its qualified name.
        {R"(User::"a::\"b")", "ip", ip},
        {R"(Shop::Clerk::"c")", "ip", testing::extension_value("ip", "::1/128")},
        // No address: left for entity conformance to refuse.
        {R"(User::"bad")", "ip", Value::of_str("nope")},
    };
    for (const auto& c : cases) EXPECT_EQ(attribute(c.uid, c.name), c.value) << c.uid << " " << c.name;

    // Typed attributes are found only by the qualified name "Shop::Clerk", not by "Clerk". Doc
    // declares no attributes, so it has no entry.
    EXPECT_NE(authorizer.request_types().entity_attributes("Shop::Clerk"), nullptr);
    EXPECT_EQ(authorizer.request_types().entity_attributes("Clerk"), nullptr);
    EXPECT_EQ(authorizer.request_types().entity_attributes("Doc"), nullptr);  // no typed attribute
}

// The policy permits only when the script's result is the text ["acme", "initech"]. Both spellings
// being allowed shows the script is given principal.tenants as read by its declared Set<String>
// type, with the duplicate gone, not as written.
TEST(TraceEntities, AScriptReceivesTheAttributeAsDeclared) {
    const auto service = testing::set_echo_service();
    ASSERT_TRUE(service.has_value()) << service.error();
    constexpr std::string_view schema =
        "entity User { tenants: Set<String> }; entity Doc; action view appliesTo { principal: User, resource: Doc };";
    constexpr std::string_view policy = R"(permit(principal, action, resource)
    when { tenants::seen(principal.tenants) == "[\"acme\", \"initech\"]" };)";
    const CompiledProgram program = compiled(policy, schema, *service);
    for (const char* tenants : {R"(["initech", "acme", "initech"])", R"(["acme", "initech"])"}) {
        EXPECT_EQ(replayed(program, view_line(0, fmt::format("{{tenants: {}}}", tenants))), report_of({true}))
            << tenants;
    }
}

}  // namespace
}  // namespace kestrum
