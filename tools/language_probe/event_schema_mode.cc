/*
 * Runs the event-schema mode. It reads one file, parses it as an event schema, and prints "ok"
 * with the schema printed back, or "error" with the parse message. A parse failure still exits 0;
 * only bad usage or an unreadable file return 2.
 */
#include <cstdio>

#include "event_schema/parse.h"
#include "modes.h"
#include "read_file.h"

namespace probe {

int event_schema_mode(Args args) {
    if (args.size() != 1) {
        std::fputs("usage: language_probe event-schema FILE\n", stderr);
        return 2;
    }
    const auto text = read_file(args[0]);
    if (!text) {
        std::fprintf(stderr, "cannot read %.*s\n", static_cast<int>(args[0].size()), args[0].data());
        return 2;
    }
    const auto schema = kestrum::parse_event_schema(*text);
    if (!schema) {
        std::printf("error\n%s\n", schema.error().c_str());
        return 0;
    }
    std::printf("ok\n%s\n", kestrum::print_event_schema(*schema).c_str());
    return 0;
}

}  // namespace probe
