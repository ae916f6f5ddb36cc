// An event schema given as the compile environment's `event_schema_str`,
// then the fixed policies compiled in it (expansion per action,
// relativization) and the trace replayed. An optional second part, after a
// "%%" line, replaces the fixed policies.
#include "fixtures.h"
#include "harness.h"

namespace fuzz {

void fuzz_one(std::string_view input) {
    const auto parts = split_parts(input, 2);
    compile_in(kestrum::SchemaBuilder{}.event_schema_str(parts[0]), parts.size() > 1 ? parts[1] : POLICIES);
}

}  // namespace fuzz
