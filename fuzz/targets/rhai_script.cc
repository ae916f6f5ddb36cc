// A Rhai script compiled and run on the provider engine, with its limits:
// the top-level statements, then `evaluate` with one argument, as a
// provider call runs it.
#include "extension/provider/script_engine.h"
#include "harness.h"

namespace fuzz {

void fuzz_one(std::string_view input) {
    auto script = kestrum::compile_script(input);
    if (!script) return;
    (void)kestrum::call_script_function(*script, "evaluate", {rhai::Value(std::int64_t{7})});
}

}  // namespace fuzz
