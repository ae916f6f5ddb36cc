/*
 * Runs the trace mode. It parses the whole file as a trace and prints "ok" followed by one
 * event_text line per event, in trace order, or "error" and the parser's message.
 */
#include <cstdio>

#include "event_text.h"
#include "interpreter/log_parse.h"
#include "modes.h"
#include "read_file.h"

namespace probe {

int trace_mode(Args args) {
    if (args.size() != 1) {
        std::fputs("usage: language_probe trace FILE\n", stderr);
        return 2;
    }
    const auto text = read_file(args[0]);
    if (!text) {
        std::fprintf(stderr, "cannot read %.*s\n", static_cast<int>(args[0].size()), args[0].data());
        return 2;
    }
    const auto events = kestrum::parse_trace(*text);
    // A trace that fails to parse is reported on standard output with status 0; only usage and
    // read failures return 2.
    if (!events) {
        std::printf("error\n%s\n", events.error().c_str());
        return 0;
    }
    std::puts("ok");
    for (const auto& event : *events) std::puts(event_text(event).c_str());
    return 0;
}

}  // namespace probe
