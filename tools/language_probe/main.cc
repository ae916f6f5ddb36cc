// language_probe MODE ARGS...: runs one piece of the language library on
// files and prints the outcome in a fixed text form, for scripts and tests.
#include <cstdio>
#include <string_view>
#include <vector>

#include "modes.h"

namespace {

struct Mode {
    std::string_view name;
    std::string_view usage;
    int (*run)(probe::Args);
};

// One row per mode.
constexpr Mode MODES[] = {
    {"trace", "trace FILE", probe::trace_mode},
    {"request", "request ACTION PRINCIPAL RESOURCE JSON_FILE", probe::request_mode},
    {"event-schema", "event-schema FILE", probe::event_schema_mode},
    {"temporal", "temporal FILE", probe::temporal_mode},
    {"parse", "parse FILE", probe::parse_mode},
    {"expand", "expand FILE", probe::expand_mode},
    {"temporal-eval", "temporal-eval BLOCK_FILE TRACE_FILE", probe::temporal_eval_mode},
    {"replay", "replay POLICY_FILE SCHEMA_FILE TRACE_FILE", probe::replay_mode},
};

int usage() {
    std::fputs("usage: language_probe MODE ARGS...\nmodes:\n", stderr);
    for (const auto& mode : MODES) std::fprintf(stderr, "  %.*s\n", static_cast<int>(mode.usage.size()), mode.usage.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    for (const auto& mode : MODES) {
        if (mode.name == argv[1]) return mode.run(args);
    }
    return usage();
}
