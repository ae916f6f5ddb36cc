// The two context entries that carry what a host and a service exchange, and
// the rule the request reader and the validator share about them: a request
// carries its `input`, while `output` is a response's and no request carries
// it. Requests are checked, and policies validated, with `output` optional
// whatever the schema declares, so a policy must ask `context has output`
// before it reads one.
#pragma once

#include <string_view>

#include "cedar/schema.h"

namespace kestrum {

// The argument and context entry that carry the host's inputs.
inline constexpr std::string_view INPUT_ATTRIBUTE = "input";

// The context entry of a response event's outputs.
inline constexpr std::string_view OUTPUT_ATTRIBUTE = "output";

// The schema as requests meet it: `output` optional in every action's context.
inline cedar::Schema as_requested(const cedar::Schema& schema) {
    return schema.with_optional_context_attribute(OUTPUT_ATTRIBUTE);
}

}  // namespace kestrum
