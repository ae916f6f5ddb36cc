// Nested texts read on any thread: the bound that keeps shallow texts in
// place is never below the nesting the grammars find, and deep texts read on
// a stack of their own, from a 256 KiB thread.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/testing/repeat.h"
#include "base/testing/small_stack.h"
#include "extension/temporal/parse.h"
#include "parser/nested_reading.h"
#include "parser/parse.h"
#include "peg/peg.h"

namespace kestrum {
namespace nested_reading_test {

using base::testing::repeat;

struct Form {
    const char* name;
    std::function<std::string(std::size_t levels)> text;  // nests `levels` deep
};

std::string policy(const std::string& condition) {
    return "permit(principal, action, resource) when { " + condition + " };";
}

const Form POLICY_FORMS[] = {
    {"parentheses", [](std::size_t n) { return policy(repeat("(", n - 1) + "true" + repeat(")", n - 1)); }},
    {"sets", [](std::size_t n) { return policy(repeat("[", n - 1) + "1" + repeat("]", n - 1) + " != []"); }},
    {"records", [](std::size_t n) { return policy(repeat("{a: ", n - 1) + "1" + repeat("}", n - 1) + " != {}"); }},
    {"conditionals", [](std::size_t n) { return policy(repeat("if true then ", n - 1) + "true" + repeat(" else false", n - 1)); }},
    {"macro body", [](std::size_t n) { return "def cedar f() { " + repeat("{a: ", n - 1) + "1" + repeat("}", n - 1) + " != {} };"; }},
};

const Form TEMPORAL_FORMS[] = {
    {"parentheses", [](std::size_t n) { return repeat("(", n - 1) + "tp(t)" + repeat(")", n - 1); }},
    {"exists", [](std::size_t n) { return repeat("exists (t: Timepoint). ", n - 1) + "tp(t)"; }},
    {"counts", [](std::size_t n) { return repeat("(count for (t: Timepoint). where ", n / 2) + "tp(t)" + repeat(") > 1", n / 2); }},
};

TEST(NestedReading, TheBoundIsNeverBelowTheNesting) {
    for (const std::span<const Form> forms : {std::span<const Form>(POLICY_FORMS), std::span<const Form>(TEMPORAL_FORMS)}) {
        for (const Form& form : forms) {
            EXPECT_TRUE(may_nest_deeper_than(form.text(IN_PLACE_LEVELS + 2), IN_PLACE_LEVELS)) << form.name;
        }
    }
    // Brackets in strings and comments are text, not nesting.
    const std::string quoted = policy("context.a == \"" + repeat("(\\\"[", 40) + "\" // " + repeat("{", 40) + "\n");
    EXPECT_FALSE(may_nest_deeper_than(quoted, IN_PLACE_LEVELS));
    EXPECT_FALSE(may_nest_deeper_than(policy(repeat("(", 30) + "true" + repeat(")", 30)), IN_PLACE_LEVELS));
    // Conditionals end with the brackets around them: many policies with a
    // few each nest no deeper than one.
    const std::string conditional = policy("if context.a then (if context.b then true else false) else false");
    EXPECT_FALSE(may_nest_deeper_than(repeat(conditional, 100), IN_PLACE_LEVELS));
    EXPECT_TRUE(may_nest_deeper_than(policy(repeat("if true then ", 32) + "true" + repeat(" else false", 32)),
                                     IN_PLACE_LEVELS));
}

TEST(NestedReading, DeepTextsReadFromASmallStack) {
    const std::size_t deep = peg::MAX_NESTING_LEVELS - 2;
    for (const Form& form : POLICY_FORMS) {
        std::optional<PolicyParseResult> read;
        base::testing::run_with_small_stack([&] { read = parse_policy_source(form.text(deep)); });
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(*read) << form.name << ": " << read->error().front().message;
    }
    for (const Form& form : TEMPORAL_FORMS) {
        std::optional<std::expected<TemporalCondition, SpannedError>> read;
        base::testing::run_with_small_stack([&] { read = parse_condition(form.text(deep / 4)); });
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(*read) << form.name << ": " << read->error().message;
    }
}

}  // namespace
}  // namespace kestrum
