// Long chains of binary operators (`a || b || …`, `1 + 1 + …`) are
// repetitions, not nesting: they read, evaluate, validate, print and read
// back at any length on a small stack, and count once towards the depth
// limit. Genuine nesting keeps that limit, at the edge, and evaluation that
// meets it (a tree built in memory) decides Deny.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "base/testing/repeat.h"
#include "base/testing/small_stack.h"
#include "cedar/authorizer.h"
#include "cedar/evaluator.h"
#include "cedar/parser.h"
#include "cedar/printer.h"
#include "cedar/schema.h"
#include "cedar/validator.h"

namespace cedar {
namespace chains_test {

// Long enough to overflow a small stack at one frame per link.
constexpr std::size_t LONG_CHAIN = 20000;

using base::testing::chain;
using base::testing::repeat;

Request request_of(std::string_view principal) {
    return *Request::make(*EntityUid::parse(principal), *EntityUid::parse(R"(Action::"view")"),
                          *EntityUid::parse(R"(Document::"d")"), Context{});
}

std::string evaluated(const Expr& e) {
    static const Entities none;
    const Request request = request_of(R"(User::"u0")");
    auto v = Evaluator(request, none).evaluate(e);
    return v ? to_string(*v) : "error: " + v.error().message;
}

struct ChainCase {
    std::string text;
    std::string value;  // value text, or "error: <message>"
};

std::vector<ChainCase> chain_cases(std::size_t n) {
    const std::string count = std::to_string(n + 1);
    return {
        {chain("principal == User::\"u1\"", " || principal == User::\"u1\"", n, " || principal == User::\"u0\""),
         "true"},
        {chain("principal == User::\"u0\"", " || principal == User::\"u1\"", n), "true"},
        {chain("context has x0", " || context has x1", n, " || principal == User::\"u0\""), "true"},
        {chain("\"a\" like \"a\"", " && \"b\" like \"*\"", n), "true"},
        {chain("true", " && true", n, " && false"), "false"},
        {chain("1", " + 1", n, " > 0"), "true"},
        {chain("1", " + 1", n), count},
        {chain("0", " - 1", n, " + 1"), std::to_string(-static_cast<long long>(n) + 1)},
        {chain("1", " * 1", n), "1"},
        {chain("1", " + 1 - 1", n), "1"},
        {chain("principal", ".getTag(\"t\")", n), "error: entity `User::\"u0\"` does not exist"},
        // The first error ends the chain; short circuits skip what follows.
        {chain("1 + \"a\"", " + 1", n), "error: type error: expected long, got string"},
        {chain("true", " || 1 + \"a\"", n), "true"},
        {chain("9223372036854775807", " + 1", n),
         "error: integer overflow while attempting to add the values `9223372036854775807` and `1`"},
    };
}

TEST(Chains, OfAnyLengthReadEvaluatePrintAndReadBackOnASmallStack) {
    base::testing::run_with_small_stack([] {
        for (const auto& c : chain_cases(LONG_CHAIN)) {
            const std::string head = c.text.substr(0, 40);
            auto e = parse_expression(c.text);
            ASSERT_TRUE(e) << head << ": " << e.error().message;
            EXPECT_LE((*e)->depth(), 4u) << head;
            EXPECT_EQ(evaluated(**e), c.value) << head;
            const std::string printed = to_cedar(**e);
            auto again = parse_expression(printed);
            ASSERT_TRUE(again) << printed.substr(0, 40) << ": " << again.error().message;
            EXPECT_EQ(to_cedar(**again), printed) << head;
            EXPECT_EQ(evaluated(**again), c.value) << head;
        }
    });
}

// Up to 32 links a chain prints as Cedar prints it, one pair of parentheses
// per link; longer ones print flat, their grouping kept.
TEST(Chains, LongChainsPrintFlat) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {chain("1", " + 2", 2), "(1 + 2) + 2"},
        {chain("1", " + 2", 32), repeat("(", 31) + "1" + repeat(" + 2)", 31) + " + 2"},
        {chain("1", " + 2", 33), chain("1", " + 2", 33)},
        {chain("1", " + 2 - 3", 20), chain("1", " + 2 - 3", 20)},
        {chain("(1 + 2)", " * 3", 40), chain("(1 + 2)", " * 3", 40)},
        {chain("1 * 3", " + 4 * 3", 40), chain("(1 * 3)", " + (4 * 3)", 40)},
        {chain("context.a", " || context.b && context.c", 40),
         chain("(context.a)", " || ((context.b) && (context.c))", 40)},
        {chain("principal", ".getTag(\"t\")", 40), chain("principal", ".getTag(\"t\")", 40)},
    };
    for (const auto& c : cases) {
        auto e = parse_expression(c.in);
        ASSERT_TRUE(e) << c.in << ": " << e.error().message;
        EXPECT_EQ(to_cedar(**e), c.out) << c.in;
    }
}

// One `when` body per case; the condition nests `levels` deep as the depth
// counts it.
TEST(Chains, DepthCountsNestingNotLinks) {
    struct Case {
        std::string text;
        std::size_t depth;
    };
    const Case cases[] = {
        {"principal", 1},
        {"1 + 2", 2},
        {chain("1", " + 2", 5000), 2},
        {chain("1", " + 2", 5000, " > 0"), 4},  // `!(… <= 0)`: a comparison is a level of its own
        {"((1 < 2) == true) == true", 4},       // and so is each link of a comparison chain
        {"(1 == 1 || true) && true && true", 4},  // `(a || b) && c` needs its parentheses: a level
        {"1 + (2 + 3)", 3},
        {chain("context", ".a", 10), 11},
        {chain("1", " + context.a.b", 5000), 4},
        {"!!!!(1 == 1)", 6},
        {"if 1 == 1 then 2 else 3", 3},
    };
    for (const auto& c : cases) {
        auto e = parse_expression(c.text);
        ASSERT_TRUE(e) << c.text.substr(0, 40) << ": " << e.error().message;
        EXPECT_EQ((*e)->depth(), c.depth) << c.text.substr(0, 40);
    }
}

// Genuine nesting at the reader's limit and one over: attribute chains,
// `!` and `if` (whose nesting in the text has its own, smaller cap, so they
// wrap an attribute chain), sets and records; a long chain beside each adds
// one level however long it is.
TEST(Chains, TheReaderRefusesNestingOverTheLimitOnly) {
    const std::string tail = chain("", " || principal == User::\"u1\"", 2000);
    // Each makes an operand of depth `d`.
    const auto attributes = [](std::size_t d) { return chain("context", ".a", d - 1); };
    const auto negations = [](std::size_t d) {
        return repeat("!!!!(", 20) + chain("context", ".a", d - 82) + " == true" + std::string(20, ')');
    };
    const auto conditionals = [](std::size_t d) {
        return "(" + repeat("if ", 20) + chain("context", ".a", d - 21) + repeat(" then true else false", 20) + ")";
    };
    const auto sets = [](std::size_t d) { return "[" + chain("context", ".a", d - 3) + "].isEmpty()"; };
    const auto records = [](std::size_t d) { return "{k: " + chain("context", ".a", d - 3) + "}.k"; };
    const std::pair<const char*, std::function<std::string(std::size_t)>> cases[] = {
        {"attributes", attributes}, {"negations", negations}, {"conditionals", conditionals},
        {"sets", sets},             {"records", records},
    };
    for (const auto& [name, operand] : cases) {
        for (const bool over : {false, true}) {
            const std::string body = operand(over ? MAX_EXPR_DEPTH : MAX_EXPR_DEPTH - 1) + tail;
            auto set = parse_policy_set("permit(principal, action, resource) when { " + body + " };");
            if (over) {
                ASSERT_FALSE(set) << name;
                EXPECT_EQ(set.error().message, "expression is nested too deeply") << name;
            } else {
                ASSERT_TRUE(set) << name << ": " << set.error().message;
                EXPECT_EQ(set->policies().front().condition()->depth(), MAX_EXPR_DEPTH) << name;
            }
        }
    }
}

TEST(Chains, ValidateOnASmallStack) {
    const auto schema = Schema::from_text(R"(
entity User;
entity Document;
action view appliesTo { principal: User, resource: Document, context: { n: Long } };
)");
    ASSERT_TRUE(schema) << schema.error().message;
    const Validator validator(*schema);
    struct Case {
        std::string condition;
        std::size_t errors;
    };
    const Case cases[] = {
        {chain("principal == User::\"u0\"", " || principal == User::\"u1\"", LONG_CHAIN), 0},
        {chain("context.n", " + 1", LONG_CHAIN, " > 0"), 0},
        {chain("context has n", " && context.n > 1", LONG_CHAIN), 0},
        {chain("context.n", " + \"a\"", 3, " > 0"), 3},
    };
    base::testing::run_with_small_stack([&] {
        for (const auto& c : cases) {
            auto set = parse_policy_set("permit(principal, action, resource) when { " + c.condition + " };");
            ASSERT_TRUE(set) << set.error().message;
            const auto r = validator.validate(*set);
            EXPECT_EQ(r.errors.size(), c.errors) << c.condition.substr(0, 40);
        }
    });
}

// A tree deeper than the limit can only be built in memory; deciding a
// policy set that holds one is Deny, whatever the policy's effect.
TEST(Chains, APolicyTooDeepToEvaluateMakesTheAnswerDeny) {
    ExprPtr deep = Expr::lit(false);
    for (std::size_t i = 0; i < MAX_EXPR_DEPTH; ++i) deep = Expr::not_(deep);
    ASSERT_EQ(deep->depth(), MAX_EXPR_DEPTH + 1);
    for (const Effect effect : {Effect::Forbid, Effect::Permit}) {
        PolicySet set;
        ASSERT_TRUE(set.add(*Policy::from_template(*parse_templates(std::string_view(
                                                       "permit(principal, action, resource);"))->begin())));
        ASSERT_TRUE(set.add(*Template::from_parts("deep", {}, effect, {}, {}, {}, deep).to_policy()));
        const Response r = is_authorized(request_of(R"(User::"u0")"), set, Entities{});
        EXPECT_EQ(r.decision, Decision::Deny);
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0].to_string(), "while evaluating policy `deep`: expression is nested too deeply to evaluate");
    }
    // One level less decides as the language says.
    PolicySet set;
    ASSERT_TRUE(set.add(*Template::from_parts("ok", {}, Effect::Permit, {}, {}, {}, deep->args()[0]).to_policy()));
    EXPECT_EQ(is_authorized(request_of(R"(User::"u0")"), set, Entities{}).decision, Decision::Allow);
}

}  // namespace
}  // namespace cedar

namespace cedar {
namespace chains_test {

// Whether a slot occurs is known from construction; it must see a slot at
// any depth and under every form, and none where there is none.
TEST(Chains, ASlotIsSeenAnywhereInATree) {
    const ExprPtr slot = Expr::slot(SlotId::Resource);
    const ExprPtr one = Expr::lit(std::int64_t{1});
    auto long_chain = [&](ExprPtr last) {
        ExprPtr e = one;
        for (std::size_t i = 0; i < LONG_CHAIN; ++i) e = Expr::binary(ExprKind::Add, std::move(e), one);
        return Expr::binary(ExprKind::Eq, std::move(e), std::move(last));
    };
    const std::vector<std::pair<std::string, ExprPtr>> with_slot = {
        {"alone", slot},
        {"end of a long chain", long_chain(slot)},
        {"under if", Expr::if_then_else(Expr::lit(true), one, Expr::not_(slot))},
        {"in a set", Expr::set({one, Expr::get_attr(slot, "a")})},
        {"in a record", *Expr::record({{"a", one}, {"b", Expr::is_in(Expr::var(Var::Principal), *Name::parse("User"), slot)}})},
        {"in a call", Expr::call(ExtFn::Decimal, {slot})},
    };
    for (const auto& [name, e] : with_slot) EXPECT_TRUE(e->has_slot()) << name;
    const std::vector<std::pair<std::string, ExprPtr>> without = {
        {"literal", one},
        {"long chain", long_chain(one)},
        {"set", Expr::set({one, Expr::var(Var::Resource)})},
    };
    for (const auto& [name, e] : without) EXPECT_FALSE(e->has_slot()) << name;
}

}  // namespace
}  // namespace cedar
