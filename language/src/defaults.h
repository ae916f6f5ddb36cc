// The built-in texts: the default event schema (request/response/error with a
// pin on the caller's principal) and the default macro library. They are part
// of the library, never read from files.
#pragma once

#include <string_view>

namespace kestrum {

extern const std::string_view DEFAULT_EVENT_SCHEMA;
extern const std::string_view DEFAULT_MACROS;

}  // namespace kestrum
