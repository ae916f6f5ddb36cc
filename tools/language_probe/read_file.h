#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace probe {

// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> read_file(std::string_view path);

}  // namespace probe
