// Messages for temporal texts the grammar rejects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/temporal/messages.h"
#include "extension/temporal/parse.h"
#include "test_util.h"

namespace kestrum {
namespace messages_test {

using R = TemporalRule;

// Builds a grammar failure at `position`. `positives` are the rules the grammar expected there and
// `negatives` the rules it refused, stored as raw rule numbers.
peg::GrammarError error_at(std::size_t position, std::vector<R> positives, std::vector<R> negatives = {}) {
    peg::GrammarError error;
    error.position = position;
    for (R rule : positives) error.positives.push_back(static_cast<std::uint16_t>(rule));
    for (R rule : negatives) error.negatives.push_back(static_cast<std::uint16_t>(rule));
    return error;
}

// Entry i is the text for rule number i, so the table must follow the rule enum's order. Several
// rules share a text, such as "temporal condition" and "'('". These repeats collapse when a
// message lists them.
TEST(TemporalRuleTexts, EveryRuleHasItsWords) {
    const char* const texts[] = {
        "end of input", "whitespace", "comment", "identifier", "integer", "string literal", "'true'",
        "'false'", "parameter reference", "binder reference", "binder", "temporal condition",
        "temporal macro body", "temporal condition", "temporal condition", "temporal condition", "'!'",
        "temporal condition", "macro parameter", "event predicate", "field injection block", "'('",
        "'tp'", "'exists'", "'formerly' or 'previous'", "'formerly'", "'previous'", "temporal condition",
        "qualified action", "event predicate", "event kind", "field binding", "field binding",
        "field name", "comparison", "comparison operator", "aggregation", "'sum'", "'count'",
        "'for' clause", "typed binder", "type", "'within' clause", "window interval",
        "time unit ('s', 'm', 'h', or 'd')", "macro call", "argument list", "argument",
        "interval literal", "value", "'('", "entity reference", "'decimal(...)'", "'['",
        "'context' field", "'principal' or 'resource'", "'principal' or 'resource'", "'*'",
    };
    // Adding a rule without adding its text here changes the count and stops the test.
    ASSERT_EQ(std::size(texts), TEMPORAL_RULE_COUNT);
    for (std::size_t rule = 0; rule < TEMPORAL_RULE_COUNT; ++rule) {
        EXPECT_EQ(describe_temporal_rule(static_cast<R>(rule)), texts[rule])
            << TemporalGrammar::rule_name(static_cast<R>(rule));
    }
}

struct MessageCase {
    const char* name;
    std::string text;
    peg::GrammarError error;
    std::string message;
};

// Expected rules become their texts, sorted byte-wise and deduplicated. Up to three are listed
// after "expected"; with four or more the clause is dropped. At the end of input the token is
// replaced by "end of input".
TEST(TemporalParseMessages, FromGrammarErrors) {
    const std::string hint =
        "`let` is not recognized; to bind an aggregation result, use "
        "`exists (var: Type). ((count/sum …) == var && …)`";
    // A failure that carries its own `limit_message` with no expected rules.
    peg::GrammarError limited = error_at(3, {});
    limited.limit_message = "input is nested too deeply";
    peg::GrammarError limited_after_let = limited;
    // Position 4 is the `y` in "let y", just after the word, so the `let` hint can still be found
    // before it.
    limited_after_let.position = 4;

    // For example, the three positives in the first case map to two distinct texts. Sorting puts
    // '(' (0x28) before letters, giving "'(', temporal condition".
    const MessageCase cases[] = {
        // Expected texts: mapped, sorted byte-wise, repeats removed ('(' sorts before t).
        {"repeats collapse", "x y", error_at(2, {R::condition, R::conjunct, R::parenthesized}),
         "unexpected token `y`, expected '(', temporal condition"},
        {"three listed", "x y", error_at(2, {R::integer, R::string, R::cmp_op}),
         "unexpected token `y`, expected comparison operator, integer, string literal"},
        {"four dropped", "x y", error_at(2, {R::integer, R::string, R::cmp_op, R::wildcard}),
         "unexpected token `y`"},
        {"end of input, listed", "x ==", error_at(4, {R::term}), "unexpected end of input, expected value"},
        {"end of input, four dropped", "x ==", error_at(4, {R::integer, R::string, R::cmp_op, R::wildcard}),
         "unexpected end of input"},
        {"empty text", "", error_at(0, {R::condition}), "unexpected end of input, expected temporal condition"},
        {"nothing expected, token", "x y", error_at(2, {}), "unexpected token `y`"},
        {"nothing expected, end", "", error_at(0, {}), "unexpected end of input"},
        // Unwanted rules win over expected ones.
        {"negatives, token", "x y", error_at(2, {R::cmp_op}, {R::ident}), "unexpected token `y`"},
        {"negatives at the end", "x",
         error_at(1, {R::cmp_op}, {R::wildcard, R::condition, R::ident, R::atom, R::array}),
         "unexpected '*', '[', identifier, temporal condition"},
        // The `let` hint wins over everything.
        {"let", "let n = 3", error_at(4, {R::cmp_op}), hint},
        {"let then blanks", "let  \n n", error_at(7, {R::cmp_op}), hint},
        {"let right at the error", "let", error_at(3, {}), hint},
        {"(let", "(let n", error_at(5, {R::cmp_op}), hint},
        {"let over negatives", "x && let y", error_at(9, {}, {R::ident}), hint},
        {"let over a limit", "let y", limited_after_let, hint},
        {"outlet", "outlet n", error_at(7, {R::cmp_op}), "unexpected token `n`, expected comparison operator"},
        {"my_let", "my_let n", error_at(7, {R::cmp_op}), "unexpected token `n`, expected comparison operator"},
        {"3let", "3let n", error_at(5, {R::cmp_op}), "unexpected token `n`, expected comparison operator"},
        {"letter", "letter n", error_at(7, {R::cmp_op}), "unexpected token `n`, expected comparison operator"},
        // Bytes that are no UTF-8 character show as U+FFFD.
        {"invalid byte", "x \xff\xfe", error_at(2, {R::cmp_op}), "unexpected token `\uFFFD`, expected comparison operator"},
        {"cut string", "\"a\xe9\xff", error_at(0, {}), "unexpected token `\"a\uFFFD\uFFFD`"},
        // A message of the grammar's own passes unchanged.
        {"limit", "abc", limited, "input is nested too deeply"},
    };
    // Each case passes the text the error was found in, because tokens and the `let` hint are read
    // from it.
    for (const MessageCase& c : cases) {
        EXPECT_EQ(describe_temporal_parse_error(c.error, c.text), c.message) << c.name;
    }
}

// A token is cut from the text at the position. Signs join only digits (`-5`, not `-5m`). Digits
// stop at letters. `?`, `$` and `_` join a following name. Operators take their longest form. A
// string runs to the next quote, and a backslash does not escape it.
TEST(TemporalParseMessages, TokenFoundAtThePosition) {
    struct Case {
        std::string text;
        std::size_t position;
        std::string token;
    };
    const Case cases[] = {
        {"x > -5m", 4, "-5"},
        {"x > -x", 4, "-"},
        {"within ?w2 ...", 7, "?w2"},
        {"$", 0, "$"},
        {"$x1 y", 0, "$x1"},
        {"? y", 0, "?"},
        {"x >=3", 2, ">="},
        {"x >3", 2, ">"},
        {"x é", 2, "é"},
        {"a::b", 1, "::"},
        {"a && b", 2, "&&"},
        {"a & b", 2, "&"},
        {"a != b", 2, "!="},
        {"42abc", 0, "42"},
        {"_x9 y", 0, "_x9"},
        {"x \"ab\\\"c\" d", 2, "\"ab\\\""},  // a backslash does not hide the next quote
        {"\"short", 0, "\"short"},
        {"\"0123456789012345678901234", 0, "\"01234567890123456789"},
        // Cut after the character that starts at or before byte 20.
        {"\"0123456789012345678é…", 0, "\"0123456789012345678é"},
        {"\"01234567890123456789…", 0, "\"01234567890123456789"},
        {"x", 1, ""},
    };
    for (const Case& c : cases) {
        // At the end of the text the token is empty.
        EXPECT_EQ(temporal_token_at(c.text, c.position), c.token) << c.text;
        // Only positions inside the text have a token to show; a message for one with no expected
        // rules is just that token.
        if (c.position < c.text.size()) {
            EXPECT_EQ(describe_temporal_parse_error(error_at(c.position, {}), c.text),
                      "unexpected token `" + c.token + "`")
                << c.text;
        }
    }
}

// Unlike an out-of-range literal, a grammar failure from the reader always spans the whole text,
// 0..size.
TEST(TemporalParseMessages, ReaderReportsGrammarErrorsOverTheWholeText) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "unexpected end of input, expected temporal condition"},
        {"let n = count for (t: Timepoint). where (tp(t))",
         "`let` is not recognized; to bind an aggregation result, use "
         "`exists (var: Type). ((count/sum …) == var && …)`"},
        {"x == 1 ||  y == 2", "unexpected token `|`, expected end of input"},
        // `formerly` is also an identifier, so a comparison was possible too.
        {"formerly P::\"p\"::k {}", "unexpected token `P`, expected 'within' clause, comparison operator"},
        {"formerly within 5 P::\"p\"::k {}", "unexpected token `P`, expected time unit ('s', 'm', 'h', or 'd')"},
        {"P::\"p\"::k { a: }", "unexpected token `}`, expected value"},
        {"x == \"open", "unexpected token `\"open`, expected value"},
    };
    for (const Case& c : cases) {
        auto result = parse_condition(c.text);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error(), (SpannedError{c.message, 0, c.text.size()})) << c.text;
    }
}

}  // namespace
}  // namespace kestrum
