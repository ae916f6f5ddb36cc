/*
 * Checks the event predicates found in parsed conditions against an expanded event schema, and
 * reports the first predicate that fails. Each case parses a condition, runs
 * check_event_predicates over the default events, and compares the failing predicate's message
 * with the expected one, or with none when every predicate passes. The cases cover bad event
 * paths, fields that are a group or are not declared, walk order through nested expressions, and
 * macro calls. They also cover how a predicate's name is displayed and an event declared with no
 * fields.
 */
#include "validate/predicate_check.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "defaults.h"
#include "validate_test_util.h"

namespace kestrum {
namespace predicate_check_test {

using testing::condition_of;
using testing::events_of;

// The schema is parsed once into a function-local static, so every case shares one expanded event
// list and the returned reference stays valid for the rest of the run.
const std::vector<ExpandedEvent>& default_events() {
    static const ExpandedEventSchema events = events_of(DEFAULT_EVENT_SCHEMA);
    return events.events;
}

// The message of the first failing predicate, or none.
std::optional<std::string> message_of(std::string_view text, const std::vector<ExpandedEvent>& events) {
    auto found = check_event_predicates(condition_of(text), events);
    // When no predicate fails there is no message; otherwise the message is moved out of the local
    // result, which is discarded anyway.
    if (!found) return std::nullopt;
    return std::move(found->message);
}

// The declared fields of the `read` request event, as the "not declared" messages list them:
// comma-separated and here in alphabetical order.
const char* const READ_FIELDS =
    "callerPrincipal, callerResource, input.amount, input.note, input.price, input.tags, input.who, requestId, "
    "sessionId";

TEST(PredicateCheck, Display) {
    // Namespace segments are joined with `::`, then the quoted action, then the kind. An empty
    // namespace leaves just the quoted action, and a quote inside the action is not escaped, so
    // a"b is printed as "a"b".
    EXPECT_EQ(predicate_display({"App", "Action"}, "read", "request"), "App::Action::\"read\"::request");
    EXPECT_EQ(predicate_display({}, "read", "request"), "\"read\"::request");
    EXPECT_EQ(predicate_display({"Action"}, "a\"b", "k"), "Action::\"a\"b\"::k");
}

TEST(PredicateCheck, Messages) {
    struct Case {
        const char* text;
        std::optional<std::string> message;
    };
    // Both `input.amount` and `callerPrincipal` are accepted on the `read` request. Dropping the
    // `App` namespace means the event is not found. With several bad fields, `nope` is reported
    // rather than the later `input`, so fields are checked in the order written.
    const Case cases[] = {
        {"App::Action::\"read\"::request { input.amount: 1, callerPrincipal: principal }", std::nullopt},
        {"App::Action::\"read\"::response {}", std::nullopt},
        {"Action::\"read\"::request {}",
         "predicate `Action::\"read\"::request` does not name a declared event (no event kind `request` derived for "
         "action `read`)"},
        {"App::Action::\"read\"::audit {}",
         "predicate `App::Action::\"read\"::audit` does not name a declared event (no event kind `audit` derived "
         "for action `read`)"},
        {"App::Action::\"read\"::request { input: 1 }",
         "predicate `App::Action::\"read\"::request` mentions `input`, which is a field group, not a field; address "
         "a field inside it (e.g. `input.<field>`)"},
        {"App::Action::\"read\"::request { input.amount.cents: 1 }",
         fmt::format("predicate `App::Action::\"read\"::request` mentions field `input.amount.cents`, which is not "
                     "declared on that event (declared fields: {})",
                     READ_FIELDS)},
        {"App::Action::\"read\"::request { input.amount: 1, nope: 2, input: 3 }",
         fmt::format("predicate `App::Action::\"read\"::request` mentions field `nope`, which is not declared on "
                     "that event (declared fields: {})",
                     READ_FIELDS)},
        // The first failure in walk order wins.
        {"App::Action::\"a\"::request {} && App::Action::\"b\"::request {}",
         "predicate `App::Action::\"a\"::request` does not name a declared event (no event kind `request` derived "
         "for action `a`)"},
        {"(count for (t: Timepoint). where (App::Action::\"x\"::request { at: t })) > 1",
         "predicate `App::Action::\"x\"::request` does not name a declared event (no event kind `request` derived "
         "for action `x`)"},
        {"!formerly within 1h (App::Action::\"read\"::request {} since within 1h App::Action::\"y\"::k {})",
         "predicate `App::Action::\"y\"::k` does not name a declared event (no event kind `k` derived for action "
         "`y`)"},
        // A macro call left in place is not looked into.
        {"count_within(1h, App::Action::\"x\"::request {}) > 1", std::nullopt},
        {"f(App::Action::\"x\"::request {})", std::nullopt},
    };
    for (const auto& c : cases) {
        // The condition text is streamed into the failure output so that a failing row can be
        // identified.
        EXPECT_EQ(message_of(c.text, default_events()), c.message) << c.text;
    }
}

TEST(PredicateCheck, EventWithoutFields) {
    const auto events = events_of("event <A>::tick {}");
    // An event declared with an empty body rejects any field, and the declared-field list in the
    // message is empty; a predicate with no fields still passes.
    EXPECT_EQ(message_of("App::Action::\"read\"::tick { a: 1 }", events.events),
              "predicate `App::Action::\"read\"::tick` mentions field `a`, which is not declared on that event "
              "(declared fields: )");
    EXPECT_EQ(message_of("App::Action::\"read\"::tick {}", events.events), std::nullopt);
}

}  // namespace
}  // namespace kestrum
