// The result of validation: a report of errors and warnings, each entry a
// `Diagnostic` made by the Cedar validator (`CedarFinding`, `CedarWarning`) or
// by one of the language checks (`LanguageFinding`), plus the read-only view
// of a compiled program that the language checks are given.
//
// Entries share the policy source by reference count and own copies of the
// validator's records, so a report outlives the program it came from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cedar/schema.h"
#include "cedar/validator.h"
#include "event_schema/expand.h"
#include "parser/errors.h"

namespace kestrum {

// Where a language check files a finding.
enum class Severity { Error, Warning };

// One error of the Cedar validator.
struct CedarFinding {
    std::string message;                    // the validator's text, unchanged
    std::optional<std::string> span_label;  // the first labelled span's text
    std::optional<std::string> help;
    SourceLoc loc;
    std::shared_ptr<const cedar::ValidationError> cause;  // never null
};

// One warning of the Cedar validator; its text is the warning's own.
struct CedarWarning {
    cedar::ValidationWarning warning;
};

// One finding of a language check ("temporal" or "provider").
struct LanguageFinding {
    std::string message;
    std::optional<std::string> span_label;
    std::optional<std::string> help;
    std::string label;
    SourceLoc loc;
    std::shared_ptr<const cedar::ValidationError> cause;  // unset by the language checks
};

using Diagnostic = std::variant<CedarFinding, CedarWarning, LanguageFinding>;

// The text a caller sees: the message alone (help, label and location never
// enter it), or the validator's text of a warning.
const std::string& diagnostic_text(const Diagnostic& diagnostic);

struct ValidationReport {
    std::vector<Diagnostic> errors;    // CedarFinding and LanguageFinding
    std::vector<Diagnostic> warnings;  // CedarWarning and LanguageFinding

    // Warnings never make a validation fail.
    bool passed() const { return errors.empty(); }
    std::vector<std::string> error_texts() const;
    std::vector<std::string> warning_texts() const;
};

// What the language checks read of a compiled program.
struct CheckContext {
    const cedar::Schema& schema;
    const ExpandedEventSchema& expanded_events;
    SharedSource source;
    // The pins every expanded event declares, under which a look-back without
    // predicates is judged.
    std::vector<EventPin> universal_pins = {};
};

// A check's findings, split by severity, each list in finding order.
struct DiagnosticLists {
    std::vector<Diagnostic> errors;
    std::vector<Diagnostic> warnings;

    void add(Severity severity, Diagnostic diagnostic);
};

// A language check's finding before it is rendered: offsets into the policy
// source, and what it is about, which chooses its help.
template <typename Kind>
struct KindedFinding {
    Kind kind;
    std::string message;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    bool operator==(const KindedFinding&) const = default;
};

// Offset `start`, length `end - start` (0 when `end` lies before `start`).
SourceLoc span_location(const SharedSource& source, std::uint64_t start, std::uint64_t end);

}  // namespace kestrum
