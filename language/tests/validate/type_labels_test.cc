/*
 * Checks how terms and binders get type labels, which are plain strings such as int, entity:User
 * or array<int>, and how those labels are displayed and matched against each other. Terms are
 * parsed as the left side of a == 0 comparison and labelled from optional variable types, an
 * action and a principal scope. A second block does the same for declared labels, which keep
 * extension-type names such as ipaddr where the plain labels say string. The typing tests run
 * check_condition_types over every node and compare finding messages and spans.
 */
#include "validate/type_labels.h"

#include <gtest/gtest.h>

#include "validate_test_util.h"

namespace kestrum {
namespace type_labels_test {

using testing::app_action;
using testing::app_schema;
using testing::condition_of;

// The label of the left operand of `<term> == 0`.
std::optional<std::string> label_of(std::string_view term, const VariableTypes& variables = {},
                                    std::optional<SchemaActionRef> action = std::nullopt, ScopeFilter principal = {}) {
    // Appending == 0 lets any term go through the ordinary condition grammar as the left operand
    // of a Compare; the right operand is ignored.
    const auto condition = condition_of(std::string(term) + " == 0");
    // std::get throws bad_variant_access if the text parses into something other than a
    // comparison, which fails the test.
    const auto& compare = std::get<TemporalCondition::Compare>(condition.kind);
    // The resource filter stays unrestricted; only the principal can be narrowed by a caller.
    return term_type_label(compare.left, variables, action, principal, ScopeFilter{});
}

TEST(TypeLabels, OfTerms) {
    const VariableTypes variables{{"x", "int"}, {"t", "timepoint"}};
    const auto read = app_action("read");
    struct Case {
        const char* term;
        std::optional<SchemaActionRef> action;
        std::optional<std::string> label;
    };
    // Entity labels keep only the last name segment, so App::User and User agree. Arrays get an
    // element label only when every element has the same one: mixed elements give array<?>, and []
    // gives a bare array. Context paths resolve only with an action. The principal of read may be
    // several types, so its label is just entity, while principal.level has conflicting types and
    // gets none.
    const Case cases[] = {
        {"App::User::\"a\"", std::nullopt, "entity:User"},
        {"User::\"a\"", std::nullopt, "entity:User"},
        {"5", std::nullopt, "int"},
        {"decimal(\"1.5\")", std::nullopt, "decimal"},
        {"\"s\"", std::nullopt, "string"},
        {"true", std::nullopt, "boolean"},
        {"x", std::nullopt, "int"},
        {"y", std::nullopt, std::nullopt},
        {"[1, 2]", std::nullopt, "array<int>"},
        {"[1, \"a\"]", std::nullopt, "array<?>"},
        {"[]", std::nullopt, "array"},
        {"[x]", std::nullopt, "array<?>"},  // variables inside arrays have no label
        {"[[1], [2]]", std::nullopt, "array<array<int>>"},
        {"(count for (t: Timepoint). where (tp(t)))", std::nullopt, "int"},
        {"context.input.amount", std::nullopt, std::nullopt},
        {"context.input.amount", read, "int"},
        {"context.input.tags", read, "array<string>"},
        {"context.input.missing", read, std::nullopt},
        {"principal", read, "entity"},
        {"resource", read, "entity:Doc"},
        {"principal.name", read, "string"},
        {"principal.level", read, std::nullopt},  // conflicting
        {"resource.owner", read, "entity:User"},
        {"_", read, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(label_of(c.term, variables, c.action), c.label) << c.term;
    // Narrowing the principal to one type gives an entity label naming that type.
    EXPECT_EQ(label_of("principal", {}, read, ScopeFilter{ScopeFilter::Is{"App::Bot"}}), "entity:Bot");
}

TEST(TypeLabels, OfBinders) {
    // binder_type_label returns the binder's name paired with its label, or nullopt when the
    // binder cannot be labelled, as with $n below.
    const auto label = [](std::string_view text) {
        const auto condition = condition_of(std::string(text));
        return binder_type_label(std::get<TemporalCondition::Exists>(condition.kind).binder);
    };
    using P = std::pair<std::string, std::string>;
    // Schema and language spellings of one type share a label: Bool and Boolean give boolean,
    // decimal and Decimal give decimal, and Long gives int.
    EXPECT_EQ(label("exists (t: Timepoint). tp(t)"), (P{"t", "timepoint"}));
    EXPECT_EQ(label("exists (a: App::Account). tp(a)"), (P{"a", "entity:Account"}));
    EXPECT_EQ(label("exists (b: Bool). tp(b)"), (P{"b", "boolean"}));
    EXPECT_EQ(label("exists (b: Boolean). tp(b)"), (P{"b", "boolean"}));
    EXPECT_EQ(label("exists (d: decimal). tp(d)"), (P{"d", "decimal"}));
    EXPECT_EQ(label("exists (d: Decimal). tp(d)"), (P{"d", "decimal"}));
    EXPECT_EQ(label("exists (s: String). tp(s)"), (P{"s", "string"}));
    EXPECT_EQ(label("exists (n: Long). tp(n)"), (P{"n", "int"}));
    EXPECT_EQ(label("exists ($n: Long). tp($n)"), std::nullopt);
}

TEST(TypeLabels, Display) {
    // Display strips the entity: prefix and calls array<?> a mixed-type array, at any nesting
    // depth; other labels pass through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"array<?>", "mixed-type array"},
        {"entity:User", "User"},
        {"array<entity:User>", "array<User>"},
        {"array<array<?>>", "array<mixed-type array>"},
        {"array<int>", "array<int>"},
        {"array", "array"},
        {"entity", "entity"},
        {"int", "int"},
        {"timepoint", "timepoint"},
    };
    for (const auto& [label, shown] : cases) EXPECT_EQ(display_type_label(label), shown) << label;
}

TEST(TypeLabels, Matching) {
    struct Case {
        const char* left;
        const char* right;
        bool argument;
        bool equality;
        bool ordering;
    };
    // Ordering accepts only int on both sides. Equality accepts any two entities, while argument
    // matching needs the same entity type or an untyped entity on one side. A bare array matches
    // any array, but array<?> matches only itself. Nested arrays compare element by element, so
    // array<array<int>> fails against array<array<string>>.
    const Case cases[] = {
        {"int", "int", true, true, true},
        {"decimal", "decimal", true, true, false},
        {"string", "int", false, false, false},
        {"entity:User", "entity:User", true, true, false},
        {"entity:User", "entity:Group", false, true, false},
        {"entity", "entity:Group", true, true, false},
        {"entity:User", "entity", true, true, false},
        {"array<string>", "array", true, true, false},
        {"array", "array<string>", true, true, false},
        {"array<string>", "array<?>", false, false, false},
        {"array<?>", "array<?>", true, true, false},  // equal labels match first
        {"array<entity:User>", "array<entity>", true, true, false},
        {"array<entity:User>", "array<entity:Group>", false, true, false},
        {"array<array<int>>", "array<array<string>>", false, false, false},
        {"array<int>", "int", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(predicate_argument_matches(c.left, c.right), c.argument) << c.left << " / " << c.right;
        EXPECT_EQ(equality_matches(c.left, c.right), c.equality) << c.left << " / " << c.right;
        EXPECT_EQ(ordering_matches(c.left, c.right), c.ordering) << c.left << " / " << c.right;
    }
}

TEST(TypeLabels, PredicateNamespace) {
    // The trailing Action segment is dropped and the rest joined with ::. If the last segment is
    // not Action, every segment is kept, and an empty result gives nullopt.
    EXPECT_EQ(predicate_namespace({"App", "Action"}), "App");
    EXPECT_EQ(predicate_namespace({"A", "B", "Action"}), "A::B");
    EXPECT_EQ(predicate_namespace({"Action"}), std::nullopt);
    EXPECT_EQ(predicate_namespace({}), std::nullopt);
    EXPECT_EQ(predicate_namespace({"App", "Other"}), "App::Other");
}

// Typing findings of the whole condition for one action (or none).
std::vector<NodeFinding> typing_findings(std::string_view text, std::optional<SchemaActionRef> action,
                                         const VariableTypes& variables = {}) {
    const auto condition = condition_of(text);
    std::vector<NodeFinding> findings;
    const ScopeFilter any;
    // The context bundles the schema, the variable types, the action, the principal and resource
    // filters, and the findings vector that every node's check appends to; both filters are
    // unrestricted here.
    TypingContext context{app_schema(), variables, action, any, any, findings};
    for_each_node(condition, [&](const TemporalCondition& node) { check_condition_types(node, context); });
    return findings;
}

TEST(TypingRules, Findings) {
    const auto read = app_action("read");
    // t declared int makes tp(t) a finding, u declared timepoint passes, and the undeclared v and
    // x get no label and so no finding.
    const VariableTypes input{{"amount", "int"}, {"t", "int"}, {"u", "timepoint"}};
    struct Case {
        const char* text;
        std::optional<SchemaActionRef> action;
        std::vector<std::string> messages;
    };
    // Decimals may be tested for equality but not ordered. Equality between different entity types
    // passes. A context path has a label only with an action, so the same text is reported with
    // read and silent without one. Request predicates check each argument against the named
    // action's declared field; unknown fields, callerPrincipal and an unknown action produce
    // nothing.
    const Case cases[] = {
        {"decimal(\"1.0\") < decimal(\"2.0\")", std::nullopt,
         {"comparison requires numeric operands on both sides, got `decimal` and `decimal`"}},
        {"1 < 2", std::nullopt, {}},
        {"App::User::\"a\" == App::Group::\"g\"", std::nullopt, {}},
        {"\"a\" != 1", std::nullopt, {"equality requires both sides to have the same type, got `string` and `int`"}},
        {"[1, \"a\"] == [1]", std::nullopt,
         {"equality requires both sides to have the same type, got `mixed-type array` and `array<int>`"}},
        {"principal == App::Doc::\"d\"", read, {}},
        {"principal < App::Doc::\"d\"", read,
         {"comparison requires numeric operands on both sides, got `entity` and `Doc`"}},
        {"context.input.amount == \"x\"", read,
         {"equality requires both sides to have the same type, got `int` and `string`"}},
        {"context.input.amount == \"x\"", std::nullopt, {}},  // no action: no label
        {"1 == \"x\"", std::nullopt, {"equality requires both sides to have the same type, got `int` and `string`"}},
        {"tp(t)", std::nullopt,
         {"`tp(t)` binds `t` to the current timepoint, but `t` is declared `int`; a `tp` variable must be declared "
          "`Timepoint`"}},
        {"tp(u)", std::nullopt, {}},
        {"tp(v)", std::nullopt, {}},
        {"App::Action::\"read\"::request { input.who: App::Group::\"g\" }", std::nullopt,
         {"argument `input.who` of `read` expects `User` but got `Group`"}},
        {"App::Action::\"read\"::request { input.who: App::User::\"u\" }", std::nullopt, {}},
        {"App::Action::\"read\"::request { input.tags: [] }", std::nullopt, {}},
        {"App::Action::\"read\"::request { input.tags: [1, \"a\"] }", std::nullopt,
         {"argument `input.tags` of `read` expects `array<string>` but got `mixed-type array`"}},
        {"App::Action::\"read\"::request { input.amount: \"many\" }", std::nullopt,
         {"argument `input.amount` of `read` expects `int` but got `string`"}},
        {"App::Action::\"read\"::request { input.nope: \"x\", callerPrincipal: 1 }", std::nullopt, {}},
        {"App::Action::\"nope\"::request { input.amount: \"x\" }", std::nullopt, {}},
        // The expected type is the predicate's own action's; the actual comes from the monitor's action.
        {"App::Action::\"write\"::request { input.amount: context.input.amount }", read,
         {"argument `input.amount` of `write` expects `string` but got `int`"}},
        {"App::Action::\"read\"::request { input.amount: x }", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> messages;
        for (const auto& finding : typing_findings(c.text, c.action, input)) messages.push_back(finding.message);
        EXPECT_EQ(messages, c.messages) << c.text;
    }
}

TEST(TypingRules, FindingsSpanTheirNode) {
    //                                    0         1         2         3
    //                                    0123456789012345678901234567890123456
    const auto findings = typing_findings("tp(x) && App::Action::\"read\"::request { input.amount: \"s\" }",
                                          std::nullopt, {{"x", "string"}});
    ASSERT_EQ(findings.size(), 2u);
    // The tp(x) finding spans 0 to 5. The request predicate spans 9 to 59, the end of the text,
    // whose closing brace sits at 58.
    EXPECT_EQ(findings[0].start, 0u);
    EXPECT_EQ(findings[0].end, 5u);
    EXPECT_EQ(findings[1].start, 9u);
    EXPECT_EQ(findings[1].end, 59u);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace type_labels_test {

// User declares addr as ipaddr where Bot declares it String, so principal.addr has no single
// declared type unless the principal is narrowed.
constexpr std::string_view TYPED_SCHEMA = R"(
entity User { addr: ipaddr, seen: datetime, name: String };
entity Bot { addr: String, seen: datetime, name: String };
action login appliesTo {
  principal: [User, Bot],
  resource: [User],
  context: { input: { ip: ipaddr, du: duration, d: decimal, ips: Set<ipaddr>, nested: Set<Set<datetime>> } }
};
)";

// The labels call an address "string"; the declared labels keep its name.
TEST(DeclaredLabels, OfTerms) {
    const auto schema = testing::schema_of(TYPED_SCHEMA);
    // Looked up with no namespace, since the schema text declares none.
    const auto action = lookup_action(schema, std::nullopt, "login");
    ASSERT_TRUE(action);
    const VariableTypes declared{{"a", "ipaddr"}};
    const ScopeFilter any;
    struct Case {
        const char* term;
        std::optional<std::string> label;
        std::optional<std::string> declared;
    };
    // Plain labels turn every extension type into string, inside arrays too, while declared labels
    // keep the name. principal.id is string in both, and an unknown context field has neither.
    // Variable a has only a declared label, because the variable types go only to
    // term_declared_label.
    const Case cases[] = {
        {"context.input.ip", "string", "ipaddr"},
        {"context.input.du", "string", "duration"},
        {"context.input.d", "decimal", "decimal"},
        {"context.input.ips", "array<string>", "array<ipaddr>"},
        {"context.input.nested", "array<array<string>>", "array<array<datetime>>"},
        {"context.input.nope", std::nullopt, std::nullopt},
        {"principal.seen", "string", "datetime"},
        {"principal.addr", "string", std::nullopt},  // an address on one type, a string on the other
        {"principal.id", "string", "string"},
        {"resource.addr", "string", "ipaddr"},
        {"\"10.0.0.1\"", "string", "string"},  // read as an address only when the program is built
        {"a", std::nullopt, "ipaddr"},
        {"[\"x\"]", "array<string>", "array<string>"},
    };
    for (const auto& c : cases) {
        const auto condition = testing::condition_of(std::string(c.term) + " == 0");
        const Term& term = std::get<TemporalCondition::Compare>(condition.kind).left;
        // An empty variable map is passed here, which is why a has no plain label.
        EXPECT_EQ(term_type_label(term, {}, action, any, any), c.label) << c.term;
        EXPECT_EQ(term_declared_label(term, declared, action, any, any), c.declared) << c.term;
    }
    // Narrowed to `User`, the attribute is an address.
    const auto narrowed = testing::condition_of("principal.addr == 0");
    const Term& addr = std::get<TemporalCondition::Compare>(narrowed.kind).left;
    EXPECT_EQ(term_declared_label(addr, declared, action, ScopeFilter{ScopeFilter::Is{"User"}}, any), "ipaddr");
}

TEST(DeclaredLabels, OfBinders) {
    const auto label = [](std::string_view text) {
        const auto condition = testing::condition_of(std::string(text));
        return binder_declared_label(std::get<TemporalCondition::Exists>(condition.kind).binder);
    };
    using P = std::pair<std::string, std::string>;
    // The __cedar:: prefix is stripped from declared binder types; String and entity types get the
    // same labels binder_type_label gives them.
    EXPECT_EQ(label("exists (a: ipaddr). tp(a)"), (P{"a", "ipaddr"}));
    EXPECT_EQ(label("exists (a: __cedar::datetime). tp(a)"), (P{"a", "datetime"}));
    EXPECT_EQ(label("exists (a: duration). tp(a)"), (P{"a", "duration"}));
    EXPECT_EQ(label("exists (a: String). tp(a)"), (P{"a", "string"}));
    EXPECT_EQ(label("exists (a: App::User). tp(a)"), (P{"a", "entity:User"}));
    // The labels keep naming such a binder as before.
    const auto condition = testing::condition_of("exists (a: ipaddr). tp(a)");
    // binder_type_label reads ipaddr as an entity type name and gives entity:ipaddr.
    EXPECT_EQ(binder_type_label(std::get<TemporalCondition::Exists>(condition.kind).binder),
              (P{"a", "entity:ipaddr"}));
}

TEST(DeclaredLabels, SchemaTexts) {
    // Turns a label back into schema spelling: int to Long, boolean to Bool, object to record,
    // arrays to Set at any depth and array<?> to mixed-type Set. Extension and entity type names
    // pass through without the entity: prefix.
    const std::pair<const char*, const char*> cases[] = {
        {"string", "String"},       {"int", "Long"},          {"boolean", "Bool"},
        {"decimal", "decimal"},     {"ipaddr", "ipaddr"},     {"array<ipaddr>", "Set<ipaddr>"},
        {"entity:User", "User"},    {"object", "record"},     {"array<array<string>>", "Set<Set<String>>"},
        {"array", "Set"},           {"array<?>", "mixed-type Set"},  {"array<array<?>>", "Set<mixed-type Set>"},
    };
    for (const auto& [label, text] : cases) EXPECT_EQ(schema_type_text(label), text) << label;
}

TEST(DeclaredLabels, Matching) {
    using M = DeclaredMatch;
    struct Case {
        std::optional<std::string> left;
        std::optional<std::string> right;
        M argument;
        M equality;
    };
    // Match or Never is given when a side names an extension type such as ipaddr, which never
    // equals string, datetime or an entity. A missing label, or two labels with no extension type,
    // gives Unknown, leaving the plain labels to decide. A bare array matches a typed one.
    const Case cases[] = {
        {"ipaddr", "ipaddr", M::Match, M::Match},
        {"ipaddr", "datetime", M::Never, M::Never},
        {"ipaddr", "string", M::Never, M::Never},
        {"string", "duration", M::Never, M::Never},
        {"array<ipaddr>", "array<string>", M::Never, M::Never},
        {"array<ipaddr>", "array", M::Match, M::Match},
        {"ipaddr", "entity:User", M::Never, M::Never},
        {"ipaddr", std::nullopt, M::Unknown, M::Unknown},
        // Neither names such a type: the labels judge alone.
        {"string", "int", M::Unknown, M::Unknown},
        {"entity:User", "entity:Group", M::Unknown, M::Unknown},
    };
    for (const auto& c : cases) {
        // The third argument selects equality (true) or argument (false) matching; every case here
        // expects the same result for both.
        EXPECT_EQ(declared_match(c.left, c.right, false), c.argument) << c.left.value_or("-") << c.right.value_or("-");
        EXPECT_EQ(declared_match(c.left, c.right, true), c.equality) << c.left.value_or("-") << c.right.value_or("-");
    }
}

}  // namespace
}  // namespace kestrum
