// Where the shared Cedar conformance data lives (override with
// KESTRUM_CEDAR_CONFORMANCE), and reading its files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace cedar::testing {

inline std::filesystem::path conformance_root() {
    if (const char* env = std::getenv("KESTRUM_CEDAR_CONFORMANCE")) return env;
    return CEDAR_CONFORMANCE_ROOT;
}

// The file's bytes as they are; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace cedar::testing
