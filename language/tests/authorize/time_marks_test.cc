// Time marks kept once time points went back: which marks read alike, and
// that marks said to read alike answer every later question alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "authorize/time_marks.h"

namespace kestrum {
namespace time_marks_test {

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

TEST(TimeMarks, ACopySharesEveryMarkAndAPutCopiesOnlyItsPath) {
    std::mt19937 random(20261215);
    std::vector<Put> puts;
    for (int k = 0; k < 4000; ++k) puts.push_back(Put{static_cast<std::int64_t>(random() % 100000), HELD});
    const TimeMarks original = marked(puts);
    const std::vector<TimeMarks::Mark> before = original.kept();
    const std::size_t alive = TimeMarks::nodes_alive();

    TimeMarks copy = original;
    EXPECT_EQ(TimeMarks::nodes_alive(), alive);
    EXPECT_EQ(copy.own_nodes(), 0U);
    EXPECT_TRUE(copy.same_marks(original));

    copy.put(-5, 10000, OTHER, true);            // a new time point
    copy.put(puts[17].time, 10001, OTHER, true);  // one marked again
    // The nodes on the two paths, a few dozen at most, not the thousands kept.
    EXPECT_LE(copy.own_nodes(), 100U);
    EXPECT_EQ(TimeMarks::nodes_alive() - alive, copy.own_nodes());
    EXPECT_EQ(original.kept(), before);
    EXPECT_FALSE(original.newest_within(-5, 0).has_value());
    EXPECT_EQ(copy.newest_within(-5, 0)->tag, OTHER);
    EXPECT_EQ(copy.newest_within(puts[17].time, 0)->position, 10001U);
    EXPECT_EQ(original.newest_within(puts[17].time, 0)->tag, HELD);
    EXPECT_FALSE(copy.reads_alike(original));

    copy.clear();
    EXPECT_EQ(TimeMarks::nodes_alive(), alive);
}

TEST(TimeMarks, ManyMarksReadAlikeByTheirDigests) {
    // Past the marks walked, digests decide: under one tag the order of
    // positions does not matter, under two the positions must agree.
    std::vector<Put> held, mixed;
    for (std::int64_t t = 0; t < 3 * static_cast<std::int64_t>(TimeMarks::WALKED_MARKS); ++t) {
        held.push_back(Put{t * 7 % 1000, HELD});
        mixed.push_back(Put{t * 7 % 1000, t % 3 == 0 ? OTHER : HELD});
    }
    std::vector<Put> reversed(held.rbegin(), held.rend());
    EXPECT_TRUE(marked(held).reads_alike(marked(reversed, 500)));
    EXPECT_TRUE(marked(mixed).reads_alike(marked(mixed)));
    EXPECT_FALSE(marked(mixed).reads_alike(marked(mixed, 1)));  // alike, but kept apart past the walk
    std::vector<Put> moved = held;
    moved.back().time = -1;
    EXPECT_FALSE(marked(held).reads_alike(marked(moved)));
    std::vector<Put> retagged = mixed;
    retagged.back().tag = retagged.back().tag == HELD ? OTHER : HELD;
    EXPECT_FALSE(marked(mixed).reads_alike(marked(retagged)));
    EXPECT_TRUE(marked(mixed).same_marks(marked(mixed)));
    EXPECT_FALSE(marked(mixed).same_marks(marked(mixed, 1)));
}

}  // namespace
}  // namespace kestrum
