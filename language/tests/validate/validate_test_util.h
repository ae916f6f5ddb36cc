// Fixtures for the validation tests: one Cedar schema with namespaced entity
// types and actions, temporal conditions read from text, and monitors built
// around them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cedar/schema.h"
#include "cedarify/lowering.h"
#include "event_schema/expand.h"
#include "event_schema/parse.h"
#include "extension/temporal/parse.h"
#include "extension/temporal/schema_info.h"

namespace kestrum::testing {

inline constexpr std::string_view APP_SCHEMA = R"(
namespace App {
  entity Group;
  entity User in [Group] { name: String, dept: String, level: Long, profile: { first: String } };
  entity Bot { level: String, name: String };
  entity Doc { owner: User };
  entity Color enum ["red", "green"];
  entity Empty;
  action read appliesTo {
    principal: [User, Bot],
    resource: [Doc],
    context: { input: { amount: Long, note: String, tags: Set<String>, price: decimal, who: User }, flag: Bool }
  };
  action write appliesTo {
    principal: [User],
    resource: [Doc],
    context: { input: { amount: String } }
  };
}
)";

// Parsed once, on the first call, into a function-local static. If parsing throws, the static
// stays uninitialised and the next call tries again.
inline const cedar::Schema& app_schema() {
    static const cedar::Schema schema = [] {
        auto parsed = cedar::Schema::from_text(APP_SCHEMA);
        if (!parsed) throw std::runtime_error(parsed.error().message);
        return *parsed;
    }();
    return schema;
}

// Unlike app_schema, this parses afresh on every call and returns its own copy.
inline cedar::Schema schema_of(std::string_view text) {
    auto parsed = cedar::Schema::from_text(text);
    if (!parsed) throw std::runtime_error(parsed.error().message);
    return *parsed;
}

// Actions are looked up in the App namespace only; an unknown id throws.
inline SchemaActionRef app_action(std::string_view id) {
    auto action = lookup_action(app_schema(), "App", id);
    if (!action) throw std::runtime_error("no action " + std::string(id));
    return *action;
}

inline TemporalCondition condition_of(std::string_view text) {
    auto parsed = parse_condition(text);
    if (!parsed) throw std::runtime_error("condition does not parse: " + parsed.error().message);
    return *parsed;
}

// Every monitor gets the same fixed key. The default actions list is App read, and the span ends
// at start plus text length, e.g. start 5 with "1 == 1" ends at 11.
inline TemporalMonitor monitor_of(std::string_view text, std::vector<ActionPair> actions = {{"App", "read"}},
                                  std::uint64_t start = 0, ScopeFilter principal = {}, ScopeFilter resource = {}) {
    TemporalMonitor monitor;
    monitor.key = "policy_0__temporal_0";
    monitor.actions = std::move(actions);
    monitor.principal_filter = std::move(principal);
    monitor.resource_filter = std::move(resource);
    monitor.condition = condition_of(text);
    monitor.start = start;
    monitor.end = start + text.size();
    return monitor;
}

// The event schema is parsed, then expanded against the policy schema text, APP_SCHEMA unless
// given. Either failure throws with its message.
inline ExpandedEventSchema events_of(std::string_view event_schema, std::string_view policy_schema = APP_SCHEMA) {
    auto def = parse_event_schema(event_schema);
    if (!def) throw std::runtime_error("event schema does not parse: " + def.error());
    auto expanded = expand_event_schema(*def, policy_schema);
    if (!expanded) throw std::runtime_error("event schema does not expand: " + expanded.error());
    return *expanded;
}

}  // namespace kestrum::testing
