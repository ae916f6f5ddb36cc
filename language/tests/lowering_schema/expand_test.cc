/*
 * Checks the expansion of an event schema against a Cedar action schema. Each event declaration is
 * produced once per action. Its selectors `principalType`, `resourceType`, `inputs` and `outputs`
 * become entity-type lists or field groups taken from that action's appliesTo and context. The
 * result also carries pins and the maximum window. `events` parses event-schema text, `expand`
 * renders a whole expansion as text, and `find_event` picks one event by action and kind. Later
 * tests cover the error messages, the caps on depth, fan-out and total fields, output order, path
 * flattening and ordering, and type labels.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "defaults.h"
#include "event_schema/expand.h"
#include "event_schema/parse.h"

namespace kestrum {
namespace expand_test {

// A parse error is a test failure and yields an empty schema, so the expansion that follows still
// runs and the test reports as one failure.
EventSchemaDef events(std::string_view text) {
    auto schema = parse_event_schema(text);
    EXPECT_TRUE(schema.has_value()) << (schema ? "" : schema.error());
    return schema ? *schema : EventSchemaDef{};
}

// The expansion as one line per event, or "error: <message>".
std::string expand(std::string_view event_schema, std::string_view cedar_schema) {
    auto expanded = expand_event_schema(events(event_schema), cedar_schema);
    if (!expanded) return "error: " + expanded.error();
    std::string out;
    for (const ExpandedEvent& event : expanded->events) out += print_expanded_event(event) + "\n";
    return out;
}

// Returns the first event matching both action id and kind, or nullptr when none does.
const ExpandedEvent* find_event(const ExpandedEventSchema& schema, std::string_view action, std::string_view kind) {
    for (const auto& event : schema.events)
        if (event.action_id == action && event.kind == kind) return &event;
    return nullptr;
}

constexpr std::string_view ACME = R"(
namespace Acme {
  entity User;
  entity Doc;
  action view appliesTo {
    principal: [User],
    resource: [Doc],
    context: { input: { amount: Long, tags: Set<String> } }
  };
}
)";

TEST(EventSchemaExpansion, DefaultSchemaAgainstSmallCedarSchema) {
    // The default schema gives three events for the single action: a request marked as a decision,
    // a response and an error, with a 24-hour window unless the schema sets one.
    auto expanded = expand_event_schema(events(DEFAULT_EVENT_SCHEMA), ACME);
    ASSERT_TRUE(expanded.has_value()) << expanded.error();
    ASSERT_EQ(expanded->events.size(), 3u);
    EXPECT_EQ(expanded->max_window, (Interval{24, TimeUnit::h}));

    const ExpandedEvent* response = find_event(*expanded, "view", "response");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->action_path, (std::vector<std::string>{"Acme", "Action"}));
    EXPECT_FALSE(response->decision);
    // `inputs` copies the attributes of the context's `input` record. `output` is an empty group
    // because this context has no `output`.
    ExpandedFieldMap input{{"amount", ExpandedField::of_type("Long")},
                           {"tags", ExpandedField::of_type("Set<String>")}};
    ExpandedFieldMap fields{{"callerPrincipal", ExpandedField::of_entity_types({"User"})},
                            {"callerResource", ExpandedField::of_entity_types({"Doc"})},
                            {"input", ExpandedField::of_group(input)},
                            {"output", ExpandedField::of_group({})},
                            {"requestId", ExpandedField::of_type("String")},
                            {"sessionId", ExpandedField::of_type("String")}};
    EXPECT_EQ(response->fields, fields);
    EXPECT_EQ(response->pins, (std::vector<EventPin>{{{"callerPrincipal"}, {"principal"}, PinTarget::Scope}}));

    // The printed form is the decision marker, the action uid, the kind, the fields in name order
    // with nested groups in braces, and then the pins.
    EXPECT_EQ(print_expanded_event(expanded->events[0]),
              "(decision Acme::Action::\"view\" request {callerPrincipal: [User] callerResource: [Doc] "
              "input: {amount: Long tags: Set<String>} requestId: String sessionId: String} "
              "(pin callerPrincipal = principal))");
    EXPECT_EQ(expanded->events[1].kind, "response");
    EXPECT_EQ(expanded->events[2].kind, "error");
    // Only the response gets the `output` group.
    EXPECT_FALSE(find_event(*expanded, "view", "error")->fields.contains("output"));
}

TEST(EventSchemaExpansion, Messages) {
    struct Case {
        std::string event_schema;
        std::string cedar_schema;
        std::string message;
    };
    const std::string view = "entity U; action view appliesTo { principal: U, resource: U, context: {} };";
    // Builds a schema whose single action has a context with `input` of the given type, after any
    // extra declarations.
    auto with_input = [](std::string decls, std::string input) {
        return "entity U; " + decls + " action view appliesTo { principal: U, resource: U, context: { input: " +
               input + " } };";
    };
    // A spread and a named field may not share a name in either order, and two spreads of the same
    // selector collide too. Names must be unique within each record level, nested groups included.
    // A self-containing record and an alias cycle both stop at the 64-alias limit. An unknown type
    // in a declared namespace is an error.
    const Case cases[] = {
        {"event <A>::request {}", "entity U; action", "parse action schema: "},
        {"event <A>::request { ...principalType(A) }", view,
         "selector `principalType` cannot be spread (it yields entity types, not a field record); use it as a "
         "field type instead"},
        {"event <A>::request { ...resourceType(A) }", view,
         "selector `resourceType` cannot be spread (it yields entity types, not a field record); use it as a "
         "field type instead"},
        {"event <A>::request { x: inputs(A) }", view,
         "selector `inputs` cannot be used as a field type (it yields a field record, not a type); spread it with "
         "`...` instead"},
        {"event <A>::request { x: outputs(A) }", view,
         "selector `outputs` cannot be used as a field type (it yields a field record, not a type); spread it "
         "with `...` instead"},
        {"event <A>::request { input: String, ...inputs(A) }", view,
         "the `input` field group produced by `...inputs(A)` (on `view::request`) collides with another field "
         "named `input`; a spread group and a named field may not share a name"},
        {"event <A>::request { ...inputs(A), ...inputs(A) }", view,
         "the `input` field group produced by `...inputs(A)` (on `view::request`) collides with another field "
         "named `input`; a spread group and a named field may not share a name"},
        {"event <Act>::done { output: Long, ...outputs(Act) }", view,
         "the `output` field group produced by `...outputs(A)` (on `view::done`) collides with another field "
         "named `output`; a spread group and a named field may not share a name"},
        {"event <A>::request { ...inputs(A), input: String }", view,
         "event-schema field `input` (injected on `view::request`) collides with the `input` field group "
         "produced by a spread; a named field may not shadow a spread group"},
        {"event <A>::request { a: String, a: Long }", view,
         "event-schema field `a` is defined more than once on `view::request`; field names must be unique at "
         "each level"},
        {"event <A>::request { g: { a: String, a: Long } }", view,
         "event-schema field `a` is defined more than once on `view::request`; field names must be unique at "
         "each level"},
        {"event <A>::request { ...inputs(A) }", with_input("type Node = { next: Node };", "Node"),
         "event-schema field type aliases through more than 64 common types; the action schema likely has a "
         "cyclic type definition"},
        {"event <A>::request { ...inputs(A) }", with_input("type A = B; type B = A;", "{ x: A }"),
         "event-schema field type aliases through more than 64 common types; the action schema likely has a "
         "cyclic type definition"},
        {"event <A>::request { ...inputs(A) }", "namespace Other { entity E; } " + with_input("", "{ t: Other::Thing }"),
         "type reference `Other::Thing` does not resolve to a declared common type"},
    };
    for (const Case& c : cases) {
        auto expanded = expand_event_schema(events(c.event_schema), c.cedar_schema);
        ASSERT_FALSE(expanded.has_value()) << c.event_schema << " / " << c.cedar_schema;
        // A message ending in `: ` is only a prefix; the rest is the action-schema reader's own
        // text.
        if (c.message.ends_with(": "))
            EXPECT_TRUE(expanded.error().starts_with(c.message)) << expanded.error();
        else
            EXPECT_EQ(expanded.error(), c.message) << c.event_schema << " / " << c.cedar_schema;
    }
}

// Names that schema text cannot write, in a fragment built in memory.
TEST(EventSchemaExpansion, ReferencesSchemaTextCannotWrite) {
    // Parses a small fragment, then swaps `go`'s input for a record whose attribute `t` has the
    // given type, so names the text reader would reject still reach the expander.
    auto expand_input = [](cedar::SchemaType type) {
        auto fragment = cedar::parse_schema_text(
            "entity U; action go appliesTo { principal: U, resource: U, context: { input: {} } };");
        EXPECT_TRUE(fragment.has_value());
        cedar::SchemaType input = cedar::SchemaType::record();
        input.attributes["t"] = cedar::AttributeType{std::move(type), true, {}};
        fragment->find_namespace("")->actions.at("go").applies_to->context.attributes["input"] =
            cedar::AttributeType{std::move(input), true, {}};
        return expand_event_schema(events("event <A>::e { ...inputs(A) }"), *fragment);
    };
    using K = cedar::SchemaType::Kind;
    // A namespace containing a space fails name validation. `::Thing` resolves to no common type.
    // `__cedar::ipaddr` is built in and is kept as the field's type.
    auto bad = expand_input(cedar::SchemaType::named(K::CommonRef, "a b::T"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "bad namespace `a b` in type reference: invalid name `a b`: `a b` is not a valid identifier");
    auto rooted = expand_input(cedar::SchemaType::named(K::EntityOrCommon, "::Thing"));
    ASSERT_FALSE(rooted.has_value());
    EXPECT_EQ(rooted.error(), "type reference `::Thing` does not resolve to a declared common type");
    auto builtin = expand_input(cedar::SchemaType::named(K::CommonRef, "__cedar::ipaddr"));
    ASSERT_TRUE(builtin.has_value());
    EXPECT_EQ(builtin->events[0].fields.at("input").group.at("t").type, "__cedar::ipaddr");
}

TEST(EventSchemaExpansion, SameNameAtDifferentLevelsAndNestedPins) {
    // `a` may appear both at the top and inside `b`, since uniqueness is per level. The pin
    // declared inside `b` is printed under its dotted path `b.t`.
    EXPECT_EQ(expand("event <A>::e { a: String, b: { a: Long, pin t: String = context.tenant } }",
                     "entity U; action go;"),
              "(Action::\"go\" e {a: String b: {a: Long t: String}} (pin b.t = context.tenant))\n");
}

TEST(EventSchemaExpansion, SchemasWithoutActionsOrAppliesTo) {
    // Nothing is expanded, so nothing is refused.
    EXPECT_EQ(expand("event <A>::e { ...principalType(A) }", "entity U;"), "");
    // `go` has no appliesTo, yet the event is still produced: the spread groups are empty and the
    // entity-type selectors give empty lists.
    EXPECT_EQ(expand("event <A>::e { ...inputs(A), ...outputs(A), p: principalType(A), r: resourceType(A) }",
                     "action go;"),
              "(Action::\"go\" e {input: {} output: {} p: [] r: []})\n");
    // A non-record input, and a context without one.
    EXPECT_EQ(expand("event <A>::e { ...inputs(A) }",
                     "entity U; action go appliesTo { principal: U, resource: U, context: { input: String } };"),
              "(Action::\"go\" e {input: {}})\n");
}

TEST(EventSchemaExpansion, AliasesAreFollowed) {
    const std::string cedar = R"(
namespace Ns {
  entity U;
  type Money = { amount: Long, currency: Cur };
  type Cur = String;
  type Ctx = { input: Money, output: Set<Money> };
  action pay appliesTo { principal: U, resource: [U, Other::Thing], context: Ctx };
}
)";
    // `Money` is followed to its record, while `currency` here still prints as `Cur`. `output` is
    // a Set, not a record, so its group is empty. `Other::Thing` is listed although `Other` is not
    // declared.
    EXPECT_EQ(expand("event <A>::e { ...inputs(A), ...outputs(A), r: resourceType(A) }", cedar),
              "(Ns::Action::\"pay\" e {input: {amount: Long currency: Cur} output: {} r: [U Other::Thing]})\n");
}

TEST(EventSchemaExpansion, UnqualifiedNamesFallBackToTheUnnamedNamespace) {
    const std::string cedar = R"(
type Money = { amount: Long };
namespace Ns {
  entity U;
  action pay appliesTo { principal: U, resource: U, context: { input: { m: Money } } };
}
)";
    // `Money` is not declared in `Ns`, so the lookup falls back to the unnamed namespace and
    // inlines it there.
    EXPECT_EQ(expand("event <A>::e { ...inputs(A) }", cedar),
              "(Ns::Action::\"pay\" e {input: {m: {amount: Long}}})\n");
}

TEST(EventSchemaExpansion, UndeclaredNamespacesAndConcreteTypesStayLeaves) {
    // `Other` is not declared, so the reference stays a leaf printed as written. Compare the error
    // for an unknown type inside a declared namespace in the Messages test.
    EXPECT_EQ(expand("event <A>::e { ...inputs(A), x: Other::Thing }",
                     "entity U; action go appliesTo { principal: U, resource: U, context: { input: { t: "
                     "Other::Thing } } };"),
              "(Action::\"go\" e {input: {t: Other::Thing} x: Other::Thing})\n");
}

std::string nested_input(int records) {
    // `input` is the first record; the innermost holds `leaf: Long`.
    std::string type = "{ leaf: Long }";
    for (int i = 1; i < records; ++i) type = "{ n: " + type + " }";
    return "entity U; action go appliesTo { principal: U, resource: U, context: { input: " + type + " } };";
}

// An input as deep as the policy schema lets types nest expands; one record
// more is refused by the schema reader, naming its limit, not a cycle.
TEST(EventSchemaExpansion, DepthCap) {
    // Counting the context record and the final Long, 126 input records nest 128 levels, the
    // reader's limit. The single path is `input`, then 125 `n` segments, then `leaf`: 127
    // segments, so 126 dots.
    auto ok = expand_event_schema(events("event <A>::e { ...inputs(A) }"), nested_input(126));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    std::vector<std::string> paths;
    flatten_field_paths(ok->events[0].fields, "", paths);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(paths[0].ends_with(".n.leaf"));
    EXPECT_EQ(std::count(paths[0].begin(), paths[0].end(), '.'), 126);

    // 127 records make 129 levels, so the action schema reader refuses it before expansion, and
    // the message must not call it a cycle.
    auto deep = expand_event_schema(events("event <A>::e { ...inputs(A) }"), nested_input(127));
    ASSERT_FALSE(deep.has_value());
    EXPECT_TRUE(deep.error().starts_with("parse action schema: types nest deeper than 128 levels")) << deep.error();
    EXPECT_EQ(deep.error().find("cyclic"), std::string::npos);
}

TEST(EventSchemaExpansion, FanOutCap) {
    // R0 .. R12, each of R0..R11 holding two attributes of the next: 16383 visits.
    std::string decls;
    for (int i = 0; i < 12; ++i)
        decls += "type R" + std::to_string(i) + " = { a: R" + std::to_string(i + 1) + ", b: R" +
                 std::to_string(i + 1) + " }; ";
    decls += "type R12 = { a: Long, b: Long }; ";
    auto fanned = expand_event_schema(
        events("event <A>::e { ...inputs(A) }"),
        "entity U; " + decls + "action go appliesTo { principal: U, resource: U, context: { input: R0 } };");
    ASSERT_FALSE(fanned.has_value());
    EXPECT_EQ(fanned.error(),
              "event-schema field record expands to more than 10000 fields; the action schema likely has a type "
              "whose nesting fans out exponentially");

    // The `input` record plus 9999 attributes is exactly 10000 visits.
    auto flat = [](int attributes) {
        std::string record = "{ ";
        for (int i = 0; i < attributes; ++i) record += "a" + std::to_string(i) + ": Long, ";
        return "entity U; action go appliesTo { principal: U, resource: U, context: { input: " + record +
               "} } };";
    };
    auto exact = expand_event_schema(events("event <A>::e { ...inputs(A) }"), flat(9999));
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->events[0].fields.at("input").group.size(), 9999u);
    // 10000 attributes plus the `input` record is 10001 visits, one past the cap.
    EXPECT_FALSE(expand_event_schema(events("event <A>::e { ...inputs(A) }"), flat(10000)).has_value());
}

TEST(EventSchemaExpansion, TotalFieldCap) {
    // One 9999-attribute input type shared by 101 actions: each group stays
    // below its own cap, the whole expansion does not.
    std::string record = "{ ";
    for (int i = 0; i < 9999; ++i) record += "a" + std::to_string(i) + ": Long, ";
    auto schema_with = [&](int actions) {
        std::string text = "entity U; type Big = " + record + "};";
        for (int i = 0; i < actions; ++i)
            text += " action x" + std::to_string(i) + " appliesTo { principal: U, resource: U, context: { input: Big } };";
        return text;
    };
    // Each action's group is 9999 fields plus the `input` group, about 10000. Two actions come to
    // roughly 20000 and fit, while 101 actions make about 1010000, past the one-million total.
    auto fits = expand_event_schema(events("event <A>::e { ...inputs(A) }"), schema_with(2));
    ASSERT_TRUE(fits.has_value()) << fits.error();
    EXPECT_EQ(fits->events.size(), 2u);
    auto too_many = expand_event_schema(events("event <A>::e { ...inputs(A) }"), schema_with(101));
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error(),
              "event-schema expansion makes more than 1000000 fields over all actions; the action schema is too "
              "large to expand");
}

TEST(EventSchemaExpansion, OrderOfNamespacesActionsAndDeclarations) {
    const std::string cedar =
        "namespace A::B { action x; } namespace B::A { action y; } action z; action c;";
    // The expected text fixes the order. The unnamed namespace comes first, with `c` before `z`
    // despite their declaration order, then `B::A`, then `A::B`. Within each action, events keep
    // their declaration order.
    EXPECT_EQ(expand("event <A>::one {} event <A>::two {}", cedar),
              "(Action::\"c\" one {})\n(Action::\"c\" two {})\n(Action::\"z\" one {})\n(Action::\"z\" two {})\n"
              "(B::A::Action::\"y\" one {})\n(B::A::Action::\"y\" two {})\n"
              "(A::B::Action::\"x\" one {})\n(A::B::Action::\"x\" two {})\n");
}

TEST(EventSchemaExpansion, MaxWindow) {
    auto with = expand_event_schema(events("max_window = 90m"), "action go;");
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(with->max_window, (Interval{90, TimeUnit::m}));
    // With no `max_window` the default of 24 hours applies, and a schema with no events expands to
    // none.
    auto without = expand_event_schema(events(""), "action go;");
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(without->max_window, (Interval{24, TimeUnit::h}));
    EXPECT_TRUE(without->events.empty());
}

TEST(EventSchemaExpansion, DeclaredNestingIsCapped) {
    // Built in memory: deeper than the reader would ever produce.
    FieldType::Record inner;
    inner.fields.push_back(FieldDecl{NamedField{"leaf", std::nullopt, FieldType{FieldType::Concrete{{"Long"}}}}});
    // Wraps the leaf record EXPANSION_MAX_DECLARED_DEPTH + 1 times, so the declared fields nest
    // past the cap in the message. The moved-from `inner` is reassigned at once.
    for (std::size_t i = 0; i < EXPANSION_MAX_DECLARED_DEPTH + 1; ++i) {
        FieldType::Record outer;
        outer.fields.push_back(FieldDecl{NamedField{"r", std::nullopt, FieldType{std::move(inner)}}});
        inner = std::move(outer);
    }
    EventSchemaDef schema;
    schema.events.push_back(EventDecl{"A", "e", std::move(inner.fields)});
    auto expanded = expand_event_schema(schema, "action go;");
    ASSERT_FALSE(expanded.has_value());
    EXPECT_EQ(expanded.error(), "event-schema field records nest deeper than 256 levels");
}

TEST(FieldFlattening, PathsAndOrder) {
    ExpandedFieldMap fields{
        {"a", ExpandedField::of_type("Long")},
        {"g", ExpandedField::of_group({{"b", ExpandedField::of_type("String")},
                                       {"c", ExpandedField::of_group({{"d", ExpandedField::of_entity_types({"U"})}})},
                                       {"e", ExpandedField::of_group({})}})},
    };
    std::vector<std::string> dotted;
    // The empty group `e` adds no path, and nested groups are joined with `.`. The second call
    // shows that a non-empty prefix comes before every path.
    flatten_field_paths(fields, "", dotted);
    EXPECT_EQ(dotted, (std::vector<std::string>{"a", "g.b", "g.c.d"}));
    std::vector<std::string> prefixed;
    flatten_field_paths(fields, "ev", prefixed);
    EXPECT_EQ(prefixed, (std::vector<std::string>{"ev.a", "ev.g.b", "ev.g.c.d"}));

    std::vector<FlatField> flat;
    // Each entry's path is a vector of segments and keeps the field itself.
    flatten_event_fields(fields, {}, flat);
    ASSERT_EQ(flat.size(), 3u);
    EXPECT_EQ(flat[0], (FlatField{{"a"}, ExpandedField::of_type("Long")}));
    EXPECT_EQ(flat[1].path, (std::vector<std::string>{"g", "b"}));
    EXPECT_EQ(flat[2], (FlatField{{"g", "c", "d"}, ExpandedField::of_entity_types({"U"})}));

    auto less = [](std::vector<std::string> a, std::vector<std::string> b) {
        return flat_field_less(FlatField{std::move(a), {}}, FlatField{std::move(b), {}});
    };
    // The expectations match comparing the dotted joins as unsigned bytes. `a.b` sorts before
    // `a.bc`, a shorter prefix comes first, and a one-segment `a.b` ties with segments `a`, `b`,
    // so neither is less. `Z` comes before `a`, and a byte above 0x7F comes after ASCII.
    EXPECT_TRUE(less({"a", "b"}, {"a", "bc"}));
    EXPECT_TRUE(less({"a"}, {"a", "b"}));
    EXPECT_FALSE(less({"a", "b"}, {"a"}));
    EXPECT_FALSE(less({"a", "b"}, {"a.b"}));
    EXPECT_FALSE(less({"a.b"}, {"a", "b"}));
    EXPECT_TRUE(less({"Z"}, {"a"}));
    EXPECT_TRUE(less({"a"}, {"\xC3\xA9"}));  // bytes compare unsigned
    EXPECT_TRUE(compare_field_paths({"a", "b"}, {"ab"}));  // '.' sorts before 'b'
}

TEST(TypeLabel, Table) {
    using RT = cedar::ResolvedType;
    // Builds a Set whose element is shared; a Set built without one is the untyped case labelled
    // `array`.
    auto set_of = [](RT element) {
        RT s = RT::primitive(RT::Kind::Set);
        s.element = std::make_shared<const RT>(std::move(element));
        return s;
    };
    RT record = RT::primitive(RT::Kind::Record);
    record.record = std::make_shared<const cedar::RecordType>();
    struct Case {
        RT type;
        std::string label;
    };
    // Entity labels drop the namespace, and an empty entity name gives plain `entity`. Sets nest
    // as `array<...>`. Among extensions, only `decimal` keeps its own name; the other three are
    // labelled `string`.
    const Case cases[] = {
        {RT::primitive(RT::Kind::Bool), "boolean"},
        {RT::primitive(RT::Kind::Long), "int"},
        {RT::primitive(RT::Kind::String), "string"},
        {RT::entity("App::User"), "entity:User"},
        {RT::entity("User"), "entity:User"},
        {RT::entity(""), "entity"},
        {set_of(RT::primitive(RT::Kind::Long)), "array<int>"},
        {RT::primitive(RT::Kind::Set), "array"},
        {set_of(set_of(RT::entity("User"))), "array<array<entity:User>>"},
        {set_of(RT::primitive(RT::Kind::Set)), "array<array>"},
        {record, "object"},
        {RT::extension("decimal"), "decimal"},
        {RT::extension("ipaddr"), "string"},
        {RT::extension("datetime"), "string"},
        {RT::extension("duration"), "string"},
    };
    for (const Case& c : cases) EXPECT_EQ(type_label(c.type), c.label) << c.label;
}

}  // namespace
}  // namespace kestrum
