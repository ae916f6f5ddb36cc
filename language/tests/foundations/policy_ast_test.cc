/*
 * Builds policy expression trees by hand and checks their printed form, copy and equality, and the
 * fixed numbers of operator and variant codes. Chains of 200000 nodes must be copied, compared,
 * printed and released without recursion. Policy and PolicyFile equality must compare scopes and
 * lists by value.
 */
#include <gtest/gtest.h>

#include "parser/ast.h"

namespace kestrum {
namespace policy_ast_test {

// These helpers give every leaf span 0 to 1. Spans are not part of any printed form checked here.
Expr var(cedar::Var v) { return Expr(Expr::Var{v}, 0, 1); }
Expr lit(cedar::Literal value) { return Expr(Expr::Lit{std::move(value)}, 0, 1); }
Box<Expr> box(Expr e) { return Box<Expr>(std::move(e)); }

cedar::EntityUid uid(std::string type, std::string id) {
    return cedar::EntityUid{*cedar::Name::parse(type), std::move(id), {}};
}

// The tree holds at least one node of each printed kind: if, is with a slot, attribute access,
// negation of a macro parameter, contains, set, record, like, call, method call and has.
Expr sample() {
    // if principal is Ns::User in ?principal then context.a.contains(-x) else ...
    Expr is(Expr::Is{box(var(cedar::Var::Principal)), *cedar::Name::parse("Ns::User"),
                     box(Expr(Expr::Slot{cedar::SlotId::Principal}, 0, 1))},
            0, 30);
    Expr attr(Expr::GetAttr{box(var(cedar::Var::Context)), "a"}, 0, 9);
    Expr neg(Expr::Unary{UnaryOp::Neg, box(Expr(Expr::MacroParam{"x"}, 0, 2))}, 0, 3);
    Expr contains(Expr::Binary{BinaryOp::Contains, box(std::move(attr)), box(std::move(neg))},
                  0, 20);
    Expr::Record record;
    // Entries inserted as "b c" then "a" print as "a" first, so record entries print in key order.
    record.entries.emplace("b c", box(lit(std::int64_t{2})));
    record.entries.emplace("a", box(lit(uid("Ns::User", "al\"ice"))));
    // In the like pattern, the wildcard prints as `*`, a literal `*` prints escaped as `\*`, and
    // byte 0xE9 prints as é.
    Expr::Set set{{lit(true), Expr(std::move(record), 0, 5),
                   Expr(Expr::Like{box(lit(std::string("s"))),
                                   {'a', PATTERN_WILDCARD, '*', 0xE9}},
                        0, 1)}};
    Expr call(Expr::UnresolvedCall{"ns::f", {Expr(std::move(set), 0, 1)}}, 0, 1);
    Expr method(Expr::MethodCall{box(std::move(call)), "then_do",
                                 {Expr(Expr::Has{box(var(cedar::Var::Resource)), {"a", "b"}}, 0, 1)}},
                0, 1);
    return Expr(Expr::If{box(std::move(is)), box(std::move(contains)), box(std::move(method))}, 0,
                99);
}

TEST(ExprTree, PrintedFormShowsEveryPart) {
    EXPECT_EQ(print_expr(sample()),
              "(if (is principal Ns::User ?principal) (contains (. context \"a\") (- ?x)) "
              "(method (call ns::f [true (record (\"a\" Ns::User::\"al\\\"ice\") (\"b c\" 2)) "
              "(like \"s\" \"a*\\*é\")]) then_do (has resource \"a\" \"b\")))");
}

// A copy owns new child nodes: changing the copy's operator leaves the original unequal to it and
// unchanged in print.
TEST(ExprTree, CopyIsDeepAndEqual) {
    const Expr original = sample();
    Expr copy = original;
    EXPECT_EQ(copy, original);
    auto& contains = std::get<Expr::Binary>(std::get<Expr::If>(copy.kind).then_expr->kind);
    EXPECT_NE(contains.left.get(),
              std::get<Expr::Binary>(std::get<Expr::If>(original.kind).then_expr->kind).left.get());
    contains.op = BinaryOp::ContainsAny;
    EXPECT_NE(copy, original);
    EXPECT_EQ(print_expr(original).find("containsAny"), std::string::npos);
}

// Operator codes and the variant's 16 alternatives are fixed, with MacroParam last at index 15, so
// the numbers stay stable.
TEST(ExprTree, OperatorCodesKeepTheirNumbers) {
    EXPECT_EQ(static_cast<int>(UnaryOp::IsEmpty), 2);
    EXPECT_EQ(static_cast<int>(UnaryOp::ToDays), 17);
    EXPECT_EQ(static_cast<int>(BinaryOp::Sub), 9);
    EXPECT_EQ(static_cast<int>(BinaryOp::GreaterThanOrEqual), 23);
    EXPECT_EQ(unary_op_name(UnaryOp::ToMilliseconds), "toMilliseconds");
    EXPECT_EQ(binary_op_name(BinaryOp::DurationSince), "durationSince");
    EXPECT_EQ(std::variant_size_v<ExprKind>, 16u);
    EXPECT_EQ(ExprKind(Expr::MacroParam{}).index(), 15u);
}

// Each chain is 200000 levels deep in its left or receiver child. Any recursive copy, compare,
// print or destructor would run out of stack here.
TEST(ExprTree, LongChainsAreCopiedComparedPrintedAndReleasedWithoutRecursion) {
    constexpr int N = 200000;
    Expr chain = var(cedar::Var::Context);
    for (int i = 0; i < N; ++i) chain = Expr(Expr::GetAttr{box(std::move(chain)), "a"}, 0, 1);
    Expr sum = lit(std::int64_t{1});
    for (int i = 0; i < N; ++i) {
        sum = Expr(Expr::Binary{BinaryOp::Add, box(std::move(sum)), box(lit(std::int64_t{1}))}, 0, 1);
    }
    Expr methods = var(cedar::Var::Resource);
    for (int i = 0; i < N; ++i) {
        methods = Expr(Expr::MethodCall{box(std::move(methods)), "m", {}}, 0, 1);
    }
    const Expr chain_copy = chain;
    EXPECT_TRUE(chain_copy == chain);
    Expr sum_copy = sum;
    EXPECT_TRUE(sum_copy == sum);
    // This walks to the bottom left literal of the copied sum and changes it from 1 to 2. Equality
    // must then fail, which shows the comparison reaches the deepest node.
    Expr* leaf = &sum_copy;
    while (auto* node = std::get_if<Expr::Binary>(&leaf->kind)) leaf = node->left.get();
    leaf->kind = Expr::Lit{std::int64_t{2}};
    EXPECT_FALSE(sum_copy == sum);
    const Expr methods_copy = methods;
    EXPECT_TRUE(methods_copy == methods);

    const std::string printed = print_expr(chain);
    // Each attribute level adds `(. ` and ` "a")`, 8 characters, around the 7-character `context`.
    // So the printed size is N·8 + 7, and `context` begins after the N·3 opening characters.
    EXPECT_EQ(printed.size(), std::size_t{N} * 8 + 7);
    EXPECT_EQ(printed.find("context"), std::size_t{N} * 3);
    // Each method level adds `(method ` and ` m)`, 11 characters, around the 8-character
    // `resource`.
    EXPECT_EQ(print_expr(methods).size(), std::size_t{N} * 11 + 8);
    // Assigning a different deep tree releases the old deep sum first and then copies the chain.
    sum_copy = chain;
    EXPECT_TRUE(sum_copy == chain);

    // Nested call arguments grow only through grammar nesting; releasing a
    // moderately deep one is fine too.
    Expr calls = var(cedar::Var::Context);
    // Calls nest only through their argument vectors. A depth of 1000 is released when `calls`
    // goes out of scope.
    for (int i = 0; i < 1000; ++i) {
        std::vector<Expr> args;
        args.push_back(std::move(calls));
        calls = Expr(Expr::UnresolvedCall{"f", std::move(args)}, 0, 1);
    }
}

// Annotations may repeat a key, one with no value and one with "x". Dropping one action uid, or
// changing the principal's reference from a slot to a uid, makes two policies unequal.
TEST(PolicyTree, EqualityComparesScopesByValue) {
    Policy a;
    a.annotations = {{"a", std::nullopt}, {"a", "x"}};
    a.action = cedar::ActionConstraint::in({uid("Action", "x"), uid("Action", "y")});
    a.principal = cedar::ScopeConstraint::is_in(*cedar::Name::parse("User"),
                                                cedar::EntityRef::slot(cedar::SlotId::Principal));
    a.conditions.push_back({ConditionKeyword::Unless, lit(true), 3, 9});
    Policy b = a;
    EXPECT_EQ(a, b);
    b.action.uids.pop_back();
    EXPECT_FALSE(a == b);
    b = a;
    b.principal.ref = cedar::EntityRef::uid(uid("User", "x"));
    EXPECT_FALSE(a == b);

    PolicyFile file;
    file.policies = {a, a};
    // The macro has one parameter `p` spanning 10 to 12, and a Cedar body of `true`.
    MacroDef def{"m", {{"p", 10, 12}}, MacroBody{MacroBody::CedarBody{lit(true)}}, 0, 20};
    file.macro_defs.push_back(def);
    PolicyFile copy = file;
    EXPECT_EQ(copy, file);
}

}  // namespace
}  // namespace kestrum
