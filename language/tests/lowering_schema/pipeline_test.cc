// The schema half of lowering in the order the compile step runs it, on a
// small schema: expansion, scope resolution, both augmentations, and the
// augmented fragment built into a checked Cedar schema.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cedar/schema.h"
#include "cedarify/action_scope.h"
#include "cedarify/schema_augment.h"
#include "defaults.h"
#include "event_schema/expand.h"
#include "event_schema/parse.h"

namespace kestrum {
namespace pipeline_test {

// Small schema for the whole test: `view` carries a named context type whose `input` uses the
// alias `Amount`, `edit` is declared in `view` and has no context, and `admin` has no appliesTo at
// all.
constexpr std::string_view SCHEMA = R"(
namespace Acme {
  entity User;
  entity Doc;
  type Amount = Long;
  type ViewCtx = { input: { amount: Amount, from: ipaddr }, output?: { ok: Bool } };
  action view appliesTo { principal: User, resource: Doc, context: ViewCtx };
  action edit in [view] appliesTo { principal: User, resource: Doc };
  action admin;
}
)";

TEST(SchemaLowering, DefaultEventsAndAugmentedSchema) {
    // The default event schema must parse on its own before it can be expanded against any Cedar
    // schema.
    auto event_schema = parse_event_schema(DEFAULT_EVENT_SCHEMA);
    ASSERT_TRUE(event_schema.has_value());
    // Expansion reads the Cedar schema text directly, so it works from `SCHEMA` rather than from
    // the fragment parsed further down.
    auto expanded = expand_event_schema(*event_schema, SCHEMA);
    ASSERT_TRUE(expanded.has_value()) << expanded.error();
    std::string events;
    for (const auto& event : expanded->events) events += print_expanded_event(event) + "\n";
    // Each action yields three events (a decision request, a response and an error), with the
    // actions in name order. `admin` has empty caller lists and an empty `input`, only the
    // response carries `output`, and `view` takes its `input` fields and its optional `output`
    // from `ViewCtx`, keeping the alias `Amount` by name.
    EXPECT_EQ(events,
              "(decision Acme::Action::\"admin\" request {callerPrincipal: [] callerResource: [] input: {} "
              "requestId: String sessionId: String} (pin callerPrincipal = principal))\n"
              "(Acme::Action::\"admin\" response {callerPrincipal: [] callerResource: [] input: {} output: {} "
              "requestId: String sessionId: String} (pin callerPrincipal = principal))\n"
              "(Acme::Action::\"admin\" error {callerPrincipal: [] callerResource: [] input: {} "
              "requestId: String sessionId: String} (pin callerPrincipal = principal))\n"
              "(decision Acme::Action::\"edit\" request {callerPrincipal: [User] callerResource: [Doc] input: {} "
              "requestId: String sessionId: String} (pin callerPrincipal = principal))\n"
              "(Acme::Action::\"edit\" response {callerPrincipal: [User] callerResource: [Doc] input: {} "
              "output: {} requestId: String sessionId: String} (pin callerPrincipal = principal))\n"
              "(Acme::Action::\"edit\" error {callerPrincipal: [User] callerResource: [Doc] input: {} "
              "requestId: String sessionId: String} (pin callerPrincipal = principal))\n"
              "(decision Acme::Action::\"view\" request {callerPrincipal: [User] callerResource: [Doc] "
              "input: {amount: Amount from: ipaddr} requestId: String sessionId: String} "
              "(pin callerPrincipal = principal))\n"
              "(Acme::Action::\"view\" response {callerPrincipal: [User] callerResource: [Doc] "
              "input: {amount: Amount from: ipaddr} output: {ok: Bool} requestId: String sessionId: String} "
              "(pin callerPrincipal = principal))\n"
              "(Acme::Action::\"view\" error {callerPrincipal: [User] callerResource: [Doc] "
              "input: {amount: Amount from: ipaddr} requestId: String sessionId: String} "
              "(pin callerPrincipal = principal))\n");

    // Both augmentations mutate this fragment in place, so the temporal and provider additions
    // below accumulate on the same value.
    auto fragment = cedar::parse_schema_text(SCHEMA);
    ASSERT_TRUE(fragment.has_value());
    TemporalMonitor monitor;
    monitor.key = "policy_0__temporal_0";
    // A list scope holding the single pair that names `Acme::view`.
    monitor.action_scope = ActionScope{ActionScope::List{{{"Acme", "view"}}}};
    // Resolving the list also takes in `edit`, which the schema puts `in [view]`, while `admin` is
    // left out.
    auto actions = resolve_action_scope(*fragment, monitor.action_scope);
    ASSERT_TRUE(actions.has_value());
    // Resolution returns `edit` before `view` here, and that list is stored on the monitor as its
    // resolved actions.
    EXPECT_EQ(*actions, (std::vector<ActionPair>{{"Acme", "edit"}, {"Acme", "view"}}));
    monitor.actions = *actions;
    ProviderCall call;
    call.key = "policy_0_p_1";
    // The output type is Cedar type text, and it becomes the field's type under `providers`, as
    // the printed schema below shows.
    call.output_type = "Set<Long>";
    call.action_scope = monitor.action_scope;

    // Temporal augmentation runs first, then provider augmentation runs on the already changed
    // fragment. Each returns an expected value that must hold a value before the fragment is used.
    ASSERT_TRUE(augment_temporal_schema(*fragment, {monitor}).has_value());
    ASSERT_TRUE(augment_provider_schema(*fragment, {call}).has_value());
    auto text = cedar::print_schema_text(*fragment);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    // In the printed result, `view`'s named context is written out inline with `Amount` resolved
    // to `Long`, while the `ViewCtx` and `Amount` declarations stay as they were. `edit` gains a
    // context made only of the two additions, and `admin` is printed unchanged.
    EXPECT_EQ(*text,
              "namespace Acme {\n"
              "  type Amount = Long;\n"
              "\n"
              "  type ViewCtx = {\n"
              "    input: {\n"
              "      amount: Amount,\n"
              "      from: ipaddr\n"
              "    },\n"
              "    output?: {\n"
              "      ok: Bool\n"
              "    }\n"
              "  };\n"
              "\n"
              "  entity Doc;\n"
              "\n"
              "  entity User;\n"
              "\n"
              "  action \"admin\";\n"
              "\n"
              "  action \"edit\" in [\"view\"] appliesTo {\n"
              "    principal: [User],\n"
              "    resource: [Doc],\n"
              "    context: {\n"
              "      policy_0__temporal_0: Bool,\n"
              "      providers: {\n"
              "        policy_0_p_1: Set<Long>\n"
              "      }\n"
              "    }\n"
              "  };\n"
              "\n"
              "  action \"view\" appliesTo {\n"
              "    principal: [User],\n"
              "    resource: [Doc],\n"
              "    context: {\n"
              "      input: {\n"
              "        amount: Long,\n"
              "        from: ipaddr\n"
              "      },\n"
              "      output?: {\n"
              "        ok: Bool\n"
              "      },\n"
              "      policy_0__temporal_0: Bool,\n"
              "      providers: {\n"
              "        policy_0_p_1: Set<Long>\n"
              "      }\n"
              "    }\n"
              "  };\n"
              "}\n");

    // The augmented fragment is a valid schema, and reads back as text.
    auto schema = cedar::Schema::from_fragment(*fragment);
    // Building a `Schema` from the fragment checks the whole augmented fragment, and any failure
    // shows its message.
    ASSERT_TRUE(schema.has_value()) << schema.error().message;
    auto view = cedar::EntityUid::parse("Acme::Action::\"view\"");
    ASSERT_TRUE(view.has_value());
    // The lookup by entity uid gives null when the action is absent, hence the check before
    // dereferencing.
    const cedar::SchemaAction* action = schema->action(*view);
    ASSERT_NE(action, nullptr);
    // The temporal key is a plain `Bool`, and `providers` is a record holding the one call key.
    EXPECT_EQ(cedar::to_string(action->context->find("policy_0__temporal_0")->type), "Bool");
    EXPECT_EQ(cedar::to_string(action->context->find("providers")->type), "{ policy_0_p_1: Set<Long> }");
    // `type_label` gives "string" for the `ipaddr` attribute `from`, so its labels are not Cedar
    // type names.
    EXPECT_EQ(type_label(action->context->find("input")->type.record->find("from")->type), "string");
    // The printed text also rebuilds into a schema, so the augmented schema survives a round trip
    // through text.
    EXPECT_TRUE(cedar::Schema::from_text(*text).has_value());
}

}  // namespace
}  // namespace kestrum
