/*
 * Checks how an action scope is resolved against a schema into (namespace, action) pairs, and how
 * an action reference from a `memberOf` list is matched against such a pair. The builders below
 * make each scope form: one named action, a list whose members and descendants are taken, or any
 * action. `resolve` unwraps the result for the case tables. One shared schema holds a hierarchy
 * with a cycle, a parent in another namespace and actions without appliesTo. A chain of 20000
 * actions built in memory checks that a deep hierarchy resolves whole and sorted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cedar/schema_fragment.h"
#include "cedarify/action_scope.h"
#include "schema_test_util.h"

namespace kestrum {
namespace action_scope_test {

using testing::parse_schema;

ActionScope one(std::string ns, std::string action) { return ActionScope{ActionScope::One{std::move(ns), std::move(action)}}; }
ActionScope list(std::vector<ActionPair> pairs) { return ActionScope{ActionScope::List{std::move(pairs)}}; }
ActionScope any() { return ActionScope{ActionScope::Any{}}; }

// A failed resolution is recorded as a test failure and compared as an empty list, so the
// remaining table rows still run and report.
std::vector<ActionPair> resolve(const cedar::SchemaFragment& fragment, const ActionScope& scope) {
    auto resolved = resolve_action_scope(fragment, scope);
    EXPECT_TRUE(resolved.has_value());
    return resolved ? *resolved : std::vector<ActionPair>{};
}

// `ping` and `bare` have no appliesTo, `a` and `b` are each other's parent, `Other::remote` names
// a parent in `Ns`, and `half` gets an empty principal list from the test below.
constexpr std::string_view HIERARCHY = R"(
namespace Ns {
  entity U;
  action all appliesTo { principal: U, resource: U };
  action read in [all] appliesTo { principal: U, resource: U };
  action list in [read] appliesTo { principal: U, resource: U };
  action ping in [all];
  action a in [b] appliesTo { principal: U, resource: U };
  action b in [a] appliesTo { principal: U, resource: U };
}
namespace Other {
  entity U;
  action all appliesTo { principal: U, resource: U };
  action local in [all] appliesTo { principal: U, resource: U };
  action remote in [Ns::Action::"all"] appliesTo { principal: U, resource: U };
}
entity U;
action top appliesTo { principal: U, resource: U };
action bare;
action half appliesTo { principal: U, resource: U };
)";

TEST(ActionScopeResolution, Forms) {
    auto fragment = parse_schema(HIERARCHY);
    // Schema text cannot write an empty list.
    fragment.find_namespace("")->actions.at("half").applies_to->principal_types.clear();
    using P = std::vector<ActionPair>;
    struct Case {
        const char* name;
        ActionScope scope;
        P expected;
    };
    // In the `in` row, `read` is a direct child of `Ns::all`, `list` is reached through `read`,
    // and `Other::remote` through its qualified parent. `ping` is dropped because it has no
    // appliesTo. The `any` row likewise leaves out `ping`, `bare` and `half`.
    const Case cases[] = {
        // `==` does not consult the hierarchy.
        {"one", one("Ns", "all"), P{{"Ns", "all"}}},
        {"one without appliesTo", one("", "bare"), P{}},
        {"one with an empty principal list", one("", "half"), P{}},
        {"one in an undeclared namespace", one("Nowhere", "x"), P{{"Nowhere", "x"}}},
        {"one undeclared action", one("Ns", "nothing"), P{{"Ns", "nothing"}}},
        {"one unparsable namespace", one("a b", "x"), P{{"a b", "x"}}},
        // Descendants through the hierarchy; `ping` cannot be requested.
        {"in", list({{"Ns", "all"}}), P{{"Ns", "all"}, {"Ns", "list"}, {"Ns", "read"}, {"Other", "remote"}}},
        {"in a cycle", list({{"Ns", "a"}}), P{{"Ns", "a"}, {"Ns", "b"}}},
        {"in twice", list({{"Ns", "read"}, {"Ns", "read"}}), P{{"Ns", "list"}, {"Ns", "read"}}},
        // An untyped parent names an action of the holder's own namespace.
        {"in other", list({{"Other", "all"}}), P{{"Other", "all"}, {"Other", "local"}}},
        {"empty list", list({}), P{}},
        {"any", any(),
         P{{"", "top"}, {"Ns", "a"}, {"Ns", "all"}, {"Ns", "b"}, {"Ns", "list"}, {"Ns", "read"}, {"Other", "all"},
           {"Other", "local"}, {"Other", "remote"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve(fragment, c.scope), c.expected) << c.name;
}

TEST(ActionScopeResolution, AnyOrdersTheUnnamedNamespaceFirst) {
    const auto fragment = parse_schema(
        "namespace B { entity U; action b appliesTo { principal: U, resource: U }; } entity U; "
        "action z appliesTo { principal: U, resource: U }; action a appliesTo { principal: U, resource: U };");
    EXPECT_EQ(resolve(fragment, any()), (std::vector<ActionPair>{{"", "a"}, {"", "z"}, {"B", "b"}}));
}

TEST(ActionScopeResolution, LongHierarchyChain) {
    // Each action a member of the one before: resolving the root stays linear.
    constexpr int N = 20000;
    // Action `a{i}` lists `a{i-1}` as its parent, so `a0` is the root and every one of the N
    // actions is its descendant.
    cedar::SchemaFragment fragment;
    auto& ns = fragment.namespaces["Ns"];
    for (int i = 0; i < N; ++i) {
        cedar::ActionDecl action;
        action.applies_to = cedar::AppliesTo{{"U"}, {"U"}, cedar::SchemaType::record()};
        if (i > 0) action.member_of = std::vector<cedar::ActionRef>{{"a" + std::to_string(i - 1), std::nullopt}};
        ns.actions.emplace("a" + std::to_string(i), std::move(action));
    }
    const auto resolved = resolve(fragment, list({{"Ns", "a0"}}));
    ASSERT_EQ(resolved.size(), static_cast<std::size_t>(N));
    // The actions were built in numeric order. Under string order `a10` comes before `a2`, so this
    // checks that the result is sorted rather than left in build order.
    EXPECT_TRUE(std::is_sorted(resolved.begin(), resolved.end()));
}

TEST(ActionUidMatches, NamespaceOfTheReference) {
    using Ref = cedar::ActionRef;
    struct Case {
        Ref ref;
        std::string holder;
        ActionPair pair;
        bool matches;
    };
    // An untyped reference or a one-segment `Action` type names the holder's namespace. A longer
    // type names the namespace before its last segment. Ids compare case-sensitively, as the `All`
    // row shows.
    const Case cases[] = {
        {Ref{"all", std::nullopt}, "Ns", {"Ns", "all"}, true},
        {Ref{"all", std::nullopt}, "Ns", {"", "all"}, false},
        {Ref{"all", "Action"}, "Ns", {"Ns", "all"}, true},  // one segment: the holder's namespace
        {Ref{"all", "Other::Action"}, "Ns", {"Other", "all"}, true},
        {Ref{"all", "Other::Action"}, "Ns", {"Ns", "all"}, false},
        {Ref{"all", "A::B::Action"}, "", {"A::B", "all"}, true},
        {Ref{"all", std::nullopt}, "Ns", {"Ns", "All"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(action_uid_matches(c.ref, c.holder, c.pair), c.matches)
            << c.ref.id << " " << c.ref.type.value_or("-") << " in " << c.holder;
}

}  // namespace
}  // namespace kestrum
