#include <gtest/gtest.h>

#include <string>

#include "cedar/schema_fragment.h"
#include "cedarify/context_types.h"
#include "schema_test_util.h"

namespace kestrum {
namespace {

using cedar::json;
using testing::parse_schema;

std::string context_of(const cedar::SchemaFragment& fragment, std::string_view ns, const std::string& action) {
    return cedar::type_to_json(fragment.find_namespace(ns)->actions.at(action).applies_to->context).dump();
}

TEST(InlineActionContexts, InlineContextsAreLeftAlone) {
    // `Missing` resolves nowhere: building the qualified copy would fail.
    const auto original = parse_schema(
        "type Bad = { m: Missing }; entity U; action a appliesTo { principal: U, resource: U, context: { x: Bad } };");
    auto fragment = original;
    ASSERT_TRUE(inline_action_contexts(fragment).has_value());
    EXPECT_EQ(fragment, original);
}

TEST(InlineActionContexts, ReferencesBecomeInlineRecords) {
    auto fragment = parse_schema(R"(
namespace Ns {
  entity U;
  type Ctx = Ctx2;
  type Ctx2 = { input: In, @doc("n") note?: Note, addr: ipaddr };
  type In = { amount: Long };
  type Note = String;
  action one appliesTo { principal: U, resource: U, context: Ctx2 };
  action two appliesTo { principal: U, resource: U, context: Ctx };
  action three appliesTo { principal: U, resource: U, context: { keep: In } };
}
)");
    ASSERT_TRUE(inline_action_contexts(fragment).has_value());
    const std::string expected =
        R"({"type":"Record","attributes":{"addr":{"type":"Extension","name":"ipaddr"},)"
        R"("input":{"type":"Record","attributes":{"amount":{"type":"Long"}}},)"
        R"("note":{"type":"String","required":false,"annotations":{"doc":"n"}}}})";
    EXPECT_EQ(context_of(fragment, "Ns", "one"), expected);
    EXPECT_EQ(context_of(fragment, "Ns", "two"), expected);
    // An inline record keeps its references.
    EXPECT_EQ(context_of(fragment, "Ns", "three"),
              R"({"type":"Record","attributes":{"keep":{"type":"EntityOrCommon","name":"In"}}})");
}

TEST(InlineActionContexts, ContextNamingAnEntityType) {
    auto fragment = parse_schema("entity U; action a appliesTo { principal: U, resource: U, context: U };");
    ASSERT_TRUE(inline_action_contexts(fragment).has_value());
    EXPECT_EQ(context_of(fragment, "", "a"), R"({"type":"Entity","name":"U"})");
}

TEST(InlineActionContexts, Messages) {
    struct Case {
        std::string schema;
        std::string message;
    };
    const std::string actions =
        " entity U; action ok appliesTo { principal: U, resource: U, context: Fine };"
        " action z appliesTo { principal: U, resource: U, context: Ctx };";
    const Case cases[] = {
        {"type Fine = {}; action z appliesTo { principal: U, resource: U, context: Missing }; entity U;",
         "resolve schema type references: "},
        {"type Fine = {}; type Ctx = B; type B = Ctx;" + actions,
         "action `z` context reference is cyclic and cannot be resolved"},
        {"type Fine = {}; type Ctx = { x: A }; type A = B; type B = A;" + actions,
         "action `z`: context type reference chain is cyclic and cannot be resolved"},
        {"type Fine = {}; type Ctx = { next: Ctx };" + actions,
         "action `z`: context type nests deeper than 128 levels; a common type likely contains itself"},
        {"type Fine = {}; type Ctx = { s: Set<Ctx> };" + actions,
         "action `z`: context type nests deeper than 128 levels; a common type likely contains itself"},
    };
    for (const Case& c : cases) {
        const auto original = parse_schema(c.schema);
        auto fragment = original;
        auto result = inline_action_contexts(fragment);
        ASSERT_FALSE(result.has_value()) << c.schema;
        if (c.message.ends_with(": "))
            EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
        else
            EXPECT_EQ(result.error(), c.message);
        // Nothing is stored before every context has been resolved.
        EXPECT_EQ(fragment, original) << c.schema;
    }
}

TEST(InlineActionContexts, FanOutIsRefused) {
    std::string schema = "entity U; ";
    for (int i = 0; i < 24; ++i)
        schema += "type R" + std::to_string(i) + " = { a: R" + std::to_string(i + 1) + ", b: R" +
                  std::to_string(i + 1) + " }; ";
    schema += "type R24 = { a: Long }; action z appliesTo { principal: U, resource: U, context: R0 };";
    auto fragment = parse_schema(schema);
    auto result = inline_action_contexts(fragment);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "action `z`: context type expands to more than 100000 types; a common type likely fans out "
              "exponentially");
}

TEST(ResolveJsonTypeRefs, SubstitutesAndKeepsAttributeMembers) {
    const JsonTypeDefinitions defs{
        {"Ns::Addr", json::parse(R"({"type":"ipaddr"})")},
        {"Ns::Other", json::parse(R"({"type":"Record","attributes":{"v":{"type":"Long"}},"required":true})")},
        {"Ns::Loop", json::parse(R"({"type":"Ns::Loop2"})")},
        {"Ns::Loop2", json::parse(R"({"type":"Ns::Loop"})")},
    };
    const auto& ext = cedar::extension_type_names();
    auto resolved = resolve_json_type_refs(
        json::parse(R"({"type":"Record","attributes":{)"
                    R"("o":{"type":"Ns::Other","required":false,"annotations":{"a":"b"}},)"
                    R"("ip":{"type":"Ns::Addr"},"d":{"type":"decimal"},"u":{"type":"Unknown"},)"
                    R"("s":{"type":"Set","element":{"type":"Ns::Addr"}}}})"),
        defs, ext);
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    EXPECT_EQ(resolved->dump(),
              R"({"type":"Record","attributes":{)"
              R"("o":{"type":"Record","attributes":{"v":{"type":"Long"}},"required":false,"annotations":{"a":"b"}},)"
              R"("ip":{"type":"__cedar::ipaddr"},"d":{"type":"__cedar::decimal"},"u":{"type":"Unknown"},)"
              R"("s":{"type":"Set","element":{"type":"__cedar::ipaddr"}}}})");

    auto cyclic = resolve_json_type_refs(json::parse(R"({"type":"Ns::Loop"})"), defs, ext);
    ASSERT_FALSE(cyclic.has_value());
    EXPECT_EQ(cyclic.error(), "context type reference chain is cyclic and cannot be resolved");

    // The same definition at two positions is no cycle.
    auto twice = resolve_json_type_refs(
        json::parse(R"({"type":"Record","attributes":{"a":{"type":"Ns::Other"},"b":{"type":"Ns::Other"}}})"), defs,
        ext);
    ASSERT_TRUE(twice.has_value());
    // Not an object: returned as is.
    EXPECT_EQ(resolve_json_type_refs(json(5), defs, ext).value(), json(5));
}

}  // namespace
}  // namespace kestrum
