// The compile step: policy source, compile environment and Cedar policy
// schema into a `CompiledProgram`. Three stages, stopping at the first
// failure: `parse_and_expand`, `reject_array_constants`, `lower_and_build`.
// Nothing is cached between calls.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/program.h"
#include "error/error.h"
#include "service_schema/service_schema.h"

namespace kestrum {

// `policy_schema_text` is Cedar schema text (callers strip a byte-order mark
// first with `strip_bom`).
std::expected<CompiledProgram, Error> compile(std::string_view policy_source, const ServiceSchema& schema,
                                              std::string_view policy_schema_text);

// Parses the policy source and the macro library, merges the library's
// definitions under the policy's own and expands every macro call.
// Failures: `Parse` or `Macro`.
std::expected<ExpandedProgram, Error> parse_and_expand(std::string_view policy_source,
                                                       const ServiceSchema& schema);

// Refuses an array term anywhere in a temporal block (`Cedarify`, located at
// the first such block).
std::expected<void, Error> reject_array_constants(const ExpandedProgram& program);

// Lowers every policy to Cedar and assembles the program. With a distincter,
// policy ids read "{distincter}_{i}" instead of "policy_{i}".
std::expected<CompiledProgram, Error> lower_and_build(const ExpandedProgram& program,
                                                      std::string_view policy_schema_text,
                                                      std::optional<std::string_view> distincter = std::nullopt);

// The augmented schema fragment as Cedar schema text, with `output` optional
// in every action's context as requests meet it (`SchemaSerialize` when the
// fragment has no text form).
std::expected<std::string, Error> cedar_schema_text(const CompiledProgram& program);

// The Cedar text of the compiled policy set.
std::string cedar_policy_text(const CompiledProgram& program);

}  // namespace kestrum
