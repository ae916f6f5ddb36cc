// Provider results held to their declared output types: which values fit,
// and how the first place that does not is described.
#include "extension/provider/declared_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum {
namespace {

ProviderType word(std::string type) { return ProviderType{std::move(type), {}, std::nullopt, {}}; }

ProviderType set_of(ProviderType element) {
    ProviderType set = word("set");
    set.element = Box<ProviderType>(std::make_unique<ProviderType>(std::move(element)));
    return set;
}

// { level: long (required), note?: string }
ProviderType profile() {
    ProviderType record = word("record");
    record.attributes.emplace("level", word("long"));
    record.attributes.emplace("note", word("string"));
    record.required = {"level", "undeclared"};  // a required name without attribute asks for nothing
    return record;
}

Value profile_value(Value level) { return Value::of_record({{"level", std::move(level)}}); }

std::string described(const Value& value, const ProviderType& type) {
    auto mismatch = declared_result_mismatch(value, type);
    if (!mismatch) return "fits";
    return mismatch->returned + " / " + mismatch->declared;
}

TEST(DeclaredResult, ValuesAgainstTheTypesTheSchemaDeclares) {
    struct Case {
        ProviderType type;
        Value value;
        std::string expected;
    };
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
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(described(c.value, c.type), c.expected);
    }
}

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
