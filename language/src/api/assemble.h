// The hand-over between the two halves of `lower_and_build`: what the
// lowering loop produced, and the assembly of the program from it.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "api/program.h"
#include "error/error.h"

namespace kestrum {

struct LoweredPolicies {
    cedar::PolicySet policy_set;
    std::vector<std::string> policy_ids;
    std::vector<ByteSpan> policy_spans;
    std::vector<TemporalMonitor> monitors;      // actions not yet resolved
    std::vector<ProviderCall> provider_calls;   // actions not yet resolved
    ExpandedEvents expanded_events;
};

// Base schema, action scopes, schema augmentation, pins, relativization,
// provider declarations, the checked schema and the decision kinds.
std::expected<CompiledProgram, Error> assemble_program(LoweredPolicies lowered, const ExpandedProgram& program,
                                                       std::string_view policy_schema_text);

// Appends to every event predicate of `condition` one argument per pin of
// the first expanded event it names (pin field path = pin target).
void attach_pin_arguments(TemporalCondition& condition, const std::vector<ExpandedEvent>& events);

// The canonical pins of the first event that every other event has too.
std::vector<EventPin> collect_universal_pins(const std::vector<ExpandedEvent>& events);

}  // namespace kestrum
