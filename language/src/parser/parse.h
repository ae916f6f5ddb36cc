// The policy source reader: a whole policy source (or macro-library text)
// into a `PolicyFile` of policies and `def cedar` / `def temporal` macro
// definitions, in source order.
//
// A text the grammar rejects gives exactly one error, at the farthest position
// the grammar reached. Otherwise every policy and definition is read on its
// own: one that cannot be read contributes its first error and reading goes on,
// so one run reports every faulty item. Offsets count bytes of the whole text,
// a leading byte-order mark included.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "parser/ast.h"
#include "parser/errors.h"

namespace kestrum {

using PolicyParseResult = std::expected<PolicyFile, std::vector<SpannedError>>;

// `source` is the text to read; scope locations in the result share it.
PolicyParseResult parse_policy_source(const SharedSource& source);
PolicyParseResult parse_policy_source(std::string_view text);

}  // namespace kestrum
