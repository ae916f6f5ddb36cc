#include "validate/temporal_findings.h"

#include "validate/temporal_checker.h"

namespace kestrum {

namespace {

// A row's test: the message contains `first` (or starts with it when
// `anchored`) and, when `second` is set, also contains `second`.
struct HintRow {
    std::string_view first;
    bool anchored;
    std::string_view second;
    std::string_view hint;
};

constexpr HintRow HINT_ROWS[] = {
    {"comparison requires numeric operands", false, {},
     "ordering comparisons (<, <=, >, >=) require both operands to be Long or decimal; use == or != for "
     "non-numeric equality"},
    {"equality requires both sides to have the same type", false, {},
     "== and != compare values of the same type; check that both sides resolve to the same schema type (e.g. "
     "both String, both Long)"},
    {"argument `", true, "expects",
     "predicate field types are inferred from the event schema; check that the value matches the declared type "
     "for this field"},
    {"cannot sum `", true, {},
     "only `Long` fields can be summed; use `count for (\u2026)` to tally matching rows, or sum a `Long`-typed "
     "field. This matches Cedar, whose +, -, * operate only on Long."},
    {"unknown entity type", true, {},
     "entity types must be declared in the Cedar schema; check the spelling and namespace"},
    {"is an enum entity type", false, "not one of its permitted",
     "enum entity types restrict their ids to a fixed set declared in the schema; use one of the permitted "
     "values"},
    {"must be of the form `context.input.<field>`", false, {},
     "temporal conditions access context fields as `context.input.<field>`; output fields are accessed via a "
     "resolved-predicate binding"},
    {"has no input field", false, {},
     "check the field name against the action's input type declaration in the Cedar schema"},
    {"record has no field", false, {},
     "the path traverses into a record type that does not declare this field; check the nested record "
     "structure in the schema"},
    {"accesses a field of a non-record type", false, {},
     "dot-access (`.field`) is only valid on record types; the preceding segment resolves to a scalar or "
     "entity, not a record"},
    {"exceeds the maximum allowed window", false, {},
     "every temporal `within` window is capped by the event schema's `max_window` (default 24h); either "
     "shorten this window or raise the cap with a `max_window = <interval>` directive at the top of the event "
     "schema"},
    {"a `tp` variable must be declared `Timepoint`", false, {},
     "`tp(t)` binds `t` to the current timepoint index; declare the binder as `Timepoint` (`exists (t: "
     "Timepoint)` or `for (t: Timepoint)`), and use a separate variable for data fields"},
    {"does not vary with the current timepoint", false, {},
     "every temporal conjunct must reference at least one event (predicate match, `formerly`, `previous`, or "
     "`tp`); a conjunct that depends only on `context` is a static guard and belongs in a Cedar `when { \u2026 "
     "}` clause instead"},
    {"does not name a declared event", false, {},
     "check the action name and event kind; event kinds are typically `request` or `response` and derive from "
     "the schema"},
    {"mentions field", false, "which is not declared",
     "check the field name against the event schema; the declared fields are listed in the error above"},
    {"not range-restricted", false, "exists",
     "an `exists` variable must appear in a positive predicate field binding, `tp(var)`, or `(agg) == var` "
     "within the body"},
    {"not range-restricted by a preceding conjunct", false, {},
     "filters (ordering comparisons and negations) require their variables to be bound by an earlier conjunct "
     "in the same `&&` chain; reorder so the binding predicate comes first"},
    {"aggregate", false, "immediate operand",
     "aggregates (`sum`/`count`) can only appear directly as one side of a comparison (e.g. `(count \u2026) == "
     "n`), not nested inside other terms or passed as predicate arguments"},
    {"not in its `for` domain", false, {},
     "the `sum` bound variable must be declared in the `for` list so its values are collected for "
     "aggregation"},
    {"used in the aggregation body but is bound by neither", false, {},
     "every free variable in a `where` body must be bound by the `for` list or an enclosing `exists`; add it "
     "to `for`"},
    // Last: the texts above never take these rows' hints, whatever names fill them.
    {"are never equal, so the", false, {},
     "values of different types are never equal, as in Cedar, whose validator rejects such a comparison; compare "
     "a field with a value of its declared type. A string literal beside a field declared `ipaddr`, `datetime` or "
     "`duration` is read as that type, and a binder bound at such a field may be declared with it (`exists (a: "
     "ipaddr)`)"},
    {"spells no `", false, "; it matches nothing",
     "a string literal beside a field declared `ipaddr`, `datetime` or `duration` is read as that type, as a "
     "request's value is, and must spell one of its values: an address such as \"10.0.0.1\" or \"10.0.0.0/24\", "
     "an instant such as \"2024-01-01\" or \"2024-01-01T12:00:00Z\", a duration such as \"1h30m\""},
    {"pin `", true, "which action `",
     "a look-back without predicates is judged under the pins every event declares, for every action the rule "
     "applies to; declare the pin's target, required, in the context of each such action, or narrow the rule's "
     "actions"},
};

bool row_matches(const HintRow& row, std::string_view message) {
    const bool first = row.anchored ? message.starts_with(row.first) : message.find(row.first) != std::string_view::npos;
    if (!first) return false;
    return row.second.empty() || message.find(row.second) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> temporal_hint(std::string_view message) {
    for (const auto& row : HINT_ROWS) {
        if (row_matches(row, message)) return std::string(row.hint);
    }
    return std::nullopt;
}

std::pair<Severity, Diagnostic> render_temporal_finding(const SpannedError& error, const SharedSource& source) {
    LanguageFinding finding{error.message, std::nullopt, temporal_hint(error.message), "temporal",
                            span_location(source, error.start, error.end), nullptr};
    return {Severity::Error, Diagnostic{std::move(finding)}};
}

DiagnosticLists temporal_diagnostics(const std::vector<TemporalMonitor>& monitors, const CheckContext& context) {
    DiagnosticLists out;
    for (const auto& error : check_temporal_monitors(monitors, context)) {
        auto [severity, diagnostic] = render_temporal_finding(error, context.source);
        out.add(severity, std::move(diagnostic));
    }
    return out;
}

}  // namespace kestrum
