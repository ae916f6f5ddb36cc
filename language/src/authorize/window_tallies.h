// What a window keeps of its events, per time point and over the whole
// window, for the aggregate its monitor reads: their count (`count_within`,
// and `formerly` alone, which asks whether it is 0), the sum of a bound
// field (`sum_within`) or its distinct values (`count_distinct_within`).
// Each tally takes in an event at its time point, gives back a whole time
// point as it leaves the window, and reads its value for the monitor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "interpreter/occurrences.h"
#include "interpreter/value.h"

namespace kestrum::summaries {

struct EventCount {
    struct Point {
        std::uint64_t count = 0;
    };
    std::uint64_t count = 0;
    void add(Point& point, const Value* /*bound*/) {
        ++point.count;
        ++count;
    }
    void remove(const Point& point) { count -= point.count; }
    std::int64_t value() const { return static_cast<std::int64_t>(count); }
};

// A 128-bit sum kept at byte alignment, so that a group's entries and
// totals pack without padding.
class Sum128 {
public:
    __int128 get() const {
        __int128 value = 0;
        std::memcpy(&value, bytes_, sizeof value);
        return value;
    }
    void add(__int128 n) {
        const __int128 value = get() + n;
        std::memcpy(bytes_, &value, sizeof value);
    }

private:
    unsigned char bytes_[sizeof(__int128)] = {};
};

struct LongSum {
    struct Point {
        Sum128 sum;
    };
    Sum128 sum;
    void add(Point& point, const Value* bound) {
        if (const auto* n = bound->if_long()) {  // other values add nothing
            point.sum.add(*n);
            sum.add(*n);
        }
    }
    void remove(const Point& point) { sum.add(-point.sum.get()); }
    __int128 value() const { return sum.get(); }
};

struct DistinctValues {
    struct Point {
        std::map<std::string, std::size_t> values;  // distinct key of the bound value, to its count
    };
    // A tree, not a hash table: most groups hold a value or two, and a hash
    // table's first bucket array would cost more than they do.
    std::map<std::string, std::size_t> distinct;
    void add(Point& point, const Value* bound) {
        std::string key;
        append_equality_key(key, *bound);
        ++distinct[key];
        ++point.values[std::move(key)];
    }
    void remove(const Point& point) {
        for (const auto& [value, count] : point.values) {
            auto d = distinct.find(value);
            d->second -= count;
            if (d->second == 0) distinct.erase(d);
        }
    }
    std::int64_t value() const { return static_cast<std::int64_t>(distinct.size()); }
};

}  // namespace kestrum::summaries
