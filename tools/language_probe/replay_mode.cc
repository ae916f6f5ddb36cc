// replay POLICY_FILE SCHEMA_FILE TRACE_FILE: compiles the policy against the
// Cedar schema with the built-in event schema and macros, replays the trace
// through one authorizer and prints the report (each line
// "@{} (time point {}): {}"), or "error" and the message of a compile or
// trace failure.
#include <cstdio>

#include "api/compile.h"
#include "authorize/replay.h"
#include "modes.h"
#include "read_file.h"
#include "service_schema/service_schema.h"

namespace probe {

int replay_mode(Args args) {
    if (args.size() != 3) {
        std::fputs("usage: language_probe replay POLICY_FILE SCHEMA_FILE TRACE_FILE\n", stderr);
        return 2;
    }
    std::optional<std::string> texts[3];
    for (std::size_t k = 0; k < 3; ++k) {
        texts[k] = read_file(args[k]);
        if (!texts[k]) {
            std::fprintf(stderr, "cannot read %.*s\n", static_cast<int>(args[k].size()), args[k].data());
            return 2;
        }
    }
    auto report = [&]() -> std::expected<std::string, kestrum::Error> {
        auto schema_text = kestrum::strip_bom(*texts[1]);
        if (!schema_text) return std::unexpected(schema_text.error());
        auto program = kestrum::compile(*texts[0], kestrum::default_service_schema(), *schema_text);
        if (!program) return std::unexpected(program.error());
        return kestrum::replay_trace(*std::move(program), *texts[2]);
    }();
    if (!report) {
        std::printf("error\n%s\n", report.error().display().c_str());
        return 0;
    }
    std::printf("%s\n", report->c_str());
    return 0;
}

}  // namespace probe
