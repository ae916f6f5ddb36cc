#include "parser/escape_check.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace escape_check_test {

// Each row: a policy text, then the refused escapes it holds (the text each
// spans), in order.
TEST(RefusedEscapes, FindsEveryEscapeCedarRefusesAndNoOther) {
    struct Case {
        std::string text;
        std::vector<std::string> refused;
    };
    const Case cases[] = {
        {R"(x == "\n\r\t\\\0\'\"\x00\x41\x7F\u{41}\u{10FFFF}\u{1_F600}")", {}},
        {R"(x == "\q")", {R"(\q)"}},
        {R"(x == "\x80" || x == "\xFF")", {R"(\x80)", R"(\xFF)"}},
        {R"(x == "\x4")", {R"(\x4)"}},
        {R"(x == "\u{D800}\u{}\u{110000}\u{+41}")", {R"(\u{D800})", R"(\u{})", R"(\u{110000})", R"(\u{+41})"}},
        {R"(x == "\u{41")", {R"(\u{41)"}},  // unclosed: to the end of its string
        {R"(x == "\u41")", {R"(\u)"}},
        {R"(x == "\*")", {R"(\*)"}},
        {R"(x like "\**\x41")", {}},
        {"x like\n  \"\\*\"", {}},
        {R"(unlike "\*")", {R"(\*)"}},  // not the keyword
        // A pattern stands after blanks and comments, as Cedar reads it.
        {"x like // a comment\n  \"\\*\"", {}},
        {"x like // \"\\q\n // and \"\n\"\\*\"", {}},
        {"x like\u00a0\u2003\"\\*\"", {}},
        {"x like\"\\*\"", {}},
        {R"((x like "\*") && y == "\*")", {R"(\*)"}},
        {R"(x like "a" / "\*")", {R"(\*)"}},
        // In parentheses it is still read as a pattern, and the parentheses
        // are refused up to the pattern's end.
        {R"(x like ("\*"))", {R"(("\*")"}},
        {R"(x like (( "a\*\q")))", {R"((( "a\*\q")", R"(\q)"}},
        {"x like ( // c\n \"a\")", {"( // c\n \"a\""}},
        {R"(x like "a" && y == ("\*"))", {R"(\*)"}},
        {R"(x like ("a") && y == "\*")", {R"(("a")", R"(\*)"}},
        {R"(x == "a" // "\q" in a comment)", {}},
        {R"(x == "// \q")", {R"(\q)"}},
        {R"(@note("\q") permit(principal == User::"\x80", action, resource) when temporal { input.name: "\q" };)",
         {R"(\q)", R"(\x80)", R"(\q)"}},
        {"x == \"a\rb\"", {"\r"}},
        {R"(x == "\\q\"\q")", {R"(\q)"}},  // an escaped backslash or quote takes its character
        {R"(x == "\q)", {R"(\q)"}},       // a string left open runs to the end
    };
    for (const auto& c : cases) {
        const auto found = refused_escapes(c.text);
        std::vector<std::string> spans;
        for (const auto& entry : found) spans.push_back(c.text.substr(entry.start, entry.end - entry.start));
        EXPECT_EQ(spans, c.refused) << c.text;
    }
}

TEST(RefusedEscapes, NamesTheEscapeWhereItStandsAndWhatToWrite) {
    const std::pair<std::string, std::string> cases[] = {
        {"x == \"\\q\"",
         "the escape `\\q` at line 1, column 7 is not one Cedar reads; write `\\\\q` for a backslash and `q`"},
        {"a\n\u00e9 == \"\\x80\"",
         "the escape `\\x80` at line 2, column 7 is past `\\x7F`, the last one Cedar reads; write `\\u{80}` for "
         "U+0080, or `\\\\x80` for a backslash and `x80`"},
        {"x == \"\\u{+41}\"",
         "the escape `\\u{+41}` at line 1, column 7 is not written as Cedar reads it (one to six hex digits between "
         "braces); write `\\u{41}` for U+0041"},
        {"x == \"\\u{D800}\"",
         "the escape `\\u{D800}` at line 1, column 7 names no character Cedar reads (`\\u{...}` takes one to six hex "
         "digits up to 10FFFF, not D800 to DFFF); write `\\\\u{D800}` for a backslash and `u{D800}`"},
        {"x == \"\\*\"",
         "the escape `\\*` at line 1, column 7 is read by Cedar only in a `like` pattern; write `*` for a star"},
        {"x == \"\\x4\"",
         "the escape `\\x4` at line 1, column 7 needs two hex digits after `\\x`; write `\\x09` and the like, or "
         "`\\\\x4` for a backslash and `x4`"},
        {"x like\n (\"a\")",
         "`like` takes a pattern literal, not a parenthesised expression: Cedar refuses the parentheses at line 2, "
         "column 2; write the pattern right after `like`"},
        {"x == \"a\rb\"",
         "a carriage return stands inside a string at line 1, column 8; Cedar refuses it there, write `\\r`"},
    };
    for (const auto& [text, message] : cases) {
        const auto found = refused_escapes(text);
        ASSERT_EQ(found.size(), 1u) << text;
        EXPECT_EQ(found[0].message, message);
    }
}

// A text full of refused escapes reports the first hundred and counts the
// rest, in time linear in the text however long its lines.
TEST(RefusedEscapes, ReportsTheFirstHundredAndCountsTheRest) {
    std::string text = "x == \"";
    for (int i = 0; i < 200'000; ++i) text += "\\q";
    text += "\"";
    const auto found = refused_escapes(text);
    ASSERT_EQ(found.size(), 101u);
    EXPECT_NE(found[99].message.find("column 205"), std::string::npos) << found[99].message;
    EXPECT_EQ(found[100].message, "199900 more escapes Cedar refuses stand in the text after the first 100 reported");

    std::string hundred = "x == \"";
    for (int i = 0; i < 100; ++i) hundred += "\\q";
    EXPECT_EQ(refused_escapes(hundred + "\"").size(), 100u);
}

TEST(RefusedEscapes, QuotesALongEscapeBriefly) {
    const std::string text = "x == \"\\u{" + std::string(100000, '9') + "}\"";
    const auto found = refused_escapes(text);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_LT(found[0].message.size(), 1000u);
    EXPECT_NE(found[0].message.find("\u2026"), std::string::npos);
}

}  // namespace
}  // namespace kestrum
