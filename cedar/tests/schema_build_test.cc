// Building a schema from fragments: the refusals, name resolution, inlining,
// hierarchies and the look-ups.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cedar/schema.h"

namespace schema_build_test {

using cedar::EntityType;
using cedar::EntityUid;
using cedar::json;
using cedar::Schema;

// Makes an EntityType from a qualified name such as "NS::User"; the text is taken to be a valid
// name.
EntityType type(std::string_view t) { return *cedar::Name::parse(t); }
EntityUid uid(std::string_view t, std::string id) { return EntityUid{type(t), std::move(id), {}}; }

// A refused text records a test failure, and the schema of the empty text is returned so the test
// can go on to its later checks.
Schema build(std::string_view text) {
    auto s = Schema::from_text(text);
    EXPECT_TRUE(s) << text << "\n" << (s ? "" : s.error().message);
    return s ? std::move(*s) : *Schema::from_text("");
}

TEST(SchemaBuild, RefusalsNameTheFault) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Where several names are undeclared, they appear in one message in name order, `NS::R` before
    // `P`, not in the order written. An action that is its own parent counts as a cycle, though an
    // entity type may be its own parent.
    const Case cases[] = {
        {"entity A = { b: B };", "failed to resolve type: B"},
        {"entity A in [G];", "undeclared entity type(s): `G`"},
        {"action a appliesTo { principal: [P], resource: [NS::R] };", "undeclared entity type(s): `NS::R`, `P`"},
        {"action a in [b];", "undeclared action(s): `Action::\"b\"`"},
        {"action a in [b]; action b in [c]; action c in [a];", "cycle in action hierarchy containing `Action::\"a\"`"},
        {"action a in [a];", "cycle in action hierarchy containing `Action::\"a\"`"},
        {"type A = B; type B = A; entity E = { x: A };", "cycle in common type references containing `A`"},
        {"type Node = { next: Node };", "cycle in common type references containing `Node`"},
        {"type L = Set<L>;", "cycle in common type references containing `L`"},
        {"entity Action;", "entity type `Action` declared in `entityTypes` list"},
        {"namespace NS { entity Action; }", "entity type `NS::Action` declared in `entityTypes` list"},
        {"entity User; namespace NS { entity User; }",
         "definition of `NS::User` illegally shadows the existing definition of `User`"},
        {"type T = Long; namespace NS { type T = String; }",
         "definition of `NS::T` illegally shadows the existing definition of `T`"},
        {"action view; namespace NS { action view; }",
         "definition of `NS::Action::\"view\"` illegally shadows the existing definition of `Action::\"view\"`"},
        {"type T = Long; entity A = T;", "unexpected token `T`; expected `{` at line 1, column 27"},
        {"type C = Long; action a appliesTo { principal: [A], resource: [A], context: C }; entity A;",
         "the context of action `Action::\"a\"` must be a record type"},
        {"entity E; action a appliesTo { principal: [E], resource: [E], context: E };",
         "the context of action `Action::\"a\"` must be a record type"},
    };
    for (const auto& c : cases) {
        auto s = Schema::from_text(c.text);
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().message, c.message) << c.text;
    }

    // Shapes only the JSON form can hold.
    const Case json_cases[] = {
        {R"({"":{"entityTypes":{"A":{"shape":{"type":"Long"}}},"actions":{}}})",
         "the shape of entity type `A` must be a record type"},
        {R"({"":{"entityTypes":{"A":{"tags":{"type":"Extension","name":"money"}}},"actions":{}}})",
         "unknown extension type `money`"},
        {R"({"":{"entityTypes":{"A":{"tags":{"type":"Entity","name":"B"}}},"actions":{}}})",
         "undeclared entity type(s): `B`"},
        {R"({"":{"entityTypes":{"A":{"tags":{"type":"Nope"}}},"actions":{}}})", "failed to resolve type: Nope"},
    };
    // Each of these texts is accepted as a fragment; the refusal comes only when the schema is
    // built from it.
    for (const auto& c : json_cases) {
        auto f = cedar::fragment_from_json(json::parse(c.text));
        ASSERT_TRUE(f) << f.error().message;
        auto s = Schema::from_fragment(*f);
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().message, c.message) << c.text;
    }

    // A fragment edited in memory meets the same name checks.
    cedar::SchemaFragment edited;
    // The key is placed straight into the map, skipping any text reader, so the name check must
    // happen while the schema is built.
    edited.namespaces[""].entity_types["not a name"] = {};
    auto bad = Schema::from_fragment(edited);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "`not a name` is not a valid entity type name");

    // The same declaration in two fragments.
    auto f = cedar::parse_schema_text("namespace NS { entity A; action \"go\"; }");
    ASSERT_TRUE(f);
    // The same fragment twice repeats both the entity type and the action; the message names the
    // entity type `NS::A`.
    auto twice = Schema::from_fragments({*f, *f});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "duplicate entity type `NS::A`");
}

TEST(SchemaBuild, NamesResolveCommonThenEntityThenBuiltin) {
    // Inside NS, a name resolves first to a common type, then to an entity type, then to a
    // built-in, and `__cedar::` always picks the built-in. The comments on each attribute give the
    // expected result.
    const Schema s = build(R"(
        entity String;
        type decimal = { inner: Bool };
        namespace NS {
          entity User in [Group] = {
            a: String,            // the unnamed namespace's entity type
            b: __cedar::String,   // always the built-in
            c: decimal,           // the unnamed namespace's common type
            d: Group,             // NS::Group
            e: Set<ipaddr>,
            f: Ctx,               // common type of NS wins over the entity NS::Ctx
          };
          entity Group, Ctx;
          type Ctx = { n: __cedar::Long };
        }
    )");
    const auto* user = s.entity_type("NS::User");
    ASSERT_NE(user, nullptr);
    // Prints the resolved type of a named attribute of NS::User.
    auto attr = [&](const char* n) { return cedar::to_string(user->attributes->find(n)->type); };
    EXPECT_EQ(attr("a"), "String");  // an entity type named String prints by its name
    // Attributes a and b may print alike, so their kinds are compared to tell the entity type
    // apart from the built-in.
    EXPECT_EQ(user->attributes->find("a")->type.kind, cedar::ResolvedType::Kind::Entity);
    EXPECT_EQ(user->attributes->find("b")->type.kind, cedar::ResolvedType::Kind::String);
    EXPECT_EQ(attr("c"), "{ inner: Bool }");
    EXPECT_EQ(attr("d"), "NS::Group");
    EXPECT_EQ(attr("e"), "Set<ipaddr>");
    // The common type Ctx is inlined as its record, even though an entity type NS::Ctx also
    // exists.
    EXPECT_EQ(attr("f"), "{ n: Long }");
    // Group in the `in` list resolves within NS to NS::Group.
    EXPECT_EQ(user->parents, std::vector<EntityType>{type("NS::Group")});
}

TEST(SchemaBuild, HierarchiesAndLookups) {
    const Schema s = build(R"(
        entity Album in [Album, Account];
        entity Account in [Org];
        entity Org;
        entity Photo in [Album] = { owner: User, size?: Long } tags String;
        entity User;
        entity Color enum ["red", "blue"];
        type Ctx = { mfa: Bool };
        action read appliesTo { principal: [User], resource: [Photo, Album], context: Ctx };
        action all;
        action view in [read, all] appliesTo { principal: User, resource: Photo };
        action list in [view];
    )");
    const auto* photo = s.entity_type(type("Photo"));
    ASSERT_NE(photo, nullptr);
    // Ancestors are transitive: Photo is in Album, Album in Account, Account in Org, which gives
    // all three.
    EXPECT_EQ(photo->ancestors, (std::set<EntityType>{type("Album"), type("Account"), type("Org")}));
    // Descendants are the inverse closure, so every type that reaches Org is listed.
    EXPECT_EQ(s.entity_type("Org")->descendants,
              (std::set<EntityType>{type("Account"), type("Album"), type("Photo")}));
    EXPECT_TRUE(s.entity_type("Album")->ancestors.contains(type("Album")));  // cycles are allowed
    // An attribute written with `?` is not required.
    EXPECT_FALSE(photo->attributes->find("size")->required);
    EXPECT_EQ(cedar::to_string(*photo->tags), "String");
    EXPECT_EQ(*s.entity_type("Color")->enum_ids, (std::vector<std::string>{"red", "blue"}));

    const auto* read = s.action(uid("Action", "read"));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->context->find("mfa")->type.kind, cedar::ResolvedType::Kind::Bool);  // common type inlined
    // view is in read and list is in view, so read's descendants are view and list.
    EXPECT_EQ(std::set<EntityUid>(read->descendants.begin(), read->descendants.end()), (std::set<EntityUid>{uid("Action", "view"), uid("Action", "list")}));
    const auto* list = s.action(uid("Action", "list"));
    // list reaches view directly, and through view both read and all.
    EXPECT_EQ(std::set<EntityUid>(list->ancestors.begin(), list->ancestors.end()), (std::set<EntityUid>{uid("Action", "view"), uid("Action", "read"), uid("Action", "all")}));
    // list has no appliesTo, so it applies to no principal or resource.
    EXPECT_FALSE(list->applies_to_anything());
    // An action with no declared context gets an empty record, not a null context.
    EXPECT_TRUE(s.action(uid("Action", "view"))->context->attributes.empty());

    // principals and resources collect the appliesTo types of all actions.
    EXPECT_EQ(s.principals(), std::set<EntityType>{type("User")});
    EXPECT_EQ(s.resources(), (std::set<EntityType>{type("Photo"), type("Album")}));
    // The action groups are the actions that are a parent of another: read, all and view, which is
    // the parent of list.
    EXPECT_EQ(s.action_groups(), (std::set<EntityUid>{uid("Action", "read"), uid("Action", "all"), uid("Action", "view")}));
    // Only read and view accept User with Photo, and they come out in the order shown.
    EXPECT_EQ(s.actions_for(type("User"), type("Photo")),
              (std::vector<EntityUid>{uid("Action", "read"), uid("Action", "view")}));
    const auto envs = s.request_environments();
    // There is one environment per action, principal and resource triple, so envs[1] is read with
    // Album.
    ASSERT_EQ(envs.size(), 3u);  // read: User x {Photo, Album}; view: User x Photo
    EXPECT_EQ(envs[0].action, uid("Action", "read"));
    EXPECT_EQ(envs[1].resource, type("Album"));
    EXPECT_EQ(envs[2].action, uid("Action", "view"));
    // Action counts as a known entity type, though no `entity Action` is declared.
    EXPECT_TRUE(s.is_known_entity_type(type("Action")));
    EXPECT_FALSE(s.is_known_entity_type(type("Nope")));
}

TEST(SchemaBuild, ADefaultSchemaIsEmpty) {
    // A default-built schema holds no types, no actions and no request environments.
    const Schema s;
    EXPECT_TRUE(s.entity_types().empty());
    EXPECT_EQ(s.action(uid("Action", "a")), nullptr);
    EXPECT_TRUE(s.request_environments().empty());
}

TEST(SchemaBuild, ActionParentsResolveInTheirNamespaceFirst) {
    const Schema s = build(R"(
        action top;
        namespace NS {
          action inner;
          action a in [inner, top, Action::"top", NS::Action::"inner"];
        }
    )");
    // `inner` and `NS::Action::"inner"` name the same parent, and `top` and `Action::"top"` name
    // another, so four references give two parents. An unqualified name is looked up in NS first
    // and then in the unnamed namespace.
    const auto* a = s.action(uid("NS::Action", "a"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->parents, (std::vector<EntityUid>{uid("NS::Action", "inner"), uid("Action", "top")}));
}

TEST(SchemaBuild, SchemasFromSeveralFragmentsReferToEachOther) {
    auto a = cedar::parse_schema_text("namespace App { entity User; }");
    auto b = cedar::parse_schema_text("namespace App { action go appliesTo { principal: User, resource: User }; }");
    ASSERT_TRUE(a && b);
    // User from the first fragment resolves in the second one's appliesTo, because both declare
    // into namespace App.
    auto s = Schema::from_fragments({*a, *b});
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->action(uid("App::Action", "go"))->principal_types, std::vector<EntityType>{type("App::User")});
}

TEST(SchemaBuild, RunawayTypesAndHierarchiesStopWithAMessage) {
    // Each level doubles the written-out size: sharing keeps memory small, the
    // node cap keeps later walks from going exponential.
    std::string fan = "type T0 = Long;\n";
    // Written out, T40 would hold 2^40 leaves; the build stops once a type passes 100000 nodes.
    for (int i = 1; i <= 40; ++i) fan += "type T" + std::to_string(i) + " = { a: T" + std::to_string(i - 1) + ", b: T" + std::to_string(i - 1) + " };\n";
    auto s = Schema::from_text(fan);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message,
              "schema type expands to more than 100000 nodes; a common type likely fans out exponentially");

    // A long chain of distinct common types, each one level deeper.
    std::string chain = "type C0 = Long;\n";
    // Each C level adds one Set around the last, so C5000 is 5000 levels deep, well past the limit
    // of 256.
    for (int i = 1; i <= 5000; ++i) chain += "type C" + std::to_string(i) + " = Set<C" + std::to_string(i - 1) + ">;\n";
    s = Schema::from_text(chain);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "schema types nest deeper than 256 levels");

    // A chain of actions whose closure would hold n^2/2 links.
    std::string actions = "action a0;\n";
    // In a chain of 1501 actions, action ai has i ancestors, so the closure holds 1500*1501/2 =
    // 1125750 links, which is over 1000000.
    for (int i = 1; i <= 1500; ++i) actions += "action a" + std::to_string(i) + " in [a" + std::to_string(i - 1) + "];\n";
    s = Schema::from_text(actions);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "the action hierarchy has more than 1000000 ancestor links");

    // Within the caps, fan-out is fine.
    std::string small = "type T0 = Long;\n";
    // Ten doubling levels give about 2^11 nodes, well under the cap, so this schema builds.
    for (int i = 1; i <= 10; ++i) small += "type T" + std::to_string(i) + " = { a: T" + std::to_string(i - 1) + ", b: T" + std::to_string(i - 1) + " };\n";
    EXPECT_TRUE(Schema::from_text(small));
}

}  // namespace
