#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "authorize/partition_key.h"
#include "base/testing/small_stack.h"

namespace kestrum {
namespace partition_key_test {

TEST(ValueKeyText, WritesTypedLengthPrefixedTexts) {
    struct Case {
        Value value;
        std::string key;
    };
    const Case cases[] = {
        {Value::of_null(), "n0:"},
        {Value::of_bool(false), "b5:false"},
        {Value::of_bool(true), "b4:true"},
        {Value::of_long(42), "i2:42"},
        {Value::of_long(-7), "i2:-7"},
        {Value::of_long(std::numeric_limits<std::int64_t>::min()), "i20:-9223372036854775808"},
        {Value::of_str("ab"), "s2:ab"},
        {Value::of_str("\u00e9"), "s2:\u00e9"},
        {Value::of_str(""), "s0:"},
        {Value::of_entity("A::B", "x\"y"), "e11:A::B::\"x\"y\""},
        {Value::of_array({Value::of_long(1), Value::of_str("x")}), "a8:i1:1s1:x"},
        {Value::of_array(), "a0:"},
        {Value::of_record(), "o0:"},
        {Value::of_record({{"k", Value::of_bool(true)}}), "o10:1:kb4:true"},
        {Value::of_array({Value::of_array({Value::of_array()})}), "a6:a3:a0:"},
        {Value::of_record({{"r", Value::of_record({{"a", Value::of_long(1)}})}}), "o13:1:ro7:1:ai1:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_key_text(c.value), c.key);
}

TEST(ValueKeyText, ShortensDecimalFractions) {
    struct Case {
        const char* text;
        const char* key;
    };
    // Trailing fraction zeros are dropped, and the point too when nothing is left ("2.000" and
    // "2." give "2"). A missing leading zero is not added, and exponent forms are kept as written.
    const Case cases[] = {
        {"1.500", "d3:1.5"}, {"2.000", "d1:2"},   {"2.", "d1:2"},     {"0.10", "d3:0.1"},
        {".50", "d2:.5"},    {"10", "d2:10"},     {"1.50e3", "d6:1.50e3"},
        {"1.0", "d1:1"},     {"1.00", "d1:1"},    {"-0.50", "d4:-0.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_key_text(Value::of_decimal(c.text)), c.key) << c.text;
}

TEST(ValueKeyText, KeepsVariantsAndRecordOrderApart) {
    // The same digit under three types gives three different keys.
    EXPECT_EQ(value_key_text(Value::of_long(1)), "i1:1");
    EXPECT_EQ(value_key_text(Value::of_decimal("1")), "d1:1");
    EXPECT_EQ(value_key_text(Value::of_str("1")), "s1:1");

    Value::Record first, second;
    first.emplace("b", Value::of_long(2));
    first.emplace("a", Value::of_long(1));
    second.emplace("a", Value::of_long(1));
    second.emplace("b", Value::of_long(2));
    // The records are filled in opposite orders yet give one key, so field order does not depend
    // on insertion.
    EXPECT_EQ(value_key_text(Value::of_record(first)), value_key_text(Value::of_record(second)));

    // Field names order by bytes: "Z" < "z" < "\u00e9".
    const Value mixed = Value::of_record(
        {{"\u00e9", Value::of_null()}, {"z", Value::of_null()}, {"Z", Value::of_null()}});
    // The body is 6 + 6 + 7 = 19 bytes, the last field's name being two bytes.
    EXPECT_EQ(value_key_text(mixed), "o19:1:Zn0:1:zn0:2:\u00e9n0:");
}

TEST(PartitionKey, JoinsOnePartPerPinnedField) {
    TraceEvent event = new_event({}, "view", "request");
    event.args.emplace("sessionId", Value::of_str("s-1"));
    event.args.emplace("input", Value::of_record({{"n", Value::of_long(3)}}));
    event.args.emplace("flat", Value::of_long(9));
    event.request_context.emplace("ctx", Value::of_long(1));

    const std::vector<FieldPath> pins = {
        {"sessionId"}, {"input", "tenant"}, {"input", "n"}, {"flat", "x"}, {}, {"ctx"},
    };
    EXPECT_EQ(partition_key_parts(pins, event),
              (std::vector<std::string>{"s3:s-1", "<none>", "i1:3", "<none>", "<none>", "<none>"}));
    const std::vector<FieldPath> two = {{"sessionId"}, {"input", "tenant"}};
    // Parts are joined with the 0x1f separator. One pin has no separator, and no pins give an
    // empty key.
    EXPECT_EQ(partition_key(two, event), "s3:s-1\x1f<none>");
    EXPECT_EQ(partition_key(std::span<const FieldPath>(pins.data(), 1), event), "s3:s-1");
    EXPECT_EQ(partition_key({}, event), "");
}

TEST(PartitionKey, SeparatorsAndColonsInsideValuesCannotForgeAKey) {
    // Two fields ("a\x1fs1:b") versus ("a", "b"): lengths keep them apart.
    TraceEvent one = new_event({}, "v", "k");
    one.args.emplace("x", Value::of_str("a\x1fs1:b"));
    one.args.emplace("y", Value::of_null());
    TraceEvent two = new_event({}, "v", "k");
    two.args.emplace("x", Value::of_str("a"));
    two.args.emplace("y", Value::of_str("b"));
    const std::vector<FieldPath> pins = {{"x"}, {"y"}};
    // The first key's string part begins s6: while the second's begins s1:, so the separator
    // inside the value cannot line up with a real field boundary.
    EXPECT_NE(partition_key(pins, one), partition_key(pins, two));
}

TEST(ValueKeyText, HandlesDeepNestingWithoutRecursion) {
    base::testing::run_with_small_stack([] {
        constexpr std::size_t DEPTH = 100000;
        Value v = Value::of_long(1);
        Value w = Value::of_long(1);
        // Built by moves: an initializer list would copy every level again.
        for (std::size_t i = 0; i < DEPTH; ++i) {
            Value::Array a;
            a.push_back(std::move(v));
            v = Value::of_array(std::move(a));
            Value::Record r;
            r.emplace("k", std::move(w));
            w = Value::of_record(std::move(r));
        }
        const std::string key = value_key_text(v);
        // The innermost array holds Long 1, so the key ends in "a4:i1:1".
        EXPECT_EQ(key.substr(key.size() - 7), "a4:i1:1");
        EXPECT_EQ(key.substr(0, 1), "a");
        const std::string record_key = value_key_text(w);
        EXPECT_EQ(record_key.substr(record_key.size() - 7), "1:ki1:1");

        // Every length prefix covers exactly the rest of its container.
        std::size_t pos = 0;
        std::size_t expected_end = key.size();
        while (key[pos] == 'a') {
            const std::size_t colon = key.find(':', pos);
            const std::size_t length = std::stoul(key.substr(pos + 1, colon - pos - 1));
            ASSERT_EQ(colon + 1 + length, expected_end);
            pos = colon + 1;
        }
        EXPECT_EQ(key.substr(pos), "i1:1");
    });
}

}  // namespace
}  // namespace kestrum
