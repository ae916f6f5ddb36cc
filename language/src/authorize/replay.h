// Replay of a recorded trace: every event, in trace order, through one
// authorizer, one report line per decision made.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api/program.h"
#include "error/error.h"

namespace kestrum {

// "@{time point} (time point {position}): {true|false}" per decided event,
// lines joined with "\n". A trace that does not read is `TraceParse`, and
// then nothing is authorized.
std::expected<std::string, Error> replay_trace(CompiledProgram program, std::string_view trace_text);

}  // namespace kestrum
