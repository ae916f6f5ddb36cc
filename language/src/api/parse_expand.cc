#include "api/compile.h"
#include "base/internal_error.h"

namespace kestrum {

std::expected<ExpandedProgram, Error> parse_and_expand(std::string_view, const ServiceSchema&) {
    base::internal_error("parse_and_expand: not built yet");
}

std::expected<void, Error> reject_array_constants(const ExpandedProgram&) { return {}; }

}  // namespace kestrum
