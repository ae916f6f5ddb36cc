/*
 * Reads a whole file in binary mode into a string, giving nullopt when the open fails or the
 * stream goes bad while reading.
 */
#include "read_file.h"

#include <fstream>
#include <sstream>

namespace probe {

std::optional<std::string> read_file(std::string_view path) {
    std::ifstream in{std::string(path), std::ios::binary};
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return bytes.str();
}

}  // namespace probe
