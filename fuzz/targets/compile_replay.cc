// A policy source and, after a "%%" line, a trace: the policies are
// compiled in the default environment and the trace replayed through them.
// Without a second part the fixed trace is replayed.
#include "fixtures.h"
#include "harness.h"

namespace fuzz {

void fuzz_one(std::string_view input) {
    static const kestrum::ServiceSchema environment = kestrum::default_service_schema();
    const auto parts = split_parts(input, 2);
    compile_and_exercise(parts[0], environment, parts.size() > 1 ? parts[1] : TRACE);
}

}  // namespace fuzz
