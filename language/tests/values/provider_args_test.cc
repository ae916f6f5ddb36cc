/*
 * Tests how provider-call arguments become Values for a trace event. Literals map straight to
 * Values, and paths are read from the request context. Principal and resource paths read the
 * caller args and the event's entity attributes. Sets become arrays sorted into one order with
 * duplicates dropped. order_constant_sets sorts sets that read nothing from the event once, ahead
 * of calls, and resolve_method_arguments pairs each method name with its resolved arguments. Deep
 * nesting is resolved under a small stack.
 */
#include <gtest/gtest.h>

#include "authorize/provider_args.h"
#include "base/testing/small_stack.h"

namespace kestrum {
namespace provider_args_test {

ProviderArg path(std::vector<std::string> segments) { return {ProviderArg::Path{std::move(segments)}}; }

// The event the request builder makes for User::"alice" acting on Doc::"d1"
// with input {"amount": 5, "a": 1, "nested": {"x": true}}.
TraceEvent request_event() {
    // Each input field is stored twice, as a field of the "input" arg and of the "input" context
    // entry, so both arg and context lookups find it.
    TraceEvent event = event_from_action("Action::view", "request");
    event = set_principal_from_text(std::move(event), "User::\"alice\"");
    event = set_resource_from_text(std::move(event), "Doc::\"d1\"");
    const Value::Record input = {{"amount", Value::of_long(5)},
                                 {"a", Value::of_long(1)},
                                 {"nested", Value::of_record({{"x", Value::of_bool(true)}})}};
    for (const auto& [k, v] : input) {
        event = insert_arg_field(std::move(event), "input", k, v);
        event = insert_context_field(std::move(event), "input", k, v);
    }
    return event;
}

TEST(ProviderArguments, PathsReadTheContextWithATopLevelFallback) {
    TraceEvent event = request_event();
    event.request_context.emplace("b", Value::of_str("top-b"));
    event.request_context.emplace("x", Value::of_str("top-x"));
    const Value input = event.request_context.at("input");

    using Path = std::vector<std::string>;
    struct Case {
        Path segments;
        Value result;
    };
    // A leading "context" segment is optional, and an extra one still reaches input.a. When the
    // walk fails, here the result is the top-level context value named by the final segment; with
    // no such key it is Null.
    const Case cases[] = {
        {{"context", "input", "amount"}, Value::of_long(5)},
        {{"context", "input", "missing"}, Value::of_null()},
        {{"context", "input"}, input},
        {{"context"}, Value::of_null()},
        {{"context", "context", "input", "a"}, Value::of_long(1)},
        {{"context", "input", "a", "b"}, Value::of_str("top-b")},  // walk fails at b
        {{"context", "input", "nested", "x"}, Value::of_bool(true)},
        {{"input", "amount"}, Value::of_long(5)},                  // no context prefix needed
        {{"context", "nope", "x"}, Value::of_str("top-x")},
        {{}, Value::of_null()},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_provider_argument(path(c.segments), event), c.result);

    // A real top-level "context" key is returned once present, and likewise a "" key for the empty
    // path.
    event.request_context.emplace("context", Value::of_long(11));
    EXPECT_EQ(resolve_provider_argument(path({"context"}), event), Value::of_long(11));
    event.request_context.emplace("", Value::of_long(12));
    EXPECT_EQ(resolve_provider_argument(path({}), event), Value::of_long(12));
}

TEST(ProviderArguments, ScopePathsReadTheCallerArgs) {
    TraceEvent event = request_event();
    // Scope paths read the callerPrincipal/resource args; "id" and "type" come from the entity
    // uid, and names are case-sensitive.
    EXPECT_EQ(resolve_provider_argument(path({"principal"}), event), Value::of_entity("User", "alice"));
    EXPECT_EQ(resolve_provider_argument(path({"principal", "id"}), event), Value::of_str("alice"));
    EXPECT_EQ(resolve_provider_argument(path({"resource", "type"}), event), Value::of_str("Doc"));
    EXPECT_EQ(resolve_provider_argument(path({"principal", "department"}), event), Value::of_null());
    EXPECT_EQ(resolve_provider_argument(path({"Principal"}), event), Value::of_null());

    EntityEntry alice;
    alice.attributes.emplace("department", Value::of_str("eng"));
    // Other principal attributes come from event.entities, keyed by the formatted uid.
    event.entities.emplace(format_entity_uid("User", "alice"), alice);
    EXPECT_EQ(resolve_provider_argument(path({"principal", "department"}), event),
              Value::of_str("eng"));

    // A trace event with a scope principal but no callerPrincipal argument.
    TraceEvent traced = new_event({}, "view", "request");
    traced.principal = Value::of_entity("User", "alice");
    EXPECT_EQ(resolve_provider_argument(path({"principal"}), traced), Value::of_null());
    EXPECT_EQ(resolve_provider_argument(path({"principal", "id"}), traced), Value::of_null());

    // A callerPrincipal that is not an entity resolves to Null too.
    traced.args.emplace("callerPrincipal", Value::of_str("User::\"alice\""));
    EXPECT_EQ(resolve_provider_argument(path({"principal"}), traced), Value::of_null());

    // "alice" has no type, so no entity is parsed and the path gives Null.
    TraceEvent unparsed = set_principal_from_text(new_event({}, "v", "request"), "alice");
    EXPECT_EQ(resolve_provider_argument(path({"principal"}), unparsed), Value::of_null());
}

TEST(ProviderArguments, LiteralsResolveInOrderAndSetsInTheirOwnOrder) {
    const TraceEvent event = request_event();
    const std::vector<ProviderArg> args = {
        {ProviderArg::Str{"s"}},
        {std::int64_t{-3}},
        {ProviderArg::Decimal{"1.50"}},
        {true},
        {ProviderArg::Set{{{std::int64_t{1}}, path({"context", "input", "amount"}), {ProviderArg::Str{"x"}}}}},
        {ProviderArg::Set{{{ProviderArg::Set{{{false}}}}, {ProviderArg::Set{}}}}},
        // A set in one order, each value once, however the policy wrote it.
        {ProviderArg::Set{{{ProviderArg::Str{"b"}}, {ProviderArg::Str{"a"}}, {ProviderArg::Str{"b"}}}}},
        {ProviderArg::Set{{{ProviderArg::Set{{{ProviderArg::Str{"b"}}, {ProviderArg::Str{"a"}}}}},
                           {ProviderArg::Set{{{ProviderArg::Str{"a"}}, {ProviderArg::Str{"b"}}}}}}}},
    };
    // Sets come out sorted and deduplicated: [[false], []] orders as [[], [false]], and the two
    // inner sets {b,a} and {a,b} become the same [a,b] and collapse into one.
    const std::vector<Value> expected = {
        Value::of_str("s"),
        Value::of_long(-3),
        Value::of_decimal("1.50"),
        Value::of_bool(true),
        Value::of_array({Value::of_long(1), Value::of_long(5), Value::of_str("x")}),
        Value::of_array({Value::of_array(), Value::of_array({Value::of_bool(false)})}),
        Value::of_array({Value::of_str("a"), Value::of_str("b")}),
        Value::of_array({Value::of_array({Value::of_str("a"), Value::of_str("b")})}),
    };
    EXPECT_EQ(resolve_provider_arguments(args, event), expected);

    // Prepared once, sets of constants are held in order and calls take them
    // as they are; a set that reads the event is ordered at each call. Each
    // argument resolves to the same value either way.
    std::vector<ProviderArg> prepared = args;
    // Sets whose elements are all constants are sorted once and marked in_order. Set 4 holds a
    // path, so it stays unsorted and is ordered at each call.
    order_constant_sets(prepared);
    EXPECT_EQ(resolve_provider_arguments(prepared, event), expected);
    const auto in_order = [](const ProviderArg& arg) {
        const auto* set = std::get_if<ProviderArg::Set>(&arg.form);
        return set != nullptr && set->in_order;
    };
    EXPECT_FALSE(in_order(prepared[4])) << "reads the event";
    EXPECT_TRUE(in_order(prepared[5]) && in_order(prepared[6]) && in_order(prepared[7]));
    EXPECT_EQ(std::get<ProviderArg::Set>(prepared[6].form).elements,
              (std::vector<ProviderArg>{{ProviderArg::Str{"a"}}, {ProviderArg::Str{"b"}}}));

    // Each method is a name, its arguments and a span. A method without arguments resolves to an
    // empty list.
    const std::vector<ProviderMethod> methods = {
        {"normalize", {}, 10, 20},
        {"score", {{std::int64_t{2}}, path({"principal", "id"})}, 21, 30},
    };
    const auto resolved = resolve_method_arguments(methods, event);
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_EQ(resolved[0].first, "normalize");
    EXPECT_TRUE(resolved[0].second.empty());
    EXPECT_EQ(resolved[1].first, "score");
    EXPECT_EQ(resolved[1].second, (std::vector<Value>{Value::of_long(2), Value::of_str("alice")}));
}

TEST(ProviderArguments, DeeplyNestedSetsResolveWithoutRecursion) {
    base::testing::run_with_small_stack([] {
        ProviderArg arg{std::int64_t{1}};
        Value expected = Value::of_long(1);
        // Each pass wraps the argument in one more set and the expected value in one more array,
        // 20000 levels deep.
        for (int i = 0; i < 20000; ++i) {
            ProviderArg::Set set;
            set.elements.push_back(std::move(arg));
            arg = ProviderArg{std::move(set)};
            Value::Array level;
            level.push_back(std::move(expected));
            expected = Value::of_array(std::move(level));
        }
        EXPECT_EQ(resolve_provider_argument(arg, request_event()), expected);
        // Tear the argument down level by level (its own destructor recurses).
        while (auto* set = std::get_if<ProviderArg::Set>(&arg.form)) {
            ProviderArg inner = std::move(set->elements.front());
            arg = std::move(inner);
        }
    });
}

}  // namespace
}  // namespace kestrum
