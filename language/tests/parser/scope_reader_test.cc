// Policy scopes: the constraint shapes, template slots, action lists and the
// scope messages with their locations.
#include <gtest/gtest.h>

#include "parser/parse.h"
#include "reader_test_util.h"

namespace kestrum {
namespace scope_reader_test {

// The three constraints as Cedar writes them, or the error.
std::string read_scope(std::string_view scope) {
    // Wrapping the scope in "permit(...);" makes error offsets count from the start of this text;
    // for "principal == ?p" the range ends at 7 + 15 = 22, the end of the scope.
    const std::string text = "permit(" + std::string(scope) + ");";
    auto result = parse_policy_source(text);
    // Only the first error is rendered, so each refused case pins the error the parser reports
    // first.
    if (!result) return testing::render(result.error().front());
    // A successful parse of this one-policy text is taken to yield at least one policy; the check
    // compares only the first.
    const Policy& p = result->policies.front();
    return cedar::to_string(p.principal, "principal") + ", " + cedar::to_string(p.action) + ", " +
           cedar::to_string(p.resource, "resource");
}

// Pairs a scope's text with its expected rendering, or with the rendered error, for both tables.
struct Case {
    std::string_view scope;
    std::string_view expected;  // offsets count from the `(`'s next byte + 7
};

// The expected strings pin normalizations. A missing constraint reads back as unconstrained. A
// slot reads back named for its variable, so ?resource under principal becomes ?principal. Spaces
// around :: are dropped. A single `action in` entity becomes a one-element list. Resource may come
// before principal.
TEST(ScopeReader, ConstraintShapes) {
    const Case cases[] = {
        {"principal, action, resource", "principal, action, resource"},
        {"principal", "principal, action, resource"},
        {"", "principal, action, resource"},
        {"principal == User::\"a\"", "principal == User::\"a\", action, resource"},
        {"principal in Group::\"g\"", "principal in Group::\"g\", action, resource"},
        {"principal is User", "principal is User, action, resource"},
        {"principal is User in Group::\"g\"", "principal is User in Group::\"g\", action, resource"},
        {"principal == ?principal, resource in ?resource", "principal == ?principal, action, resource in ?resource"},
        {"principal == ?resource", "principal == ?principal, action, resource"},
        {"resource, principal is App :: User", "principal is App::User, action, resource"},
        {"action in [Act::\"a\", Act::\"b\"]", "principal, action in [Act::\"a\",Act::\"b\"], resource"},
        {"action in Act::\"a\"", "principal, action in [Act::\"a\"], resource"},
        {"action in []", "principal, action in [], resource"},
        {"action == User::\"x\"", "principal, action == User::\"x\", resource"},
    };
    // The trace names the scope, since every case shares one assertion.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scope));
        EXPECT_EQ(read_scope(c.scope), c.expected);
    }
}

// Each error gives a start and end offset. When only one part is wrong, the range covers just that
// part: the second `principal` in "principal, principal" runs from 18 to 27.
TEST(ScopeReader, RefusedScopes) {
    // Offsets count in "permit(" + scope + ");", so the scope starts at 7.
    const Case cases[] = {
        {"principal == ?p", "error 7 22 `?p` is not a recognized template slot; did you mean `?principal`?"},
        {"resource == 1", "error 7 20 expected an entity reference (`Ns::Type::\"id\"`) or a template slot (`?resource`)"},
        {"principal = User::\"a\"", "error 7 28 `=` is not a valid operator in this scope; did you mean `==`?"},
        {"principal != User::\"a\"", "error 7 29 scope only allows `==` or `in`, found `!=`"},
        {"principal is User == User::\"a\"",
         "error 7 37 `is Type == ...` is not valid; only `is Type in ...` is allowed"},
        {"principal: User", "error 18 22 the `principal : Type` scope form is not supported; use `principal is Type`"},
        {"action in [Act::\"a\", 1]", "error 7 30 action scope expects an action reference (`Ns::Action::\"id\"`)"},
        {"action == ?principal", "error 7 27 action scope expects an action reference (`Ns::Action::\"id\"`)"},
        {"action is Act", "error 7 20 `action is Type` is not valid in the action scope"},
        {"principal, principal", "error 18 27 duplicate `principal` in scope"},
        {"action, action", "error 15 21 duplicate `action` in scope"},
        {"principal, action, resource, context", "error 36 43 this policy has an extra element in the scope: `context`"},
        {"principal, context", "error 18 25 unexpected scope variable `context`; expected `principal`, `action`, or `resource`"},
        {"context != 1", "error 7 19 scope only allows `==` or `in`, found `!=`"},
        {"principal == foo", "error 20 23 `foo` is not a valid variable"},
        {"principal == App::User",
         "error 20 29 `App::User` is not a valid entity reference; try `App::User::\"<id>\"` for a specific "
         "entity, or `is App::User` to match by type"},
        {"principal is __cedar::User", "error 7 33 invalid entity type `__cedar::User`: `__cedar` is a reserved word and cannot be used as an identifier"},
    };
    // The whole table runs before the flag check, so a flag left set by any refused case shows up
    // below.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scope));
        EXPECT_EQ(read_scope(c.scope), c.expected);
    }
    EXPECT_FALSE(scope_expression_flag());  // left clear after a failed operand
}

// The policy is parsed from shared text rather than a copied string, so each reference's location
// can point back into that text.
TEST(ScopeReader, ReferencesCarryTheirLocationInTheSharedText) {
    const SharedSource source = share_source(R"(permit(principal == User::"a", action in [A::"r", A::"w"], resource);)");
    auto result = parse_policy_source(source);
    ASSERT_TRUE(result);
    const Policy& p = result->policies.front();
    ASSERT_TRUE(p.principal.ref);
    const cedar::Location& loc = p.principal.ref->loc;
    EXPECT_EQ(loc.source, source);  // shared, not copied
    EXPECT_EQ(loc.text(), R"(User::"a")");
    // The second action is checked so that each list entry is shown to keep its own span, not the
    // first entry's.
    ASSERT_EQ(p.action.uids.size(), 2u);
    EXPECT_EQ(p.action.uids[1].loc.text(), R"(A::"w")");
}

}  // namespace
}  // namespace kestrum
