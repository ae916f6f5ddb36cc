#include <gtest/gtest.h>

#include "extension/provider/regex_functions.h"

namespace kestrum {
namespace {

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

}  // namespace
}  // namespace kestrum
