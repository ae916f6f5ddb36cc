/*
 * Turns the temporal checker's findings into diagnostics. `temporal_diagnostics` runs
 * `check_temporal_monitors` once over the monitors. It passes each finding, in the order the
 * checker returns them, to `render_temporal_finding`. That function builds a finding labelled
 * "temporal" with the message, a location from the finding's start and end offsets, and the hint
 * sentence for the finding's kind from `temporal_hint`. Every rendered finding is added at error
 * severity, so the finding's kind affects only the hint, never the severity.
 */
#include "validate/temporal_findings.h"

#include <string_view>

#include "validate/temporal_checker.h"

namespace kestrum {

namespace {

// Each kind's hint sentence, or none.
std::optional<std::string_view> hint_of(FindingKind kind) {
    // The switch has no default, so each kind must have its own case. A kind added without a case
    // falls through to the empty result after the switch, and compilers that warn on unhandled
    // enumerators can flag it.
    switch (kind) {
        // Plain findings carry no hint: their messages are complete, and the rendered diagnostic's
        // hint stays empty.
        case FindingKind::Plain:
            return std::nullopt;
        case FindingKind::Ordering:
            // Each hint is a string literal, so the returned view refers to static storage and
            // never dangles.
            return "ordering comparisons (<, <=, >, >=) require both operands to be Long or decimal; use == or != "
                   "for non-numeric equality";
        case FindingKind::Equality:
            return "== and != compare values of the same type; check that both sides resolve to the same schema "
                   "type (e.g. both String, both Long)";
        case FindingKind::Argument:
            return "predicate field types are inferred from the event schema; check that the value matches the "
                   "declared type for this field";
        case FindingKind::Summand:
            return "only `Long` fields can be summed; use `count for (\u2026)` to tally matching rows, or sum a "
                   "`Long`-typed field. This matches Cedar, whose +, -, * operate only on Long.";
        case FindingKind::UnknownEntityType:
            return "entity types must be declared in the Cedar schema; check the spelling and namespace";
        case FindingKind::EnumId:
            return "enum entity types restrict their ids to a fixed set declared in the schema; use one of the "
                   "permitted values";
        case FindingKind::ContextInputForm:
            return "temporal conditions access context fields as `context.input.<field>`; output fields are "
                   "accessed via a resolved-predicate binding";
        case FindingKind::InputField:
            return "check the field name against the action's input type declaration in the Cedar schema";
        case FindingKind::MissingRecordField:
            return "the path traverses into a record type that does not declare this field; check the nested "
                   "record structure in the schema";
        case FindingKind::NotRecord:
            return "dot-access (`.field`) is only valid on record types; the preceding segment resolves to a "
                   "scalar or entity, not a record";
        // This hint also names the directive that raises the cap, because the message itself
        // reports only the exceeded window.
        case FindingKind::WindowExceeds:
            return "every temporal `within` window is capped by the event schema's `max_window` (default 24h); "
                   "either shorten this window or raise the cap with a `max_window = <interval>` directive at the "
                   "top of the event schema";
        case FindingKind::TpNotTimepoint:
            return "`tp(t)` binds `t` to the current timepoint index; declare the binder as `Timepoint` (`exists "
                   "(t: Timepoint)` or `for (t: Timepoint)`), and use a separate variable for data fields";
        case FindingKind::DoesNotVary:
            return "every temporal conjunct must reference at least one event (predicate match, `formerly`, "
                   "`previous`, or `tp`); a conjunct that depends only on `context` is a static guard and belongs "
                   "in a Cedar `when { \u2026 }` clause instead";
        case FindingKind::UndeclaredEvent:
            return "check the action name and event kind; event kinds are typically `request` or `response` and "
                   "derive from the schema";
        case FindingKind::UndeclaredField:
            return "check the field name against the event schema; the declared fields are listed in the error "
                   "above";
        case FindingKind::ExistsUnrestricted:
            return "an `exists` variable must appear in a positive predicate field binding, `tp(var)`, or `(agg) "
                   "== var` within the body";
        case FindingKind::FilterUnrestricted:
            return "filters (ordering comparisons and negations) require their variables to be bound by an "
                   "earlier conjunct in the same `&&` chain; reorder so the binding predicate comes first";
        case FindingKind::AggregatePosition:
            return "aggregates (`sum`/`count`) can only appear directly as one side of a comparison (e.g. `(count "
                   "\u2026) == n`), not nested inside other terms or passed as predicate arguments";
        case FindingKind::SummandNotInFor:
            return "the `sum` bound variable must be declared in the `for` list so its values are collected for "
                   "aggregation";
        case FindingKind::BodyVariableUnbound:
            return "every free variable in a `where` body must be bound by the `for` list or an enclosing "
                   "`exists`; add it to `for`";
        case FindingKind::NeverEqual:
            return "values of different types are never equal, as in Cedar, whose validator rejects such a "
                   "comparison; compare a field with a value of its declared type. A string literal beside a field "
                   "declared `ipaddr`, `datetime` or `duration` is read as that type, and a binder bound at such a "
                   "field may be declared with it (`exists (a: ipaddr)`)";
        case FindingKind::SpellsNothing:
            return "a string literal beside a field declared `ipaddr`, `datetime` or `duration` is read as that "
                   "type, as a request's value is, and must spell one of its values: an address such as "
                   "\"10.0.0.1\" or \"10.0.0.0/24\", an instant such as \"2024-01-01\" or "
                   "\"2024-01-01T12:00:00Z\", a duration such as \"1h30m\"";
        case FindingKind::UnresolvedPinTarget:
            return "a look-back without predicates is judged under the pins every event declares, for every action "
                   "the rule applies to; declare the pin's target, required, in the context of each such action, or "
                   "narrow the rule's actions";
    }
    // Reached only when `kind` holds a value that none of the cases above names, such as an
    // integer cast to the enum.
    return std::nullopt;
}

}  // namespace

std::optional<std::string> temporal_hint(FindingKind kind) {
    // The hint is copied into an owned string, so the diagnostic holds its own text rather than a
    // view.
    if (const auto hint = hint_of(kind)) return std::string(*hint);
    return std::nullopt;
}

std::pair<Severity, Diagnostic> render_temporal_finding(const TemporalFinding& finding, const SharedSource& source) {
    // Positional fields: the message, an empty second field, the hint (possibly none), the label
    // "temporal", the span from start to end in the shared source, and a null last field.
    LanguageFinding out{finding.message, std::nullopt, temporal_hint(finding.kind), "temporal",
                        span_location(source, finding.start, finding.end), nullptr};
    // The severity is fixed: no temporal finding is rendered as a warning.
    return {Severity::Error, Diagnostic{std::move(out)}};
}

DiagnosticLists temporal_diagnostics(const std::vector<TemporalMonitor>& monitors, const CheckContext& context) {
    DiagnosticLists out;
    // The checker's result is a temporary that lives until the loop ends, so iterating it by
    // reference is fine.
    for (const auto& finding : check_temporal_monitors(monitors, context)) {
        // Each diagnostic is moved into the lists, so no rendered finding is copied.
        auto [severity, diagnostic] = render_temporal_finding(finding, context.source);
        out.add(severity, std::move(diagnostic));
    }
    return out;
}

}  // namespace kestrum
