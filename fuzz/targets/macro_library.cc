// A macro library given as the compile environment's `macros_str`, merged
// into the fixed policies (or the policies after a "%%" line) and expanded.
#include "fixtures.h"
#include "harness.h"

namespace fuzz {

namespace {

// Calls every macro of the built-in library, so a library redefining them
// is expanded too.
constexpr std::string_view MACRO_CALLS = R"(
permit(principal, action == Action::"view", resource) when {
    temporal {
        (count_within(1h, Action::"view"::request {})) >= 2 &&
        (sum_within(n, 1d, Action::"view"::request { input.n: n })) > 100 &&
        (count_distinct_within(k, 10m, Action::"view"::request { sessionId: k })) >= 3 &&
        bind(m, count_within(1h, Action::"view"::request {}), m > 2)
    }
};
)";

}  // namespace

void fuzz_one(std::string_view input) {
    const auto parts = split_parts(input, 2);
    compile_in(kestrum::SchemaBuilder{}.macros_str(parts[0]), parts.size() > 1 ? parts[1] : MACRO_CALLS);
}

}  // namespace fuzz
