/*
 * Checks the evaluator, the entity store, the JSON value reader and the authorizer against tables
 * of expected results. Most tests load one fixture from the ENTITIES JSON and a small context.
 * They evaluate or authorize each case and compare the printed value, or "error: " followed by the
 * message, with the expected text. Other tests build expressions directly with Expr constructors
 * to reach trees the parser cannot produce, such as unlinked slots and nesting far past the depth
 * limit.
 */
#include "cedar/evaluator.h"

#include <gtest/gtest.h>

#include "cedar/authorizer.h"
#include "cedar/parser.h"
#include "cedar/printer.h"

namespace cedar {
namespace evaluator_test {

// The entity data every fixture loads. Alice's manager, bob, has no attributes, so reading one
// through him fails. Alice reaches Group::"all" only through eng's parent. Doc::"d", the request's
// resource, is absent, so reading its attributes or tags errors, while `has` and hasTag answer
// false.
const char* ENTITIES = R"([
  {"uid": {"type": "User", "id": "alice"},
   "attrs": {"age": 30, "name": "Alice", "manager": {"__entity": {"type": "User", "id": "bob"}},
             "addr": {"city": "Paris", "geo": {"lat": 1}}, "roles": ["admin", "dev"]},
   "parents": [{"type": "Group", "id": "eng"}],
   "tags": {"level": 3}},
  {"uid": {"type": "User", "id": "bob"}, "attrs": {}, "parents": []},
  {"uid": {"type": "Group", "id": "eng"}, "attrs": {}, "parents": [{"type": "Group", "id": "all"}]},
  {"uid": {"type": "Action", "id": "read"}, "attrs": {}, "parents": [{"type": "Action", "id": "any"}]}
])";

struct Fixture {
    Entities entities;
    Request request;
};

Fixture make_fixture() {
    auto entities = entities_from_json_text(ENTITIES);
    EXPECT_TRUE(entities) << entities.error().message;
    // The context supplies an ip extension value, a long n = 5 and a two-element set s, all read
    // from Cedar's JSON value form.
    auto ctx = value_from_json_text(R"({"ip": {"__extn": {"fn": "ip", "arg": "10.0.0.1"}}, "n": 5, "s": [1, 2]})");
    EXPECT_TRUE(ctx);
    // The request asks whether alice may read Doc::"d". Read's parent, any, makes `action in
    // Action::"any"` true.
    auto request = Request::make(*EntityUid::parse(R"(User::"alice")"), *EntityUid::parse(R"(Action::"read")"),
                                 *EntityUid::parse(R"(Doc::"d")"), *Context::from_value(*ctx));
    return {std::move(*entities), std::move(*request)};
}

TEST(Evaluator, RulesTable) {
    struct Case { const char* expr; const char* result; };  // result: value text or "error: <message>"
    const Case cases[] = {
        // literals, variables, equality
        {"1 == 1", "true"},
        {"[1, 1, 2] == [2, 1]", "true"},
        {"{a: 1, b: [2]} == {b: [2], a: 1}", "true"},
        {"1 == \"1\"", "false"},
        {"principal == User::\"alice\"", "true"},
        {"decimal(\"1.0\") == decimal(\"1.0000\")", "true"},
        {"duration(\"1d\") == duration(\"24h\")", "true"},
        {"context.n", "5"},
        // boolean operators and short circuit
        {"false && (1 + \"a\")", "false"},
        {"true || (1 + \"a\")", "true"},
        {"true && 1", "error: type error: expected bool, got long"},
        {"1 && true", "error: type error: expected bool, got long"},
        {"!1", "error: type error: expected bool, got long"},
        {"if 1 then 2 else 3", "error: type error: expected bool, got long"},
        {"if false then 1 + \"a\" else 3", "3"},
        // arithmetic
        {"9223372036854775807 + 1",
         "error: integer overflow while attempting to add the values `9223372036854775807` and `1`"},
        {"-9223372036854775808 - 1",
         "error: integer overflow while attempting to subtract the values `-9223372036854775808` and `1`"},
        {"4611686018427387904 * 2",
         "error: integer overflow while attempting to multiply the values `4611686018427387904` and `2`"},
        {"-(-9223372036854775808)",
         "error: integer overflow while attempting to negate the value `-9223372036854775808`"},
        {"- -9223372036854775807", "9223372036854775807"},
        {"2 * 3 - 10", "-4"},
        {"\"a\" + 1", "error: type error: expected long, got string"},
        // comparisons
        {"1 < 2", "true"},
        {"2 <= 2", "true"},
        {"3 > 2", "true"},
        {"datetime(\"2024-01-01\") < datetime(\"2024-01-02\")", "true"},
        {"duration(\"-1s\") < duration(\"1ms\")", "true"},
        {"\"a\" < \"b\"", "error: type error: expected one of [long, datetime, duration], got string"},
        {"decimal(\"1.0\") < decimal(\"2.0\")", "error: type error: expected one of [long, datetime, duration], got decimal"},
        {"1 < datetime(\"2024-01-01\")", "error: type error: expected long, got datetime"},
        // hierarchy
        {"principal in Group::\"all\"", "true"},
        {"principal in [Group::\"x\", Group::\"eng\"]", "true"},
        {"principal in principal", "true"},
        {"Stranger::\"jimmy\" in Stranger::\"jimmy\"", "true"},
        {"Stranger::\"jimmy\" in Group::\"all\"", "false"},
        {"principal in [Group::\"eng\", 1]", "error: type error: expected entity, got long"},
        {"1 in Group::\"g\"", "error: type error: expected entity, got long"},
        {"principal in \"a\"", "error: type error: expected one of [set, entity], got string"},
        {"action in Action::\"any\"", "true"},
        // attributes
        {"principal.age", "30"},
        {"principal[\"name\"]", "\"Alice\""},
        {"principal.addr.geo.lat", "1"},
        {"principal.missing", "error: `User::\"alice\"` does not have the attribute `missing`"},
        {"resource.x", "error: entity `Doc::\"d\"` does not exist"},
        {"resource has x", "false"},
        {"principal has age", "true"},
        {"principal has addr.geo.lat", "true"},
        {"principal has addr.geo.lon", "false"},
        {"principal has addr.nope.lat", "false"},
        {"principal has age.x", "error: type error: expected one of [record, entity], got long"},
        {"{a: 1}.b", "error: record does not have the attribute `b`"},
        {"{a: {b: \"x\"}}.a.b", "\"x\""},
        {"{a: {b: [1]}} has a.b", "true"},
        {"{a: {b: {c: 1}}}[\"a\"][\"b\"]", "{\"c\": 1}"},
        {"context.s has a", "error: type error: expected one of [record, entity], got set"},
        {"principal.manager.name", "error: `User::\"bob\"` does not have the attribute `name`"},
        {"1.a", "error: type error: expected one of [record, entity], got long"},
        // tags
        {"principal.hasTag(\"level\")", "true"},
        {"principal.hasTag(\"x\")", "false"},
        {"resource.hasTag(\"x\")", "false"},
        {"principal.getTag(\"level\")", "3"},
        {"principal.getTag(\"x\")", "error: `User::\"alice\"` does not have the tag `x`"},
        {"resource.getTag(\"x\")", "error: entity `Doc::\"d\"` does not exist"},
        {"principal.getTag(1)", "error: type error: expected string, got long"},
        {"{a: 1}.hasTag(\"a\")", "error: type error: expected entity, got record"},
        // like
        {"\"ham and eggs\" like \"ham*\"", "true"},
        {"\"eggs and ham\" like \"ham*\"", "false"},
        {"\"ham\" like \"*h*a*m*\"", "true"},
        {"\"Gotham\" like \"*ham\"", "true"},
        {"\"string*with*stars\" like \"string\\*with\\*stars\"", "true"},
        {"\"a*b\" like \"a\\*\"", "false"},
        // Only `\*` is a literal star; an escape that spells one is the wildcard.
        {"\"admin\" like \"\\u{2a}\"", "true"},
        {"\"admin\" like \"\\x2a\"", "true"},
        {"\"admin\" like \"adm\\u{2a}\"", "true"},
        {"\"admin\" like \"\\*\"", "false"},
        {"\"a*b\" like \"a\\x2Ab\"", "true"},
        {"\"axb\" like \"a\\u{2A}b\"", "true"},
        {"\"axb\" like \"a\\*b\"", "false"},
        {"\"\\u{e9}t\\u{e9}\" like \"?t?\"", "false"},
        {"\"\\u{e9}t\\u{e9}\" like \"*t*\"", "true"},
        {"1 like \"*\"", "error: type error: expected string, got long"},
        // is
        {"principal is User", "true"},
        {"principal is Group", "false"},
        {"principal is User in Group::\"all\"", "true"},
        {"principal is Group in 1", "false"},
        {"principal is User in 1", "error: type error: expected one of [set, entity], got long"},
        {"1 is User", "error: type error: expected entity, got long"},
        // sets
        {"[1, 2].contains(2)", "true"},
        {"[[1], 2].contains([1])", "true"},
        {"[1, 2].containsAll([2, 1, 1])", "true"},
        {"[1, 2].containsAll([3])", "false"},
        {"[1, 2].containsAny([3, 1])", "true"},
        {"[].containsAny([])", "false"},
        {"[].isEmpty()", "true"},
        {"context.s.isEmpty()", "false"},
        {"1.contains(1)", "error: type error: expected set, got long"},
        {"[1].containsAll(1)", "error: type error: expected set, got long"},
        {"principal.roles.contains(\"admin\")", "true"},
        // extensions
        {"context.ip.isInRange(ip(\"10.0.0.0/8\"))", "true"},
        {"decimal(\"1.5\").lessThan(decimal(\"2\"))",
         "error: error while evaluating `decimal` extension function: `2` is not a well-formed decimal value"},
        {"decimal(\"1.5\").greaterThanOrEqual(decimal(\"1.50\"))", "true"},
        {"ip(1)", "error: type error: expected string, got long"},
        {"duration(\"1h\").toMinutes()", "60"},
        {"datetime(\"1970-01-01\").offset(duration(\"1s\"))",
         "datetime(\"1970-01-01\").offset(duration(\"1000ms\"))"},
        // records and sets as values
        {"{b: 2, a: [3, 1]}", "{\"a\": [1, 3], \"b\": 2}"},
        {"[3, 1, 3]", "[1, 3]"},
    };
    const Fixture f = make_fixture();
    const Evaluator ev(f.request, f.entities);
    // Each case is parsed, evaluated with alice reading Doc::"d", and printed. Sets print sorted
    // and deduplicated, so "[3, 1, 3]" gives "[1, 3]" and "[1, 1, 2] == [2, 1]" is true.
    for (const auto& c : cases) {
        auto e = parse_expression(c.expr);
        ASSERT_TRUE(e) << c.expr << ": " << e.error().message;
        auto v = ev.evaluate(**e);
        // Success and failure share one text form, so a single table holds both.
        const std::string got = v ? to_string(*v) : "error: " + v.error().message;
        EXPECT_EQ(got, c.result) << c.expr;
    }
}

// The and_ and or_ constructors fold only when both operands are literals. true && false becomes
// the literal false, while context && false stays an And node.
TEST(Evaluator, BoolConstructorsFoldOnlyTwoLiterals) {
    auto t = Expr::lit(true);
    auto f = Expr::lit(false);
    auto x = Expr::var(Var::Context);
    EXPECT_EQ(to_cedar(*Expr::and_(t, f)), "false");
    EXPECT_EQ(to_cedar(*Expr::or_(f, t)), "true");
    EXPECT_EQ(Expr::and_(x, f)->kind(), ExprKind::And);
    EXPECT_EQ(Expr::or_(t, x)->kind(), ExprKind::Or);
}

TEST(Evaluator, UnlinkedSlotAndDepthLimit) {
    const Fixture f = make_fixture();
    const Evaluator ev(f.request, f.entities);
    // Evaluating a template slot that was never linked gives an error, not a value.
    auto slot = ev.evaluate(*Expr::slot(SlotId::Principal));
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().message, "template slot `?principal` was not linked");

    ExprPtr ok = Expr::lit(true);
    // A literal under MAX_EXPR_DEPTH - 1 negations is exactly MAX_EXPR_DEPTH deep, the deepest
    // tree the evaluator accepts.
    for (std::size_t i = 1; i < MAX_EXPR_DEPTH; ++i) ok = Expr::not_(ok);
    EXPECT_TRUE(ev.evaluate(*ok));
    ExprPtr deep = ok;
    // A hundred thousand levels past the limit must still come back as an error of kind TooDeep.
    for (int i = 0; i < 100000; ++i) deep = Expr::not_(deep);
    auto r = ev.evaluate(*deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TooDeep);
}

TEST(Evaluator, RecordsRefuseDuplicateKeys) {
    // Duplicate keys are refused when the record expression is built, not when it is evaluated.
    auto r = Expr::record({{"a", Expr::lit(std::int64_t{1})}, {"a", Expr::lit(std::int64_t{2})}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "duplicate key `a` in record literal");
    // The parser refuses the same duplicate when one spelling is an identifier and the other a
    // quoted string: a and "a" are one key.
    auto p = parse_expression("{a: 1, \"a\": 2}");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "duplicate key `a` in record literal");
}

TEST(Evaluator, ContextsAndEntitiesFromExpressions) {
    // Contexts and entity attributes can be given as expressions that are evaluated to values. The
    // decimal 1.5 comes back in its four-digit form 1.5000.
    auto ctx = context_from_exprs({{"d", *parse_expression("decimal(\"1.5\")")}, {"n", Expr::lit(std::int64_t{1})}});
    ASSERT_TRUE(ctx);
    EXPECT_EQ(to_string(ctx->value()), "{\"d\": decimal(\"1.5000\"), \"n\": 1}");
    auto dup = Context::from_pairs({{"a", Value(true)}, {"a", Value(false)}});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate key `a` in context");
    // A decimal with five fractional digits fails to evaluate, so the whole context is refused.
    auto bad = context_from_exprs({{"d", *parse_expression("decimal(\"1.23456\")")}});
    ASSERT_FALSE(bad);
    auto ent = entity_from_exprs(*EntityUid::parse(R"(U::"a")"), {{"ip", *parse_expression("ip(\"::1\")")}}, {});
    ASSERT_TRUE(ent);
    // The ip value prints with its prefix length: a single IPv6 address gets /128.
    EXPECT_EQ(to_string(ent->attrs.at("ip")), "ip(\"::1/128\")");
}

TEST(Entities, ClosureDuplicatesAndCycles) {
    auto store = entities_from_json_text(ENTITIES);
    ASSERT_TRUE(store);
    const auto alice = *EntityUid::parse(R"(User::"alice")");
    // is_ancestor follows parents transitively: alice's parent is eng, and eng's parent is all.
    EXPECT_TRUE(store->is_ancestor(alice, *EntityUid::parse(R"(Group::"all")")));
    // Unlike the `in` operator, which is true for principal in principal, is_ancestor is not
    // reflexive.
    EXPECT_FALSE(store->is_ancestor(alice, alice));

    // Adding an entry identical to the stored one is accepted.
    auto same = store->add({*store->find(alice)});
    EXPECT_TRUE(same);
    Entity other = *store->find(alice);
    other.attrs.erase("age");
    // A different entry under the same uid is refused and leaves the stored entity as it was, age
    // included.
    auto dup = store->add({other});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate entity entry `User::\"alice\"`");
    EXPECT_TRUE(store->find(alice)->attrs.contains("age"));

    // Parents that loop back, a to b to a, are refused when the store is built.
    auto cycle = entities_from_json_text(R"([
      {"uid": {"type": "G", "id": "a"}, "attrs": {}, "parents": [{"type": "G", "id": "b"}]},
      {"uid": {"type": "G", "id": "b"}, "attrs": {}, "parents": [{"type": "G", "id": "a"}]}])");
    ASSERT_FALSE(cycle);
    // The error names one vertex on the loop, so only the fixed part of the message is checked.
    EXPECT_NE(cycle.error().message.find("input graph has a cycle containing vertex"), std::string::npos);
}

TEST(Entities, JsonValueForms) {
    struct Case { const char* json; const char* result; };
    // Covers the JSON value forms: the __entity and __extn escapes, offset taking args, and a
    // plain {type, id} object read as a record. Sets are normalized, so [1, 1, true] prints [true,
    // 1] with the bool ordered first.
    const Case cases[] = {
        {R"({"__entity": {"type": "A::B", "id": "x"}})", "A::B::\"x\""},
        {R"({"__extn": {"fn": "decimal", "arg": "1.25"}})", "decimal(\"1.2500\")"},
        {R"({"__extn": {"fn": "offset", "args": [{"__extn": {"fn": "datetime", "arg": "1970-01-01"}},
            {"__extn": {"fn": "duration", "arg": "60000ms"}}]}})",
         "datetime(\"1970-01-01\").offset(duration(\"60000ms\"))"},
        {R"({"type": "A", "id": "x"})", "{\"id\": \"x\", \"type\": \"A\"}"},
        {R"([1, 1, true])", "[true, 1]"},
        {R"(null)", "error: JSON `null`s are not allowed in Cedar"},
        {R"(1.5)", "error: `1.5` is not an integer; only integers are supported"},
        {R"(18446744073709551615)", "error: integer `18446744073709551615` is out of range"},
        {R"({"a": 1, "a": 2})", "error: duplicate key `a` in JSON object"},
        {R"({"__extn": {"fn": "decimal", "arg": "1.23456"}})",
         "error: error while evaluating `decimal` extension function: too many digits after the decimal in `1.23456`"},
        {R"({"__extn": {"fn": "nope", "arg": "1"}})", "error: `nope` is not a valid extension function"},
        {R"({"__entity": {"type": "A ", "id": "x"}})",
         "error: invalid entity type: invalid name `A `: `A ` is not a valid identifier"},
    };
    // Each JSON text is read as a Cedar value and printed, or its error shown, as in the evaluator
    // table.
    for (const auto& c : cases) {
        auto v = value_from_json_text(c.json);
        const std::string got = v ? to_string(*v) : "error: " + v.error().message;
        EXPECT_EQ(got, c.result) << c.json;
    }
    // A thousand nested arrays exceed the reader's nesting limit and are refused.
    std::string deep(1000, '[');
    deep += std::string(1000, ']');
    auto d = value_from_json_text(deep);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "JSON value is nested too deeply");
}

// Forbid wins over permit, and with no satisfied permit the answer is Deny. A policy whose
// condition errors counts as neither but is reported. Parsed policies are named policy0, policy1
// and so on, in the order they appear.
TEST(Authorizer, ForbidOverridesPermitAndErrorsAreSkipped) {
    const Fixture f = make_fixture();
    struct Case {
        const char* policies;
        Decision decision;
        std::vector<std::string> reasons;
        std::vector<std::string> errors;
    };
    // In the sixth case, bob's scope fails for alice, so the bad condition is never evaluated and
    // no error is reported. In the seventh, the request's action is read, not any, so policy2 does
    // not apply. In the last, `unless { false }` holds, so policy0 forbids; policy1 errors on the
    // missing Doc::"d", and policy2 forbids.
    const Case cases[] = {
        {"", Decision::Deny, {}, {}},
        {"permit(principal, action, resource);", Decision::Allow, {"policy0"}, {}},
        {"permit(principal, action, resource); forbid(principal in Group::\"all\", action, resource);",
         Decision::Deny, {"policy1"}, {}},
        {"permit(principal, action, resource); forbid(principal, action, resource) when { principal.nope };",
         Decision::Allow, {"policy0"}, {"policy1"}},
        {"permit(principal, action, resource) when { 1 };", Decision::Deny, {}, {"policy0"}},
        {"permit(principal == User::\"bob\", action, resource) when { 1 };", Decision::Deny, {}, {}},
        {"permit(principal, action in [Action::\"x\", Action::\"any\"], resource is Doc);"
         "permit(principal is User in Group::\"eng\", action == Action::\"read\", resource == Doc::\"d\");"
         "permit(principal, action == Action::\"any\", resource);",
         Decision::Allow, {"policy0", "policy1"}, {}},
        {"forbid(principal, action, resource) unless { false };"
         "forbid(principal, action, resource) when { resource.x };"
         "forbid(principal, action, resource);",
         Decision::Deny, {"policy0", "policy2"}, {"policy1"}},
    };
    for (const auto& c : cases) {
        auto set = parse_policy_set(c.policies);
        ASSERT_TRUE(set) << c.policies << ": " << set.error().message;
        const Response r = is_authorized(f.request, *set, f.entities);
        EXPECT_EQ(r.decision, c.decision) << c.policies;
        EXPECT_EQ(r.reasons, c.reasons) << c.policies;
        std::vector<std::string> errors;
        // Only the failing policies' ids are compared here; the full message format is checked
        // below.
        for (const auto& e : r.errors) errors.push_back(e.policy_id);
        EXPECT_EQ(errors, c.errors) << c.policies;
    }
    auto set = parse_policy_set("permit(principal, action, resource) when { principal.nope };");
    const Response r = is_authorized(f.request, *set, f.entities);
    ASSERT_EQ(r.errors.size(), 1u);
    // An error names its policy first, then gives the evaluator's message.
    EXPECT_EQ(r.errors[0].to_string(),
              "while evaluating policy `policy0`: `User::\"alice\"` does not have the attribute `nope`");
}

}  // namespace
}  // namespace cedar
