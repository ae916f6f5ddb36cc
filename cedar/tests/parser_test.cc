/*
 * Checks the Cedar reader on exact refusal messages, accepted syntax with source spans, policy-set
 * ids, nesting limits, entity uids, where line comments end, and UTF-8 input. Most tests read text
 * through parse_templates, parse_policy_set, parse_expression or parse_entity_uid. They then
 * compare the whole error message, or the text to_cedar prints from the result. one_line_policies
 * folds the printer's multi-line policy layout into one line, so whole policy sets can be compared
 * as short strings. The tests share no state, and each can run alone.
 */
#include "cedar/parser.h"

#include <gtest/gtest.h>

#include "cedar/printer.h"

namespace cedar {
namespace parser_test {

// Each case pairs a text with the full message expected, compared exactly, so any change of
// wording fails. The integer cases sit one past each end of the signed 64-bit range, and five `!`
// in a row is already refused.
TEST(Parser, RefusedPolicyTexts) {
    struct Case { const char* text; const char* message; };
    const Case cases[] = {
        {"allow(principal, action, resource);", "invalid policy effect: allow"},
        {"permit(principal, action);", "this policy is missing the `resource` variable in the scope, found `)`"},
        {"permit(principal, action, resource, context);", "this policy has an extra element in the scope: context"},
        {"permit(resource, action, principal);",
         "found the variable `resource` where the variable `principal` must be used"},
        {"permit(principal in [G::\"a\"], action, resource);",
         "expected single entity uid or template slot, found set of entity uids, found `[`"},
        {"permit(principal == ?resource, action, resource);",
         "expected an entity uid or matching template slot, found ?resource instead of ?principal"},
        {"permit(principal is User == User::\"a\", action, resource);",
         "`is` cannot be used together with `==`, found `==`"},
        {"permit(principal in G::\"g\" is User, action, resource);",
         "when `is` and `in` are used together, `is` must come first, found `is`"},
        {"permit(principal, action is Action, resource);", "`is` cannot appear in the action scope, found `is`"},
        {"permit(principal != User::\"a\", action, resource);", "invalid operator in the policy scope: !="},
        {"permit(principal, action == User::\"x\", resource);",
         "expected an entity uid with type `Action` but got `User::\"x\"`"},
        {"permit(principal: User, action, resource);", "type constraints using `:` are not supported, found `:`"},
        {"permit(principal, action, resource) when {};", "`when` condition clause cannot be empty, found `}`"},
        {"permit(principal, action, resource) if { true };", "invalid policy condition: if"},
        {"@a @a permit(principal, action, resource);", "duplicate annotation: @a"},
        {"permit(principal, action, resource) when { 1 < 2 < 3 };",
         "multiple relational operators (>, ==, in, etc.) must be used with parentheses to make ordering explicit, "
         "found `<`"},
        {"permit(principal, action, resource) when { 1 = 2 };",
         "'=' is not a valid operator in Cedar; did you mean `==`?"},
        {"permit(principal, action, resource) when { 9223372036854775808 };",
         "integer literal `9223372036854775808` is too large"},
        {"permit(principal, action, resource) when { -9223372036854775809 };",
         "integer literal `-9223372036854775809` is too large"},
        {"permit(principal, action, resource) when { !!!!!true };", "too many occurrences of `!`"},
        {"permit(principal, action, resource) when { 4 / 2 };", "division is not supported, found `/`"},
        {"permit(principal, action, resource) when { \"\\d\" };", "the input `\\d` is not a valid escape"},
        {"permit(principal, action, resource) when { \"\\xFF\" };",
         "invalid `\\x` escape `\\xFF`: the value must be at most 7f"},
        {"permit(principal, action, resource) when { context.if };",
         "`if` is a reserved word and cannot be used as an attribute name"},
        {"permit(principal, action, resource) when { context[1] };",
         "the contents of an index expression must be a string literal, found `1`"},
        {"permit(principal, action, resource) when { foo(1) };", "`foo` is not a valid function"},
        {"permit(principal, action, resource) when { contains(1) };", "`contains` is a method, not a function"},
        {"permit(principal, action, resource) when { \"a\".ip() };", "`ip` is a function, not a method"},
        {"permit(principal, action, resource) when { [].contains(1, 2) };",
         "call to `contains` requires exactly 1 argument, but got 2 arguments"},
        {"permit(principal, action, resource) when { context.foo() };", "`foo` is not a valid method"},
        {"permit(principal, action, resource) when { foo };", "`foo` is not a valid variable"},
        {"permit(principal, action, resource) when { A::B };", "`A::B` is not a valid expression"},
        {"permit(principal, action, resource) when { A::in::\"a\" == principal };",
         "invalid entity type `A::in`: `in` is a reserved word and cannot be used as an identifier"},
        {"permit(principal, action, resource) when { __cedar::A::\"a\" == principal };",
         "invalid entity type `__cedar::A`: `__cedar` is a reserved word and cannot be used as an identifier"},
        {"permit(principal, action, resource) when { ?x };", "`?x` is not a valid template slot"},
        {"permit(principal, action, resource) when { \"abc };", "unterminated string literal"},
        {"permit(principal, action, resource) when { 1 + if true then 1 else 2 };",
         "`if` expressions must be parenthesized here"},
        {"permit(principal, action, resource) when { true }", "expected `;`, found the end of the input"},
    };
    for (const auto& c : cases) {
        auto r = parse_templates(std::string_view(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
        // Every refusal must also carry a location into the source text, not only a message.
        EXPECT_TRUE(r.error().loc.has_source()) << c.text;
    }
}

// One text covers a leading line comment, a valueless annotation, trailing commas in the scope, in
// a set and in a record, a reserved word used as a record key, and both condition kinds.
TEST(Parser, AcceptedFormsAndLocations) {
    const std::string text =
        "// comment\n@id(\"x\") @flag permit(principal == ?principal, action in Action::\"a\", resource in ?resource,)\n"
        "when { [1, 2,].contains(1) && {a: 1, \"b c\": 2, if: 3,}.a == 1 } unless { context has a.b };";
    auto r = parse_templates(std::string_view(text));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    const auto& t = (*r)[0];
    // With no id given, a template is named by its position in the text, so the first is policy0.
    EXPECT_EQ(t.id(), "policy0");
    EXPECT_TRUE(t.has_slot());
    // An annotation written without a value maps to the empty string.
    EXPECT_EQ(t.parts().annotations.at("flag"), "");
    EXPECT_EQ(t.parts().action.kind, ActionConstraint::Kind::In);
    EXPECT_EQ(t.parts().action.uids.size(), 1u);
    // The template's span starts at its first annotation, not at the effect keyword; the eight
    // characters checked are exactly `@id("x")`.
    EXPECT_EQ(t.parts().loc.text().substr(0, 8), "@id(\"x\")");
    EXPECT_EQ(t.parts().principal.ref->loc.text(), "?principal");
    const auto& cond = *t.parts().condition;
    // The `when` and `unless` clauses are joined into a single And node.
    EXPECT_EQ(cond.kind(), ExprKind::And);
    // The first operand's span is only the expression inside the braces, while the second's covers
    // the whole `unless { ... }` clause.
    EXPECT_EQ(cond.args()[0]->loc().text(), "[1, 2,].contains(1) && {a: 1, \"b c\": 2, if: 3,}.a == 1");
    EXPECT_EQ(cond.args()[1]->loc().text(), "unless { context has a.b }");

    // A template holding a slot cannot become a static policy; the message names the first slot,
    // `?principal`.
    auto policy = Policy::from_template(t);
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().message, "policy `policy0` is not static: it contains the template slot `?principal`");

    // A slot inside a condition, not in the scope, blocks the conversion too.
    auto in_condition = parse_templates(std::string_view("permit(principal, action, resource) when { ?resource };"));
    ASSERT_TRUE(in_condition);
    EXPECT_EQ(Policy::from_template((*in_condition)[0]).error().message,
              "policy `policy0` is not static: it contains the template slot `?resource`");
}

TEST(Parser, PolicySetsKeepOrderAndRefuseDuplicateIds) {
    auto set = parse_policy_set("forbid(principal, action, resource); permit(principal, action, resource);");
    ASSERT_TRUE(set);
    // Ids follow the order of the text.
    EXPECT_EQ(set->ids(), (std::vector<std::string>{"policy0", "policy1"}));
    // This policy comes from a separate read, where numbering starts again at policy0, so adding
    // it clashes with the set's first policy.
    auto again = set->add(*Policy::from_template((*parse_templates(std::string_view(
                                                      "permit(principal, action, resource);")))[0]));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "duplicate policy id `policy0`");
    // A refused add leaves the set as it was, with two policies.
    EXPECT_EQ(set->size(), 2u);
}

TEST(Parser, DeepNestingIsRefusedNotFatal) {
    // 100000 levels is far past the reader's nesting limit; each text must come back as an error,
    // without exhausting the stack.
    const std::size_t n = 100000;
    const std::string texts[] = {
        std::string(n, '(') + "1" + std::string(n, ')'),
        std::string(n, '[') + std::string(n, ']'),
    };
    for (const auto& t : texts) {
        auto r = parse_expression(t);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("nested too deeply"), std::string::npos);
    }
    // 100000 `.a` accesses are refused with the bare message and nothing after it, while the same
    // number of `+ 1` terms below reads.
    std::string chain = "context";
    for (std::size_t i = 0; i < n; ++i) chain += ".a";
    auto r = parse_expression(chain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "expression is nested too deeply");
    // A chain is a repetition, not nesting: it reads at any length.
    std::string sum = "1";
    for (std::size_t i = 0; i < n; ++i) sum += " + 1";
    EXPECT_TRUE(parse_expression(sum));
    std::string ok = "1";
    for (std::size_t i = 0; i < 500; ++i) ok += " + 1";
    EXPECT_TRUE(parse_expression(ok));
}

TEST(Parser, EntityUidsInCedarSyntax) {
    auto u = parse_entity_uid("App :: User :: \"a\\u{62}\" // c");
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->to_string(), "App::User::\"ab\"");
    // Trailing text, a type with no id, and a reserved word as the type name are each refused.
    EXPECT_FALSE(parse_entity_uid("User::\"a\" x"));
    EXPECT_FALSE(parse_entity_uid("User"));
    EXPECT_FALSE(parse_entity_uid("if::\"a\""));
}

// The policies read from `text`, each printed on one line, joined by " | ".
std::string one_line_policies(std::string_view text) {
    // A failed read returns its message behind an "error: " prefix, so a case can expect either
    // output as a plain string.
    auto r = parse_templates(text);
    if (!r) return "error: " + r.error().message;
    std::string out;
    for (const auto& t : *r) {
        if (!out.empty()) out += " | ";
        // After each newline, the printer's indentation spaces are dropped and the newline itself
        // becomes one space. For example "forbid(\n  principal," becomes "forbid( principal,".
        bool line_start = false;
        for (char c : to_cedar(t)) {
            if (c == '\n') {
                line_start = true;
                out += ' ';
            } else if (!(line_start && c == ' ')) {
                line_start = false;
                out += c;
            }
        }
    }
    return out;
}

// A `//` comment ends at a line feed or a carriage return; what follows
// either is policy text. Other breaks (form feed, U+2028, U+0085) stay inside it.
TEST(Parser, LineCommentsEndAtLineFeedOrCarriageReturn) {
    // A policy with no condition prints with `when { true }`, so the four texts below that end the
    // comment all flatten to this string.
    const std::string forbid_all = "forbid( principal, action, resource ) when { true };";
    struct Case {
        std::string_view text;
        std::string printed;
    };
    // Where a form feed, U+2028 or U+0085 follows the comment, the whole rest of the text is
    // comment, no policy is read, and the result is the empty string, not an error.
    const Case cases[] = {
        {"// note\rforbid(principal, action, resource);", forbid_all},
        {"// note\r\nforbid(principal, action, resource);", forbid_all},
        {"// note\n\rforbid(principal, action, resource);", forbid_all},
        {"// note\nforbid(principal, action, resource);", forbid_all},
        {"// note\fforbid(principal, action, resource);", ""},
        {"// note\u2028forbid(principal, action, resource);", ""},
        {"// note\u0085forbid(principal, action, resource);", ""},
        {"permit(principal, action, resource) when { true // c\r && false };",
         "permit( principal, action, resource ) when { true && false };"},
        {"permit(principal, action in // c\r[Action::\"a\"], resource);",
         "permit( principal, action in [Action::\"a\"], resource ) when { true };"},
        {"permit(principal, action, resource); // c\rforbid(principal, action, resource);",
         "permit( principal, action, resource ) when { true }; | " + forbid_all},
        {"permit(principal, action, resource); // forbid(principal, action, resource);",
         "permit( principal, action, resource ) when { true };"},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line_policies(c.text), c.printed) << c.text;
    // The carriage return ends the comment, so `x` is left over after the uid and the text is
    // refused.
    EXPECT_FALSE(parse_entity_uid("User::\"a\" // c\r x"));
    auto expression = parse_expression("1 // c\r + 2");
    ASSERT_TRUE(expression) << expression.error().message;
    EXPECT_EQ(to_cedar(**expression), "1 + 2");
}

TEST(Parser, InvalidUtf8IsRefused) {
    // A 0xFF byte inside a string literal fails the UTF-8 check, and the message names no
    // position.
    auto r = parse_expression("\"a\xff\"");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "expression text is not valid UTF-8");
}

}  // namespace
}  // namespace cedar
