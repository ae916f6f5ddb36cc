/*
 * Tests of the interpreter's value layer, each checking a library function against tabled cases or
 * against a reference the test builds itself. The functions under test are decimal parsing,
 * values_equal beside structural ==, uid writing and reading, unescape, trace event builders,
 * entity attribute lookup, equality keys and canonical set ordering. Random tests are seeded, so a
 * failure repeats, and they compare canonical_set with plain loops such as same_elements and a
 * std::find dedupe. Deep-value tests run their bodies on a 64 or 256 KiB stack, so any copy,
 * compare, destroy or key walk that recursed once per level would overflow there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>

#include "base/testing/small_stack.h"
#include "base/utf8.h"
#include "interpreter/request.h"
#include "interpreter/value.h"

namespace kestrum {
namespace value_test {

// Decimals keep their text, so dec("1.5") and dec("1.50") differ under == even where values_equal
// counts them the same.
Value dec(const char* text) { return Value::of_decimal(text); }

// The scaled form is the value times 10000: "007.10" gives 7 * 10000 + 1000 = 71000, with leading
// zeros accepted and a short fraction padded; only a leading '-' is allowed, with digits on both
// sides of the point.
TEST(ParseDecimalScaled, AcceptsOneToFourFractionDigitsWithinRange) {
    struct Case {
        const char* text;
        // nullopt here means the text is refused, not that it parses to zero.
        std::optional<std::int64_t> scaled;
    };
    // The bounds are the int64 limits read with four fraction digits: ".5807" reaches the maximum
    // and ".5808" is one past it, while the negative side takes ".5808" because int64's minimum
    // has one more unit of magnitude.
    const Case cases[] = {
        {"1.0", 10000},
        {"1.5", 15000},
        {"1.2345", 12345},
        {"0.0001", 1},
        {"-0.5", -5000},
        {"-0.0", 0},
        {"007.10", 71000},
        {"922337203685477.5807", std::numeric_limits<std::int64_t>::max()},
        {"922337203685477.5808", std::nullopt},
        {"-922337203685477.5808", std::numeric_limits<std::int64_t>::min()},
        {"-922337203685477.5809", std::nullopt},
        {"922337203685478.0", std::nullopt},  // the integer part alone overflows
        {"99999999999999999999.0", std::nullopt},
        {".5", std::nullopt},
        {"1.", std::nullopt},
        {"1", std::nullopt},
        {"1.23456", std::nullopt},
        {"+1.0", std::nullopt},
        {" 1.0", std::nullopt},
        {"1.0 ", std::nullopt},
        {"1e3", std::nullopt},
        {"1.0e3", std::nullopt},
        {"-", std::nullopt},
        {"-.5", std::nullopt},
        {"1.-5", std::nullopt},
        {"", std::nullopt},
    };
    // parse_decimal_scaled returns an optional, so one comparison checks both the refusal and the
    // scaled number.
    for (const auto& c : cases) EXPECT_EQ(parse_decimal_scaled(c.text), c.scaled) << c.text;
}

// values_equal compares two decimals by scaled value only when both texts parse, as with "1.0" and
// "1.0000"; otherwise the texts themselves are compared, so "+1.0" equals only "+1.0".
TEST(ValuesEqual, ComparesScalableDecimalsByValueAndOthersByText) {
    struct Case {
        Value a, b;
        bool equal;
        // Expected from ==, which compares structure and spelling, so it is true only for
        // identical writings.
        bool structurally_equal;
    };
    const Case cases[] = {
        {dec("1.0"), dec("1.00"), true, false},
        {dec("1.0"), dec("1.0000"), true, false},
        {dec("1"), dec("1.0"), false, false},         // "1" does not scale: texts compared
        {dec("1.00000"), dec("1.0"), false, false},   // five fraction digits
        {dec("-0.50"), dec("-0.5"), true, false},
        {dec("+1.0"), dec("1.0"), false, false},
        {dec("+1.0"), dec("+1.0"), true, true},
        {dec("1e3"), dec("1e3"), true, true},
        {Value::of_long(2), dec("2.0"), false, false},
        {Value::of_long(1), Value::of_long(1), true, true},
        {Value::of_str("a"), Value::of_entity("T", "a"), false, false},
        {Value::of_str("1.0"), dec("1.0"), false, false},
        {Value::of_null(), Value::of_null(), true, true},
        {Value::of_null(), Value::of_bool(false), false, false},
        {Value::of_entity("A::B", "x"), Value::of_entity("A::B", "x"), true, true},
        {Value::of_entity("A", "B::x"), Value::of_entity("A::B", "x"), false, false},
        {Value::of_array({dec("1.0")}), Value::of_array({dec("1.00")}), true, false},
        {Value::of_array({dec("1.0")}), Value::of_array({dec("1.0"), dec("1.0")}), false, false},
        {Value::of_record({{"a", dec("1.0")}, {"b", Value::of_long(1)}}),
         Value::of_record({{"a", dec("1.000")}, {"b", Value::of_long(1)}}), true, false},
        {Value::of_record({{"a", dec("1.0")}}),
         Value::of_record({{"a", dec("1.0")}, {"b", Value::of_long(1)}}), false, false},
        {Value::of_record({{"a", Value::of_long(1)}}), Value::of_record({{"b", Value::of_long(1)}}),
         false, false},
        {Value::of_array(), Value::of_record(), false, false},
    };
    // values_equal is checked in both argument orders to hold it symmetric; == is checked once.
    for (const auto& c : cases) {
        EXPECT_EQ(values_equal(c.a, c.b), c.equal);
        EXPECT_EQ(values_equal(c.b, c.a), c.equal);
        EXPECT_EQ(c.a == c.b, c.structurally_equal);
    }
}

// entity_uid_text writes Type::"id" with the id escaped, and read_entity_uid must give back the
// very same entity, escapes undone.
TEST(EntityUid, EscapesIdsAndReadsThemBack) {
    struct Case {
        const char* type_path;
        std::string id;
        std::string text;
    };
    const Case cases[] = {
        {"User", "alice", "User::\"alice\""},
        {"A::B", "x", "A::B::\"x\""},
        {"T", "say \"hi\"", "T::\"say \\\"hi\\\"\""},
        {"T", "it's", "T::\"it\\'s\""},
        {"T", "back\\slash", "T::\"back\\\\slash\""},
        {"T", "a\tb\nc\rd", "T::\"a\\tb\\nc\\rd\""},
        {"T", std::string("nul\0x", 5), "T::\"nul\\0x\""},
        {"T", "bell\x07", "T::\"bell\\u{7}\""},
        {"T", "del\x7f", "T::\"del\\u{7f}\""},
        {"T", "zw\u200bsp", "T::\"zw\\u{200b}sp\""},        // a format character
        {"T", "\u0301e", "T::\"\\u{301}e\""},              // grapheme extender first
        {"T", "e\u0301", "T::\"e\u0301\""},                // ... and not first
        {"T", "caf\u00e9 \U0001F600", "T::\"caf\u00e9 \U0001F600\""},
        {"T", "ends with ::\"", "T::\"ends with ::\\\"\""},
        {"T", "trail\\", "T::\"trail\\\\\""},
    };
    for (const auto& c : cases) {
        const Value entity = Value::of_entity(c.type_path, c.id);
        EXPECT_EQ(entity_uid_text(entity), c.text);
        const auto back = read_entity_uid(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        EXPECT_EQ(*back, entity) << c.text;
    }
    // A string is refused even when its text spells a uid: only entity values are written.
    EXPECT_EQ(entity_uid_text(Value::of_str("User::\"a\"")), std::nullopt);
    // Written all the same, though it names no type Cedar reads.
    EXPECT_EQ(entity_uid_text(Value::of_entity("", "")), "::\"\"");
}

// The loop steps by 1 below U+3000 and by 61 above it, so every low code point and a spread sample
// of higher ones are tried.
TEST(EntityUid, EveryCharacterRoundTripsInFirstAndLaterPositions) {
    // Every code point below U+3000 (controls, combining marks, format
    // characters...) and a sample above, alone and after a letter.
    for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x3000 ? 1 : 61)) {
        // Surrogate code points are not Unicode scalar values, so they have no UTF-8 form to build
        // an id from.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string alone;
        base::append_utf8(alone, c);
        // Each character is tried alone, at the start, and again after "a" and beside a backslash,
        // because the grapheme-extender rule depends on position and the backslash must not merge
        // with a neighbouring escape.
        for (const std::string& id : {alone, "a" + alone + "\\" + alone}) {
            const Value entity = Value::of_entity("T", id);
            const auto text = entity_uid_text(entity);
            ASSERT_TRUE(text.has_value());
            // The code point is printed in hex so a failure names the character that broke the
            // round trip.
            ASSERT_EQ(read_entity_uid(*text), entity) << "U+" << std::hex << static_cast<unsigned>(c);
        }
    }
}

// A uid is read as Cedar reads one, or not at all: never as another id.
TEST(EntityUid, ReadingIsCedars) {
    // The expected entity is left empty for texts that must be refused.
    struct Case {
        const char* text;
        std::optional<Value> entity;  // none: refused
    };
    const Case cases[] = {
        {"User::\"alice\"", Value::of_entity("User", "alice")},
        {"A::B::\"x\"", Value::of_entity("A::B", "x")},
        {"User::\"\"", Value::of_entity("User", "")},
        {"A::\"x::\\\"y\"", Value::of_entity("A", "x::\"y")},
        {"User::\"a\\x2a\\u{e9}\"", Value::of_entity("User", "a*\u00e9")},
        {"User", std::nullopt},
        {"User::alice", std::nullopt},
        {"User::\"alice", std::nullopt},
        {"User::\"alice\" ", std::nullopt},
        {" User::\"alice\"", std::nullopt},
        {"User :: \"alice\"", std::nullopt},
        {"User::\"", std::nullopt},
        {"User::\"a\"::\"b\"", std::nullopt},
        {"A::\"x::\"y\"", std::nullopt},
        {"::\"x\"", std::nullopt},
        {"1User::\"x\"", std::nullopt},
        {"Us-er::\"x\"", std::nullopt},
        {"__cedar::User::\"x\"", std::nullopt},
        {"User::::\"x\"", std::nullopt},
        {"if::\"x\"", std::nullopt},
        {"Bad Type!::\"x\"", std::nullopt},
        {"User::\"a\\q\"", std::nullopt},
        {"User::\"a\\*\"", std::nullopt},
        {"User::\"a\\x80\"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = read_entity_uid(c.text);
        // read is turned into an optional<Value> so accepted and refused cases compare against the
        // table in one expression.
        EXPECT_EQ(read ? std::optional<Value>(*read) : std::nullopt, c.entity) << c.text;
        if (!read) {
            // Every refusal carries a message containing "invalid entity uid".
            EXPECT_NE(read.error().find("invalid entity uid"), std::string::npos) << read.error();
        }
    }
    // A refusal quotes a long text briefly.
    const std::string long_type(100000, '-');
    const auto refused = read_entity_uid(long_type + "::\"x\"");
    ASSERT_FALSE(refused.has_value());
    EXPECT_LT(refused.error().size(), 1000u) << refused.error().substr(0, 300);
}

// unescape replaces only complete escapes and leaves an incomplete one as written: \x takes at
// most two hex digits, so "\x4g" yields byte 4 then g and "\x414" yields "A4".
TEST(Unescape, ReplacesCompleteEscapesAndKeepsTheRest) {
    struct Case {
        const char* text;
        std::string result;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\\\"b\\'c\\\\d", "a\"b'c\\d"},
        {"\\n\\r\\t", "\n\r\t"},
        {"\\0", std::string(1, '\0')},
        {"\\x41", "A"},
        {"\\x4g", "\x04g"},
        {"\\x414", "A4"},
        {"\\xff", "\u00ff"},
        {"\\xg", "\\xg"},
        {"\\x", "\\x"},
        {"\\u{1F600}", "\U0001F600"},
        {"\\u{+41}", "A"},
        {"\\u{00000041}", "A"},
        {"\\u{D800}", "\\u{D800}"},
        {"\\u{110000}", "\\u{110000}"},
        {"\\u{100000000}", "\\u{100000000}"},
        {"\\u{}", "\\u{}"},
        {"\\u{+}", "\\u{+}"},
        {"\\u{41", "\\u{41"},
        {"\\u41", "\\u41"},
        {"\\q", "\\q"},
        {"end\\", "end\\"},
        {"\\\\n", "\\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(unescape(c.text), c.result) << c.text;
}

// The id follows the last "::" and the text before it is split on "::": "A::::b" leaves "A::" and
// so the path {"A", ""}, while "::view" gives {""} and a text with no separator gives an empty
// path.
TEST(EventFromAction, SplitsAtTheLastSeparator) {
    using Path = std::vector<std::string>;
    struct Case {
        const char* action;
        Path path;
        const char* id;
    };
    const Case cases[] = {
        {"view", {}, "view"},
        {"A::B::view", {"A", "B"}, "view"},
        {"Action::\"view\"", {"Action"}, "\"view\""},
        {"::view", {""}, "view"},
        {"A::", {"A"}, ""},
        {"A::::b", {"A", ""}, "b"},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        // Besides the split, a new event has timepoint 0, no principal and the kind it was given.
        const auto event = event_from_action(c.action, "request");
        EXPECT_EQ(event.action_path, c.path) << c.action;
        EXPECT_EQ(event.action_id, c.id) << c.action;
        EXPECT_EQ(event.kind, "request");
        EXPECT_EQ(event.timepoint, 0);
        EXPECT_FALSE(event.principal.has_value());
    }
}

// insert_context_field creates the record under the named context entry if it is missing, and a
// second write to the same field replaces the first, so "a" ends as 3.
TEST(EventSetters, InsertFieldsOnlyIntoRecords) {
    TraceEvent event = new_event({}, "view", "request");
    event = insert_context_field(std::move(event), "input", "b", Value::of_long(1));
    event = insert_context_field(std::move(event), "input", "a", Value::of_long(2));
    event = insert_context_field(std::move(event), "input", "a", Value::of_long(3));
    EXPECT_EQ(event.request_context.at("input"),
              Value::of_record({{"a", Value::of_long(3)}, {"b", Value::of_long(1)}}));
    EXPECT_TRUE(event.args.empty());

    // When the named context entry holds something other than a record, here a string, the
    // insertion leaves the whole event unchanged.
    event.request_context.emplace("s", Value::of_str("x"));
    const TraceEvent before = event;
    event = insert_context_field(std::move(event), "s", "f", Value::of_long(1));
    EXPECT_EQ(event, before);

    // insert_arg_field writes to args and leaves request_context as it was.
    event = insert_arg_field(std::move(event), "input", "k", Value::of_bool(true));
    EXPECT_EQ(event.args.at("input"), Value::of_record({{"k", Value::of_bool(true)}}));
}

// A parsed uid sets the principal and is also stored in args as "callerPrincipal"; the resource
// text goes only to "callerResource".
TEST(EventSetters, PrincipalAndResourceComeFromUidTexts) {
    TraceEvent event = new_event({}, "view", "request");
    event = set_principal_from_text(std::move(event), "User::\"alice\"");
    event = set_resource_from_text(std::move(event), "Doc::\"d1\"");
    EXPECT_EQ(event.principal, Value::of_entity("User", "alice"));
    EXPECT_EQ(*event_arg(event, "callerPrincipal"), Value::of_entity("User", "alice"));
    EXPECT_EQ(*event_arg(event, "callerResource"), Value::of_entity("Doc", "d1"));

    // An unparsable text drops the principal but leaves the args alone.
    event = set_principal_from_text(std::move(event), "alice");
    EXPECT_FALSE(event.principal.has_value());
    EXPECT_EQ(*event_arg(event, "callerPrincipal"), Value::of_entity("User", "alice"));

    // On a fresh event a failed parse adds no arg at all.
    TraceEvent fresh = set_principal_from_text(new_event({}, "v", "request"), "nobody");
    EXPECT_FALSE(fresh.principal.has_value());
    EXPECT_TRUE(fresh.args.empty());
}

// entity_attribute finds the entity by its formatted uid and walks the path through nested
// records; "id" and "type" fall back to the uid's parts only when no attribute of that name
// exists, so alice's listed "id" wins.
TEST(EntityAttribute, WalksRecordsAndFallsBackToTypeAndId) {
    TraceEvent event = new_event({}, "view", "request");
    EntityEntry alice;
    alice.attributes.emplace("dept", Value::of_record({{"name", Value::of_str("eng")}}));
    alice.attributes.emplace("id", Value::of_str("listed-id"));
    // Keys are made by format_entity_uid, so the lookup for the id a"b must escape it the same way
    // to find the entry.
    event.entities.emplace(format_entity_uid("User", "alice"), alice);
    EntityEntry quoted;
    quoted.attributes.emplace("n", Value::of_long(1));
    event.entities.emplace(format_entity_uid("User", "a\"b"), quoted);

    using Path = std::vector<std::string>;
    struct Case {
        const char* id;
        Path path;
        std::optional<Value> result;
    };
    const Case cases[] = {
        {"alice", {"dept", "name"}, Value::of_str("eng")},
        {"alice", {"dept"}, Value::of_record({{"name", Value::of_str("eng")}})},
        {"alice", {"dept", "missing"}, std::nullopt},
        {"alice", {"dept", "name", "deeper"}, std::nullopt},
        {"alice", {"id"}, Value::of_str("listed-id")},
        {"alice", {"type"}, Value::of_str("User")},
        {"alice", {}, std::nullopt},
        {"bob", {"id"}, Value::of_str("bob")},
        {"bob", {"type"}, Value::of_str("User")},
        {"bob", {"type", "x"}, std::nullopt},
        {"bob", {"dept"}, std::nullopt},
        {"a\"b", {"n"}, Value::of_long(1)},
    };
    // An entity missing from the map still answers "id" and "type", an empty path gives nothing,
    // and a step past a non-record value gives nullopt.
    for (const auto& c : cases) {
        EXPECT_EQ(entity_attribute(event, "User", c.id, c.path), c.result) << c.id;
    }
}

// Builds `depth` levels of arrays or single-field records around a Long.
Value deeply_nested(std::size_t depth, bool records) {
    // Depth 0 is the Long 7 itself; deeply_nested(2, false) is [[7]] and deeply_nested(2, true) is
    // {k: {k: 7}}.
    Value v = Value::of_long(7);
    for (std::size_t i = 0; i < depth; ++i) {
        if (records) {
            Value::Record r;
            r.emplace("k", std::move(v));
            v = Value::of_record(std::move(r));
        } else {
            Value::Array a;
            a.push_back(std::move(v));
            v = Value::of_array(std::move(a));
        }
    }
    return v;
}

// At 100000 levels on the small stack, the copy, both comparisons and every destructor in this
// body must run iteratively; a call per level would overflow.
TEST(DeepValues, AreCopiedComparedAndDestroyedWithoutRecursion) {
    base::testing::run_with_small_stack([] {
        constexpr std::size_t DEPTH = 100000;
        for (bool records : {false, true}) {
            Value a = deeply_nested(DEPTH, records);
            Value b = a;  // deep copy
            EXPECT_TRUE(a == b);
            EXPECT_TRUE(values_equal(a, b));

            // Change the innermost leaf of the copy: the values now differ.
            Value* inner = &b;
            // The walk follows the only child at each level down to the Long leaf.
            while (inner->has_children()) {
                inner = records ? &inner->if_record()->begin()->second : &inner->if_array()->front();
            }
            *inner = Value::of_decimal("7.0");
            EXPECT_FALSE(a == b);
            EXPECT_FALSE(values_equal(a, b));

            Value c;
            c = a;  // copy assignment
            EXPECT_TRUE(c == a);
            // The move-assignment frees c's old 100000-level copy, which must also unwind without
            // deep recursion.
            c = std::move(b);  // the old deep contents are released
            EXPECT_FALSE(c == a);
            // Moving a value into its own descendant's place keeps it intact.
            Value d = deeply_nested(3, records);
            Value* child = records ? &d.if_record()->begin()->second : &d.if_array()->front();
            d = std::move(*child);
            EXPECT_EQ(d, deeply_nested(2, records));
        }
    });
}

// This width check runs on the normal stack: 1000 records, each holding a one-element array.
TEST(DeepValues, WideValuesCopyAndCompare) {
    Value::Array wide;
    for (int i = 0; i < 1000; ++i) {
        wide.push_back(Value::of_record({{"i", Value::of_long(i)}, {"s", Value::of_array({dec("1.0")})}}));
    }
    const Value a = Value::of_array(std::move(wide));
    const Value b = a;
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace value_test {

// append_equality_key appends to the string, so the key is written into a fresh empty one.
std::string equality_key(const Value& value) {
    std::string key;
    append_equality_key(key, value);
    return key;
}

// The list pairs values whose parts run together alike, such as User with "1" against "User::"
// with "1", and field "ab" against "a" and "b", so the key must mark where each part ends.
TEST(EqualityKey, TwoValuesShareAKeyExactlyWhenTheyAreValuesEqual) {
    // Every pair from this list, both ways: the key decides duplicates for
    // the evaluator, so it must agree with its equality, decimals included.
    const std::vector<Value> values = {
        Value::of_null(), Value::of_bool(true), Value::of_bool(false), Value::of_long(1), Value::of_long(-1),
        Value::of_decimal("1"), Value::of_decimal("1.0"), Value::of_decimal("1.00"), Value::of_decimal("01.0"),
        Value::of_decimal("1.00000"), Value::of_decimal("-0.50"), Value::of_decimal("-0.5"), Value::of_decimal("+1.0"),
        Value::of_decimal("1e5"), Value::of_str("1"), Value::of_str("1.0"), Value::of_str(""), Value::of_str("a:b"),
        Value::of_entity("User", "1"), Value::of_entity("User::", "1"), Value::of_entity("User", ":1"),
        Value::of_array({}), Value::of_array({Value::of_decimal("1.0")}), Value::of_array({Value::of_decimal("1.00")}),
        Value::of_array({Value::of_long(1), Value::of_long(2)}), Value::of_array({Value::of_array({Value::of_long(1)}), Value::of_long(2)}),
        Value::of_array({Value::of_array({Value::of_long(1), Value::of_long(2)})}),
        Value::of_record({}), Value::of_record({{"a", Value::of_long(1)}}), Value::of_record({{"a", Value::of_decimal("2.50")}}),
        Value::of_record({{"a", Value::of_decimal("2.5")}}), Value::of_record({{"a", Value::of_long(1)}, {"b", Value::of_long(2)}}),
        Value::of_record({{"ab", Value::of_long(1)}}), Value::of_record({{"a", Value::of_record({{"b", Value::of_long(1)}})}}),
    };
    for (const Value& a : values) {
        for (const Value& b : values) {
            EXPECT_EQ(equality_key(a) == equality_key(b), values_equal(a, b))
                << equality_key(a) << " / " << equality_key(b);
        }
    }
}

// 20000 nested arrays are keyed on a 64 KiB stack, so writing the key must not recurse once per
// level.
TEST(EqualityKey, DeepValuesAreWrittenWithoutRecursion) {
    Value deep = Value::of_long(7);
    for (int k = 0; k < 20000; ++k) {
        Value::Array elements;
        elements.push_back(std::move(deep));
        deep = Value::of_array(std::move(elements));
    }
    base::testing::run_with_small_stack([&] { EXPECT_FALSE(equality_key(deep).empty()); }, 64 * 1024);
}

// Element pools of one kind each, and one of every kind: decimals written
// several ways, entities of two types, records, and arrays (ordered) as
// elements.
std::vector<std::vector<Value>> set_element_pools() {
    // Each pool holds one kind, and some members are equal without being identical: the decimals
    // 1.5, 1.50 and 1.5000, and records holding them; [1,2] and [2,1] stay distinct because arrays
    // as elements keep their order.
    std::vector<std::vector<Value>> pools = {
        {Value::of_str(""), Value::of_str("a"), Value::of_str("b"), Value::of_str("ab"), Value::of_str("B")},
        {Value::of_long(-2), Value::of_long(0), Value::of_long(1), Value::of_long(10), Value::of_long(-10)},
        {Value::of_bool(true), Value::of_bool(false)},
        {Value::of_entity("User", "a"), Value::of_entity("User", "b"), Value::of_entity("Doc", "a"),
         Value::of_entity("User::", "a")},
        {dec("1.5"), dec("1.50"), dec("1.5000"), dec("-1.5"), dec("2.0"), dec("2.00"), dec("0.0"), dec("-0.0")},
        {Value::of_record({{"a", Value::of_long(1)}}), Value::of_record({{"a", Value::of_long(2)}}),
         Value::of_record({{"a", dec("1.5")}}), Value::of_record({{"a", dec("1.50")}}), Value::of_record({}),
         Value::of_array({Value::of_long(1), Value::of_long(2)}), Value::of_array({Value::of_long(2), Value::of_long(1)})},
    };
    std::vector<Value> every;
    for (const auto& pool : pools) every.insert(every.end(), pool.begin(), pool.end());
    // The combined pool is added last, so mixed-kind sets are drawn as well.
    pools.push_back(std::move(every));
    return pools;
}

// Set equality as written down: each element of either has an equal one in
// the other.
bool same_elements(const Value::Array& a, const Value::Array& b) {
    // A quadratic reference built only on values_equal, independent of how canonical_set hashes or
    // sorts.
    const auto within = [](const Value::Array& some, const Value::Array& all) {
        return std::all_of(some.begin(), some.end(), [&](const Value& x) {
            return std::any_of(all.begin(), all.end(), [&](const Value& y) { return values_equal(x, y); });
        });
    };
    return within(a, b) && within(b, a);
}

// When b is a's shuffle plus a repeat, the two sets hold the same elements; otherwise b is drawn
// on its own and may or may not match.
TEST(CanonicalSet, EqualSetsGetOneValueAndDifferentSetsStayApart) {
    // Seeded: random sets, half of them the first one reordered with
    // repeats added, compared by their canonical forms and as written down.
    std::mt19937 random(20261214);
    const auto pools = set_element_pools();
    for (int trial = 0; trial < 20000; ++trial) {
        const auto& pool = pools[random() % pools.size()];
        const auto pick = [&] { return pool[random() % pool.size()]; };
        Value::Array a;
        for (std::size_t n = random() % 7; n > 0; --n) a.push_back(pick());
        Value::Array b;
        const bool reordered = random() % 2 == 0;
        if (reordered) {
            b = a;
            std::shuffle(b.begin(), b.end(), random);
            // The extra element repeats one of a's own, so the canonical form must drop it.
            if (!a.empty()) b.push_back(a[random() % a.size()]);
        } else {
            for (std::size_t n = random() % 7; n > 0; --n) b.push_back(pick());
        }
        Value::Array canonical_a = a;
        Value::Array canonical_b = b;
        canonical_set(canonical_a);
        canonical_set(canonical_b);
        SCOPED_TRACE(equality_key(Value::of_array(a)) + " / " + equality_key(Value::of_array(b)));
        // Canonical forms compare equal under values_equal exactly when the inputs are equal as
        // sets.
        EXPECT_EQ(values_equal(Value::of_array(canonical_a), Value::of_array(canonical_b)), same_elements(a, b));
        // The same elements in another order, with repeats, are one value to
        // the letter: the same spellings too.
        if (reordered) EXPECT_EQ(canonical_a, canonical_b);
        EXPECT_TRUE(same_elements(canonical_a, a));
        for (std::size_t i = 0; i < canonical_a.size(); ++i) {
            for (std::size_t j = i + 1; j < canonical_a.size(); ++j) {
                EXPECT_FALSE(values_equal(canonical_a[i], canonical_a[j])) << "a repeat kept";
            }
        }
        // Applying canonical_set again changes nothing.
        Value::Array again = canonical_a;
        canonical_set(again);
        EXPECT_EQ(again, canonical_a);
    }
}

TEST(CanonicalSet, RepeatedContainersReadAsTheirDistinctValues) {
    // Seeded: large sets of containers that repeat, as a request sends many
    // copies of a few records or sets. Equal elements are found by a hash
    // made once each; the result must be what the same set gives written
    // with no repeated element, and in any other order.
    std::mt19937 random(20261215);
    const auto pools = set_element_pools();
    std::vector<Value> containers;
    for (const auto& pool : pools) {
        for (const Value& value : pool) {
            if (value.if_record() != nullptr || value.if_array() != nullptr) containers.push_back(value);
        }
    }
    // Nested once more: sets of them, and records holding them.
    const std::size_t plain = containers.size();
    for (std::size_t i = 0; i + 1 < plain; i += 2) {
        containers.push_back(Value::of_array({containers[i], containers[i + 1]}));
        containers.push_back(Value::of_record({{"x", containers[i]}, {"y", dec(i % 4 == 0 ? "1.0" : "1.00")}}));
    }
    for (int trial = 0; trial < 300; ++trial) {
        Value::Array written;
        // 20 to 319 draws from a few dozen containers, so most elements are repeats.
        for (std::size_t n = 20 + random() % 300; n > 0; --n) written.push_back(containers[random() % containers.size()]);
        Value::Array once;
        // std::find uses ==, so once drops only exact repeats; differently spelled equal records
        // stay in it, and canonical_set must still merge them.
        for (const Value& value : written) {
            if (std::find(once.begin(), once.end(), value) == once.end()) once.push_back(value);
        }
        Value::Array shuffled = written;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        Value::Array canonical = written;
        canonical_set(canonical);
        canonical_set(once);
        canonical_set(shuffled);
        EXPECT_EQ(canonical, once);
        EXPECT_EQ(canonical, shuffled);
        EXPECT_TRUE(same_elements(canonical, written));
        for (std::size_t i = 0; i < canonical.size(); ++i) {
            for (std::size_t j = i + 1; j < canonical.size(); ++j) {
                EXPECT_FALSE(values_equal(canonical[i], canonical[j])) << "a repeat kept";
            }
        }
    }
}

// In these cases the kept spelling is the shortest: 1.5 from 1.50, 1.5 and 1.5000, and 2.0 from
// 2.0 and 2.00.
TEST(CanonicalSet, EqualElementsKeepOneSpellingWhateverTheOrderWritten) {
    // Of equal decimals the least text stays, in every order they come in,
    // also inside records.
    const auto record = [](const char* text) { return Value::of_record({{"a", dec(text)}}); };
    const std::vector<std::pair<Value::Array, Value::Array>> cases = {
        {{dec("2.0"), dec("1.50"), dec("1.5"), dec("2.00")}, {dec("1.5"), dec("2.0")}},
        {{record("1.50"), record("1.5"), record("1.5000")}, {record("1.5")}},
    };
    for (const auto& [written, expected] : cases) {
        // The indices start sorted, so next_permutation runs through every order: 24 for the first
        // case and 6 for the second.
        std::vector<std::size_t> indices(written.size());
        std::iota(indices.begin(), indices.end(), std::size_t{0});
        do {
            Value::Array elements;
            for (std::size_t i : indices) elements.push_back(written[i]);
            canonical_set(elements);
            EXPECT_EQ(elements, expected);
        } while (std::next_permutation(indices.begin(), indices.end()));
    }
}

// read_extension parses each text into an extension value; after canonical_set each value must be
// strictly less than the next under the extension's own operator<, so values that order counts as
// the same may appear only once.
TEST(CanonicalSet, ExtensionValuesTakeThePolicyEnginesOrder) {
    // Seeded: sets of addresses, instants and durations come out in the
    // order the policy engine holds them in, each value once, so the engine
    // takes them as they are.
    const std::vector<std::pair<std::string_view, std::vector<std::string>>> pools = {
        {"ipaddr", {"10.0.0.1", "9.0.0.1", "10.0.0.0/8", "::1", "10.0.0.1/32", "192.168.0.1", "::ffff:102:304"}},
        {"datetime", {"2024-01-01", "1969-12-31", "2024-01-01T00:00:00Z", "0001-01-01", "2024-01-01T00:00:00.001Z"}},
        {"duration", {"1h", "-1h", "60m", "1ms", "-2d", "0ms"}},
    };
    std::mt19937 random(20261215);
    for (int trial = 0; trial < 3000; ++trial) {
        const auto& [type, texts] = pools[random() % pools.size()];
        Value::Array elements;
        for (std::size_t n = random() % 8; n > 0; --n) {
            auto value = read_extension(Value::of_str(texts[random() % texts.size()]), type);
            ASSERT_TRUE(value.has_value());
            elements.push_back(*std::move(value));
        }
        canonical_set(elements);
        for (std::size_t i = 1; i < elements.size(); ++i) {
            EXPECT_TRUE(elements[i - 1].if_extension()->value() < elements[i].if_extension()->value())
                << elements[i - 1].if_extension()->text() << " / " << elements[i].if_extension()->text();
        }
    }
}

// The chains differ only at their 20000-deep bottom, so ordering them and merging the two chain(2)
// copies must reach the leaves without recursion on a 64 KiB stack.
TEST(CanonicalSet, DeepSetsAreOrderedWithoutRecursion) {
    // Chains of one-element sets that differ only at the bottom.
    const auto chain = [](std::int64_t bottom) {
        Value deep = Value::of_long(bottom);
        for (int k = 0; k < 20000; ++k) {
            Value::Array elements;
            elements.push_back(std::move(deep));
            deep = Value::of_array(std::move(elements));
        }
        return deep;
    };
    Value::Array elements = {chain(2), chain(1), chain(2)};
    base::testing::run_with_small_stack([&] { canonical_set(elements); }, 64 * 1024);
    // Three inputs with one repeat leave two elements, chain(1) before chain(2).
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_TRUE(values_equal(elements[0], chain(1)));
    EXPECT_TRUE(values_equal(elements[1], chain(2)));
}

}  // namespace
}  // namespace kestrum
