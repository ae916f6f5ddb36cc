// The hand-over between the two halves of `lower_and_build`: what the
// lowering loop produced, and the assembly of the program from it.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "api/program.h"
#include "error/error.h"

namespace kestrum {

// Condition nodes that relativization may build for all monitors together,
// per byte of policy source and Cedar schema, and never fewer than one
// monitor may build (RELATIVIZATION_NODE_BUDGET). Each monitor may multiply
// its own text up to that budget; this keeps the whole program linear in its
// input. A plain monitor builds well under one node per byte, and the pin
// condition, which names every expanded event, is built once.
inline constexpr std::uint64_t RELATIVIZED_NODES_PER_INPUT_BYTE = 16;

// The whole-program limit for an input of `input_bytes` bytes.
std::uint64_t relativized_program_node_limit(std::uint64_t input_bytes);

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
