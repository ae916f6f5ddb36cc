/*
 * Tests the base text helpers: UTF-8 decoding and counting, braced escape digits, Cedar escape
 * reading, shortened literals and lists, the white-space property, debug escaping, checked
 * arithmetic and internal errors.
 */
#include <gtest/gtest.h>

#include "base/brief.h"
#include "base/cedar_escape.h"
#include "base/checked.h"
#include "base/escape.h"
#include "base/internal_error.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace base {
namespace text_test {

TEST(Utf8, DecodesValidSequencesAndRefusesMalformedOnes) {
    struct Case {
        std::string text;
        std::optional<char32_t> code_point;
        std::size_t length;
    };
    const Case cases[] = {
        {"a", U'a', 1},
        {"\xC3\xA9", U'\u00E9', 2},
        {"\xE2\x82\xAC", U'\u20AC', 3},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
        {"\xC0\xAF", std::nullopt, 0},          // overlong
        {"\xE0\x80\xAF", std::nullopt, 0},      // overlong
        {"\xED\xA0\x80", std::nullopt, 0},      // surrogate
        {"\xF4\x90\x80\x80", std::nullopt, 0},  // beyond U+10FFFF
        {"\xE2\x82", std::nullopt, 0},          // truncated
        {"\x80", std::nullopt, 0},              // stray continuation
    };
    for (const auto& c : cases) {
        const auto decoded = decode_utf8(c.text, 0);
        // ASSERT ends the whole test at the first case whose success differs. Each valid case must
        // also re-encode to the same bytes and pass is_valid_utf8.
        ASSERT_EQ(decoded.has_value(), c.code_point.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(decoded->code_point, *c.code_point);
            EXPECT_EQ(decoded->length, c.length);
            std::string again;
            append_utf8(again, decoded->code_point);
            EXPECT_EQ(again, c.text);
        }
        EXPECT_EQ(is_valid_utf8(c.text), c.code_point.has_value());
    }
}

TEST(Utf8, CountsCodePointsBetweenOffsets) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC" "b";
    // The text has four code points: a, é, € and b. Offsets 1 to 3 cover the two bytes of é;
    // offset 2 falls inside it, and offset 3 starts €.
    EXPECT_EQ(count_code_points(text, 0, text.size()), 4u);
    EXPECT_EQ(count_code_points(text, 1, 3), 1u);
    EXPECT_TRUE(is_char_boundary(text, 3));
    EXPECT_FALSE(is_char_boundary(text, 2));
}

TEST(Utf8, ReadsBracedEscapeBodies) {
    // A leading plus is allowed, and leading zeros may run past six digits. The value must be a
    // scalar value and its digits must fit 32 bits.
    const std::pair<std::string_view, std::optional<char32_t>> cases[] = {
        {"41", U'A'},
        {"+1F600", U'\U0001F600'},
        {"00000041", U'A'},
        {"10FFFF", U'\U0010FFFF'},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"D800", std::nullopt},      // surrogate
        {"110000", std::nullopt},    // past the last code point
        {"1FFFFFFFF", std::nullopt}, // does not fit 32 bits
        {"4g", std::nullopt},
        {"-41", std::nullopt},
    };
    for (const auto& [digits, code] : cases) EXPECT_EQ(braced_escape_code(digits), code) << digits;
}

// Unlike braced_escape_code, a Cedar escape refuses a plus and a leading underscore, and seven
// digits fail where six with an underscore pass. \* is known only in patterns, where it also sets
// star.
TEST(CedarEscape, ReadsCedarsEscapesAndNamesTheFaultOfOthers) {
    using F = EscapeFault;
    struct Case {
        std::string_view body;  // the escape at offset 0
        bool pattern;
        F fault;
        std::optional<char32_t> character;
        std::size_t length;
    };
    // Lengths cover what was read even on a fault: \x stops after its valid digits (\x4g gives 3),
    // \x7f1 reads only two digits, and a braced escape runs to its closing brace or to the end.
    const Case cases[] = {
        {"\\n", false, F::none, U'\n', 2},
        {"\\r", false, F::none, U'\r', 2},
        {"\\t", false, F::none, U'\t', 2},
        {"\\\\", false, F::none, U'\\', 2},
        {"\\0", false, F::none, U'\0', 2},
        {"\\'", false, F::none, U'\'', 2},
        {"\\\"", false, F::none, U'"', 2},
        {"\\x00", false, F::none, U'\0', 4},
        {"\\x41", false, F::none, U'A', 4},
        {"\\x7f1", false, F::none, U'\x7F', 4},
        {"\\x80", false, F::hex_above_ascii, std::nullopt, 4},
        {"\\xFF", false, F::hex_above_ascii, std::nullopt, 4},
        {"\\x4", false, F::hex_digits, std::nullopt, 3},
        {"\\x4g", false, F::hex_digits, std::nullopt, 3},
        {"\\xg", false, F::hex_digits, std::nullopt, 2},
        {"\\u{41}", false, F::none, U'A', 6},
        {"\\u{1_F600}x", false, F::none, U'\U0001F600', 10},
        {"\\u{10FFFF}", false, F::none, U'\U0010FFFF', 10},
        {"\\u{00_0041}", false, F::none, U'A', 11},
        {"\\u{_41}", false, F::unicode_value, std::nullopt, 7},
        {"\\u{0000041}", false, F::unicode_value, std::nullopt, 11},
        {"\\u{+41}", false, F::unicode_value, std::nullopt, 7},
        {"\\u{}", false, F::unicode_value, std::nullopt, 4},
        {"\\u{D800}", false, F::unicode_value, std::nullopt, 8},
        {"\\u{DFFF}", false, F::unicode_value, std::nullopt, 8},
        {"\\u{110000}", false, F::unicode_value, std::nullopt, 10},
        {"\\u{41", false, F::unicode_unclosed, std::nullopt, 5},
        {"\\u41", false, F::unicode_no_brace, std::nullopt, 2},
        {"\\*", true, F::none, U'*', 2},
        {"\\*", false, F::unknown, std::nullopt, 2},
        {"\\q", true, F::unknown, std::nullopt, 2},
        {"\\\xC3\xA9", false, F::unknown, std::nullopt, 3},
        {"\\\n", false, F::unknown, std::nullopt, 2},  // no line continuation
        {"\\", false, F::lone_backslash, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        const CedarEscape read = read_cedar_escape(c.body, 0, c.pattern);
        EXPECT_EQ(read.fault, c.fault) << c.body;
        EXPECT_EQ(read.character, c.character) << c.body;
        EXPECT_EQ(read.length, c.length) << c.body;
        EXPECT_EQ(read.star, c.pattern && c.body == "\\*") << c.body;
    }
    // The escape may start at any offset; here it starts at 2, after "ab".
    EXPECT_EQ(read_cedar_escape("ab\\x41", 2, false).character, U'A');
}

TEST(Brief, CutsALongLiteralWithAnEllipsisOnACharacterBoundary) {
    const std::string at_limit(BRIEF_LITERAL_BYTES, 'a');
    EXPECT_EQ(brief(at_limit), at_limit);
    // The ellipsis is U+2026, three bytes in UTF-8, so a cut literal is BRIEF_LITERAL_BYTES + 3
    // bytes long, as the 10 MiB case checks.
    EXPECT_EQ(brief(at_limit + "b"), at_limit + "\u2026");
    // A two-byte character across the cut is left out whole.
    const std::string split = std::string(BRIEF_LITERAL_BYTES - 1, 'a') + "\xC3\xA9" + "tail";
    EXPECT_EQ(brief(split), std::string(BRIEF_LITERAL_BYTES - 1, 'a') + "\u2026");
    EXPECT_EQ(brief(std::string(10 << 20, 'x')).size(), BRIEF_LITERAL_BYTES + 3);
}

// A list quotes its first items, each brief, while they are few and short
// together, then counts the rest; the first item always stands.
TEST(BriefList, FirstItemsThenHowManyMore) {
    // Each name is `length` x's, then a and its index: names(5, 37) gives 39-byte items, and
    // names(5, 39) gives 41-byte ones.
    const auto names = [](std::size_t count, std::size_t length = 0) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(std::string(length, 'x') + "a" + std::to_string(i));
        return out;
    };
    ASSERT_EQ(BRIEF_LIST_ITEMS, 5u);
    struct Case {
        std::vector<std::string> items;
        std::string quoted;
    };
    const std::string x198(198, 'x');
    // Three 39-byte items fit before the count, but only two 41-byte ones. The first item stands
    // even at 200 bytes, and an empty first item leaves the list starting with its separator.
    const Case cases[] = {
        {names(0), ""},
        {names(1), "a0"},
        {names(BRIEF_LIST_ITEMS), "a0, a1, a2, a3, a4"},
        {names(BRIEF_LIST_ITEMS + 1), "a0, a1, a2, a3, a4, ... and 1 more"},
        {names(5000), "a0, a1, a2, a3, a4, ... and 4995 more"},
        {{std::string(100'000, 'x')}, std::string(BRIEF_LITERAL_BYTES, 'x') + "\u2026"},
        // The items after the first take at most BRIEF_LIST_BYTES together.
        {names(5, 37), names(3, 37)[0] + ", " + names(3, 37)[1] + ", " + names(3, 37)[2] + ", ... and 2 more"},
        {names(5, 39), names(2, 39)[0] + ", " + names(2, 39)[1] + ", ... and 3 more"},
        {names(3000, 198), x198 + "a0, ... and 2999 more"},
        {{"", "b"}, ", b"},
    };
    for (const auto& c : cases) EXPECT_EQ(brief_list(c.items), c.quoted) << c.items.size();
    // 3000 items of over 100,000 bytes each still give under 250 bytes, since the first is cut and
    // the rest are only counted.
    EXPECT_LT(brief_list(names(3000, 100'000)).size(), 250u);
}

TEST(BriefList, QuotesItemsAndListsToTheLengthsAsked) {
    // Four bytes per item, and six for the items after the first together; separators are not
    // counted in the six.
    BriefList list(4, 6);
    // abcdef is cut after four bytes and is still taken.
    EXPECT_EQ(list.take("abcdef"), "abcd\u2026");
    EXPECT_EQ(list.take("ab"), "ab");
    EXPECT_EQ(list.take("abc"), "abc");
    EXPECT_EQ(list.rest(), 0u);
    EXPECT_EQ(list.take("ab"), std::nullopt);  // 7 bytes after the first
    EXPECT_EQ(list.take("a"), std::nullopt);   // counted once one is refused
    EXPECT_EQ(list.rest(), 2u);
}

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
    // The white-space set includes next line U+0085, no-break space, line separator and
    // ideographic space; zero-width space and the byte order mark are not white space.
    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u2028', U'\u3000'}) {
        EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'_'}) {
        EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
    }
}

TEST(EscapeDebug, QuotesTheEscapedText) {
    // The quotes go around the escaped body, and the inner quote is escaped as well.
    EXPECT_EQ(quoted_debug("a\"b\n"), "\"a\\\"b\\n\"");
    std::string out = "x=";
    append_quoted_debug(out, "");
    EXPECT_EQ(out, "x=\"\"");
}

TEST(EscapeDebug, EscapesAsEntityIdsArePrinted) {
    const std::pair<std::string, std::string> cases[] = {
        {"alice", "alice"},
        {"a\tb\r\n", "a\\tb\\r\\n"},
        {std::string("nul\0", 4), "nul\\0"},
        {"q\"s'b\\", "q\\\"s\\'b\\\\"},
        {"\x01\x7F", "\\u{1}\\u{7f}"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},               // printable stays
        {"\xE2\x80\x8B", "\\u{200b}"},                 // format character
        {"\xC2\xA0", "\\u{a0}"},                       // space separator
        {"a b", "a b"},                                // U+0020 is printable
        {"\xCC\x81" "a\xCC\x81", "\\u{301}a\xCC\x81"},  // grapheme extend only first
        {"\xEE\x80\x80", "\\u{e000}"},                 // private use
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF" "a", "\\xffa"},                        // invalid byte kept visible
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escape_debug(in), out) << in;
}

TEST(Checked, ReportsOverflowInsteadOfWrapping) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(checked_add(1, 2), 3);
    EXPECT_EQ(checked_add(max, 1), std::nullopt);
    EXPECT_EQ(checked_sub(min, 1), std::nullopt);
    // max / 2 + 1 is 2^62, and doubling it gives 2^63, one past max.
    EXPECT_EQ(checked_mul(max / 2 + 1, 2), std::nullopt);
    // The negation of min is 2^63, which int64 cannot hold.
    EXPECT_EQ(checked_neg(min), std::nullopt);
    EXPECT_EQ(checked_neg(-5), 5);
}

TEST(InternalError, CarriesItsMessage) {
    // internal_error must throw; reaching FAIL means it returned.
    try {
        internal_error("atom has one child");
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "atom has one child");
    }
}

}  // namespace
}  // namespace base
