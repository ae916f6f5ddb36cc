// temporal FILE: reads FILE as the inner text of one `temporal { … }` block and
// parses and checks it as a policy's block is. Prints "ok" and the condition's
// printed form, or "error START END" (byte offsets in FILE) and the message.
#include <cstdio>

#include "extension/temporal/blocks.h"
#include "modes.h"
#include "read_file.h"

namespace probe {

int temporal_mode(Args args) {
    if (args.size() != 1) {
        std::fputs("usage: language_probe temporal FILE\n", stderr);
        return 2;
    }
    const auto text = read_file(args[0]);
    if (!text) {
        std::fprintf(stderr, "cannot read %.*s\n", static_cast<int>(args[0].size()), args[0].data());
        return 2;
    }
    const auto block = kestrum::parse_temporal_block(*text, 0, text->size());
    if (!block) {
        const kestrum::SpannedError& error = block.error();
        std::printf("error %llu %llu\n%s\n", static_cast<unsigned long long>(error.start),
                    static_cast<unsigned long long>(error.end), error.message.c_str());
        return 0;
    }
    std::printf("ok\n%s\n", kestrum::print_condition(block->condition).c_str());
    return 0;
}

}  // namespace probe
