// End to end: policy source, the default event schema and a small Cedar
// schema into a compiled program, its Cedar policy text and schema text.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "api/compile.h"

namespace kestrum {
namespace {

constexpr std::string_view SCHEMA = R"(
entity User { level: Long };
entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input: { n: Long } } };
action edit appliesTo { principal: User, resource: Doc };
)";

TEST(Compile, Draft) {
    const std::string source = R"(@id("a")
permit(principal, action == Action::"view", resource)
when { temporal { count_within(1h, Action::"view"::request {}) >= 2 } }
unless { context.input.n > 3 };
forbid(principal, action, resource) when { lookup::score(principal.level) > 2 };
)";
    auto program = compile(source, default_service_schema(), SCHEMA);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    std::cout << cedar_policy_text(*program) << "\n---\n" << *cedar_schema_text(*program) << "\n";
    for (const auto& m : program->scoped_monitors) std::cout << m.key << " " << print_condition(m.condition) << "\n";
    for (const auto& m : program->monitors) std::cout << m.key << " " << print_condition(m.condition) << "\n";
}

}  // namespace
}  // namespace kestrum
