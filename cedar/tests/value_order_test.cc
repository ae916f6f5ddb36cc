// The order of values: one three-way walk must agree with the order as
// written down (kind, then content; sets and records element by element),
// and a set is sorted without repeats whether or not it came in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "cedar/value.h"

namespace cedar {
namespace value_order_test {

// The order as written down, one level at a time: -1, 0 or 1.
int written_order(const Value& a, const Value& b) {
    // Values of different kinds order by kind alone, before any content is compared.
    if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
    // Built only from <, so one helper serves numbers, strings, addresses and sizes; equal inputs
    // give 0.
    const auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (a.kind()) {
        case Value::Kind::Long: return sign(*a.as_long(), *b.as_long());
        case Value::Kind::String: return sign(*a.as_string(), *b.as_string());
        case Value::Kind::IpAddr: return sign(*a.as_ipaddr(), *b.as_ipaddr());
        case Value::Kind::Set: {
            const SetElems& x = *a.as_set();
            const SetElems& y = *b.as_set();
            // The first unequal pair decides; size decides only when one set is a prefix of the
            // other, so {1} < {1,2} but {2} > {1,2}.
            for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
                if (const int order = written_order(x[i], y[i]); order != 0) return order;
            }
            return sign(x.size(), y.size());
        }
        case Value::Kind::Record: {
            auto i = a.as_record()->begin();
            auto j = b.as_record()->begin();
            for (; i != a.as_record()->end() && j != b.as_record()->end(); ++i, ++j) {
                // Fields are compared in map order, key before value, so a smaller key at the same
                // position wins whatever its value.
                if (i->first != j->first) return i->first < j->first ? -1 : 1;
                if (const int order = written_order(i->second, j->second); order != 0) return order;
            }
            return sign(a.as_record()->size(), b.as_record()->size());
        }
        // random_value makes no other kind, so reaching here fails the test.
        default: ADD_FAILURE() << "no such kind in the pool"; return 0;
    }
}

Value random_value(std::mt19937& random, int depth) {
    // At depth 0 only the three scalar cases can be drawn, which ends the recursion.
    switch (depth == 0 ? random() % 3 : random() % 5) {
        // Tiny ranges make equal values and shared prefixes common, so ties and deep comparisons
        // are exercised often.
        case 0: return Value(static_cast<std::int64_t>(random() % 3));
        case 1: return Value(std::string(1 + random() % 2, static_cast<char>('a' + random() % 2)));
        case 2: return Value(*parse_ipaddr(random() % 2 ? "10.0.0.1" : "10.0.0.0/8"));
        case 3: {
            std::vector<Value> elements;
            // Elements may repeat or arrive unordered; Value::set must sort them and drop repeats.
            for (std::size_t n = random() % 3; n > 0; --n) elements.push_back(random_value(random, depth - 1));
            return Value::set(std::move(elements));
        }
        default: {
            RecordMap fields;
            for (std::size_t n = random() % 3; n > 0; --n) {
                // Keys come from two letters, and insert_or_assign keeps the last value for a
                // repeated key, so a record has at most two fields.
                fields.insert_or_assign(std::string(1, static_cast<char>('p' + random() % 2)),
                                        random_value(random, depth - 1));
            }
            return Value::record(std::move(fields));
        }
    }
}

TEST(ValueOrder, OneWalkAgreesWithTheOrderAsWrittenDown) {
    std::mt19937 random(20261214);
    for (int trial = 0; trial < 20000; ++trial) {
        const Value a = random_value(random, 3);
        const Value b = random_value(random, 3);
        const int expected = written_order(a, b);
        // <, == and <=> are all checked against one reference result, so they must agree with each
        // other.
        EXPECT_EQ(a < b, expected < 0) << to_string(a) << " / " << to_string(b);
        EXPECT_EQ(a == b, expected == 0) << to_string(a) << " / " << to_string(b);
        EXPECT_EQ(std::is_lt(a <=> b), expected < 0);
    }
}

TEST(ValueOrder, SetsHoldTheirElementsInOrderOnceWhateverTheyCameIn) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<Value> elements;
        for (std::size_t n = random() % 6; n > 0; --n) elements.push_back(random_value(random, 2));
        std::vector<Value> sorted = elements;
        // The expected contents: sorted by Value's own <, then adjacent repeats removed by ==.
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        // Each set, whether built from the raw list or the pre-sorted one, must hold exactly the
        // sorted, repeat-free list.
        for (const auto& given : {elements, sorted}) {
            const Value set = Value::set(given);
            const SetElems& held = *set.as_set();
            ASSERT_EQ(held.size(), sorted.size());
            EXPECT_TRUE(std::equal(held.begin(), held.end(), sorted.begin()));
        }
    }
}

}  // namespace
}  // namespace cedar
