// Small routines the policy-language readers share: cutting names at `::` and
// unescaping string literals. They keep no state and never stop the program;
// what they cannot read they copy.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cedar/names.h"
#include "parser/errors.h"

namespace kestrum {

// Trims characters with the Unicode White_Space property from both ends.
std::string_view trim_white_space(std::string_view text);

// `A :: B` gives `A`, `B`; `A` gives `A`; `A::` gives `A` and the empty text.
std::vector<std::string> split_name_path(std::string_view text);

// `text` is a whole literal with both quotes. Escapes: \" \' \* \0 \\ \n \r \t
// and \u{hex}; any other escape, an invalid \u{...} and a trailing backslash
// are copied unchanged.
std::string unescape_string_literal(std::string_view text);

// The policy engine's entity type from name segments (namespace path, then the
// base name). Failures ("empty entity type name", "invalid entity type `{}`:
// {}") are located at [start, end).
std::expected<cedar::EntityType, SpannedError> build_entity_type(
    const std::vector<std::string>& segments, std::uint64_t start, std::uint64_t end);

}  // namespace kestrum
