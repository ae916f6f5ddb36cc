// Text forms shared by the value printer and the packages.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace rhai {

std::string format_float_display(double x);
std::string format_float_debug(double x);
// `"text"` with the escapes of the debug form.
std::string quoted_debug(std::string_view text);
void append_escaped(std::string& out, std::string_view text, char quote);

}  // namespace rhai
