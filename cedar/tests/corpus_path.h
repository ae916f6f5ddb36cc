// Where the shared Cedar conformance data lives (override with
// KESTRUM_CEDAR_CONFORMANCE).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace cedar::testing {

inline std::filesystem::path conformance_root() {
    if (const char* env = std::getenv("KESTRUM_CEDAR_CONFORMANCE")) return env;
    return CEDAR_CONFORMANCE_ROOT;
}

}  // namespace cedar::testing
