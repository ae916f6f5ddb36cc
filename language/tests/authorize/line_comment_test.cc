// Decisions over policies and schemas whose `//` comments end at a carriage
// return: the text after it is read, so a `forbid` or an action's parent
// cannot hide behind a comment that a lone CR has already closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authorize/authorizer.h"
#include "fixture.h"

namespace kestrum {
namespace line_comment_test {

using testing::doc_event;
using testing::hand_program;

constexpr std::string_view WRITE_SCHEMA =
    "entity User;\n"
    "entity Doc;\n"
    "action write;\n"
    "action delete // destructive\r in [Action::\"write\"] appliesTo { principal: User, resource: Doc };\n";

// Were the comment to run to the line feed, `delete` would still be declared,
// without its parent, and the forbid on `write` would not apply.
constexpr std::string_view WRITE_SCHEMA_TWO_LINES =
    "entity User;\n"
    "entity Doc;\n"
    "action write;\n"
    "action delete // destructive\r in [Action::\"write\"]\n"
    "    appliesTo { principal: User, resource: Doc };\n";

constexpr std::string_view PLAIN_SCHEMA =
    "entity User;\n"
    "entity Doc;\n"
    "action delete appliesTo { principal: User, resource: Doc };\n";

TEST(LineComments, EndAtCarriageReturnInPoliciesAndSchemas) {
    struct Case {
        std::string_view schema;
        std::string_view policies;
        Decision expected;
    };
    const std::vector<Case> cases = {
        // `delete` is in `write` once the comment ends at the CR.
        {WRITE_SCHEMA, "permit(principal, action, resource);\nforbid(principal, action in Action::\"write\", resource);",
         Decision::Deny},
        {WRITE_SCHEMA_TWO_LINES,
         "permit(principal, action, resource);\nforbid(principal, action in Action::\"write\", resource);", Decision::Deny},
        {PLAIN_SCHEMA, "permit(principal, action, resource);\n// note\rforbid(principal, action, resource);",
         Decision::Deny},
        {PLAIN_SCHEMA, "permit(principal, action, resource);\n// note\r\nforbid(principal, action, resource);",
         Decision::Deny},
        // What a comment does hold stays out of the policies.
        {PLAIN_SCHEMA, "permit(principal, action, resource);\n// note forbid(principal, action, resource);",
         Decision::Allow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policies);
        Authorizer authorizer = Authorizer::create(hand_program(c.policies, {}, c.schema));
        const auto response = authorizer.authorize(doc_event(0, "request", "delete"));
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->decision, c.expected);
        EXPECT_TRUE(response->errors.empty()) << response->errors.front();
    }
}

}  // namespace
}  // namespace kestrum
