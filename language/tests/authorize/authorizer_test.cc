#include "authorize/authorizer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"

namespace kestrum {
namespace authorizer_test {

using testing::doc_event;
using testing::hand_program;
using testing::monitor;

// ---- preparation -----------------------------------------------------------

// A temporal engine that writes each call into a shared log.
class LoggingTemporalEngine final : public TemporalEngine {
public:
    // Only a reference to the log is kept. Each test declares the log before the authorizer that
    // owns this engine, so the log outlives it.
    LoggingTemporalEngine(std::vector<std::string>& log, bool partitioning) : log_(log), partitioning_(partitioning) {}

    // The entry lists the monitor keys in the order given, then the descriptor count. For example,
    // `pinned_program` has two expanded events, so it logs "prepare relativized descriptors=2".
    std::expected<void, Error> prepare(std::span<const TemporalMonitor> monitors, const cedar::Schema&,
                                       std::span<const EventDescriptor> descriptors) override {
        std::string entry = "prepare";
        for (const auto& m : monitors) entry += " " + m.key;
        entry += " descriptors=" + std::to_string(descriptors.size());
        log_.push_back(entry);
        return {};
    }
    void observe(const TraceEvent& event) override { log_.push_back("observe " + event.action_id); }
    // The method is const but can still write the log because `log_` is a reference. It always
    // fails with "boom", which the authorizer shows as "temporal evaluation: boom".
    std::expected<TemporalResults, std::string> evaluate_monitors() const override {
        log_.push_back("evaluate");
        return std::unexpected(std::string("boom"));
    }
    // `partitioning_` decides whether the authorizer may go on to call `set_partitions` or must
    // give up.
    bool supports_partitioning() const override {
        log_.push_back("supports_partitioning");
        return partitioning_;
    }
    void set_partitions(std::span<const EventPin> pins) override {
        log_.push_back("set_partitions " + std::to_string(pins.size()));
    }

private:
    std::vector<std::string>& log_;
    bool partitioning_;
};

// Returns Unhandled for every call. It is used only to check that the authorizer keeps the very
// resolver object it was given.
class NullResolver final : public ProviderResolver {
public:
    ProviderResolution resolve(std::span<const std::string>, std::span<const Value>) override {
        return {ProviderResolution::Unhandled{}};
    }
};

// A program with distinct scoped and relativized monitor lists and one pin.
CompiledProgram pinned_program() {
    // Both monitor lists hold the same condition under different keys, so the logged key shows
    // which list `prepare` received. The two copies of one event give "descriptors=2", and the
    // single pin gives "set_partitions 1".
    CompiledProgram program = hand_program("permit(principal, action, resource);");
    program.scoped_monitors = {monitor("scoped", R"(formerly within 1h Action::"view"::request {})")};
    program.monitors = {monitor("relativized", R"(formerly within 1h Action::"view"::request {})")};
    program.universal_pins = {EventPin{{"callerPrincipal"}, {"principal"}, PinTarget::Scope}};
    ExpandedEvent event;
    event.action_path = {"Action"};
    event.action_id = "view";
    event.kind = "request";
    event.decision = true;
    program.expanded_events.events = {event, event};
    return program;
}

TEST(AuthorizerPreparation, MonitorListAndPartitioningFollowTheOptions) {
    struct Case {
        const char* name;
        bool partitioned;
        bool with_pins;
        bool engine_partitions;
        std::vector<std::string> log;
        bool fails;
    };
    // The expected logs show that partitioning is asked for only when `partitioned` is set and the
    // program has pins. The engine then gets `set_partitions` before `prepare`, and the scoped
    // list instead of the relativized one. An engine that cannot partition makes the partitioned
    // case fail right after `supports_partitioning`, so `prepare` is never called.
    const std::vector<Case> cases = {
        {"unpartitioned", false, true, true, {"prepare relativized descriptors=2"}, false},
        {"partitioned", true, true, true,
         {"supports_partitioning", "set_partitions 1", "prepare scoped descriptors=2"}, false},
        {"partitioned without pins takes the plain road", true, false, true,
         {"prepare relativized descriptors=2"}, false},
        {"engine without partitioning, unpartitioned", false, true, false, {"prepare relativized descriptors=2"},
         false},
        {"engine without partitioning, partitioned", true, true, false, {"supports_partitioning"}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        PrepareOptions options;
        options.program = pinned_program();
        // Without pins, the partitioned case expects the same log as an unpartitioned one.
        if (!c.with_pins) options.program.universal_pins.clear();
        options.temporal_engine = std::make_unique<LoggingTemporalEngine>(log, c.engine_partitions);
        options.partitioned = c.partitioned;
        auto authorizer = Authorizer::with_options(std::move(options));
        // The log is compared before the result, so the failing case still checks which calls came
        // before the error.
        EXPECT_EQ(log, c.log) << c.name;
        ASSERT_EQ(authorizer.has_value(), !c.fails) << c.name;
        if (c.fails) {
            EXPECT_EQ(authorizer.error().kind(), Error::Kind::PartitioningUnsupported);
            EXPECT_EQ(authorizer.error().display(),
                      "partitioned temporal evaluation requested but the temporal engine does not support "
                      "partitioning");
        }
    }
}

// When no engine is given, the built-in `HistoryTemporalEngine` is used. Partitioned options give
// it the scoped monitors and a Partitioned history. `create` gives the relativized monitors, a
// Single history and no resolver.
TEST(AuthorizerPreparation, BuiltInsPartitionAndKeepTheResolver) {
    PrepareOptions options;
    options.program = pinned_program();
    options.partitioned = true;
    auto resolver = std::make_unique<NullResolver>();
    // The raw pointer is taken before ownership moves into the options, so identity can be
    // compared afterwards.
    const ProviderResolver* given = resolver.get();
    options.provider_resolver = std::move(resolver);
    auto authorizer = Authorizer::with_options(std::move(options));
    ASSERT_TRUE(authorizer.has_value());
    EXPECT_EQ(authorizer->provider_resolver(), given);
    const auto& engine = dynamic_cast<const HistoryTemporalEngine&>(authorizer->temporal_engine());
    ASSERT_EQ(engine.monitors().size(), 1u);
    EXPECT_EQ(engine.monitors()[0].key, "scoped");
    EXPECT_TRUE(std::holds_alternative<HistoryTemporalEngine::Partitioned>(engine.history()));

    Authorizer plain = Authorizer::create(pinned_program());
    EXPECT_EQ(plain.provider_resolver(), nullptr);
    const auto& plain_engine = dynamic_cast<const HistoryTemporalEngine&>(plain.temporal_engine());
    EXPECT_EQ(plain_engine.monitors()[0].key, "relativized");
    EXPECT_TRUE(std::holds_alternative<HistoryTemporalEngine::Single>(plain_engine.history()));
}

// Groups are flattened into dotted paths before sorting. The leaf of group "a-" lands between "a"
// and "ab" because '-' sorts before letters.
TEST(EventDescriptors, FieldsSortedByDottedPathStably) {
    ExpandedEvent event;
    event.action_path = {"Ns", "Action"};
    event.action_id = "view";
    event.kind = "request";
    event.decision = true;
    event.pins = {EventPin{{"who"}, {"principal"}, PinTarget::Scope}};
    // "a.b" sorts after "a"; the group "a" and the leaf "a.b" only meet once flattened.
    event.fields.emplace("a", ExpandedField::of_type("Long"));
    event.fields.emplace("ab", ExpandedField::of_type("String"));
    ExpandedFieldMap group;
    group.emplace("b", ExpandedField::of_type("Bool"));
    event.fields.emplace("a-", ExpandedField::of_group(std::move(group)));
    // An event with only an action id gives a descriptor with no fields. Descriptors keep the
    // order of the input events.
    ExpandedEvent bare;
    bare.action_id = "edit";

    const auto descriptors = build_event_descriptors({event, bare});
    ASSERT_EQ(descriptors.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& field : descriptors[0].fields) keys.push_back(fmt::format("{}", fmt::join(field.path, ".")));
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "a-.b", "ab"}));
    EXPECT_EQ(descriptors[0].action_path, event.action_path);
    EXPECT_EQ(descriptors[0].pins, event.pins);
    EXPECT_TRUE(descriptors[0].decision);
    EXPECT_TRUE(descriptors[1].fields.empty());
    EXPECT_EQ(descriptors[1].action_id, "edit");
}

// Both fields flatten to the key "a.b". The expected order puts the group's leaf first, so ties
// must keep their flattened order.
TEST(EventDescriptors, EqualKeysKeepTheirFlattenedOrder) {
    // The group "a" holding "b" and the leaf named "a.b" give the same key.
    ExpandedEvent event;
    ExpandedFieldMap group;
    group.emplace("b", ExpandedField::of_type("Long"));
    event.fields.emplace("a", ExpandedField::of_group(std::move(group)));
    event.fields.emplace("a.b", ExpandedField::of_type("String"));
    const auto descriptors = build_event_descriptors({event});
    ASSERT_EQ(descriptors[0].fields.size(), 2u);
    EXPECT_EQ(descriptors[0].fields[0].path, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(descriptors[0].fields[1].path, (std::vector<std::string>{"a.b"}));
}

// ---- authorization of one event -----------------------------------------------

std::string decision_and_errors(const std::optional<Response>& response) {
    // Turns the result into "Allow" or "Deny" followed by " | error" for each error, or "no
    // decision" when there is none, so one string comparison checks the whole outcome.
    if (!response) return "no decision";
    std::string text = response->decision == Decision::Allow ? "Allow" : "Deny";
    for (const auto& error : response->errors) text += " | " + error;
    return text;
}

// The monitor looks at response events. Request 0 is denied because no response has come yet. The
// response gets no decision but enters the history, so request 2 is allowed. The Deny at 3 shows
// the monitor does not stay true for every later request.
TEST(Authorize, NonDecisionKindsOnlyFeedTheHistory) {
    const TemporalMonitor after_response = monitor("m", R"(previous within 1h Action::"view"::response {})");
    Authorizer authorizer = Authorizer::create(
        hand_program("permit(principal, action, resource) when { context.m };", {after_response}));
    EXPECT_EQ(decision_and_errors(authorizer.authorize(doc_event(0))), "Deny");
    EXPECT_EQ(authorizer.authorize(doc_event(1, "response")), std::nullopt);
    EXPECT_EQ(decision_and_errors(authorizer.authorize(doc_event(2))), "Allow");
    EXPECT_EQ(decision_and_errors(authorizer.authorize(doc_event(3))), "Deny");
}

// An event its caller could not hand over is lost as one that could not
// enter the history: denied when it decides, and every decision after it,
// with the reason it was lost.
TEST(Authorize, ALostEventDeniesItAndEveryLaterDecision) {
    // Losing a request gives a Deny with this text, and losing a response gives no decision.
    // Either way, every later decision is denied with the reason first given, and a second `lose`
    // does not replace it.
    const std::string lost = "not decided: an event could not enter the history (no room)";
    for (const char* kind : {"request", "response"}) {
        Authorizer authorizer = Authorizer::create(hand_program("permit(principal, action, resource);"));
        EXPECT_EQ(decision_and_errors(authorizer.authorize(doc_event(0))), "Allow");
        const auto answer = authorizer.lose(kind, "no room");
        if (std::string_view(kind) == "request") {
            EXPECT_EQ(decision_and_errors(answer), "Deny | " + lost);
        } else {
            EXPECT_EQ(answer, std::nullopt);
        }
        EXPECT_EQ(decision_and_errors(authorizer.authorize(doc_event(1))), "Deny | " + lost) << kind;
        // The first reason stands.
        EXPECT_EQ(decision_and_errors(authorizer.lose("request", "later")), "Deny | " + lost) << kind;
    }
}

// The forbid never fires. The second policy's condition errors on this event, and its error names
// `policy_1` while the Allow still comes from the third. Reasons pair each policy id with its
// position in the policy set.
TEST(Authorize, ReasonsCarryTheirPositionsAndEngineErrorsStayBesideTheDecision) {
    Authorizer authorizer = Authorizer::create(hand_program(
        "forbid(principal, action, resource) when { false };\n"
        "permit(principal, action, resource) when { principal.level > 1 };\n"
        "permit(principal, action == Action::\"view\", resource);\n"));
    const auto response = authorizer.authorize(doc_event());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->decision, Decision::Allow);
    EXPECT_EQ(response->reasons, (std::vector<std::pair<std::string, std::size_t>>{{"policy_2", 2}}));
    ASSERT_EQ(response->errors.size(), 1u);
    EXPECT_NE(response->errors[0].find("policy_1"), std::string::npos);
}

// Two policies but only one id: the second policy also permits, but its reason has no id and is
// not reported.
TEST(Authorize, ReasonsOutsideThePolicyIdsAreDropped) {
    CompiledProgram program = hand_program("permit(principal, action, resource);\npermit(principal, action, resource);");
    program.policy_ids = {"policy_1"};
    Authorizer authorizer = Authorizer::create(std::move(program));
    const auto response = authorizer.authorize(doc_event());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->reasons, (std::vector<std::pair<std::string, std::size_t>>{{"policy_1", 0}}));
}

// One event change and the decision it leads to (with its one error text, or
// the start of it for the policy engine's own wording).
struct FailureCase {
    // `prefix_only` is set for texts worded by the policy engine, where only the start of the
    // message is checked.
    const char* name;
    std::function<void(TraceEvent&)> change;
    std::string expected;
    bool prefix_only = false;
};

// The monitor key is a name the engine uses in the context, which the "context entry named like a
// monitor" case depends on. When both principal and resource are missing, only the principal is
// reported, so it is checked first. A string principal is reported the same way as a missing one.
TEST(Authorize, EveryFailureIsADenyWithOneErrorText) {
    const TemporalMonitor m = monitor("policy_0__temporal_0", R"(formerly within 1h Action::"view"::request {})");
    const std::vector<FailureCase> cases = {
        {"no principal", [](TraceEvent& e) { e.principal.reset(); }, "decision event has no principal in scope"},
        {"principal is a string", [](TraceEvent& e) { e.principal = Value::of_str(R"(User::"alice")"); },
         "decision event has no principal in scope"},
        {"no resource", [](TraceEvent& e) { e.resource.reset(); }, "decision event has no resource in scope"},
        {"no principal and no resource", [](TraceEvent& e) { e.principal.reset(), e.resource.reset(); },
         "decision event has no principal in scope"},
        {"context entry named like a monitor",
         [](TraceEvent& e) { e.request_context.emplace("policy_0__temporal_0", Value::of_bool(true)); },
         "request does not fit the policy schema: context `{\"policy_0__temporal_0\": true}` is not valid for "
         "`Action::\"view\"`: record attribute `policy_0__temporal_0` should not exist according to the schema"},
        {"context entry of another type than declared",
         [](TraceEvent& e) { e.request_context.emplace("note", Value::of_long(1)); },
         "request does not fit the policy schema: context `{\"note\": 1}` is not valid for `Action::\"view\"`: "
         "type mismatch: value was expected to have type String, but it actually has type long: `1`"},
        {"action the schema does not declare", [](TraceEvent& e) { e.action_id = "view "; },
         "request does not fit the policy schema: request's action `Action::\"view \"` is not declared in the "
         "schema"},
        {"principal of a type the action does not apply to",
         [](TraceEvent& e) { e.principal = Value::of_entity("Doc", "alice"); },
         "request does not fit the policy schema: principal type `Doc` is not valid for `Action::\"view\"`"},
        {"context decimal with five fraction digits",
         [](TraceEvent& e) { e.request_context.emplace("amount", Value::of_decimal("1.23456")); },
         "context build: ", true},
        {"context decimal with an exponent",
         [](TraceEvent& e) { e.request_context.emplace("amount", Value::of_decimal("1.5e3")); },
         "context build: ", true},
        {"principal type that is no Cedar name", [](TraceEvent& e) { e.principal = Value::of_entity("1x", "alice"); },
         R"(malformed entity uid `1x::"alice"`: )", true},
        {"action path that is no Cedar name", [](TraceEvent& e) { e.action_path = {"9"}; },
         R"(malformed entity uid `9::"view"`: )", true},
        {"resource type that is no Cedar name", [](TraceEvent& e) { e.resource = Value::of_entity("", "d1"); },
         R"(malformed entity uid `::"d1"`: )", true},
        {"entity key that is no uid", [](TraceEvent& e) { e.entities.emplace("alice", EntityEntry{}); },
         "bad entity uid `alice`: ", true},
        {"entity attribute that does not evaluate",
         [](TraceEvent& e) {
             // A decimal with five fraction digits fails here when the entity attribute is
             // evaluated, rather than during the context build.
             EntityEntry entry;
             entry.attributes.emplace("level", Value::of_decimal("1.23456"));
             e.entities.emplace(R"(User::"alice")", std::move(entry));
         },
         "entity attribute: ", true},
        {"entity that does not conform to the schema",
         [](TraceEvent& e) {
             // A String `level` is accepted as an attribute but fails conformance against the
             // schema.
             EntityEntry entry;
             entry.attributes.emplace("level", Value::of_str("high"));
             e.entities.emplace(R"(User::"alice")", std::move(entry));
         },
         "entity conformance: ", true},
        {"principal described under a non-canonical uid text",
         [](TraceEvent& e) {
             // The escaped uid names the principal but not in its canonical text, so the entity
             // fails the scope-entities step.
             EntityEntry entry;
             entry.attributes.emplace("dept", Value::of_str("eng"));
             e.entities.emplace(R"(User::"\u{61}lice")", std::move(entry));
         },
         "scope entities: ", true},
    };
    // A fresh authorizer for each case means no history is carried over from an earlier case.
    for (const auto& c : cases) {
        Authorizer authorizer =
            Authorizer::create(hand_program("permit(principal, action, resource);", {m}, testing::DOC_CONTEXT_SCHEMA));
        TraceEvent event = doc_event();
        c.change(event);
        const auto response = authorizer.authorize(event);
        ASSERT_TRUE(response.has_value()) << c.name;
        EXPECT_EQ(response->decision, Decision::Deny) << c.name;
        // A failure gives no reasons, even though the policy is an unconditional permit.
        EXPECT_TRUE(response->reasons.empty()) << c.name;
        ASSERT_EQ(response->errors.size(), 1u) << c.name;
        if (c.prefix_only) {
            EXPECT_TRUE(response->errors[0].starts_with(c.expected)) << c.name << ": " << response->errors[0];
        } else {
            EXPECT_EQ(response->errors[0], c.expected) << c.name;
        }
    }
}

// The program has no monitors, so `prepare` logs only "descriptors=0". `supports_partitioning` is
// never asked because the options are not partitioned. The engine error is still prefixed, and the
// response event is observed without being evaluated.
TEST(Authorize, TemporalEngineFailureIsPrefixed) {
    std::vector<std::string> log;
    PrepareOptions options;
    options.program = hand_program("permit(principal, action, resource);");
    options.temporal_engine = std::make_unique<LoggingTemporalEngine>(log, true);
    auto authorizer = Authorizer::with_options(std::move(options));
    ASSERT_TRUE(authorizer.has_value());
    EXPECT_EQ(decision_and_errors(authorizer->authorize(doc_event())), "Deny | temporal evaluation: boom");
    EXPECT_EQ(authorizer->authorize(doc_event(1, "response")), std::nullopt);
    // Observation comes first, for every kind.
    EXPECT_EQ(log, (std::vector<std::string>{"prepare descriptors=0", "observe view", "evaluate", "observe view"}));
}

// A temporal engine that answers for no monitor at all.
class ForgetfulTemporalEngine final : public TemporalEngine {
public:
    // `evaluate_monitors` returns an empty result set, so every monitor the program has is left
    // without an answer.
    std::expected<void, Error> prepare(std::span<const TemporalMonitor>, const cedar::Schema&,
                                       std::span<const EventDescriptor>) override {
        return {};
    }
    void observe(const TraceEvent&) override {}
    std::expected<TemporalResults, std::string> evaluate_monitors() const override { return TemporalResults{}; }
    bool supports_partitioning() const override { return false; }
    void set_partitions(std::span<const EventPin>) override {}
};

TEST(Authorize, AMonitorWithoutAResultFailsClosed) {
    PrepareOptions options;
    options.program = hand_program("permit(principal, action, resource);");
    // The monitor is set directly on the program, so the authorizer needs a result under the key
    // "guard". The empty results make it deny and name that key.
    options.program.monitors = {monitor("guard", R"(formerly within 1h Action::"view"::request {})")};
    options.temporal_engine = std::make_unique<ForgetfulTemporalEngine>();
    auto authorizer = Authorizer::with_options(std::move(options));
    ASSERT_TRUE(authorizer.has_value());
    EXPECT_EQ(decision_and_errors(authorizer->authorize(doc_event())),
              "Deny | temporal evaluation: the temporal engine gave no result for monitor `guard`");
}

// The first policy needs membership in `Group::"eng"` and a `dept` attribute. The second matches
// only an id containing a quote and a backslash.
TEST(Authorize, EntitiesAndScope) {
    Authorizer authorizer = Authorizer::create(hand_program(
        "permit(principal in Group::\"eng\", action == Action::\"view\", resource) when { principal has dept };\n"
        "permit(principal == User::\"q\\\"b\\\\s\", action, resource);\n"));

    // A Null attribute is left out, so `has` is false.
    TraceEvent null_dept = doc_event();
    // The entity has the right parent, so only the Null `dept` leads to the Deny.
    EntityEntry entry;
    entry.attributes.emplace("dept", Value::of_null());
    entry.parents = {Value::of_entity("Group", "eng")};
    null_dept.entities.emplace(R"(User::"alice")", entry);
    EXPECT_EQ(decision_and_errors(authorizer.authorize(null_dept)), "Deny");

    TraceEvent with_dept = doc_event();
    // `emplace` above took a copy of `entry`, so changing it here leaves `null_dept` as it was.
    entry.attributes["dept"] = Value::of_str("eng");
    with_dept.entities.emplace(R"(User::"alice")", entry);
    EXPECT_EQ(decision_and_errors(authorizer.authorize(with_dept)), "Allow");

    // An id with a quote and a backslash survives the uid text.
    TraceEvent odd_id = doc_event();
    // The raw characters of the id match the escaped text written in the policy.
    odd_id.principal = Value::of_entity("User", "q\"b\\s");
    EXPECT_EQ(decision_and_errors(authorizer.authorize(odd_id)), "Allow");

    // Without an action path the action is of type `Action`.
    TraceEvent no_path = with_dept;
    // `no_path` copies `with_dept` along with its entity, so only the missing action path differs,
    // and it still matches `Action::"view"`.
    no_path.action_path.clear();
    EXPECT_EQ(decision_and_errors(authorizer.authorize(no_path)), "Allow");
}

// A Null `note` arrives as the empty string, so the comparison with "" holds and the request is
// allowed.
TEST(Authorize, NullContextEntriesArriveAsEmptyStrings) {
    Authorizer authorizer =
        Authorizer::create(hand_program("permit(principal, action, resource) when { context.note == \"\" };", {},
                                        testing::DOC_CONTEXT_SCHEMA));
    TraceEvent event = doc_event();
    event.request_context.emplace("note", Value::of_null());
    EXPECT_EQ(decision_and_errors(authorizer.authorize(event)), "Allow");
}

// ---- provider calls -------------------------------------------------------------

class ScriptedResolver final : public ProviderResolver {
public:
    // Returns the same answer on every call and keeps the path and arguments of the latest call
    // for the test to inspect.
    explicit ScriptedResolver(ProviderResolution answer) : answer_(std::move(answer)) {}
    ProviderResolution resolve(std::span<const std::string> path, std::span<const Value> args) override {
        seen_path.assign(path.begin(), path.end());
        seen_args.assign(args.begin(), args.end());
        return answer_;
    }
    std::vector<std::string> seen_path;
    std::vector<Value> seen_args;

private:
    ProviderResolution answer_;
};

// The first argument is the context path `input.amount` and the second the literal 7. With an
// amount of 12 in the event, the resolver sees [12, 7]. `with_method` adds one `clamp` method,
// which needs a declaration to be evaluated.
ResolvedProviderCall provider_call(std::string key, bool with_method = false) {
    ResolvedProviderCall call;
    call.key = std::move(key);
    call.path = {"risk", "score"};
    call.args = {ProviderArg{ProviderArg::Path{{"context", "input", "amount"}}}, ProviderArg{std::int64_t{7}}};
    if (with_method) call.methods = {ProviderMethod{"clamp", {}, 0, 0}};
    return call;
}

TEST(Authorize, ProviderCalls) {
    struct Case {
        const char* name;
        std::optional<ProviderResolution> answer;
        bool with_method;
        std::string expected;
    };
    // A missing resolver and an Unhandled answer give the same "not declared" text. A Failed
    // answer passes its own message through. Resolved 5 matches the policy's `== 5`, while 4
    // denies with no error. A method chain denies even though the value would match.
    const std::vector<Case> cases = {
        {"no resolver, no declaration", std::nullopt, false,
         "Deny | provider `risk::score` was not declared (no entry in the providers declarations), so it has no "
         "implementation to evaluate"},
        {"unhandled, no declaration", ProviderResolution{ProviderResolution::Unhandled{}}, false,
         "Deny | provider `risk::score` was not declared (no entry in the providers declarations), so it has no "
         "implementation to evaluate"},
        {"failed", ProviderResolution{ProviderResolution::Failed{"score service down"}}, false,
         "Deny | score service down"},
        {"resolved", ProviderResolution{ProviderResolution::Resolved{Value::of_long(5)}}, false, "Allow"},
        {"resolved, wrong value", ProviderResolution{ProviderResolution::Resolved{Value::of_long(4)}}, false, "Deny"},
        {"resolved with a method chain and no declaration",
         ProviderResolution{ProviderResolution::Resolved{Value::of_long(5)}}, true,
         "Deny | provider `risk::score` has a method chain but is not declared, so its methods cannot be evaluated"},
    };
    for (const auto& c : cases) {
        PrepareOptions options;
        options.program = hand_program(
            "permit(principal, action, resource) when { context.providers.policy_0_p_0 == 5 };", {},
            testing::DOC_CONTEXT_SCHEMA);
        options.program.provider_calls = {provider_call("policy_0_p_0", c.with_method)};
        ScriptedResolver* resolver = nullptr;
        if (c.answer) {
            auto owned = std::make_unique<ScriptedResolver>(*c.answer);
            resolver = owned.get();
            options.provider_resolver = std::move(owned);
        }
        auto authorizer = Authorizer::with_options(std::move(options));
        ASSERT_TRUE(authorizer.has_value());
        TraceEvent event = doc_event();
        event.request_context.emplace("input", Value::of_record({{"amount", Value::of_long(12)}}));
        EXPECT_EQ(decision_and_errors(authorizer->authorize(event)), c.expected) << c.name;
        // Each case with a resolver, the failing ones included, sees the same path and arguments,
        // so arguments are resolved before the answer is judged.
        if (resolver) {
            EXPECT_EQ(resolver->seen_path, (std::vector<std::string>{"risk", "score"})) << c.name;
            EXPECT_EQ(resolver->seen_args, (std::vector<Value>{Value::of_long(12), Value::of_long(7)})) << c.name;
        }
    }
}

// The `providers` record is added to the context only when the program has provider calls. A
// resolved Null still makes `context has providers` true.
TEST(Authorize, ProvidersAttributeOnlyWithProviderCalls) {
    const char* policy = "permit(principal, action, resource) when { context has providers };";
    Authorizer without = Authorizer::create(hand_program(policy));
    EXPECT_EQ(decision_and_errors(without.authorize(doc_event())), "Deny");

    PrepareOptions options;
    options.program = hand_program(policy);
    options.program.provider_calls = {provider_call("policy_0_p_0")};
    options.provider_resolver =
        std::make_unique<ScriptedResolver>(ProviderResolution{ProviderResolution::Resolved{Value::of_null()}});
    auto with = Authorizer::with_options(std::move(options));
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(decision_and_errors(with->authorize(doc_event())), "Allow");

    // A request-context entry named `providers` is then the engine's, and
    // does not fit.
    TraceEvent colliding = doc_event();
    // Once provider calls exist, the name `providers` belongs to the engine, so a caller's entry
    // of that name is rejected by the schema.
    colliding.request_context.emplace("providers", Value::of_record());
    const auto response = with->authorize(colliding);
    ASSERT_TRUE(response.has_value());
    ASSERT_EQ(response->errors.size(), 1u);
    EXPECT_EQ(response->errors[0],
              "request does not fit the policy schema: context `{\"providers\": {}}` is not valid for "
              "`Action::\"view\"`: record attribute `providers` should not exist according to the schema");
}

}  // namespace
}  // namespace kestrum
