// The probe's modes: each takes the arguments after the mode name, prints its
// result on standard output and returns the process exit code.
#pragma once

#include <span>
#include <string_view>

namespace probe {

using Args = std::span<const std::string_view>;

// trace FILE: "ok" and one line per event, or "error" and the message.
int trace_mode(Args args);
// request ACTION PRINCIPAL RESOURCE JSON_FILE: "ok" and the event, or
// "error" and the value-error text.
int request_mode(Args args);
// event-schema FILE: "ok" and the printed schema, or "error" and the message.
int event_schema_mode(Args args);
// temporal FILE: "ok" and the printed condition, or "error START END" and the
// message.
int temporal_mode(Args args);
// parse FILE: "ok" and the printed policy file, or for each error a line
// "error START END" and its message on the next line.
int parse_mode(Args args);
// expand FILE: "ok" and the expanded policy file, or "error START END" and
// the message.
int expand_mode(Args args);
// temporal-eval BLOCK_FILE TRACE_FILE: for every position i of the trace,
// "i true" or "i false": the block's condition judged at i over events 0..i
// with the bindings of event i; or "block error START END", "trace error" or
// "internal error" and the message.
int temporal_eval_mode(Args args);
// replay POLICY_FILE SCHEMA_FILE TRACE_FILE: the replay report, or "error"
// and the message.
int replay_mode(Args args);

}  // namespace probe
