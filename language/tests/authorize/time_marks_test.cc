// Time marks kept once time points went back: which marks read alike, and
// that marks said to read alike answer every later question alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "authorize/time_marks.h"

namespace kestrum {
namespace {

constexpr std::uint8_t HELD = 1;
constexpr std::uint8_t OTHER = 2;

struct Put {
    std::int64_t time;
    std::uint8_t tag;
};

// Every mark kept, positions counting up from `first`.
TimeMarks marked(const std::vector<Put>& puts, std::size_t first = 0) {
    TimeMarks marks;
    for (std::size_t k = 0; k < puts.size(); ++k) marks.put(puts[k].time, first + k, puts[k].tag, true);
    return marks;
}

TEST(TimeMarks, MarksReadAlikeByTimePointsTagsAndTheOrderOfPositions) {
    struct Case {
        std::string name;
        std::vector<Put> one, other;
        bool alike;
    };
    const std::vector<Case> cases{
        {"one tag, another order", {{5, HELD}, {3, HELD}, {9, HELD}}, {{9, HELD}, {5, HELD}, {3, HELD}}, true},
        {"one tag, another time point", {{5, HELD}, {3, HELD}}, {{5, HELD}, {4, HELD}}, false},
        {"two tags, the same order", {{5, OTHER}, {3, HELD}, {9, OTHER}}, {{5, OTHER}, {3, HELD}, {9, OTHER}}, true},
        {"two tags, the same order once a time point is marked again",
         {{3, HELD}, {5, OTHER}, {3, HELD}},
         {{5, OTHER}, {3, HELD}},
         true},
        {"two tags, a time point marked again with the other tag",
         {{3, OTHER}, {5, OTHER}, {3, HELD}},
         {{5, OTHER}, {3, HELD}},
         true},
        {"two tags, another order", {{5, OTHER}, {3, HELD}, {9, OTHER}}, {{3, HELD}, {5, OTHER}, {9, OTHER}}, false},
        {"another tag", {{5, OTHER}, {3, HELD}}, {{5, HELD}, {3, HELD}}, false},
        {"one more mark", {{5, HELD}, {3, HELD}}, {{5, HELD}, {3, HELD}, {4, HELD}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TimeMarks one = marked(c.one);
        const TimeMarks other = marked(c.other, 100);
        EXPECT_EQ(one.reads_alike(other), c.alike);
        EXPECT_EQ(other.reads_alike(one), c.alike);
        if (c.alike) {
            EXPECT_EQ(one.digest(), other.digest());
        }
    }
}

TEST(TimeMarks, CountsTheTimePointsOfEachTagAsTheyAreMarkedAgain) {
    TimeMarks kept = marked({{3, OTHER}, {5, OTHER}, {3, HELD}, {7, HELD}, {7, OTHER}});
    EXPECT_EQ(kept.count_of(HELD), 1U);
    EXPECT_EQ(kept.count_of(OTHER), 2U);
    kept.clear();
    EXPECT_EQ(kept.count_of(OTHER), 0U);

    TimeMarks newest;  // while time points never decrease: the newest mark only
    EXPECT_EQ(newest.count_of(HELD), 0U);
    newest.put(4, 0, OTHER, false);
    newest.put(6, 1, HELD, false);
    EXPECT_EQ(newest.count_of(HELD), 1U);
    EXPECT_EQ(newest.count_of(OTHER), 0U);
}

TEST(TimeMarks, MarksThatReadAlikeAnswerAlikeAfterTheSamePuts) {
    // Two marks from random puts over few time points and tags, so that they
    // often read alike; then the same puts and clears on both, and every
    // question asked of both after each. (They may no longer be said to read
    // alike: marks under one tag in another order, once a mark of the other
    // tag joins them.)
    std::mt19937 random(20261214);
    auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    int alike = 0;
    for (int n = 0; n < 20000; ++n) {
        const bool one_tag = n % 2 == 0;
        auto draw = [&] {
            std::vector<Put> puts(below(6));
            for (Put& put : puts) put = Put{below(4), one_tag || below(2) == 0 ? HELD : OTHER};
            return puts;
        };
        TimeMarks one = marked(draw());
        TimeMarks other = marked(draw(), 50);
        if (!one.reads_alike(other)) continue;
        ++alike;
        ASSERT_EQ(one.digest(), other.digest());
        for (std::size_t position = 100; position < 110; ++position) {
            if (below(8) == 0) {
                one.clear();
                other.clear();
            } else {
                const Put put{below(6) - 1, below(2) == 0 ? HELD : OTHER};
                one.put(put.time, position, put.tag, true);
                other.put(put.time, position + 1000, put.tag, true);
            }
            for (std::int64_t now = -1; now < 6; ++now) {
                for (std::int64_t length = 0; length < 4; ++length) {
                    const auto a = one.newest_within(now, length);
                    const auto b = other.newest_within(now, length);
                    ASSERT_EQ(a.has_value(), b.has_value()) << "case " << n << ", window " << now << " - " << length;
                    if (a) {
                        ASSERT_EQ(a->tag, b->tag) << "case " << n << ", window " << now << " - " << length;
                    }
                }
            }
        }
    }
    EXPECT_GT(alike, 600);
}

}  // namespace
}  // namespace kestrum
