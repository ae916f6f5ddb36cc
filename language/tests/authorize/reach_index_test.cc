// The reach index: after every mark and every owner forgotten, the owners
// found at a time point are those with a mark in the window before it,
// each once, whatever the time points (ties, below 0, both 64-bit ends).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "authorize/reach_index.h"
#include "interpreter/eval.h"

namespace kestrum {
namespace reach_index_test {

// For every base and window length, 300 random steps each either add a mark or forget an owner,
// then compare what the index reports at a random time point with a model rebuilt from the
// recorded marks. The model keeps every mark of every owner, so an owner marked many times must
// still come back exactly once.
TEST(ReachIndex, FindsTheOwnersWithAMarkInTheWindowEachOnce) {
    constexpr std::int64_t TOP = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t BOTTOM = std::numeric_limits<std::int64_t>::min();
    // The bases put the marks around zero, below zero, and close to the top and bottom of the
    // 64-bit range, where computing a window's start can overflow.
    const std::int64_t bases[] = {0, -40, TOP - 30, BOTTOM + 1};
    // These lengths include zero, UNBOUNDED_WINDOW and -1. The model asks admits_nothing and
    // window_start, as the index does, so the lengths need no special cases here.
    const std::int64_t lengths[] = {0, 1, 3, 10, UNBOUNDED_WINDOW, -1};
    // Only the six distinct addresses are used, as owners; the values are never read.
    int owners[6] = {};
    std::mt19937 random(2027);
    for (const std::int64_t base : bases) {
        for (const std::int64_t length : lengths) {
            ReachIndex index;
            std::map<const void*, std::vector<std::int64_t>> marks;
            // Gives a time in [base, base + spread - 1]. Marks use a spread of 30 and the query a
            // spread of 32, so the query can land before, on, or just after any mark.
            auto at = [&](std::uint32_t spread) { return base + static_cast<std::int64_t>(random() % spread); };
            for (int step = 0; step < 300; ++step) {
                const void* owner = &owners[random() % 6];
                // About one step in 25 forgets the owner, which drops all of its marks from both
                // the index and the model.
                if (random() % 25 == 0) {
                    index.forget(owner);
                    marks.erase(owner);
                } else {
                    const std::int64_t t = at(30);
                    index.add(owner, t, length);
                    marks[owner].push_back(t);
                }
                const std::int64_t now = at(32);
                std::vector<ReachIndex::Owner> found;
                index.holding(now, found);
                std::vector<ReachIndex::Owner> meant;
                for (const auto& [kept, times] : marks) {
                    // An owner is expected when some mark t satisfies window_start(now, length) <=
                    // t <= now. Marks later than now never count.
                    const bool inside = !admits_nothing(length) && std::any_of(times.begin(), times.end(), [&](std::int64_t t) {
                        return t <= now && t >= window_start(now, length);
                    });
                    if (inside) meant.push_back(kept);
                }
                // The map already lists the expected owners in key order, so sorting the found
                // owners makes the comparison independent of the index's order. Any repeated owner
                // would still make the vectors differ.
                std::sort(found.begin(), found.end());
                ASSERT_EQ(found, meant) << "base " << base << ", length " << length << ", step " << step;
            }
        }
    }
}

}  // namespace
}  // namespace kestrum
