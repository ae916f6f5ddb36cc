// Pin arguments and universal pins, the two steps of schema assembly that
// read the expanded events directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/assemble.h"
#include "compile_test_util.h"
#include "extension/temporal/parse.h"

namespace kestrum {
namespace assembly_test {

// Builds an expanded event under the single-segment action path `Action`; the strings and pins are
// taken by value and moved into the result, so one helper call per table row is enough.
ExpandedEvent event(std::string action, std::string kind, std::vector<EventPin> pins) {
    ExpandedEvent out;
    out.action_path = {"Action"};
    out.action_id = std::move(action);
    out.kind = std::move(kind);
    out.pins = std::move(pins);
    return out;
}

// Each pin gives the argument name, the path it is read from and whether that path lives in the
// scope or in the context; a Scope pin prints bare (`principal`), a Context pin prints with a
// `context.` prefix (`context.tenant`).
const EventPin CALLER{{"callerPrincipal"}, {"principal"}, PinTarget::Scope};
const EventPin TENANT{{"tenant"}, {"tenant"}, PinTarget::Context};
// OWNER's path has two segments; the second universal-pins case shows it left out even when the
// only event carries it.
const EventPin OWNER{{"owner"}, {"resource", "owner"}, PinTarget::Scope};  // not canonical

TEST(SchemaAssembly, PinArgumentsReachEveryPredicatePosition) {
    // Two `view` request events: only the first one's pins (CALLER, TENANT) appear in VP, and
    // OWNER from the second never does.
    const std::vector<ExpandedEvent> events = {
        event("view", "request", {CALLER, TENANT}),
        event("view", "request", {OWNER}),  // a later event of the same name is never used
        event("edit", "request", {}),
    };
    struct Case {
        std::string block;
        std::string attached;
    };
    const std::string V = "Action::\"view\"::request {}";
    const std::string VP = "(pred Action::\"view\"::request (callerPrincipal principal) (tenant context.tenant))";
    // Each case puts the `view` predicate in another position (plain, under `since` and
    // `previous`, under `exists`, inside `count`) and expects the same pin arguments attached
    // there; `edit` has no pins and `other` matches no event, so both stay bare.
    const std::vector<Case> cases = {
        {V, VP},
        {"(!" + V + ") since within 1h (previous within 1h " + V + ")",
         "(since 1h (not " + VP + ") (previous 1h " + VP + "))"},
        {"exists (t: Timepoint). (" + V + " && tp(t))", "(exists (t Timepoint) (and " + VP + " (tp t)))"},
        {"count for (t: Timepoint). where (formerly within 1h (" + V + " && tp(t))) >= 2",
         "(>= (count ((t Timepoint)) (formerly 1h (and " + VP + " (tp t)))) 2)"},
        {"Action::\"edit\"::request {} && Action::\"other\"::request {}",
         "(and (pred Action::\"edit\"::request) (pred Action::\"other\"::request))"},
    };
    for (const Case& c : cases) {
        auto block = parse_condition(c.block);
        ASSERT_TRUE(block.has_value()) << c.block << " " << block.error().message;
        TemporalCondition condition = *block;
        // Pins are attached in place, so the condition is printed afterwards rather than a
        // returned copy.
        attach_pin_arguments(condition, events);
        EXPECT_EQ(print_condition(condition), c.attached) << c.block;
    }
}

TEST(SchemaAssembly, UniversalPinsAreCanonicalAndShared) {
    struct Case {
        std::vector<ExpandedEvent> events;
        std::vector<EventPin> universal;
    };
    // Cases, in order: no events give no pins; the order is canonical, CALLER before TENANT
    // whatever the events list; only pins every event shares survive; the same names with a
    // different target count as different pins, leaving none.
    const std::vector<Case> cases = {
        {{}, {}},
        {{event("a", "request", {OWNER, CALLER, TENANT})}, {CALLER, TENANT}},
        {{event("a", "request", {CALLER, TENANT}), event("b", "request", {TENANT, CALLER})}, {CALLER, TENANT}},
        {{event("a", "request", {CALLER, TENANT}), event("b", "request", {TENANT})}, {TENANT}},
        {{event("a", "request", {CALLER}),
          event("b", "request", {EventPin{{"callerPrincipal"}, {"principal"}, PinTarget::Context}})},
         {}},
    };
    for (const Case& c : cases) EXPECT_EQ(collect_universal_pins(c.events), c.universal);
}

TEST(SchemaAssembly, LongOperatorChainsAreWalkedWithoutRecursion) {
    std::string block = "Action::\"view\"::request { requestId: \"0\" }";
    // 900 predicates joined by 899 `&&`; the whole block must still compile into one scoped
    // monitor.
    for (int i = 1; i < 900; ++i) block += " && Action::\"view\"::request { requestId: \"" + std::to_string(i) + "\" }";
    auto program = testing::compile_default("permit(principal, action, resource) when { temporal { " + block + " } };");
    ASSERT_TRUE(program.has_value()) << program.error().display();
    ASSERT_EQ(program->scoped_monitors.size(), 1u);
}

}  // namespace
}  // namespace kestrum
