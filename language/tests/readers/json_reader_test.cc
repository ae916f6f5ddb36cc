/*
 * Checks read_json, which parses a JSON text into a JsonValue or an error whose text carries the
 * message, the line and the byte column, and exact_decimal_text, which rewrites a JSON number as a
 * decimal literal or gives nullopt. It also checks read_json_value, which consults a DecimalPlaces
 * tree while reading. Where that tree marks a place as decimal, the number there is kept by its
 * exact written value instead of going through a double.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "interpreter/json_reader.h"

namespace kestrum {
namespace json_reader_test {

// The column is the count of bytes read on the current line, including the byte that caused the
// error, and it is 0 at the start of a line. For example, in "{} x" the reader has taken four
// bytes when it meets the x, so the column is 4. In "\"a\nb\"" the newline itself is the control
// character, so the line is 2 and the column is 0.
TEST(JsonReader, ReportsEveryMessageWithItsPosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The last two entries bound the nesting depth. 127 open brackets still parse, and the 128th
    // bracket fails at column 128. With the object prefix "{\"a\":", which is five bytes and one
    // level, 127 brackets make 128 levels, and the error falls at column 5 + 127 = 132.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {"x", "expected value at line 1 column 1"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"nux", "expected ident at line 1 column 3"},
        {"fals", "EOF while parsing a value at line 1 column 4"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"\\uZZZZ\"", "invalid escape at line 1 column 4"},
        {"-x", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"1e99999999999", "number out of range at line 1 column 12"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"\\u00e9\" x", "trailing characters at line 1 column 10"},  // columns count bytes
        {"\"\xc3\xa9\" x", "trailing characters at line 1 column 6"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
        {"{\"a\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 132"},
    };
    for (const auto& c : cases) {
        const auto json = read_json(c.text);
        // ASSERT_FALSE ends the test on the first text that parses unexpectedly, because calling
        // error() on a held value would be invalid.
        ASSERT_FALSE(json.has_value()) << c.text;
        EXPECT_EQ(json.error().text(), c.error) << c.text;
    }
}

// Parses text that is expected to be valid. On failure it records the failed expectation and
// returns a default JsonValue, so the calling test keeps running and its later comparisons fail on
// the wrong value.
JsonValue number(const char* text) {
    auto json = read_json(text);
    EXPECT_TRUE(json.has_value()) << text;
    return json ? *json : JsonValue{};
}

// A plain integer with no fraction and no exponent is stored as uint64 when it is non-negative and
// as int64 when it is negative, as long as it fits. So 18446744073709551615 stays exact, and
// 18446744073709551616, one more, becomes a double.
TEST(JsonReader, ClassifiesNumbersByHowTheyAreWritten) {
    EXPECT_EQ(number("0").data, (decltype(JsonValue::data){std::uint64_t{0}}));
    EXPECT_EQ(number("18446744073709551615").data, (decltype(JsonValue::data){UINT64_MAX}));
    EXPECT_EQ(number("-1").data, (decltype(JsonValue::data){std::int64_t{-1}}));
    EXPECT_EQ(number("-9223372036854775808").data, (decltype(JsonValue::data){INT64_MIN}));

    struct FloatCase {
        const char* text;
        double value;
    };
    // Any fraction or exponent gives a double. Underflow rounds to 0.0, even with an eleven-digit
    // exponent, whereas an overflow such as 1e400 is the error checked above. A zero mantissa
    // gives 0.0 whatever the exponent.
    const FloatCase floats[] = {
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775809.0},
        {"1.0", 1.0},
        {"1e2", 100.0},
        {"1E+2", 100.0},
        {"2.5e-3", 0.0025},
        {"0.1", 0.1},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1e-400", 0.0},
        {"0e99999999999", 0.0},
        {"1e-99999999999", 0.0},
        {"1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const auto& f : floats) {
        const JsonValue json = number(f.text);
        const auto* d = std::get_if<double>(&json.data);
        ASSERT_NE(d, nullptr) << f.text;
        EXPECT_EQ(*d, f.value) << f.text;
    }
    // "-0" has no negative integer of its own, so it becomes a double, and the sign bit proves the
    // minus was kept.
    const JsonValue minus_zero = number("-0");
    const auto* negative_zero = std::get_if<double>(&minus_zero.data);
    ASSERT_NE(negative_zero, nullptr);
    EXPECT_TRUE(std::signbit(*negative_zero));
}

// An object keeps its members in the order each key first appears, but a repeated key takes its
// last value. Here "b" stays at index 0 holding 3, and the inner "x" keeps only the array.
TEST(JsonReader, KeepsDocumentOrderAndTheLastValueOfARepeatedKey) {
    const auto json = read_json(R"({"b": 1, "a": 2, "b": 3, "c": {"x": 1, "x": [true, null]}})");
    ASSERT_TRUE(json.has_value());
    const auto& members = std::get<JsonValue::Object>(json->data);
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "b");
    EXPECT_EQ(members[0].second.data, (decltype(JsonValue::data){std::uint64_t{3}}));
    EXPECT_EQ(members[1].first, "a");
    const auto& inner = std::get<JsonValue::Object>(members[2].second.data);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(std::get<JsonValue::Array>(inner[0].second.data).size(), 2u);

    // Large objects take the sorting path.
    std::string big = "{";
    // Builds 40 members over only 20 distinct keys, k0 to k19 twice, with value i. The check below
    // expects each key in first-seen order holding its second value, i + 20. For example, k3 holds
    // 23.
    for (int i = 0; i < 40; ++i) {
        big += "\"k";
        big += std::to_string(i % 20);
        big += "\": ";
        big += std::to_string(i);
        big += ',';
    }
    // Each pass leaves a trailing comma, and this replaces the last one with the closing brace.
    big.back() = '}';
    const auto many = read_json(big);
    ASSERT_TRUE(many.has_value());
    const auto& fields = std::get<JsonValue::Object>(many->data);
    ASSERT_EQ(fields.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(fields[i].first, "k" + std::to_string(i));
        EXPECT_EQ(fields[i].second.data, (decltype(JsonValue::data){std::uint64_t(i + 20)}));
    }
}

TEST(JsonReader, DecodesStrings) {
    const auto json = read_json(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "caf\u00E9", ""])");
    ASSERT_TRUE(json.has_value());
    const auto& items = std::get<JsonValue::Array>(json->data);
    EXPECT_EQ(std::get<std::string>(items[0].data), "a\"\\/\b\f\n\r\t");
    EXPECT_EQ(std::get<std::string>(items[1].data), "\u00e9\U0001F600");
    EXPECT_EQ(std::get<std::string>(items[2].data), "caf\u00e9");
    EXPECT_EQ(std::get<std::string>(items[3].data), "");
}

// The depth limit is the same for arrays and objects: 127 levels in all. The object case spends
// one level on the braces, which leaves 126 for the arrays inside it.
TEST(JsonReader, NestsUpToTheLimit) {
    const std::string deepest = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(read_json(deepest).has_value());
    const std::string object_deepest = "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_TRUE(read_json(object_deepest).has_value());
    // A hostile document far deeper than the limit fails fast, without recursion.
    const std::string hostile(1'000'000, '[');
    const auto json = read_json(hostile);
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error().message, "recursion limit exceeded");
}

// A decimal here holds at most fifteen integer digits and four fractional places. The value is
// normalised: the exponent is applied, trailing zeros are dropped, and at least one fractional
// digit is kept. For example, "12.5e-1" gives 1.25, and "0.05e2" gives 5, written "5.0". The case
// 999999999999999 fits with fifteen digits, while 1e15 needs sixteen. Both 5e-5 and 1.00001 need
// five places. Zero of any sign or exponent prints as "0.0".
TEST(JsonReader, WritesANumberAsADecimalByItsValue) {
    struct Case {
        const char* number;
        std::optional<std::string> text;  // nullopt: no decimal holds it
    };
    const Case cases[] = {
        {"1E2", "100.0"},
        {"1.5", "1.5"},
        {"-1.5e-3", "-0.0015"},
        {"12.5e-1", "1.25"},
        {"0.05e2", "5.0"},
        {"1.50e1", "15.0"},
        {"5e-4", "0.0005"},
        {"92233720368547.1234", "92233720368547.1234"},
        {"9.223372036854775807e14", "922337203685477.5807"},  // fifteen integer digits, four places
        {"922337203685477.5808", "922337203685477.5808"},      // out of range: the engine's to refuse
        // Whole numbers, and zeros that carry no value.
        {"5", "5.0"},
        {"-12", "-12.0"},
        {"2.50", "2.5"},
        {"1.500000", "1.5"},
        {"1.10000", "1.1"},
        {"100e-5", "0.001"},
        {"1.00000e4", "10000.0"},
        {"0.000100000000000000000000", "0.0001"},
        {"000", std::nullopt},  // not a JSON number, whatever its value
        // Zero, whatever its sign or exponent.
        {"0e5", "0.0"},
        {"0e-5", "0.0"},
        {"-0", "0.0"},
        {"-0.000e-3", "0.0"},
        {"0.0e-99999999999", "0.0"},
        {"0e99999999999", "0.0"},
        // A value that needs more places or integer digits than a decimal holds.
        {"1.00001", std::nullopt},
        {"5e-5", std::nullopt},
        {"1.0e-5", std::nullopt},
        {"1e15", std::nullopt},
        {"1000000000000000", std::nullopt},
        {"999999999999999", "999999999999999.0"},
        {"1234567890123456.5", std::nullopt},
        {"1e99999999999", std::nullopt},
        {"1e-99999999999", std::nullopt},
        // Not a JSON number.
        {"", std::nullopt},
        {"1.", std::nullopt},
        {".5", std::nullopt},
        {"1e", std::nullopt},
        {"1.5x", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(exact_decimal_text(c.number), c.text) << c.number;
}

// Marks every place of a document a decimal, or none.
struct EveryPlace final : DecimalPlaces {
    // Makes is_decimal answer the same at every place, so one instance can stand for either all or
    // none.
    bool decimal = true;
    // Returning this from member and elements makes every nested member and array element share
    // the same answer, to any depth.
    const DecimalPlaces* member(std::string_view) const override { return this; }
    const DecimalPlaces* elements() const override { return this; }
    bool is_decimal() const override { return decimal; }
};

// Reader errors such as an out-of-range number are still reported, even where a decimal is
// declared. That holds whether the bad number is nested, negative, or written with a huge
// exponent.
TEST(JsonReader, ReadsNumbersWhereADecimalIsDeclaredByTheirValue) {
    const EveryPlace everywhere;
    for (const char* beyond : {R"({"a": 1, "b": [1E2, 1.10000, 1e400]})", "-1e400", "1.5e99999999999"}) {
        const auto read = read_json_value(beyond, &everywhere);
        ASSERT_FALSE(read.has_value()) << beyond;  // the reader's own errors stay
        EXPECT_EQ(read.error().message, "number out of range") << beyond;
    }

    // Where exact_decimal_text gives text, the value becomes a decimal of that normalised text.
    // Where it gives nullopt, the decimal keeps the literal as written, as with "1e-99999999999",
    // "1.00001" and the integer 18446744073709551616. The integer 7 also becomes the decimal
    // "7.0".
    const auto exact = read_json_value(
        R"({"a": 92233720368547.1234, "b": [1E2, 1.10000, -0, 1e-99999999999, 1.00001],)"
        R"( "c": {"d": 7, "e": 18446744073709551616, "f": 1.500000, "g": 100e-5}})",
        &everywhere);
    ASSERT_TRUE(exact.has_value());
    const Value expected = Value::of_record({
        {"a", Value::of_decimal("92233720368547.1234")},
        // Kept as written where no decimal holds the value.
        {"b", Value::of_array({Value::of_decimal("100.0"), Value::of_decimal("1.1"), Value::of_decimal("0.0"),
                               Value::of_decimal("1e-99999999999"), Value::of_decimal("1.00001")})},
        {"c", Value::of_record({{"d", Value::of_decimal("7.0")},
                                {"e", Value::of_decimal("18446744073709551616")},
                                {"f", Value::of_decimal("1.5")},
                                {"g", Value::of_decimal("0.001")}})},
    });
    EXPECT_EQ(*exact, expected);

    // Elsewhere a number goes through the nearest double, as without places.
    EveryPlace nowhere;
    // With is_decimal false, 92233720368547.1234 is rounded to the nearest double, and its
    // shortest form drops the last two places, giving "92233720368547.12".
    nowhere.decimal = false;
    const auto plain = read_json_value(R"({"a": 92233720368547.1234, "b": [1E2, 1.10000]})", &nowhere);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, Value::of_record({{"a", Value::of_decimal("92233720368547.12")},
                                        {"b", Value::of_array({Value::of_decimal("100.0"), Value::of_decimal("1.1")})}}));
}

}  // namespace
}  // namespace kestrum
