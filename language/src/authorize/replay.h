// Replay of a recorded trace: every event, in trace order, through one
// authorizer, one report line per decision made.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api/program.h"
#include "error/error.h"
#include "interpreter/request.h"
#include "interpreter/value.h"

namespace kestrum {

// A recorded event's values read as the policy schema declares them, as a
// host's request is read: its context (and the arguments of the same names)
// by the action's context type, and the attributes of each entity it lists
// by that entity's type. Values the schema does not declare, and values that
// do not read as their type, keep the trace's reading.
void read_recorded_event(TraceEvent& event, const RequestTypes& types);

// "@{time point} (time point {position}): {true|false}" per decided event,
// lines joined with "\n". A trace that does not read is `TraceParse`, and
// then nothing is authorized.
std::expected<std::string, Error> replay_trace(CompiledProgram&& program, std::string_view trace_text);
// The same for a program the caller keeps: copied where it is walked, as
// deep as it nests, and not on the caller's stack.
std::expected<std::string, Error> replay_trace(const CompiledProgram& program, std::string_view trace_text);

}  // namespace kestrum
