/*
 * Estimates the heap bytes held by script values, walking them with an explicit work list instead
 * of recursion. `add` and `add_entries` seed the walk, then `drain` pops pointers and `count`
 * charges each storage block, queuing only the children that hold storage of their own. The
 * `seen_` set, keyed by storage address, makes every shared block cost once. The totals are
 * estimates built from `sizeof`, capacities and a fixed per-block overhead.
 */
#include "data_census.h"

#include <string>

namespace rhai {
namespace {

// Heap bytes of a string's own buffer (short strings live inside it).
std::size_t string_bytes(const std::string& s) {
    // A default string's capacity is the inline capacity, so only a larger capacity means a heap
    // buffer; that buffer is charged with one extra byte for the terminator.
    return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// A shared storage block: the object plus its reference counts.
constexpr std::size_t SHARED_BLOCK_BYTES = 2 * sizeof(void*);

// Values that hold storage of their own; the others take only their place
// in a container, already counted with it.
bool holds_storage(const Value& v) {
    switch (v.type()) {
        case Type::String: case Type::Array: case Type::Map: case Type::FnPtr: case Type::Shared: case Type::Blob:
        case Type::Sequence:
            return true;
        default:
            return false;
    }
}

}  // namespace

void DataCensus::add(const Value& v) {
    todo_.push_back(&v);
    drain();
}

void DataCensus::add_entries(const Map& m) {
    count_map(m);
    drain();
}

void DataCensus::drain() {
    while (!todo_.empty()) {
        const Value* next = todo_.back();
        todo_.pop_back();
        count(*next);
    }
}

void DataCensus::count(const Value& v) {
    switch (v.type()) {
        case Type::String: {
            const std::string& s = v.as_string();
            if (first_visit(&s)) bytes_ += SHARED_BLOCK_BYTES + sizeof(std::string) + string_bytes(s);
            break;
        }
        case Type::Array: {
            const Array& a = v.as_array();
            // The block is marked before its elements are queued, so a cycle that leads back here
            // through a shared cell stops on the second visit.
            if (!first_visit(&a)) break;
            bytes_ += SHARED_BLOCK_BYTES + sizeof(Array) + a.capacity() * sizeof(Value);
            for (const Value& e : a) {
                if (holds_storage(e)) todo_.push_back(&e);
            }
            break;
        }
        case Type::Map: count_map(v.as_map()); break;
        case Type::FnPtr: {
            const FnPtr& f = v.as_fn();
            if (!first_visit(&f)) break;
            bytes_ += SHARED_BLOCK_BYTES + sizeof(FnPtr) + string_bytes(f.name) + f.curry.capacity() * sizeof(Value);
            for (const Value& e : f.curry) {
                if (holds_storage(e)) todo_.push_back(&e);
            }
            break;
        }
        case Type::Shared: {
            // Identity is the cell's address, so every closure that captures the same cell counts
            // it once.
            const SharedCell* cell = v.as_shared().get();
            if (!first_visit(cell)) break;
            bytes_ += SHARED_BLOCK_BYTES + sizeof(SharedCell);
            todo_.push_back(&cell->value);
            break;
        }
        case Type::Blob: {
            const Blob& b = v.as_blob();
            if (first_visit(&b)) bytes_ += SHARED_BLOCK_BYTES + sizeof(Blob) + b.bytes.capacity();
            break;
        }
        case Type::Sequence: {
            const Sequence& s = v.as_sequence();
            if (first_visit(&s)) bytes_ += SHARED_BLOCK_BYTES + sizeof(Sequence) + string_bytes(s.text);
            break;
        }
        default: break;
    }
}

void DataCensus::count_map(const Map& m) {
    if (!first_visit(&m)) return;
    bytes_ += SHARED_BLOCK_BYTES + sizeof(Map);
    for (const auto& [k, e] : m) {
        // Values' slots are in MAP_ENTRY_BYTES; only their own storage is queued.
        bytes_ += MAP_ENTRY_BYTES + string_bytes(k);
        if (holds_storage(e)) todo_.push_back(&e);
    }
}

}  // namespace rhai
