// Prints COUNT texts, one a line, that put PREFIX + text + SUFFIX on one
// value of the standard library's string hash: what the Python benchmarks
// send to flood the tables keyed by such texts. "\xHH" in PREFIX or SUFFIX
// stands for the byte HH (a key may hold bytes an argument cannot).
//
//     std_hash_collisions PREFIX SUFFIX COUNT [SEED]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/hex.h"
#include "base/testing/std_hash_collisions.h"

namespace {

std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 2) == "\\x" && i + 3 < text.size()) {
            out.push_back(static_cast<char>(base::hex_digit_value(text[i + 2]) * 16 + base::hex_digit_value(text[i + 3])));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: std_hash_collisions PREFIX SUFFIX COUNT [SEED]\n");
        return 2;
    }
    const std::size_t count = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
    base::testing::StdHashCollisions collisions(unescaped(argv[1]), unescaped(argv[2]), seed);
    for (const std::string& body : collisions.bodies(count)) std::printf("%s\n", body.c_str());
    return 0;
}
