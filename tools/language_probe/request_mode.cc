/*
 * Runs the request mode. build_request receives the first three arguments and the JSON file's
 * contents, and the resulting event prints on one line through event_text after "ok".
 */
#include <cstdio>
#include <string>

#include "event_text.h"
#include "interpreter/request.h"
#include "modes.h"
#include "read_file.h"

namespace probe {

int request_mode(Args args) {
    if (args.size() != 4) {
        std::fputs("usage: language_probe request ACTION PRINCIPAL RESOURCE JSON_FILE\n", stderr);
        return 2;
    }
    // Only the fourth argument is read from disk; ACTION, PRINCIPAL and RESOURCE pass as the
    // argument strings themselves.
    const auto json = read_file(args[3]);
    if (!json) {
        std::fprintf(stderr, "cannot read %.*s\n", static_cast<int>(args[3].size()), args[3].data());
        return 2;
    }
    const auto event = kestrum::build_request(args[0], args[1], args[2], *json);
    if (!event) {
        std::printf("error\n%s\n", event.error().c_str());
        return 0;
    }
    std::printf("ok\n%s\n", event_text(*event).c_str());
    return 0;
}

}  // namespace probe
