// Reading JSON text for the entity, context and schema data readers.
#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cedar/names.h"

namespace cedar::detail {

// Parses JSON text, refusing objects that repeat a key (the library would
// silently keep the last one).
std::expected<nlohmann::json, Error> parse_json(std::string_view text);

}  // namespace cedar::detail
