/*
 * Tests the event schema reader. parse_event_schema turns schema text into declarations, and
 * print_event_schema renders them as an s-expression, so accepted inputs are checked by their
 * printed form. Rejected inputs are checked by exact message. Grammar failures must carry the raw
 * grammar's display text after one byte order mark is removed, and spans are counted from after
 * that mark. The default schema and macro library are pinned by content. Hand-built rule matches
 * drive build_field_decl and build_selector into their internal-error stops.
 */
#include <gtest/gtest.h>

#include "base/internal_error.h"
#include "defaults.h"
#include "event_schema/grammar.h"
#include "event_schema/parse.h"

namespace kestrum {
namespace event_schema_test {

// The "error: " prefix makes a rejected input in an accept table show its message in the failed
// comparison.
std::string read(std::string_view text) {
    auto schema = parse_event_schema(text);
    if (!schema) return "error: " + schema.error();
    return print_event_schema(*schema);
}

TEST(EventSchemaReader, ReadsTheLanguage) {
    struct Case {
        std::string text;
        std::string printed;
    };
    // Blank, comment-only and mark-only texts all read as an empty schema. Amounts drop leading
    // zeros (007m prints 7m). 9223372036854775807s is the largest signed 64-bit seconds count.
    // 106751991167300d is 9223372036854720000 seconds and still fits. A `= context.x` pin prints
    // as `(pin context x)`, while any other path prints as a scope pin with its full path.
    const Case cases[] = {
        {"", "(schema)"},
        {"  // only a comment\n\t\r\n", "(schema)"},
        {"\xEF\xBB\xBF", "(schema)"},
        {"max_window = 24h", "(schema (max_window 24h))"},
        {"max_window = 24 h", "(schema (max_window 24h))"},
        {"max_window=24h", "(schema (max_window 24h))"},
        {"max_window = 007m", "(schema (max_window 7m))"},
        {"max_window = 9223372036854775807s", "(schema (max_window 9223372036854775807s))"},
        {"max_window = 106751991167300d", "(schema (max_window 106751991167300d))"},
        {"event <A>::request {}", "(schema (event <A> request))"},
        {"event <A>::request { a: String, }", "(schema (event <A> request (field a String)))"},
        {"decision event <Act>::go { ...inputs(Act), ...outputs(Act) }",
         "(schema (decision-event <Act> go (spread inputs) (spread outputs)))"},
        {"event <A>::e { ...principalType(A), x: inputs(A), y: resourceType(A) }",
         "(schema (event <A> e (spread principalType) (field x (inputs)) (field y "
         "(resourceType))))"},
        {"event <A>::e { t: Ns::Sub::Type }", "(schema (event <A> e (field t Ns::Sub::Type)))"},
        {"event <A>::e { pin: String }", "(schema (event <A> e (field pin String)))"},
        {"event <A>::e { pin pin: String = context.pin }",
         "(schema (event <A> e (field pin String (pin context pin))))"},
        {"event <A>::e { pin owner: String = resource.owner.id }",
         "(schema (event <A> e (field owner String (pin scope resource.owner.id))))"},
        {"event <A>::e { pin p: principalType(A) = principal }",
         "(schema (event <A> e (field p (principalType) (pin scope principal))))"},
        {"event <A>::e { a: { b: { c: Long } } }",
         "(schema (event <A> e (field a (record (field b (record (field c Long)))))))"},
        // A record without fields is an empty record.
        {"event <A>::e { a: {}, b: { c: {} } }",
         "(schema (event <A> e (field a (record)) (field b (record (field c (record))))))"},
        // Two declarations of one kind are both kept.
        {"event <A>::e {} event <B>::e {}", "(schema (event <A> e) (event <B> e))"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text), c.printed) << c.text;
}

TEST(EventSchemaReader, EveryMessage) {
    struct Case {
        std::string text;
        std::string message;
    };
    // One day past the last accepted amount, 106751991167301d is 9223372036854806400 seconds,
    // which exceeds the signed 64-bit maximum. 9223372036854775808s fails earlier, because the
    // amount itself does not fit. Binder checks reach selectors inside spreads and inside field
    // types at any record depth.
    const Case cases[] = {
        {"max_window = 0s",
         "max_window must be greater than zero; a zero window would forbid every temporal "
         "`within` clause. Omit `max_window` to use the default cap, or set a positive interval "
         "like `max_window = 24h`"},
        {"max_window = 000d",
         "max_window must be greater than zero; a zero window would forbid every temporal "
         "`within` clause. Omit `max_window` to use the default cap, or set a positive interval "
         "like `max_window = 24h`"},
        {"max_window = 9223372036854775808s",
         "max_window amount `9223372036854775808` is out of range"},
        {"max_window = 99999999999999999999999999h",
         "max_window amount `99999999999999999999999999` is out of range"},
        // The amount fits but its length in seconds does not.
        {"max_window = 9223372036854775807d",
         "max_window `9223372036854775807d` is out of range: its length in seconds does not fit a "
         "signed 64-bit integer; set a shorter interval like `max_window = 24h`"},
        {"max_window = 106751991167301d",
         "max_window `106751991167301d` is out of range: its length in seconds does not fit a "
         "signed 64-bit integer; set a shorter interval like `max_window = 24h`"},
        {"event <A>::e { ...inputs(B) }",
         "in spread: selector argument `B` does not name the declared action binder `A` (write "
         "`A`)"},
        {"event <A>::e { x: principalType(B) }",
         "in field type: selector argument `B` does not name the declared action binder `A` "
         "(write `A`)"},
        {"event <A>::e { a: { b: { x: resourceType(AA) } } }",
         "in field type: selector argument `AA` does not name the declared action binder `A` "
         "(write `A`)"},
        {"event <A>::e { pin who: String }",
         "pinned field `who` is missing its pin value; write `pin who: <type> = "
         "context.<...>`"},
        {"event <A>::e { pin user: { id: String } = context.user }",
         "field `user` is a record group and cannot be pinned; pin a leaf field inside it "
         "instead"},
        {"event <A>::e { pin user: {} = context.user }",
         "field `user` is a record group and cannot be pinned; pin a leaf field inside it "
         "instead"},
        {"event <A>::e { who: String = principal }",
         "field `who` has a `= context.<...>` value but is not marked `pin`; write `pin who: "
         "<type> = …`"},
        {"event <A>::e { u: { who: String = context.w } }",
         "field `who` has a `= context.<...>` value but is not marked `pin`; write `pin who: "
         "<type> = …`"},
        // The first failure in source order wins.
        {"event <A>::e { pin a: String } event <A>::f { ...inputs(B) }",
         "pinned field `a` is missing its pin value; write `pin a: <type> = context.<...>`"},
    };
    for (const auto& c : cases) {
        const auto result = parse_event_schema(c.text);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error(), c.message) << c.text;
    }
}

// Cases are declaration order, a repeated max_window, an unclosed body, a negative amount, a
// missing comma, two marks, an embedded NUL byte and an invalid UTF-8 byte. The NUL case passes
// length 27 so the string keeps its byte after the NUL.
TEST(EventSchemaReader, GrammarFailuresCarryTheRuntimeText) {
    const std::string cases[] = {
        "event <A>::e {} max_window = 1h",
        "max_window = 1h max_window = 2h",
        "event <A>::e { a: String",
        "max_window = -1h",
        "event <A>::e { a: String b: Long }",
        "\xEF\xBB\xBF\xEF\xBB\xBF",
        std::string("event <A>::e { a\0: String }", 27),
        "event <A>::e { \xff: String }",
    };
    for (const auto& text : cases) {
        const auto result = parse_event_schema(text);
        ASSERT_FALSE(result.has_value()) << text;
        std::string_view bom_free = text;
        // Only one mark is removed, matching what the reader hands the grammar, so the double-mark
        // text fails in both.
        if (bom_free.starts_with("\xEF\xBB\xBF")) bom_free.remove_prefix(3);
        // parse_event_schema's message must be exactly this grammar error's display text with the
        // reader's prefix.
        const auto grammar = EventSchemaGrammar::parse(EventSchemaRule::schema_entry, bom_free);
        ASSERT_FALSE(grammar.has_value()) << text;
        EXPECT_EQ(result.error(), "event schema parse error: " + grammar.error().display_text);
    }
    const auto late = parse_event_schema("event <A>::e {}\nmax_window = 1h");
    EXPECT_TRUE(late.error().starts_with(
        "event schema parse error:  --> 2:1\n  |\n2 | max_window = 1h\n  | ^---\n  |\n  = "))
        << late.error();
}

// The event spans the whole text after the 3-byte mark: start 0 and end size minus 3. The field
// and pin spans index into that mark-free body.
TEST(EventSchemaReader, SpansCountAfterTheByteOrderMark) {
    const std::string text = "\xEF\xBB\xBF" "event <A>::e { pin a: Long = context.a.b }";
    const auto schema = parse_event_schema(text);
    ASSERT_TRUE(schema.has_value()) << schema.error();
    const EventDecl& event = schema->events.at(0);
    EXPECT_EQ(event.start, 0u);
    EXPECT_EQ(event.end, text.size() - 3);
    const auto& field = std::get<NamedField>(event.fields.at(0).value);
    const std::string_view body(text.data() + 3, text.size() - 3);
    EXPECT_EQ(body.substr(field.start, 6), "pin a:");
    ASSERT_TRUE(field.pin.has_value());
    EXPECT_EQ(body.substr(field.pin->start, 13), "= context.a.b");
    EXPECT_EQ(field.pin->path, (std::vector<std::string>{"a", "b"}));
}

TEST(EventSchemaReader, DeepRecordsFailCleanly) {
    // Nesting far beyond any real schema ends in a grammar error, not a crash.
    std::string text = "event <A>::e { ";
    // 100000 nested records must end in a grammar error rather than exhausting the stack.
    for (int i = 0; i < 100000; ++i) text += "a: { ";
    text += "b: Long";
    for (int i = 0; i < 100000; ++i) text += " }";
    text += " }";
    const auto result = parse_event_schema(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("event schema parse error: ")) << result.error();
}

TEST(DefaultEventSchema, ReadsIntoRequestResponseAndError) {
    // The byte size pins the default schema text, so any edit to it must update this test.
    EXPECT_EQ(DEFAULT_EVENT_SCHEMA.size(), 929u);
    const auto schema = parse_event_schema(DEFAULT_EVENT_SCHEMA);
    ASSERT_TRUE(schema.has_value()) << schema.error();
    // All three default events share these four named fields. callerPrincipal is pinned to the
    // scope's principal.
    const std::string named =
        "(field callerPrincipal (principalType) (pin scope principal)) (field callerResource "
        "(resourceType)) (field requestId String) (field sessionId String)";
    EXPECT_EQ(print_event_schema(*schema),
              "(schema (decision-event <A> request (spread inputs) " + named +
                  ") (event <A> response (spread inputs) (spread outputs) " + named +
                  ") (event <A> error (spread inputs) " + named + "))");
    // The default schema sets no window cap.
    EXPECT_FALSE(schema->max_window.has_value());
    const EventSchemaDef copy = *schema;
    EXPECT_EQ(copy, *schema);
}

TEST(DefaultMacros, HoldTheFourLibraryMacros) {
    for (const char* def : {"def temporal count_within(?w, ?s) {",
                            "def temporal sum_within(?a, ?w, ?body) {",
                            "def temporal count_distinct_within(?k, ?w, ?s) {",
                            "def temporal bind(?n, ?A, ?B) {"}) {
        EXPECT_NE(DEFAULT_MACROS.find(def), std::string_view::npos) << def;
    }
    // bind's body is the library's last text, ending the definition with `};` and a newline.
    EXPECT_TRUE(DEFAULT_MACROS.ends_with("    exists (?n: Long). (?A == ?n && ?B)\n};\n"));
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace event_schema_test {

// Shapes the grammar never yields stop with internal errors naming the rule.
peg::RuleMatch m(EventSchemaRule rule, std::vector<peg::RuleMatch> children = {}) {
    // The match has rule number `rule` with a zero span. Together with an empty text, this lets
    // builders run on shapes the grammar cannot produce.
    return peg::RuleMatch{static_cast<std::uint16_t>(rule), 0, 0, std::move(children)};
}

// Returns the internal error's message, or "(no stop)" when f returns normally. Exceptions of
// other types pass through.
std::string stop_message(auto&& f) {
    try {
        f();
    } catch (const base::InternalError& e) {
        return e.message();
    }
    return "(no stop)";
}

TEST(EventSchemaReader, ImpossibleShapesStopWithInternalErrors) {
    using R = EventSchemaRule;
    const std::string_view text;
    // Each tree breaks one expectation of the builder. Missing parts stop with a message naming
    // the part; an unknown child rule stops with the unreachable-code message naming that rule.
    const std::pair<peg::RuleMatch, std::string> fields[] = {
        {m(R::field), "field has one child"},
        {m(R::field, {m(R::ident)}),
         "internal error: entered unreachable code: unexpected field child: ident"},
        {m(R::field, {m(R::spread, {m(R::binder_ref)})}), "spread has a selector"},
        {m(R::field, {m(R::named_field, {m(R::ident)})}), "named_field has a type"},
        {m(R::field, {m(R::named_field, {m(R::ident), m(R::type_expr)})}),
         "type_expr has one child"},
        {m(R::field, {m(R::named_field, {m(R::ident), m(R::type_expr, {m(R::integer)})})}),
         "internal error: entered unreachable code: unexpected type_expr child: integer"},
        {m(R::field,
           {m(R::named_field, {m(R::ident), m(R::type_expr, {m(R::selector_call)})})}),
         "selector_call has a selector"},
        {m(R::field, {m(R::named_field, {m(R::ident), m(R::type_expr, {m(R::concrete_type)}),
                                         m(R::pin_rhs)})}),
         "pin_rhs has a pin_scope or pin_context"},
    };
    for (const auto& [field, message] : fields) {
        EXPECT_EQ(stop_message([&] { (void)build_field_decl(field, "", text); }), message);
    }
    EXPECT_EQ(stop_message([&] { (void)build_selector(m(R::selector)); }), "selector child");
    EXPECT_EQ(stop_message([&] { (void)build_selector(m(R::selector, {m(R::kw_pin)})); }),
              "internal error: entered unreachable code: unexpected selector child: kw_pin");
}

}  // namespace
}  // namespace kestrum
