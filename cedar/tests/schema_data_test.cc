// Entity and request conformance, action entities and schema-typed JSON.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cedar/schema_data.h"

namespace schema_data_test {

using cedar::EntityUid;
using cedar::Schema;
using Json = nlohmann::json;

// Shared schema. User has a required name, optional attributes of extension, entity, set and
// record types, and Long tags. Color is enumerated. write is declared in both read and all, and
// all has no appliesTo.
const char* SCHEMA = R"(
    namespace App {
      entity Group;
      entity User in [Group] = {
        name: String,
        age?: Long,
        ip?: ipaddr,
        limit?: decimal,
        boss?: User,
        tags?: Set<String>,
        meta?: { level: Long },
      } tags Long;
      entity Doc;
      entity Color enum ["red", "blue"];
      action read appliesTo { principal: [User], resource: [Doc], context: { mfa: Bool, ip?: ipaddr } };
      action all;
      action write in [read, all] appliesTo { principal: User, resource: Doc };
    }
)";

// Built on the first call as a function-local static and shared by every test. The result of
// from_text is dereferenced without a check, so SCHEMA must always parse.
const Schema& schema() {
    static const Schema s = *Schema::from_text(SCHEMA);
    return s;
}

// Dereferences the parse result unchecked, so it is used only with literal UIDs.
EntityUid uid(std::string_view text) { return *EntityUid::parse(text); }

TEST(SchemaData, EntityJsonIsTypedByTheSchema) {
    auto entities = cedar::entities_from_json(schema(), Json::parse(R"([
      {"uid": {"type": "App::User", "id": "alice"},
       "attrs": {"name": "Alice", "ip": "10.0.0.1", "limit": {"fn": "decimal", "arg": "1.5"},
                 "boss": {"type": "App::User", "id": "bob"}, "tags": ["a", "b"], "meta": {"level": 3}},
       "parents": [{"type": "App::Group", "id": "g"}],
       "tags": {"rank": 7}},
      {"uid": {"type": "App::Action", "id": "write"}, "attrs": {}, "parents": [{"type": "App::Action", "id": "read"}]}
    ])"));
    ASSERT_TRUE(entities) << entities.error().message;
    const cedar::Entity* alice = entities->find(uid(R"(App::User::"alice")"));
    ASSERT_NE(alice, nullptr);
    EXPECT_TRUE(alice->attrs.at("ip").is(cedar::Value::Kind::IpAddr));
    EXPECT_TRUE(alice->attrs.at("limit").is(cedar::Value::Kind::Decimal));
    EXPECT_EQ(*alice->attrs.at("boss").as_entity(), uid(R"(App::User::"bob")"));
    // Action entities come from the schema, with the whole hierarchy.
    EXPECT_TRUE(entities->is_ancestor(uid(R"(App::Action::"write")"), uid(R"(App::Action::"all")")));
    // The document gave write only read as a parent, so the ancestry checked just above follows
    // the schema's `write in [read, all]`. all itself is not in the document, yet the store holds
    // it.
    EXPECT_NE(entities->find(uid(R"(App::Action::"all")")), nullptr);
}

// Each document breaks one rule of the schema. Only a prefix of the message is compared, which
// lets the ip case pin where the fault is and leave the reason after it open.
TEST(SchemaData, NonConformingEntitiesAreRefused) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"([{"uid": {"type": "App::Nope", "id": "x"}, "attrs": {}, "parents": []}])",
         "entity `App::Nope::\"x\"` has type `App::Nope` which is not declared in the schema"},
        {R"([{"uid": {"type": "App::User", "id": "a"}, "attrs": {}, "parents": []}])",
         "expected entity `App::User::\"a\"` to have attribute `name`, but it does not"},
        {R"([{"uid": {"type": "App::User", "id": "a"}, "attrs": {"name": "A", "x": 1}, "parents": []}])",
         "attribute `x` on `App::User::\"a\"` should not exist according to the schema"},
        {R"([{"uid": {"type": "App::User", "id": "a"}, "attrs": {"name": 5}, "parents": []}])",
         "in attribute `name` on `App::User::\"a\"`, type mismatch: value was expected to have type String, but it actually has type long: `5`"},
        {R"([{"uid": {"type": "App::User", "id": "a"}, "attrs": {"name": "A", "meta": {}}, "parents": []}])",
         "in attribute `meta` on `App::User::\"a\"`, expected the record to have an attribute `level`, but it does not"},
        {R"([{"uid": {"type": "App::User", "id": "a"}, "attrs": {"name": "A", "ip": "nope"}, "parents": []}])",
         "in attribute `ip` on `App::User::\"a\"`, "},
        {R"([{"uid": {"type": "App::User", "id": "a"}, "attrs": {"name": "A"}, "parents": [{"type": "App::Doc", "id": "d"}]}])",
         "`App::User::\"a\"` is not allowed to have an ancestor of type `App::Doc` according to the schema"},
        {R"([{"uid": {"type": "App::Doc", "id": "d"}, "attrs": {}, "parents": [], "tags": {"t": 1}}])",
         "found a tag `t` on `App::Doc::\"d\"`, but no tags should exist on `App::Doc::\"d\"` according to the schema"},
        {R"([{"uid": {"type": "App::User", "id": "a"}, "attrs": {"name": "A"}, "parents": [], "tags": {"t": "x"}}])",
         "in tag `t` on `App::User::\"a\"`, type mismatch: value was expected to have type Long, but it actually has type string: `\"x\"`"},
        {R"([{"uid": {"type": "App::Color", "id": "green"}, "attrs": {}, "parents": []}])",
         "entity `App::Color::\"green\"` is of an enumerated entity type, but `\"green\"` is not declared as a valid eid"},
        {R"([{"uid": {"type": "App::Action", "id": "read"}, "attrs": {}, "parents": [{"type": "App::Action", "id": "all"}]}])",
         "definition of action `App::Action::\"read\"` does not match its schema declaration"},
        {R"([{"uid": {"type": "App::Action", "id": "delete"}, "attrs": {}, "parents": []}])",
         "found action entity `App::Action::\"delete\"`, but it was not declared as an action in the schema"},
    };
    for (const auto& c : cases) {
        auto r = cedar::entities_from_json(schema(), Json::parse(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.json << "\n" << r.error().message;
    }
}

// An Entity built in code goes through the same checks as the JSON route and gets the same
// message, shown here with the number 1 where name wants a String.
TEST(SchemaData, EntitiesBuiltFromValuesAreCheckedAlike) {
    cedar::Entity e;
    e.uid = uid(R"(App::User::"a")");
    e.attrs.emplace("name", cedar::Value(std::int64_t{1}));
    auto r = cedar::entities_with_schema(schema(), {e});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "in attribute `name` on `App::User::\"a\"`, type mismatch: value was expected to have type String, "
              "but it actually has type long: `1`");
    // operator[] replaces the Long value, after which the same entity is accepted.
    e.attrs["name"] = cedar::Value("A");
    EXPECT_TRUE(cedar::entities_with_schema(schema(), {e}));
    // Three actions are declared, read, all and write, and each becomes an entity.
    EXPECT_EQ(cedar::action_entities(schema()).size(), 3u);
}

TEST(SchemaData, RequestsAndContexts) {
    auto context = cedar::context_from_json(schema(), uid(R"(App::Action::"read")"),
                                            Json::parse(R"({"mfa": true, "ip": "192.168.0.1/24"})"));
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_TRUE(context->fields().at("ip").is(cedar::Value::Kind::IpAddr));

    // Contexts here come from value_from_json_text without a schema, so a mistyped field such as
    // mfa: 1 is left for check_request to find. Every parse is dereferenced unchecked.
    auto request = [&](const char* p, const char* a, const char* r, const char* ctx) {
        auto c = cedar::Context::from_value(*cedar::value_from_json_text(ctx));
        return *cedar::Request::make(uid(p), uid(a), uid(r), *c);
    };
    struct Case {
        cedar::Request request;
        const char* message;  // empty: valid
    };
    // The all case fails on the principal because all declares no appliesTo, so no principal type
    // is valid for it. Only message prefixes are pinned.
    const Case cases[] = {
        {request(R"(App::User::"a")", R"(App::Action::"read")", R"(App::Doc::"d")", R"({"mfa": false})"), ""},
        {request(R"(App::User::"a")", R"(App::Action::"nope")", R"(App::Doc::"d")", "{}"),
         "request's action `App::Action::\"nope\"` is not declared in the schema"},
        {request(R"(App::Doc::"a")", R"(App::Action::"read")", R"(App::Doc::"d")", R"({"mfa": false})"),
         "principal type `App::Doc` is not valid for `App::Action::\"read\"`"},
        {request(R"(App::User::"a")", R"(App::Action::"read")", R"(App::User::"d")", R"({"mfa": false})"),
         "resource type `App::User` is not valid for `App::Action::\"read\"`"},
        {request(R"(Nope::"a")", R"(App::Action::"read")", R"(App::Doc::"d")", R"({"mfa": false})"),
         "principal type `Nope` is not declared in the schema"},
        {request(R"(App::User::"a")", R"(App::Action::"all")", R"(App::Doc::"d")", "{}"),
         "principal type `App::User` is not valid for `App::Action::\"all\"`"},
        {request(R"(App::User::"a")", R"(App::Action::"read")", R"(App::Doc::"d")", R"({"mfa": 1})"),
         "context `{\"mfa\": 1}` is not valid for `App::Action::\"read\"`: type mismatch"},
    };
    for (const auto& c : cases) {
        auto r = cedar::check_request(schema(), c.request);
        if (std::string_view(c.message).empty()) {
            // gtest evaluates the streamed text only when the check fails, so error() is called
            // only on a failed result.
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.message;
            EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
        }
    }

    // Leaving out the required mfa field fails while the context is being built, before any
    // request exists.
    auto bad = cedar::context_from_json(schema(), uid(R"(App::Action::"read")"), Json::parse(R"({"ip": "1.1.1.1"})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "context `{\"ip\":\"1.1.1.1\"}` is not valid for `App::Action::\"read\"`: expected the record to have an "
              "attribute `mfa`, but it does not");
}

}  // namespace

namespace schema_data_test {

// check_request_scope checks principal, action and resource and, on success, gives the action's
// declaration. check_request_context then checks a value against its context record, so the scope
// call has to come first.
TEST(SchemaData, RequestHalvesCheckEnumeratedIdsAndReportDeclaredFaultsFirst) {
    const Schema enums = *Schema::from_text(R"(
        entity Color enum ["red", "blue"];
        entity Doc;
        action paint appliesTo { principal: Color, resource: Doc, context: { shade: Color, b?: Long, d: Long } };
    )");
    const EntityUid paint = uid(R"(Action::"paint")");
    // green is not one of Color's listed ids.
    auto scope = cedar::check_request_scope(enums, uid(R"(Color::"green")"), paint, uid(R"(Doc::"d")"));
    ASSERT_FALSE(scope);
    EXPECT_EQ(scope.error().message,
              "entity `Color::\"green\"` is of an enumerated entity type, but `\"green\"` is not declared as a "
              "valid eid");
    // With a valid principal the scope check passes, and the declaration it holds is read next.
    scope = cedar::check_request_scope(enums, uid(R"(Color::"red")"), paint, uid(R"(Doc::"d")"));
    ASSERT_TRUE(scope);
    const cedar::RecordType& context = *(*scope)->context;

    struct Case {
        const char* context;
        const char* message;  // empty: fits
    };
    // paint's context declares shade, an optional b and a required d. With an undeclared a
    // present, a missing d or a mistyped b is still the fault named. The undeclared field is
    // reported only when nothing declared is wrong, and with a and e both undeclared, a is the one
    // named.
    const Case cases[] = {
        {R"({"shade": {"__entity": {"type": "Color", "id": "red"}}, "d": 1})", ""},
        {R"({"shade": {"__entity": {"type": "Color", "id": "green"}}, "d": 1})",
         "is of an enumerated entity type, but `\"green\"` is not declared as a valid eid"},
        // An undeclared field before a missing one, and before a mistyped one.
        {R"({"a": 1, "shade": {"__entity": {"type": "Color", "id": "red"}}})",
         "expected the record to have an attribute `d`, but it does not"},
        {R"({"a": 1, "b": "x", "shade": {"__entity": {"type": "Color", "id": "red"}}, "d": 1})",
         "type mismatch: value was expected to have type Long"},
        {R"({"a": 1, "shade": {"__entity": {"type": "Color", "id": "red"}}, "d": 1, "e": 2})",
         "record attribute `a` should not exist according to the schema"},
        {R"({"shade": {"__entity": {"type": "Color", "id": "red"}}, "d": 1, "e": 2})",
         "record attribute `e` should not exist according to the schema"},
    };
    for (const auto& c : cases) {
        // The cases pin only a piece of the message, matched anywhere in it.
        auto fits = cedar::check_request_context(enums, *cedar::value_from_json_text(c.context), context, paint);
        if (std::string_view(c.message).empty()) {
            EXPECT_TRUE(fits) << c.context << ": " << fits.error().message;
        } else {
            ASSERT_FALSE(fits) << c.context;
            EXPECT_NE(fits.error().message.find(c.message), std::string::npos) << fits.error().message;
        }
    }
}

TEST(SchemaData, DocumentsBuiltInMemoryWithBadUtf8AreRefusedNotThrown) {
    // nlohmann::json takes the bytes "\xff" and "\xfe" without complaint when the document is
    // built in code. The test requires the readers to return an error rather than let an exception
    // out.
    Json context = {{"mfa", true}, {"ip", std::string("\xff")}};
    auto r = cedar::context_from_json(schema(), uid(R"(App::Action::"read")"), context);
    ASSERT_FALSE(r);
    // The entity has neither attrs nor parents, yet the message is about UTF-8 alone.
    Json entities = Json::array({{{"uid", {{"type", "App::Doc"}, {"id", std::string("\xfe")}}}}});
    auto e = cedar::entities_from_json(schema(), entities);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "JSON strings must be valid UTF-8");
}

TEST(SchemaData, DeepDocumentsBuiltInMemoryAreRefused) {
    // An open record lets any value through to the plain reader.
    const Schema open = *Schema::from_fragment(*cedar::fragment_from_json(cedar::json::parse(R"({"": {
        "entityTypes": {"E": {"shape": {"type": "Record", "attributes": {}, "additionalAttributes": true}}},
        "actions": {}}})")));
    Json deep = Json::array();
    // Wraps the array in another array 100000 times.
    for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
    Json entities = Json::array({{{"uid", {{"type", "E"}, {"id", "e"}}}, {"attrs", {{"x", std::move(deep)}}}}});
    // additionalAttributes: true makes E's record open, so attribute x is checked against no
    // declared type and the deep value reaches the reader that has no schema.
    auto r = cedar::entities_from_json(open, entities);
    ASSERT_FALSE(r);
    // The depth error is reported with the attribute and entity it was found in.
    EXPECT_EQ(r.error().message, "in attribute `x` on `E::\"e\"`, JSON value is nested too deeply");
}

}  // namespace

namespace schema_data_test {

// A store over the schema's action store, made once: it finds the actions
// and their ancestors, reads ancestors through them, and refuses an entity
// that differs from a shared one, as one store holding all would.
TEST(SchemaData, StoresOverTheSharedActionStoreDecideAsOneStore) {
    // view is in read, which is in all, and only view applies to User.
    auto schema = Schema::from_text(
        "entity Group; entity User in [Group]; action all; action read in [all]; "
        "action view in [read] appliesTo { principal: User, resource: User };");
    ASSERT_TRUE(schema) << schema.error().message;
    // action_store builds one store of the schema's actions. Passing it to entities_with_schema
    // gives a store layered over it instead of one with its own action entities.
    auto actions = cedar::action_store(*schema);
    ASSERT_TRUE(actions) << actions.error().message;
    const auto uid = [](std::string_view text) { return *EntityUid::parse(text); };
    // alice names Group::"g" as a parent, though no such entity is supplied.
    cedar::Entity alice{.uid = uid(R"(User::"alice")"), .parents = {uid(R"(Group::"g")")}};
    for (int round = 0; round < 2; ++round) {  // the shared store is not changed by the first
        auto store = cedar::entities_with_schema(*schema, {alice}, *actions);
        ASSERT_TRUE(store) << store.error().message;
        // view reaches all through read, both held only in the shared store.
        EXPECT_TRUE(store->is_ancestor(uid(R"(Action::"view")"), uid(R"(Action::"all")")));
        EXPECT_TRUE(store->is_ancestor(uid(R"(User::"alice")"), uid(R"(Group::"g")")));
        EXPECT_NE(store->find(uid(R"(Action::"read")")), nullptr);
        // Four entities: alice and the three actions. Group::"g" is only named as a parent and is
        // not counted.
        EXPECT_EQ(store->size(), 4U);
        // whole makes its own action entities, and its matching size shows that the layered store
        // counts the shared ones too.
        auto whole = cedar::entities_with_schema(*schema, {alice});
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->size(), store->size());
    }
    // An entity naming a shared one as parent reads its ancestors through it.
    auto over = cedar::Entities::over(*actions);
    cedar::Entity custom{.uid = uid(R"(Group::"x")"), .parents = {uid(R"(Action::"view")")}};
    ASSERT_TRUE(over.add({custom}));
    // Group::x reaches all through view and read, which live only in the shared store.
    EXPECT_TRUE(over.is_ancestor(uid(R"(Group::"x")"), uid(R"(Action::"all")")));
    // The same action again is taken; a different one is a duplicate.
    const cedar::Entity* view = over.find(uid(R"(Action::"view")"));
    ASSERT_NE(view, nullptr);
    // A copy equal to the shared view is accepted.
    EXPECT_TRUE(over.add({*view}));
    // changed has no parents, unlike the shared view, so it conflicts with it.
    cedar::Entity changed{.uid = uid(R"(Action::"view")")};
    auto refused = over.add({changed});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, R"(duplicate entity entry `Action::"view"`)");
    // The shared store still holds view in read after the adds made through over.
    EXPECT_TRUE((*actions)->is_ancestor(uid(R"(Action::"view")"), uid(R"(Action::"read")")));
}

}  // namespace
