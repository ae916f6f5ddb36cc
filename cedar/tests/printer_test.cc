/*
 * Checks what to_cedar prints: conformance corpus files must print back byte for byte, and every
 * compound operand is put in parentheses. A policy set's layout puts one scope element per line,
 * with annotations sorted. A `has` path prints in a way that depends on whether its keys are
 * identifiers, and a very deep tree must print without overflowing the stack. Each expression case
 * is read again and printed again, and the second print must equal the first.
 */
#include "cedar/printer.h"

#include <gtest/gtest.h>

#include "cedar/parser.h"
#include "corpus_path.h"

namespace cedar {
namespace printer_test {

using testing::read_file;

TEST(Printer, CorpusPoliciesRoundTripByteForByte) {
    const auto dir = testing::conformance_root() / "corpus-tests";
    ASSERT_TRUE(std::filesystem::exists(dir)) << "no conformance data at " << dir;
    // Counting files makes the test fail when the directory holds no `.cedar` file, instead of
    // passing with nothing checked.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".cedar") continue;
        ++files;
        const std::string text = read_file(entry.path());
        auto set = parse_templates(text);
        ASSERT_TRUE(set) << entry.path() << ": " << set.error().message << " at " << set.error().loc.offset;
        std::string printed;
        for (const auto& t : *set) {
            // Templates are joined by one newline, and the file is expected to end in exactly one
            // newline after the last policy.
            if (!printed.empty()) printed += '\n';
            printed += to_cedar(t);
        }
        EXPECT_EQ(printed + "\n", text) << entry.path();
    }
    EXPECT_GT(files, 0);
}

TEST(Printer, ParenthesisesEveryCompoundOperand) {
    struct Case { const char* in; const char* out; };  // out "" = same as in
    // Besides parentheses, the cases show rewrites: `!=`, `>` and `>=` print as negations of `==`,
    // `<=` and `<`, and record keys come out sorted. A bracket access by a key that is a valid
    // identifier prints as a dotted access, which a key such as "if" does not.
    const Case cases[] = {
        {"context.a && context.b && context.c", "((context.a) && (context.b)) && (context.c)"},
        {"1 + 2 + 3", "(1 + 2) + 3"},
        {"1 + 2 * 3", "1 + (2 * 3)"},
        {"principal.a.b", "(principal.a).b"},
        {"context[\"a b\"]", ""},
        {"context[\"if\"]", ""},
        {"context[\"principal\"]", "context.principal"},
        {"{\"if\": 1}[\"if\"]", "{\"if\": 1}[\"if\"]"},
        {"-5", "(-5)"},
        {"- -5", "-((-5))"},
        {"-(5)", "-(5)"},
        {"-context.a", "-(context.a)"},
        {"-9223372036854775808", "(-9223372036854775808)"},
        {"!!true", "!(!true)"},
        {"1 != 2", "!(1 == 2)"},
        {"1 > 2", "!(1 <= 2)"},
        {"1 >= 2", "!(1 < 2)"},
        {"[1, -2, \"x\"]", "[1, (-2), \"x\"]"},
        {"{b: 1, a: 2, \"c d\": 3}", "{a: 2, b: 1, \"c d\": 3}"},
        {"if context.a then 1 else 2", "if (context.a) then 1 else 2"},
        {"ip(\"1.2.3.4\").isLoopback()", "(ip(\"1.2.3.4\")).isLoopback()"},
        {"[1].contains(1 + 2)", ""},
        {"principal.contains(1) || false", "(principal.contains(1)) || false"},
        {"principal has a.b", ""},
        {"principal has \"a b\"", ""},
        {"principal has \"a\"", "principal has a"},
        {"\"a*b\" like \"a\\*b*\"", ""},
        {"\"a\" like \"a\\x2a\\u{2a}\\*\"", "\"a\" like \"a**\\*\""},
        {"\"\\u{e9}\\t\" like \"\\u{0}\"", "\"é\\t\" like \"\\0\""},
        {"principal is A::B in [A::B::\"x\"]", ""},
        {"principal is A::B in context.g", "principal is A::B in (context.g)"},
        {"User::\"a\\\"\\n\" == principal", ""},
        {"decimal(\"1.0\").lessThan(decimal(\"2.0\"))", "(decimal(\"1.0\")).lessThan(decimal(\"2.0\"))"},
        {"(1 == 2) in [context]", ""},
        {"principal.getTag(\"t\").hasTag(\"u\")", "(principal.getTag(\"t\")).hasTag(\"u\")"},
        {"[].isEmpty()", ""},
    };
    for (const auto& c : cases) {
        const std::string want = *c.out ? c.out : c.in;
        auto e = parse_expression(c.in);
        ASSERT_TRUE(e) << c.in << ": " << e.error().message;
        const std::string printed = to_cedar(**e);
        EXPECT_EQ(printed, want) << c.in;
        // Reading the printed text and printing it again must give the same text; the printed form
        // is a fixed point.
        auto again = parse_expression(printed);
        ASSERT_TRUE(again) << printed;
        EXPECT_EQ(to_cedar(**again), printed);
    }
}

TEST(Printer, PolicyLayoutAndPolicySetJoin) {
    const char* text = R"(@z("2") @a permit(principal in G::"g", action in [Action::"a", Action::"b"], resource is R in R::"r")
      when { context.x } unless { context.y };
    forbid(principal, action == Action::"a", resource);)";
    auto set = parse_policy_set(text);
    ASSERT_TRUE(set) << set.error().message;
    // Annotations print sorted by key, and the valueless `@a` gets `("")`. `unless` becomes `&&
    // !(...)`, and a policy with no condition prints `when { true }`.
    EXPECT_EQ(to_cedar(*set),
              "@a(\"\")\n@z(\"2\")\npermit(\n  principal in G::\"g\",\n"
              "  action in [Action::\"a\",Action::\"b\"],\n  resource is R in R::\"r\"\n) when {\n"
              "  (context.x) && (!(context.y))\n};\nforbid(\n  principal,\n  action == Action::\"a\",\n"
              "  resource\n) when {\n  true\n};");
}

TEST(Printer, HasPathWithNonIdentifierPrintsAsChain) {
    auto e = Expr::has(Expr::var(Var::Context), "a b", {"c"});
    // "a b" is not an identifier, so the path splits into a `has` on that key and a `has` on the
    // bracket access of it.
    EXPECT_EQ(to_cedar(*e), "(context has \"a b\") && ((context[\"a b\"]) has c)");
    EXPECT_EQ(to_cedar(*Expr::has(Expr::var(Var::Context), "a", {"b", "c"})), "context has a.b.c");
}

TEST(Printer, DeepTreesPrintWithoutRecursion) {
    ExprPtr e = Expr::lit(std::int64_t{1});
    for (int i = 0; i < 200000; ++i) e = Expr::not_(e);
    const std::string s = to_cedar(*e);
    // Only the innermost negation prints without parentheses ("!1"); each of the other 199999 adds
    // "!(" and ")". That gives 599997 + 2 = 599999 characters, which is 600000 - 2 + 1.
    EXPECT_EQ(s.size(), 200000 * 3 - 2 + 1);
}

}  // namespace
}  // namespace cedar
