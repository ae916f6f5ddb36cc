// End to end: policy source, the default event schema and a small Cedar
// schema into a compiled program, its Cedar policy text and schema text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/compile.h"
#include "cedar/printer.h"
#include "compile_test_util.h"
#include "event_schema/relativize.h"

namespace kestrum {
namespace compile_test {

using testing::SCHEMA;
using testing::compile_default;
using testing::monitor_keys;

// The permit's temporal block becomes a Bool context attribute on `view` only, and the forbid's
// provider call becomes `providers.policy_1_p_0` on every action. The `unless` adds one negation,
// and each `>` is printed as a negated `<=`. For example, `n > 3` prints as `!((n) <= 3)`, and the
// unless wraps that in a second `!`.
TEST(Compile, PoliciesAndSchemaPrintAsCedar) {
    const std::string source = R"(@id("a")
permit(principal, action == Action::"view", resource)
when { temporal { count_within(1h, Action::"view"::request {}) >= 2 } }
unless { context.input.n > 3 };
forbid(principal, action, resource) when { lookup::score(principal.level) > 2 };
)";
    auto program = compile_default(source);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    // The `@id("a")` annotation is printed as written, while the policy's id in `policy_ids` comes
    // from its position in the source.
    EXPECT_EQ(cedar_policy_text(*program),
              "@id(\"a\")\n"
              "permit(\n"
              "  principal,\n"
              "  action == Action::\"view\",\n"
              "  resource\n"
              ") when {\n"
              "  (context.policy_0__temporal_0) && (!(!(((context.input).n) <= 3)))\n"
              "};\n"
              "forbid(\n"
              "  principal,\n"
              "  action,\n"
              "  resource\n"
              ") when {\n"
              "  !(((context.providers).policy_1_p_0) <= 2)\n"
              "};");
    auto schema_text = cedar_schema_text(*program);
    ASSERT_TRUE(schema_text.has_value()) << schema_text.error().display();
    // Actions print in byte order, `edit` before `view`. The provider key reaches both actions
    // because the forbid's scope is unconstrained, while the temporal key reaches only `view`, the
    // action the permit names. With no declaration for the provider, its attribute is typed String
    // here.
    EXPECT_EQ(*schema_text,
              "entity Doc;\n"
              "\n"
              "entity User = {\n"
              "  level: Long\n"
              "};\n"
              "\n"
              "action \"edit\" appliesTo {\n"
              "  principal: [User],\n"
              "  resource: [Doc],\n"
              "  context: {\n"
              "    providers: {\n"
              "      policy_1_p_0: String\n"
              "    }\n"
              "  }\n"
              "};\n"
              "\n"
              "action \"view\" appliesTo {\n"
              "  principal: [User],\n"
              "  resource: [Doc],\n"
              "  context: {\n"
              "    input: {\n"
              "      n: Long\n"
              "    },\n"
              "    policy_0__temporal_0: Bool,\n"
              "    providers: {\n"
              "      policy_1_p_0: String\n"
              "    }\n"
              "  }\n"
              "};\n");

    EXPECT_EQ(program->policy_ids, (std::vector<std::string>{"policy_0", "policy_1"}));
    ASSERT_EQ(program->scoped_monitors.size(), 1u);
    const TemporalMonitor& monitor = program->scoped_monitors[0];
    // The monitor takes its action list from the permit's scope, `action == Action::"view"`, not
    // from the events inside the block.
    EXPECT_EQ(monitor.actions, (std::vector<ActionPair>{{"", "view"}}));
    // The pin of the named event is attached to its predicate.
    EXPECT_EQ(print_condition(monitor.condition),
              "(>= (count ((t$0 Timepoint)) (formerly 1h (and (pred Action::\"view\"::request "
              "(callerPrincipal principal)) (tp t$0)))) 2)");
    ASSERT_EQ(program->provider_calls.size(), 1u);
    EXPECT_EQ(program->provider_calls[0].key, "policy_1_p_0");
    // The forbid's unconstrained scope gives the call every action with an `appliesTo`, in byte
    // order.
    EXPECT_EQ(program->provider_calls[0].actions, (std::vector<ActionPair>{{"", "edit"}, {"", "view"}}));
    EXPECT_FALSE(program->provider_calls[0].declaration.has_value());
    // The program holds the source text behind a pointer, and its contents equal the input
    // exactly.
    EXPECT_EQ(*program->source, source);
    // The checked schema knows the added attributes.
    auto view = cedar::EntityUid::parse("Action::\"view\"");
    ASSERT_TRUE(view.has_value());
    ASSERT_NE(program->schema.action(*view), nullptr);
    EXPECT_NE(program->schema.action(*view)->context->find("policy_0__temporal_0"), nullptr);
}

// Ids are held raw from the policy's scope to the schema, whatever form the
// scope takes; `no"req` cannot be requested and so applies to nothing.
TEST(Compile, ActionScopesHoldRawIds) {
    // The Cedar escapes decode to three distinct ids: one with a quote, one with a backslash
    // followed by `n`, and one with a newline. The C++ literals in the vectors below spell those
    // decoded ids. `no"req` has no `appliesTo`, so no scope can reach it.
    const std::string schema = R"(entity User; entity Doc;
action "vi\"ew", "c\\nd", "c\nd" appliesTo { principal: User, resource: Doc };
action "no\"req";)";
    const std::string source = R"(
permit(principal, action == Action::"vi\"ew", resource)
when { temporal { formerly within 1h Action::"vi\"ew"::request{} } && lookup::one() == "" };
permit(principal, action in [Action::"c\\nd", Action::"no\"req"], resource)
when { temporal { formerly within 1h Action::"vi\"ew"::request{} } && lookup::two() == "" };
permit(principal, action, resource) when { temporal { formerly within 1h Action::"vi\"ew"::request{} } };
)";
    auto program = compile(source, default_service_schema(), schema);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    const std::vector<ActionPair> quoted{{"", "vi\"ew"}};
    const std::vector<ActionPair> backslash_n{{"", "c\\nd"}};
    // The ids are in byte order: newline (0x0A) sorts before backslash (0x5C), and both sort
    // before `v`. The third policy's unconstrained scope yields every requestable action, which
    // leaves out `no"req`.
    const std::vector<ActionPair> all{{"", "c\nd"}, {"", "c\\nd"}, {"", "vi\"ew"}};
    // Each of the three policies holds one temporal block, so there is one monitor per policy, in
    // source order.
    ASSERT_EQ(program->scoped_monitors.size(), 3u);
    EXPECT_EQ(program->scoped_monitors[0].actions, quoted);
    EXPECT_EQ(program->scoped_monitors[1].actions, backslash_n);
    EXPECT_EQ(program->scoped_monitors[2].actions, all);
    // Only the first two policies call a provider, so the third adds a monitor but no provider
    // call.
    ASSERT_EQ(program->provider_calls.size(), 2u);
    EXPECT_EQ(program->provider_calls[0].actions, quoted);
    EXPECT_EQ(program->provider_calls[1].actions, backslash_n);
    // Each key reaches the context of exactly the actions in its scope.
    const auto keys_of = [&](std::string_view id) {
        std::vector<std::string> keys;
        const auto* action = program->schema.action(
            cedar::EntityUid{*cedar::Name::parse("Action"), std::string(id), {}});
        if (action == nullptr) return keys;
        for (const auto& [name, _] : action->context->attributes)
            if (name.find("temporal") != std::string::npos) keys.push_back(name);
        return keys;
    };
    EXPECT_EQ(keys_of("vi\"ew"), (std::vector<std::string>{"policy_0__temporal_0", "policy_2__temporal_0"}));
    EXPECT_EQ(keys_of("c\\nd"), (std::vector<std::string>{"policy_1__temporal_0", "policy_2__temporal_0"}));
    // The newline id appears only in the third policy's unconstrained scope. The second policy
    // names the backslash id and `no"req`, not this one.
    EXPECT_EQ(keys_of("c\nd"), (std::vector<std::string>{"policy_2__temporal_0"}));
}

TEST(Compile, DefaultEventSchemaGivesOneUniversalPinAndTheRequestKind) {
    auto program = compile_default(
        "permit(principal, action, resource) when { temporal { previous within 1h Action::\"edit\"::response {} } };");
    ASSERT_TRUE(program.has_value()) << program.error().display();
    // The default event schema pins `callerPrincipal` to the request's principal on every event,
    // so one pin is shared by all events.
    ASSERT_EQ(program->universal_pins.size(), 1u);
    EXPECT_EQ(program->universal_pins[0],
              (EventPin{{"callerPrincipal"}, {"principal"}, PinTarget::Scope}));
    EXPECT_EQ(program->decision_kinds, (std::set<std::string>{"request"}));
    EXPECT_EQ(program->expanded_events.events.size(), 6u);  // three events for each of two actions
    // `monitors` holds the relativized form of each monitor, and `scoped_monitors` holds the form
    // before relativizing. The key links the two.
    ASSERT_EQ(program->monitors.size(), 1u);
    // `previous` is rewritten to time points; the scoped form keeps it.
    EXPECT_NE(program->monitors[0].condition, program->scoped_monitors[0].condition);
    EXPECT_EQ(program->monitors[0].key, program->scoped_monitors[0].key);
    EXPECT_NE(print_condition(program->scoped_monitors[0].condition).find("(previous 1h"), std::string::npos);
}

// Both events carry a `who` field, yet no universal pin results. Relativizing therefore changes
// nothing, and the two monitor lists compare equal, unlike with the default event schema.
TEST(Compile, EventsWithoutSharedCanonicalPinsLeaveMonitorsUnrelativized) {
    auto environment = SchemaBuilder{}
                           .event_schema_str("decision event <A>::request { who: principalType(A), }\n"
                                             "decision event <A>::retry { who: principalType(A), }\n")
                           .build();
    ASSERT_TRUE(environment.has_value()) << environment.error().display();
    auto program = compile(
        "permit(principal, action, resource) when { temporal { previous within 1h Action::\"edit\"::retry {} } };",
        *environment, SCHEMA);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    EXPECT_TRUE(program->universal_pins.empty());
    EXPECT_EQ(program->monitors, program->scoped_monitors);
    // Two decision kinds over two actions, each once, in byte order.
    EXPECT_EQ(program->decision_kinds, (std::set<std::string>{"request", "retry"}));
}

TEST(Compile, ManySmallMonitorsOverManyActionsShareOnePinCondition) {
    // Each monitor's pin condition names all 3,000 expanded events; written
    // out for every monitor the program would grow with monitors times
    // actions and pass the limits.
    std::string schema = "entity U;\n";
    // There are a thousand actions, each with an `appliesTo`, so every action gets the event
    // schema's expansion.
    for (int i = 0; i < 1000; ++i) {
        schema += "action a" + std::to_string(i) + " appliesTo { principal: U, resource: U };\n";
    }
    // The same size bound is checked twice: once for a `previous` block and once for a `since`
    // block.
    for (const std::string block : {"previous within 1h Action::\"a0\"::request {}",
                                    "Action::\"a1\"::request {} since within 1h Action::\"a0\"::request {}"}) {
        std::string source;
        // The 300 forbids cycle through actions `a0` to `a6` by `i % 7`, so many monitors share a
        // scope.
        for (int i = 0; i < 300; ++i) {
            source += "forbid(principal, action == Action::\"a" + std::to_string(i % 7) +
                      "\", resource) when { temporal { " + block + " } };\n";
        }
        auto program = compile(source, default_service_schema(), schema);
        ASSERT_TRUE(program.has_value()) << block << ": " << program.error().display();
        ASSERT_EQ(program->monitors.size(), 300u);
        std::uint64_t nodes = 0;
        for (const TemporalMonitor& monitor : program->monitors) nodes += condition_node_count(monitor.condition);
        // The bound is an average of 100 nodes per monitor. Writing the 3,000-event pin condition
        // into each monitor would exceed it many times over.
        EXPECT_LT(nodes, 300u * 100u) << block;
    }
}

TEST(Compile, PolicyIdsSpansAndDistincter) {
    const std::string source =
        "permit(principal, action, resource);\n"
        "forbid(principal, action, resource);\n"
        "permit(principal, action, resource);";
    // One parse and expansion result is lowered twice below: once without a distincter and once
    // with one.
    auto expanded = parse_and_expand(source, default_service_schema());
    ASSERT_TRUE(expanded.has_value());
    auto plain = lower_and_build(*expanded, SCHEMA);
    ASSERT_TRUE(plain.has_value()) << plain.error().display();
    EXPECT_EQ(plain->policy_ids, (std::vector<std::string>{"policy_0", "policy_1", "policy_2"}));
    // Spans are byte offsets, with the end exclusive and the newline left out. Each policy text is
    // 36 bytes, so the second starts after the newline at offset 36, giving 37 to 73, and the
    // third gives 74 to 110.
    EXPECT_EQ(plain->policy_spans, (std::vector<ByteSpan>{{0, 36}, {37, 73}, {74, 110}}));
    EXPECT_EQ(plain->policy_set.ids(), plain->policy_ids);

    // The distincter replaces the `policy` prefix in each generated id.
    auto tenant = lower_and_build(*expanded, SCHEMA, "tenant");
    ASSERT_TRUE(tenant.has_value()) << tenant.error().display();
    EXPECT_EQ(tenant->policy_ids, (std::vector<std::string>{"tenant_0", "tenant_1", "tenant_2"}));

    // The distincter is checked before the policy schema is even read.
    for (const char* bad : {"9x", "a-b", "", "if", "t\xC3\xA9"}) {
        auto refused = lower_and_build(*expanded, "not a schema", bad);
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error(), Error(Error::InvalidDistincter{bad}));
    }
}

// Clauses join with `&&` nested to the left, in source order. Each `unless` is negated, and a
// policy with no clauses gets the condition `true`.
TEST(Compile, ConditionsJoinLeftToRightWithUnlessNegated) {
    struct Case {
        std::string source;
        std::string condition;
    };
    const std::vector<Case> cases = {
        {"permit(principal, action, resource);", "true"},
        {"permit(principal, action, resource) when { context.a } unless { context.b } when { context.c };",
         "((context.a) && (!(context.b))) && (context.c)"},
        {"permit(principal, action, resource) unless { true };", "!true"},
    };
    for (const Case& c : cases) {
        auto program = compile_default(c.source);
        ASSERT_TRUE(program.has_value()) << program.error().display();
        EXPECT_EQ(cedar::to_cedar(*program->policy_set.policies().at(0).condition()), c.condition) << c.source;
    }
}

TEST(Compile, LaterAnnotationOfOneKeyWins) {
    auto program = compile_default("@k(\"a\") @other @k(\"b\") permit(principal, action, resource);");
    ASSERT_TRUE(program.has_value()) << program.error().display();
    // `@k` appears twice and keeps its later value, `"b"`. An annotation written without a value
    // is stored with an empty string.
    EXPECT_EQ(program->policy_set.policies().at(0).annotations(),
              (cedar::Annotations{{"k", "b"}, {"other", ""}}));
}

TEST(Compile, MonitorKeysRestartPerPolicyInOneList) {
    const std::string block = "temporal { formerly within 1h Action::\"view\"::request {} }";
    const std::string policy = "permit(principal, action, resource) when { " + block + " && " + block + " };\n";
    // There are two blocks per policy across two policies. The block index restarts at 0 in each
    // policy, while the keys are gathered into one list in source order.
    auto program = compile_default(policy + policy);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    EXPECT_EQ(monitor_keys(*program), (std::vector<std::string>{"policy_0__temporal_0", "policy_0__temporal_1",
                                                                "policy_1__temporal_0", "policy_1__temporal_1"}));
}

TEST(Compile, EmptySourceGivesAnEmptyProgram) {
    // The three sources are empty text, a comment alone, and a macro definition that no policy
    // uses. None of them yields a policy.
    for (const char* source : {"", "  // nothing\n", "def cedar f(?x) { ?x };"}) {
        auto program = compile_default(source);
        ASSERT_TRUE(program.has_value()) << program.error().display();
        EXPECT_TRUE(program->policy_set.empty());
        EXPECT_TRUE(program->policy_ids.empty());
        EXPECT_TRUE(program->policy_spans.empty());
        EXPECT_TRUE(program->scoped_monitors.empty());
        EXPECT_TRUE(program->provider_calls.empty());
        // The schema is the base schema, nothing added.
        auto base = cedar::parse_schema_text(SCHEMA);
        ASSERT_TRUE(base.has_value());
        EXPECT_EQ(program->schema_fragment, *base);
    }
}

TEST(Compile, ProviderDeclarationsAreJoinedByName) {
    ProviderDeclaration declaration;
    declaration.output_type.type = "long";
    // Declarations are keyed by the provider's full name, including its namespace.
    ProviderDeclarations declarations{{"lookup::score", declaration}};
    auto environment = SchemaBuilder{}.provider_declarations(declarations).build();
    ASSERT_TRUE(environment.has_value());
    auto program = compile(
        "permit(principal, action, resource) when { lookup::score(principal.level) > 2 && other::f() == 1 };",
        *environment, SCHEMA);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    ASSERT_EQ(program->provider_calls.size(), 2u);
    EXPECT_EQ(program->provider_calls[0].provider_name(), "lookup::score");
    EXPECT_EQ(program->provider_calls[0].declaration, declaration);
    // `other::f` has no entry in the declarations, so its call carries no declaration.
    EXPECT_FALSE(program->provider_calls[1].declaration.has_value());
}

TEST(Compile, CompilingTwiceSharesNothing) {
    const std::string source =
        "permit(principal, action, resource) when { temporal { formerly within 1h Action::\"view\"::request {} } };";
    auto first = compile_default(source);
    auto second = compile_default(source);
    ASSERT_TRUE(first.has_value() && second.has_value());
    // Each compile holds its own copy of the source, at different addresses but with equal
    // contents. Every other output matches as well.
    EXPECT_NE(first->source.get(), second->source.get());
    EXPECT_EQ(*first->source, *second->source);
    EXPECT_EQ(first->monitors, second->monitors);
    EXPECT_EQ(cedar_policy_text(*first), cedar_policy_text(*second));
}

}  // namespace
}  // namespace kestrum
