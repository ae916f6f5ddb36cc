// Schema text into the JSON form, the JSON form read back, and printing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cedar/schema_fragment.h"

namespace schema_parse_test {

using cedar::json;

// Returns the JSON form of the text, or a null json after recording a failure. A case that does
// not parse then also fails its comparison instead of dereferencing an error.
json parse_json(std::string_view text) {
    auto r = cedar::parse_schema_text_json(text);
    EXPECT_TRUE(r) << text << "\n" << (r ? "" : r.error().message);
    return r ? *r : json();
}

// The JSON form keeps each name as written. It adds no namespaces and does not decide between
// entity and common type, so a bare name is stored as EntityOrCommon.
TEST(SchemaParse, TextBecomesTheJsonFormWithNamesAsWritten) {
    struct Case {
        std::string_view text;
        std::string_view json;
    };
    // Empty text gives an empty object with no unnamed namespace. A declaration naming several
    // types gives each its own full copy. An action's `in` list keeps an unqualified read as a
    // bare id and splits NS::Action::"x" into id and type. Annotations with no value become null.
    const Case cases[] = {
        {"", "{}"},
        {"entity User;", R"({"":{"entityTypes":{"User":{}},"actions":{}}})"},
        {"entity A, B in [G] = { a: Long, b?: Set<__cedar::String> } tags ipaddr;",
         R"({"":{"entityTypes":{
           "A":{"memberOfTypes":["G"],"shape":{"type":"Record","attributes":{
                "a":{"type":"EntityOrCommon","name":"Long"},
                "b":{"type":"Set","element":{"type":"EntityOrCommon","name":"__cedar::String"},"required":false}}},
                "tags":{"type":"EntityOrCommon","name":"ipaddr"}},
           "B":{"memberOfTypes":["G"],"shape":{"type":"Record","attributes":{
                "a":{"type":"EntityOrCommon","name":"Long"},
                "b":{"type":"Set","element":{"type":"EntityOrCommon","name":"__cedar::String"},"required":false}}},
                "tags":{"type":"EntityOrCommon","name":"ipaddr"}}},"actions":{}}})"},
        // `=` is optional, an empty record means no shape, `in` takes one name.
        {"entity A in G {};", R"({"":{"entityTypes":{"A":{"memberOfTypes":["G"]}},"actions":{}}})"},
        // Contextual keywords may be names.
        {R"(entity enum enum ["enum", ""];)", R"({"":{"entityTypes":{"enum":{"enum":["enum",""]}},"actions":{}}})"},
        {R"(action view, "edit it" in [read, NS::Action::"x"] appliesTo { principal: User, resource: [A, B], context: Ctx };)",
         R"({"":{"entityTypes":{},"actions":{
           "edit it":{"memberOf":[{"id":"read"},{"id":"x","type":"NS::Action"}],
                      "appliesTo":{"principalTypes":["User"],"resourceTypes":["A","B"],"context":{"type":"Ctx"}}},
           "view":{"memberOf":[{"id":"read"},{"id":"x","type":"NS::Action"}],
                   "appliesTo":{"principalTypes":["User"],"resourceTypes":["A","B"],"context":{"type":"Ctx"}}}}}})"},
        // Without appliesTo the action still gets empty lists; an empty context is left out.
        {R"(action a; action b appliesTo { principal: [P], resource: [R], context: {}, } attributes {};)",
         R"({"":{"entityTypes":{},"actions":{
           "a":{"appliesTo":{"principalTypes":[],"resourceTypes":[]}},
           "b":{"appliesTo":{"principalTypes":["P"],"resourceTypes":["R"]}}}}})"},
        // SchemaAnnotations: sorted, `@k` stays apart from `@k("")`; namespaces after the unnamed one.
        {R"(@b("x") @a namespace NS { @doc("") type T = { @if x: Bool }; } type U = Long;)",
         R"({"":{"entityTypes":{},"actions":{},"commonTypes":{"U":{"type":"EntityOrCommon","name":"Long"}}},
             "NS":{"entityTypes":{},"actions":{},"commonTypes":{"T":{"type":"Record","attributes":{
                   "x":{"type":"EntityOrCommon","name":"Bool","annotations":{"if":null}}},"annotations":{"doc":""}}},
                   "annotations":{"a":null,"b":"x"}}})"},
        // Comments and Unicode blanks are skipped; strings keep their escapes' values.
        {"// c\nentity\u00a0A = { \"a\\u{e9}\\n\": String }; // end",
         R"({"":{"entityTypes":{"A":{"shape":{"type":"Record","attributes":{"aé\n":{"type":"EntityOrCommon","name":"String"}}}}},"actions":{}}})"},
    };
    // Both sides are parsed JSON values, so key order and spacing in the expected strings do not
    // matter.
    for (const auto& c : cases) EXPECT_EQ(parse_json(c.text), json::parse(c.json)) << c.text;
}

// A `//` comment ends at a line feed or a carriage return, as in policies:
// an `in` after a lone CR is part of the declaration.
TEST(SchemaParse, LineCommentsEndAtLineFeedOrCarriageReturn) {
    struct Case {
        std::string_view text;
        std::string_view json;
    };
    // Shared by the CRLF and LF cases, where an unqualified write in the member list keeps only
    // its id.
    const std::string_view delete_in_write =
        R"({"":{"entityTypes":{},"actions":{"delete":{"memberOf":[{"id":"write"}],
           "appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"]}}}}})";
    // The first case writes Action::"write", so its member keeps a type, unlike delete_in_write.
    // Form feed and U+2028 do not end a comment, so entity A stays inside it and the text holds no
    // declaration, giving {}.
    const Case cases[] = {
        {"action delete // destructive\r in [Action::\"write\"] appliesTo { principal: User, resource: Doc };",
         R"({"":{"entityTypes":{},"actions":{"delete":{"memberOf":[{"id":"write","type":"Action"}],
            "appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"]}}}}})"},
        {"action delete // destructive\r\n in [write] appliesTo { principal: User, resource: Doc };", delete_in_write},
        {"action delete // destructive\n in [write] appliesTo { principal: User, resource: Doc };", delete_in_write},
        {"// c\rentity A;", R"({"":{"entityTypes":{"A":{}},"actions":{}}})"},
        {"// c\fentity A;", "{}"},
        {"// c\u2028entity A;", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_json(c.text), json::parse(c.json)) << c.text;
}

TEST(SchemaParse, ErrorsCarryTheirLineAndColumn) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Lines and columns start at 1. `entity A` has 8 characters, and the missing `;` is reported
    // at column 9, one past the end. In `  entity é;` the é follows two spaces, `entity` and a
    // space, so it is at column 10.
    const Case cases[] = {
        {"entity A", "unexpected end of input; expected `;` at line 1, column 9"},
        {"entity A;\n  entity é;", "unexpected character `é` at line 2, column 10"},
        {"entity in;", "`in` is a reserved word and cannot be used as an identifier at line 1, column 8"},
        {"entity A;\nentity A;", "`A` is declared twice at line 2, column 8"},
        {"namespace N {}\nnamespace N {}", "duplicate namespace id: `N` at line 2, column 1"},
        {"namespace __cedar {}", "`__cedar` is a reserved word and cannot be used as an identifier at line 1, column 11"},
        {"@a @a entity A;", "duplicate annotations: `a` at line 1, column 4"},
        {"type String = Long;", "this uses a reserved schema keyword: `String` at line 1, column 6"},
        {"action a appliesTo { principal: [], resource: [R] };",
         "for action `a`, `principal` is `[]`, which is invalid at line 1, column 22"},
        {"action a appliesTo { resource: [R] };", "missing `principal` declaration for `a` at line 1, column 10"},
        {"action a appliesTo { principal: P, resource: R, principal: P };",
         "duplicate `principal` declaration in action `a` at line 1, column 49"},
        {"action a attributes { x: Long };",
         "action attributes are not supported; only `attributes {}` is accepted at line 1, column 10"},
        {"entity A = { a: Long, a: String };", "duplicate attribute `a` in a record type at line 1, column 23"},
        {"entity A { a: Set<Long };", "unexpected token `}`; expected `>` at line 1, column 24"},
        {"entity A { \"\\d\": Long };", "the input `\\d` is not a valid escape at line 1, column 12"},
        {"entity A { \"open: Long };", "unterminated string literal at line 1, column 12"},
        {"entity A enum [];", "unexpected token `]`; expected a string literal at line 1, column 16"},
        {"entity A in [B,];", "unexpected token `]`; expected an entity type name at line 1, column 16"},
        {"action a in [NS::x];", "unexpected token `]`; expected `::` and the action id at line 1, column 19"},
        {"entity A\xff;", "schema text is not valid UTF-8 at line 1, column 9"},
        {"namespace N { @a }", "unexpected token `}`; expected `entity`, `action`, `type` or `}` at line 1, column 18"},
    };
    // The whole message, position included, is compared.
    for (const auto& c : cases) {
        auto r = cedar::parse_schema_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
    auto r = cedar::parse_schema_text("entity A;\n\n   entity B = {");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().line, 3u);
    EXPECT_EQ(r.error().column, 16u);
}

// Three routes to deep nesting are refused: text Set<, text records, and type_from_json on a built
// tree. Each message names the 128-level limit; the text cases match it anywhere in the message.
TEST(SchemaParse, DeepNestingIsRefusedWithAMessage) {
    std::string deep = "type T = ";
    for (int i = 0; i < 100000; ++i) deep += "Set<";
    auto r = cedar::parse_schema_text(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("types nest deeper than 128 levels"), std::string::npos);

    std::string records = "type T = ";
    for (int i = 0; i < 100000; ++i) records += "{a: ";
    r = cedar::parse_schema_text(records);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("types nest deeper than 128 levels"), std::string::npos);

    json j = {{"type", "Long"}};
    // 1000 Set levels around a Long, built in memory, so the limit is checked on the tree and not
    // on text.
    for (int i = 0; i < 1000; ++i) j = json{{"type", "Set"}, {"element", j}};
    auto t = cedar::type_from_json(j);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "types nest deeper than 128 levels");
}

// fragment_from_json reads an already parsed value, and each case breaks one rule of the JSON
// form. Only a message prefix is pinned, so for `A B` just the namespace part is checked.
TEST(SchemaJson, ReadingRefusesMalformedDocuments) {
    struct Case {
        std::string_view json;
        std::string_view message;
    };
    const Case cases[] = {
        {R"([])", "a JSON schema must be an object of namespaces"},
        {R"({"entityTypes":{},"actions":{}})",
         "JSON formatted schema must specify a namespace; to use the unnamed namespace, write `{\"\": {...}}`"},
        {R"({"":{"actions":{}}})", "the unnamed namespace needs an `entityTypes` object"},
        {R"({"":{"entityTypes":{},"actions":{},"extra":1}})", "unknown key `extra` in the unnamed namespace"},
        {R"({"":{"entityTypes":{},"actions":{},"annotations":{"a":"b"}}})",
         "the unnamed namespace cannot have annotations"},
        {R"({"A B":{"entityTypes":{},"actions":{}}})", "namespace `A B`: "},
        {R"({"":{"entityTypes":{"A":{"enum":["a"],"shape":{"type":"Record","attributes":{}}}},"actions":{}}})",
         "enumerated entity type `A` cannot have `memberOfTypes`, `shape` or `tags`"},
        {R"({"":{"entityTypes":{"A":{"enum":[]}},"actions":{}}})", "`enum` of entity type `A` must list at least one id"},
        {R"({"":{"entityTypes":{"A":{"shape":{"type":"Record","attributes":{"x":{"type":"Long","req":true}}}}},"actions":{}}})",
         "unknown key `req` in the type of attribute `x`"},
        {R"({"":{"entityTypes":{},"actions":{"a":{"appliesTo":{"principalTypes":[]}}}}})",
         "`appliesTo` of action `a` is missing `resourceTypes`"},
        {R"({"":{"entityTypes":{},"actions":{"a":{"attributes":{}}}}})",
         "action `a` has `attributes`, which are not supported"},
        {R"({"":{"entityTypes":{},"actions":{},"commonTypes":{"Set":{"type":"Long"}}}})",
         "this uses a reserved schema keyword: `Set`"},
        {R"({"":{"entityTypes":{"A":{"tags":{"type":"Entity","name":"in"}}},"actions":{}}})",
         "`in` in the tags of entity type `A` is not a valid type name"},
        {R"({"":{"entityTypes":{"A":{"tags":{"type":"Set"}}},"actions":{}}})",
         "the `Set` type of the tags of entity type `A` needs an `element`"},
    };
    for (const auto& c : cases) {
        auto r = cedar::fragment_from_json(json::parse(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.json << "\n" << r.error().message;
    }
}

// fragment_from_json_text reads the text itself, so it can see a key written twice, which a parsed
// nlohmann::json object could no longer show.
TEST(SchemaJson, JsonTextRefusesRepeatedKeysAndMalformedText) {
    auto ok = cedar::fragment_from_json_text(R"({"NS": {"entityTypes": {"A": {}}, "actions": {}}})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_TRUE(ok->namespaces.at("NS").entity_types.contains("A"));
    auto dup = cedar::fragment_from_json_text(R"({"": {"entityTypes": {"A": {}, "A": {"memberOfTypes": []}}, "actions": {}}})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate key `A` in JSON object");
    // Text cut off after the key fails as malformed JSON, with the reader's detail after the
    // prefix.
    auto bad = cedar::fragment_from_json_text(R"({"": )");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("malformed JSON schema: ")) << bad.error().message;

    // Deep text is refused before any tree is built.
    std::string deep = R"({"": {"entityTypes": {"A": {"tags": )";
    // 200000 levels of Set, far past the 264-level limit the refusal names.
    for (int i = 0; i < 200000; ++i) deep += R"({"type": "Set", "element": )";
    deep += R"({"type": "Long"})";
    deep += std::string(200000, '}') + R"(}}, "actions": {}}})";
    auto refused = cedar::fragment_from_json_text(deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "JSON schema nests deeper than 264 levels");
    // Plain nested arrays with no schema keys at all hit the same limit, so depth is checked while
    // the text is being read.
    refused = cedar::fragment_from_json_text(std::string(500000, '[') + std::string(500000, ']'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "JSON schema nests deeper than 264 levels");
}

// Each form is read and written back unchanged: Long and Boolean, Entity, Extension,
// EntityOrCommon, the __cedar::ipaddr shorthand and a bare common type name, along with required:
// false, annotations and additionalAttributes.
TEST(SchemaJson, TypesConvertBothWays) {
    const char* cases[] = {
        R"({"type":"Long"})",
        R"({"type":"Set","element":{"type":"Entity","name":"NS::User"}})",
        R"({"type":"Record","attributes":{"a":{"type":"Boolean","required":false,"annotations":{"k":null}},
            "b":{"type":"Extension","name":"decimal"}},"additionalAttributes":true})",
        R"({"type":"EntityOrCommon","name":"__cedar::String"})",
        R"({"type":"__cedar::ipaddr"})",
        R"({"type":"NS::Common"})",
    };
    for (const char* c : cases) {
        auto t = cedar::type_from_json(json::parse(c));
        ASSERT_TRUE(t) << c << ": " << t.error().message;
        EXPECT_EQ(cedar::type_to_json(*t), json::parse(c));
    }
    // A name that is not a builtin is kept as a reference, and reference_name returns that name.
    auto ref = cedar::type_from_json(json::parse(R"({"type":"Ctx"})"));
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->reference_name(), "Ctx");
    // The list and its order are compared exactly.
    EXPECT_EQ(cedar::extension_type_names(), (std::vector<std::string>{"decimal", "ipaddr", "datetime", "duration"}));
}

// The fragment covers each kind of declaration: an entity with optional, nested and annotated
// attributes, actions with and without members and appliesTo, a common type, and an annotated
// namespace.
TEST(SchemaPrint, LayoutOfEachKindOfDeclaration) {
    const std::string_view json_text = R"({
      "": {"entityTypes": {"User": {"memberOfTypes": ["Group"], "shape": {"type": "Record", "attributes": {
              "age": {"type": "Long", "required": false},
              "if": {"type": "Set", "element": {"type": "Record", "attributes": {}}},
              "ip": {"type": "Extension", "name": "ipaddr", "annotations": {"doc": "a \"b\""}}}}},
            "Group": {}},
           "actions": {"view": {"memberOf": [{"id": "all"}, {"id": "x", "type": "NS::Action"}],
                                "appliesTo": {"principalTypes": ["User"], "resourceTypes": ["Group"],
                                              "context": {"type": "Ctx"}}},
                       "all": {"appliesTo": {"principalTypes": [], "resourceTypes": ["Group"]}}},
           "commonTypes": {"Ctx": {"type": "Record", "attributes": {"flag": {"type": "Boolean"}}}}},
      "NS": {"entityTypes": {"String": {}},
             "actions": {"x": {"memberOf": [{"id": "y"}], "annotations": {"a": null}}},
             "commonTypes": {"T": {"type": "String"}},
             "annotations": {"doc": "ns"}}
    })";
    auto fragment = cedar::fragment_from_json(json::parse(json_text));
    ASSERT_TRUE(fragment) << fragment.error().message;
    auto text = cedar::print_schema_text(*fragment);
    ASSERT_TRUE(text) << text.error().message;
    // Common types come first, then entity types and actions in name order, with the unnamed
    // namespace before NS. Boolean prints as Bool and if is quoted, while action names are always
    // quoted. all's empty principalTypes drops its appliesTo. NS's T prints as __cedar::String
    // because NS declares an entity String. An untyped member prints as Action::"all" at top level
    // but as bare "y" in NS.
    EXPECT_EQ(*text,
              "type Ctx = {\n"
              "  flag: Bool\n"
              "};\n"
              "\n"
              "entity Group;\n"
              "\n"
              "entity User in [Group] = {\n"
              "  age?: Long,\n"
              "  \"if\": Set<{  }>,\n"
              "  @doc(\"a \\\"b\\\"\")\n"
              "  ip: ipaddr\n"
              "};\n"
              "\n"
              "action \"all\";\n"
              "\n"
              "action \"view\" in [Action::\"all\", NS::Action::\"x\"] appliesTo {\n"
              "  principal: [User],\n"
              "  resource: [Group],\n"
              "  context: Ctx\n"
              "};\n"
              "\n"
              "@doc(\"ns\")\n"
              "namespace NS {\n"
              "  type T = __cedar::String;\n"
              "\n"
              "  entity String;\n"
              "\n"
              "  @a\n"
              "  action \"x\" in [\"y\"];\n"
              "}\n");
    // What was printed reads back to the same declarations.
    auto again = cedar::parse_schema_text(*text);
    ASSERT_TRUE(again) << again.error().message;
    // The fragments are compared after qualifying, since the printed text spells some names
    // differently from the JSON, such as Action::"all" for the id all.
    auto q1 = cedar::qualified_copy(*fragment);
    auto q2 = cedar::qualified_copy(*again);
    ASSERT_TRUE(q1 && q2);
    // On both sides, every action whose appliesTo is missing or has an empty list is reset to a
    // default AppliesTo. This covers all, whose principalTypes is empty.
    auto strip = [](cedar::SchemaFragment f) {
        // Empty appliesTo lists are not printed; the parser restores them empty.
        for (auto& [_, ns] : f.namespaces)
            for (auto& [_, a] : ns.actions)
                if (!a.applies_to || a.applies_to->principal_types.empty() || a.applies_to->resource_types.empty())
                    a.applies_to = cedar::AppliesTo{};
        return f;
    };
    EXPECT_EQ(cedar::fragment_to_json(strip(*q1)), cedar::fragment_to_json(strip(*q2)));
}

TEST(SchemaPrint, ShapesSchemaTextCannotExpressAreRefused) {
    // Three fragments the JSON form holds but text cannot express: an entity and a common type
    // both named A in NS; a shape given as a reference to a common type rather than an inline
    // record; and an open record, refused even inside the element of a tags set.
    auto collision = cedar::fragment_from_json(json::parse(
        R"({"NS":{"entityTypes":{"A":{}},"actions":{},"commonTypes":{"A":{"type":"Long"}}}})"));
    ASSERT_TRUE(collision);
    auto r = cedar::print_schema_text(*collision);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "schema text cannot declare an entity type and a common type of the same name: `NS::A`");
    auto shape = cedar::fragment_from_json(json::parse(
        R"({"":{"entityTypes":{"A":{"shape":{"type":"R"}}},"actions":{},"commonTypes":{"R":{"type":"Record","attributes":{}}}}})"));
    ASSERT_TRUE(shape);
    r = cedar::print_schema_text(*shape);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "schema text cannot express an entity shape that is not a record type: `A`");
    auto open = cedar::fragment_from_json(json::parse(
        R"({"":{"entityTypes":{"A":{"tags":{"type":"Set","element":{"type":"Record","attributes":{},"additionalAttributes":true}}}},"actions":{}}})"));
    ASSERT_TRUE(open);
    r = cedar::print_schema_text(*open);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "schema text cannot express a record type that allows additional attributes");
}

// Warnings come in a fixed order. The entity String and the common type ipaddr in NS shadow
// builtins, and NS's common type T shadows its entity T.
TEST(SchemaFragments, WarningsForShadowingNames) {
    auto f = cedar::parse_schema_text("entity String; namespace NS { entity T; type T = Long; type ipaddr = Bool; }");
    ASSERT_TRUE(f);
    EXPECT_EQ(cedar::schema_warnings(*f),
              (std::vector<std::string>{
                  "The name `String` shadows a builtin Cedar name. You'll have to refer to the builtin as `__cedar::String`.",
                  "The common type name NS::T shadows an entity name",
                  "The name `NS::ipaddr` shadows a builtin Cedar name. You'll have to refer to the builtin as `__cedar::ipaddr`."}));
}

TEST(SchemaFragments, CombiningAndQualifying) {
    auto a = cedar::parse_schema_text("namespace NS { entity User; type Ctx = { u: User, n: Long }; }");
    auto b = cedar::parse_schema_text(
        "namespace NS { action view appliesTo { principal: User, resource: User, context: Ctx }; }\n"
        "entity Long; action top;");
    ASSERT_TRUE(a && b);
    // NS is declared in both fragments and combined into one namespace.
    auto both = cedar::combine_fragments({*a, *b});
    ASSERT_TRUE(both) << both.error().message;
    // Combining a with itself repeats both User and Ctx, and the message names Ctx.
    auto dup = cedar::combine_fragments({*a, *a});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate common type `NS::Ctx`");

    auto q = cedar::qualified_copy(*both);
    ASSERT_TRUE(q) << q.error().message;
    // After qualifying, every name in Ctx has a definite kind, Entity, in place of the
    // EntityOrCommon the parser stores.
    const auto& ns = q->namespaces.at("NS");
    // `User` is an entity of NS; `Long` is the entity declared in the unnamed namespace.
    EXPECT_EQ(cedar::type_to_json(ns.common_types.at("Ctx").type),
              json::parse(R"({"type":"Record","attributes":{"n":{"type":"Entity","name":"Long"},
                                                            "u":{"type":"Entity","name":"NS::User"}}})"));
    const auto& view = ns.actions.at("view");
    EXPECT_EQ(view.applies_to->principal_types, std::vector<std::string>{"NS::User"});
    // The context stays a reference, now qualified as NS::Ctx, rather than the record it names.
    EXPECT_EQ(cedar::type_to_json(view.applies_to->context), json::parse(R"({"type":"NS::Ctx"})"));

    auto unknown = cedar::parse_schema_text("entity A = { x: Nope };");
    ASSERT_TRUE(unknown);
    // A name that matches no declaration and no builtin makes qualifying fail with that name.
    auto failed = cedar::qualified_copy(*unknown);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "failed to resolve type: Nope");

    auto builtin = cedar::parse_schema_text("entity A = { x: __cedar::Long, y: ipaddr, z: Bool };");
    ASSERT_TRUE(builtin);
    auto qb = cedar::qualified_copy(*builtin);
    ASSERT_TRUE(qb);
    // With nothing shadowing them, __cedar::Long and Bool become the builtins Long and Boolean,
    // and ipaddr becomes an Extension type.
    EXPECT_EQ(cedar::type_to_json(*qb->namespaces.at("").entity_types.at("A").shape),
              json::parse(R"({"type":"Record","attributes":{"x":{"type":"Long"},
                  "y":{"type":"Extension","name":"ipaddr"},"z":{"type":"Boolean"}}})"));
}

}  // namespace
