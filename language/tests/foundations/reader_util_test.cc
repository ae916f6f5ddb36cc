#include <gtest/gtest.h>

#include "parser/reader_util.h"

namespace kestrum {
namespace {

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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unescape_string_literal(c.literal), c.expected) << c.literal;
    }
}

TEST(SplitNamePath, CutsAtDoubleColonAndTrimsUnicodeWhiteSpace) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_name_path("A :: B"), (V{"A", "B"}));
    EXPECT_EQ(split_name_path("A"), (V{"A"}));
    EXPECT_EQ(split_name_path("A::"), (V{"A", ""}));
    EXPECT_EQ(split_name_path("Ns::Sub::T"), (V{"Ns", "Sub", "T"}));
    // U+00A0 and U+2003 are Unicode white space.
    EXPECT_EQ(split_name_path("\xC2\xA0" "A\xE2\x80\x83::\tB\n"), (V{"A", "B"}));
    EXPECT_EQ(split_name_path(""), (V{""}));
}

TEST(TrimWhiteSpace, KeepsNonSpaceAndMalformedBytes) {
    EXPECT_EQ(trim_white_space("  a b  "), "a b");
    EXPECT_EQ(trim_white_space("\xE2\x80\x83"), "");
    EXPECT_EQ(trim_white_space("a\x80"), "a\x80");
    EXPECT_EQ(trim_white_space("\x80 "), "\x80");
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

TEST(BuildEntityType, ReadsSegmentsAndLocatesRefusals) {
    const auto ok = build_entity_type(split_name_path("Ns :: Sub::User"), 3, 9);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->to_string(), "Ns::Sub::User");
    EXPECT_EQ(*ok, *build_entity_type({"Ns", "Sub", "User"}, 0, 0));

    const auto empty = build_entity_type({}, 4, 8);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), (SpannedError{"empty entity type name", 4, 8}));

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
