/*
 * Checks how Cedar validator errors become located findings. cedar_error_span turns an error into
 * a source span, using policy ids paired by position with byte spans of each policy. cedar_finding
 * copies the validator's message, help and first label into a CedarFinding tied to the shared
 * source. cedar_validation_diagnostics runs the validator over a policy set and appends its errors
 * and warnings in the validator's own order. The fixtures build ids and spans by hand, and
 * error_of supplies a minimal error to place.
 */
#include "validate/cedar_findings.h"

#include <gtest/gtest.h>

#include "cedar/parser.h"
#include "validate_test_util.h"

namespace kestrum {
namespace cedar_findings_test {

// Builds an UnexpectedType error with no help text for the given policy id and labelled spans. The
// default message is only read by the test that passes its own.
cedar::ValidationError error_of(std::string policy_id, std::vector<cedar::LabeledSpan> spans,
                                std::string message = "for policy `x`, something") {
    return cedar::ValidationError{cedar::ValidationErrorKind::UnexpectedType, std::move(policy_id), std::move(message),
                                  std::nullopt, std::move(spans)};
}

TEST(CedarFindings, Placement) {
    const std::vector<std::string> ids{"policy_0", "policy_1", "policy_2"};
    // A ByteSpan holds start and end offsets, while the expected SourceSpan holds offset and
    // length: policy_2's {31, 50} becomes {31, 19}.
    const std::vector<ByteSpan> spans{{0, 10}, {11, 30}, {31, 50}};
    struct Case {
        const char* name;
        cedar::ValidationError error;
        SourceSpan span;
    };
    // The first label wins (14,3 over 20,2). A zero-length label is widened to one byte. With no
    // labels the whole policy is used. An id matching no entry, including one differing only in
    // case, falls back to {0, 1}.
    const Case cases[] = {
        {"first label", error_of("policy_1", {{"a", 14, 3}, {"b", 20, 2}}), {14, 3}},
        {"empty label widens to one byte", error_of("policy_1", {{std::nullopt, 17, 0}}), {17, 1}},
        {"no labels: the whole policy", error_of("policy_2", {}), {31, 19}},
        {"unknown policy", error_of("policy_9", {}), {0, 1}},
        {"id compared exactly", error_of("Policy_2", {}), {0, 1}},
    };
    // The case name is printed on failure so the failing row can be found.
    for (const auto& c : cases) EXPECT_EQ(cedar_error_span(c.error, ids, spans), c.span) << c.name;
    // An id without a span at its position.
    EXPECT_EQ(cedar_error_span(error_of("policy_2", {}), ids, {{0, 10}}), (SourceSpan{0, 1}));
    // An end before the start gives length 0.
    EXPECT_EQ(cedar_error_span(error_of("policy_0", {}), ids, {{9, 3}}), (SourceSpan{9, 0}));
}

TEST(CedarFindings, FindingKeepsTheValidatorsTexts) {
    const cedar::PolicySet none;
    const std::vector<std::string> ids{"policy_0"};
    const std::vector<ByteSpan> spans{{0, 10}};
    // The source is only carried into the finding; the location check below compares its pointer.
    const SharedSource source = share_source("permit(principal, action, resource);");
    // The policy set stays empty; the expectations below depend only on the error, the ids, the
    // spans and the source.
    const CedarValidationInput input{none, ids, spans, source};

    // The validator's "for policy" prefix must survive unchanged in the finding's message.
    cedar::ValidationError labelled = error_of("policy_0", {{"here", 3, 4}}, "for policy `policy_0`, bad");
    labelled.help = "try this";
    const CedarFinding finding = cedar_finding(labelled, input);
    EXPECT_EQ(finding.message, "for policy `policy_0`, bad");  // help is kept apart
    EXPECT_EQ(finding.help, "try this");
    EXPECT_EQ(finding.span_label, "here");
    // With a label present, its offset and length become the finding's span as they are.
    EXPECT_EQ(finding.loc.span, (SourceSpan{3, 4}));
    // Pointer equality: the finding shares the input's source object.
    EXPECT_EQ(finding.loc.src.get(), source.get());
    ASSERT_NE(finding.cause, nullptr);
    // The cause keeps the whole original error, compared field by field.
    EXPECT_EQ(*finding.cause, labelled);

    // error_of sets no help, and this label has no text, so both optional fields stay empty.
    const CedarFinding unlabelled = cedar_finding(error_of("policy_0", {{std::nullopt, 1, 2}}), input);
    EXPECT_EQ(unlabelled.span_label, std::nullopt);
    EXPECT_EQ(unlabelled.help, std::nullopt);
}

// Parses the text as templates and turns each into a static policy. It throws on a parse error, on
// a template that does not convert, or when the set rejects a policy, so a broken fixture fails
// loudly.
cedar::PolicySet policies_of(const SharedSource& source) {
    auto templates = cedar::parse_templates(source);
    if (!templates) throw std::runtime_error(templates.error().message);
    cedar::PolicySet set;
    for (const auto& t : *templates) {
        auto policy = t.to_policy();
        if (!policy || !set.add(*policy)) throw std::runtime_error("bad policy");
    }
    return set;
}

TEST(CedarFindings, ValidatorErrorsAndWarningsInOrder) {
    // The first two policies are byte for byte the same. The third compares a literal holding an
    // escaped character, and is expected to yield at least one warning.
    const std::string text =
        "permit(principal, action == App::Action::\"read\", resource) when { context.input.amount == \"x\" };\n"
        "permit(principal, action == App::Action::\"read\", resource) when { context.input.amount == \"x\" };\n"
        "permit(principal, action, resource) when { \"\\u{202E}\" == \"a\" };";
    const SharedSource source = share_source(text);
    const cedar::PolicySet set = policies_of(source);
    const std::vector<std::string> ids{"policy0", "policy1", "policy2"};
    // Each of the first two lines is 97 bytes before its newline, so the second starts at 98 and
    // the third at 196, running to the end of the text.
    const std::vector<ByteSpan> spans{{0, 97}, {98, 195}, {196, static_cast<std::uint64_t>(text.size())}};
    std::vector<Diagnostic> errors, warnings;
    cedar_validation_diagnostics({set, ids, spans, source}, testing::app_schema(), errors, warnings);

    // The reference result comes from running the validator directly; diagnostics are then
    // compared index by index, so their order must match too.
    cedar::Validator validator(testing::app_schema());
    const auto expected = validator.validate(set);
    ASSERT_EQ(errors.size(), expected.errors.size());
    // The identical first two policies give equal messages, and both must be kept rather than
    // merged.
    ASSERT_GE(errors.size(), 2u);  // equal texts in two policies are both kept
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const auto& finding = std::get<CedarFinding>(errors[i]);
        EXPECT_EQ(diagnostic_text(errors[i]), expected.errors[i].message);
        EXPECT_EQ(finding.help, expected.errors[i].help);
        // The finding's place must be what cedar_error_span computes from the same error.
        EXPECT_EQ(finding.loc.span, cedar_error_span(expected.errors[i], ids, spans));
    }
    ASSERT_EQ(warnings.size(), expected.warnings.size());
    ASSERT_FALSE(warnings.empty());
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_EQ(diagnostic_text(warnings[i]), expected.warnings[i].message);
    }
}

// With no policies, no diagnostics are produced even though a schema is given.
TEST(CedarFindings, EmptyPolicySetIsNotValidated) {
    const cedar::PolicySet none;
    const std::vector<std::string> ids;
    const std::vector<ByteSpan> spans;
    std::vector<Diagnostic> errors, warnings;
    cedar_validation_diagnostics({none, ids, spans, share_source("")}, testing::app_schema(), errors, warnings);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace kestrum
