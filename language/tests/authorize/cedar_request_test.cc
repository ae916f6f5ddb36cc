/*
 * Tests how the program's Value reaches Cedar. value_to_cedar builds an expression, which is
 * checked by evaluating it as a constant. cedar_value converts directly and must agree with that
 * evaluation, refusing wherever evaluation fails or nesting passes DIRECT_CONVERSION_DEPTH.
 * Further tests cover uid parsing and building from parts, entity construction from EntityEntry
 * attributes and parents, context input collection and bare entities for scope uids. Random values
 * come from a fixed seed, so every run checks the same cases.
 */
#include "authorize/cedar_request.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cedar/evaluator.h"
#include "cedar/value.h"

namespace kestrum {
namespace cedar_request_test {

// The Cedar text of the value an expression evaluates to, or "error: ...".
std::string evaluated(const cedar::ExprPtr& expr) {
    // evaluate_constant runs the expression with no request or entities. On failure its message is
    // kept behind a fixed prefix so tests can match on that prefix.
    auto value = cedar::evaluate_constant(*expr);
    if (!value) return "error: " + value.error().message;
    return cedar::to_string(*value);
}

// Each case goes through value_to_cedar and then evaluation, so the expected text is Cedar's
// printing of the evaluated value.
TEST(ValueToCedar, EachVariantConvertsByTheTable) {
    struct Case {
        const char* name;
        Value value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"null is the empty string", Value::of_null(), R"("")"},
        {"bool", Value::of_bool(true), "true"},
        {"long", Value::of_long(-42), "-42"},
        {"decimal", Value::of_decimal("12.5"), cedar::to_string(cedar::Value(cedar::Decimal{125000}))},
        {"string", Value::of_str("a\"b"), R"("a\"b")"},
        {"entity", Value::of_entity("Ns::User", "alice"), R"(Ns::User::"alice")"},
        {"empty type path falls back", Value::of_entity("", "x"), R"(Quarl::Gateway::"unknown")"},
        {"invalid type path falls back", Value::of_entity("1x", "x"), R"(Quarl::Gateway::"unknown")"},
        {"array of mixed values",
         Value::of_array({Value::of_long(1), Value::of_str("s"), Value::of_entity("User", "bob")}),
         R"([1, "s", User::"bob"])"},
        {"record in name order",
         Value::of_record({{"b", Value::of_long(2)}, {"a", Value::of_array({Value::of_entity("", "x")})}}),
         R"({"a": [Quarl::Gateway::"unknown"], "b": 2})"},
        {"empty containers", Value::of_record({{"a", Value::of_array()}, {"r", Value::of_record()}}),
         R"({"a": [], "r": {}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(evaluated(value_to_cedar(c.value)), c.expected) << c.name;
}

TEST(ValueToCedar, EntityIdsWithQuotesAndBackslashesRoundTrip) {
    // Ids with a quote, a backslash, an apostrophe, a tab and non-ASCII bytes must come back byte
    // for byte after being written into Cedar text and read again.
    for (const std::string id : {"a\"b", "back\\slash", "it's", "tab\there", "\xC3\xA9t\xC3\xA9"}) {
        auto value = cedar::evaluate_constant(*value_to_cedar(Value::of_entity("User", id)));
        ASSERT_TRUE(value.has_value()) << id;
        ASSERT_NE(value->as_entity(), nullptr) << id;
        EXPECT_EQ(value->as_entity()->id, id);
        EXPECT_EQ(value->as_entity()->type.to_string(), "User");
    }
}

TEST(ValueToCedar, MalformedDecimalsConvertButDoNotEvaluate) {
    // Conversion itself succeeds here. Decimals with five fraction digits, an exponent or no
    // digits are refused only when evaluated.
    for (const char* text : {"1.23456", "1.5e3", "abc"}) {
        const auto expr = value_to_cedar(Value::of_decimal(text));
        EXPECT_TRUE(evaluated(expr).starts_with("error: ")) << text;
    }
}

TEST(ValueToCedar, DeepNestingConvertsAndIsRefusedWhenEvaluated) {
    // Built by moves: an initializer list would copy the whole tree each time.
    Value value = Value::of_long(1);
    // Builds 100000 levels that alternate between records and arrays, so both container kinds
    // nest.
    for (int i = 0; i < 100000; ++i) {
        if (i % 2) {
            Value::Array elements;
            elements.push_back(std::move(value));
            value = Value::of_array(std::move(elements));
        } else {
            Value::Record fields;
            fields.emplace("k", std::move(value));
            value = Value::of_record(std::move(fields));
        }
    }
    const auto expr = value_to_cedar(value);
    // The expression is deeper than MAX_EXPR_DEPTH, and that depth is what makes evaluation refuse
    // it.
    EXPECT_GT(expr->depth(), cedar::MAX_EXPR_DEPTH);
    EXPECT_TRUE(evaluated(expr).starts_with("error: "));
}

// A random value of the kinds requests and traces carry, with decimals the
// engine refuses, entities it cannot name and sets that repeat elements.
Value random_value(std::mt19937& rng, int depth) {
    // pick(n) draws uniformly from 0 to n - 1.
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    static const char* const DECIMALS[] = {"1.5", "12.5000", "-0.0001", "1.23456", "abc", "1e3", "99999999999999.0"};
    static const char* const TYPES[] = {"User", "Ns::Doc", "", "1x"};
    static const char* const IDS[] = {"alice", "a\"b", "\xff", ""};
    // From depth 3 on, only the seven leaf cases can be drawn, so at most three container levels
    // are built.
    switch (pick(depth >= 3 ? 7 : 9)) {
        case 0: return Value::of_null();
        case 1: return Value::of_bool(pick(2) == 1);
        // Longs are limited to -1, 0 and 1.
        case 2: return Value::of_long(pick(3) - 1);
        case 3: return Value::of_decimal(DECIMALS[pick(7)]);
        case 4: return Value::of_str(pick(2) ? "s" : "t");
        case 5: return Value::of_entity(TYPES[pick(4)], IDS[pick(4)]);
        case 6: return Value::of_str("");
        case 7: {
            Value::Array elements;
            for (int n = pick(4); n > 0; --n) elements.push_back(random_value(rng, depth + 1));
            return Value::of_array(std::move(elements));
        }
        default: {
            Value::Record fields;
            // Keys come from four one-letter names, and insert_or_assign replaces a repeated key,
            // so a record holds at most four fields.
            for (int n = pick(4); n > 0; --n) fields.insert_or_assign(std::string(1, static_cast<char>('a' + pick(4))), random_value(rng, depth + 1));
            return Value::of_record(std::move(fields));
        }
    }
}

TEST(CedarValue, AgreesWithEvaluatingTheExpression) {
    // The fixed seed makes every run draw the same 5000 values.
    std::mt19937 rng(20261213);
    int direct = 0;
    int refused = 0;
    for (int n = 0; n < 5000; ++n) {
        const Value value = random_value(rng, 0);
        const auto evaluated = cedar::evaluate_constant(*value_to_cedar(value));
        const auto converted = cedar_value(value);
        // When direct conversion succeeds, evaluating the expression must also succeed and give an
        // equal value.
        if (converted) {
            ASSERT_TRUE(evaluated.has_value()) << n;
            ASSERT_EQ(*converted, *evaluated) << n << ": " << cedar::to_string(*converted);
            ++direct;
        } else {
            // Only a value whose evaluation fails leaves the direct road here.
            ASSERT_FALSE(evaluated.has_value()) << n << ": " << cedar::to_string(*evaluated);
            ++refused;
        }
    }
    // Both lower bounds make sure the random mix exercises each road, not just one.
    EXPECT_GT(direct, 2000);
    EXPECT_GT(refused, 200);
}

TEST(CedarValue, NestingBeyondTheDirectRoadsDepthTakesTheExpressionRoad) {
    // Checks the boundary: DIRECT_CONVERSION_DEPTH levels convert directly and one level more does
    // not.
    for (const std::size_t levels : {DIRECT_CONVERSION_DEPTH, DIRECT_CONVERSION_DEPTH + 1}) {
        Value value = Value::of_long(1);
        // The long counts as one level, so wrapping it in levels - 1 arrays gives exactly levels.
        for (std::size_t k = 1; k < levels; ++k) {
            Value::Array elements;
            elements.push_back(std::move(value));
            value = Value::of_array(std::move(elements));
        }
        const auto evaluated = cedar::evaluate_constant(*value_to_cedar(value));
        ASSERT_TRUE(evaluated.has_value()) << levels;  // well inside the engine's own limit
        const auto converted = cedar_value(value);
        EXPECT_EQ(converted.has_value(), levels <= DIRECT_CONVERSION_DEPTH) << levels;
        if (converted) {
            EXPECT_EQ(*converted, *evaluated);
        }
    }
}

TEST(CollectContextInputs, OnePairPerEntryInNameOrderNullKept) {
    const ValueMap context = {{"z", Value::of_long(1)}, {"a", Value::of_null()}};
    // ValueMap iterates in key order, so a precedes z. The null entry is kept and converts to the
    // empty string.
    const auto pairs = collect_context_inputs(context);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, "a");
    EXPECT_EQ(evaluated(pairs[0].second), R"("")");
    EXPECT_EQ(pairs[1].first, "z");
    EXPECT_EQ(evaluated(pairs[1].second), "1");
}

TEST(ParseCedarUid, ReadsCedarSyntaxAndNamesTheTextOnFailure) {
    // Escapes inside the quoted id are decoded, so the stored id holds a bare quote.
    const auto uid = parse_cedar_uid(R"(Ns::User::"a\"b")");
    ASSERT_TRUE(uid.has_value());
    EXPECT_EQ(uid->id, "a\"b");
    EXPECT_EQ(uid->type.to_string(), "Ns::User");

    // A type with no id, an empty type, a type starting with a digit and an unterminated id must
    // all fail, each error quoting the input text.
    for (const char* text : {"User", R"(::"x")", R"(1x::"y")", R"(User::"open)"}) {
        const auto failed = parse_cedar_uid(text);
        ASSERT_FALSE(failed.has_value()) << text;
        EXPECT_TRUE(failed.error().starts_with("malformed entity uid `" + std::string(text) + "`: "))
            << failed.error();
    }
}

TEST(BuildEntity, AttributesAndParents) {
    EntityEntry entry;
    entry.attributes = {{"dept", Value::of_str("eng")}, {"gone", Value::of_null()}, {"level", Value::of_long(3)}};
    // Parents that are not entity values, the uid string and the long, are left out, and the
    // repeated g1 is kept once.
    entry.parents = {Value::of_str("Group::\"ignored\""), Value::of_entity("Group", "g1"),
                     Value::of_entity("Group", "g1"), Value::of_long(7)};
    const auto entity = build_entity(R"(User::"alice")", entry);
    ASSERT_TRUE(entity.has_value()) << entity.error();
    EXPECT_EQ(entity->uid.to_string(), R"(User::"alice")");
    // The null attribute is dropped, leaving dept and level.
    EXPECT_EQ(entity->attrs.size(), 2u);
    EXPECT_TRUE(entity->attrs.contains("dept"));
    EXPECT_FALSE(entity->attrs.contains("gone"));
    ASSERT_EQ(entity->parents.size(), 1u);
    EXPECT_EQ(entity->parents[0].to_string(), R"(Group::"g1")");
}

// Each failure's prefix names what was bad: the entity key, a parent or an attribute.
TEST(BuildEntity, FailuresNameTheirPlace) {
    EntityEntry bad_parent;
    bad_parent.parents.push_back(Value::of_entity("9bad", "p"));
    EntityEntry bad_attribute;
    bad_attribute.attributes.emplace("amount", Value::of_decimal("1.23456"));
    struct Case {
        const char* name;
        std::string uid_text;
        const EntityEntry* entry;
        std::string prefix;
    };
    const EntityEntry empty;
    const std::vector<Case> cases = {
        {"key without ::", "alice", &empty, "bad entity uid `alice`: "},
        {"parent with a bad type", R"(User::"a")", &bad_parent, R"(bad parent uid `9bad::"p"`: )"},
        {"attribute that does not evaluate", R"(User::"a")", &bad_attribute, "entity attribute: "},
    };
    for (const auto& c : cases) {
        const auto entity = build_entity(c.uid_text, *c.entry);
        ASSERT_FALSE(entity.has_value()) << c.name;
        EXPECT_TRUE(entity.error().starts_with(c.prefix)) << c.name << ": " << entity.error();
    }
}

TEST(CollectScopeEntities, BareEntitiesForUndescribedScopeUids) {
    auto uid = [](const char* text) { return *cedar::EntityUid::parse(text); };
    const auto request = *cedar::Request::make(uid(R"(User::"alice")"), uid(R"(Action::"view")"),
                                               uid(R"(Doc::"d1")"), cedar::Context());
    auto texts = [](const std::vector<cedar::Entity>& entities) {
        std::vector<std::string> out;
        for (const auto& e : entities) {
            EXPECT_TRUE(e.attrs.empty());
            EXPECT_TRUE(e.parents.empty());
            out.push_back(e.uid.to_string());
        }
        return out;
    };
    // With no descriptions, the principal and the resource each get a bare entity. The action is
    // never listed.
    EXPECT_EQ(texts(collect_scope_entities(request, {})),
              (std::vector<std::string>{R"(User::"alice")", R"(Doc::"d1")"}));
    // A description keyed by the principal's uid text removes the principal from the list.
    EXPECT_EQ(texts(collect_scope_entities(request, {{R"(User::"alice")", EntityEntry{}}})),
              (std::vector<std::string>{R"(Doc::"d1")"}));
    // Described under a text that parses to the same uid but is not canonical.
    EXPECT_EQ(texts(collect_scope_entities(request, {{R"(User :: "alice")", EntityEntry{}}})),
              (std::vector<std::string>{R"(User::"alice")", R"(Doc::"d1")"}));

    const auto same = *cedar::Request::make(uid(R"(User::"x")"), uid(R"(Action::"view")"), uid(R"(User::"x")"),
                                            cedar::Context());
    // The same uid as principal and resource is listed twice, because duplicates are not removed.
    EXPECT_EQ(texts(collect_scope_entities(same, {})),
              (std::vector<std::string>{R"(User::"x")", R"(User::"x")"}));
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace cedar_request_test {

TEST(CedarUid, BuiltFromPartsAsItsTextWouldRead) {
    // The direct road must give what writing the uid text and reading it
    // back gives: the same uid, or the same refusal.
    struct Case {
        std::string type_path;
        std::string id;
    };
    // The cases mix quotes, control characters, an embedded NUL, non-ASCII and malformed bytes, an
    // empty id, a keyword type and bad type paths.
    const std::vector<Case> cases = {
        {"User", "alice"},
        {"Ns::User", "a\"b\\c'd"},
        {"User", "tab\there\nline\r"},
        {"User", std::string("nul\0inside", 10)},
        {"User", std::string("\xcc\x81" "accent first")},
        {"User", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"User", ""},
        {"User", "::\"inner\""},
        {"User", "bad \xff byte"},
        {"", "x"},
        {"1x", "x"},
        {"Ns::", "x"},
        {"A\"B", "x"},
        {"if", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type_path + " / " + c.id);
        auto direct = cedar_uid(c.type_path, c.id);
        // format_entity_uid writes the text and parse_cedar_uid reads it back, which gives the
        // reference answer.
        auto through_text = parse_cedar_uid(format_entity_uid(c.type_path, c.id));
        ASSERT_EQ(direct.has_value(), through_text.has_value());
        if (direct) {
            EXPECT_EQ(*direct, *through_text);
            EXPECT_EQ(direct->to_string(), through_text->to_string());
        } else {
            // Refusals must match word for word, not only successes.
            EXPECT_EQ(direct.error(), through_text.error());
        }
    }
}

}  // namespace
}  // namespace kestrum
