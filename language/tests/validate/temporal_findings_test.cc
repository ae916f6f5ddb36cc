/*
 * Tests how temporal findings become diagnostics. It checks the hint text attached to each
 * FindingKind, how render_temporal_finding builds a LanguageFinding and its span, and that
 * temporal_diagnostics yields nothing for no monitors. The hint constants are the exact expected
 * texts and are compared verbatim. One test compiles and validates whole policies whose action
 * names and literals are taken from HINT_WORDS. It checks that the help text is set by the
 * finding's kind, whatever words appear in the message.
 */
#include "validate/temporal_findings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/compile.h"
#include "service_schema/service_schema.h"
#include "validate/validate.h"
#include "validate_test_util.h"

namespace kestrum {
namespace temporal_findings_test {

// Each hint below must match temporal_hint's text for its kind character for character, so
// rewording a hint means changing its constant here.
const char* const HINT_NUMERIC =
    "ordering comparisons (<, <=, >, >=) require both operands to be Long or decimal; use == or != for non-numeric "
    "equality";
const char* const HINT_EQUALITY =
    "== and != compare values of the same type; check that both sides resolve to the same schema type (e.g. both "
    "String, both Long)";
const char* const HINT_ARGUMENT =
    "predicate field types are inferred from the event schema; check that the value matches the declared type for "
    "this field";
const char* const HINT_SUM =
    "only `Long` fields can be summed; use `count for (\u2026)` to tally matching rows, or sum a `Long`-typed field. "
    "This matches Cedar, whose +, -, * operate only on Long.";
const char* const HINT_UNKNOWN_ENTITY =
    "entity types must be declared in the Cedar schema; check the spelling and namespace";
const char* const HINT_ENUM =
    "enum entity types restrict their ids to a fixed set declared in the schema; use one of the permitted values";
const char* const HINT_CONTEXT_INPUT =
    "temporal conditions access context fields as `context.input.<field>`; output fields are accessed via a "
    "resolved-predicate binding";
const char* const HINT_INPUT_FIELD =
    "check the field name against the action's input type declaration in the Cedar schema";
const char* const HINT_RECORD =
    "the path traverses into a record type that does not declare this field; check the nested record structure in "
    "the schema";
const char* const HINT_NON_RECORD =
    "dot-access (`.field`) is only valid on record types; the preceding segment resolves to a scalar or entity, not "
    "a record";
const char* const HINT_WINDOW =
    "every temporal `within` window is capped by the event schema's `max_window` (default 24h); either shorten this "
    "window or raise the cap with a `max_window = <interval>` directive at the top of the event schema";
const char* const HINT_TP =
    "`tp(t)` binds `t` to the current timepoint index; declare the binder as `Timepoint` (`exists (t: Timepoint)` "
    "or `for (t: Timepoint)`), and use a separate variable for data fields";
const char* const HINT_VARY =
    "every temporal conjunct must reference at least one event (predicate match, `formerly`, `previous`, or `tp`); "
    "a conjunct that depends only on `context` is a static guard and belongs in a Cedar `when { \u2026 }` clause "
    "instead";
const char* const HINT_EVENT =
    "check the action name and event kind; event kinds are typically `request` or `response` and derive from the "
    "schema";
const char* const HINT_FIELD =
    "check the field name against the event schema; the declared fields are listed in the error above";
const char* const HINT_EXISTS =
    "an `exists` variable must appear in a positive predicate field binding, `tp(var)`, or `(agg) == var` within "
    "the body";
const char* const HINT_ORDER =
    "filters (ordering comparisons and negations) require their variables to be bound by an earlier conjunct in the "
    "same `&&` chain; reorder so the binding predicate comes first";
const char* const HINT_AGGREGATE =
    "aggregates (`sum`/`count`) can only appear directly as one side of a comparison (e.g. `(count \u2026) == n`), "
    "not nested inside other terms or passed as predicate arguments";
const char* const HINT_DOMAIN =
    "the `sum` bound variable must be declared in the `for` list so its values are collected for aggregation";
const char* const HINT_FREE =
    "every free variable in a `where` body must be bound by the `for` list or an enclosing `exists`; add it to "
    "`for`";

const char* const HINT_NEVER_EQUAL =
    "values of different types are never equal, as in Cedar, whose validator rejects such a comparison; compare a "
    "field with a value of its declared type. A string literal beside a field declared `ipaddr`, `datetime` or "
    "`duration` is read as that type, and a binder bound at such a field may be declared with it (`exists (a: "
    "ipaddr)`)";
const char* const HINT_SPELLING =
    "a string literal beside a field declared `ipaddr`, `datetime` or `duration` is read as that type, as a "
    "request's value is, and must spell one of its values: an address such as \"10.0.0.1\" or \"10.0.0.0/24\", an "
    "instant such as \"2024-01-01\" or \"2024-01-01T12:00:00Z\", a duration such as \"1h30m\"";
const char* const HINT_PIN_TARGET =
    "a look-back without predicates is judged under the pins every event declares, for every action the rule "
    "applies to; declare the pin's target, required, in the context of each such action, or narrow the rule's "
    "actions";

TEST(TemporalHints, EachKindHasItsHint) {
    // Plain maps to no hint. Each other listed kind maps to exactly its constant, and the kind's
    // integer value names a failing case.
    const std::pair<FindingKind, const char*> cases[] = {
        {FindingKind::Plain, nullptr},
        {FindingKind::Ordering, HINT_NUMERIC},
        {FindingKind::Equality, HINT_EQUALITY},
        {FindingKind::Argument, HINT_ARGUMENT},
        {FindingKind::Summand, HINT_SUM},
        {FindingKind::UnknownEntityType, HINT_UNKNOWN_ENTITY},
        {FindingKind::EnumId, HINT_ENUM},
        {FindingKind::ContextInputForm, HINT_CONTEXT_INPUT},
        {FindingKind::InputField, HINT_INPUT_FIELD},
        {FindingKind::MissingRecordField, HINT_RECORD},
        {FindingKind::NotRecord, HINT_NON_RECORD},
        {FindingKind::WindowExceeds, HINT_WINDOW},
        {FindingKind::TpNotTimepoint, HINT_TP},
        {FindingKind::DoesNotVary, HINT_VARY},
        {FindingKind::UndeclaredEvent, HINT_EVENT},
        {FindingKind::UndeclaredField, HINT_FIELD},
        {FindingKind::ExistsUnrestricted, HINT_EXISTS},
        {FindingKind::FilterUnrestricted, HINT_ORDER},
        {FindingKind::AggregatePosition, HINT_AGGREGATE},
        {FindingKind::SummandNotInFor, HINT_DOMAIN},
        {FindingKind::BodyVariableUnbound, HINT_FREE},
        {FindingKind::NeverEqual, HINT_NEVER_EQUAL},
        {FindingKind::SpellsNothing, HINT_SPELLING},
        {FindingKind::UnresolvedPinTarget, HINT_PIN_TARGET},
    };
    for (const auto& [kind, hint] : cases) {
        if (hint == nullptr) {
            EXPECT_EQ(temporal_hint(kind), std::nullopt) << static_cast<int>(kind);
        } else {
            EXPECT_EQ(temporal_hint(kind), hint) << static_cast<int>(kind);
        }
    }
}

// The words the hints were once chosen by, each of which a schema's author
// may give an action (and an author of a policy a literal).
const char* const HINT_WORDS[] = {
    "comparison requires numeric operands",
    "equality requires both sides to have the same type",
    "argument `",
    "expects",
    "cannot sum `",
    "unknown entity type",
    "is an enum entity type",
    "not one of its permitted",
    "must be of the form `context.input.<field>`",
    "has no input field",
    "record has no field",
    "accesses a field of a non-record type",
    "exceeds the maximum allowed window",
    "a `tp` variable must be declared `Timepoint`",
    "does not vary with the current timepoint",
    "does not name a declared event",
    "mentions field",
    "which is not declared",
    "not range-restricted",
    "exists",
    "not range-restricted by a preceding conjunct",
    "aggregate",
    "immediate operand",
    "not in its `for` domain",
    "used in the aggregation body but is bound by neither",
    "are never equal, so the",
    "spells no `",
    "; it matches nothing",
    "pin `",
    "which action `",
};

TEST(TemporalHints, FollowTheKindWhateverNamesFillTheMessage) {
    // The rule applies to an action named by the words and to `ok`, which
    // declares its fields otherwise: what holds for the first only names it.
    // Findings that name nothing chosen by an author are left out.
    struct Case {
        const char* condition;  // {0}: the words
        const char* marker;     // a part of the finding's own text
        const char* hint;       // null: none
    };
    // `{0}` is replaced by the words, and `{{`/`}}` become literal braces after formatting. Each
    // condition provokes a finding whose own text contains the marker. The field-group case
    // expects no hint at all.
    const Case cases[] = {
        {"formerly within 1h Action::\"{0}\"::request {{ input.n: \"x\" }}", "argument `input.n` of",
         HINT_ARGUMENT},
        {"context.input.r.x == 1", "has no field `x` in `context.input.r.x` path", HINT_RECORD},
        {"context.input.n.x == 1", "`x` accesses a field", HINT_NON_RECORD},
        {"formerly within 1h Action::\"{0}\"::audit {{}}", "derived for action", HINT_EVENT},
        {"formerly within 1h Action::\"{0}\"::request {{ nope: 1 }}", "mentions field `nope`", HINT_FIELD},
        {"formerly within 1h Action::\"{0}\"::request {{ input: 1 }}", "which is a field group", nullptr},
        {"context.input.ip == context.input.q", "compares values of types `ipaddr` and `String`", HINT_NEVER_EQUAL},
        {"formerly within 1h Action::\"{0}\"::request {{ input.ip: \"{0}\" }}", "`input.ip` is declared `ipaddr`",
         HINT_SPELLING},
        {"formerly within 1h Action::\"ok\"::request {{ input.q: Color::\"{0}\" }}", "`Color` is an enum",
         HINT_ENUM},
    };
    for (const char* words : HINT_WORDS) {
        // The worded action and `ok` declare the same input names with different types. For
        // example, `n.x` is not a record access on the worded action but is valid on `ok`, so the
        // finding names only the worded action. Color is an enum admitting only "red".
        const std::string schema = fmt::format(
            "entity U; entity Color enum [\"red\"];\n"
            "action \"{}\" appliesTo {{ principal: U, resource: U, context: {{ input: {{ s: String, n: Long, "
            "r: {{ y: Long }}, ip: ipaddr, q: String }} }} }};\n"
            "action ok appliesTo {{ principal: U, resource: U, context: {{ input: {{ s: Long, n: {{ x: Long }}, "
            "r: {{ x: Long }}, ip: String, q: String }} }} }};\n",
            words);
        for (const Case& c : cases) {
            // fmt::runtime is needed because the condition template is a runtime string, not a
            // compile-time format.
            const std::string policy = fmt::format(
                "permit(principal, action in [Action::\"{}\", Action::\"ok\"], resource) when temporal {{ {} }};",
                words, fmt::format(fmt::runtime(c.condition), words));
            // compile must succeed, because the findings under test come from validate, not from
            // the parser.
            auto program = compile(policy, default_service_schema(), schema);
            ASSERT_TRUE(program) << policy << "\n" << program.error().display();
            const ValidationReport report = validate(*program);
            std::size_t named = 0;
            for (const Diagnostic& entry : report.errors) {
                const auto* finding = std::get_if<LanguageFinding>(&entry);
                // Only language findings whose message contains both the words and the case's
                // marker are checked. Other findings from the same policy are skipped.
                if (finding == nullptr || finding->message.find(words) == std::string::npos ||
                    finding->message.find(c.marker) == std::string::npos) {
                    continue;
                }
                ++named;
                if (c.hint == nullptr) {
                    EXPECT_EQ(finding->help, std::nullopt) << finding->message;
                } else {
                    EXPECT_EQ(finding->help, c.hint) << finding->message;
                }
            }
            // At least one matching finding must appear for each pairing of words and case,
            // otherwise the hint check above proved nothing.
            EXPECT_GE(named, 1u) << policy << "\n" << ::testing::PrintToString(report.error_texts());
        }
    }
}

TEST(TemporalFindings, Rendering) {
    // A 100-character source is enough to hold the spans 40–55 and 9–12 used below.
    const SharedSource source = share_source(std::string(100, 'x'));
    {
        auto [severity, diagnostic] = render_temporal_finding(
            TemporalFinding{FindingKind::Ordering,
                            "comparison requires numeric operands on both sides, got `int` and `string`", 40, 55},
            source);
        EXPECT_EQ(severity, Severity::Error);
        const auto& finding = std::get<LanguageFinding>(diagnostic);
        EXPECT_EQ(finding.label, "temporal");
        EXPECT_EQ(finding.help, HINT_NUMERIC);
        EXPECT_EQ(finding.span_label, std::nullopt);
        EXPECT_EQ(finding.cause, nullptr);
        // The span stores start and length, so the finding's 40..55 becomes {40, 15}.
        EXPECT_EQ(finding.loc.span, (SourceSpan{40, 15}));
        EXPECT_EQ(finding.loc.src.get(), source.get());  // shared, not copied
        // The diagnostic's text is the finding's message unchanged.
        EXPECT_EQ(diagnostic_text(diagnostic), finding.message);
    }
    {
        auto [severity, diagnostic] = render_temporal_finding(TemporalFinding{FindingKind::Plain, "odd", 9, 3}, source);
        // The end 3 lies before the start 9, and the span length comes out as 0 rather than a
        // wrapped-around value.
        EXPECT_EQ(std::get<LanguageFinding>(diagnostic).loc.span, (SourceSpan{9, 0}));
        EXPECT_EQ(std::get<LanguageFinding>(diagnostic).help, std::nullopt);
    }
}

TEST(TemporalFindings, NoMonitorsGiveNoFindings) {
    const auto events = testing::events_of("event <A>::request {}");
    const CheckContext context{testing::app_schema(), events, share_source("")};
    // With no monitors, both the error and warning lists stay empty.
    const auto lists = temporal_diagnostics({}, context);
    EXPECT_TRUE(lists.errors.empty());
    EXPECT_TRUE(lists.warnings.empty());
}

}  // namespace
}  // namespace kestrum
