/*
 * Tests the check that bounds every temporal window. A condition is parsed, each node is visited
 * with for_each_node, and check_window_cap compares the node's window to a cap whose length in
 * seconds window_cap_seconds computes once. A window can be too long, not positive, or too large
 * for 64-bit seconds, and each case yields its own message. Findings cover the whole operator.
 */
#include "validate/window_cap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "validate_test_util.h"

namespace kestrum {
namespace window_cap_test {

using testing::condition_of;

// The cap's seconds are computed once and shared by every node check. The default cap is 24h.
std::vector<NodeFinding> window_findings(std::string_view text, Interval cap = {24, TimeUnit::h}) {
    const auto condition = condition_of(text);
    std::vector<NodeFinding> findings;
    const std::int64_t seconds = window_cap_seconds(cap);
    for_each_node(condition, [&](const TemporalCondition& node) { check_window_cap(node, cap, seconds, findings); });
    return findings;
}

// Builds the exact text expected for a window over the cap; the cap appears twice.
std::string exceeds(std::string_view window, std::string_view cap) {
    return fmt::format(
        "temporal window `{}` exceeds the maximum allowed window `{}` set by the event schema's `max_window`; "
        "shorten this window to at most `{}`, or raise `max_window` in the event schema",
        window, cap, cap);
}

std::string not_positive(std::string_view window) {
    return fmt::format(
        "temporal window `{}` must be positive; a zero or negative window matches no events, silently disabling "
        "this guard",
        window);
}

std::string too_large(std::string_view window) {
    return fmt::format(
        "temporal window `{}` is too large; its length in seconds overflows a 64-bit integer. Use a smaller window.",
        window);
}

TEST(WindowCaps, Edges) {
    struct Case {
        const char* text;
        Interval cap;
        std::vector<std::string> messages;
    };
    const Interval day_h{24, TimeUnit::h};
    // Units are compared by length: 1440m and 86400s equal 24h and pass, one more minute or second
    // fails. The large day counts sit at the 64-bit edge: 106751991167300 × 86400 =
    // 9223372036854720000 is below the maximum 9223372036854775807, while one more day overflows
    // it.
    const Case cases[] = {
        {"formerly within 24h tp(t)", day_h, {}},
        {"formerly within 25h tp(t)", day_h, {exceeds("25h", "24h")}},
        {"formerly within 1440m tp(t)", day_h, {}},
        {"formerly within 1441m tp(t)", day_h, {exceeds("1441m", "24h")}},
        {"formerly within 86400s tp(t)", day_h, {}},
        {"formerly within 86401s tp(t)", {1, TimeUnit::d}, {exceeds("86401s", "1d")}},
        {"previous within 2d tp(t)", {1, TimeUnit::d}, {exceeds("2d", "1d")}},
        {"previous within 0s tp(t)", day_h, {not_positive("0s")}},
        {"formerly within -5m tp(t)", day_h, {not_positive("-5m")}},
        {"formerly within 106751991167300d tp(t)", {106751991167300, TimeUnit::d}, {}},
        {"formerly within 106751991167301d tp(t)", day_h, {too_large("106751991167301d")}},
        // A cap whose length overflows saturates: nothing that fits exceeds it.
        {"formerly within 106751991167300d tp(t)", {106751991167301, TimeUnit::d}, {}},
        // Every operator is examined, inside negations and aggregate bodies too.
        {"!formerly within 2d tp(t) && tp(t) since within 0h tp(u)", day_h,
         {exceeds("2d", "24h"), not_positive("0h")}},
        {"(count for (t: Timepoint). where (previous within 25h tp(t))) > 1", day_h, {exceeds("25h", "24h")}},
    };
    // The messages from one condition are compared in order against the expected list.
    for (const auto& c : cases) {
        std::vector<std::string> messages;
        for (const auto& finding : window_findings(c.text, c.cap)) messages.push_back(finding.message);
        EXPECT_EQ(messages, c.messages) << c.text;
    }
}

// A cap whose seconds overflow clamps to the int64 maximum, or to the minimum when negative. 24h
// is 24 × 3600 = 86400.
TEST(WindowCaps, CapSecondsSaturate) {
    EXPECT_EQ(window_cap_seconds({24, TimeUnit::h}), 86400);
    EXPECT_EQ(window_cap_seconds({std::numeric_limits<std::int64_t>::max(), TimeUnit::m}),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(window_cap_seconds({std::numeric_limits<std::int64_t>::min(), TimeUnit::m}),
              std::numeric_limits<std::int64_t>::min());
}

// `formerly` starts at offset 9, and the span runs through its operand `tp(t)` to the end of the
// text at 33, end exclusive.
TEST(WindowCaps, FindingSpansTheWholeOperator) {
    //                                   0         1         2         3
    //                                   0123456789012345678901234567890
    const auto findings = window_findings("tp(t) && formerly within 2d tp(t)");
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].start, 9u);
    EXPECT_EQ(findings[0].end, 33u);
}

}  // namespace
}  // namespace kestrum
