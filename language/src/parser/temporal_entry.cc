/*
 * Both temporal entries ignore their arguments and always fail with a fixed "not supported yet"
 * message, so callers must take the error path.
 */
#include "parser/temporal_entry.h"

namespace kestrum {

std::expected<TemporalBlock, std::string> parse_temporal_block(std::string_view, std::uint64_t,
                                                               std::uint64_t) {
    return std::unexpected(std::string("temporal blocks are not supported yet"));
}

std::expected<MacroBody, std::string> parse_temporal_macro_body(std::string_view) {
    return std::unexpected(std::string("temporal macro bodies are not supported yet"));
}

}  // namespace kestrum
