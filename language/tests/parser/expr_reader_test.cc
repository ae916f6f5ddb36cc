// Expression readers: tree shapes, spans and messages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/deep_stack.h"
#include "reader_test_util.h"

namespace kestrum {
namespace expr_reader_test {

using testing::build_one;
using testing::read_expr;

// One row: the expression text and what read_expr renders for it, either a printed tree or "error
// START END MESSAGE".
struct Case {
    std::string_view text;
    std::string_view expected;  // printed tree, or "error START END MESSAGE"
};


// A loop rather than one assertion: every row runs even after a failure, and SCOPED_TRACE adds the
// row's text to any failure message.
#define CHECK_CASES(cases)                                    \
    for (const Case& c : cases) {                             \
        SCOPED_TRACE(std::string(c.text));                    \
        EXPECT_EQ(read_expr(c.text), c.expected);             \
    }

TEST(OperatorExpressions, ShapesFollowPrecedenceAndLeftGrouping) {
    // The first row fails on the unknown variable `a` before precedence matters. `||` binds looser
    // than `&&`, and arithmetic and comparison chains group to the left. A minus directly before a
    // literal is folded into it, so `--5` prints 5, while `-(5)` stays an operator.
    // `--9223372036854775808` folds only the inner minus, since negating the 64-bit minimum again
    // would overflow.
    const Case cases[] = {
        {"a || b && c", "error 0 1 `a` is not a valid variable"},
        {"principal || action && resource", "(|| principal (&& action resource))"},
        {"1 + 2 * 3", "(+ 1 (* 2 3))"},
        {"1 - 2 - 3", "(- (- 1 2) 3)"},
        {"1 == 2 == 3", "(== (== 1 2) 3)"},
        {"1 < 2 <= 3 > 4 >= 5 != 6", "(!= (>= (> (<= (< 1 2) 3) 4) 5) 6)"},
        {"principal in [action, resource]", "(in principal [action resource])"},
        {"if true then 1 else 2 || false", "(if true 1 (|| 2 false))"},
        {"-5", "-5"},
        {"--5", "5"},
        {"- - 5", "5"},
        {"- // c-c\n - 5", "5"},
        {"-(5)", "(- 5)"},
        {"-context", "(- context)"},
        {"-context.b", "(- (. context \"b\"))"},
        {"!!true", "(! (! true))"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"--9223372036854775808", "(- -9223372036854775808)"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775807", "-9223372036854775807"},
    };
    CHECK_CASES(cases);
}

TEST(OperatorExpressions, RefusedOperatorsAndLiterals) {
    // An operator error at `/` is reported even when the right operand is bad, but a bad left
    // operand is reported first. 9223372036854775808 only fits directly after a minus. Under `!`,
    // inside a list, or followed by `.a`, where member access binds tighter, the span 1..20 leaves
    // the minus out.
    const Case cases[] = {
        {"1 / 2", "error 2 3 `/` is not a supported operator"},
        {"1 % 2", "error 2 3 `%` is not a supported operator"},
        {"1 / foo", "error 2 3 `/` is not a supported operator"},
        {"foo / 1", "error 0 3 `foo` is not a valid variable"},
        {"1 = 2", "error 2 3 `=` is not a valid operator in this scope; did you mean `==`?"},
        {"9223372036854775808", "error 0 19 integer literal `9223372036854775808` is out of range"},
        {"!9223372036854775808", "error 1 20 integer literal `9223372036854775808` is out of range"},
        {"[9223372036854775808]", "error 1 20 integer literal `9223372036854775808` is out of range"},
        {"-9223372036854775808.a", "error 1 20 integer literal `9223372036854775808` is out of range"},
        {"9223372036854775809", "error 0 19 integer literal `9223372036854775809` is out of range"},
        {"-99999999999999999999", "error 1 21 integer literal `99999999999999999999` is out of range"},
    };
    CHECK_CASES(cases);
}

TEST(OperatorExpressions, HasPaths) {
    // Keywords, quoted names and `principal` are accepted as attribute names, and `a::b` becomes
    // one name. Errors span from `has` at byte 8 to the end of the text.
    const Case cases[] = {
        {"context has a.b.c", "(has context \"a\" \"b\" \"c\")"},
        {"context has \"a b\".c", "(has context \"a b\" \"c\")"},
        {"context has if", "(has context \"if\")"},
        {"context has if.x", "(has context \"if\" \"x\")"},
        {"context has (a)", "(has context \"a\")"},
        {"context has [a]", "(has context \"a\")"},
        {"context has principal", "(has context \"principal\")"},
        {"context has a::b", "(has context \"a::b\")"},
        {"context has 5", "error 8 13 expected an attribute name"},
        {"context has ?x", "error 8 14 expected an attribute name"},
        {"context has [a, b]", "error 8 18 expected an attribute name"},
        // More than one path is refused rather than cut short.
        {"context has a + b", "error 8 17 `has` requires a single attribute path, but got `a + b`"},
        {"context has !a", "error 8 14 `has` requires a single attribute path, but got `!a`"},
        {"context has a[\"b\"]", "error 8 18 `has` requires a single attribute path, but got `a[\"b\"]`"},
        {"context has if(1)", "error 8 17 `has` requires a single attribute path, but got `if(1)`"},
    };
    CHECK_CASES(cases);
}

TEST(OperatorExpressions, LikePatterns) {
    const Case cases[] = {
        {"context like \"a*b\"", "(like context \"a*b\")"},
        {"context like \"a\\*b\"", "(like context \"a\\*b\")"},
        {"context like \"\\q\"", "(like context \"q\")"},
        {"context like \"\\u{41}\"", "(like context \"A\")"},
        // Only `\*` is a literal star: any other escape of one is the wildcard.
        {"context like \"\\u{2a}\"", "(like context \"*\")"},
        {"context like \"adm\\x2A\"", "(like context \"adm*\")"},
        {"context like \"\\u{+2a}\\*\"", "(like context \"*\\*\")"},
        {"context like \"\\u{zz}\"", "(like context \"\\\\u{zz}\")"},
        {"context like \"\\u{41\"", "(like context \"\\\\u{41\")"},
        {"context like \"\\u41\"", "(like context \"\\\\u41\")"},
        {"context like \"\\u*\"", "(like context \"\\\\u*\")"},
        {"context like \"\"", "(like context \"\")"},
        {"context like (\"a*\")", "(like context \"a*\")"},
        {"context like t", "error 0 14 `like` requires a string-literal pattern, but got `t`"},
        // A pattern with more than one part is refused, not cut short.
        {"context like \"a\" + t", "error 0 20 `like` requires a string-literal pattern, but got `\"a\" + t`"},
    };
    CHECK_CASES(cases);
}

TEST(OperatorExpressions, LikePatternElements) {
    // In the raw text, `*` is the wildcard, `\*` a literal star, and `\n` and `\0` decode to a
    // newline and a NUL.
    auto like = build_one(R"(context like "a*\*\n\0")");
    ASSERT_TRUE(like);
    const auto& pattern = std::get<Expr::Like>(like->kind).pattern;
    // PATTERN_WILDCARD is distinct from the '*' character, so the two stars compare differently.
    EXPECT_EQ(pattern, (std::vector<PatternElem>{'a', PATTERN_WILDCARD, '*', '\n', 0}));
}

TEST(OperatorExpressions, IsWithTypeAndGroup) {
    // Blanks around `::` in the type are allowed. The `__cedar` namespace is refused across the
    // whole expression.
    const Case cases[] = {
        {"principal is Ns::T in resource", "(is principal Ns::T resource)"},
        {"principal is Ns :: T", "(is principal Ns::T)"},
        {"principal is T", "(is principal T)"},
        {"principal is __cedar::T", "error 0 23 invalid entity type `__cedar::T`: `__cedar` is a reserved word and cannot be used as an identifier"},
    };
    CHECK_CASES(cases);
}

TEST(OperatorExpressions, ChainsShareOneTrimmedSpan) {
    // The two trailing blanks are trimmed: the sum ends at 9, not at the text length 11.
    auto sum = build_one("1 + 2 - 3  ");
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->start, 0u);
    EXPECT_EQ(sum->end, 9u);
    const auto& outer = std::get<Expr::Binary>(sum->kind);
    // The left operand (+ 1 2) reports the same 0..9 span as the whole chain, not its own 0..5.
    EXPECT_EQ(outer.left->start, 0u);
    EXPECT_EQ(outer.left->end, 9u);
    auto has = build_one("context has a ");
    ASSERT_TRUE(has);
    // Unlike the trimmed sum, end is 14, the full text length including the trailing blank.
    EXPECT_EQ(has->end, 14u);  // `has` spans the whole relation match
}

TEST(MemberExpressions, CallsAndMethods) {
    // Known methods print by their own name, and unknown ones print as `method`. Free functions
    // print as `call`. A method name without parentheses is plain attribute access. A
    // string-literal index, even in parentheses, reads the same as a dot access.
    const Case cases[] = {
        {"decimal(\"1.5\")", "(decimal \"1.5\")"},
        {"ip(\"10.0.0.1\").isLoopback()", "(isLoopback (ip \"10.0.0.1\"))"},
        {"context.d.offset(duration(\"1h\"))", "(offset (. context \"d\") (duration \"1h\"))"},
        {"[1].isEmpty()", "(isEmpty [1])"},
        {"context.contains(1)", "(contains context 1)"},
        {"context.foo(1)", "(method context foo 1)"},
        {"context.foo", "(. context \"foo\")"},
        {"context.isEmpty", "(. context \"isEmpty\")"},
        {"context.decimal()", "(method context decimal)"},
        {"isEmpty(context)", "(call isEmpty context)"},
        {"ns::svc(context).items.contains(1)", "(contains (. (call ns::svc context) \"items\") 1)"},
        {"lookup(context, 1)", "(call lookup context 1)"},
        {"f()", "(call f)"},
        {"principal(1)", "(call principal 1)"},
        {"a :: b(1)", "(call a :: b 1)"},
        {"context[\"a b\"]", "(. context \"a b\")"},
        {"context[(\"a\")]", "(. context \"a\")"},
    };
    CHECK_CASES(cases);
}

TEST(MemberExpressions, RefusedCallsAndKeys) {
    // Arity errors span the whole call. Calling a value that is not a function fails at the second
    // argument list, for example 12..15 is `(2)` in `context.a(1)(2)`. Index errors span only the
    // brackets.
    const Case cases[] = {
        {"decimal()", "error 0 9 `decimal` takes exactly one argument, got 0"},
        {"decimal(\"1\", \"2\")", "error 0 17 `decimal` takes exactly one argument, got 2"},
        {"context.contains(1, 2)", "error 0 22 `contains` takes exactly one argument, got 2"},
        {"context.isEmpty(1)", "error 0 18 `isEmpty` takes no arguments, got 1"},
        {"context.isEmpty(context.x(1)(2))",
         "error 28 31 unexpected call: only extension functions and methods can be called"},
        {"(principal)(context)", "error 11 20 unexpected call: only extension functions and methods can be called"},
        {"?p(context)", "error 2 11 unexpected call: only extension functions and methods can be called"},
        {"f(context)(principal)", "error 10 21 unexpected call: only extension functions and methods can be called"},
        {"context.a(1)(2)", "error 12 15 unexpected call: only extension functions and methods can be called"},
        {"context[\"a\" + \"b\"]", "error 7 18 index access requires a string-literal key, e.g. `record[\"field\"]`"},
        {"context[principal]", "error 7 18 index access requires a string-literal key, e.g. `record[\"field\"]`"},
        {"context[1]", "error 7 10 index access requires a string-literal key, e.g. `record[\"field\"]`"},
        {"decimal(foo)", "error 8 11 `foo` is not a valid variable"},
    };
    CHECK_CASES(cases);
}

TEST(MemberExpressions, SpansOfCallsAndAccesses) {
    auto attr = build_one("context.a.b ");
    ASSERT_TRUE(attr);
    EXPECT_EQ(attr->start, 0u);
    // "context.a.b " is 12 bytes; the trailing blank is dropped, leaving 11.
    EXPECT_EQ(attr->end, 11u);  // both accesses span the whole member
    EXPECT_EQ(std::get<Expr::GetAttr>(attr->kind).expr->end, 11u);
    auto method = build_one("context.m(1) ");
    ASSERT_TRUE(method);
    // The trailing blank is dropped here too, so the method call ends at 12.
    EXPECT_EQ(method->end, 12u);
    auto call = build_one("ns::f(1)");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->start, 0u);
    EXPECT_EQ(call->end, 8u);
}

TEST(PrimaryExpressions, LiteralsReferencesAndVariables) {
    // A duplicate record key keeps its last value, and keys print sorted. Keyword, dotted and
    // numeric keys become strings, while a computed key is refused. The initializer error spans
    // only the braces, 6..17. Errors inside lists and records point at the bad element itself,
    // 4..7.
    const Case cases[] = {
        {"true", "true"},
        {"\"a\\tb\"", "\"a\\tb\""},
        {"App :: User::\"alice\"", "App::User::\"alice\""},
        {"?x", "?x"},
        {"?principal", "?principal"},
        {"?resource", "?resource"},
        {"[]", "[]"},
        {"(1 + 2)", "(+ 1 2)"},
        {"{a: 1, a: 2}", "(record (\"a\" 2))"},
        {"{b: 1, a: 2}", "(record (\"a\" 2) (\"b\" 1))"},
        {"{\"a b\": 1}", "(record (\"a b\" 1))"},
        {"{(\"k\"): 1}", "(record (\"k\" 1))"},
        {"{if: 1}", "(record (\"if\" 1))"},
        {"{a.b: 1}", "(record (\"a.b\" 1))"},
        {"{1: 2}", "(record (\"1\" 2))"},
        {"{a + 1: 2}", "error 0 10 record keys must be identifiers or string literals"},
        {"User::{ id: \"x\" }", "error 6 17 entity initializer syntax `Type::{ … }` is not supported"},
        {"App::User", "error 0 9 `App::User` is not a valid expression"},
        {"foo", "error 0 3 `foo` is not a valid variable"},
        {"if::User::\"a\"", "error 0 13 invalid entity type `if::User`: `if` is a reserved word and cannot be used as an identifier"},
        {"[1, foo, bar]", "error 4 7 `foo` is not a valid variable"},
        {"{a: foo}", "error 4 7 `foo` is not a valid variable"},
    };
    CHECK_CASES(cases);
}

TEST(PrimaryExpressions, ParenthesesKeepTheInnerSpan) {
    auto sum = build_one("(1 + 2)");
    ASSERT_TRUE(sum);
    // The span covers `1 + 2` only, bytes 1..6, and excludes the parentheses.
    EXPECT_EQ(sum->start, 1u);
    EXPECT_EQ(sum->end, 6u);
}

TEST(PrimaryExpressions, ScopeFlagChoosesTheEntityReferenceHint) {
    // The flag is off by default. The guard turns it on only for its block, and that changes the
    // bare-type message to the entity-reference hint.
    EXPECT_FALSE(scope_expression_flag());
    {
        ScopeExpressionGuard guard;
        EXPECT_EQ(read_expr("App::User"),
                  "error 0 9 `App::User` is not a valid entity reference; try `App::User::\"<id>\"` for a "
                  "specific entity, or `is App::User` to match by type");
    }
    EXPECT_FALSE(scope_expression_flag());
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace expr_reader_test {

// A match tree nested far deeper than the grammar allows (as another grammar
// or a future change might produce) ends in the nesting error, not a crash.
TEST(ExpressionDepth, PastTheStackBudgetReadersGiveTheNestingError) {
    using R = PolicyRule;
    // Each parenthesis level becomes ten match nodes (nine chain rules plus paren_expr), so the
    // tree is about 30,000 nodes deep.
    const std::size_t depth = 3000;
    // The text is 6004 bytes long, with `true` at bytes 3000..3004.
    const std::string text = std::string(depth, '(') + "true" + std::string(depth, ')');
    auto node = [](R rule, std::size_t start, std::size_t end) {
        // The rule is stored as a 16-bit id, and every node starts with no children.
        return peg::RuleMatch{static_cast<std::uint16_t>(rule), start, end, {}};
    };
    // expr > or > and > rel > add > mult > unary > member > primary > paren_expr > expr ...
    const R chain[] = {R::expr, R::or_, R::and_, R::rel, R::add, R::mult, R::unary, R::member, R::primary};
    // Wraps from the innermost rule (primary) out to expr by walking the chain in reverse. Every
    // wrapper gets the same span.
    auto wrap_level = [&](peg::RuleMatch inner, std::size_t start, std::size_t end) {
        for (auto it = std::rbegin(chain); it != std::rend(chain); ++it) {
            peg::RuleMatch outer = node(*it, start, end);
            outer.children.push_back(std::move(inner));
            inner = std::move(outer);
        }
        return inner;
    };
    // The innermost node is a literal holding the `true` keyword.
    peg::RuleMatch literal = node(R::literal, depth, depth + 4);
    literal.children.push_back(node(R::kw_true, depth, depth + 4));
    peg::RuleMatch tree = wrap_level(std::move(literal), depth, depth + 4);
    // Counts down from 2999 to 0. Each level's parentheses span level..size-level, so the
    // innermost is 2999..3005 and the outermost 0..6004.
    for (std::size_t level = depth; level-- > 0;) {
        peg::RuleMatch paren = node(R::paren_expr, level, text.size() - level);
        paren.children.push_back(std::move(tree));
        tree = wrap_level(std::move(paren), level, text.size() - level);
    }
    // Building must stop with the nesting error instead of recursing until the stack runs out.
    auto result = build_expr(tree, text);
    ASSERT_FALSE(result);
    // Built by hand on this thread: the caller's share of the stack applies.
    EXPECT_EQ(result.error().message, fmt::format("nesting too deep: more than {} KiB of stack for nested expressions",
                                                  base::CALLER_STACK_BYTES / 1024));
    // The next read on this thread measures afresh.
    EXPECT_EQ(testing::read_expr("(((true)))"), "true");
    // Released level by level: the tree is deeper than recursion can take.
    std::vector<peg::RuleMatch> pending;
    pending.push_back(std::move(tree));
    while (!pending.empty()) {
        // Each popped node's children are moved onto the vector before the node is destroyed at
        // the end of the iteration. Every destructor therefore sees an empty child list, and no
        // destruction recurses.
        peg::RuleMatch last = std::move(pending.back());
        pending.pop_back();
        for (auto& child : last.children) pending.push_back(std::move(child));
    }
}

}  // namespace
}  // namespace kestrum
