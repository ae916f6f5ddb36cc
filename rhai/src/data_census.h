// The memory a call's values hold, estimated from the sizes of their
// strings, arrays and maps. Values share storage (copies are copy-on-write,
// closures share captured cells), so each storage is counted once however
// many values refer to it. The walk keeps its own stack: chains of captured
// cells can nest deeper than the native stack allows.
#pragma once

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "rhai/value.h"

namespace rhai {

// What one element of a container costs besides its own contents, for
// estimates made without a census (sizes of a value already measured).
inline constexpr std::size_t ARRAY_ELEMENT_BYTES = sizeof(Value);
inline constexpr std::size_t MAP_ENTRY_BYTES = sizeof(Value) + sizeof(std::string) + 4 * sizeof(void*);

class DataCensus {
public:
    // Counts `v` and everything it reaches that was not counted yet.
    void add(const Value& v);
    // Counts a map not yet in a value (a literal being built).
    void add_entries(const Map& m);
    std::size_t bytes() const { return bytes_; }

private:
    bool first_visit(const void* storage) { return seen_.insert(storage).second; }
    void count(const Value& v);
    void count_map(const Map& m);
    void drain();

    std::unordered_set<const void*> seen_;
    std::vector<const Value*> todo_;
    std::size_t bytes_ = 0;
};

}  // namespace rhai
