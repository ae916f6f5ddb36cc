// Messages for texts the policy grammar rejects: the targeted diagnoses, the
// general message, tokens and the rule descriptions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/brief.h"
#include "parser/parse_messages.h"
#include "reader_test_util.h"

namespace kestrum {
namespace parse_messages_test {

using R = PolicyRule;

// Far longer than a message quotes.
constexpr std::size_t BRIEF_WORD_BYTES = 100'000;

// Builds a grammar failure at a byte position with the rules it names. Each rule is stored as its
// number, the form describe_parse_error reads back from `positives` and `negatives`. The empty
// defaults give the case where only the position and the text around it can shape the message.
peg::GrammarError error_at(std::size_t position, std::vector<R> positives = {}, std::vector<R> negatives = {}) {
    peg::GrammarError error;
    error.position = position;
    // The cast turns each PolicyRule into the numeric id the failure lists hold.
    // describe_policy_rule maps that id back to a description, which
    // DescriptionTableFollowsRuleNumbers spot-checks.
    for (R rule : positives) error.positives.push_back(static_cast<std::uint16_t>(rule));
    for (R rule : negatives) error.negatives.push_back(static_cast<std::uint16_t>(rule));
    return error;
}

// One row: a label for the trace, the text the diagnosis reads, the failure whose position indexes
// into that text, and the exact message expected.
struct Case {
    std::string_view label;
    std::string_view text;
    peg::GrammarError error;
    std::string_view expected;
};

// The rows show that both the text at the position and the rule lists choose the message. For
// example, "permit (" with `policies` and `def_decl` gets the general message: the two
// descriptions are joined with ", ", giving "`permit`, `forbid`, or a macro definition, macro
// definition". Repeated descriptions appear once ("repeated texts once"), several are sorted
// ("three texts sorted"), and with five positives the expected list is left out entirely.
TEST(PolicyParseMessages, TargetedDiagnosesAndTheGeneralMessage) {
    // `scope` is 35 bytes, so error_at(scope.size()) places the failure exactly at the end of the
    // text.
    const std::string_view scope = "permit(principal, action, resource)";
    const Case cases[] = {
        {"cut off after the scope", scope, error_at(scope.size(), {R::cond, R::cond_kw}),
         "unexpected end of input; expected `;` to end the policy, or `when`/`unless` to add a condition"},
        {"cut off, blanks after", "permit(principal, action, resource)  \n ", error_at(40),
         "unexpected end of input; expected `;` to end the policy, or `when`/`unless` to add a condition"},
        {"cut off, comment after", "permit(principal, action, resource) // no `;`\n", error_at(46),
         "unexpected end of input; expected `;` to end the policy, or `when`/`unless` to add a condition"},
        {"cut off, comment without a line end", "permit(principal, action, resource) // x)", error_at(41),
         "unexpected end of input; expected `;` to end the policy, or `when`/`unless` to add a condition"},
        {"end after a string ending in a parenthesis", "permit(principal == A::\")\"", error_at(26, {R::scope}),
         "unexpected end of input, expected scope"},
        {"effect without scope", "permit principal", error_at(0, {R::policies}),
         "expected `(` after `permit` to begin the scope, found `principal`"},
        {"effect at the end", "forbid  \n", error_at(0, {R::policies}),
         "expected `(` after `forbid` to begin the scope, found `end of input`"},
        {"effect with its scope", "permit (", error_at(0, {R::policies, R::def_decl}),
         "unexpected token `permit`, expected `permit`, `forbid`, or a macro definition, macro definition"},
        {"effect when no item was expected", "permit principal", error_at(0, {R::scope}),
         "unexpected token `permit`, expected scope"},
        {"macro name without parenthesis", "def temporal count_within { x };", error_at(0, {R::policies}),
         "expected `(` after macro name `count_within`, found `{`"},
        {"macro name at the end", "def temporal f", error_at(0, {R::policies}),
         "expected `(` after macro name `f`, found `end of input`"},
        {"macro name, blank before the parenthesis", "def cedar g (?x) { 1 };", error_at(0, {R::policies}),
         "unexpected token `def`, expected `permit`, `forbid`, or a macro definition"},
        {"macro name glued to its parameters", "def cedar g(?x) { 1 }", error_at(0, {R::policies}),
         "expected `(` after macro name `g(?x)`, found `{`"},
        // The name is the word after the kind, wherever else it occurs.
        {"macro name occurring earlier", "def cedar e { 1 };", error_at(0, {R::policies}),
         "expected `(` after macro name `e`, found `{`"},
        {"macro name equal to the kind", "def cedar cedar (?x) { 1 };", error_at(0, {R::policies}),
         "unexpected token `def`, expected `permit`, `forbid`, or a macro definition"},
        {"def temporal, failed at the kind word", "def temporal f { x };", error_at(4, {R::kw_def_cedar}),
         "expected `(` after macro name `f`, found `{`"},
        {"kind word after another word", "undef temporal f { x };", error_at(6, {R::kw_def_cedar}),
         "unexpected token `temporal`, expected 'cedar'"},
        {"body without keyword", "permit(principal, action, resource) { true };", error_at(36),
         "expected `when` or `unless` before `{`; condition bodies must be preceded by a keyword"},
        {"body without keyword, comment between", "permit(principal, action, resource) // c\n{ true };",
         error_at(41), "expected `when` or `unless` before `{`; condition bodies must be preceded by a keyword"},
        {"brace not after a scope", "permit(principal, action, resource) when { {", error_at(43, {R::expr}),
         "unexpected token `{`, expected expression"},
        {"five texts", "permit(principal, action, resource) when { 1 2 };", error_at(45,
                         {R::kw_in, R::kw_has, R::kw_like, R::kw_is, R::rel_op}),
         "unexpected token `2`"},
        {"three texts sorted", "x ]", error_at(2, {R::paren_expr, R::list, R::ident}),
         "unexpected token `]`, expected '(', '[', identifier"},
        {"repeated texts once", "x ]", error_at(2, {R::ident, R::any_ident, R::bare_ident}),
         "unexpected token `]`, expected identifier"},
        {"expected at the end", "x", error_at(1, {R::access_call}), "unexpected end of input, expected '('"},
        {"negatives with a token", "x ]", error_at(2, {R::expr}, {R::kw_in}), "unexpected token `]`"},
        {"negatives at the end", "x", error_at(1, {}, {R::kw_in, R::ident, R::bare_ident}),
         "unexpected 'in', identifier, identifier"},
        {"empty text", "", error_at(0), "unexpected end of input"},
        {"no lists, a token", "x", error_at(0), "unexpected token `x`"},
    };
    // All rows share one EXPECT_EQ, so SCOPED_TRACE attaches the row's label to any failure it
    // reports.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label));
        EXPECT_EQ(describe_parse_error(c.error, c.text), c.expected);
    }
}

// A failure that carries a limit message is reported word for word; neither the text nor the
// position changes it.
TEST(PolicyParseMessages, LimitMessagesPassUnchanged) {
    peg::GrammarError error = error_at(3, {R::expr});
    // With the positives cleared, no rule list is left that could produce the message. A match can
    // then only come from `limit_message`.
    error.positives.clear();
    error.limit_message = "nesting too deep: more than 1000 nested grammar rules";
    EXPECT_EQ(describe_parse_error(error, "((((x"), error.limit_message);
}

// token_at gives the token that starts at the byte position. It returns nullopt at or past the end
// ("abc" at 3 and 7) and inside a multibyte character ("\xc3\xa9" at 1). Digits stop at letters
// ("42abc" gives "42"). A long token is cut to its prefix: the quote plus 20 digits is 21 bytes.
// The é that starts at byte 20 is kept whole, giving 22 bytes, so no character is split.
TEST(PolicyParseMessages, Tokens) {
    struct TokenCase {
        std::string_view text;
        std::size_t position;
        std::optional<std::string> expected;
    };
    const TokenCase cases[] = {
        {"a && b", 2, "&&"},
        {"a & b", 2, "&"},
        {"x == ?principal", 5, "?principal"},
        {"42abc", 0, "42"},
        {"abc_9 d", 0, "abc_9"},
        {"a :: b", 2, "::"},
        {"a\"str\\\"ing\" b", 1, "\"str\\\""},
        {"\"0123456789012345678901234", 0, "\"01234567890123456789"},
        {"\"0123456789012345678\xc3\xa9xyz", 0, "\"0123456789012345678\xc3\xa9"},
        {"\xc3\xa9t\xc3\xa9", 0, "\xc3\xa9"},
        {"\xc3\xa9t\xc3\xa9", 1, std::nullopt},
        {"abc", 3, std::nullopt},
        {"abc", 7, std::nullopt},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(token_at(c.text, c.position), c.expected);
    }
    // An empty text has no prefix, and a short word is kept whole (5 bytes).
    EXPECT_EQ(token_prefix_len(""), 0u);
    EXPECT_EQ(token_prefix_len("short"), 5u);
    // 30 bytes are cut to 21.
    EXPECT_EQ(token_prefix_len(std::string(30, 'a')), 21u);
    // With 20 ASCII bytes followed by the 3-byte euro sign, the cut at 21 would fall inside the
    // sign. The prefix grows to 20 + 3 = 23 to finish it.
    EXPECT_EQ(token_prefix_len(std::string(20, 'a') + "\xe2\x82\xac" + "b"), 23u);
}

// Descriptions are looked up by rule number. These spot checks across the table would fail if its
// entries were shifted against the PolicyRule numbering.
TEST(PolicyParseMessages, DescriptionTableFollowsRuleNumbers) {
    EXPECT_EQ(describe_policy_rule(R::EOI), "end of input");
    EXPECT_EQ(describe_policy_rule(R::policies), "`permit`, `forbid`, or a macro definition");
    EXPECT_EQ(describe_policy_rule(R::guardrails_tag), "`{`");
    EXPECT_EQ(describe_policy_rule(R::mem_access), "'.', '(', or '['");
    EXPECT_EQ(describe_policy_rule(R::mult_op), "'*'");
    EXPECT_EQ(describe_policy_rule(R::ref_init), "entity record field");
    EXPECT_EQ(describe_policy_rule(R::literal), "literal");
    EXPECT_EQ(describe_policy_rule(R::dialect_tag), "`temporal`");
}

// The messages as the grammar's own failures produce them.
TEST(PolicyParseMessages, ThroughTheReader) {
    // Here the failures come from the grammar itself and are rendered as "error start end
    // message". In every row the span is one byte long.
    struct SourceCase {
        std::string_view text;
        std::string_view expected;
    };
    // The first row fails at 35, the length of the text, which is the end-of-input case. The two
    // `def` rows fail at different positions (4 and 0) but get the same diagnosis.
    const SourceCase cases[] = {
        {"permit(principal, action, resource)", "error 35 36 unexpected end of input; expected `;` to end the policy, or `when`/`unless` to add a condition\n"},
        {"permit(principal, action, resource) // done\n", "error 44 45 unexpected end of input; expected `;` to end the policy, or `when`/`unless` to add a condition\n"},
        {"permit principal;", "error 0 1 expected `(` after `permit` to begin the scope, found `principal`\n"},
        // The farthest attempt is the `cedar` keyword; the diagnosis still
        // reads the definition from its `def`.
        {"def temporal count_within { x };", "error 4 5 expected `(` after macro name `count_within`, found `{`\n"},
        {"def cedar count_within { x };", "error 0 1 expected `(` after macro name `count_within`, found `{`\n"},
        {"permit(principal, action, resource) { true };", "error 36 37 expected `when` or `unless` before `{`; condition bodies must be preceded by a keyword\n"},
    };
    // The label is the source text itself, since these rows have no separate label.
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(testing::read_source(c.text), c.expected);
    }
}

// Input of any length is quoted briefly; the failure keeps its place.
TEST(PolicyParseMessages, LongInputIsQuotedBriefly) {
    const std::string word(BRIEF_WORD_BYTES, 'a');
    const std::string digits(BRIEF_WORD_BYTES, '9');
    const std::string cut = std::string(base::BRIEF_LITERAL_BYTES, 'a') + "\u2026";
    const std::string cut_digits = std::string(base::BRIEF_LITERAL_BYTES, '9') + "\u2026";
    // The 35-byte scope puts the first failure at 35 + " when { 1 " (10) = 45. The grammar failure
    // there still gets a one-byte span.
    const std::string scope = "permit(principal, action, resource)";
    struct SourceCase {
        std::string text;
        std::string expected;
    };
    // Spans keep the full extent while the quote is cut. The scope variable starts at 7, after
    // "permit(", and ends at 7 + 100 000. The digits start at 35 + " when { " (8) = 43. In the
    // temporal row they start at 35 + 17 + 19 + 25 + 9 = 105.
    const SourceCase cases[] = {
        {scope + " when { 1 " + word + " };", fmt::format("error 45 46 unexpected token `{}`\n", cut)},
        {"permit(" + word + ");",
         fmt::format("error 7 {} unexpected scope variable `{}`; expected `principal`, `action`, or `resource`\n",
                     7 + word.size(), cut)},
        {scope + " when { " + digits + " };",
         fmt::format("error 43 {} integer literal `{}` is out of range\n", 43 + digits.size(), cut_digits)},
        // In a temporal block, at 105.
        {scope + " when temporal { formerly within 1h Action::\"view\"::request{ input.n: " + digits + " } };",
         fmt::format("error 105 {} integer literal `{}` is out of range\n", 105 + digits.size(), cut_digits)},
    };
    for (const SourceCase& c : cases) {
        // The texts are over 100 000 bytes, so only the first 80 are traced.
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(testing::read_source(c.text), c.expected);
    }
}

}  // namespace
}  // namespace kestrum
