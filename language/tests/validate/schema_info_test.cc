/*
 * Tests the schema queries that temporal validation relies on. These are lookup of entity types
 * and actions by an optional namespace and a raw id, whether a scope filter admits an action's
 * principal and resource types, scope labels, and the types of scope attribute paths and context
 * paths. Most cases use the shared app schema from the test util, and a few build small schemas
 * with schema_of to isolate escaping, name ordering and actions without appliesTo. The last test
 * lists the request environments an action and filter allow, and asks what type each term is
 * declared with in each environment.
 */
#include "extension/temporal/schema_info.h"

#include <gtest/gtest.h>

#include "validate_test_util.h"

namespace kestrum {
namespace schema_info_test {

using testing::app_action;
using testing::app_schema;
using testing::schema_of;

// Builds a filter that admits only the named type, the `is` form used by the type-admission and
// label tests below.
ScopeFilter is(std::string type) { return ScopeFilter{ScopeFilter::Is{std::move(type)}}; }
// Builds a filter naming an entity of a type; with descendants true it also admits types declared
// `in` that type, as User in [Group] shows.
ScopeFilter uid(std::string type, bool descendants) { return ScopeFilter{ScopeFilter::Uid{std::move(type), descendants}}; }

TEST(SchemaQuestions, LookupsParseNamesAndUids) {
    // The namespace argument qualifies the name. Given "App", plain "User" resolves, but with no
    // namespace only the qualified "App::User" does.
    EXPECT_NE(lookup_entity_type(app_schema(), "App", "User"), nullptr);
    EXPECT_EQ(lookup_entity_type(app_schema(), std::nullopt, "User"), nullptr);
    EXPECT_NE(lookup_entity_type(app_schema(), std::nullopt, "App::User"), nullptr);
    EXPECT_EQ(lookup_entity_type(app_schema(), "App", "Nope"), nullptr);
    // A name that is not a valid identifier yields nullptr, just like an unknown one.
    EXPECT_EQ(lookup_entity_type(app_schema(), "App", "1bad"), nullptr);

    // lookup_action also needs the namespace. A missing one, an unknown id or an invalid namespace
    // such as "1bad" each give an empty result.
    EXPECT_TRUE(lookup_action(app_schema(), "App", "read"));
    EXPECT_FALSE(lookup_action(app_schema(), std::nullopt, "read"));
    EXPECT_FALSE(lookup_action(app_schema(), "App", "nope"));
    EXPECT_FALSE(lookup_action(app_schema(), "App", "bad\"quote"));
    EXPECT_FALSE(lookup_action(app_schema(), "1bad", "read"));
}

TEST(SchemaQuestions, ActionsAreFoundByTheirRawId) {
    // `c\nd` (backslash, n) and `c<LF>d` are two actions; neither lookup may
    // reach the other by reading the id as escaped text.
    const auto schema = schema_of(R"(entity U;
        action "say \"hi\"", "c\\nd", "c\nd" appliesTo { principal: [U], resource: [U] };)");
    // The id is matched as stored. The raw text with real quotes finds the action, while its
    // backslash-escaped spelling and the prefix "say" do not.
    EXPECT_TRUE(lookup_action(schema, std::nullopt, "say \"hi\""));
    EXPECT_FALSE(lookup_action(schema, std::nullopt, R"(say \"hi\")"));
    EXPECT_FALSE(lookup_action(schema, std::nullopt, "say"));
    // Returns the id of the action actually reached, so the checks show that each lookup lands on
    // its own action and not just on some action.
    const auto found_id = [&](std::string_view id) {
        const auto action = lookup_action(schema, std::nullopt, id);
        return action ? action->action->uid.id : std::string("<absent>");
    };
    EXPECT_EQ(found_id("c\\nd"), "c\\nd");
    EXPECT_EQ(found_id("c\nd"), "c\nd");
}

TEST(SchemaQuestions, ActionDisplayName) {
    // The display name prefixes the namespace, giving "App::read" for read.
    EXPECT_EQ(action_display_name(app_action("read")), "App::read");
    const auto plain = schema_of(R"(entity U; action "re\nad" appliesTo { principal: [U], resource: [U] };)");
    // The display name re-escapes the id, so a stored line feed is shown as backslash and n.
    EXPECT_EQ(action_display_name(*lookup_action(plain, std::nullopt, "re\nad")), "re\\nad");
}

TEST(SchemaQuestions, FiltersAdmitTypes) {
    const auto read = app_action("read");
    const cedar::EntityType user = *cedar::Name::parse("App::User");
    const cedar::EntityType bot = *cedar::Name::parse("App::Bot");
    // An empty ScopeFilter admits every type the action applies to.
    EXPECT_TRUE(filter_admits_type(read, ScopeFilter{}, user));
    EXPECT_TRUE(filter_admits_type(read, is("App::User"), user));
    EXPECT_FALSE(filter_admits_type(read, is("App::User"), bot));
    EXPECT_TRUE(filter_admits_type(read, uid("App::Group", true), user));  // User in [Group]
    EXPECT_FALSE(filter_admits_type(read, uid("App::Group", false), user));
    EXPECT_FALSE(filter_admits_type(read, uid("App::Group", true), bot));

    // The principal filter comes first and the resource filter second. The result is true only
    // when the action admits some type under both filters: read admits App::Bot as a principal,
    // write does not, and read's resource cannot be App::User.
    EXPECT_TRUE(scope_admits_type(read, ScopeFilter{}, ScopeFilter{}));
    EXPECT_TRUE(scope_admits_type(read, is("App::Bot"), ScopeFilter{}));
    EXPECT_FALSE(scope_admits_type(app_action("write"), is("App::Bot"), ScopeFilter{}));
    EXPECT_FALSE(scope_admits_type(read, ScopeFilter{}, is("App::User")));

    // An action no request can name is admitted by no scope, not even an unconstrained one.
    const auto bare = schema_of("entity U; action go;");
    EXPECT_FALSE(scope_admits_type(*lookup_action(bare, std::nullopt, "go"), ScopeFilter{}, ScopeFilter{}));
    // An action with no namespace is displayed as its bare id.
    EXPECT_EQ(action_display_name(*lookup_action(bare, std::nullopt, "go")), "go");
}

TEST(SchemaQuestions, ScopeLabels) {
    const auto read = app_action("read");
    // An unconstrained principal scope over several types is just "entity". Narrowing it to one
    // type adds that type's unqualified name.
    EXPECT_EQ(principal_scope_label(read, ScopeFilter{}), "entity");
    EXPECT_EQ(principal_scope_label(read, is("App::User")), "entity:User");
    // Read's resource is labelled "entity:Doc" even without a filter. A filter that admits none of
    // its resource types gives no label.
    EXPECT_EQ(resource_scope_label(read, ScopeFilter{}), "entity:Doc");
    EXPECT_EQ(resource_scope_label(read, is("App::User")), std::nullopt);
}

TEST(SchemaQuestions, ScopeAttributePaths) {
    using SAT = ScopeAttrType;
    const auto read = app_action("read");
    struct Case {
        std::string root;
        std::vector<std::string> path;
        ScopeFilter filter;
        std::optional<SAT> expected;
    };
    // "id" and "type" of a scope are strings, and going past them gives NotRecord naming the next
    // segment. "level", declared int on one principal and string on another, is Conflicting until
    // the filter narrows it to App::Bot. A missing attribute is Undeclared with the lacking types.
    // An empty path or the context root gives nullopt.
    const std::vector<Case> cases = {
        {"principal", {"id"}, {}, SAT{SAT::Known{"string"}}},
        {"principal", {"type"}, {}, SAT{SAT::Known{"string"}}},
        {"principal", {"id", "x"}, {}, SAT{SAT::NotRecord{"x"}}},
        {"principal", {"name"}, {}, SAT{SAT::Known{"string"}}},
        {"principal", {"level"}, {}, SAT{SAT::Conflicting{{"int", "string"}}}},
        {"principal", {"level"}, is("App::Bot"), SAT{SAT::Known{"string"}}},
        {"principal", {"dept"}, {}, SAT{SAT::Undeclared{{"App::Bot"}, "dept"}}},
        {"principal", {"profile", "first"}, is("App::User"), SAT{SAT::Known{"string"}}},
        {"principal", {"profile", "last"}, is("App::User"), SAT{SAT::Undeclared{{"App::User"}, "last"}}},
        {"principal", {"name", "first"}, {}, SAT{SAT::NotRecord{"first"}}},
        {"resource", {"owner"}, {}, SAT{SAT::Known{"entity:User"}}},
        {"resource", {"owner"}, is("App::User"), std::nullopt},  // no admitted candidate
        {"principal", {}, {}, std::nullopt},
        {"context", {"x"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Streaming the root and first segment identifies which case failed.
        EXPECT_EQ(scope_attr_path_type(read, c.root, c.path, c.filter), c.expected)
            << c.root << "." << (c.path.empty() ? "" : c.path.front());
    }
    // resolved_scope_attr_type keeps only a Known type's text. A Conflicting path resolves to
    // nullopt.
    EXPECT_EQ(resolved_scope_attr_type(read, "principal", {"name"}, {}), "string");
    EXPECT_EQ(resolved_scope_attr_type(read, "principal", {"level"}, {}), std::nullopt);
}

TEST(SchemaQuestions, ScopePathsFailingOnSeveralTypesSortByName) {
    const auto schema = schema_of(R"(
        namespace N {
          entity B { a: String };
          entity A;
          entity C;
          action go appliesTo { principal: [C, B, A], resource: [A] };
        })");
    const auto go = *lookup_action(schema, "N", "go");
    // Principals are declared in the order C, B, A and only B declares `a`. The Undeclared list
    // still comes out sorted: N::A, then N::C.
    EXPECT_EQ(scope_attr_path_type(go, "principal", {"a"}, {}),
              (ScopeAttrType{ScopeAttrType::Undeclared{{"N::A", "N::C"}, "a"}}));
    // An entity with an attribute named `id` uses its declared type.
    const auto with_id = schema_of(R"(entity U { id: Long }; action go appliesTo { principal: [U], resource: [U] };)");
    // The declared Long is reported in these type strings as "int".
    EXPECT_EQ(resolved_scope_attr_type(*lookup_action(with_id, std::nullopt, "go"), "principal", {"id"}, {}), "int");
}

TEST(SchemaQuestions, ContextPaths) {
    using CFT = ContextFieldType;
    const auto read = app_action("read");
    struct Case {
        std::vector<std::string> path;
        CFT expected;
    };
    // The first segment must name a context field; otherwise, or for an empty path, the result is
    // NoContextField. A record itself is "object", and entity references become "entity:User". A
    // missing leaf is MissingField, and stepping through the scalar `note` is NotRecord on the
    // next segment.
    const std::vector<Case> cases = {
        {{"input", "amount"}, CFT{CFT::Known{"int"}}},
        {{"input", "tags"}, CFT{CFT::Known{"array<string>"}}},
        {{"input", "who"}, CFT{CFT::Known{"entity:User"}}},
        {{"input"}, CFT{CFT::Known{"object"}}},
        {{"input", "missing"}, CFT{CFT::MissingField{"missing"}}},
        {{"input", "note", "x"}, CFT{CFT::NotRecord{"x"}}},
        {{"nothing"}, CFT{CFT::NoContextField{}}},
        {{}, CFT{CFT::NoContextField{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(record_attr_path_type(read, c.path), c.expected);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace schema_info_test {

// A field or attribute declared of two types across a rule's environments.
TEST(RequestEnvironments, EachGivesTheTypeDeclaredThere) {
    // User and Admin declare `addr` with different types, and actions a and b declare `input.ip`
    // differently. Only User is in Group and has `home`.
    const auto schema = testing::schema_of(R"(entity Group;
        entity User in [Group] { addr?: ipaddr, home: { ip: ipaddr } };
        entity Admin { addr?: String };
        entity Doc { at: datetime };
        action a appliesTo { principal: [User, Admin], resource: Doc, context: { input: { ip: ipaddr } } };
        action b appliesTo { principal: User, resource: Doc, context: { input: { ip: String } } };)");
    // The first path segment is the scope root, and the rest is the attribute path under it.
    const auto scope = [](std::vector<std::string> path) { return Term{Term::ScopeField{std::move(path)}}; };
    const Term addr = scope({"principal", "addr"});
    const Term input_ip{Term::ContextField{{"input", "ip"}}};
    struct Case {
        std::string_view action;
        ScopeFilter principal;
        // (principal type, literal type of addr, of input.ip, of resource.at, of principal.home.ip)
        std::vector<std::vector<std::string>> expected;
    };
    // "-" means declared_type_in found no declared type for the term in that environment, as with
    // Admin's missing `home`. "" is the text literal_type_of gave for the declared type, as with
    // Admin's String `addr`. is("Doc") admits no principal, so no environments are produced.
    const std::vector<Case> cases = {
        {"a", ScopeFilter{}, {{"User", "ipaddr", "ipaddr", "datetime", "ipaddr"}, {"Admin", "", "ipaddr", "datetime", "-"}}},
        {"a", is("User"), {{"User", "ipaddr", "ipaddr", "datetime", "ipaddr"}}},
        {"a", uid("User", false), {{"User", "ipaddr", "ipaddr", "datetime", "ipaddr"}}},
        {"a", uid("Group", true), {{"User", "ipaddr", "ipaddr", "datetime", "ipaddr"}}},
        {"a", is("Admin"), {{"Admin", "", "ipaddr", "datetime", "-"}}},
        {"a", is("Doc"), {}},
        {"b", ScopeFilter{}, {{"User", "ipaddr", "", "datetime", "ipaddr"}}},
    };
    for (const Case& c : cases) {
        const auto action = lookup_action(schema, std::nullopt, c.action);
        ASSERT_TRUE(action);
        std::vector<std::vector<std::string>> found;
        // The resource filter stays unconstrained, so the environments differ only in principal
        // type, one per admitted type in these cases.
        for (const RequestEnvironment& environment : request_environments(*action, c.principal, ScopeFilter{})) {
            const auto literal = [&](const Term& term) {
                const cedar::ResolvedType* type = declared_type_in(environment, term);
                return type == nullptr ? std::string("-") : std::string(literal_type_of(type));
            };
            // With no namespace, to_string gives the bare type name compared in the expectations.
            found.push_back({environment.principal->to_string(), literal(addr), literal(input_ip),
                             literal(scope({"resource", "at"})), literal(scope({"principal", "home", "ip"}))});
        }
        EXPECT_EQ(found, c.expected) << c.action;
    }
}

}  // namespace
}  // namespace kestrum
