/*
 * Checks the step that turns each action context written as a common-type reference into the
 * inline type it names, and the JSON-level reference resolver beneath it. A context already
 * written as a record is left alone, even when its own references would not resolve. Every failure
 * leaves the fragment exactly as it was. Each error message names the action and the problem: a
 * cyclic reference chain, a common type that contains itself, nesting past CONTEXT_MAX_NESTING, or
 * too many nodes under a node budget shared by all actions. `context_of` reads a result back as
 * compact JSON, so whole trees compare as strings.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "base/testing/small_stack.h"

#include "cedar/schema_fragment.h"
#include "cedarify/context_types.h"
#include "schema_test_util.h"

namespace kestrum {
namespace context_types_test {

using cedar::json;
using testing::parse_schema;

// The test must name an existing namespace and action that has an appliesTo, since `->` and `at`
// are used without checks.
std::string context_of(const cedar::SchemaFragment& fragment, std::string_view ns, const std::string& action) {
    return cedar::type_to_json(fragment.find_namespace(ns)->actions.at(action).applies_to->context).dump();
}

TEST(InlineActionContexts, InlineContextsAreLeftAlone) {
    // `Missing` resolves nowhere: building the qualified copy would fail.
    const auto original = parse_schema(
        "type Bad = { m: Missing }; entity U; action a appliesTo { principal: U, resource: U, context: { x: Bad } };");
    // A copy is kept for comparison. Success with no change shows that an inline context is not
    // resolved at all, not even the part that would fail.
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
    // `one` names `Ctx2` directly and `two` reaches it through the alias `Ctx`, yet both give this
    // record. `In` becomes its record, and `Note` becomes String while keeping its use site's
    // optional flag and annotation. nlohmann's default object keeps keys sorted, which is why
    // `addr` comes first.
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
    // `U` is an entity type, not a common type, so the context is written back as an explicit
    // entity type rather than an open reference.
    auto fragment = parse_schema("entity U; action a appliesTo { principal: U, resource: U, context: U };");
    ASSERT_TRUE(inline_action_contexts(fragment).has_value());
    EXPECT_EQ(context_of(fragment, "", "a"), R"({"type":"Entity","name":"U"})");
}

TEST(InlineActionContexts, Messages) {
    struct Case {
        std::string schema;
        std::string message;
    };
    // Most schemas pair the failing `z` with `ok`, whose context resolves. The unchanged-fragment
    // check below therefore also covers a context that would have succeeded.
    const std::string actions =
        " entity U; action ok appliesTo { principal: U, resource: U, context: Fine };"
        " action z appliesTo { principal: U, resource: U, context: Ctx };";
    // The rows cover, in order: an unknown name; a top-level alias cycle; a cycle inside a record;
    // and a type containing itself directly, through a Set, through nested records, or inside a
    // namespace, where the name is reported qualified.
    const Case cases[] = {
        {"type Fine = {}; action z appliesTo { principal: U, resource: U, context: Missing }; entity U;",
         "resolve schema type references: "},
        {"type Fine = {}; type Ctx = B; type B = Ctx;" + actions,
         "action `z` context reference is cyclic and cannot be resolved"},
        {"type Fine = {}; type Ctx = { x: A }; type A = B; type B = A;" + actions,
         "action `z`: context type reference chain is cyclic and cannot be resolved"},
        {"type Fine = {}; type Ctx = { next: Ctx };" + actions, "action `z`: common type `Ctx` contains itself"},
        {"type Fine = {}; type Ctx = { s: Set<Ctx> };" + actions, "action `z`: common type `Ctx` contains itself"},
        {"type Fine = {}; type Ctx = { a: { b: A } }; type A = { c: Set<B> }; type B = { d: A };" + actions,
         "action `z`: common type `A` contains itself"},
        {"namespace N { type Fine = {}; type Ctx = { n: Ctx };" + actions + " }",
         "action `z`: common type `N::Ctx` contains itself"},
    };
    for (const Case& c : cases) {
        const auto original = parse_schema(c.schema);
        auto fragment = original;
        auto result = inline_action_contexts(fragment);
        ASSERT_FALSE(result.has_value()) << c.schema;
        // A message ending in `: ` is only a prefix, because the rest comes from the lower-level
        // resolver's own text.
        if (c.message.ends_with(": "))
            EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
        else
            EXPECT_EQ(result.error(), c.message);
        // Nothing is stored before every context has been resolved.
        EXPECT_EQ(fragment, original) << c.schema;
    }
}

// The budget is a single total over all actions. The failing action's name is prefixed at each
// use.
const std::string BUDGET_MESSAGE =
    "action contexts grow past 1000000 type nodes in all; a context type is likely shared by many actions or "
    "fans out exponentially";

TEST(InlineActionContexts, FanOutIsRefused) {
    std::string schema = "entity U; ";
    // `R0`..`R23` each hold two attributes of the next type, so the tree doubles at every level.
    // Counting a record and each attribute's type as nodes, that gives 2^24 - 1 records above
    // `R24`, then 2^24 copies of `R24` with one Long each: about 50 million nodes from a short
    // schema.
    for (int i = 0; i < 24; ++i)
        schema += "type R" + std::to_string(i) + " = { a: R" + std::to_string(i + 1) + ", b: R" +
                  std::to_string(i + 1) + " }; ";
    schema += "type R24 = { a: Long }; action z appliesTo { principal: U, resource: U, context: R0 };";
    auto fragment = parse_schema(schema);
    auto result = inline_action_contexts(fragment);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "action `z`: " + BUDGET_MESSAGE);
}

// Contexts `levels` type levels deep (records, then `Long`), through a chain
// of distinct common types or through types used many times but never inside
// themselves; run on a small stack.
TEST(InlineActionContexts, NestingCapAtItsEdge) {
    auto chain = [](std::size_t levels) {
        std::string schema = "entity U; action z appliesTo { principal: U, resource: U, context: T0 }; ";
        // `T0`..`T{levels-2}` are records and the last type is Long, so a chain of `levels` types
        // is `levels` deep.
        for (std::size_t i = 0; i + 1 < levels; ++i)
            schema += "type T" + std::to_string(i) + " = { n: T" + std::to_string(i + 1) + " }; ";
        return schema + "type T" + std::to_string(levels - 1) + " = Long;";
    };
    // Every other level the same two types, side by side: `P` = { a: Q, b: Q }.
    auto repeated = [](std::size_t levels) {
        std::string schema = "entity U; type P = { a: Long, b: Long }; ";
        std::string inner = "P";
        // Starting from `P`, which is two levels (a record, then Long), each pass wraps one more
        // record, so the result is `levels` deep. Odd passes also add `x: P`, so `P` appears at
        // many depths without containing itself and must not be reported as a cycle.
        for (std::size_t i = 2; i < levels; ++i) inner = (i % 2 ? "{ x: P, y: " : "{ y: ") + inner + " }";
        return schema + "type Ctx = " + inner + "; action z appliesTo { principal: U, resource: U, context: Ctx };";
    };
    using SchemaOf = std::function<std::string(std::size_t)>;
    for (const SchemaOf& schema_of : {SchemaOf(chain), SchemaOf(repeated)}) {
        // For both shapes, exactly the cap must succeed and one level more must fail with the
        // nesting message.
        for (std::size_t levels : {CONTEXT_MAX_NESTING, CONTEXT_MAX_NESTING + 1}) {
            auto fragment = parse_schema(schema_of(levels));
            // The result is set inside the lambda that runs on the small stack, hence the
            // optional.
            std::optional<std::expected<void, std::string>> result;
            // 1 MiB: the schema's own type reader recurses once per level too,
            // with large frames in sanitized builds.
            base::testing::run_with_small_stack([&] { result = inline_action_contexts(fragment); }, 1024 * 1024);
            if (levels == CONTEXT_MAX_NESTING) {
                EXPECT_TRUE(result->has_value()) << result->error();
            } else {
                ASSERT_FALSE(result->has_value());
                EXPECT_EQ(result->error(), "action `z`: context type nests deeper than 128 levels");
            }
        }
    }
}

// Every inlined context counts against one budget: a record with ten fields
// shared by two actions writes 2 x 11 nodes.
TEST(InlineActionContexts, NodeBudgetIsSharedByAllActions) {
    const std::string schema =
        "entity U; type Ctx = { f0: Long, f1: Long, f2: Long, f3: Long, f4: Long, f5: Long, f6: Long, f7: Long, "
        "f8: Long, f9: Long }; action a appliesTo { principal: U, resource: U, context: Ctx }; "
        "action b appliesTo { principal: U, resource: U, context: Ctx };";
    const auto original = parse_schema(schema);
    constexpr std::size_t NEEDED = 2 * 11;
    auto fits = original;
    // `used` starts so that exactly NEEDED nodes remain. The check shows that reaching the cap
    // exactly is allowed.
    ContextTypeBudget at_edge{CONTEXT_TYPE_NODE_BUDGET - NEEDED};
    ASSERT_TRUE(inline_action_contexts(fits, at_edge).has_value());
    EXPECT_EQ(at_edge.used, CONTEXT_TYPE_NODE_BUDGET);
    auto refused = original;
    // With one more node already used, only 21 remain. `a` takes 11 and `b` is the action that
    // crosses, which the message names. `refused` must still equal the original.
    ContextTypeBudget past_edge{CONTEXT_TYPE_NODE_BUDGET - NEEDED + 1};
    auto result = inline_action_contexts(refused, past_edge);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "action `b`: " + BUDGET_MESSAGE);
    EXPECT_EQ(refused, original);
}

TEST(ResolveJsonTypeRefs, SubstitutesAndKeepsAttributeMembers) {
    const JsonTypeDefinitions defs{
        {"Ns::Addr", json::parse(R"({"type":"ipaddr"})")},
        {"Ns::Other", json::parse(R"({"type":"Record","attributes":{"v":{"type":"Long"}},"required":true})")},
        {"Ns::Loop", json::parse(R"({"type":"Ns::Loop2"})")},
        {"Ns::Loop2", json::parse(R"({"type":"Ns::Loop"})")},
    };
    const auto& ext = cedar::extension_type_names();
    // `Ns::Other` is replaced by its record, and the use site's `required: false` and annotations
    // replace the definition's `required: true`. Extension names, written directly or reached
    // through a definition, become `__cedar::` names. `Unknown`, defined nowhere, is left as
    // written. The Set element is resolved too.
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

    // `Loop` and `Loop2` name each other, so following the chain never reaches a concrete type.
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
