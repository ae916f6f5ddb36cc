// Policy source through the whole compile step (parse, macro expansion,
// lowering, schema augmentation), then validation and printing. The replay
// is left to compile_replay, which fuzzes the trace as well.
#include "fixtures.h"
#include "harness.h"

namespace fuzz {

void fuzz_one(std::string_view input) {
    static const kestrum::ServiceSchema environment = kestrum::default_service_schema();
    compile_and_exercise(input, environment, "");
}

}  // namespace fuzz
