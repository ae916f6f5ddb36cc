#include "validate/validate.h"

#include "base/deep_stack.h"
#include "parser/escape_check.h"
#include "validate/cedar_findings.h"
#include "validate/provider_checks.h"
#include "validate/temporal_findings.h"
#include "request_context.h"

namespace kestrum {

namespace {

constexpr std::string_view CAPTURE_HELP =
    "a macro body's plain names are put in place as written, so a binder it names binds that name in the "
    "arguments of the call too; a `$` binder is renamed at every call and never meets the caller's names";

void append(std::vector<Diagnostic>& to, std::vector<Diagnostic>& from) {
    for (auto& entry : from) to.push_back(std::move(entry));
}

void add_macro_captures(const CompiledProgram& program, std::vector<Diagnostic>& errors) {
    for (const SpannedError& capture : program.macro_captures) {
        errors.push_back(LanguageFinding{capture.message, std::nullopt, std::string(CAPTURE_HELP), "macro",
                                         span_location(program.source, capture.start, capture.end), nullptr});
    }
}

// The escapes Cedar refuses in the policy text; the program compiled them as
// the language always has read them.
void escape_diagnostics(const SharedSource& source, std::vector<Diagnostic>& errors) {
    if (!source) return;
    for (auto& refused : refused_escapes(*source)) {
        errors.push_back(LanguageFinding{std::move(refused.message), std::nullopt, std::nullopt, "escape",
                                         span_location(source, refused.start, refused.end), nullptr});
    }
}

// The report of a pass that needed a stack of its own and could not have one.
ValidationReport not_run_report() {
    ValidationReport report;
    LanguageFinding finding;
    finding.message = base::NO_ENTRY_STACK;
    report.errors.push_back(std::move(finding));
    return report;
}

}  // namespace

void cedar_validation_diagnostics(const CompiledProgram& program, const cedar::Schema& schema,
                                  std::vector<Diagnostic>& errors, std::vector<Diagnostic>& warnings) {
    cedar_validation_diagnostics(
        CedarValidationInput{program.policy_set, program.policy_ids, program.policy_spans, program.source}, schema,
        errors, warnings);
}

ValidationReport validate_policy_set(const CompiledProgram& program) {
    ValidationReport report;
    escape_diagnostics(program.source, report.errors);
    // Next: what the other steps find where a binder captured often follows from it.
    add_macro_captures(program, report.errors);
    // The policies are checked as the requests that arrive are. The temporal
    // checker reads response events too, which carry `output`.
    cedar_validation_diagnostics(program, as_requested(program.schema), report.errors, report.warnings);
    const CheckContext context{program.schema, program.expanded_events, program.source, program.universal_pins};
    // Conditions as lowered (pins attached, not relativized): spans point into the source.
    DiagnosticLists temporal = temporal_diagnostics(program.scoped_monitors, context);
    DiagnosticLists providers = check_provider_calls(program.provider_calls, context);
    append(report.errors, temporal.errors);
    append(report.warnings, temporal.warnings);
    append(report.errors, providers.errors);
    append(report.warnings, providers.warnings);
    return report;
}

ValidationReport validate(const CompiledProgram& program) {
    // A pass that could not run must not read as one that found nothing.
    return base::run_with_entry_room([&] { return validate_policy_set(program); },
                                     [] { return not_run_report(); });
}

}  // namespace kestrum
