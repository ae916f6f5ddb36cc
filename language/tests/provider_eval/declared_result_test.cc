// Provider results held to their declared output types: which values fit,
// and how the first place that does not is described.
#include "extension/provider/declared_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum {
namespace declared_result_test {

// Builds a type from its name alone, with every other member left empty, so the type has no
// element, no attributes and no required names.
ProviderType word(std::string type) { return ProviderType{std::move(type), {}, std::nullopt, {}}; }

// The element is boxed on the heap, which lets sets nest; set_of(set_of(word("long"))) is
// described as array<array<int>>.
ProviderType set_of(ProviderType element) {
    ProviderType set = word("set");
    set.element = Box<ProviderType>(std::make_unique<ProviderType>(std::move(element)));
    return set;
}

// { level: long (required), note?: string }
ProviderType profile() {
    // Only names in `required` must be present, so "note" is optional; an attribute the record
    // does not declare, such as "more", is refused.
    ProviderType record = word("record");
    record.attributes.emplace("level", word("long"));
    record.attributes.emplace("note", word("string"));
    record.required = {"level", "undeclared"};  // a required name without attribute asks for nothing
    return record;
}

// Holds only "level", so the optional "note" is absent and the record fits whenever "level" does.
Value profile_value(Value level) { return Value::of_record({{"level", std::move(level)}}); }

// Folds the outcome into one string, "fits" or "returned / declared", so each case states both
// halves of a mismatch in a single expectation.
std::string described(Value value, const ProviderType& type) {
    // `value` is a local copy, so any in-place rewrite the fit makes is discarded here; tests that
    // care about rewrites call fit_declared_result on their own value.
    auto mismatch = fit_declared_result(value, type);
    if (!mismatch) return "fits";
    return mismatch->returned + " / " + mismatch->declared;
}

// Both "long" and "integer" accept a long, and both are described as int. An array is described
// with its element type only when every element shares one: [1, 2] gives array<int>, but [1, "2"]
// and [] give plain array. In a set, only the first element that fails is reported, so [1, "x",
// true] names `[1]` and not `[2]`. A "set" with no element type holds strings. Paths join indexes
// and attributes, as in `[1].level`.
TEST(DeclaredResult, ValuesAgainstTheTypesTheSchemaDeclares) {
    struct Case {
        ProviderType type;
        Value value;
        std::string expected;
    };
    // Each case gives a declared type, a returned value and the expected described text.
    const std::vector<Case> cases = {
        {word("long"), Value::of_long(3), "fits"},
        {word("integer"), Value::of_long(3), "fits"},
        {word("long"), Value::of_str("3"), "string / int"},
        {word("long"), Value::of_decimal("3.0"), "decimal / int"},
        {word("long"), Value::of_null(), "null / int"},
        {word("boolean"), Value::of_bool(false), "fits"},
        {word("bool"), Value::of_long(0), "int / boolean"},
        {word("decimal"), Value::of_decimal("1.5"), "fits"},
        {word("decimal"), Value::of_long(1), "int / decimal"},
        {word("string"), Value::of_str(""), "fits"},
        // Words the schema reads as String: an entity arrives as its uid text.
        {word("entity"), Value::of_str("User::\"a\""), "fits"},
        {word("entity"), Value::of_entity("Acme::User", "a"), "entity:User / string"},
        {word(""), Value::of_long(1), "int / string"},
        {word("string"), Value::of_array({Value::of_long(1), Value::of_long(2)}), "array<int> / string"},
        {word("string"), Value::of_array({Value::of_long(1), Value::of_str("2")}), "array / string"},
        {word("string"), Value::of_array(), "array / string"},
        {word("string"), Value::of_record(), "object / string"},
        {set_of(word("long")), Value::of_array(), "fits"},
        {set_of(word("long")), Value::of_array({Value::of_long(1), Value::of_str("x"), Value::of_bool(true)}),
         "string at `[1]` / int"},
        {set_of(word("long")), Value::of_long(1), "int / array<int>"},
        {word("set"), Value::of_array({Value::of_str("a")}), "fits"},
        {word("set"), Value::of_array({Value::of_long(1)}), "int at `[0]` / string"},
        {set_of(set_of(word("long"))), Value::of_str("x"), "string / array<array<int>>"},
        {set_of(set_of(word("long"))), Value::of_array({Value::of_array({Value::of_long(1)}), Value::of_long(2)}),
         "int at `[1]` / array<int>"},
        {profile(), profile_value(Value::of_long(2)), "fits"},
        {profile(), Value::of_record({{"level", Value::of_long(2)}, {"note", Value::of_str("n")}}), "fits"},
        {profile(), Value::of_record({{"note", Value::of_str("n")}}), "object without `level` / object with `level`"},
        {profile(), Value::of_record({{"level", Value::of_long(2)}, {"more", Value::of_bool(true)}}),
         "object with `more` / object without `more`"},
        {profile(), profile_value(Value::of_str("high")), "string at `level` / int"},
        {profile(), Value::of_record({{"level", Value::of_long(2)}, {"note", Value::of_long(1)}}),
         "int at `note` / string"},
        {set_of(profile()), Value::of_array({profile_value(Value::of_long(1)), profile_value(Value::of_null())}),
         "null at `[1].level` / int"},
        {set_of(profile()), Value::of_array({Value::of_record()}), "object without `level` at `[0]` / object with `level`"},
    };
    for (const auto& c : cases) {
        // Traces with the expected text, so a failure shows which row broke.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(described(c.value, c.type), c.expected);
    }
}

// A decimal must be one the policy engine holds: a whole number of
// ten-thousandths in 64 bits. One it holds but would not read as written is
// rewritten to its form; the rest fail the call.
TEST(DeclaredResult, DecimalsMustBeOnesThePolicyEngineHolds) {
    // Suffix that every refused decimal's message ends with; the bounds are the largest and
    // smallest whole numbers of ten-thousandths in 64 bits.
    const std::string refused =
        " / decimal with at most 4 fraction digits, from -922337203685477.5808 to 922337203685477.5807";
    struct Case {
        std::string text;
        std::string expected;  // the text after fitting, or the mismatch
    };
    // Traced examples: "0.12340" drops its trailing zero and becomes "0.1234", while "1.50000" is
    // cut back only to four digits, "1.5000". "5" and "-0" gain ".0". "007.5" is kept as written.
    // "922337203685478" is past the largest whole part, 922337203685477, so it is refused. An
    // exponent, a leading plus, or a point without digits on both sides is refused.
    const std::vector<Case> cases = {
        {"1.50", "1.50"},
        {"0.1234", "0.1234"},
        {"0.12345", "decimal `0.12345`" + refused},
        {"0.12340", "0.1234"},
        {"1.50000", "1.5000"},
        {"5", "5.0"},
        {"-5", "-5.0"},
        {"-0", "-0.0"},
        {"007.5", "007.5"},
        {"922337203685477.5807", "922337203685477.5807"},
        {"922337203685477.5808", "decimal `922337203685477.5808`" + refused},
        {"-922337203685477.5808", "-922337203685477.5808"},
        {"-922337203685477.5809", "decimal `-922337203685477.5809`" + refused},
        {"922337203685477", "922337203685477.0"},
        {"922337203685478", "decimal `922337203685478`" + refused},
        {"79228162514264337593543950335", "decimal `79228162514264337593543950335`" + refused},
        {"1e5", "decimal `1e5`" + refused},
        {"abc", "decimal `abc`" + refused},
        {"", "decimal ``" + refused},
        {"+1.0", "decimal `+1.0`" + refused},
        {".5", "decimal `.5`" + refused},
        {"1.", "decimal `1.`" + refused},
        {"1.0.0", "decimal `1.0.0`" + refused},
        {"--1.0", "decimal `--1.0`" + refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Fitting rewrites an accepted decimal in place, so a success is checked by reading the
        // value's text after the call.
        Value value = Value::of_decimal(c.text);
        auto mismatch = fit_declared_result(value, word("decimal"));
        // A mismatch gives "returned / declared"; otherwise the result is the rewritten decimal
        // text.
        EXPECT_EQ(mismatch ? mismatch->returned + " / " + mismatch->declared : value.if_decimal()->text, c.expected);
    }
}

// Rewrites reach decimals nested in a record's set; the string "5" beside them is left as it is.
TEST(DeclaredResult, DecimalsInsideSetsAndRecordsAreFittedInPlace) {
    ProviderType record = word("record");
    record.attributes.emplace("rates", set_of(word("decimal")));
    record.attributes.emplace("name", word("string"));
    Value value = Value::of_record({{"name", Value::of_str("5")},
                                    {"rates", Value::of_array({Value::of_decimal("2"), Value::of_decimal("0.5")})}});
    // EXPECT_FALSE because a value that fits gives no mismatch.
    EXPECT_FALSE(fit_declared_result(value, record));
    EXPECT_EQ(value, Value::of_record({{"name", Value::of_str("5")},
                                       {"rates", Value::of_array({Value::of_decimal("2.0"), Value::of_decimal("0.5")})}}));
    // The second element has five fraction digits, so the set fails at `[1]`, and the message
    // quotes the text as returned.
    EXPECT_EQ(described(Value::of_array({Value::of_decimal("1.5"), Value::of_decimal("0.00001")}), set_of(word("decimal"))),
              "decimal `0.00001` at `[1]` / decimal with at most 4 fraction digits, from -922337203685477.5808 to "
              "922337203685477.5807");
}

// The profile fits, so the first mismatch is in `tags`; an index follows an attribute with no dot,
// as in `tags[1]`.
TEST(DeclaredResult, NestedRecordsNameTheWholePath) {
    ProviderType outer = word("record");
    outer.attributes.emplace("profile", profile());
    outer.attributes.emplace("tags", set_of(word("string")));
    const Value value = Value::of_record(
        {{"profile", profile_value(Value::of_long(1))},
         {"tags", Value::of_array({Value::of_str("a"), Value::of_array()})}});
    EXPECT_EQ(described(value, outer), "array at `tags[1]` / string");
}

}  // namespace
}  // namespace kestrum
