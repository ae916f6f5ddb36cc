/*
 * Tests validate() on programs assembled by hand: Cedar text, temporal monitors and provider calls
 * are placed straight into a CompiledProgram, skipping compile. Each report is then checked for
 * its error texts and their order, its warnings, its pass flag and its spans. The report must
 * still hold the source text after the program is gone. One test feeds real policies through
 * compile() to check that a required `output` attribute is treated as optional when validating.
 */
#include "validate/validate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/compile.h"
#include "cedar/parser.h"
#include "defaults.h"
#include "validate/provider_checks.h"
#include "validate_test_util.h"

namespace kestrum {
namespace validate_test {

using testing::monitor_of;

// A program put together by hand: Cedar policies parsed straight from
// `cedar_text` (ids "policy0", ...), monitors and provider calls as given.
CompiledProgram program_of(const std::string& cedar_text, std::vector<TemporalMonitor> monitors = {},
                           std::vector<ResolvedProviderCall> calls = {}) {
    // Each parsed template becomes one policy. Any parse or add failure throws, so a malformed
    // fixture fails the test instead of producing a partial program.
    CompiledProgram program;
    program.source = share_source(cedar_text);
    auto templates = cedar::parse_templates(program.source);
    if (!templates) throw std::runtime_error(templates.error().message);
    for (const auto& t : *templates) {
        auto policy = t.to_policy();
        if (!policy || !program.policy_set.add(*policy)) throw std::runtime_error("bad policy");
        program.policy_ids.push_back(t.id());
        // The text is not split per policy, so every policy gets a span covering the whole source.
        program.policy_spans.push_back(ByteSpan{0, static_cast<std::uint64_t>(cedar_text.size())});
    }
    program.schema = testing::app_schema();
    program.expanded_events = testing::events_of(DEFAULT_EVENT_SCHEMA);
    program.scoped_monitors = std::move(monitors);
    // Both monitor lists get the same monitors.
    program.monitors = program.scoped_monitors;
    program.provider_calls = std::move(calls);
    return program;
}

// No declaration or methods are set, so validate reports `risk::score` as undeclared (see the
// third expected error below).
ResolvedProviderCall provider_call(std::uint64_t start, std::uint64_t end) {
    ResolvedProviderCall call;
    call.path = {"risk", "score"};
    call.key = "policy0_p_0";
    call.start = start;
    call.end = end;
    return call;
}

// `context.input.amount` is Long for App read, so comparing it with a String literal gives the
// Cedar type error.
const char* const BAD_CEDAR =
    "permit(principal, action == App::Action::\"read\", resource) when { context.input.amount == \"x\" };";

TEST(Validate, ReportOrderFollowsTheSourceOfTheFinding) {
    // The monitor "1 == 1" at offset 5 does not vary with time, and the provider call is
    // undeclared. Together with BAD_CEDAR that makes three errors from three sources.
    const CompiledProgram program = program_of(BAD_CEDAR, {monitor_of("1 == 1", {}, 5)}, {provider_call(2, 9)});
    const ValidationReport report = validate(program);
    const auto texts = report.error_texts();
    // Cedar findings come first, then temporal, then provider, whatever order the inputs were
    // built in.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "the types Long and String are not compatible");
    EXPECT_EQ(texts[1], "this `when`/`unless` conjunct does not vary with the current timepoint; it monitors nothing");
    EXPECT_EQ(texts[2], "provider `risk::score` is not present in the provider declarations");
    EXPECT_FALSE(report.passed());
    EXPECT_TRUE(report.warnings.empty());

    const auto& temporal = std::get<LanguageFinding>(report.errors[1]);
    EXPECT_EQ(temporal.label, "temporal");
    // Here the second span field is a length: the six-character monitor text at offset 5 gives {5,
    // 6}.
    EXPECT_EQ(temporal.loc.span, (SourceSpan{5, 6}));
    const auto& provider = std::get<LanguageFinding>(report.errors[2]);
    EXPECT_EQ(provider.label, "provider");
    EXPECT_EQ(provider.help, "check the `availableProviders` in your provider declarations JSON");
    // The call runs from 2 to 9, so its span is {2, 9 - 2} = {2, 7}.
    EXPECT_EQ(provider.loc.span, (SourceSpan{2, 7}));
}

TEST(Validate, WarningsAloneStillPass) {
    // The escaped character in the string literal draws a Cedar warning but no error, so the
    // report still passes.
    const CompiledProgram program = program_of("permit(principal, action, resource) when { \"\\u{202E}\" == \"a\" };");
    const ValidationReport report = validate(program);
    EXPECT_TRUE(report.passed());
    EXPECT_FALSE(report.warnings.empty());
    EXPECT_TRUE(std::holds_alternative<CedarWarning>(report.warnings.front()));
}

TEST(Validate, EmptyProgramGivesAnEmptyReport) {
    // Empty text yields no templates, so no policies, spans or monitors exist to check.
    const ValidationReport report = validate(program_of(""));
    EXPECT_TRUE(report.passed());
    EXPECT_TRUE(report.errors.empty());
    EXPECT_TRUE(report.warnings.empty());
}

// The report is assigned inside a scope that destroys the program. A live weak pointer afterwards
// shows the report's locations share ownership of the source.
TEST(Validate, ReportOutlivesItsProgram) {
    ValidationReport report;
    std::weak_ptr<const std::string> source;
    {
        const CompiledProgram program = program_of(BAD_CEDAR, {monitor_of("1 == 1", {}, 5)});
        source = program.source;
        report = validate(program);
    }
    ASSERT_FALSE(source.expired());
    // Without a provider call only the Cedar and temporal errors remain.
    ASSERT_EQ(report.errors.size(), 2u);
    EXPECT_EQ(*std::get<CedarFinding>(report.errors[0]).loc.src, BAD_CEDAR);
}

TEST(Validate, ProviderSpansShiftByTheirOffset) {
    ResolvedProviderCall call = provider_call(2, 9);
    call.span_offset = 100;
    ProviderDeclaration declaration;
    declaration.output_type.type = "long";
    call.declaration = declaration;
    call.methods = {ProviderMethod{"contains", {}, 10, 20}};
    // The single finding lies at the method span 10..20 moved by span_offset 100, giving 110..120.
    const auto findings = check_provider_call({call});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].start, 110u);
    EXPECT_EQ(findings[0].end, 120u);
}

// `output` is declared required, yet validation treats it as optional. A bare read fails, a `has`
// guard passes, and a response-event pattern inside `temporal` passes.
TEST(Validate, ADeclaredOutputIsOptionalAsNoRequestCarriesIt) {
    // Response events carry `output`, typed as declared; a request never
    // does, so a condition must ask for it first.
    constexpr std::string_view schema =
        "entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
        "context: { input: { note?: String }, output: { ok: Bool } } };";
    struct Case {
        const char* condition;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"when { !context.output.ok }",
         {"for policy `policy_0`, unable to guarantee safety of access to optional attribute `output` in context "
          "for Action::\"view\""}},
        {"when { context has output && !context.output.ok }", {}},
        {"when temporal { formerly within 1h Action::\"view\"::response{ output.ok: false } }", {}},
    };
    for (const auto& c : cases) {
        // Each condition is spliced into one forbid policy.
        const std::string policies = fmt::format("forbid(principal, action, resource) {};", c.condition);
        auto program = compile(policies, default_service_schema(), schema);
        ASSERT_TRUE(program) << program.error().display();
        EXPECT_EQ(validate(*program).error_texts(), c.errors) << c.condition;
        // The printed schema stays as declared.
        const cedar::ResolvedAttribute* output =
            program->schema.actions().begin()->second.context->find("output");
        ASSERT_NE(output, nullptr);
        EXPECT_TRUE(output->required);
    }
}

}  // namespace
}  // namespace kestrum
