// Placeholder entries of the temporal reader until it lands.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "extension/temporal/ast.h"
#include "parser/ast.h"

namespace kestrum {

std::expected<TemporalBlock, std::string> parse_temporal_block(std::string_view text, std::uint64_t start,
                                                               std::uint64_t end);
std::expected<MacroBody, std::string> parse_temporal_macro_body(std::string_view text);

}  // namespace kestrum
