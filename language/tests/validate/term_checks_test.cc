/*
 * Exercises three per-term checks on parsed temporal conditions: entity literals against a schema,
 * field paths against an action's principal and context, and the declared type of the value summed
 * in a sum aggregate. Each helper parses text with condition_of and walks every node. It hands
 * each term the node reports to one check, and the findings from the whole walk go into a single
 * vector. Most tests compare only messages, and the expected vectors list findings in source
 * order, nested elements included; two tests also pin the spans.
 */
#include "validate/term_checks.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "validate_test_util.h"

namespace kestrum {
namespace term_checks_test {

using testing::app_action;
using testing::app_schema;
using testing::condition_of;
using testing::schema_of;

// Spans are dropped so a case can compare a whole message list with EXPECT_EQ; order is kept, so
// an expected list also fixes the order findings are produced in.
std::vector<std::string> messages_of(const std::vector<NodeFinding>& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(f.message);
    return out;
}

// The default schema is the shared App schema, the one whose entity types the KNOWN suffix below
// spells out.
std::vector<NodeFinding> entity_findings(std::string_view text, const cedar::Schema& schema = app_schema()) {
    const auto condition = condition_of(text);
    std::vector<NodeFinding> findings;
    // Each check is given the node as well as the term, which is why findings for array elements
    // carry the node's span rather than their own.
    for_each_node(condition, [&](const TemporalCondition& node) {
        for (const Term* term : node_terms(node)) check_entity_literal(*term, schema, node, findings);
    });
    return findings;
}

// Only the principal scope can be narrowed by a case; the resource filter passed to the check
// below is always unrestricted.
std::vector<NodeFinding> field_findings(std::string_view text, const SchemaActionRef& action,
                                        ScopeFilter principal = {}) {
    const auto condition = condition_of(text);
    std::vector<NodeFinding> findings;
    for_each_node(condition, [&](const TemporalCondition& node) {
        for (const Term* term : node_terms(node)) {
            check_field_access(*term, action, principal, ScopeFilter{}, node, findings);
        }
    });
    return findings;
}

// Sum checks need the binders in scope, not a schema: for_each_node_in_scope gives the callback
// the scope around each node, so a summand can be typed by its nearest enclosing binder.
std::vector<NodeFinding> sum_findings(std::string_view text) {
    const auto condition = condition_of(text);
    // Starts empty, so only binders written in the text can type a summand; a summand no binder
    // declares yields no finding.
    BinderScope binders;
    std::vector<NodeFinding> findings;
    for_each_node_in_scope(condition, binders, [&](const TemporalCondition& node, const BinderScope& around) {
        for (const Term* term : node_terms(node)) check_sum_summand(*term, around, findings);
    });
    return findings;
}

// Expected tail of each unknown-type message for the App schema: five type names in alphabetical
// order, then the count of the rest.
const char* const KNOWN =
    "known entity types: App::Bot, App::Color, App::Doc, App::Empty, App::Group, ... and 1 more";

TEST(EntityLiterals, Findings) {
    struct Case {
        const char* text;
        std::vector<std::string> messages;
    };
    // Names whose last segment is Action are never reported, whatever their namespace. Enum types
    // accept only their listed ids. Arrays are searched to any depth, and the fields of a
    // record-style predicate are checked too.
    const Case cases[] = {
        {"x == App::User::\"a\"", {}},
        {"x == App::Usr::\"a\"", {fmt::format("unknown entity type `App::Usr`; {}", KNOWN)}},
        {"x == User::\"a\"", {fmt::format("unknown entity type `User`; {}", KNOWN)}},
        {"x == App::Action::\"nope\"", {}},
        {"x == Action::\"nope\"", {}},
        {"x == Foo::Action::\"nope\"", {}},
        {"x == App::Color::\"red\"", {}},
        {"x == App::Color::\"blue\"",
         {"`App::Color` is an enum entity type; `\"blue\"` is not one of its permitted ids (\"red\", \"green\")"}},
        {"x == [App::User::\"a\", App::Nope::\"b\", [App::Gone::\"c\"]]",
         {fmt::format("unknown entity type `App::Nope`; {}", KNOWN),
          fmt::format("unknown entity type `App::Gone`; {}", KNOWN)}},
        {"P::\"p\"::k { a: App::Color::\"x\", b: App::Usr::\"u\" }",
         {"`App::Color` is an enum entity type; `\"x\"` is not one of its permitted ids (\"red\", \"green\")",
          fmt::format("unknown entity type `App::Usr`; {}", KNOWN)}},
    };
    // Streaming c.text names the failing case, since one test runs all of them.
    for (const auto& c : cases) EXPECT_EQ(messages_of(entity_findings(c.text)), c.messages) << c.text;

    // A schema with an action but no entity types replaces the known-type list with a plain
    // statement.
    const auto bare = schema_of("action go;");
    EXPECT_EQ(messages_of(entity_findings("x == U::\"a\"", bare)),
              std::vector<std::string>{"unknown entity type `U`; the schema declares no entity types"});
}

TEST(EntityLiterals, ArrayElementsCarryTheSpanOfTheirNode) {
    //                                   0         1         2
    //                                   0123456789012345678901234567
    const auto findings = entity_findings("tp(t) && x == [A::\"a\", B::\"b\"]");
    ASSERT_EQ(findings.size(), 2u);
    for (const auto& f : findings) {
        // Both elements get the comparison node's span: it starts at x (index 9) and ends at 30,
        // one past the closing bracket at 29, so end is exclusive.
        EXPECT_EQ(f.start, 9u);
        EXPECT_EQ(f.end, 30u);
    }
}

TEST(FieldAccess, Findings) {
    const auto read = app_action("read");
    struct Case {
        const char* text;
        ScopeFilter principal;
        std::vector<std::string> messages;
    };
    // A missing attribute is reported while some type the principal may be lacks it, and narrowing
    // to App::User silences it. An attribute typed differently across those types gets its own
    // message. Context paths are checked against the action's declared context record. In the
    // array case the principal is narrowed, so only the context element is reported.
    const Case cases[] = {
        {"principal.name == \"a\"", {}, {}},
        {"principal.dept == \"a\"",
         {},
         {"`principal.dept` does not resolve for every entity the rule's `principal` may be: `App::Bot` declares "
          "no attribute `dept`, so for those requests the comparison can never match and the condition is "
          "permanently false. Narrow the rule's scope (`principal is <type>`) if only some types are meant."}},
        {"principal.dept == \"a\"", ScopeFilter{ScopeFilter::Is{"App::User"}}, {}},
        {"principal.name.first == \"a\"",
         {},
         {"`first` accesses a field of a non-record type in `principal.name.first`"}},
        {"principal.level == 1",
         {},
         {"`principal.level` has a different type on each entity the action's `principal` may be (`int`, "
          "`string`), so the condition cannot be checked against one type; it is evaluated whichever entity the "
          "request carries"}},
        {"resource.owner == principal", {}, {}},
        {"principal == resource", {}, {}},
        {"context.input.amount == 1", {}, {}},
        {"context.input.missing == 1", {}, {"record has no field `missing` in `context.input.missing` path"}},
        {"context.nothing == 1", {}, {"action `App::read` has no context field `nothing` for `context.nothing`"}},
        {"context.input.note.x == 1", {}, {"`x` accesses a field of a non-record type"}},
        {"x == [context.nope, principal.dept]",
         ScopeFilter{ScopeFilter::Is{"App::User"}},
         {"action `App::read` has no context field `nope` for `context.nope`"}},
        {"P::\"p\"::k { a: context.input.gone }", {}, {"record has no field `gone` in `context.input.gone` path"}},
    };
    for (const auto& c : cases) EXPECT_EQ(messages_of(field_findings(c.text, read, c.principal)), c.messages) << c.text;
}

TEST(FieldAccess, UndeclaredListsOnlyTheTypesThatLackTheAttribute) {
    const auto schema = schema_of(R"(
        namespace N {
          entity A; entity B { x: Long }; entity C;
          action go appliesTo { principal: [A, B, C], resource: [A] };
        })");
    // Only N::A and N::C are named, joined by a comma; N::B declares x and is left out.
    const auto findings = field_findings("principal.x == 1", *lookup_action(schema, "N", "go"));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].message,
              "`principal.x` does not resolve for every entity the rule's `principal` may be: `N::A`, `N::C` "
              "declares no attribute `x`, so for those requests the comparison can never match and the condition "
              "is permanently false. Narrow the rule's scope (`principal is <type>`) if only some types are "
              "meant.");
}

TEST(Sums, Findings) {
    struct Case {
        const char* text;
        std::vector<std::string> messages;
    };
    // A summand is checked only when a binder in scope declares it. Any type other than Long is
    // reported, with extra advice for decimals, App::decimal included, and for Timepoint. The
    // count case yields nothing.
    const Case cases[] = {
        {"(sum v for (v: Long), (t: Timepoint). where (tp(t))) > 1", {}},
        {"(sum v for (v: Decimal), (t: Timepoint). where (tp(t))) > 1",
         {"cannot sum `v`: sum requires a `Long` summand, but `v` is `Decimal`. Kestrum arithmetic operates only on "
          "`Long` values, not decimals."}},
        {"(sum v for (v: App::decimal), (t: Timepoint). where (tp(t))) > 1",
         {"cannot sum `v`: sum requires a `Long` summand, but `v` is `Decimal`. Kestrum arithmetic operates only on "
          "`Long` values, not decimals."}},
        {"(sum v for (v: String), (t: Timepoint). where (tp(t))) > 1",
         {"cannot sum `v`: sum requires a `Long` summand, but `v` is `String`."}},
        {"(sum v for (v: App::User), (t: Timepoint). where (tp(t))) > 1",
         {"cannot sum `v`: sum requires a `Long` summand, but `v` is `App::User`."}},
        {"(sum t for (t: Timepoint). where (tp(t))) > 1",
         {"cannot sum `t`: sum requires a `Long` summand, but `t` is `Timepoint`. Timepoints are ordinal positions, "
          "not quantities \u2014 use a Timepoint in the `for (\u2026)` binders to keep per-timepoint rows, not as the "
          "value being summed."}},
        {"(sum w for (t: Timepoint). where (tp(t))) > 1", {}},  // no declaration at all
        {"exists (w: String). tp(w) && (sum w for (t: Timepoint). where (tp(t))) > 1",
         {"cannot sum `w`: sum requires a `Long` summand, but `w` is `String`."}},
        // The nearest binder of the summand is the sum's own.
        {"(sum d for (d: Long), (t: Timepoint). where (tp(d) && (exists (d: String). tp(d)) && tp(t))) > 1", {}},
        {"(sum d for (d: String), (t: Timepoint). where ((exists (d: Long). tp(d)) && tp(t))) > 1",
         {"cannot sum `d`: sum requires a `Long` summand, but `d` is `String`."}},
        // A binder whose scope ends before the sum does not type it.
        {"(exists (w: String). tp(w)) && (sum w for (t: Timepoint). where (tp(t))) > 1", {}},
        {"(count for (t: String). where (tp(t))) > 1", {}},
        {"1 < (sum v for (v: Bool). where (tp(v)))",
         {"cannot sum `v`: sum requires a `Long` summand, but `v` is `Bool`."}},
    };
    for (const auto& c : cases) EXPECT_EQ(messages_of(sum_findings(c.text)), c.messages) << c.text;
}

TEST(Sums, FindingSpansTheAggregate) {
    //                                0         1         2         3         4
    //                                01234567890123456789012345678901234567890123
    const auto findings = sum_findings("(sum v for (v: String). where (tp(v))) > 1");
    ASSERT_EQ(findings.size(), 1u);
    // The span covers the aggregate without its wrapping parentheses: 1 is the s of sum, and 37 is
    // the outer closing parenthesis, excluded because spans are half-open.
    EXPECT_EQ(findings[0].start, 1u);
    EXPECT_EQ(findings[0].end, 37u);
}

TEST(Sums, ActionTypeNames) {
    // Only names whose last :: segment is exactly Action count, with any namespace before it; a
    // longer word or a trailing segment fails.
    EXPECT_TRUE(is_action_type_name("Action"));
    EXPECT_TRUE(is_action_type_name("A::B::Action"));
    EXPECT_FALSE(is_action_type_name("Actions"));
    EXPECT_FALSE(is_action_type_name("Action::X"));
}

}  // namespace
}  // namespace kestrum
