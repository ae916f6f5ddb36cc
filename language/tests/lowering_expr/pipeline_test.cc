// Lowering and relativization over a real expanded event schema: a monitor
// lowered from a policy is rewritten against the pins every event declares.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "event_schema/expand.h"
#include "event_schema/parse.h"
#include "event_schema/relativize.h"
#include "lowering_test_util.h"

namespace kestrum {
namespace pipeline_test {

// Defines two events over every action A: a request marked as a decision event, and a response.
// Each spreads the action's inputs and pins callerPrincipal to the principal.
constexpr const char* EVENT_SCHEMA = R"(
decision event <A>::request {
    ...inputs(A),
    pin callerPrincipal: principalType(A) = principal,
    requestId: String,
}
event <A>::response {
    ...inputs(A),
    pin callerPrincipal: principalType(A) = principal,
}
)";

// Declares the single action view, against which the event templates are expanded.
constexpr const char* POLICY_SCHEMA = R"(
entity User;
entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input: { n: Long } } };
)";

// Expands the event schema and collects the pins shared by all events. It then lowers a policy
// with one temporal block and rewrites that monitor's condition against those pins.
TEST(LoweringPipeline, MonitorIsRelativizedAgainstTheUniversalPins) {
    auto events = parse_event_schema(EVENT_SCHEMA);
    ASSERT_TRUE(events) << events.error();
    auto expanded = expand_event_schema(*events, POLICY_SCHEMA);
    ASSERT_TRUE(expanded) << expanded.error();
    ASSERT_EQ(expanded->events.size(), 2u);

    // The canonical pins of the first event that every event declares.
    std::vector<EventPin> universal;
    // A pin counts as universal only if it is canonical and is found in every expanded event.
    for (const EventPin& pin : expanded->events.front().pins) {
        bool everywhere = is_canonical_pin(pin);
        for (const auto& e : expanded->events) {
            everywhere = everywhere && std::find(e.pins.begin(), e.pins.end(), pin) != e.pins.end();
        }
        if (everywhere) universal.push_back(pin);
    }
    // Exactly one such pin is expected, and both events declare callerPrincipal.
    ASSERT_EQ(universal.size(), 1u);

    auto lowered = testing::lower_source(
        "permit(principal, action == Action::\"view\", resource) when { "
        "temporal { previous within 1h Action::\"view\"::response {} } };");
    ASSERT_TRUE(lowered);
    ASSERT_EQ(lowered->context.monitors.size(), 1u);
    // An unqualified Action id is recorded with an empty namespace.
    EXPECT_EQ(lowered->context.monitors[0].action_scope, (ActionScope{ActionScope::One{"", "view"}}));

    RelativizationContext context{expanded->events, universal};
    const TemporalCondition rewritten =
        relativize_condition(context, lowered->context.monitors[0].condition).value();
    EXPECT_EQ(context.counter, 3u);
    const std::string printed = print_condition(rewritten);
    // The anchor ranges over both events that declare the pin, each binding callerPrincipal to
    // principal.
    EXPECT_NE(printed.find("(or (pred Action::\"view\"::request (callerPrincipal principal)) "
                           "(pred Action::\"view\"::response (callerPrincipal principal)))"),
              std::string::npos)
        << printed;
    // The body is anchored by its predicate and stays as written.
    EXPECT_NE(printed.find("(formerly 1h (and (pred Action::\"view\"::response) (tp __pin_tj1)))"),
              std::string::npos)
        << printed;
}

}  // namespace
}  // namespace kestrum
