// The inner text of one `temporal { ... }` block, read and checked as a
// policy's block is, and the same text as a `def temporal` body.
#include "extension/temporal/blocks.h"
#include "harness.h"

namespace fuzz {

void fuzz_one(std::string_view input) {
    if (auto block = kestrum::parse_temporal_block(input, 0, input.size())) {
        (void)kestrum::print_condition(block->condition);
    }
    (void)kestrum::parse_temporal_macro_body(input);
}

}  // namespace fuzz
