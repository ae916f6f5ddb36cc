// Hostile inputs on the real grammars: deep nesting, exponential re-parsing
// and stray quotes all end in a clean result, also on a small thread stack.
#include <pthread.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/repeat.h"
#include "base/testing/small_stack.h"

#include "event_schema/grammar.h"
#include "extension/temporal/grammar.h"
#include "parser/grammar.h"

namespace kestrum {
namespace limits_test {

using Result = std::expected<std::vector<peg::RuleMatch>, peg::GrammarError>;

// The exact messages expected in optimised builds. Both name the 1000 limit: NESTING for rule
// nesting, LEVELS for grammars with level rules.
constexpr std::string_view NESTING = "nesting too deep: more than 1000 nested grammar rules";
constexpr std::string_view LEVELS = "nesting too deep: more than 1000 nested levels";

// Runs body on a 512 KiB thread stack (524288 bytes). A false return from run_on_small_stack fails
// the test, so deep input has to be stopped by the nesting limit before the stack runs out.
void on_small_stack(std::function<void()> body) {
    ASSERT_TRUE(base::testing::run_on_small_stack(512 * 1024, body));
}

// Joins its parts (operator+ on temporaries trips a g++ 12 warning).
template <class... Parts>
std::string cat(const Parts&... parts) {
    // A fold expression appends the parts in order; each part must convert to std::string_view.
    std::string s;
    (s.append(std::string_view(parts)), ...);
    return s;
}

using base::testing::repeat;

// One hostile case: a trace label, a parse callable bound to a grammar and start rule, the text,
// and the exact limit message expected.
struct Deep {
    std::string_view label;
    std::function<Result(const std::string&)> parse;
    std::string text;
    std::string_view message = LEVELS;  // grammars without level rules stop at the rule nesting
};

TEST(GrammarLimits, DeepNestingFailsWithTheNestingMessage) {
    // 100,000 levels is a hundred times the 1000-level limit.
    const int n = 100'000;
    auto policy = [](const std::string& t) { return PolicyGrammar::parse(PolicyRule::policies, t); };
    auto expr = [](const std::string& t) { return PolicyGrammar::parse(PolicyRule::expr_entry, t); };
    auto temporal = [](const std::string& t) { return TemporalGrammar::parse(TemporalRule::condition_entry, t); };
    auto event = [](const std::string& t) { return EventSchemaGrammar::parse(EventSchemaRule::schema_entry, t); };
    // Each text opens n levels and then closes them. Only the record types case uses the event
    // schema grammar, and only it expects NESTING.
    const Deep cases[] = {
        {"parentheses", expr, cat(repeat("(", n), "x", repeat(")", n))},
        {"brackets", expr, cat(repeat("[", n), "x", repeat("]", n))},
        {"records", expr, cat(repeat("{a:", n), "x", repeat("}", n))},
        {"calls", expr, cat("f", repeat("(f", n), repeat(")", n))},
        {"bangs", expr, cat(repeat("!(", n), "x", repeat(")", n))},
        {"if chains", expr, cat(repeat("if a then ", n), "x")},
        {"temporal blocks", policy,
         cat("permit(principal, action, resource) when { ", repeat("temporal { ", n), repeat("}", n), " };")},
        {"temporal parentheses", temporal, cat(repeat("(", n), "?a", repeat(")", n))},
        {"temporal negated parentheses", temporal, cat(repeat("!(", n), "?a", repeat(")", n))},
        {"formerly chains", temporal, cat(repeat("formerly within 1h (", n), "?a", repeat(")", n))},
        {"arrays", temporal, cat("x == ", repeat("[", n), repeat("]", n))},
        {"record types", event, cat("event <A>::x { ", repeat("a: {", n), repeat("}", n), " }"), NESTING},
        {"raw braces", policy, cat("def cedar f() { ", repeat("{", n), repeat("}", n), " };")},
    };
    for (const Deep& c : cases) {
        SCOPED_TRACE(std::string(c.label));
        // Stays empty if the small-stack run never executed the body, which the has_value
        // assertion then catches.
        std::optional<Result> result;
        on_small_stack([&] { result = c.parse(c.text); });
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(*result);
        const std::string& message = result->error().limit_message;
        // The prefix must hold in every build; only the rest of the text depends on which guard
        // fires first.
        EXPECT_TRUE(message.starts_with("nesting too deep: ")) << message;
#if defined(__OPTIMIZE__)
        // Unoptimised frames are large enough for the stack guard to come first.
        EXPECT_EQ(message, c.message);
#endif
        // A limit failure reports no expected rules, and the rendered error ends with "= "
        // followed by the message.
        EXPECT_TRUE(result->error().positives.empty());
        EXPECT_TRUE(result->error().display_text.ends_with(cat("= ", message)));
    }
}

// 100,000 prefix operators in a row, and a 20,000-term && chain, must all parse on the small
// stack. Long runs must therefore not cost one nesting level per operator.
TEST(GrammarLimits, LongRunsAreRepetitionNotNesting) {
    std::optional<Result> bangs, dashes, chain;
    on_small_stack([&] {
        bangs = PolicyGrammar::parse(PolicyRule::expr_entry, cat(repeat("!", 100'000), "x"));
        dashes = PolicyGrammar::parse(PolicyRule::expr_entry, cat(repeat("-", 100'000), "x"));
        chain = TemporalGrammar::parse(TemporalRule::condition_entry, cat("?a", repeat(" && !?a", 20'000)));
    });
    EXPECT_TRUE(*bangs);
    EXPECT_TRUE(*dashes);
    EXPECT_TRUE(*chain);
}

// Forty levels, far below the 1000 limit, must still parse on the small stack.
TEST(GrammarLimits, ModerateNestingStillParses) {
    std::optional<Result> expr, temporal;
    on_small_stack([&] {
        expr = PolicyGrammar::parse(PolicyRule::expr_entry, cat(repeat("(", 40), "x", repeat(")", 40)));
        temporal = TemporalGrammar::parse(TemporalRule::condition_entry, cat(repeat("(", 40), "?a", repeat(")", 40)));
    });
    EXPECT_TRUE(*expr);
    EXPECT_TRUE(*temporal);
}

TEST(GrammarLimits, NestedMacroCallsHitTheCallBudget) {
    // Each level of call-in-argument is read twice, so the work doubles.
    const std::string text = cat(repeat("f(", 40), "?a", repeat(")", 40));
    // If the work doubles per level, 40 levels would need on the order of 2^40 reads, so the call
    // budget stops the parse with an "input too complex" message.
    auto cond = TemporalGrammar::parse(TemporalRule::condition_entry, text);
    ASSERT_FALSE(cond);
    EXPECT_TRUE(cond.error().limit_message.starts_with("input too complex: more than "));
    EXPECT_TRUE(cond.error().limit_message.ends_with(" grammar rule calls"));
    // The macro body entry must also stop on a limit; the test only checks that some limit message
    // is present.
    auto body = TemporalGrammar::parse(TemporalRule::temporal_macro_body_entry, text);
    ASSERT_FALSE(body);
    EXPECT_FALSE(body.error().limit_message.empty());
    // A few levels are fine.
    EXPECT_TRUE(TemporalGrammar::parse(TemporalRule::condition_entry, cat(repeat("f(", 8), "?a", repeat(")", 8))));
}

// Two bodies: 262,144 bare quote bytes, and one quote followed by 131,072 escaped quotes. Each
// fills a raw def block and a temporal block.
TEST(GrammarLimits, BodiesFullOfStrayQuotesScanInLinearTime) {
    const std::string quotes(256 * 1024, '"');
    const std::string escaped = cat("\"", repeat("\\\"", 128 * 1024));
    for (const std::string& body : {quotes, escaped}) {
        auto def = PolicyGrammar::parse(PolicyRule::policies, cat("def cedar f() {", body, "};"));
        auto block = PolicyGrammar::parse(PolicyRule::policies,
                                          cat("permit(principal, action, resource) when { temporal {", body, "} };"));
        // Pairs of quotes close each other; a lone quote runs to the end.
        EXPECT_TRUE(def.has_value() || def.error().limit_message.empty());
        // Success or an ordinary failure are both accepted, but no limit may be hit, so scanning
        // the quotes must not exhaust the call budget.
        EXPECT_TRUE(block.has_value() || block.error().limit_message.empty());
        // Bare quotes are not a temporal condition, so parsing them directly must fail.
        auto temporal = TemporalGrammar::parse(TemporalRule::condition_entry, body);
        EXPECT_FALSE(temporal);
    }
    // An unterminated quote is ordinary text in a raw block.
    EXPECT_TRUE(PolicyGrammar::parse(PolicyRule::policies, "def cedar f() { \" } \" };"));
    // Even a single quote with no partner must leave the definition parseable.
    EXPECT_TRUE(PolicyGrammar::parse(PolicyRule::policies, "def cedar f() { \" };"));
}

}  // namespace
}  // namespace kestrum
