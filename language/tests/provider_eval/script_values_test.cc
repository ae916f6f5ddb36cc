// Values crossing into provider scripts and back, checked against the
// engine's own debug form of what a script would see.
#include "extension/provider/script_values.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace script_values_test {

// "type: debug form", or "refused: reason".
std::string into_script(const Value& value) {
    // On failure the converter's own error text follows "refused: "; on success the script type
    // name and the engine's debug form are joined, so one string comparison checks both the kind a
    // value became and how it renders.
    auto converted = value_to_dynamic(value);
    if (!converted) return "refused: " + converted.error();
    return std::string(converted->type_name()) + ": " + converted->to_debug();
}

// A braced list would copy the whole chain at every level.
Value wrap(Value inner) {
    Value::Array one;
    // Moving the inner value into a fresh one-element array keeps each level's cost constant, so
    // building 200,000 levels stays linear.
    one.push_back(std::move(inner));
    return Value::of_array(std::move(one));
}

// `depth` counts the arrays wrapped around `inner`: depth 0 returns `inner` itself, and depth 2
// with the default gives `[[1]]`.
Value nested_arrays(int depth, Value inner = Value::of_long(1)) {
    Value v = std::move(inner);
    for (int i = 0; i < depth; ++i) v = wrap(std::move(v));
    return v;
}

// Builds the same chain on the script side, so `dynamic_to_value` can be given a value one level
// past the limit.
rhai::Value nested_script_arrays(int depth) {
    rhai::Value v(std::int64_t{1});
    for (int i = 0; i < depth; ++i) v = rhai::Value(rhai::Array{std::move(v)});
    return v;
}

// Decimals are shown by value, with exponents expanded ("2.5E2" becomes 250), and records come out
// with sorted keys: "b" is given before "a" but "a" is printed first.
TEST(ValueToDynamic, EachKindTakesItsScriptForm) {
    struct Case {
        Value value;
        std::string expected;
    };
    const Case cases[] = {
        {Value::of_null(), "(): ()"},
        {Value::of_bool(true), "bool: true"},
        {Value::of_long(-9223372036854775807 - 1), "i64: -9223372036854775808"},
        {Value::of_decimal("1.50"), "decimal: 1.50"},
        {Value::of_decimal("-0.001"), "decimal: -0.001"},
        {Value::of_decimal("2.5E2"), "decimal: 250"},
        {Value::of_decimal("1e-3"), "decimal: 0.001"},
        // Texts that read as no decimal reach the script as they were written.
        {Value::of_decimal("abc"), "string: \"abc\""},
        {Value::of_decimal(""), "string: \"\""},
        {Value::of_decimal("1e"), "string: \"1e\""},
        {Value::of_decimal("123456789012345678901234567890123"),
         "string: \"123456789012345678901234567890123\""},
        {Value::of_str("h\xC3\xA9llo"), "string: \"h\xC3\xA9llo\""},
        {Value::of_entity("Acme::User", "a\"b"), "string: \"Acme::User::\\\"a\\\\\\\"b\\\"\""},
        {Value::of_array({Value::of_long(1), Value::of_str("x"), Value::of_array()}),
         "array: [1, \"x\", []]"},
        {Value::of_record({{"b", Value::of_long(2)}, {"a", Value::of_record()}}),
         "map: #{\"a\": #{}, \"b\": 2}"},
    };
    // The trace names the expected text, so a failing row can be told apart from the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(into_script(c.value), c.expected);
    }
}

// `as_string` gives the raw text, unlike the debug form above. The id is quoted, and its quote and
// newline are escaped inside the quotes.
TEST(ValueToDynamic, EntityBecomesItsUidText) {
    auto converted = value_to_dynamic(Value::of_entity("Acme::User", "a\"b\n"));
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->as_string(), "Acme::User::\"a\\\"b\\n\"");
}

TEST(ValueToDynamic, RefusesTextThatIsNotUtf8) {
    // The bad bytes sit in a different place in each case: a string, a decimal's text, an entity
    // type, an array element and a record key. The check must therefore reach every text, nested
    // ones included, and each case yields the same message.
    const Value cases[] = {
        Value::of_str("ok\xFF"),
        Value::of_str("\xC3"),  // truncated sequence
        Value::of_decimal("1.\xFF"),
        Value::of_entity("Bad\xFE", "id"),
        Value::of_array({Value::of_str("fine"), Value::of_str("\xED\xA0\x80")}),  // surrogate
        Value::of_record({{"k\xFF", Value::of_long(1)}}),
    };
    for (const auto& value : cases) {
        EXPECT_EQ(into_script(value), "refused: holds text that is not valid UTF-8");
    }
}

TEST(ValueToDynamic, NestingStopsAtTheEngineDepth) {
    EXPECT_EQ(into_script(nested_arrays(SCRIPT_MAX_VALUE_DEPTH)).substr(0, 8), "array: [");
    // One level past `SCRIPT_MAX_VALUE_DEPTH` is refused, while exactly that many levels pass.
    EXPECT_EQ(into_script(nested_arrays(SCRIPT_MAX_VALUE_DEPTH + 1)),
              "refused: nests arrays and records deeper than 256 levels");
    Value records = Value::of_long(1);
    // The loop runs `SCRIPT_MAX_VALUE_DEPTH + 1` times, so records also go one level past the
    // limit: they count toward the same depth as arrays.
    for (int i = 0; i <= SCRIPT_MAX_VALUE_DEPTH; ++i) records = Value::of_record({{"r", records}});
    EXPECT_EQ(into_script(records), "refused: nests arrays and records deeper than 256 levels");
    // Far deeper than any stack could follow: refused without descending.
    EXPECT_EQ(into_script(nested_arrays(200'000)),
              "refused: nests arrays and records deeper than 256 levels");
}

// Parsed decimals keep their written scale ("-0.0100" stays as written), scientific input is
// normalised to 250, map keys come out ordered, and shared values are unwrapped, also inside
// arrays.
TEST(DynamicToValue, EachSupportedKindTakesItsValueForm) {
    struct Case {
        rhai::Value script;
        Value expected;
    };
    const Case cases[] = {
        {rhai::Value(), Value::of_null()},
        {rhai::Value(false), Value::of_bool(false)},
        {rhai::Value(std::int64_t{42}), Value::of_long(42)},
        {rhai::Value(*rhai::Decimal::parse("1.50")), Value::of_decimal("1.50")},
        {rhai::Value(*rhai::Decimal::parse("-0.0100")), Value::of_decimal("-0.0100")},
        {rhai::Value(*rhai::Decimal::parse_scientific("2.5E2")), Value::of_decimal("250")},
        {rhai::Value("text"), Value::of_str("text")},
        {rhai::Value(rhai::Array{}), Value::of_array()},
        {rhai::Value(rhai::Map{}), Value::of_record()},
        {rhai::Value(rhai::Array{rhai::Value(std::int64_t{1}), rhai::Value("a")}),
         Value::of_array({Value::of_long(1), Value::of_str("a")})},
        {rhai::Value(rhai::Map{{"z", rhai::Value(true)}, {"a", rhai::Value()}}),
         Value::of_record({{"a", Value::of_null()}, {"z", Value::of_bool(true)}})},
        {rhai::Value::shared(rhai::Value(std::int64_t{5})), Value::of_long(5)},
        {rhai::Value(rhai::Array{rhai::Value::shared(rhai::Value("in"))}),
         Value::of_array({Value::of_str("in")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script.to_debug());
        auto converted = dynamic_to_value(c.script);
        ASSERT_TRUE(converted);
        EXPECT_EQ(*converted, c.expected);
    }
}

// One unsupported element inside an array or map refuses the whole value, as does nesting one
// level too deep.
TEST(DynamicToValue, UnsupportedKindsRefuseTheWholeValue) {
    const rhai::Value cases[] = {
        rhai::Value(U'c'),
        rhai::Value(1.5),
        rhai::Value(rhai::Blob{{1, 2}}),
        rhai::Value(rhai::FnPtr{"f", {}}),
        rhai::Value(rhai::Timestamp{}),
        rhai::Value(rhai::Custom{"thing"}),
        rhai::Value(rhai::Range{1, 3, false, false}),
        rhai::Value(rhai::Array{rhai::Value(std::int64_t{1}), rhai::Value(U'c')}),
        rhai::Value(rhai::Map{{"a", rhai::Value(std::int64_t{1})}, {"b", rhai::Value(0.5)}}),
        rhai::Value::shared(rhai::Value(2.0)),
        nested_script_arrays(SCRIPT_MAX_VALUE_DEPTH + 1),
    };
    for (const auto& value : cases) {
        SCOPED_TRACE(std::string(value.type_name()));
        EXPECT_FALSE(dynamic_to_value(value));
    }
}

// Ordinary values survive the round trip unchanged. An entity comes back only as the string of its
// uid text, and the deepest nesting allowed passes both directions.
TEST(DynamicToValue, RoundTripKeepsValuesExceptEntities) {
    const Value nested = Value::of_record(
        {{"list", Value::of_array({Value::of_decimal("1.50"), Value::of_null()})},
         {"name", Value::of_str("x")},
         {"n", Value::of_long(-3)}});
    auto there = value_to_dynamic(nested);
    ASSERT_TRUE(there);
    EXPECT_EQ(dynamic_to_value(*there), nested);

    auto entity = value_to_dynamic(Value::of_entity("User", "alice"));
    ASSERT_TRUE(entity);
    EXPECT_EQ(dynamic_to_value(*entity), Value::of_str("User::\"alice\""));

    auto deepest = value_to_dynamic(nested_arrays(SCRIPT_MAX_VALUE_DEPTH));
    ASSERT_TRUE(deepest);
    EXPECT_EQ(dynamic_to_value(*deepest), nested_arrays(SCRIPT_MAX_VALUE_DEPTH));
}

}  // namespace
}  // namespace kestrum
