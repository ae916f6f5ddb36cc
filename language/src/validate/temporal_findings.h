// The temporal step of validation: the temporal type checker's findings as
// report entries labelled "temporal", each with the hint sentence of its
// kind. Every temporal finding is an error.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cedarify/lowering.h"
#include "validate/condition_walk.h"
#include "validate/diagnostics.h"
#include "validate/temporal_checker.h"

namespace kestrum {

// The hint for a finding of this kind, or none.
std::optional<std::string> temporal_hint(FindingKind kind);

std::pair<Severity, Diagnostic> render_temporal_finding(const TemporalFinding& finding, const SharedSource& source);

DiagnosticLists temporal_diagnostics(const std::vector<TemporalMonitor>& monitors, const CheckContext& context);

}  // namespace kestrum
