// The compile environment: builder options, their defaults, the blank
// event-schema refusal, and the byte-order-mark strip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "defaults.h"
#include "event_schema/parse.h"
#include "service_schema/service_schema.h"

namespace kestrum {
namespace service_schema_test {

// The default schema holds the built-in event schema (three events), the built-in macro library,
// and no provider declarations.
TEST(ServiceSchema, DefaultHoldsTheBuiltInTexts) {
    const ServiceSchema schema = default_service_schema();
    auto expected_events = parse_event_schema(DEFAULT_EVENT_SCHEMA);
    ASSERT_TRUE(expected_events.has_value());
    EXPECT_EQ(schema.event_schema, *expected_events);
    EXPECT_EQ(schema.event_schema.events.size(), 3u);
    EXPECT_EQ(schema.macro_library, DEFAULT_MACROS);
    EXPECT_FALSE(schema.provider_declarations.has_value());

    // A builder with no settings must build exactly the default schema.
    auto built = build_service_schema(SchemaBuilder{});
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(*built, schema);
}

TEST(ServiceSchema, BlankCustomEventSchemaIsRefused) {
    // Whitespace of any kind counts as blank, and the last case's non-ASCII bytes must also be
    // refused as blank. Each case gives the same message and the `EventSchema` kind.
    for (const std::string text : {"", " ", "\n\t \r\n", "\xE2\x80\x83\xC2\xA0\n"}) {
        auto built = SchemaBuilder{}.event_schema_str(text).build();
        ASSERT_FALSE(built.has_value()) << text;
        EXPECT_EQ(built.error().kind(), Error::Kind::EventSchema);
        EXPECT_EQ(built.error().display(),
                  "event schema error: event_schema_str was given an empty event schema, which declares no events "
                  "(so authorization could never run); omit event_schema_str to use the default request/response "
                  "schema, or pass a schema that declares a `decision` event");
    }
}

// The text is parsed when the builder builds. The schema is accepted even though it declares no
// `decision` event.
TEST(ServiceSchema, CustomEventSchemaIsParsedOnce) {
    // No decision event: only blankness is refused.
    auto built = SchemaBuilder{}.event_schema_str("event <A>::seen { n: Long, }").build();
    ASSERT_TRUE(built.has_value()) << built.error().display();
    EXPECT_EQ(built->event_schema.events.size(), 1u);

    // A syntax error is also of the `EventSchema` kind. Its text nests the parser's message under
    // both prefixes.
    auto broken = SchemaBuilder{}.event_schema_str("event <A>::seen {").build();
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind(), Error::Kind::EventSchema);
    EXPECT_TRUE(broken.error().display().starts_with("event schema error: event schema parse error: "))
        << broken.error().display();
}

TEST(ServiceSchema, LaterSettingReplacesTheFormer) {
    SchemaBuilder builder;
    // The blank schema `"   "` is replaced before `build`, so it is never refused. Blankness is
    // judged only on the last setting.
    builder.event_schema_str("   ").event_schema_str("event <A>::x { }");
    // The empty library set last wins over both `"one"` and the default.
    builder.macros_str("one").macros_str("");
    ProviderDeclarations declarations;
    declarations["ns::p"] = ProviderDeclaration{};
    builder.provider_declarations(declarations);
    // `build` is called on an rvalue, so the builder is moved from and not used after.
    auto built = std::move(builder).build();
    ASSERT_TRUE(built.has_value()) << built.error().display();
    EXPECT_EQ(built->macro_library, "");  // an empty library stays empty: it replaces the default
    ASSERT_TRUE(built->provider_declarations.has_value());
    EXPECT_EQ(built->provider_declarations->count("ns::p"), 1u);
}

// Exactly one leading three-byte mark is removed. A second mark stays, a trailing mark stays, and
// an incomplete two-byte prefix is left unchanged. Every case here yields a value.
TEST(ServiceSchema, StripBomRemovesOneLeadingMark) {
    struct Case {
        std::string text;
        std::string stripped;
    };
    const std::vector<Case> cases = {
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"},
        {"\xEF\xBB\xBF" "entity A;", "entity A;"},
        {"entity A;\xEF\xBB\xBF", "entity A;\xEF\xBB\xBF"},
        {"\xEF\xBB", "\xEF\xBB"},
        {"", ""},
        {"x", "x"},
    };
    for (const Case& c : cases) {
        auto stripped = strip_bom(c.text);
        ASSERT_TRUE(stripped.has_value());
        EXPECT_EQ(*stripped, c.stripped);
    }
}

}  // namespace
}  // namespace kestrum
