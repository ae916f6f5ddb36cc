// The one-pass search for a set's equal elements against ordering by
// comparison alone, over generated sets, some with chains of colliding
// hashes; and sets nested in sets hashed bottom-up as a whole walk would.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "interpreter/request.h"
#include "interpreter/value.h"

namespace kestrum {
namespace set_search_test {

// A value of a few kinds, nested up to `depth`; small ranges so that equal
// values (and decimals spelled apart, 1.5 and 1.50) come up often.
Value generated(std::mt19937_64& random, int depth) {
    const auto pick = [&](std::uint64_t n) { return random() % n; };
    switch (depth > 0 ? pick(6) : pick(4)) {
        case 0: return Value::of_long(static_cast<std::int64_t>(pick(6)));
        case 1: return Value::of_str(std::string(1 + pick(2), static_cast<char>('a' + pick(3))));
        case 2: return Value::of_decimal(pick(2) == 0 ? "1.5" : pick(2) == 0 ? "1.50" : "2.0");
        case 3: return Value::of_entity("User", pick(2) == 0 ? "a" : "b");
        case 4: {
            Value::Array elements;
            for (std::uint64_t n = pick(4); n > 0; --n) elements.push_back(generated(random, depth - 1));
            canonical_set(elements);
            return Value::of_array(std::move(elements));
        }
        default: {
            Value::Record fields;
            for (std::uint64_t n = pick(3); n > 0; --n) fields.insert_or_assign(std::string(1, 'p' + pick(3)), generated(random, depth - 1));
            return Value::of_record(std::move(fields));
        }
    }
}

// Hashes that make chains: all alike, or few values.
std::uint64_t one_hash(const Value&) { return 7; }
std::uint64_t few_hashes(const Value& value) { return set_element_hash(value) % 3; }

TEST(SetSearch, FindsWhatSortingFindsWhateverTheHashes) {
    std::mt19937_64 random(62);
    for (int round = 0; round < 3000; ++round) {
        Value::Array elements;
        const std::uint64_t size = random() % (round % 10 == 0 ? 60 : 12);
        for (std::uint64_t i = 0; i < size; ++i) elements.push_back(generated(random, 2));
        Value::Array plain = elements;
        canonical_set_by_sorting(plain);
        struct Way {
            const char* name;
            void (*order)(Value::Array&);
        };
        for (const Way& way : {Way{"keyed", [](Value::Array& e) { canonical_set(e); }},
                               Way{"one hash", [](Value::Array& e) { canonical_set_hashed_by(e, one_hash); }},
                               Way{"few hashes", [](Value::Array& e) { canonical_set_hashed_by(e, few_hashes); }}}) {
            Value::Array ordered = elements;
            way.order(ordered);
            ASSERT_EQ(ordered, plain) << way.name << " round " << round;
        }
        // Given the elements' hashes, the same order, and the kept ones' hashes.
        Value::Array given = elements;
        std::vector<std::uint64_t> hashes;
        for (const Value& element : given) hashes.push_back(set_element_hash(element));
        canonical_set(given, hashes);
        ASSERT_EQ(given, plain) << "given hashes, round " << round;
        ASSERT_EQ(hashes.size(), given.size());
        for (std::size_t i = 0; i < given.size(); ++i) ASSERT_EQ(hashes[i], set_element_hash(given[i]));
    }
}

// Distinct sets of one hash, written in descending order: the last is
// compared with all before it.
TEST(SetSearch, OneChainIsSearchedUpToItsBoundThenTheSetIsSorted) {
    for (const std::size_t distinct : {MAX_CHAIN_COMPARISONS + 1, MAX_CHAIN_COMPARISONS + 2}) {
        Value::Array elements;
        for (std::size_t i = distinct; i-- > 0;) {
            elements.push_back(Value::of_array({Value::of_long(static_cast<std::int64_t>(i))}));
        }
        elements.push_back(elements.front());
        Value::Array plain = elements;
        canonical_set_by_sorting(plain);
        const bool searched = canonical_set_hashed_by(elements, one_hash);
        EXPECT_EQ(searched, distinct <= MAX_CHAIN_COMPARISONS + 1) << distinct;
        EXPECT_EQ(elements, plain) << distinct;
    }
}

TEST(SetSearch, ContainerHashIsMadeFromItsPartsHashes) {
    const Value inner = Value::of_array({Value::of_long(1), Value::of_str("x")});
    const Value outer = Value::of_array({inner, Value::of_array()});
    const std::uint64_t parts[] = {set_element_hash(inner), set_element_hash(Value::of_array())};
    EXPECT_EQ(set_element_hash(outer), array_hash(*outer.if_array(), parts));
    Value::Record fields;
    fields.emplace("a", inner);
    fields.emplace("b", Value::of_decimal("1.50"));
    const std::uint64_t field_parts[] = {set_element_hash(inner), set_element_hash(Value::of_decimal("1.5"))};
    EXPECT_EQ(set_element_hash(Value::of_record(fields)), record_hash(fields, field_parts));
    EXPECT_NE(set_element_hash(Value::of_array({Value::of_long(1)})), set_element_hash(Value::of_long(1)));
}

// A long as it stands would be fed as the very word a short string's bytes
// and length make, so a set of mixed parts could be filled with elements that
// hash alike whatever the key.
TEST(SetSearch, ALongSpellingAStringsWordsHashesApartFromIt) {
    for (const std::string text : {"", "a", "abc", "abcdefg"}) {
        std::uint64_t word = static_cast<std::uint64_t>(text.size()) << 56;
        for (std::size_t i = 0; i < text.size(); ++i) word |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])) << (8 * i);
        const Value as_text = Value::of_array({Value::of_str(text), Value::of_long(1)});
        const Value as_long = Value::of_array({Value::of_long(static_cast<std::int64_t>(word)), Value::of_long(1)});
        EXPECT_NE(set_element_hash(as_text), set_element_hash(as_long)) << text;
        Value::Record text_field, long_field;
        text_field.emplace("a", Value::of_str(text));
        long_field.emplace("a", Value::of_long(static_cast<std::int64_t>(word)));
        EXPECT_NE(set_element_hash(Value::of_record(text_field)), set_element_hash(Value::of_record(long_field))) << text;
    }
}

// Sets `depth` deep, unordered and with repeats at every level.
Value raw_sets(std::mt19937_64& random, int depth) {
    if (depth == 0) return random() % 2 == 0 ? Value::of_long(static_cast<std::int64_t>(random() % 4)) : Value::of_str(std::string(1, 'a' + random() % 3));
    Value::Array elements;
    for (std::uint64_t n = random() % 5; n > 0; --n) elements.push_back(raw_sets(random, depth - 1));
    return Value::of_array(std::move(elements));
}

void sort_bottom_up(Value& value) {
    if (Value::Array* elements = value.if_array()) {
        for (Value& element : *elements) sort_bottom_up(element);
        canonical_set_by_sorting(*elements);
    }
}

InputReading sets_reading(int depth) {
    InputReading reading;
    reading.set = true;
    if (depth > 1) reading.element = std::make_unique<InputReading>(sets_reading(depth - 1));
    return reading;
}

TEST(SetSearch, ReadingNestedSetsOrdersThemAsSortingEachLevel) {
    std::mt19937_64 random(6200);
    for (int round = 0; round < 2000; ++round) {
        const int depth = 1 + round % 4;
        Value value = raw_sets(random, depth);
        Value plain = value;
        sort_bottom_up(plain);
        read_typed(value, sets_reading(depth));
        ASSERT_EQ(value, plain) << "round " << round;
    }
}

// A chain of sets of one, each beside an empty set: each level orders two
// elements, and reading keeps what ordering each level alone gives.
TEST(SetSearch, DeepSetsReadAsEachLevelOrdered) {
    Value::Array strings;
    for (int i = 40; i > 0; --i) strings.push_back(Value::of_str("s" + std::to_string(i % 17)));
    Value value = Value::of_array(strings);
    Value expected_inner = value;
    canonical_set(*expected_inner.if_array());
    Value expected = expected_inner;
    for (int level = 0; level < 60; ++level) {
        value = Value::of_array({value, Value::of_array()});
        expected = Value::of_array({Value::of_array(), expected});
    }
    InputReading reading;
    InputReading* at = &reading;
    for (int level = 0; level < 61; ++level) {
        at->set = true;
        at->element = std::make_unique<InputReading>();
        at = const_cast<InputReading*>(at->element.get());
    }
    read_typed(value, reading);
    EXPECT_EQ(value, expected);
}

}  // namespace
}  // namespace kestrum
