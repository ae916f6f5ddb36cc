// The Cedar text reader takes nesting as Cedar does (500 levels and more) up
// to MAX_PARSE_NESTING, on any thread: a text nested deeper than the
// caller's stack holds is read on a stack of its own.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/testing/repeat.h"
#include "base/testing/small_stack.h"
#include "cedar/authorizer.h"
#include "cedar/parser.h"
#include "cedar/printer.h"
#include "cedar/schema.h"
#include "cedar/validator.h"

namespace cedar {
namespace nesting_test {

using base::testing::repeat;

// Conditions whose reading enters `levels` nested expressions, the whole
// condition being the first; each true.
struct Nesting {
    const char* name;
    std::function<std::string(std::size_t levels)> condition;
};

const Nesting NESTINGS[] = {
    {"parentheses", [](std::size_t n) { return repeat("(", n - 1) + "1 == 1" + repeat(")", n - 1); }},
    {"negations",
     [](std::size_t n) { return repeat("!(", n - 1) + (n % 2 == 1 ? "1 == 1" : "1 == 2") + repeat(")", n - 1); }},
    {"conditionals", [](std::size_t n) { return repeat("if true then ", n - 1) + "true" + repeat(" else false", n - 1); }},
    {"sets", [](std::size_t n) { return repeat("[", n - 1) + "1" + repeat("]", n - 1) + " != []"; }},
    {"records", [](std::size_t n) { return repeat("{a: ", n - 1) + "1" + repeat("}", n - 1) + " != {}"; }},
};

std::string policy(const std::string& condition) {
    return "permit(principal, action, resource) when { " + condition + " };";
}

TEST(Nesting, FiveHundredLevelsOfEveryKindReadOnASmallStack) {
    for (const auto& nesting : NESTINGS) {
        std::optional<std::expected<PolicySet, ParseError>> read;
        base::testing::run_with_small_stack([&] { read = parse_policy_set(policy(nesting.condition(500))); });
        ASSERT_TRUE(read.has_value());
        ASSERT_TRUE(*read) << nesting.name << ": " << read->error().message;
    }
}

TEST(Nesting, TheLimitHoldsAtItsEdgeOnASmallStack) {
    // Parentheses alone add no depth to the tree: only the reader's limit meets them.
    const auto& parentheses = NESTINGS[0];
    std::optional<std::expected<PolicySet, ParseError>> at, over;
    std::optional<std::expected<ExprPtr, ParseError>> expression_at, expression_over;
    base::testing::run_with_small_stack([&] {
        at = parse_policy_set(policy(parentheses.condition(MAX_PARSE_NESTING)));
        over = parse_policy_set(policy(parentheses.condition(MAX_PARSE_NESTING + 1)));
        expression_at = parse_expression(parentheses.condition(MAX_PARSE_NESTING));
        expression_over = parse_expression(parentheses.condition(MAX_PARSE_NESTING + 1));
    });
    ASSERT_TRUE(*at) << at->error().message;
    ASSERT_FALSE(*over);
    EXPECT_TRUE(over->error().message.starts_with("expression is nested too deeply")) << over->error().message;
    EXPECT_TRUE(*expression_at);
    ASSERT_FALSE(*expression_over);
    EXPECT_TRUE(expression_over->error().message.starts_with("expression is nested too deeply"));
}

TEST(Nesting, DeepTextsPrintAndReadBack) {
    for (const auto& nesting : NESTINGS) {
        base::testing::run_with_small_stack([&] {
            auto read = parse_policy_set(policy(nesting.condition(500)));
            ASSERT_TRUE(read) << nesting.name;
            const std::string printed = to_cedar(read->policies().front());
            auto again = parse_policy_set(printed);
            ASSERT_TRUE(again) << nesting.name << ": " << again.error().message;
            EXPECT_EQ(to_cedar(again->policies().front()), printed) << nesting.name;
        });
    }
}

// Trees near the depth limit evaluate, decide and validate from a 256 KiB
// thread: past IN_PLACE_DEPTH the recursive walks move to a stack of their own.
TEST(Nesting, DeepTreesDecideAndValidateOnASmallStack) {
    const auto schema = Schema::from_text(R"(
entity User;
entity Document;
action view appliesTo { principal: User, resource: Document };
)");
    ASSERT_TRUE(schema) << schema.error().message;
    const Validator validator(*schema);
    const Request request = *Request::make(*EntityUid::parse(R"(User::"u0")"), *EntityUid::parse(R"(Action::"view")"),
                                           *EntityUid::parse(R"(Document::"d")"), Context{});
    for (const auto& nesting : NESTINGS) {
        for (const std::size_t levels : {IN_PLACE_DEPTH - 10, MAX_EXPR_DEPTH - 10}) {
            auto set = parse_policy_set("forbid(principal, action, resource) when { " + nesting.condition(levels) +
                                        " };\npermit(principal, action, resource);");
            ASSERT_TRUE(set) << nesting.name << ": " << set.error().message;
            std::optional<Response> response;
            std::optional<ValidationResult> validation;
            base::testing::run_with_small_stack([&] {
                response = is_authorized(request, *set, Entities{});
                validation = validator.validate(*set);
            });
            ASSERT_TRUE(response && validation);
            EXPECT_EQ(response->decision, Decision::Deny) << nesting.name << " " << levels;
            EXPECT_TRUE(response->errors.empty()) << nesting.name << " " << levels;
            for (const auto& error : validation->errors) EXPECT_NE(error.kind, ValidationErrorKind::TooDeep);
        }
    }
}

// Up to CEDAR_FORM_MAX_DEPTH a short chain prints as Cedar prints it; in a
// deeper tree, flat.
TEST(Nesting, DeepTreesPrintTheirChainsFlat) {
    const auto negated = [](std::size_t depth) {
        return repeat("!(", depth - 2) + "true || false || true" + repeat(")", depth - 2);
    };
    auto at = parse_expression(negated(CEDAR_FORM_MAX_DEPTH));
    auto over = parse_expression(negated(CEDAR_FORM_MAX_DEPTH + 1));
    ASSERT_TRUE(at && over);
    ASSERT_EQ((*at)->depth(), CEDAR_FORM_MAX_DEPTH);
    EXPECT_NE(to_cedar(**at).find("((true || false) || true)"), std::string::npos);
    EXPECT_NE(to_cedar(**over).find("(true || false || true)"), std::string::npos);
}

}  // namespace
}  // namespace cedar
