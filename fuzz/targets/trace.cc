// Trace text, read on its own and replayed through the fixed program.
#include "authorize/replay.h"
#include "fixtures.h"
#include "harness.h"
#include "interpreter/log_parse.h"

namespace fuzz {

void fuzz_one(std::string_view input) {
    if (!kestrum::parse_trace(input)) return;
    (void)kestrum::replay_trace(fixed_program(), input);
}

}  // namespace fuzz
