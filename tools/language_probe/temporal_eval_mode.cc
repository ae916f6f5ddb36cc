// temporal-eval BLOCK_FILE TRACE_FILE: judges the condition of one temporal
// block (BLOCK_FILE is its inner text; taken as written, without macro
// expansion or relativization) at every position i of the trace, over the
// events 0..i and under the bindings of event i. Prints "i true" or "i false"
// per position. A block that does not parse prints "block error START END" and
// the message, a trace that does not read "trace error" and the message, an
// internal stop "internal error" and its text.
#include <cstdio>

#include "base/internal_error.h"
#include "extension/temporal/blocks.h"
#include "interpreter/bindings.h"
#include "interpreter/eval.h"
#include "interpreter/log_parse.h"
#include "modes.h"
#include "read_file.h"

namespace probe {

int temporal_eval_mode(Args args) {
    if (args.size() != 2) {
        std::fputs("usage: language_probe temporal-eval BLOCK_FILE TRACE_FILE\n", stderr);
        return 2;
    }
    const auto block_text = read_file(args[0]);
    const auto trace_text = read_file(args[1]);
    for (std::size_t k = 0; k < 2; ++k) {
        if (!(k == 0 ? block_text : trace_text)) {
            std::fprintf(stderr, "cannot read %.*s\n", static_cast<int>(args[k].size()), args[k].data());
            return 2;
        }
    }
    const auto block = kestrum::parse_temporal_block(*block_text, 0, block_text->size());
    if (!block) {
        std::printf("block error %llu %llu\n%s\n", static_cast<unsigned long long>(block.error().start),
                    static_cast<unsigned long long>(block.error().end), block.error().message.c_str());
        return 0;
    }
    const auto events = kestrum::parse_trace(*trace_text);
    if (!events) {
        std::printf("trace error\n%s\n", events.error().c_str());
        return 0;
    }
    const kestrum::History trace(*events);
    try {
        for (std::size_t i = 0; i < trace.size(); ++i) {
            const kestrum::History history = trace.first(i + 1);
            const bool holds =
                kestrum::eval(history, i, kestrum::event_bindings(history, i), block->condition);
            std::printf("%zu %s\n", i, holds ? "true" : "false");
        }
    } catch (const base::InternalError& stop) {
        std::printf("internal error\n%s\n", stop.message().c_str());
    }
    return 0;
}

}  // namespace probe
