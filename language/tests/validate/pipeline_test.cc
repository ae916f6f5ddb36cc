// End to end: policy source compiled with the default event schema, then
// validated.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/compile.h"
#include "service_schema/provider_declarations_json.h"
#include "service_schema/service_schema.h"
#include "validate/validate.h"
#include "validate_test_util.h"

namespace kestrum {
namespace pipeline_test {

// Compiles against the default service schema, with the shared test schema as the Cedar schema.
std::expected<CompiledProgram, Error> compiled(std::string_view source) {
    return compile(source, default_service_schema(), testing::APP_SCHEMA);
}

// The located text without trailing blanks (the temporal reader's node spans
// take in the blanks after them).
std::string_view located(const SourceLoc& loc) {
    // Cuts the span out of the shared source, then strips only trailing spaces, not newlines or
    // tabs.
    std::string_view text = std::string_view(*loc.src).substr(loc.span.offset, loc.span.length);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// Gets one report holding findings from the Cedar validator, the temporal window check and the
// provider check.
TEST(ValidatePipeline, FindingsOfAllThreeSources) {
    const std::string source =
        "permit(principal, action == App::Action::\"read\", resource)\n"
        "when { context.input.amount == \"x\" }\n"
        "when { temporal { formerly within 25h App::Action::\"read\"::request { input.amount: 5 } } }\n"
        "when { risk::score(context.input.amount) };\n";
    auto program = compiled(source);
    ASSERT_TRUE(program) << program.error().display();
    const ValidationReport report = validate(*program);
    const auto texts = report.error_texts();
    // Two validator findings come first, then the window finding, then the provider finding.
    ASSERT_EQ(texts.size(), 4u) << ::testing::PrintToString(texts);

    // The validator's own texts; the provider's undeclared output reads as a String.
    EXPECT_EQ(texts[0], "the types Long and String are not compatible");
    EXPECT_EQ(texts[1], "for policy `policy_0`, unexpected type: expected Bool but saw String");
    // The validator's finding points into the program's own source and keeps the validator error
    // as its cause.
    const auto& cedar = std::get<CedarFinding>(report.errors[0]);
    EXPECT_EQ(cedar.loc.src.get(), program->source.get());
    EXPECT_NE(cedar.cause, nullptr);

    // 25h is above the default event schema's 24h maximum window.
    EXPECT_EQ(texts[2],
              "temporal window `25h` exceeds the maximum allowed window `24h` set by the event schema's "
              "`max_window`; shorten this window to at most `24h`, or raise `max_window` in the event schema");
    const auto& window = std::get<LanguageFinding>(report.errors[2]);
    // The span covers the whole `formerly within` expression with its predicate, not the enclosing
    // temporal block.
    EXPECT_EQ(located(window.loc), "formerly within 25h App::Action::\"read\"::request { input.amount: 5 }");
    EXPECT_EQ(window.label, "temporal");

    // The default service schema declares no provider of that name.
    EXPECT_EQ(texts[3], "provider `risk::score` is not present in the provider declarations");
    const auto& provider = std::get<LanguageFinding>(report.errors[3]);
    EXPECT_EQ(located(provider.loc), "risk::score(context.input.amount)");
    // Any error makes the report fail.
    EXPECT_FALSE(report.passed());
}

// The first policy gives a string where an int is declared. The second names the field group
// `input` directly with an int.
TEST(ValidatePipeline, PinArgumentsAndFieldTypesAreChecked) {
    const std::string source =
        "permit(principal, action == App::Action::\"read\", resource)\n"
        "when { temporal { formerly within 1h App::Action::\"read\"::request { input.amount: \"many\" } } };\n"
        "forbid(principal, action, resource)\n"
        "when { temporal { App::Action::\"read\"::request { input: 1 } } };\n";
    auto program = compiled(source);
    ASSERT_TRUE(program) << program.error().display();
    const auto texts = validate(*program).error_texts();
    // Order follows the policies: one finding for the first, then two for the second's `input: 1`.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "argument `input.amount` of `read` expects `int` but got `string`",
                         "predicate `App::Action::\"read\"::request` mentions `input`, which is a field group, not a "
                         "field; address a field inside it (e.g. `input.<field>`)",
                         // `input` is the context's record: typing judges it too.
                         "argument `input` of `read` expects `object` but got `int`",
                     }));
}

// A pin is attached to every predicate of its event, so a request whose
// context lacks the pin's target matches none of them: it escapes the look-back.
TEST(ValidatePipeline, PinTargetsARequestMayLackAreReported) {
    // `view`'s context varies by case; `edit` always carries every target.
    const auto policy_schema = [](std::string_view view_context) {
        // Only view's context varies by case. Doubled braces are fmt escapes for literal braces.
        return fmt::format(
            "entity User;\nentity Doc;\n"
            "action view appliesTo {{ principal: User, resource: Doc, context: {} }};\n"
            "action edit appliesTo {{ principal: User, resource: Doc, "
            "context: {{ input: {{ tenant: String, meta: {{ tenant: String }} }}, output: {{ code: Long }} }} }};\n",
            view_context);
    };
    // An event schema whose request events pin `tenant` to the request's `context.input.tenant`.
    const std::string tenant_pin =
        "decision event <A>::request { input: { pin tenant: String = context.input.tenant } }";
    // The same pin, but with its target nested one record deeper, under `meta`.
    const std::string meta_pin =
        "decision event <A>::request { input: { meta: { pin tenant: String = context.input.meta.tenant } } }";
    // Builds the "may be requested without" message; only the fix text and the action vary.
    const auto finding = [](std::string_view target, std::string_view fix, std::string_view action = "view") {
        return fmt::format("action `{}` may be requested without `context.{}`, the target of a pin: such a request "
                           "matches no event under the pin, so it escapes every look-back the pin scopes; {}",
                           action, target, fix);
    };
    // Builds the message for a target that an action cannot carry at all, with the reason in
    // parentheses.
    const auto unresolved = [](std::string_view pin, std::string_view target, std::string_view why,
                               std::string_view action = "view") {
        return fmt::format("pin `{}` targets `context.{}`, which action `{}` cannot carry ({}): its requests match "
                           "no event under the pin, so they escape every look-back the pin scopes",
                           pin, target, action, why);
    };
    // A counting look-back over bare timepoints, with no event predicate to take arguments.
    const std::string look_back_without_predicates = "(count for (t: Timepoint). where formerly within 1m tp(t)) > 2";
    struct Case {
        std::string name;
        std::string view_context;
        std::string event_schema;  // empty: the built-in one
        std::string predicate_args;
        std::vector<std::string> errors;
        std::string condition = {};  // empty: a count of views with `predicate_args`
    };
    // Optional steps along a pin target's path are reported with every step to make required.
    // Required targets, scope targets, user-written arguments and the built-in schema give
    // nothing. Without a predicate, a target an action cannot carry is reported by pin and action.
    // A target no context declares is left to field access.
    const std::vector<Case> cases = {
        {"optional target",
         "{ input: { tenant?: String } }",
         tenant_pin,
         "",
         {"action `view` may be requested without `context.input.tenant`, the target of a pin: such a request "
          "matches no event under the pin, so it escapes every look-back the pin scopes; declare "
          "`context.input.tenant` required"}},
        {"required target", "{ input: { tenant: String } }", tenant_pin, "", {}},
        {"optional record along the path",
         "{ input: { meta?: { tenant: String } } }",
         meta_pin,
         "",
         {finding("input.meta.tenant", "declare `context.input.meta` required")}},
        {"optional input, required field",
         "{ input?: { tenant: String } }",
         tenant_pin,
         "",
         {finding("input.tenant", "declare `context.input` required")}},
        {"every optional step named",
         "{ input?: { tenant?: String } }",
         tenant_pin,
         "",
         {finding("input.tenant", "declare `context.input`, `context.input.tenant` required")}},
        // Two pins on one target: one finding at the predicate.
        {"one finding per place",
         "{ input: { tenant?: String } }",
         "decision event <A>::request { input: { pin tenant: String = context.input.tenant }, "
         "pin again: String = context.input.tenant }",
         "",
         {finding("input.tenant", "declare `context.input.tenant` required")}},
        // Whether or not declared required, for both actions.
        {"outputs are never requested",
         "{ input: { tenant: String }, output?: { code: Long } }",
         "decision event <A>::request { pin code: Long = context.output.code }",
         "",
         {finding("output.code", "no request carries `context.output`; pin a field of the request", "edit"),
          finding("output.code", "no request carries `context.output`; pin a field of the request")}},
        {"scope target",
         "{ input: { tenant?: String } }",
         "decision event <A>::request { pin callerResource: resourceType(A) = resource, ...inputs(A) }",
         "",
         {}},
        // The built-in schema pins `principal` only.
        {"built-in event schema", "{ input: { tenant?: String } }", "", "", {}},
        // Written by the user, a comparison can be guarded; only pins are implicit.
        {"user-written argument",
         "{ input: { tenant?: String } }",
         "",
         "input.tenant: context.input.tenant",
         {}},
        // Without a predicate, a look-back is judged under the pins every event declares.
        {"no predicate",
         "{ input: { tenant?: String } }",
         tenant_pin + " event <A>::response { input: { pin tenant: String = context.input.tenant } }",
         "",
         {finding("input.tenant", "declare `context.input.tenant` required")},
         "exists (t: Timepoint). formerly within 1h tp(t)"},
        {"no predicate, required target",
         "{ input: { tenant: String } }",
         tenant_pin,
         "",
         {},
         "exists (t: Timepoint). formerly within 1h tp(t)"},
        // Nor when no request has the target: named with the pin, for each
        // action that lacks it (`edit` has it).
        {"no predicate, missing field",
         "{ input: { other: String } }",
         tenant_pin,
         "",
         {unresolved("input.tenant", "input.tenant", "`context.input` has no field `tenant`")},
         look_back_without_predicates},
        {"no predicate, entity-typed input",
         "{ input: User }",
         tenant_pin,
         "",
         {unresolved("input.tenant", "input.tenant", "`context.input` is not a record")},
         look_back_without_predicates},
        {"no predicate, no input",
         "{ }",
         tenant_pin,
         "",
         {unresolved("input.tenant", "input.tenant", "its context has no field `input`")},
         look_back_without_predicates},
        {"no predicate, outputs declared or not",
         "{ input: { tenant: String } }",
         "decision event <A>::request { output: { pin code: Long = context.output.code } }",
         "",
         {finding("output.code", "no request carries `context.output`; pin a field of the request", "edit"),
          unresolved("output.code", "output.code", "its context has no field `output`")},
         look_back_without_predicates},
        {"unresolved target left to field access",
         "{ input: { } }",
         tenant_pin,
         "",
         {"in a request for `view`: record has no field `tenant` in `context.input.tenant` path"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SchemaBuilder builder;
        // An empty event schema leaves the builder's built-in one in place.
        if (!c.event_schema.empty()) builder.event_schema_str(c.event_schema);
        auto service = build_service_schema(std::move(builder));
        ASSERT_TRUE(service) << service.error().display();
        // By default, counts view requests in the last minute, with the case's predicate
        // arguments, often none.
        const std::string condition =
            c.condition.empty()
                ? fmt::format("(count_within(1m, Action::\"view\"::request{{ {} }})) > 2", c.predicate_args)
                : c.condition;
        const std::string source =
            fmt::format("permit(principal, action, resource)\nunless temporal {{ {} }};\n", condition);
        // Each case compiles the same policy shape against its own Cedar schema, through
        // view_context.
        auto program = compile(source, *service, policy_schema(c.view_context));
        ASSERT_TRUE(program) << program.error().display();
        // Both the exact messages and their order must match.
        EXPECT_EQ(validate(*program).error_texts(), c.errors);
    }
}

// A look-back without predicates stands for every event, so a pin target is
// judged for every action the rule applies to: one finding per pin and per
// action that cannot carry the target, each naming both. At a predicate the
// pins are its arguments, reported by field access at that predicate, once
// for the actions that find it.
TEST(ValidatePipeline, UnresolvedPinTargetsAreNamedPerPinAndAction) {
    // view lacks both tenant and region, list lacks tenant only, and edit carries both.
    const std::string policy_schema =
        "entity User;\nentity Doc;\n"
        "action view appliesTo { principal: User, resource: Doc, context: { input: { other: String } } };\n"
        "action list appliesTo { principal: User, resource: Doc, context: { input: { region: String } } };\n"
        "action edit appliesTo { principal: User, resource: Doc, "
        "context: { input: { tenant: String, region: String } } };\n";
    const std::string tenant_pin =
        "decision event <A>::request { input: { pin tenant: String = context.input.tenant } }";
    // Two pins on different fields of `input`, so each can be missing on its own.
    const std::string two_pins =
        "decision event <A>::request { input: { pin tenant: String = context.input.tenant, "
        "pin region: String = context.input.region } }";
    // The pin name fills all three `{0}` slots: the pin, its target and the missing field.
    const auto unresolved = [](std::string_view pin, std::string_view action) {
        return fmt::format("pin `input.{0}` targets `context.input.{0}`, which action `{1}` cannot carry "
                           "(`context.input` has no field `{0}`): its requests match no event under the pin, so "
                           "they escape every look-back the pin scopes",
                           pin, action);
    };
    const std::string any_event = "(count for (t: Timepoint). where formerly within 1m tp(t)) > 2";
    struct Case {
        std::string name;
        std::string event_schema;
        std::string scope;
        std::string condition;
        std::vector<std::string> errors;
    };
    // Findings are grouped per pin in declaration order, and within a pin list comes before view.
    // The scope drops actions from the check. At a predicate, one field-access finding names the
    // actions joined with "or".
    const std::vector<Case> cases = {
        {"two actions lack the target", tenant_pin, "action", any_event,
         {unresolved("tenant", "list"), unresolved("tenant", "view")}},
        {"the scope leaves one", tenant_pin, "action in [Action::\"view\", Action::\"edit\"]", any_event,
         {unresolved("tenant", "view")}},
        {"the scope leaves none", tenant_pin, "action == Action::\"edit\"", any_event, {}},
        {"two pins", two_pins, "action", any_event,
         {unresolved("tenant", "list"), unresolved("tenant", "view"), unresolved("region", "view")}},
        {"at a predicate", tenant_pin, "action", "(count_within(1m, Action::\"view\"::request{})) > 2",
         {"in a request for `list` or `view`: record has no field `tenant` in `context.input.tenant` path"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SchemaBuilder builder;
        // Every case sets its own event schema, unlike the built-in one used in the test above.
        builder.event_schema_str(c.event_schema);
        auto service = build_service_schema(std::move(builder));
        ASSERT_TRUE(service) << service.error().display();
        const std::string source =
            fmt::format("permit(principal, {}, resource)\nunless temporal {{ {} }};\n", c.scope, c.condition);
        auto program = compile(source, *service, policy_schema);
        ASSERT_TRUE(program) << program.error().display();
        EXPECT_EQ(validate(*program).error_texts(), c.errors);
    }
}

// Same predicate shape as the first test, but with an int argument and a window under 24h, so no
// finding at all is expected.
TEST(ValidatePipeline, CleanProgramPasses) {
    const std::string source =
        "permit(principal, action == App::Action::\"read\", resource)\n"
        "when { temporal { formerly within 1h App::Action::\"read\"::request { input.amount: 5 } } };\n";
    auto program = compiled(source);
    ASSERT_TRUE(program) << program.error().display();
    const ValidationReport report = validate(*program);
    EXPECT_TRUE(report.passed()) << ::testing::PrintToString(report.error_texts());
}

TEST(ValidatePipeline, ProviderCallsAgainstTheirDeclarations) {
    // One provider taking a single string and returning a string, whose only declared method is
    // `lower`.
    auto declarations = provider_declarations_from_json(R"({"availableProviders": {
        "risk::score": {
          "argumentTypes": [{"type": "string"}],
          "outputType": {"type": "string"},
          "availableMethods": {"lower": {"argumentTypes": [], "outputType": {"type": "string"},
                                         "inputType": {"type": "string"}}}
        }}})");
    ASSERT_TRUE(declarations) << declarations.error();
    // A service schema built from these declarations alone.
    auto schema = build_service_schema(SchemaBuilder{}.provider_declarations(*declarations));
    ASSERT_TRUE(schema) << schema.error().display();
    const std::string source =
        "permit(principal, action == App::Action::\"read\", resource)\n"
        "when { risk::score(5).lower().ghost() == \"a\" && risk::score(\"ok\").lower() == \"b\" };\n";
    auto program = compile(source, *schema, testing::APP_SCHEMA);
    ASSERT_TRUE(program) << program.error().display();
    const ValidationReport report = validate(*program);
    std::vector<std::string> providers;
    std::vector<std::string> places;
    for (const auto& entry : report.errors) {
        const auto* finding = std::get_if<LanguageFinding>(&entry);
        // Only language findings labelled "provider" are gathered; other entries in the report are
        // skipped.
        if (finding == nullptr || finding->label != "provider") continue;
        providers.push_back(finding->message);
        places.emplace_back(located(finding->loc));
    }
    // Exactly two findings, both from the first call; the well-formed second call adds none.
    EXPECT_EQ(providers, (std::vector<std::string>{
                             "provider `risk::score`: argument of type `integer` does not match the declared `string`",
                             "provider `risk::score`: method `ghost` is not declared (declared methods on "
                             "`risk::score` are: lower)",
                         }));
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0], "risk::score(5)");
    // The argument finding covers just the call, while the method finding covers the chain up to
    // `ghost()`.
    EXPECT_EQ(places[1], "risk::score(5).lower().ghost()");
}

// Nodes that a macro call brings in count in the text of the macro's
// definition, not in the policy: their findings are located at the call.
TEST(ValidatePipeline, FindingsInsideMacroBodiesAreLocatedAtTheCall) {
    struct Case {
        std::string source;
        std::vector<std::string> located;  // per finding, in report order
    };
    // Each case holds one window above the 24h maximum: in the built-in macro, in the policy's own
    // macro, and in an argument to a macro call.
    const std::vector<Case> cases = {
        // A macro of the built-in library: its text is no part of the source.
        {R"(permit(principal,action,resource) when temporal{(count_within(48h,App::Action::"read"::request{}))>1};)",
         {R"(count_within(48h,App::Action::"read"::request{}))"}},
        // The policy's own definition: found at the call, not in the definition.
        {"def temporal seen_within(?w, ?s) { formerly within ?w ?s };\n"
         "permit(principal, action == App::Action::\"read\", resource)\n"
         "when { temporal { seen_within(30h, App::Action::\"read\"::request {}) } };",
         {"seen_within(30h, App::Action::\"read\"::request {})"}},
        // An argument keeps its own place inside the call.
        {"permit(principal, action == App::Action::\"read\", resource)\n"
         "when { temporal { (count_within(1h, App::Action::\"read\"::request {} && formerly within 30h "
         "App::Action::\"write\"::request {})) > 1 } };",
         {"formerly within 30h App::Action::\"write\"::request {}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto program = compiled(c.source);
        ASSERT_TRUE(program) << program.error().display();
        const ValidationReport report = validate(*program);
        std::vector<std::string> located_texts;
        for (const auto& error : report.errors) {
            // std::get throws unless every finding here is a language finding.
            const auto& finding = std::get<LanguageFinding>(error);
            // The span must fall inside the policy text, not past it into some macro definition.
            ASSERT_LE(finding.loc.span.offset + finding.loc.span.length, c.source.size()) << finding.message;
            located_texts.emplace_back(located(finding.loc));
        }
        // Spans are compared in report order, with the texts printed on failure.
        EXPECT_EQ(located_texts, c.located) << ::testing::PrintToString(report.error_texts());
    }
}

// A macro's plain binder over the caller's variable is found before
// expansion and reported first, at the call, under the label "macro"; what it
// does to the caller's own predicates follows. The call may stand above the
// definition.
TEST(ValidatePipeline, MacroCapturesComeFirstAtTheCall) {
    // The argument uses `d`, which the caller binds as a String.
    const std::string call = "noted_and(formerly within 1h App::Action::\"write\"::request { input.amount: d })";
    // The macro binds its own `d` around `?s`, so the caller's `d` in the argument would be
    // captured.
    const std::string definition =
        "def temporal noted_and(?s) { exists (d: App::Doc). (formerly within 1h App::Action::\"read\"::request { "
        "callerResource: d } && ?s) };\n";
    // The caller uses its `d` in its own predicate and in the macro argument.
    const std::string policy =
        "permit(principal, action, resource);\n"
        "forbid(principal, action == App::Action::\"write\", resource) when { temporal { exists (d: String). "
        "(App::Action::\"write\"::request { input.amount: d } && " + call + ") } };\n";
    // With `$d` the macro's binder stays its own, and the program must pass.
    for (const bool own_binder : {false, true}) {
        const std::string written =
            own_binder ? "def temporal noted_and(?s) { exists ($d: App::Doc). (formerly within 1h "
                         "App::Action::\"read\"::request { callerResource: $d } && ?s) };\n"
                       : definition;
        // The definition is appended after the policies.
        auto program = compiled(policy + written);
        ASSERT_TRUE(program) << program.error().display();
        const ValidationReport report = validate(*program);
        if (own_binder) {
            EXPECT_TRUE(report.passed()) << ::testing::PrintToString(report.error_texts());
            continue;
        }
        // The capture finding and at least one finding caused by it.
        ASSERT_GE(report.errors.size(), 2u);
        const auto& capture = std::get<LanguageFinding>(report.errors[0]);
        EXPECT_EQ(capture.message,
                  "macro `noted_and` would capture the caller's variable `d`: its binder `exists (d: App::Doc)` "
                  "encloses `?s`, and the argument given for `?s` uses `d`; write `$d` in `noted_and` so that the "
                  "binder stays the macro's own");
        EXPECT_EQ(capture.label, "macro");
        EXPECT_EQ(located(capture.loc), call);
        EXPECT_TRUE(capture.help.has_value());
        // Captured, the argument's `d` is read as App::Doc where `input.amount` expects a string.
        EXPECT_EQ(report.error_texts()[1], "argument `input.amount` of `write` expects `string` but got `Doc`");
    }
}

// An empty source compiles, and its report holds neither errors nor warnings.
TEST(ValidatePipeline, EmptySourcePasses) {
    auto program = compiled("");
    ASSERT_TRUE(program) << program.error().display();
    const ValidationReport report = validate(*program);
    EXPECT_TRUE(report.errors.empty());
    EXPECT_TRUE(report.warnings.empty());
}

}  // namespace
}  // namespace kestrum
