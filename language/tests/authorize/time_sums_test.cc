// Time sums: every version answers as the marks put up to it, summed
// plainly, whatever the time points (ties, below 0, both 64-bit ends) and
// however many versions came after it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "authorize/time_sums.h"
#include "interpreter/eval.h"

namespace kestrum {
namespace time_sums_test {

struct Put {
    std::int64_t time;
    std::int32_t weight;
};

// The plain sum of the first `count` puts in [now - length, now].
std::int64_t summed(const std::vector<Put>& puts, std::size_t count, std::int64_t now, std::int64_t length) {
    if (admits_nothing(length)) return 0;
    const std::int64_t low = window_start(now, length);
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (puts[k].time >= low && puts[k].time <= now) sum += puts[k].weight;
    }
    return sum;
}

TEST(TimeSums, EveryVersionAnswersAsThePutsUpToIt) {
    constexpr std::int64_t TOP = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t BOTTOM = std::numeric_limits<std::int64_t>::min();
    const std::int64_t bases[] = {0, -40, TOP - 30, BOTTOM + 1};
    const std::int64_t lengths[] = {0, 1, 3, 10, 100, UNBOUNDED_WINDOW, -1};
    std::mt19937 random(2026);
    for (const std::int64_t base : bases) {
        TimeSums sums;
        std::vector<Put> puts;
        std::vector<TimeSums::Root> roots{TimeSums::NONE};
        for (int k = 0; k < 300; ++k) {
            const Put put{base + static_cast<std::int64_t>(random() % 30), random() % 3 == 0 ? -1 : 1};
            puts.push_back(put);
            roots.push_back(sums.add(roots.back(), put.time, put.weight));
        }
        for (int question = 0; question < 2000; ++question) {
            const std::size_t version = random() % roots.size();
            const std::int64_t now = base + static_cast<std::int64_t>(random() % 30);
            const std::int64_t length = lengths[random() % std::size(lengths)];
            ASSERT_EQ(sums.within(roots[version], now, length), summed(puts, version, now, length))
                << "base " << base << ", version " << version << ", now " << now << ", length " << length;
        }
    }
}

}  // namespace
}  // namespace kestrum
