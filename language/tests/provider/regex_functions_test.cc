#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "extension/provider/regex_functions.h"

namespace kestrum {
namespace regex_functions_test {

struct RegexCase {
    std::string pattern;
    std::string text;
    bool is_match;
    std::string find;
    std::int64_t count;
};

TEST(RegexFunctions, MatchFindAndCountAgree) {
    const RegexCase cases[] = {
        {"b+", "abbc", true, "bb", 1},
        {"z", "abc", false, "", 0},
        {"a", "banana", true, "a", 3},
        {"", "abc", true, "", 4},
        {"a*", "baaa", true, "", 2},
        {"a|ab", "ab", true, "a", 1},          // leftmost-first, not longest
        {"\\d+", "x\xD9\xA3\xD9\xA4y", true, "\xD9\xA3\xD9\xA4", 1},  // Arabic-Indic digits
        {"\\w+", "\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9", 1},
        {"\\s", "a\xE3\x80\x80" "b", true, "\xE3\x80\x80", 1},         // ideographic space
        {"[\\d]", "\xD9\xA3", true, "\xD9\xA3", 1},
        {"\\D", "1a", true, "a", 1},
        {"", "\xC3\xA9", true, "", 2},         // empty matches step by whole characters
        {"^", "abc", true, "", 1},
        {"(?i)STRASSE", "strasse", true, "strasse", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + c.text);
        EXPECT_EQ(regex_is_match(c.pattern, c.text), c.is_match);
        EXPECT_EQ(regex_find(c.pattern, c.text), c.find);
        EXPECT_EQ(regex_count(c.pattern, c.text), c.count);
    }
}

TEST(RegexFunctions, BadPatternsAnswerQuietly) {
    for (const std::string& pattern : {std::string("["), std::string("(a"), std::string("a**")}) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(regex_is_match(pattern, "aaaa"), false);
        EXPECT_EQ(regex_find(pattern, "aaaa"), "");
        EXPECT_EQ(regex_count(pattern, "aaaa"), 0);
    }
}

// Past a limit there is no answer: "no match" could let a forbid through.
TEST(RegexFunctions, PatternsPastTheLimitsAreRefused) {
    std::string deep;
    for (int i = 0; i < REGEX_MAX_NESTING + 1; ++i) deep += '(';
    deep += 'a';
    for (int i = 0; i < REGEX_MAX_NESTING + 1; ++i) deep += ')';
    struct Case {
        std::string pattern;
        std::string message;
    };
    const Case cases[] = {
        {deep, "regular expression nested deeper than 250 levels of groups, classes and repetitions"},
        {"(((a{100}){100}){100}){100}", "regular expression repeats too much: invalid repetition size: {100}"},
        {"a{1001}", "regular expression repeats too much: invalid repetition size: {1001}"},
        {"[\\p{L}\\p{N}]{1000}", "regular expression larger than 10 MiB once compiled"},
    };
    struct Recorder final : RegexMeter {
        std::string refused;
        bool charge(std::uint64_t) override { return true; }
        void refuse(std::string message) override { refused = std::move(message); }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 40));
        EXPECT_EQ(regex_is_match(c.pattern, "aaaa"), std::nullopt);
        EXPECT_EQ(regex_find(c.pattern, "aaaa"), std::nullopt);
        EXPECT_EQ(regex_count(c.pattern, "aaaa"), std::nullopt);
        Recorder meter;
        EXPECT_FALSE(regex_is_match(c.pattern, "aaaa", meter));
        EXPECT_EQ(meter.refused, c.message);
    }
    EXPECT_EQ(regex_is_match("a{1000}", std::string(1000, 'a')), true);
}

TEST(RegexFunctions, NestingAtTheLimitStillCompiles) {
    std::string pattern;
    for (int i = 0; i < REGEX_MAX_NESTING; ++i) pattern += '(';
    pattern += 'a';
    for (int i = 0; i < REGEX_MAX_NESTING; ++i) pattern += ')';
    EXPECT_TRUE(regex_is_match(pattern, "a"));
}

// Inside brackets a Perl class means what it means outside: for every
// sampled character, across all planes.
TEST(RegexFunctions, PerlClassesKeepTheirUnicodeMeaningInsideBrackets) {
    const std::pair<const char*, const char*> same[] = {
        {"\\W", "[\\W]"}, {"\\S", "[\\S]"}, {"\\D", "[\\D]"},
        {"\\w", "[^\\W]"}, {"\\s", "[^\\S]"}, {"\\d", "[^\\D]"},
        {"[\\W\\d]", "(?:\\W|\\d)"},
        // A class holding negated Perl classes reads them as alternatives.
        {"[a\\W]", "(?:a|\\W)"}, {"[\\W\\S]", "(?:\\W|\\S)"}, {"[x[\\W]]", "(?:x|\\W)"},
        {"(?i)[\\W]", "(?i)\\W"}, {"[^\\W\\d]", "[\\pL\\pM\\p{Pc}\\x{200C}\\x{200D}]"},
        {"[^\\W\\S]", "[^\\x{0}-\\x{10FFFF}]"},
    };
    std::vector<char32_t> sample = {U'a', U'_', U'0', U' ', U'\u00E9', U'\u00A0', U'\u0663', U'\u3000', U'\u200C'};
    for (char32_t c = 1; c <= 0x10FFFF; c += 4099) {
        if (c < 0xD800 || c > 0xDFFF) sample.push_back(c);
    }
    for (const char32_t c : sample) {
        std::string text;
        base::append_utf8(text, c);
        for (const auto& [outside, inside] : same) {
            EXPECT_EQ(regex_is_match(outside, text), regex_is_match(inside, text))
                << inside << " on U+" << std::hex << static_cast<std::uint32_t>(c);
        }
    }
    // The issue's cases.
    EXPECT_EQ(regex_is_match("[\\W]", "\xC3\xA9"), false);
    EXPECT_EQ(regex_is_match("[\\S]", "\xC2\xA0"), false);
}

// Classes nest in this dialect; a class read where the engine would read
// another (`[[]`, `[a[b]`) must not hide the groups after it from the count.
TEST(RegexFunctions, NestingIsCountedPastEveryKindOfClass) {
    const auto groups = [](std::size_t n) { return std::string(n, '(') + "a" + std::string(n, ')'); };
    for (const std::string& klass : {std::string("[]]"), std::string("[\\]]"), std::string("[a[b]]"),
                                     std::string("[[:alpha:]]"), std::string("[^]]"), std::string("[\\[]")}) {
        SCOPED_TRACE(klass);
        EXPECT_EQ(regex_is_match(klass + groups(REGEX_MAX_NESTING), "]a ba [a"), true);
        EXPECT_EQ(regex_is_match(klass + groups(REGEX_MAX_NESTING + 1), "]a ba [a"), std::nullopt);
    }
    // A class left open does not compile, however much follows it, and the
    // engine never sees it (it would write to stderr).
    for (const std::size_t n : {300u, 3000u, 1'000'000u}) {
        for (const std::string& open : {std::string("[[]"), std::string("[a[b]")}) {
            testing::internal::CaptureStderr();
            const auto answer = regex_is_match(open + groups(n), "a");
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << open << " " << n;
            EXPECT_EQ(answer, false) << open << " " << n;
        }
    }
}

// A negated Perl class inside a negated class is spelled out character
// range by range: the spelled pattern has a limit of its own, and one class
// spells each negation once however often it is written.
TEST(RegexFunctions, SpelledOutClassesHaveTheirOwnLimit) {
    struct Recorder final : RegexMeter {
        std::string refused;
        bool charge(std::uint64_t) override { return true; }
        void refuse(std::string message) override { refused = std::move(message); }
    };
    const auto classes = [](std::size_t n) {
        std::string pattern;
        for (std::size_t i = 0; i < n; ++i) pattern += "[^\\W_]";
        return pattern;
    };
    const std::string spelled_limit = "regular expression larger than 1 MiB once its classes are spelled out";
    // The count at which the spelled pattern first passes the limit.
    std::size_t under = 1, over = 1024;
    while (over - under > 1) {
        const std::size_t middle = (under + over) / 2;
        Recorder meter;
        (void)regex_is_match(classes(middle), "", meter);
        (meter.refused == spelled_limit ? over : under) = middle;
    }
    Recorder at_under, at_over;
    (void)regex_is_match(classes(under), "", at_under);
    EXPECT_NE(at_under.refused, spelled_limit) << under;
    EXPECT_EQ(regex_is_match(classes(over), "", at_over), std::nullopt);
    EXPECT_EQ(at_over.refused, spelled_limit);
    EXPECT_GT(under, 16u);  // a pattern may hold several spelled-out classes
    // The same negation written many times in one class is spelled once.
    std::string repeated = "[";
    for (int i = 0; i < 20'000; ++i) repeated += "\\W";
    repeated += "]";
    EXPECT_EQ(regex_is_match(repeated, "\xC3\xA9"), false);
    EXPECT_EQ(regex_is_match(repeated, "!"), true);
    repeated.insert(1, "^");
    EXPECT_EQ(regex_is_match(repeated, "\xC3\xA9"), true);
    EXPECT_EQ(regex_is_match(repeated, "!"), false);
}

// Spelled out in a negated class, each negated Perl class stands for
// exactly the characters outside its class, on every character: each of
// the two patterns matches as many characters of the text of them all as
// either does.
TEST(RegexFunctions, SpelledOutClassesHoldEveryCharacterOutsideTheirClass) {
    std::string every;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c < 0xD800 || c > 0xDFFF) base::append_utf8(every, c);
    }
    const std::pair<const char*, const char*> same[] = {
        {"\\w", "[^\\W]"}, {"\\d", "[^\\D]"}, {"\\s", "[^\\S]"}, {"[\\w\\s]", "[^\\W\\S]|[\\s\\w]"},
    };
    for (const auto& [plain, spelled] : same) {
        const auto count = regex_count(plain, every);
        ASSERT_TRUE(count) << plain;
        EXPECT_GT(*count, 0) << plain;
        EXPECT_EQ(regex_count(spelled, every), count) << spelled;
        EXPECT_EQ(regex_count(std::string(plain) + "|" + spelled, every), count) << spelled;
    }
}

TEST(RegexFunctions, NestedClassesAreUnions) {
    const RegexCase cases[] = {
        {"[a[bc]]+", "xcbay", true, "cba", 1},
        {"[^a[bc]]", "abcd", true, "d", 1},
        {"[[\\d]x]+", "a\xD9\xA3x1", true, "\xD9\xA3x1", 1},
        {"[a[^b]]", "c", false, "", 0},  // a negated class inside another is not read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + c.text);
        EXPECT_EQ(regex_is_match(c.pattern, c.text), c.is_match);
        EXPECT_EQ(regex_find(c.pattern, c.text), c.find);
        EXPECT_EQ(regex_count(c.pattern, c.text), c.count);
    }
}

// Grants `left` operations in all, as a script's operation limit does.
struct Budget final : RegexMeter {
    explicit Budget(std::uint64_t operations) : left(operations) {}
    bool charge(std::uint64_t ops) override {
        if (ops > left) return false;
        left -= ops;
        return true;
    }
    void refuse(std::string message) override { refused = std::move(message); }
    std::uint64_t operations_left() const override { return left; }
    std::uint64_t left;
    std::string refused;
};

// A pattern's program is built only while the call can pay for it: with
// exactly what building it costs it is built and answers, with one
// operation less it stops the call, unrefused. (Searching the empty text
// costs one operation.) Each pattern differs by its last alternative, so
// none is found in the process's patterns. This also pins how the
// engine's memory budget counts an instruction while a program is built.
TEST(RegexFunctions, AProgramIsBuiltOnlyWhenTheCallCanPayForIt) {
    Budget unlimited(UINT64_MAX);
    ASSERT_EQ(regex_is_match(R"(\w{40}|1)", "", unlimited), false);
    const std::uint64_t building = UINT64_MAX - unlimited.left - 1;
    ASSERT_GT(building, REGEX_OPERATIONS_PER_INSTRUCTION * 50'000);

    Budget just_enough(building + 1);
    EXPECT_EQ(regex_is_match(R"(\w{40}|2)", "", just_enough), false);
    EXPECT_EQ(just_enough.left, 0u);

    Budget one_short(building - 1);
    EXPECT_EQ(regex_is_match(R"(\w{40}|3)", "", one_short), std::nullopt);
    EXPECT_EQ(one_short.refused, "");
    // Not kept as a pattern that does not compile: a call that can pay
    // gets its answer.
    EXPECT_EQ(regex_is_match(R"(\w{40}|3)", std::string(40, 'a')), true);
}

// Patterns whose programs run to hundreds of thousands of instructions stop
// a call at the script's operation limit without being built in full, and
// are kept by no one: the same pattern with the budget to build it answers.
// A pattern the limit pays for is built as before.
TEST(RegexFunctions, LargeProgramsStopAtTheOperationLimitUnbuilt) {
    struct Case {
        std::string pattern;
        std::string text;
        std::optional<bool> at_the_limit;
    };
    const std::string letters(400, 'a');
    const Case cases[] = {
        {R"(\w{400})", letters, std::nullopt},
        {R"((?:\w{20}){20})", letters, std::nullopt},
        {R"((?i)(?:\w{20}){20})", letters, std::nullopt},
        {R"(\pL{400})", letters, std::nullopt},
        {R"((?:[^\W_]{20}){20})", letters, std::nullopt},
        {R"((?:\W{20}){20})", std::string(400, ' '), std::nullopt},
        {R"((?:[\w\s]{20}){20})", letters, std::nullopt},
        {R"(\w{20})", letters, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        Budget limit(1'000'000);
        EXPECT_EQ(regex_is_match(c.pattern, c.text, limit), c.at_the_limit);
        EXPECT_EQ(limit.refused, "");
    }
    EXPECT_EQ(regex_is_match(R"(\w{400})", letters), true);
}

}  // namespace
}  // namespace kestrum
