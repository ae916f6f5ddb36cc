/*
 * Runs the Cedar validator over a non-empty policy set and appends its errors and warnings to the
 * caller's two lists. Each error becomes a `CedarFinding` carrying its text, first span label,
 * help, location and a shared copy of the error itself.
 */
#include "validate/cedar_findings.h"

#include <memory>

namespace kestrum {

SourceSpan cedar_error_span(const cedar::ValidationError& error, const std::vector<std::string>& policy_ids,
                            const std::vector<ByteSpan>& policy_spans) {
    if (!error.spans.empty()) {
        const cedar::LabeledSpan& first = error.spans.front();
        // A zero-length span is widened to one byte so it still marks a place.
        return SourceSpan{first.offset, first.length == 0 ? 1 : first.length};
    }
    for (std::size_t i = 0; i < policy_ids.size(); ++i) {
        if (policy_ids[i] != error.policy_id) continue;
        if (i < policy_spans.size()) {
            const ByteSpan& span = policy_spans[i];
            // A policy span whose end is not after its start gives length 0.
            return SourceSpan{span.start, span.end > span.start ? span.end - span.start : 0};
        }
        // The first policy with a matching id decides. If it has no span, the search stops and the
        // error falls back to {0, 1}.
        break;
    }
    return SourceSpan{0, 1};
}

CedarFinding cedar_finding(const cedar::ValidationError& error, const CedarValidationInput& input) {
    std::optional<std::string> span_label;
    if (!error.spans.empty()) span_label = error.spans.front().label;
    return CedarFinding{error.to_string(), std::move(span_label), error.help,
                        SourceLoc{cedar_error_span(error, input.policy_ids, input.policy_spans), input.source},
                        std::make_shared<const cedar::ValidationError>(error)};
}

void cedar_validation_diagnostics(const CedarValidationInput& input, const cedar::Schema& schema,
                                  std::vector<Diagnostic>& errors, std::vector<Diagnostic>& warnings) {
    if (input.policy_set.empty()) return;
    const cedar::Validator validator(schema);
    const cedar::ValidationResult result = validator.validate(input.policy_set);
    for (const auto& error : result.errors) errors.emplace_back(cedar_finding(error, input));
    for (const auto& warning : result.warnings) warnings.emplace_back(CedarWarning{warning});
}

}  // namespace kestrum
