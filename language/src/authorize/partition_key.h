// Partition keys of the history engine: a typed, length-prefixed text per
// value, so that equal keys mean equal values and no two different values (or
// lists of values) share a key. The texts are never shown to anyone.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "interpreter/value.h"

namespace kestrum {

// A pinned field of an event: the segments of its path in `args`.
using FieldPath = std::vector<std::string>;

// Letter, body length in bytes, ":", body (`i2:42`, `o10:1:kb4:true`).
std::string value_key_text(const Value& value);
void append_value_key_text(std::string& out, const Value& value);

// One part per pinned field, in pin order: the key text of the value the
// path reaches in the event's `args`, or "<none>".
std::vector<std::string> partition_key_parts(std::span<const FieldPath> pinned_fields,
                                             const TraceEvent& event);

// The parts joined with U+001F.
std::string partition_key(std::span<const FieldPath> pinned_fields, const TraceEvent& event);

}  // namespace kestrum
