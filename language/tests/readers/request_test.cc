/*
 * Checks the helpers that turn a host's request into a TraceEvent. float_decimal_text prints a
 * double in its shortest round-trip form. build_request splits the action text, parses the
 * principal and resource uids, and reads the input JSON object into the "input" argument and the
 * request context. It can also take a FieldSelection that trims the "input" argument.
 * decision_text names an optional response's outcome.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "interpreter/request.h"

namespace kestrum {
namespace request_test {

// Fixed notation is used from 1e-5 up to below 1e16, with ".0" added to whole numbers. Outside
// that range it switches to an exponent with an explicit sign. For example, 0.00001 prints in full
// but 0.000001 becomes "1e-6", and 9999999999999998 stays fixed while 1e16 becomes "1e+16".
TEST(FloatDecimalText, PrintsShortestRoundTripDigits) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {0.5, "0.5"},
        {12.25, "12.25"},
        {-12.25, "-12.25"},
        {0.1, "0.1"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {123456789012345.6, "123456789012345.6"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.8446744073709552e19, "1.8446744073709552e+19"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-2.5e-300, "-2.5e-300"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_decimal_text(c.value), c.text) << c.text;
}

// Returns the "input" entry of the request context. If the build fails it records the failure and
// returns an empty Value, so the caller's comparison fails rather than throwing from at().
Value input_of(const char* json) {
    auto event = build_request("view", "User::\"a\"", "Doc::\"d\"", json);
    EXPECT_TRUE(event.has_value()) << json;
    if (!event) return Value();
    return event->request_context.at("input");
}

// An integer that fits int64 becomes a long. A larger integer that still fits uint64 becomes a
// decimal of its exact digits. Anything beyond that, and every number with a fraction or exponent,
// goes through a double and float_decimal_text. So 18446744073709551616 becomes
// "1.8446744073709552e+19". Record fields come out sorted by key.
TEST(JsonToValue, ConvertsNumbersAndOrdersFields) {
    struct Case {
        const char* json;
        Value value;
    };
    const Case cases[] = {
        {"9223372036854775807", Value::of_long(INT64_MAX)},
        {"9223372036854775808", Value::of_decimal("9223372036854775808")},
        {"18446744073709551615", Value::of_decimal("18446744073709551615")},
        {"18446744073709551616", Value::of_decimal("1.8446744073709552e+19")},
        {"-9223372036854775808", Value::of_long(INT64_MIN)},
        {"-9223372036854775809", Value::of_decimal("-9.223372036854776e+18")},
        {"-0", Value::of_decimal("-0.0")},
        {"0", Value::of_long(0)},
        {"1.0", Value::of_decimal("1.0")},
        {"1.50", Value::of_decimal("1.5")},
        {"1e2", Value::of_decimal("100.0")},
        {"1e16", Value::of_decimal("1e+16")},
        {"0.000001", Value::of_decimal("1e-6")},
        {"\"User::\\\"a\\\"\"", Value::of_str("User::\"a\"")},
        {"null", Value::of_null()},
        {"[true, [1]]", Value::of_array({Value::of_bool(true), Value::of_array({Value::of_long(1)})})},
        {R"({"y": 1, "x": 2})", Value::of_record({{"x", Value::of_long(2)}, {"y", Value::of_long(1)}})},
    };
    for (const auto& c : cases) {
        // Each value is wrapped as the member "v", because the input must be a JSON object.
        const std::string json = std::string("{\"v\": ") + c.json + "}";
        EXPECT_EQ(input_of(json.c_str()), Value::of_record({{"v", c.value}})) << c.json;
    }
}

// The duplicate key "b" keeps its last value, 2, and nested record fields are sorted. The "input"
// value appears both as an argument and in the request context, while the caller entities appear
// only as arguments.
TEST(BuildRequest, BuildsTheRequestEvent) {
    const auto event = build_request("A::B::view", "User::\"alice\"", "Doc::\"d1\"",
                                     R"({"b": 1, "a": {"y": 1, "x": 2}, "b": 2})");
    ASSERT_TRUE(event.has_value()) << event.error();
    EXPECT_EQ(event->action_path, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(event->action_id, "view");
    EXPECT_EQ(event->kind, "request");
    EXPECT_EQ(event->timepoint, 0);
    EXPECT_TRUE(event->entities.empty());
    EXPECT_EQ(event->principal, Value::of_entity("User", "alice"));
    EXPECT_EQ(event->resource, Value::of_entity("Doc", "d1"));
    const Value input = Value::of_record(
        {{"a", Value::of_record({{"x", Value::of_long(2)}, {"y", Value::of_long(1)}})},
         {"b", Value::of_long(2)}});
    EXPECT_EQ(event->args, (ValueMap{{"callerPrincipal", Value::of_entity("User", "alice")},
                                     {"callerResource", Value::of_entity("Doc", "d1")},
                                     {"input", input}}));
    EXPECT_EQ(event->request_context, (ValueMap{{"input", input}}));
}

// FieldSelection takes dotted paths under "input". Selected members are copied with their
// enclosing records, and a path to an absent member adds nothing. A bare "input" keeps the whole
// value. When no path reaches into "input", the argument is dropped entirely, even if another
// argument such as callerPrincipal is named.
TEST(BuildRequest, KeptArgumentsCarryOnlyTheSelectedPartOfTheInput) {
    const std::string_view json = R"({"rid": "r1", "user": {"id": "u", "groups": ["g"]}, "n": 5})";
    const auto whole = build_request("view", "User::\"alice\"", "Doc::\"d1\"", json);
    ASSERT_TRUE(whole.has_value());
    struct Case {
        const char* name;
        std::vector<std::string> kept;
        std::optional<Value> input;  // the "input" argument; none when nothing of it is kept
    };
    const std::vector<Case> cases = {
        {"nothing kept", {}, std::nullopt},
        {"other arguments only", {"callerPrincipal"}, std::nullopt},
        {"one member", {"input.rid"}, Value::of_record({{"rid", Value::of_str("r1")}})},
        {"a nested member", {"input.user.id", "input.absent"},
         Value::of_record({{"user", Value::of_record({{"id", Value::of_str("u")}})}})},
        {"the whole input", {"input", "input.n"}, whole->args.at("input")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FieldSelection kept(c.kept);
        const auto event = build_request("view", "User::\"alice\"", "Doc::\"d1\"", json, &kept);
        ASSERT_TRUE(event.has_value());
        // The scope arguments and the context stay whole.
        EXPECT_EQ(event->request_context, whole->request_context);
        EXPECT_EQ(event->args.at("callerPrincipal"), whole->args.at("callerPrincipal"));
        EXPECT_EQ(event->args.at("callerResource"), whole->args.at("callerResource"));
        const auto input = event->args.find("input");
        EXPECT_EQ(input == event->args.end() ? std::nullopt : std::optional<Value>(input->second), c.input);
        // Three arguments when "input" survives the selection, otherwise only the two caller
        // entities.
        EXPECT_EQ(event->args.size(), c.input ? 3u : 2u);
    }
}

// Everything before the last "::" becomes the path, split on "::". Text without "::" gets the path
// {"Action"}. A leading "::" leaves one empty path segment.
TEST(BuildRequest, SplitsTheActionTextAtItsLastDoubleColon) {
    struct Case {
        std::string action;
        std::vector<std::string> path;
        std::string id;
    };
    const Case cases[] = {
        {"view", {"Action"}, "view"},  // the action Cedar decides: Action::"view"
        {"Action::view", {"Action"}, "view"},
        {"A::B::view", {"A", "B"}, "view"},
        {"::view", {""}, "view"},
        {"Action::vi\"ew", {"Action"}, "vi\"ew"},  // the id is raw, never unescaped
        {"", {"Action"}, ""},
    };
    for (const auto& c : cases) {
        const auto event = build_request(c.action, "", "", "{}");
        ASSERT_TRUE(event.has_value()) << c.action;
        EXPECT_EQ(event->action_path, c.path) << c.action;
        EXPECT_EQ(event->action_id, c.id) << c.action;
    }
}

// A scope text that is not a quoted uid, such as "alice" or the unquoted "Doc::d1", leaves the
// principal and resource unset and adds no caller arguments. An empty input object puts nothing in
// the arguments or the context.
TEST(BuildRequest, UnparsableScopeTextsAndEmptyInputsAreNotErrors) {
    const auto event = build_request("view", "alice", "Doc::d1", "{}");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->action_path, (std::vector<std::string>{"Action"}));  // as Cedar decides it
    EXPECT_EQ(event->action_id, "view");
    EXPECT_FALSE(event->principal.has_value());
    EXPECT_FALSE(event->resource.has_value());
    EXPECT_TRUE(event->args.empty());
    EXPECT_TRUE(event->request_context.empty());
}

// Parser messages pass through unchanged, positions included. Here the prefix "{\"a\": " is six
// bytes, so the 128th level fails at column 6 + 127 = 133. Any valid JSON whose top level is not
// an object gets its own message.
TEST(BuildRequest, RejectsBadInputWithTheHostsErrorText) {
    struct Case {
        std::string json;
        std::string error;
    };
    const std::string deep = "{\"a\": " + std::string(127, '[') + std::string(127, ']') + "}";
    const std::string ok_deep = "{\"a\": " + std::string(126, '[') + std::string(126, ']') + "}";
    const Case cases[] = {
        {"[]", "input_json must be a JSON object"},
        {"null", "input_json must be a JSON object"},
        {"1", "input_json must be a JSON object"},
        {"\"s\"", "input_json must be a JSON object"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{} x", "trailing characters at line 1 column 4"},
        {deep, "recursion limit exceeded at line 1 column 133"},
    };
    for (const auto& c : cases) {
        const auto event = build_request("view", "User::\"a\"", "Doc::\"d\"", c.json);
        ASSERT_FALSE(event.has_value()) << c.json;
        EXPECT_EQ(event.error(), c.error) << c.json;
    }
    EXPECT_TRUE(build_request("view", "", "", ok_deep).has_value());
}

// Response is local to this test, so decision_text cannot depend on a particular response type,
// only on a decision member whose enumerators are named Allow and Deny. An empty optional reads as
// "NoDecision".
TEST(DecisionText, NamesTheThreeOutcomes) {
    enum class Decision { Allow, Deny };
    struct Response {
        Decision decision;
    };
    EXPECT_EQ(decision_text(std::optional<Response>()), "NoDecision");
    EXPECT_EQ(decision_text(std::optional<Response>(Response{Decision::Allow})), "Allow");
    EXPECT_EQ(decision_text(std::optional<Response>(Response{Decision::Deny})), "Deny");
}

}  // namespace
}  // namespace kestrum
