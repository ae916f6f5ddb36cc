#include "validate/temporal_findings.h"

#include <gtest/gtest.h>

#include "validate_test_util.h"

namespace kestrum {
namespace {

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

TEST(TemporalHints, Table) {
    struct Case {
        const char* message;
        const char* hint;  // null: none
    };
    const Case cases[] = {
        {"comparison requires numeric operands on both sides, got `decimal` and `decimal`", HINT_NUMERIC},
        {"equality requires both sides to have the same type, got `int` and `string`", HINT_EQUALITY},
        {"argument `a` of `read` expects `int` but got `string`", HINT_ARGUMENT},
        {"argument `a` of `read` wants `int`", nullptr},
        {"an argument `a` of `read` expects `int` but got `string`", nullptr},  // row 3 is anchored
        {"cannot sum `v`: sum requires a `Long` summand, but `v` is `String`.", HINT_SUM},
        {"unknown entity type `X`; the schema declares no entity types", HINT_UNKNOWN_ENTITY},
        {"`App::Color` is an enum entity type; `\"x\"` is not one of its permitted ids (\"red\")", HINT_ENUM},
        {"must be of the form `context.input.<field>`", HINT_CONTEXT_INPUT},
        {"action has no input field `x`", HINT_INPUT_FIELD},
        {"record has no field `m` in `context.input.m` path", HINT_RECORD},
        {"`x` accesses a field of a non-record type", HINT_NON_RECORD},
        {"`first` accesses a field of a non-record type in `principal.name.first`", HINT_NON_RECORD},
        {"action `App::read` has no context field `nothing` for `context.nothing`", nullptr},
        // The tests see the names filled in: a field named like a row's text takes that row.
        {"action `App::read` has no context field `record has no field` for `context.x`", HINT_RECORD},
        {"temporal window `25h` exceeds the maximum allowed window `24h` set by the event schema's `max_window`; "
         "shorten this window to at most `24h`, or raise `max_window` in the event schema",
         HINT_WINDOW},
        {"temporal window `0s` must be positive; a zero or negative window matches no events, silently disabling "
         "this guard",
         nullptr},
        {"temporal window `1d` is too large; its length in seconds overflows a 64-bit integer. Use a smaller window.",
         nullptr},
        {"`tp(t)` binds `t` to the current timepoint, but `t` is declared `int`; a `tp` variable must be declared "
         "`Timepoint`",
         HINT_TP},
        {"this `when`/`unless` conjunct does not vary with the current timepoint; it monitors nothing", HINT_VARY},
        {"predicate `\"a\"::k` does not name a declared event (no event kind `k` derived for action `a`)", HINT_EVENT},
        {"predicate `\"a\"::k` mentions field `x`, which is not declared on that event (declared fields: )",
         HINT_FIELD},
        {"predicate `\"a\"::k` mentions `input`, which is a field group, not a field; address a field inside it "
         "(e.g. `input.<field>`)",
         nullptr},
        {"variable `x` of `exists` is not range-restricted by a preceding conjunct", HINT_EXISTS},
        {"variable `x` is not range-restricted by a preceding conjunct", HINT_ORDER},
        {"an aggregate must be an immediate operand", HINT_AGGREGATE},
        {"`v` is not in its `for` domain", HINT_DOMAIN},
        {"`y` is used in the aggregation body but is bound by neither", HINT_FREE},
        {"argument `input.ip` of `login` is declared `ipaddr` but its value is of type `String`; values of these "
         "types are never equal, so the predicate never matches",
         HINT_NEVER_EQUAL},
        {"`==` compares values of types `ipaddr` and `String`, which are never equal, so the comparison never holds",
         HINT_NEVER_EQUAL},
        {"`a` is bound to `input.ip` of type `ipaddr` and to `input.s` of type `String`, whose values are never "
         "equal, so the two never hold together",
         HINT_NEVER_EQUAL},
        {"`input.ip` is declared `ipaddr`, and \"x\" spells no `ipaddr`; it matches nothing", HINT_SPELLING},
        // As above, a text filled in like an earlier row's takes that row; the
        // rows of these messages come last, so they take no earlier message.
        {"`input.ip` is declared `ipaddr`, and \"record has no field\" spells no `ipaddr`; it matches nothing",
         HINT_RECORD},
        {"argument `are never equal, so the` of `read` expects `int` but got `string`", HINT_ARGUMENT},
        {"pin `input.tenant` targets `context.input.tenant`, which action `view` cannot carry (`context.input` has "
         "no field `tenant`): its requests match no event under the pin, so they escape every look-back the pin "
         "scopes",
         HINT_PIN_TARGET},
        {"something else entirely", nullptr},
    };
    for (const auto& c : cases) {
        const auto hint = temporal_hint(c.message);
        if (c.hint == nullptr) {
            EXPECT_EQ(hint, std::nullopt) << c.message;
        } else {
            EXPECT_EQ(hint, c.hint) << c.message;
        }
    }
}

TEST(TemporalFindings, Rendering) {
    const SharedSource source = share_source(std::string(100, 'x'));
    {
        auto [severity, diagnostic] = render_temporal_finding(
            SpannedError{"comparison requires numeric operands on both sides, got `int` and `string`", 40, 55},
            source);
        EXPECT_EQ(severity, Severity::Error);
        const auto& finding = std::get<LanguageFinding>(diagnostic);
        EXPECT_EQ(finding.label, "temporal");
        EXPECT_EQ(finding.help, HINT_NUMERIC);
        EXPECT_EQ(finding.span_label, std::nullopt);
        EXPECT_EQ(finding.cause, nullptr);
        EXPECT_EQ(finding.loc.span, (SourceSpan{40, 15}));
        EXPECT_EQ(finding.loc.src.get(), source.get());  // shared, not copied
        EXPECT_EQ(diagnostic_text(diagnostic), finding.message);
    }
    {
        auto [severity, diagnostic] = render_temporal_finding(SpannedError{"odd", 9, 3}, source);
        EXPECT_EQ(std::get<LanguageFinding>(diagnostic).loc.span, (SourceSpan{9, 0}));
        EXPECT_EQ(std::get<LanguageFinding>(diagnostic).help, std::nullopt);
    }
}

TEST(TemporalFindings, NoMonitorsGiveNoFindings) {
    const auto events = testing::events_of("event <A>::request {}");
    const CheckContext context{testing::app_schema(), events, share_source("")};
    const auto lists = temporal_diagnostics({}, context);
    EXPECT_TRUE(lists.errors.empty());
    EXPECT_TRUE(lists.warnings.empty());
}

}  // namespace
}  // namespace kestrum
