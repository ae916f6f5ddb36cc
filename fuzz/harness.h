// What every fuzz target shares. libFuzzer calls the entry point defined in
// harness.cc, which hands the input to the target's `fuzz_one` and turns what
// must never escape the library into a crash libFuzzer records: an
// internal-error stop, any other exception, `std::bad_alloc` included.
// Memory faults and undefined behaviour are the sanitizers' to report.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace fuzz {

// Defined once per target: runs one input through the target's entry point.
// Refusals (error values) are ordinary outcomes, never findings.
void fuzz_one(std::string_view input);

// Targets that read several texts take them from one input, separated by
// lines that hold only "%%" (the dictionaries carry the separator). Gives at
// most `count` parts; the last one keeps any further separators.
std::vector<std::string_view> split_parts(std::string_view input, std::size_t count);

// Stops the process with the message; libFuzzer saves the input as a crash.
[[noreturn]] void fail(std::string_view what, std::string_view detail);

}  // namespace fuzz
