// Provider declarations JSON, given to the compile environment; the policies
// call `risk::score` with a method and `lookup::score`, so declarations under
// those names are lowered, checked and their scripts run by the replay.
#include "fixtures.h"
#include "harness.h"
#include "service_schema/provider_declarations_json.h"

namespace fuzz {

namespace {

constexpr std::string_view PROVIDER_CALLS = R"(
permit(principal, action == Action::"view", resource) when { risk::score(context.input.n) < 5 };
permit(principal, action, resource) when { risk::score(principal.level).cap(10) < 10 };
forbid(principal, action, resource) when { lookup::score("a", [1, 2]).top() > 2 };
)";

}  // namespace

void fuzz_one(std::string_view input) {
    auto declarations = kestrum::provider_declarations_from_json(input);
    if (!declarations) return;
    compile_in(kestrum::SchemaBuilder{}.provider_declarations(*std::move(declarations)), PROVIDER_CALLS);
}

}  // namespace fuzz
