/*
 * Tests the reader helpers. unescape_string_literal decodes quoted literals and keeps unknown or
 * refused escapes as written. split_name_path and trim_white_space cut and trim names on Unicode
 * white space. build_entity_type checks each segment and locates refusals. Hand-built and
 * grammar-made match trees drive string_literal_value, first_child_with_rule and
 * entity_type_from_match, which read only rules, spans, children and the source text.
 */
#include <gtest/gtest.h>

#include "parser/reader_util.h"

namespace kestrum {
namespace reader_util_test {

TEST(UnescapeStringLiteral, Table) {
    struct Case {
        std::string literal;  // with its quotes
        std::string expected;
    };
    const Case cases[] = {
        {R"("")", ""},
        {R"("abc")", "abc"},
        {R"("a\tb")", "a\tb"},
        {R"("\n\r\\\"\'\*")", "\n\r\\\"'*"},
        {R"("a\0b")", std::string("a\0b", 3)},
        {R"("\q")", "\\q"},
        {R"("\u{41}")", "A"},
        {R"("\u{+41}")", "A"},
        {R"("\u{000000041}")", "A"},
        {R"("\u{1F600}")", "\xF0\x9F\x98\x80"},
        {R"("\u{d7ff}")", "\xED\x9F\xBF"},
        {R"("\u{D800}")", "\\u{D800}"},
        {R"("\u{110000}")", "\\u{110000}"},
        {R"("\u{}")", "\\u{}"},
        {R"("\u{+}")", "\\u{+}"},
        {R"("\u{-41}")", "\\u{-41}"},
        {R"("\u{++41}")", "\\u{++41}"},
        {R"("\u{100000041}")", "\\u{100000041}"},  // beyond 32 bits
        {R"("\u41")", "\\u41"},
        {R"("\u\n")", "\\u\n"},  // the character after `\u` is read normally
        {R"("\u")", "\\u"},
        {R"("\u{41")", "A"},         // text ends inside the braces
        {R"("\u{zz")", "\\u{zz}"},   // the brace is added
        {R"("\u{41}x\u{42}")", "AxB"},
        {R"("ab\")", "ab\\"},        // a backslash as the last character
        {"\"\\\xC3\xA9\"", "\\\xC3\xA9"},  // unknown escape of a multi-byte character
        {"\"\xE2\x82\xAC\"", "\xE2\x82\xAC"},
        // `\x` and two hex digits up to 7F is that character, as Cedar reads it.
        {R"("\x41")", "A"},
        {R"("\x00")", std::string(1, '\0')},
        {R"("\x7F\x7f")", "\x7F\x7F"},
        {R"("\x414")", "A4"},
        {R"("\u{4_1}")", "A"},      // underscores after the first digit
        // Escapes Cedar refuses read as they always have.
        {R"("\x80")", "\\x80"},
        {R"("\xFF")", "\\xFF"},
        {R"("\x4")", "\\x4"},
        {R"("\x4g")", "\\x4g"},
        {R"("\x")", "\\x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unescape_string_literal(c.literal), c.expected) << c.literal;
    }
}

TEST(SplitNamePath, CutsAtDoubleColonAndTrimsUnicodeWhiteSpace) {
    using V = std::vector<std::string>;
    // Segments are trimmed after the cut at `::`. A trailing `::` leaves an empty last segment,
    // and an empty name gives one empty segment.
    EXPECT_EQ(split_name_path("A :: B"), (V{"A", "B"}));
    EXPECT_EQ(split_name_path("A"), (V{"A"}));
    EXPECT_EQ(split_name_path("A::"), (V{"A", ""}));
    EXPECT_EQ(split_name_path("Ns::Sub::T"), (V{"Ns", "Sub", "T"}));
    // U+00A0 and U+2003 are Unicode white space.
    EXPECT_EQ(split_name_path("\xC2\xA0" "A\xE2\x80\x83::\tB\n"), (V{"A", "B"}));
    EXPECT_EQ(split_name_path(""), (V{""}));
}

TEST(TrimWhiteSpace, KeepsNonSpaceAndMalformedBytes) {
    // Trimming removes Unicode white space such as U+2003 but keeps a stray 0x80 byte at either
    // end.
    EXPECT_EQ(trim_white_space("  a b  "), "a b");
    EXPECT_EQ(trim_white_space("\xE2\x80\x83"), "");
    EXPECT_EQ(trim_white_space("a\x80"), "a\x80");
    EXPECT_EQ(trim_white_space("\x80 "), "\x80");
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace reader_util_test {

TEST(BuildEntityType, ReadsSegmentsAndLocatesRefusals) {
    // Blanks around `::` are removed by split_name_path before checking, so the spaced and
    // unspaced forms give equal types.
    const auto ok = build_entity_type(split_name_path("Ns :: Sub::User"), 3, 9);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->to_string(), "Ns::Sub::User");
    EXPECT_EQ(*ok, *build_entity_type({"Ns", "Sub", "User"}, 0, 0));

    // An empty segment list is refused with the caller's span, 4 to 8.
    const auto empty = build_entity_type({}, 4, 8);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), (SpannedError{"empty entity type name", 4, 8}));

    // The refusal quotes the joined name with cedar::Id's own message and keeps the given start
    // and end.
    const auto reserved = build_entity_type({"Ns", "if"}, 1, 7);
    ASSERT_FALSE(reserved.has_value());
    EXPECT_EQ(reserved.error().message,
              "invalid entity type `Ns::if`: " +
                  cedar::Id::parse("if").error().to_string());
    EXPECT_EQ(reserved.error().start, 1u);
    EXPECT_EQ(reserved.error().end, 7u);

    // The base name's refusal wins over a namespace segment's.
    const auto both = build_entity_type({"1a", "2b"}, 0, 5);
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error().message,
              "invalid entity type `1a::2b`: " + cedar::Id::parse("2b").error().to_string());
    const auto ns_only = build_entity_type({"A", "1a", "B"}, 0, 5);
    EXPECT_EQ(ns_only.error().message,
              "invalid entity type `A::1a::B`: " + cedar::Id::parse("1a").error().to_string());
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace reader_util_test {

// Hand-built match trees stand in for the policy grammar's: the routines only
// read rules, spans and children.
enum class Rule : std::uint16_t { primary = 1, paren_expr, expr, string, add, pair };

// Builds a match with the rule's number, the given span and children.
peg::RuleMatch node(Rule rule, std::size_t start, std::size_t end,
                    std::vector<peg::RuleMatch> children = {}) {
    return peg::RuleMatch{static_cast<std::uint16_t>(rule), start, end, std::move(children)};
}

// The string literal spans bytes 1 to 7 of `("k\tv")`, six characters. A chain of single children
// down to it yields the decoded value. Two children, or a leaf of another rule, yield nothing.
TEST(StringLiteralValue, DescendsThroughSingleChildren) {
    const std::string text = R"(("k\tv"))";
    const auto literal = node(Rule::string, 1, 7);
    const auto paren = node(Rule::primary, 0, 8,
                            {node(Rule::paren_expr, 0, 8, {node(Rule::expr, 1, 7, {literal})})});
    EXPECT_EQ(string_literal_value(paren, text, Rule::string), "k\tv");
    EXPECT_EQ(string_literal_value(literal, text, Rule::string), "k\tv");

    const auto two = node(Rule::pair, 0, 8, {literal, literal});
    EXPECT_EQ(string_literal_value(two, text, Rule::string), std::nullopt);
    const auto leaf = node(Rule::add, 0, 8);
    EXPECT_EQ(string_literal_value(leaf, text, Rule::string), std::nullopt);
}

TEST(FirstChildWithRule, ConsumesWhatItPassesOver) {
    const auto parent = node(Rule::pair, 0, 10,
                             {node(Rule::add, 0, 1), node(Rule::expr, 1, 2), node(Rule::add, 2, 3),
                              node(Rule::expr, 3, 4)});
    // The walk keeps its place across calls. Each search moves past every child it passes over,
    // including children of other rules.
    MatchWalk walk(parent);
    const auto* first = first_child_with_rule(walk, Rule::expr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->start, 1u);
    const auto* second = first_child_with_rule(walk, Rule::expr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->start, 3u);
    // After the second expr, no children remain, so the adds skipped earlier cannot be found.
    EXPECT_EQ(first_child_with_rule(walk, Rule::add), nullptr);  // the adds were passed over
    EXPECT_TRUE(walk.done());

    MatchWalk again(parent);
    // next takes the first child. A search for a rule that is absent then consumes the rest.
    EXPECT_EQ(again.next()->start, 0u);
    EXPECT_EQ(first_child_with_rule(again, Rule::string), nullptr);
    EXPECT_TRUE(again.done());
}

TEST(EntityTypeFromMatch, ReadsTheMatchTextWithBlanksAroundSeparators) {
    const std::string text = "x is Ns :: User";
    // The match covers `Ns :: User` from offset 5. Blanks around the separator are dropped, giving
    // Ns::User.
    const auto match = node(Rule::add, 5, text.size());
    const auto type = entity_type_from_match(match, text, 5, text.size());
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(type->to_string(), "Ns::User");
    const std::string bad = "x is Ns::in";
    // `in` is refused as a segment, and the error starts at the match's offset 5.
    const auto refused = entity_type_from_match(node(Rule::add, 5, bad.size()), bad, 5, 11);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with("invalid entity type `Ns::in`: "));
    EXPECT_EQ(refused.error().start, 5u);
}

}  // namespace
}  // namespace kestrum

#include "parser/grammar.h"

namespace kestrum {
namespace reader_util_test {

// The `expr` match of a `def cedar` body.
struct ParsedExpr {
    // The text is kept with the matches because their spans index into it.
    std::string text;
    std::vector<peg::RuleMatch> matches;
    // The first top-level match's first child is the `expr` under the entry rule.
    const peg::RuleMatch& expr() const { return matches.at(0).children.at(0); }
};

// A failed parse is recorded as a test failure and leaves the match list empty.
ParsedExpr parse_expr(std::string text) {
    auto matches = PolicyGrammar::parse(PolicyRule::expr_entry, text);
    EXPECT_TRUE(matches.has_value()) << text;
    return ParsedExpr{std::move(text), matches ? std::move(*matches) : std::vector<peg::RuleMatch>{}};
}

TEST(StringLiteralValue, OverPolicyGrammarMatches) {
    struct Case {
        std::string text;
        std::optional<std::string> value;
    };
    // Parentheses and blanks around a single literal still yield its value. An addition, a
    // variable or a negated literal yields nothing, because none is a single-child path down to a
    // string.
    const Case cases[] = {
        {R"(("k\tv"))", "k\tv"},
        {R"("plain")", "plain"},
        {R"(((  "\u{41}" )))", "A"},
        {R"("a" + "b")", std::nullopt},
        {R"(x)", std::nullopt},
        {R"(-"a")", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_expr(c.text);
        // Each case must produce an `expr` node at the top before its literal value is read.
        ASSERT_EQ(parsed.expr().rule, static_cast<std::uint16_t>(PolicyRule::expr)) << c.text;
        EXPECT_EQ(string_literal_value(parsed.expr(), parsed.text), c.value) << c.text;
    }
}

}  // namespace
}  // namespace kestrum
