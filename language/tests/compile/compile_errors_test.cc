// Failures of each compile stage surface as the right `Error` variant, with
// their records located in the text they count in.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "api/assemble.h"
#include "compile_test_util.h"
#include "event_schema/relativize.h"
#include "parser/parse.h"

namespace kestrum {
namespace compile_errors_test {

using testing::SCHEMA;
using testing::compile_default;

// Returns the part of the location's source text its span covers, so a test can compare an error's
// range with the exact expression; it needs a non-null `src` and a span inside it.
std::string covered(const SourceLoc& loc) { return loc.src->substr(loc.span.offset, loc.span.length); }

const std::string REQUEST = "Action::\"view\"::request {}";

// The trailing newline lets several of these be concatenated into one source, as the
// relativization test does with its copies.
std::string temporal_policy(const std::string& block) {
    return "permit(principal, action, resource) when { temporal { " + block + " } };\n";
}

TEST(CompileErrors, PolicySourceParseErrorsAreLocatedInTheSource) {
    // `1 + ` has no right operand; the error must point into this very text, and its display is
    // just the first error's message.
    const std::string source = "permit(principal, action, resource) when { 1 + };";
    auto program = compile_default(source);
    ASSERT_FALSE(program.has_value());
    ASSERT_EQ(program.error().kind(), Error::Kind::Parse);
    const ParseErrors& errors = program.error().get_if<Error::Parse>()->errors;
    ASSERT_FALSE(errors.errors.empty());
    EXPECT_EQ(*errors.errors[0].loc.src, source);
    EXPECT_EQ(program.error().display(), errors.errors[0].message);

    // Every faulty policy contributes its error; the display shows the first.
    const std::string two = "permit(principal == 1, action, resource);\nforbid(principal, action == 2, resource);";
    // Both policies fail to parse, and both errors are collected rather than stopping at the
    // first.
    auto both = compile_default(two);
    ASSERT_FALSE(both.has_value());
    ASSERT_EQ(both.error().kind(), Error::Kind::Parse);
    EXPECT_EQ(both.error().get_if<Error::Parse>()->errors.errors.size(), 2u);
}

TEST(CompileErrors, MacroLibraryErrorsAreLocatedInTheLibrary) {
    const std::string policy = temporal_policy("count_within(1h, " + REQUEST + ") >= 2");
    {
        // The second definition is unbalanced, so the parse error lands in the library text after
        // its first newline, not in the policy.
        const std::string library = "def temporal ok(?s) { ?s };\ndef temporal broken(?x) { ( };";
        auto environment = SchemaBuilder{}.macros_str(library).build();
        ASSERT_TRUE(environment.has_value());
        auto program = compile(policy, *environment, SCHEMA);
        ASSERT_FALSE(program.has_value());
        ASSERT_EQ(program.error().kind(), Error::Kind::Parse);
        const ParseError& first = program.error().get_if<Error::Parse>()->errors.errors.at(0);
        EXPECT_EQ(*first.loc.src, library);
        EXPECT_GT(first.loc.span.offset, library.find('\n'));  // counted in the library, past its first line
    }
    {
        // This library parses, but its definition named `tp` is refused as a macro error whose
        // range is exactly that definition.
        const std::string library = "def temporal ok(?s) { ?s };\ndef temporal tp(?s) { ?s };";
        auto environment = SchemaBuilder{}.macros_str(library).build();
        ASSERT_TRUE(environment.has_value());
        auto program = compile(policy, *environment, SCHEMA);
        ASSERT_FALSE(program.has_value());
        ASSERT_EQ(program.error().kind(), Error::Kind::Macro);
        const MacroError& error = program.error().get_if<Error::Macro>()->error;
        EXPECT_EQ(*error.loc.src, library);
        EXPECT_EQ(covered(error.loc), "def temporal tp(?s) { ?s };");
    }
}

TEST(CompileErrors, ExpansionErrorsAreLocatedInThePolicySource) {
    // `nope` is defined nowhere, so expansion fails, and the range covers the call inside the
    // policy source.
    const std::string source = "permit(principal, action, resource) when { nope(1) };";
    auto program = compile_default(source);
    ASSERT_FALSE(program.has_value());
    ASSERT_EQ(program.error().kind(), Error::Kind::Macro);
    const MacroError& error = program.error().get_if<Error::Macro>()->error;
    EXPECT_EQ(*error.loc.src, source);
    EXPECT_EQ(covered(error.loc), "nope(1)");
}

TEST(CompileErrors, BlankLibraryMergesNothing) {
    const std::string policy = temporal_policy("count_within(1h, " + REQUEST + ") >= 2");
    // A macro library of whitespace only builds, yet leaves `count_within` undefined, so the
    // policy's call to it is a macro error naming it.
    auto environment = SchemaBuilder{}.macros_str(" \n\t").build();
    ASSERT_TRUE(environment.has_value());
    auto program = compile(policy, *environment, SCHEMA);
    ASSERT_FALSE(program.has_value());
    EXPECT_EQ(program.error().kind(), Error::Kind::Macro);
    EXPECT_NE(program.error().display().find("count_within"), std::string::npos) << program.error().display();
}

TEST(CompileErrors, OwnDefinitionReplacesTheLibrarysOfTheSameName) {
    // The policy's own `count_within` uses `previous` where the library form uses `formerly`; the
    // printed condition shows which one was applied.
    const std::string own =
        "def temporal count_within(?w, ?s) { count for ($t: Timepoint). where (previous within ?w (?s && tp($t))) };\n";
    const std::string source =
        own + temporal_policy("count_within(1h, " + REQUEST + ") >= 2 && count_distinct_within(u, 1h, "
                              "Action::\"view\"::request { requestId: u }) > 0");
    auto program = compile_default(source);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    const std::string printed = print_condition(program->scoped_monitors.at(0).condition);
    EXPECT_NE(printed.find("(previous 1h"), std::string::npos) << printed;
    // The library's `formerly` expansion of `count_within` must not appear at all.
    EXPECT_EQ(printed.find("(formerly 1h (and (pred Action::\"view\"::request (callerPrincipal principal)) (tp"),
              std::string::npos)
        << printed;
}

TEST(CompileErrors, ArrayConstantsAreRefusedAtTheFirstBlock) {
    const std::string message =
        "temporal predicate arguments cannot contain array constants (e.g. `field: [\"a\", \"b\"]`); use scalar "
        "values or `context` field references instead";
    // Both policies carry an array constant, but only this first block is reported.
    const std::string first_block = "temporal { Action::\"view\"::request { field: [\"a\", \"b\"] } }";
    struct Case {
        std::string source;
        std::string block;  // the located expression
    };
    // The second case reports only the temporal block inside the `||`, not the whole `when`
    // condition; in the third the array comes in through a macro argument, and the range is the
    // block holding the call.
    const std::vector<Case> cases = {
        {"permit(principal, action, resource) when { " + first_block + " };\n" +
             "permit(principal, action, resource) when { temporal { Action::\"edit\"::request { x: [1] } } };",
         first_block},
        {"permit(principal, action, resource) when { context.input.n > 1 || "
         "temporal { count for (t: Timepoint). where (formerly within 1h (Action::\"view\"::request { k: [1] } && "
         "tp(t))) >= 2 } };",
         "temporal { count for (t: Timepoint). where (formerly within 1h (Action::\"view\"::request { k: [1] } && "
         "tp(t))) >= 2 }"},
        {"def temporal m(?v) { Action::\"view\"::request { k: ?v } };\n"
         "permit(principal, action, resource) unless { temporal { m([1, 2]) } };",
         "temporal { m([1, 2]) }"},
    };
    for (const Case& c : cases) {
        auto program = compile_default(c.source);
        ASSERT_FALSE(program.has_value()) << c.source;
        ASSERT_EQ(program.error().kind(), Error::Kind::Cedarify) << program.error().display();
        EXPECT_EQ(program.error().display(), message);
        const CedarifyError& error = program.error().get_if<Error::Cedarify>()->error;
        ASSERT_TRUE(error.loc.has_value());
        EXPECT_EQ(*error.loc->src, c.source);
        EXPECT_EQ(covered(*error.loc), c.block);
    }
}

TEST(CompileErrors, UnexpandedCallsAreNotLookedInto) {
    // A program built straight from the reader still holds its macro calls.
    const std::string source =
        "permit(principal, action, resource) when { temporal { m(Action::\"view\"::request { k: [1] }) } };";
    auto parsed = parse_policy_source(source);
    ASSERT_TRUE(parsed.has_value());
    // Built directly from the parser's output, skipping expansion, so `m(...)` is still an
    // unexpanded call here.
    ExpandedProgram program{*parsed, default_service_schema(), share_source(source)};
    // A value means no refusal: the array inside the call's argument is not seen before expansion.
    EXPECT_TRUE(reject_array_constants(program).has_value());
}

TEST(CompileErrors, RelativizationBudgetIsPerMonitorAndTheProgramLimitGrowsWithTheInput) {
    // The default event schema pins `callerPrincipal`, so every monitor is
    // relativized; each nested `previous` doubles the rewritten condition.
    auto nested = [](int depth) {
        std::string block = REQUEST;
        for (int i = 0; i < depth; ++i) block = "previous within 1h (" + block + ")";
        return block;
    };
    // After the loop `depth` is the deepest nesting that still compiles, since the loop stops at
    // the first `depth + 1` that fails.
    int depth = 1;
    while (compile_default(temporal_policy(nested(depth + 1))).has_value()) ++depth;
    ASSERT_GT(depth, 5);
    // One monitor past the budget on its own: the error names the policy and its range covers the
    // block plus the space before its closing brace.
    auto alone = compile_default(temporal_policy(nested(depth + 1)));
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error().display(),
              "policy `policy_0`: temporal condition too large once relativized to the universal pins: more than "
              "1000000 nodes");
    const CedarifyError& located = alone.error().get_if<Error::Cedarify>()->error;
    ASSERT_TRUE(located.loc.has_value());
    EXPECT_EQ(covered(*located.loc), nested(depth + 1) + " ");

    // Monitors that each fit pass the program's limit together unless the
    // input is large enough: padded to just enough bytes they compile, with
    // one byte less they are refused by a limit of the program, not of one
    // of its (innocent) policies.
    const std::string block = nested(depth - 2);
    auto one = compile_default(temporal_policy(block));
    ASSERT_TRUE(one.has_value());
    // The pin condition (a predicate per expanded event, joined by `or`) is
    // built once for all monitors.
    const std::uint64_t pin_nodes = 2 * one->expanded_events.events.size() - 1;
    const std::uint64_t monitor_nodes = condition_node_count(one->monitors.at(0).condition);
    // One copy more than the budget holds; for instance a budget of 1,000,000 and monitors of
    // 300,000 nodes give 4 copies and 1,200,000 nodes before the pin condition.
    const std::uint64_t copies = RELATIVIZATION_NODE_BUDGET / monitor_nodes + 1;
    const std::uint64_t total = copies * monitor_nodes + pin_nodes;
    ASSERT_GT(total, RELATIVIZATION_NODE_BUDGET);
    std::string policies;
    for (std::uint64_t i = 0; i < copies; ++i) policies += temporal_policy(block);
    // Rounded up: the fewest input bytes whose allowance covers `total`; for instance 1,200,005
    // nodes at 100 per byte need 12,001 bytes.
    const std::uint64_t needed = (total + RELATIVIZED_NODES_PER_INPUT_BYTE - 1) / RELATIVIZED_NODES_PER_INPUT_BYTE;
    auto padded = [&](std::uint64_t input_bytes) {
        // Pads with a comment so policies, padding and schema together are exactly `input_bytes`
        // long: `// ` and the newline account for the 4; it assumes the policies and schema
        // already fit in that size.
        return policies + "// " + std::string(input_bytes - policies.size() - SCHEMA.size() - 4, 'x') + "\n";
    };
    auto fits = compile_default(padded(needed));
    ASSERT_TRUE(fits.has_value()) << fits.error().display();
    // The pin condition counted once plus every monitor must equal `total`, showing the pin
    // condition is not built per monitor.
    std::uint64_t built = pin_nodes;
    for (const TemporalMonitor& monitor : fits->monitors) built += condition_node_count(monitor.condition);
    EXPECT_EQ(built, total);

    // One byte fewer lowers the allowance below `total`; the refusal belongs to the whole program,
    // so it has no location and its message gives the allowance and the byte count.
    auto refused = compile_default(padded(needed - 1));
    ASSERT_FALSE(refused.has_value());
    ASSERT_EQ(refused.error().kind(), Error::Kind::Cedarify);
    EXPECT_FALSE(refused.error().get_if<Error::Cedarify>()->error.loc.has_value());
    EXPECT_EQ(refused.error().display(),
              fmt::format("temporal conditions too large once relativized to the universal pins: more than {} nodes "
                          "in all monitors, the limit for {} bytes of policy source and Cedar schema",
                          (needed - 1) * RELATIVIZED_NODES_PER_INPUT_BYTE, needed - 1));
}

// A context `levels` type levels deep: records `{ a: ... }` around `Long`.
std::string nested_record(std::size_t levels) {
    // `Long` counts as the first level, so 1 gives `Long` and 3 gives `{ a: { a: Long } }`.
    std::string type = "Long";
    for (std::size_t i = 1; i < levels; ++i) type = "{ a: " + type + " }";
    return type;
}

TEST(CompileErrors, ContextTypesNestAsDeepAsTheSchemaReaderAllowsInEitherForm) {
    // A temporal block makes every context of its actions inline.
    const std::string policy = temporal_policy(REQUEST);
    const std::string actions = "entity U; action view appliesTo { principal: U, resource: U, context: ";
    struct Case {
        std::string schema;
        std::string display;  // empty: compiles; ending in " at ", a prefix
    };
    const std::string too_deep = "event schema error: parse action schema: types nest deeper than 128 levels at ";
    // 128 levels compile whether written inline or through an alias; 129 are refused by the schema
    // reader with a location suffix; an alias adding one record around a 128-level type, and a
    // type that contains itself, are refused during augmentation.
    const Case cases[] = {
        {actions + nested_record(128) + " };", ""},
        {"type Ctx = " + nested_record(128) + "; " + actions + "Ctx };", ""},
        // The reader refuses them before compiling gets to them.
        {actions + nested_record(129) + " };", too_deep},
        {"type Ctx = " + nested_record(129) + "; " + actions + "Ctx };", too_deep},
        // Each type alone is shallow enough; together they are one too deep.
        {"type Ctx = { a: Inner }; type Inner = " + nested_record(128) + "; " + actions + "Ctx };",
         "schema augmentation failed: action `view`: context type nests deeper than 128 levels"},
        {"type Ctx = { a: { b: Ctx } }; " + actions + "Ctx };",
         "schema augmentation failed: action `view`: common type `Ctx` contains itself"},
    };
    // Three kinds of expectation: compiles, fails with a message prefix ending in ` at ` (the
    // location varies), or fails with an exact message.
    for (const Case& c : cases) {
        auto program = compile(policy, default_service_schema(), c.schema);
        if (c.display.empty()) {
            EXPECT_TRUE(program.has_value()) << c.schema.substr(0, 60) << ": " << program.error().display();
        } else if (c.display.ends_with(" at ")) {
            ASSERT_FALSE(program.has_value()) << c.schema.substr(0, 60);
            EXPECT_TRUE(program.error().display().starts_with(c.display)) << program.error().display();
        } else {
            ASSERT_FALSE(program.has_value()) << c.schema.substr(0, 60);
            EXPECT_EQ(program.error().display(), c.display);
        }
    }
}

TEST(CompileErrors, LaterStagesMapToTheirVariants) {
    struct Case {
        std::string source;
        std::string schema;
        Error::Kind kind;
        std::string display;
    };
    const std::string monitor = temporal_policy("formerly within 1h " + REQUEST);
    // One case per stage: a truncated action schema, an undeclared entity type, a non-record
    // context, a provider call whose augmentation fails with a `providers` context attribute
    // present, and a provider argument that is not an attribute path.
    const std::vector<Case> cases = {
        {monitor, "entity User; action view appliesTo {", Error::Kind::EventSchema, "event schema error: "},
        {"permit(principal, action, resource);",
         "entity User; action view appliesTo { principal: Nobody, resource: User };", Error::Kind::CedarSchema,
         "undeclared entity type(s): `Nobody`"},
        {monitor, "entity User; action view appliesTo { principal: User, resource: User, context: User };",
         Error::Kind::Cedarify, "schema augmentation failed: action `view` context is not a record type"},
        {"permit(principal, action, resource) when { a::b() };",
         "entity User; action view appliesTo { principal: User, resource: User, context: { providers: Long } };",
         Error::Kind::Cedarify, "provider schema augmentation failed: "},
        {"permit(principal, action, resource) when { a::b(action) };",
         "entity User; action view appliesTo { principal: User, resource: User };", Error::Kind::Cedarify,
         "a provider argument must be an attribute path rooted at "},
    };
    for (const Case& c : cases) {
        auto program = compile(c.source, default_service_schema(), c.schema);
        ASSERT_FALSE(program.has_value()) << c.source;
        EXPECT_EQ(program.error().kind(), c.kind) << program.error().debug();
        // Only prefixes are compared, since the tails carry details from the failing stage.
        EXPECT_TRUE(program.error().display().starts_with(c.display)) << program.error().display();
    }
}

TEST(CompileErrors, LoweringErrorsCarryTheirRange) {
    // The bare `action` argument fails lowering, and the error's range covers the whole provider
    // call.
    const std::string source = "permit(principal, action, resource) when { a::b(action) };";
    auto program = compile_default(source);
    ASSERT_FALSE(program.has_value());
    const CedarifyError& error = program.error().get_if<Error::Cedarify>()->error;
    ASSERT_TRUE(error.loc.has_value());
    EXPECT_EQ(covered(*error.loc), "a::b(action)");
}

TEST(CompileErrors, ByteOrderMarkedSourceLocatesInTheWholeText) {
    // The source begins with a UTF-8 byte order mark; the location still holds the whole text, so
    // its offsets count the mark's three bytes and the range still covers exactly `nope(1)`.
    const std::string source = "\xEF\xBB\xBFpermit(principal, action, resource) when { nope(1) };";
    auto program = compile_default(source);
    ASSERT_FALSE(program.has_value());
    const MacroError& error = program.error().get_if<Error::Macro>()->error;
    EXPECT_EQ(*error.loc.src, source);
    EXPECT_EQ(covered(error.loc), "nope(1)");
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace compile_errors_test {

TEST(CompileErrors, TemplateSlotsAreRefusedAtThePolicy) {
    // Only the second policy has a template slot, and the error's range is that whole policy
    // statement.
    const std::string source =
        "permit(principal, action, resource);\npermit(principal == ?principal, action, resource);";
    auto program = testing::compile_default(source);
    ASSERT_FALSE(program.has_value());
    ASSERT_EQ(program.error().kind(), Error::Kind::Cedarify) << program.error().debug();
    EXPECT_TRUE(program.error().display().starts_with("policy is not static (contains a template slot): "))
        << program.error().display();
    const CedarifyError& error = program.error().get_if<Error::Cedarify>()->error;
    ASSERT_TRUE(error.loc.has_value());
    EXPECT_EQ(covered(*error.loc), "permit(principal == ?principal, action, resource);");
}

TEST(CompileErrors, AnnotationKeysTheEngineRefusesAreDropped) {
    const std::string source = "@keep(\"1\") @drop(\"2\") permit(principal, action, resource);";
    auto expanded = parse_and_expand(source, default_service_schema());
    ASSERT_TRUE(expanded.has_value());
    // Rewrites the second annotation's key in the expanded program, so a key with a space and a
    // hyphen reaches `lower_and_build` without passing the parser; only `keep` survives.
    expanded->parsed.policies.at(0).annotations.at(1).key = "not an-identifier";
    auto program = lower_and_build(*expanded, testing::SCHEMA);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    EXPECT_EQ(program->policy_set.policies().at(0).annotations(), (cedar::Annotations{{"keep", "1"}}));
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace compile_errors_test {

TEST(CompileErrors, SchemaWithoutTextFormFailsToSerialize) {
    auto fragment = cedar::fragment_from_json_text(R"({"": {"entityTypes": {"E": {"shape": {
        "type": "Record", "attributes": {}, "additionalAttributes": true}}}, "actions": {}}})");
    ASSERT_TRUE(fragment.has_value()) << fragment.error().message;
    // An otherwise default program holding just this fragment is enough for `cedar_schema_text` to
    // fail with the serialize variant.
    CompiledProgram program;
    program.schema_fragment = std::move(*fragment);
    auto text = cedar_schema_text(program);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind(), Error::Kind::SchemaSerialize);
    EXPECT_TRUE(text.error().display().starts_with("serialize augmented schema: ")) << text.error().display();
}

TEST(CompileErrors, EventSchemaWithoutDecisionEventsCompilesWithNoDecisionKinds) {
    // The event schema declares only a `seen` event, so there are no decision kinds, while the
    // compiled program still holds the two expanded events the assertion counts.
    auto environment = SchemaBuilder{}.event_schema_str("event <A>::seen { who: principalType(A), }").build();
    ASSERT_TRUE(environment.has_value()) << environment.error().display();
    auto program = compile("permit(principal, action, resource);", *environment, testing::SCHEMA);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    EXPECT_TRUE(program->decision_kinds.empty());
    EXPECT_EQ(program->expanded_events.events.size(), 2u);
}

}  // namespace
}  // namespace kestrum
