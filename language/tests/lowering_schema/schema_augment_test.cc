/*
 * Checks how temporal monitors and provider calls are added to the action contexts of a parsed
 * Cedar schema fragment, and how `with_optional_output` relaxes `output`. Each test parses schema
 * text with `parse_schema`, builds monitors and calls through the small helpers below, runs an
 * augmentation that mutates the fragment in place, and compares printed contexts or whole
 * fragments. Temporal monitors add a required `Bool` named by the monitor key to the actions their
 * scope reaches, and provider calls add a closed `providers` record of call keys. Both
 * augmentations can share one `ContextTypeBudget`, whose count accumulates across calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cedar/schema_fragment.h"
#include "cedarify/schema_augment.h"
#include "schema_test_util.h"

namespace kestrum {
namespace schema_augment_test {

using testing::parse_schema;

// Prints a fragment for comparison. A print failure fails the test and yields an empty string, so
// the comparison that follows fails visibly.
std::string print(const cedar::SchemaFragment& fragment) {
    auto text = cedar::print_schema_text(fragment);
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
    return text ? *text : std::string();
}

// Prints one action's context type. It expects the namespace to exist, the action to be present
// (`at` throws otherwise) and its appliesTo to be set.
std::string context_of(const cedar::SchemaFragment& fragment, std::string_view ns, const std::string& action) {
    return cedar::print_schema_type(fragment.find_namespace(ns)->actions.at(action).applies_to->context);
}

// Builds a monitor from a key and a scope only, leaving its resolved actions empty, so these tests
// rely on the augmentation working from the scope.
TemporalMonitor monitor(std::string key, ActionScope scope) {
    TemporalMonitor m;
    m.key = std::move(key);
    m.action_scope = std::move(scope);
    return m;
}

// A scope of one action in one namespace. `any` below builds the `Any` scope, which in the first
// test reaches both actions that have an appliesTo.
ActionScope one(std::string ns, std::string action) { return ActionScope{ActionScope::One{std::move(ns), std::move(action)}}; }
ActionScope any() { return ActionScope{ActionScope::Any{}}; }

// Builds a provider call from a key and the Cedar type text of its output.
ProviderCall call(std::string key, std::string output_type) {
    ProviderCall c;
    c.key = std::move(key);
    c.output_type = std::move(output_type);
    c.action_scope = one("Ns", "view");  // never read: every target receives the record
    return c;
}

// Shared schema: `view` uses the named type `Ctx`, `edit` already declares `policy_0__temporal_0`
// as an optional `String`, and `group` has no appliesTo.
constexpr std::string_view SCHEMA = R"(
namespace Ns {
  entity User;
  type Ctx = { input: { amount: Long } };
  action view appliesTo { principal: User, resource: User, context: Ctx };
  action edit appliesTo { principal: User, resource: User, context: { policy_0__temporal_0?: String } };
  action group;
}
)";

// `Any` adds key 0 to `edit` and `view`, and the `view` scope adds key 1 to `view` alone. Naming
// `group`, which has no appliesTo, adds nothing and still does not fail.
TEST(TemporalSchemaAugmentation, AddsRequiredBooleans) {
    auto fragment = parse_schema(SCHEMA);
    const std::vector<TemporalMonitor> monitors{monitor("policy_0__temporal_0", any()),
                                                monitor("policy_1__temporal_0", one("Ns", "view")),
                                                monitor("policy_2__temporal_0", one("Ns", "group"))};
    ASSERT_TRUE(augment_temporal_schema(fragment, monitors).has_value());
    // The expected text shows `edit`'s optional `String` replaced by a required `Bool`. It also
    // shows `view`'s `Ctx` written out inline with both keys, while the `Ctx` declaration itself
    // is untouched.
    EXPECT_EQ(print(fragment),
              "namespace Ns {\n"
              "  type Ctx = {\n"
              "    input: {\n"
              "      amount: Long\n"
              "    }\n"
              "  };\n"
              "\n"
              "  entity User;\n"
              "\n"
              "  action \"edit\" appliesTo {\n"
              "    principal: [User],\n"
              "    resource: [User],\n"
              "    context: {\n"
              "      policy_0__temporal_0: Bool\n"
              "    }\n"
              "  };\n"
              "\n"
              "  action \"group\";\n"
              "\n"
              "  action \"view\" appliesTo {\n"
              "    principal: [User],\n"
              "    resource: [User],\n"
              "    context: {\n"
              "      input: {\n"
              "        amount: Long\n"
              "      },\n"
              "      policy_0__temporal_0: Bool,\n"
              "      policy_1__temporal_0: Bool\n"
              "    }\n"
              "  };\n"
              "}\n");
}

TEST(TemporalSchemaAugmentation, NothingToAddLeavesTheSchemaAlone) {
    // The context names a type that resolves nowhere; it is not looked at.
    const auto original = parse_schema("entity U; action a appliesTo { principal: U, resource: U, context: Missing };");
    auto fragment = original;
    // With no monitors and no calls, both augmentations succeed without resolving the context, and
    // the fragment still compares equal to the untouched copy.
    ASSERT_TRUE(augment_temporal_schema(fragment, {}).has_value());
    ASSERT_TRUE(augment_provider_schema(fragment, {}).has_value());
    EXPECT_EQ(fragment, original);
}

TEST(TemporalSchemaAugmentation, Messages) {
    struct Case {
        std::string schema;
        ActionScope scope;
        std::string message;
    };
    // A namespace `Ns` with one action and no context; each case picks the scope that makes it
    // fail.
    const std::string base = "namespace Ns { entity U; action view appliesTo { principal: U, resource: U }; } ";
    // The cases cover a missing namespace, and an empty namespace name absent from a schema that
    // declares only `Ns`. They also cover a missing action, a namespace that is not an identifier,
    // a context naming an entity type instead of a record, and a context type that cannot be
    // resolved.
    const Case cases[] = {
        {base, one("Nowhere", "view"), "namespace `Nowhere` not found in schema"},
        {base, one("", "view"), "namespace `` not found in schema"},
        {base, one("Ns", "edit"), "action `edit` not found in schema"},
        {base, one("a b", "view"), "bad namespace `a b`: invalid name `a b`: `a b` is not a valid identifier"},
        {"entity U; action a appliesTo { principal: U, resource: U, context: U };", one("", "a"),
         "action `a` context is not a record type"},
        {"entity U; action a appliesTo { principal: U, resource: U, context: Missing };", one("", "a"),
         "resolve schema type references: "},
    };
    for (const Case& c : cases) {
        auto fragment = parse_schema(c.schema);
        auto result = augment_temporal_schema(fragment, {monitor("policy_0__temporal_0", c.scope)});
        ASSERT_FALSE(result.has_value()) << c.message;
        // A message ending in ": " is only the prefix the augmentation adds, and the rest comes
        // from the type resolver, so only the start is compared.
        if (c.message.ends_with(": "))
            EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
        else
            EXPECT_EQ(result.error(), c.message);
    }
}

// No request carries `output`, so the schema requests meet has it optional;
// a context given by name is written out only where it must change.
TEST(OptionalOutput, EveryActionContextHasItsOutputOptional) {
    // Each action tries one shape of context: a required inline `output`, an already optional
    // `output`, a named type with `output`, a named type without one, no context, an action group,
    // and a top-level action outside any namespace.
    auto fragment = parse_schema(R"(
namespace Ns {
  entity U;
  type Out = { input: { n: Long }, output: { ok: Bool } };
  type In = { input: { n: Long } };
  action required appliesTo { principal: U, resource: U, context: { output: { ok: Bool }, input: { n: Long } } };
  action optional appliesTo { principal: U, resource: U, context: { output?: { ok: Bool } } };
  action named appliesTo { principal: U, resource: U, context: Out };
  action named_without appliesTo { principal: U, resource: U, context: In };
  action none appliesTo { principal: U, resource: U };
  action group;
}
action top appliesTo { principal: Ns::U, resource: Ns::U, context: { output: Long } };
)");
    // The relaxed schema comes back as a separate value, and the original `fragment` is used
    // afterwards to build the expectation.
    const auto relaxed = with_optional_output(fragment);
    ASSERT_TRUE(relaxed.has_value()) << relaxed.error();
    // `required` has its `output` made optional, with attributes printed in name order. `named`
    // has `Out` written inline because its `output` must change, `named_without` keeps the name
    // `In` because nothing in it changes, and `none` prints as an empty record.
    const std::vector<std::pair<std::string, std::string>> contexts = {
        {"required", "{\n  input: {\n    n: Long\n  },\n  output?: {\n    ok: Bool\n  }\n}"},
        {"optional", "{\n  output?: {\n    ok: Bool\n  }\n}"},
        {"named", "{\n  input: {\n    n: Long\n  },\n  output?: {\n    ok: Bool\n  }\n}"},
        {"named_without", "In"},
        {"none", "{}"},
    };
    for (const auto& [action, context] : contexts) EXPECT_EQ(context_of(*relaxed, "Ns", action), context) << action;
    // The top-level action in the empty namespace is relaxed too, and a non-record `output` is
    // made optional as well.
    EXPECT_EQ(context_of(*relaxed, "", "top"), "{\n  output?: Long\n}");
    // Nothing else changes: the common type keeps its required `output`.
    auto expected = fragment;
    for (const auto& [action, _] : contexts) {
        expected.find_namespace("Ns")->actions.at(action) = relaxed->find_namespace("Ns")->actions.at(action);
    }
    expected.find_namespace("")->actions.at("top") = relaxed->find_namespace("")->actions.at("top");
    EXPECT_EQ(*relaxed, expected);
}

TEST(ProviderSchemaAugmentation, EveryActionWithAppliesToReceivesTheRecord) {
    auto fragment = parse_schema(SCHEMA);
    // Schema text gives `action group;` an appliesTo with empty lists; the
    // JSON form can leave it out.
    auto& group = fragment.find_namespace("Ns")->actions.at("group");
    ASSERT_TRUE(group.applies_to.has_value());
    // With the appliesTo dropped, the action must still have none after augmentation.
    group.applies_to.reset();
    // `idle` has an appliesTo with empty lists and no context, and it still receives the record.
    fragment.find_namespace("Ns")->actions["idle"] = cedar::ActionDecl{std::nullopt, cedar::AppliesTo{}, {}};
    // Two calls give two fields, printed in key order within one `providers` record.
    ASSERT_TRUE(augment_provider_schema(fragment, {call("policy_0_p_0", "String"),
                                                   call("policy_0_p_1", "Set<Long>")})
                    .has_value());
    EXPECT_EQ(context_of(fragment, "Ns", "view"),
              "{\n  input: {\n    amount: Long\n  },\n  providers: {\n    policy_0_p_0: String,\n"
              "    policy_0_p_1: Set<Long>\n  }\n}");
    // `edit`'s existing optional `String` attribute is left as it is, since provider augmentation
    // here adds only `providers`.
    EXPECT_EQ(context_of(fragment, "Ns", "edit"),
              "{\n  policy_0__temporal_0?: String,\n  providers: {\n    policy_0_p_0: String,\n"
              "    policy_0_p_1: Set<Long>\n  }\n}");
    // An action without an appliesTo gains neither an appliesTo nor a context.
    EXPECT_FALSE(fragment.find_namespace("Ns")->actions.at("group").applies_to.has_value());
    EXPECT_EQ(context_of(fragment, "Ns", "idle"),
              "{\n  providers: {\n    policy_0_p_0: String,\n    policy_0_p_1: Set<Long>\n  }\n}");
    // The added attribute is required, and its record is closed, admitting no attributes beyond
    // the call keys.
    const auto& providers = fragment.find_namespace("Ns")->actions.at("view").applies_to->context.attributes.at("providers");
    EXPECT_TRUE(providers.required);
    EXPECT_FALSE(providers.type.additional_attributes);
}

// An existing optional `providers` record with an annotation, and a field already named like the
// call key but typed `Bool` and optional.
TEST(ProviderSchemaAugmentation, MergesIntoAnExistingRecord) {
    auto fragment = parse_schema(
        "entity U; action a appliesTo { principal: U, resource: U, context: "
        "{ @doc(\"x\") providers?: { note: String, policy_0_p_0?: Bool } } };");
    ASSERT_TRUE(augment_provider_schema(fragment, {call("policy_0_p_0", "Long")}).has_value());
    const auto& providers = fragment.find_namespace("")->actions.at("a").applies_to->context.attributes.at("providers");
    EXPECT_FALSE(providers.required);  // its own flag and annotations stay
    EXPECT_EQ(providers.annotations.at("doc"), "x");
    // `note` survives, and the call's field replaces the old one, now required and typed `Long`.
    EXPECT_EQ(cedar::print_schema_type(providers.type), "{\n  note: String,\n  policy_0_p_0: Long\n}");
}

TEST(ProviderSchemaAugmentation, Messages) {
    struct Case {
        std::string schema;
        std::vector<ProviderCall> calls;
        std::string message;
    };
    const std::string plain = "entity U; action a appliesTo { principal: U, resource: U };";
    // The cases cover a `providers` attribute of non-record type or given by a named record type,
    // and a context that is not a record. They also cover a call key that is not a valid attribute
    // name, type text that fails to parse, and type text that closes the record early and so
    // declares more than the one record.
    const Case cases[] = {
        {"entity U; action a appliesTo { principal: U, resource: U, context: { providers: String } };",
         {call("k", "Long")},
         "action `a` already has a `providers` attribute that is not an inline record; cannot merge hoisted "
         "provider fields into it"},
        {"type P = { x: Long }; entity U; action a appliesTo { principal: U, resource: U, context: { providers: P } };",
         {call("k", "Long")},
         "action `a` already has a `providers` attribute that is not an inline record; cannot merge hoisted "
         "provider fields into it"},
        {"entity U; action a appliesTo { principal: U, resource: U, context: U };", {call("k", "Long")},
         "action `a` context is not a record"},
        {plain, {call("k", "Long"), call("bad key", "Long")},
         "synthesize providers type: "},
        {plain, {call("k", "Nope<")}, "synthesize providers type: "},
        // A type text that closes the record early declares more than the record.
        {plain, {call("k", "Long }; type A = { x: Long")},
         "synthesize providers type: the provider fields declare more than one record of the call keys (from "
         "`type __PR = { k: Long }; type A = { x: Long };`)"},
        {plain, {call("k", "{ a: Long }, extra: Long")},
         "synthesize providers type: the provider fields declare more than one record of the call keys (from "
         "`type __PR = { k: { a: Long }, extra: Long };`)"},
    };
    for (const Case& c : cases) {
        auto fragment = parse_schema(c.schema);
        auto result = augment_provider_schema(fragment, c.calls);
        ASSERT_FALSE(result.has_value()) << c.message;
        // Prefix cases carry the parser's own message after the prefix, and each ends with the
        // quoted text that was parsed, so the tail is checked separately.
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
            EXPECT_TRUE(result.error().ends_with("`)")) << result.error();
        } else {
            EXPECT_EQ(result.error(), c.message);
        }
    }
    // The exact tail shows the synthesized declaration: the call's key and type text pasted into
    // `type __PR = { ... };`.
    auto fragment = parse_schema(plain);
    auto bad = augment_provider_schema(fragment, {call("k", "Nope<")});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().ends_with(" (from `type __PR = { k: Nope< };`)")) << bad.error();
}

// Fields come out as `key: type` strings in call order, and no calls give no fields.
TEST(ProviderSchemaAugmentation, RecordFields) {
    EXPECT_EQ(provider_record_fields({call("k1", "String"), call("k2", "Long")}),
              (std::vector<std::string>{"k1: String", "k2: Long"}));
    EXPECT_TRUE(provider_record_fields({}).empty());
}

// One budget covers the inlined contexts and what both augmentations add.
TEST(SchemaAugmentation, BothAugmentationsShareTheContextBudget) {
    const auto original = parse_schema(
        "entity U; type Ctx = { f: Long }; action a appliesTo { principal: U, resource: U, context: Ctx }; "
        "action b appliesTo { principal: U, resource: U, context: Ctx };");
    // An `Any` monitor reaches both actions, and two calls give each action a two-field
    // `providers` record.
    const std::vector<TemporalMonitor> monitors = {monitor("k", any())};
    const std::vector<ProviderCall> calls = {call("p0", "Long"), call("p1", "Long")};
    // Inlined: 2 x 2 nodes; monitor attributes: 2; provider records: 2 x (1 + 2).
    constexpr std::size_t NEEDED = 4 + 2 + 6;
    // With no spare room the additions fill the budget exactly. A start one node higher pushes the
    // total one past the limit.
    for (std::size_t spare : {std::size_t{0}, std::size_t{1}}) {
        auto fragment = original;
        // The budget starts already charged, and the same object is passed to both augmentations
        // so that their charges accumulate.
        ContextTypeBudget budget{CONTEXT_TYPE_NODE_BUDGET - NEEDED + spare};
        auto temporal = augment_temporal_schema(fragment, monitors, budget);
        ASSERT_TRUE(temporal.has_value()) << temporal.error();
        auto providers = augment_provider_schema(fragment, calls, budget);
        // Trace with spare 0: start at the limit minus 12. The temporal pass adds 4 for inlining
        // `Ctx` twice and 2 for the key attributes, then each provider record adds 3, ending
        // exactly at the limit.
        if (spare == 0) {
            EXPECT_TRUE(providers.has_value()) << providers.error();
            EXPECT_EQ(budget.used, CONTEXT_TYPE_NODE_BUDGET);
        } else {
            // With spare 1 the count after `a`'s providers is two below the limit, and `b`'s 3
            // nodes pass it, so the error names `b`.
            ASSERT_FALSE(providers.has_value());
            EXPECT_TRUE(providers.error().starts_with("action `b`: action contexts grow past 1000000 type nodes"))
                << providers.error();
        }
    }
}

}  // namespace
}  // namespace kestrum
