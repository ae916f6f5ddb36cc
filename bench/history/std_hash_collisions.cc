// Prints COUNT texts, one a line, that put PREFIX + text + SUFFIX on one
// value of the standard library's string hash: what the Python benchmarks
// send to flood the tables keyed by such texts.
//
//     std_hash_collisions PREFIX SUFFIX COUNT [SEED]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/testing/std_hash_collisions.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: std_hash_collisions PREFIX SUFFIX COUNT [SEED]\n");
        return 2;
    }
    const std::size_t count = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
    base::testing::StdHashCollisions collisions(argv[1], argv[2], seed);
    for (const std::string& body : collisions.bodies(count)) std::printf("%s\n", body.c_str());
    return 0;
}
