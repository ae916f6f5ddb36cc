#include "api/compile.h"
#include "base/internal_error.h"

namespace kestrum {

std::expected<CompiledProgram, Error> lower_and_build(const ExpandedProgram&, std::string_view,
                                                      std::optional<std::string_view>) {
    base::internal_error("lower_and_build: not built yet");
}

}  // namespace kestrum
