/*
 * Turns diagnostics into the plain texts a caller sees and files a check's findings into the error
 * or warning list by severity.
 */
#include "validate/diagnostics.h"

namespace kestrum {

const std::string& diagnostic_text(const Diagnostic& diagnostic) {
    if (const auto* cedar = std::get_if<CedarFinding>(&diagnostic)) return cedar->message;
    if (const auto* warning = std::get_if<CedarWarning>(&diagnostic)) return warning->warning.to_string();
    // The variant has three alternatives and the first two returned above, so this one is the
    // LanguageFinding.
    return std::get<LanguageFinding>(diagnostic).message;
}

namespace {

std::vector<std::string> texts_of(const std::vector<Diagnostic>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) out.push_back(diagnostic_text(entry));
    return out;
}

}  // namespace

std::vector<std::string> ValidationReport::error_texts() const { return texts_of(errors); }
std::vector<std::string> ValidationReport::warning_texts() const { return texts_of(warnings); }

// Severity::Warning goes to warnings; Error goes to errors.
void DiagnosticLists::add(Severity severity, Diagnostic diagnostic) {
    (severity == Severity::Error ? errors : warnings).push_back(std::move(diagnostic));
}

SourceLoc span_location(const SharedSource& source, std::uint64_t start, std::uint64_t end) {
    // The guard keeps the unsigned subtraction from wrapping: start 4, end 10 gives length 6;
    // start 10, end 4 gives length 0.
    return SourceLoc{SourceSpan{start, end > start ? end - start : 0}, source};
}

}  // namespace kestrum
