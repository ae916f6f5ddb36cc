// The temporal step of validation: the temporal type checker's findings as
// report entries labelled "temporal", each with a hint sentence chosen from
// its message. Every temporal finding is an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cedarify/lowering.h"
#include "parser/errors.h"
#include "validate/diagnostics.h"

namespace kestrum {

// The hint for a checker message: the first row of a fixed table whose test
// on the whole message holds, or none.
std::optional<std::string> temporal_hint(std::string_view message);

std::pair<Severity, Diagnostic> render_temporal_finding(const SpannedError& error, const SharedSource& source);

DiagnosticLists temporal_diagnostics(const std::vector<TemporalMonitor>& monitors, const CheckContext& context);

}  // namespace kestrum
