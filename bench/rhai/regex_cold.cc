// One provider decision in a process that has compiled no pattern before:
// reads a provider script from standard input, prepares a decision that
// calls it (untimed), decides once and prints the seconds the decision took
// and its first error, tab-separated. `regex_cold.py` runs one process per
// loop, so nothing a process does once (spelling out a class, filling its
// pattern cache) is left out of a loop's time.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "provider_decision.h"

int main() {
    const std::string script{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    bench::ProviderDecision decision(script);
    if (!decision.ready()) {
        std::fprintf(stderr, "the decision could not be built\n");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto response = decision.decide();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string error = response && !response->errors.empty() ? response->errors.front() : "";
    std::printf("%.6f\t%s\n", seconds, error.c_str());
    return 0;
}
