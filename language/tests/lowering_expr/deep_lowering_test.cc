// Chains in the grammar are repetitions, not nesting, so a condition can hold
// hundreds of thousands of operators; lowering must not walk them on the
// machine stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cedar/printer.h"
#include "cedarify/provider_lowering.h"
#include "cedarify/to_ast.h"

namespace kestrum {
namespace deep_lowering_test {

// Sets the number of links in each generated chain; every builder below extends its tree in a loop
// rather than by recursion.
constexpr std::size_t LENGTH = 300000;

// Test nodes carry the span 0, 0, which is all the fixture's empty source can cover.
Expr var(cedar::Var v) { return Expr(Expr::Var{v}, 0, 0); }

// Builds a left-leaning tree: each pass makes the previous tree the left operand, so length 2
// gives (context && true) && true.
Expr and_chain(std::size_t length) {
    Expr acc = var(cedar::Var::Context);
    for (std::size_t i = 0; i < length; ++i) {
        acc = Expr(Expr::Binary{BinaryOp::And, Box<Expr>(std::move(acc)),
                                Box<Expr>(Expr(Expr::Lit{cedar::Literal{true}}, 0, 0))},
                   0, 0);
    }
    return acc;
}

// Builds principal.a.a… with one attribute access per step.
Expr member_chain(std::size_t length) {
    Expr acc = var(cedar::Var::Principal);
    for (std::size_t i = 0; i < length; ++i) {
        acc = Expr(Expr::GetAttr{Box<Expr>(std::move(acc)), "a"}, 0, 0);
    }
    return acc;
}

// Every test lowers under policy id policy_0, so each key recorded into the context starts with
// that prefix.
struct Fixture {
    LoweringContext context;
    SharedSource source = share_source("");
    ActionScope scope;
    Fixture() {
        context.source = source;
        context.policy_id = "policy_0";
    }
};

TEST(DeepLowering, LongAndChain) {
    Fixture f;
    const Expr chain = and_chain(LENGTH);
    auto lowered = lower_expr(chain, f.scope, f.context, f.source);
    ASSERT_TRUE(lowered);
    // A chain counts once towards the depth, and prints flat.
    EXPECT_EQ((*lowered)->depth(), 2u);
    const std::string text = cedar::to_cedar(**lowered);
    // The 24 characters cover context (7 characters), two ` && true` links (8 each) and the
    // following space, so the text carries no parentheses.
    EXPECT_EQ(text.substr(0, 24), "context && true && true ");
    // For LENGTH 300000 this is 7 + 300000 * 8 = 2400007 characters, so no link gains brackets or
    // spaces anywhere along the chain.
    EXPECT_EQ(text.size(), std::string("context").size() + LENGTH * std::string(" && true").size());
}

TEST(DeepLowering, LongMemberAndUnaryChains) {
    Fixture f;
    Expr acc = member_chain(LENGTH);
    // Wraps the member chain in unary operators, Neg on even steps and Not on odd ones, starting
    // with Neg.
    for (std::size_t i = 0; i < LENGTH; ++i) {
        acc = Expr(Expr::Unary{i % 2 ? UnaryOp::Not : UnaryOp::Neg, Box<Expr>(std::move(acc))}, 0, 0);
    }
    acc = Expr(Expr::Has{Box<Expr>(std::move(acc)), {"x", "y"}}, 0, 0);
    auto lowered = lower_expr(acc, f.scope, f.context, f.source);
    ASSERT_TRUE(lowered);
    // Unlike the And chain, every member and unary level adds to the depth: 300000 + 300000 + 2 =
    // 600002.
    EXPECT_EQ((*lowered)->depth(), 2 * LENGTH + 2);
}

TEST(DeepLowering, LongPathsAndChainsOfProviderCalls) {
    Fixture f;
    std::vector<Expr> args;
    args.push_back(member_chain(LENGTH));
    Expr call(Expr::UnresolvedCall{"a::b", std::move(args)}, 0, 0);
    Expr chain = std::move(call);
    for (std::size_t i = 0; i < LENGTH; ++i) {
        chain = Expr(Expr::MethodCall{Box<Expr>(std::move(chain)), "m", {}}, 0, 0);
    }
    auto lowered = lower_expr(chain, f.scope, f.context, f.source);
    ASSERT_TRUE(lowered);
    // The whole method chain folds into one recorded call rather than one call per method.
    ASSERT_EQ(f.context.provider_calls.size(), 1u);
    const ProviderCall& recorded = f.context.provider_calls[0];
    EXPECT_EQ(recorded.methods.size(), LENGTH);
    const auto& path = std::get<ProviderArg::Path>(recorded.args.at(0).form);
    // The argument becomes a flat path of principal plus one segment per attribute access.
    EXPECT_EQ(path.segments.size(), LENGTH + 1);
    EXPECT_EQ(path.segments.front(), "principal");
}

TEST(DeepLowering, DeeplyNestedSetArgument) {
    Expr set(Expr::Set{{Expr(Expr::Lit{cedar::Literal{std::int64_t{1}}}, 0, 0)}}, 0, 0);
    for (std::size_t i = 0; i < 20000; ++i) {
        std::vector<Expr> elements;
        elements.push_back(std::move(set));
        set = Expr(Expr::Set{std::move(elements)}, 0, 0);
    }
    // Converts the nested set directly as a provider argument, without a lowering context.
    auto converted = check_provider_argument(set, 0, 0);
    ASSERT_TRUE(converted);
    std::size_t depth = 0;
    const ProviderArg* current = &*converted;
    while (const auto* inner = std::get_if<ProviderArg::Set>(&current->form)) {
        ++depth;
        current = &inner->elements.at(0);
    }
    // The 20000 wrapping sets plus the innermost [1] give 20001 Set levels before the walk reaches
    // the literal.
    EXPECT_EQ(depth, 20001u);
}

}  // namespace
}  // namespace kestrum
